#include <gtest/gtest.h>

#include "platform/socket_io.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using Fd = SOCKET;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
using Fd = int;
#endif

using namespace orv::platform;

namespace {

struct Sockets {
#ifdef _WIN32
  Sockets() {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  }
  ~Sockets() { WSACleanup(); }
  static void Close(Fd s) { closesocket(s); }
#else
  static void Close(Fd s) { ::close(s); }
#endif
  static Fd Open() { return ::socket(AF_INET, SOCK_STREAM, 0); }
  static int Option(Fd s, int name) {
    int v = 0;
    socklen_t n = sizeof v;
    ::getsockopt(s, SOL_SOCKET, name, reinterpret_cast<char*>(&v), &n);
    return v;
  }
  static bool Bind(Fd s, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  static uint16_t Port(Fd s) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }
};

}  // namespace

// A port we listen on belongs to us alone: another socket that asks to reuse the address cannot
// bind it beside ours (on Windows it could with SO_REUSEADDR on ours, and take our connections).
TEST(ListeningSockets, NoOtherSocketBindsOurPort) {
  [[maybe_unused]] Sockets sockets;  // Winsock for the test
  const Fd ours = Sockets::Open();
  ASSERT_TRUE(PrepareListeningSocket(static_cast<intptr_t>(ours)));
#ifdef _WIN32
  EXPECT_NE(Sockets::Option(ours, SO_EXCLUSIVEADDRUSE), 0);
  EXPECT_EQ(Sockets::Option(ours, SO_REUSEADDR), 0);
#else
  EXPECT_NE(Sockets::Option(ours, SO_REUSEADDR), 0);
#endif
  ASSERT_TRUE(Sockets::Bind(ours, 0));
  ASSERT_EQ(::listen(ours, 4), 0);
  const uint16_t port = Sockets::Port(ours);

  const Fd other = Sockets::Open();
  const int on = 1;
  ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  EXPECT_FALSE(Sockets::Bind(other, port));
  Sockets::Close(other);
  Sockets::Close(ours);
}
