/*
 * Answers readiness and read requests on a native socket handle through one of two sets of the
 * same functions, Winsock or POSIX, chosen at compile time. Neither set keeps state: each call
 * reports through its return value alone. The Windows read first runs the zero-time readiness
 * check, while the POSIX read relies on a per-call flag.
 */
#include "platform/socket_io.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif

#include <cerrno>
#endif

namespace orv::platform {

#ifdef _WIN32

bool PrepareListeningSocket(intptr_t handle) {
  BOOL on = TRUE;
  return ::setsockopt(static_cast<SOCKET>(handle), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                      sizeof on) == 0;
}

int WaitSocketReadable(intptr_t handle, int ms) {
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(handle);
  p.events = POLLRDNORM;
  const int r = ::WSAPoll(&p, 1, ms);
  if (r == SOCKET_ERROR) return -1;
  return r > 0 ? 1 : 0;
}

long ReceiveAvailable(intptr_t handle, uint8_t* buf, size_t cap) {
  // A zero-time poll first: a blocking socket has no per-call "don't wait".
  if (WaitSocketReadable(handle, 0) <= 0) return 0;
  const int n = ::recv(static_cast<SOCKET>(handle), reinterpret_cast<char*>(buf), static_cast<int>(cap), 0);
  if (n > 0) return n;
  if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) return 0;
  // A result of 0 lands here too: the peer has closed its side, which callers see just like a
  // failed read.
  return -1;
}

std::optional<uint64_t> UnsentBytes(intptr_t) { return std::nullopt; }

#else

bool PrepareListeningSocket(intptr_t handle) {
  const int on = 1;
  return ::setsockopt(static_cast<int>(handle), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

int WaitSocketReadable(intptr_t handle, int ms) {
  pollfd p{};
  p.fd = static_cast<int>(handle);
  p.events = POLLIN;
  const int r = ::poll(&p, 1, ms);
  // A signal may end the wait early, so 0 can come back before `ms` have passed.
  if (r < 0) return errno == EINTR ? 0 : -1;
  return r > 0 ? 1 : 0;
}

long ReceiveAvailable(intptr_t handle, uint8_t* buf, size_t cap) {
  while (true) {
    const ssize_t n = ::recv(static_cast<int>(handle), buf, cap, MSG_DONTWAIT);
    if (n > 0) return static_cast<long>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    // `cap` must be above zero, as recv given no room returns 0, which would read as a close.
    return -1;
  }
}

std::optional<uint64_t> UnsentBytes(intptr_t handle) {
#ifdef SIOCOUTQ
  int queued = 0;
  if (::ioctl(static_cast<int>(handle), SIOCOUTQ, &queued) == 0 && queued >= 0) return static_cast<uint64_t>(queued);
#else
  (void)handle;
#endif
  return std::nullopt;
}

#endif

}  // namespace orv::platform
