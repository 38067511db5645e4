/*
 * Blocking TCP helpers on plain descriptors, and an echo server built from them. Failures come
 * back as -1 or false, not as exceptions. The echo server accepts on one thread and hands each
 * connection to a worker; both poll in 50 ms slices so that they notice the shared stop flag,
 * which the destructor sets before joining them.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace test_doubles {

int listen_loopback(uint16_t port, uint16_t* bound_port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  // With port 0 the number is chosen during bind, so the address has to be read back from the
  // socket before it can be reported.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (bound_port) *bound_port = ntohs(a.sin_port);
  return fd;
}

int accept_within(int listen_fd, int timeout_ms) {
  pollfd p{listen_fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return -1;
  int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

int connect_to(const std::string& host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // inet_pton takes only dotted IPv4 text, so a name such as "localhost" is turned down here,
  // before there is a socket to close.
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool write_all(int fd, const void* data, size_t n) {
  auto p = static_cast<const char*>(data);
  while (n) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return; without it SIGPIPE could end the process.
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

long read_exact(int fd, void* data, size_t n) {
  auto p = static_cast<char*>(data);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    // A close is orderly only between messages: for n = 4, a close after 0 bytes gives 0, after 3
    // bytes -1.
    if (r == 0) return got == 0 ? 0 : -1;
    got += size_t(r);
  }
  return long(n);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Echo_Server::Echo_Server() {
  listen_fd_ = listen_loopback(0, &port_);
  if (listen_fd_ >= 0) thread_ = std::thread([this] { run(); });
}

Echo_Server::~Echo_Server() {
  stop_ = true;
  // The accept thread goes first because it appends to workers_; only after that join can the
  // vector be walked. The listening socket closes last, as run() polls it.
  if (thread_.joinable()) thread_.join();
  for (auto& w : workers_) w.join();
  close_fd(listen_fd_);
}

void Echo_Server::run() {
  while (!stop_) {
    int fd = accept_within(listen_fd_, 50);
    if (fd < 0) continue;
    ++connections_;
    workers_.emplace_back([this, fd]() mutable {
      char buf[65536];
      while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0 || !write_all(fd, buf, size_t(r))) break;
      }
      close_fd(fd);
    });
  }
}

}  // namespace test_doubles
