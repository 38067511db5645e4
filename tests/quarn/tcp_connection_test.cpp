#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libquarn/network.h"
#include "libquarn/tcp_connection.h"
#include "support/log_capture.h"

using namespace libquarn;

namespace {

// A loopback listener on an ephemeral port.
class Listener {
public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  int accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

private:
  int fd_;
  std::uint16_t port_;
};

TEST(TCP_Connection, MessagesAndStreamsOverLoopback) {
  Listener l;
  auto client = std::make_shared<TCP_Connection>(5);
  ASSERT_TRUE(client->connect("127.0.0.1", l.port(), 5));
  TCP_Connection server;
  server.adopt(l.accept());

  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ::getsockopt(client->socket(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
  EXPECT_NE(nodelay, 0);
  timeval tv{};
  len = sizeof tv;
  ::getsockopt(client->socket(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
  EXPECT_EQ(tv.tv_sec, 5);

  std::thread peer([&] {
    Buffer buf;
    msg::Header hdr;
    ASSERT_TRUE(recv_msg(server, hdr, buf));
    msg::File f;
    ASSERT_TRUE(f.parse(buf));
    std::vector<std::uint8_t> payload(200000);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = std::uint8_t(i);
    msg::Stream s(Stream_Type::data, 0, 0, 0, payload.size(), Compression_Algorithm::none);
    ASSERT_TRUE(send_stream(server, s, buf));
    ASSERT_EQ(server.send_n(payload.data(), int(payload.size())), int(payload.size()));
    ASSERT_TRUE(send_end_stream(server, buf));
  });
  Buffer buf;
  msg::File f;
  f.path = "big.bin";
  ASSERT_TRUE(send_msg(*client, f, buf));
  msg::Stream_Header hdr;
  ASSERT_TRUE(recv_stream(*client, hdr, buf));
  EXPECT_EQ(hdr.length, 200000u);
  EXPECT_EQ(buf.addr()[32 + 1000], std::uint8_t(1000));
  ASSERT_TRUE(skip_all_stream(*client, buf));
  peer.join();
}

TEST(TCP_Connection, PeerClosingMidUnit) {
  Listener l;
  TCP_Connection client;
  ASSERT_TRUE(client.connect("127.0.0.1", l.port(), 5));
  int s = l.accept();
  std::uint8_t ten[10] = {16};
  ASSERT_EQ(::send(s, ten, 10, MSG_NOSIGNAL), 10);
  ::close(s);
  std::uint8_t head[16];
  EXPECT_EQ(client.recv_n(head, 16), 10);
  test_support::Log_Capture cap;
  TCP_Connection client2;
  ASSERT_TRUE(client2.connect("127.0.0.1", l.port(), 5));
  s = l.accept();
  ASSERT_EQ(::send(s, ten, 10, MSG_NOSIGNAL), 10);
  ::close(s);
  Buffer buf;
  msg::Header hdr;
  EXPECT_FALSE(recv_msg(client2, hdr, buf));
  EXPECT_TRUE(cap.contains("Failed to recv message header"));
  // Sending to a closed peer fails without a signal.
  std::vector<std::uint8_t> big(1 << 20);
  int rc = 0;
  for (int i = 0; i < 20 && rc >= 0; ++i) rc = client2.send_n(big.data(), int(big.size()));
  EXPECT_EQ(rc, -1);
}

// Bytes that have come are taken with one receive for many small reads; a read larger than what
// is held gets the rest from the socket; the peer's close gives what there was.
TEST(TCP_Connection, SmallReadsShareOneReceive) {
  Listener l;
  TCP_Connection client(5);
  ASSERT_TRUE(client.connect("127.0.0.1", l.port(), 5));
  int s = l.accept();
  std::string sent(4000, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + 1);
  ASSERT_EQ(::send(s, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
  auto queued = [&] {
    int n = -1;
    ::ioctl(client.socket(), FIONREAD, &n);
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (queued() < static_cast<int>(sent.size()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(queued(), static_cast<int>(sent.size()));

  std::string got(16, '\0');
  ASSERT_EQ(client.recv_n(got.data(), 16), 16);
  EXPECT_EQ(queued(), 0);  // the first read took all that had come
  for (int i = 0; i < 10; ++i) {
    std::string part(32, '\0');
    ASSERT_EQ(client.recv_n(part.data(), 32), 32);
    got += part;
  }
  EXPECT_EQ(got, sent.substr(0, got.size()));

  // More than is held: the rest comes from the socket; then the peer closes half way.
  const std::string more(100000, 'm');
  ASSERT_EQ(::send(s, more.data(), more.size(), 0), static_cast<ssize_t>(more.size()));
  ::close(s);
  std::string rest(sent.size() - got.size() + more.size() + 50, '\0');
  EXPECT_EQ(client.recv_n(rest.data(), static_cast<int>(rest.size())), static_cast<int>(rest.size() - 50));
  EXPECT_EQ(rest.substr(0, sent.size() - got.size()), sent.substr(got.size()));
  EXPECT_EQ(rest.substr(sent.size() - got.size(), more.size()), more);
  char one = 0;
  EXPECT_EQ(client.recv_n(&one, 1), 0);
}

TEST(TCP_Connection, ReceiveTimeoutReturns) {
  Listener l;
  TCP_Connection client(1);
  ASSERT_TRUE(client.connect("127.0.0.1", l.port(), 5));
  int s = l.accept();
  test_support::Log_Capture cap;
  std::uint8_t b[4];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.recv_n(b, 4), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(cap.contains("Failed to recv, len=4, bytes_transferred=0, err="));
  ::close(s);
}

TEST(TCP_Connection, DisconnectFromAnotherThreadBreaksBlockedReceive) {
  Listener l;
  TCP_Connection client;
  ASSERT_TRUE(client.connect("127.0.0.1", l.port(), 5));
  int s = l.accept();
  std::atomic<int> rc{1};
  std::thread owner([&] {
    std::uint8_t b[4];
    rc = client.recv_n(b, 4);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(client.disconnect());
  owner.join();
  EXPECT_LE(rc.load(), 0);
  ::close(s);
  EXPECT_TRUE(client.disconnect());
}

TEST(TCP_Connection, ConnectFailures) {
  test_support::Log_Capture cap;
  TCP_Connection a;
  EXPECT_FALSE(a.connect("localhost", 1, 1));
  EXPECT_TRUE(cap.contains("Invalid address: localhost"));
  EXPECT_FALSE(a.connect("10.0.0.1%2", 1, 1));

  Listener l;
  TCP_Connection b;
  ASSERT_TRUE(b.connect("127.0.0.1", l.port(), 5));
  EXPECT_FALSE(b.connect("127.0.0.1", l.port(), 5));
  EXPECT_TRUE(cap.contains("Failed to connect, already connected"));

  // A port nobody listens on: refused, and the socket stays until disconnect.
  std::uint16_t closed_port;
  {
    Listener gone;
    closed_port = gone.port();
  }
  TCP_Connection c;
  EXPECT_FALSE(c.connect("127.0.0.1", closed_port, 2));
  EXPECT_TRUE(cap.contains("Failed to connect: "));
  EXPECT_FALSE(c.connect("127.0.0.1", closed_port, 2));
  EXPECT_TRUE(c.disconnect());
  EXPECT_TRUE(c.disconnect());
}

// Bytes the other end of a socket pair could read now.
int readable(int fd) {
  int n = 0;
  ::ioctl(fd, FIONREAD, &n);
  return n;
}

// Small sends wait in the connection until it reads, flushes, disconnects or would overflow; large
// ones go straight out after what was held. The order of the bytes never changes.
TEST(TCP_Connection, HeldSmallSendsLeaveBeforeEveryReceive) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  TCP_Connection conn(0, true);
  conn.adopt(sv[0]);
  const int far = sv[1];
  timeval tv{10, 0};  // a unit that never comes ends the drain
  ::setsockopt(far, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<std::uint8_t> sent;
  auto send = [&](std::size_t n, std::uint8_t tag) {
    std::vector<std::uint8_t> unit(n, tag);
    ASSERT_EQ(conn.send_n(unit.data(), int(n)), int(n));
    sent.insert(sent.end(), unit.begin(), unit.end());
  };
  auto drain = [&](std::size_t n) {
    std::vector<std::uint8_t> got(n);
    std::size_t done = 0;
    while (done < n) {
      const ssize_t r = ::recv(far, got.data() + done, n - done, 0);
      if (r <= 0) break;
      done += std::size_t(r);
    }
    return got;
  };

  send(16, 1);
  send(300, 2);
  send(12, 3);
  EXPECT_EQ(readable(far), 0) << "small units are held";
  std::uint8_t answer = 42;
  ASSERT_EQ(::send(far, &answer, 1, 0), 1);
  std::uint8_t got = 0;
  ASSERT_EQ(conn.recv_n(&got, 1), 1);
  EXPECT_EQ(got, 42);
  EXPECT_EQ(drain(328), std::vector<std::uint8_t>(sent.begin(), sent.begin() + 328)) << "all of them, before the receive";

  send(1000, 4);
  send(TCP_Connection::HOLD_LIMIT, 5);  // too large to hold: the held unit goes first, then this one
  EXPECT_EQ(std::size_t(readable(far)), 1000u + TCP_Connection::HOLD_LIMIT);
  send(TCP_Connection::HOLD_LIMIT - 10, 6);
  send(20, 7);  // would overflow the held bytes: they go, this one waits
  EXPECT_EQ(std::size_t(readable(far)), 1000u + 2 * TCP_Connection::HOLD_LIMIT - 10);
  EXPECT_TRUE(conn.flush());
  send(5, 8);
  conn.disconnect();  // the owner's disconnect sends what is held
  const std::size_t rest = sent.size() - 328;
  EXPECT_EQ(drain(rest), std::vector<std::uint8_t>(sent.begin() + 328, sent.end()));
  ::close(far);
}

// A connect that the system refuses at once (a multicast address has no route for TCP) is a failed
// connect with its own reason, not an established socket whose first send fails.
TEST(TCP_Connection, ImmediateConnectFailureIsAFailedConnect) {
  for (const char* host : {"224.0.0.1", "ff02::1"}) {
    SCOPED_TRACE(host);
    test_support::Log_Capture cap;
    TCP_Connection c;
    EXPECT_FALSE(c.connect(host, 80, 30));
    EXPECT_TRUE(cap.contains("Failed to connect: "));
    EXPECT_TRUE(cap.contains(std::strerror(ENETUNREACH)));
    EXPECT_TRUE(c.disconnect());
  }
}

// Another thread's disconnect and the owner's close never overlap: the owner's close waits while a
// foreign shutdown is under way, so that shutdown cannot reach a socket that got the same number.
TEST(TCP_Connection, ForeignDisconnectNeverReachesARecycledDescriptor) {
  Listener l;
  TCP_Connection conn;
  ASSERT_TRUE(conn.connect("127.0.0.1", l.port(), 5));
  const int peer = l.accept();
  std::promise<void> in_shutdown, may_go;
  auto go = may_go.get_future().share();
  std::once_flag released;
  auto release = [&] { std::call_once(released, [&] { may_go.set_value(); }); };
  TCP_Connection::Test_Hooks hooks;
  hooks.before_foreign_shutdown = [&](Socket) {
    in_shutdown.set_value();
    go.wait_for(std::chrono::seconds(30));
  };
  hooks.owner_waits = release;
  conn.set_test_hooks(hooks);
  const int old_fd = conn.socket();

  std::thread other([&] { conn.disconnect(); });
  in_shutdown.get_future().wait();
  conn.disconnect();  // the owner's close
  // New sockets take the lowest free numbers: one of them gets the old number once it is free.
  std::vector<std::unique_ptr<TCP_Connection>> bystanders;
  TCP_Connection* same = nullptr;
  for (int i = 0; i < 16 && !same; ++i) {
    bystanders.push_back(std::make_unique<TCP_Connection>());
    ASSERT_TRUE(bystanders.back()->connect("127.0.0.1", l.port(), 5));
    if (bystanders.back()->socket() == old_fd) same = bystanders.back().get();
  }
  release();
  other.join();
  ASSERT_NE(same, nullptr) << "no new socket got the freed number";
  const int accepted = [&] {
    int last = -1;
    for (std::size_t i = 0; i < bystanders.size(); ++i) {
      const int fd = l.accept();
      if (bystanders[i].get() == same) last = fd;
      else ::close(fd);
    }
    return last;
  }();
  EXPECT_EQ(same->send_n("x", 1), 1) << "the new socket was shut down";
  char c = 0;
  EXPECT_EQ(::recv(accepted, &c, 1, 0), 1);
  ::close(accepted);
  ::close(peer);
}

TEST(Address_In, Parsing) {
  test_support::Log_Capture cap;
  Address_In a;
  ASSERT_TRUE(a.parse("192.168.1.2", 80));
  EXPECT_EQ(a.af(), AF_INET);
  EXPECT_EQ(a.addr_len(), 16u);
  ASSERT_TRUE(a.parse("fe80::1%12", 80));
  EXPECT_EQ(a.af(), AF_INET6);
  EXPECT_EQ(a.addr_len(), 28u);
  EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(a.addr())->sin6_scope_id, 12u);
  ASSERT_TRUE(a.parse("fe80::1%lo", 80));
  EXPECT_NE(reinterpret_cast<const sockaddr_in6*>(a.addr())->sin6_scope_id, 0u);
  EXPECT_FALSE(a.parse("fe80::1%", 80));
  EXPECT_EQ(a.af(), 0);
  EXPECT_EQ(a.addr(), nullptr);
  EXPECT_TRUE(cap.contains("Invalid af_: 0"));
  EXPECT_EQ(Address_In::to_scope_id(""), 0u);
  EXPECT_EQ(Address_In::to_scope_id("99999999999"), 0u);
  EXPECT_EQ(Address_In::to_scope_id("no-such-if0"), 0u);
  EXPECT_TRUE(cap.contains("Failed to if_nametoindex, if_name=no-such-if0"));
}

TEST(Socket_IO, ZeroLengthMakesNoCall) {
  // An invalid descriptor would fail any system call.
  EXPECT_EQ(send_n(-1, nullptr, 0, 0), 0);
  EXPECT_EQ(recv_n(-1, nullptr, -5, 0), 0);
}

}  // namespace
