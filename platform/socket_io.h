#pragma once
// Two non-blocking looks at a connected socket, on its native handle, for line transports that
// wait for an answer without running an event loop per exchange.
#include <cstddef>
#include <cstdint>

namespace orv::platform {

// Waits at most `ms` for input (or the peer's close): 1 readable, 0 not yet, -1 error.
int WaitSocketReadable(intptr_t handle, int ms);

// Reads what has arrived without blocking: the byte count, 0 when nothing waits, -1 when the
// peer closed the connection or the read failed.
long ReceiveAvailable(intptr_t handle, uint8_t* buf, size_t cap);

}  // namespace orv::platform
