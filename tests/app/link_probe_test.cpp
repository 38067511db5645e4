// Network probes against loopback listeners.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "net_probe.h"
#include "../support/log_capture.h"

namespace {

// A loopback port that accepts connections (listening) or refuses them (bound, not listening).
struct Loopback_Port {
  int fd = -1;
  int port = 0;
  explicit Loopback_Port(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    if (listening) {
      EXPECT_EQ(::listen(fd, 16), 0);
    }
  }
  ~Loopback_Port() { ::close(fd); }
};

TEST(LinkProbe, ChoosesTheReachableAddress) {
  test_support::Log_Capture cap;
  Loopback_Port refused(false), open_a(true), open_b(true);
  EXPECT_EQ(test_tcp_connections({}, 3), -1);
  std::vector<Probe_Address> list = {
      {"127.0.0.1", 0}, {"", 80}, {"127.0.0.1", refused.port}, {"127.0.0.1", open_a.port}, {"127.0.0.1", open_b.port}};
  EXPECT_EQ(test_tcp_connections(list, 3), 3);  // the lower index of the reachable ones
  EXPECT_TRUE(cap.contains("Skip invalid address: 127.0.0.1:0"));
  EXPECT_TRUE(cap.contains("Skip invalid address: :80"));
  EXPECT_EQ(test_tcp_connections({{"127.0.0.1", refused.port}}, 3), -1);
  EXPECT_EQ(test_tcp_connections({{"not-an-ip", 80}}, 3), -1);

  EXPECT_TRUE(test_tcp_connection({"127.0.0.1", open_a.port}));
  EXPECT_FALSE(test_tcp_connection({"127.0.0.1", refused.port}));
}

TEST(LinkProbe, AddressesOfAHost) {
  // A literal address needs no name service (a machine's hosts file need not name localhost).
  EXPECT_EQ(get_ips("127.0.0.1"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(get_ips("10.20.30.40"), std::vector<std::string>{"10.20.30.40"});
  test_support::Log_Capture cap;
  EXPECT_TRUE(get_ips("no-such-host.invalid").empty());
  EXPECT_TRUE(cap.contains("Failed to gethostbyname, err="));
}

TEST(LinkProbe, SocketHolderClosesItsSocket) {
  int fd[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
  { auto h = make_socket_holder(fd[0]); }
  char byte;
  EXPECT_EQ(::recv(fd[1], &byte, 1, 0), 0);  // the held end was closed
  ::close(fd[1]);
  { auto h = make_socket_holder(-1); }  // nothing to close
}

}  // namespace
