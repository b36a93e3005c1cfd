#pragma once
// Two non-blocking looks at a connected socket, on its native handle, for line transports that
// wait for an answer without running an event loop per exchange; and the address options of a
// socket that is to listen.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace orv::platform {

// Waits at most `ms` for input (or the peer's close): 1 readable, 0 not yet, -1 error.
int WaitSocketReadable(intptr_t handle, int ms);

// Reads what has arrived without blocking: the byte count, 0 when nothing waits, -1 when the
// peer closed the connection or the read failed.
long ReceiveAvailable(intptr_t handle, uint8_t* buf, size_t cap);

// Call between opening a socket and binding it for listening. On POSIX hosts it sets SO_REUSEADDR,
// so a restarted server binds while connections of the old one linger in TIME_WAIT (no two
// listeners share a port there anyway). On Windows SO_REUSEADDR would let another process bind
// the same port beside ours and take its connections; SO_EXCLUSIVEADDRUSE forbids exactly that.
// False when the option could not be set.
bool PrepareListeningSocket(intptr_t handle);

// The bytes written to a connected TCP socket that its peer has not yet acknowledged: they shrink
// as the peer takes them and reach zero once everything written has arrived. nullopt where the
// system does not tell (Windows reports the bytes on the wire, not those still queued behind them).
std::optional<uint64_t> UnsentBytes(intptr_t handle);

}  // namespace orv::platform
