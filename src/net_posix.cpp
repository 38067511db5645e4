/*
 * Wraps the socket calls so that callers get results and an `err` value instead of reading errno.
 * A non-blocking connection takes three steps in order: connect_ipv4 reports in_progress,
 * wait_writable waits for the handshake to end, and socket_error tells how it ended. Transfers
 * interrupted by a signal are repeated here, so callers do not see EINTR from them. On success
 * `err` is left as it was, so it means something only after a reported failure.
 */
#include "net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace net_os {

Socket tcp_socket(int& err) noexcept {
  // SOCK_CLOEXEC sets the flag as the socket is created; a later fcntl would leave a moment in
  // which another thread's fork and exec could inherit it.
  Socket s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) {
    err = errno;
    return INVALID_SOCKET_VALUE;
  }
  return s;
}

void close_socket(Socket s) noexcept {
  // Negative values are ignored, so INVALID_SOCKET_VALUE may be passed.
  if (s >= 0) ::close(s);
}

void shutdown_socket(Socket s) noexcept {
  // The descriptor stays open after this and still needs close_socket.
  if (s >= 0) ::shutdown(s, SHUT_RDWR);
}

bool set_nonblocking(Socket s, bool on) noexcept {
  // The current flags are read first so that only O_NONBLOCK changes and the others survive.
  int flags = ::fcntl(s, F_GETFL, 0);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(s, F_SETFL, flags) == 0;
}

bool set_timeouts(Socket s, int send_ms, int recv_ms) noexcept {
  auto tv = [](int ms) {
    timeval t{};
    t.tv_sec = ms / 1000;
    // The remainder becomes microseconds: 2500 ms gives tv_sec 2 and tv_usec 500000.
    t.tv_usec = (ms % 1000) * 1000;
    return t;
  };
  timeval snd = tv(send_ms), rcv = tv(recv_ms);
  bool ok = ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd) == 0;
  // The call stands before `&& ok` so that the receive time-out is set even when the send one
  // failed.
  ok = ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) == 0 && ok;
  return ok;
}

Connect_Result connect_ipv4(Socket s, const std::string& address, int port, int& err) noexcept {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  // The range is checked because the cast above keeps only 16 bits: 65616 would otherwise become
  // port 80.
  if (port <= 0 || port > 65535 || ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    err = EINVAL;
    return Connect_Result::failed;
  }
  if (::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return Connect_Result::connected;
  err = errno;
  // A non-blocking socket normally gets EINPROGRESS here: the handshake goes on and the socket
  // must stay open until its outcome is read.
  if (err == EINPROGRESS || err == EWOULDBLOCK || err == EAGAIN) return Connect_Result::in_progress;
  return Connect_Result::failed;
}

int wait_writable(const std::vector<Socket>& sockets, int timeout_ms, std::vector<bool>& writable,
                  int& err) noexcept {
  writable.assign(sockets.size(), false);
  std::vector<pollfd> fds;
  fds.reserve(sockets.size());
  for (Socket s : sockets) fds.push_back(pollfd{s, POLLOUT, 0});
  int rc;
  do {
    rc = ::poll(fds.data(), fds.size(), timeout_ms);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    err = errno;
    return -1;
  }
  // Counted anew instead of returning poll's result, which also includes sockets that report
  // nothing but error bits.
  int n = 0;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    // Only writability counts; a refused connection shows as POLLERR/POLLHUP and is not ready.
    if (fds[i].revents & POLLOUT) {
      writable[i] = true;
      ++n;
    }
  }
  return n;
}

int socket_error(Socket s) noexcept {
  int value = 0;
  socklen_t len = sizeof value;
  // Reading SO_ERROR also clears it, so the outcome of a connect can be fetched only once.
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &value, &len) != 0) return errno;
  return value;
}

long send_some(Socket s, const void* data, std::size_t length, int& err) noexcept {
  ssize_t n;
  do {
    // Without MSG_NOSIGNAL, sending to a closed peer could end the process by SIGPIPE; with it the
    // call fails with EPIPE. The count may be less than `length`, and the caller sends the rest.
    n = ::send(s, data, length, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) err = errno;
  return static_cast<long>(n);
}

long recv_some(Socket s, void* data, std::size_t length, int& err) noexcept {
  ssize_t n;
  do {
    n = ::recv(s, data, length, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) err = errno;
  return static_cast<long>(n);
}

long peek_some(Socket s, void* data, std::size_t length, int& err) noexcept {
  ssize_t n;
  do {
    n = ::recv(s, data, length, MSG_PEEK);
  } while (n < 0 && errno == EINTR);
  if (n < 0) err = errno;
  return static_cast<long>(n);
}

bool host_name(std::string& out, int& err) noexcept {
  char buf[128] = {};
  // One byte less than the zeroed buffer is offered, so the text stays terminated even if the name
  // is cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    err = errno;
    return false;
  }
  out = buf;
  return true;
}

bool resolve_ipv4(const std::string& name, std::vector<std::string>& out, int& err) noexcept {
  out.clear();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps the resolver from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // This is an EAI_ code, not an errno value, so its text comes from resolve_error_text.
    err = rc;
    return false;
  }
  // Growing `out` can throw, which in a noexcept function would end the process; the handler also
  // frees the resolver's list.
  try {
    for (addrinfo* p = res; p; p = p->ai_next) {
      if (p->ai_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN] = {};
      auto* sa = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
      if (!::inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text)) continue;
      if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
    }
  } catch (...) {
    ::freeaddrinfo(res);
    err = EAI_MEMORY;
    return false;
  }
  ::freeaddrinfo(res);
  return true;
}

std::string resolve_error_text(int err) { return std::to_string(err) + ", " + ::gai_strerror(err); }

}  // namespace net_os
