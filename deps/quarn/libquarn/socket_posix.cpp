/*
 * Wraps POSIX sockets for the sync library: loops that move an exact number of bytes, socket
 * options, a parser that turns numeric address text into a socket address, and thin raw calls. A
 * connection starts with start_connect on a parsed Address_In; if that returns 1, wait_writable
 * and then pending_error tell how it ended. The byte loops log their errors, while recv_some and
 * wait_writable leave the reason in errno.
 */
#include "libquarn/socket.h"

#include <cerrno>
#include <cstring>
#include <limits>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "orvik/log.h"
#include "orvik_os/errors.h"

namespace libquarn {

// Address_In keeps the address in a plain array of 128 bytes; the build stops here if a system
// address would not fit.
static_assert(sizeof(sockaddr_storage) <= 128);

int send_n(Socket s, const void* data, int len, int flags) {
  if (len <= 0) return 0;
  const auto* p = static_cast<const char*>(data);
  int done = 0;
  while (done < len) {
    // One call may take fewer bytes than asked, so the loop goes on from done: if 60 of 100 bytes
    // are taken, 40 remain for the next round. MSG_NOSIGNAL turns a closed peer into an EPIPE
    // error instead of a signal that could end the process.
    ssize_t n = ::send(s, p + done, std::size_t(len - done), flags | MSG_NOSIGNAL);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      LOGW << "Failed to send, len=" << len << ", bytes_transferred=" << done << ", err="
           << orvik_os::error_text(err);
      return -1;
    }
    if (n == 0) {
      LOGW << "Wait to send, n = 0";
      continue;
    }
    done += int(n);
  }
  return done;
}

int recv_n(Socket s, void* data, int len, int flags) {
  if (len <= 0) return 0;
  auto* p = static_cast<char*>(data);
  int done = 0;
  while (done < len) {
    ssize_t n = ::recv(s, p + done, std::size_t(len - done), flags);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      // A blocking socket reports its receive time-out as EAGAIN: that ends the loop.
      LOGW << "Failed to recv, len=" << len << ", bytes_transferred=" << done << ", err="
           << orvik_os::error_text(err);
      return -1;
    }
    // The peer closed. The short count is the only sign of it, so a caller must compare the result
    // with len and not just look for -1.
    if (n == 0) return done;
    done += int(n);
  }
  return done;
}

bool set_socket_nodelay(Socket s, bool on) {
  int v = on ? 1 : 0;
  if (::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) {
    LOGW << "Failed to setsockopt, TCP_NODELAY, errno=" << orvik_os::error_text(errno);
    return false;
  }
  return true;
}

bool set_socket_timeout(Socket s, std::int64_t seconds) {
  // Zero seconds means no time-out at all to the system. Both options are tried even when the
  // first one fails.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = 0;
  bool ok = true;
  if (::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    LOGW << "Failed to setsockopt, SO_RCVTIMEO, err=" << orvik_os::error_text(errno);
    ok = false;
  }
  if (::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    LOGW << "Failed to setsockopt, SO_SNDTIMEO, err=" << orvik_os::error_text(errno);
    ok = false;
  }
  return ok;
}

// ---- Address_In ----

Address_In::Address_In() { std::memset(storage_, 0, sizeof storage_); }

bool Address_In::parse(const std::string& host, std::uint16_t port) {
  std::string address = host, scope;
  const auto pct = host.find('%');
  // The text after '%' is the scope: "X%3" gives the address X and the scope "3". A '%' at the
  // very end stays in the address, which then does not parse.
  if (pct != std::string::npos && pct + 1 < host.size()) {
    address = host.substr(0, pct);
    scope = host.substr(pct + 1);
  }
  std::memset(storage_, 0, sizeof storage_);
  // Stays 0 unless the parse succeeds, so after a failure addr() gives nullptr and addr_len()
  // gives 0, even if an earlier parse had worked.
  af_ = 0;
  if (scope.empty()) {
    auto* a4 = reinterpret_cast<sockaddr_in*>(storage_);
    if (::inet_pton(AF_INET, address.c_str(), &a4->sin_addr) == 1) {
      a4->sin_family = AF_INET;
      a4->sin_port = htons(port);
      af_ = AF_INET;
      return true;
    }
  }
  auto* a6 = reinterpret_cast<sockaddr_in6*>(storage_);
  if (::inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    a6->sin6_scope_id = to_scope_id(scope);
    af_ = AF_INET6;
    return true;
  }
  std::memset(storage_, 0, sizeof storage_);
  LOGE << "Invalid address: " << host;
  return false;
}

const void* Address_In::addr() const {
  if (af_ == AF_INET || af_ == AF_INET6) return storage_;
  LOGE << "Invalid af_: " << af_;
  return nullptr;
}

std::uint32_t Address_In::addr_len() const {
  if (af_ == AF_INET) return sizeof(sockaddr_in);
  if (af_ == AF_INET6) return sizeof(sockaddr_in6);
  LOGE << "Invalid af_: " << af_;
  return 0;
}

std::uint32_t Address_In::to_scope_id(const std::string& text) {
  if (text.empty()) return 0;
  bool digits = true;
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    // A number beyond 32 bits names no interface: scope 0.
    std::uint64_t v = 0;
    for (char c : text) {
      v = v * 10 + std::uint64_t(c - '0');
      // Tested after each digit: v is at most 4294967295 before the next step, so v * 10 + 9
      // cannot wrap in 64 bits.
      if (v > std::numeric_limits<std::uint32_t>::max()) {
        LOGW << "Invalid scope id, out of range: " << text;
        return 0;
      }
    }
    return static_cast<std::uint32_t>(v);
  }
  const unsigned idx = ::if_nametoindex(text.c_str());
  if (idx == 0) {
    LOGW << "Failed to if_nametoindex, if_name=" << text << ", err=" << orvik_os::error_text(errno);
  }
  return idx;
}

// ---- raw socket calls ----

namespace sock {

Socket create(int af) { return ::socket(af, SOCK_STREAM | SOCK_CLOEXEC, 0); }

bool set_blocking(Socket s, bool blocking) {
  int flags = ::fcntl(s, F_GETFL, 0);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(s, F_SETFL, flags) == 0;
}

int start_connect(Socket s, const Address_In& addr) {
  const void* a = addr.addr();
  if (!a) return -1;
  if (::connect(s, static_cast<const sockaddr*>(a), addr.addr_len()) == 0) return 0;
  // EINTR: the connection goes on being set up, as for EINPROGRESS.
  return errno == EINPROGRESS || errno == EINTR ? 1 : -1;
}

// poll() in place of select(): the same wait, without select's descriptor limit.
int wait_writable(Socket s, int timeout_seconds) {
  pollfd p{};
  p.fd = s;
  p.events = POLLOUT;
  // poll() takes milliseconds in an int: 5 seconds become 5000, and beyond 2000000 seconds the
  // wait is held at a value below the int limit. Zero or less looks once without waiting.
  const int ms = timeout_seconds <= 0 ? 0 : (timeout_seconds > 2000000 ? 2000000000 : timeout_seconds * 1000);
  int rc;
  do {
    rc = ::poll(&p, 1, ms);
  } while (rc < 0 && errno == EINTR);
  // poll() does not treat a time-out as an error, so errno is set for a caller that reports the
  // reason.
  if (rc == 0) errno = ETIMEDOUT;
  return rc;
}

int pending_error(Socket s) {
  int err = -1;
  socklen_t len = sizeof err;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
  // Reading SO_ERROR also clears it on the socket, so a second call may return 0.
  if (err != 0) errno = err;
  return err;
}

void shutdown_both(Socket s) { ::shutdown(s, SHUT_RDWR); }

// The leading :: picks the system's close; without it the function would call itself.
void close(Socket s) { ::close(s); }

int recv_some(Socket s, void* data, int len) {
  for (;;) {
    const ssize_t n = ::recv(s, data, std::size_t(len), 0);
    if (n >= 0) return int(n);
    if (errno != EINTR) return -1;
  }
}

}  // namespace sock
}  // namespace libquarn
