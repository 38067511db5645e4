/*
 * Buffers a TCP socket in both directions. If holding is enabled, small sends collect in held_
 * until the next would overflow it, flush() is called or a receive begins; receives are served
 * from rbuf_, which fill() reloads. The thread that adopts a socket becomes its owner, and
 * disconnect() closes the handle only on that thread. close_mutex_ coordinates this with other
 * threads.
 */
#include "libquarn/tcp_connection.h"

#include <algorithm>
#include <cstring>

#include "orvik/log.h"
#include "orvik_os/errors.h"

namespace libquarn {

TCP_Connection::TCP_Connection(std::int64_t timeout_seconds, bool hold_small_sends) : timeout_(timeout_seconds) {
  if (hold_small_sends) held_ = std::make_unique<std::uint8_t[]>(HOLD_LIMIT);
}

TCP_Connection::~TCP_Connection() {
  const Socket s = release();
  if (s != INVALID_SOCKET_HANDLE) sock::close(s);
}

// Takes the handle out under close_mutex_, so the caller closes a socket that no foreign
// disconnect() is still shutting down. Trying the lock first lets the owner_waits hook run just
// before a blocking wait.
Socket TCP_Connection::release() {
  std::unique_lock l(close_mutex_, std::try_to_lock);
  if (!l.owns_lock()) {
    if (hooks_.owner_waits) hooks_.owner_waits();
    l.lock();
  }
  return sock_.exchange(INVALID_SOCKET_HANDLE);
}

void TCP_Connection::adopt(Socket s) {
  Socket old;
  {
    std::lock_guard l(close_mutex_);
    old = sock_.exchange(s);
  }
  if (old != INVALID_SOCKET_HANDLE) sock::close(old);
  owner_ = std::this_thread::get_id();
}

bool TCP_Connection::connect(const std::string& host, std::uint16_t port, int timeout) {
  if (sock_.load() != INVALID_SOCKET_HANDLE) {
    LOGW << "Failed to connect, already connected";
    return false;
  }
  Address_In addr;
  if (!addr.parse(host, port)) return false;
  const Socket s = sock::create(addr.af());
  if (s == INVALID_SOCKET_HANDLE) {
    LOGW << "Failed to create socket, err=" << orvik_os::error_text(orvik_os::last_error());
    return false;
  }
  adopt(s);
  // Non-blocking only while connecting, so that wait_writable() can bound the wait by timeout.
  sock::set_blocking(s, false);
  const int started = sock::start_connect(s, addr);
  if (started < 0) {
    LOGW << "Failed to connect: " << orvik_os::error_text(orvik_os::last_error());
    return false;
  }
  if (started > 0) {
    if (sock::wait_writable(s, timeout) < 1) {
      LOGW << "Failed to connect: " << orvik_os::error_text(orvik_os::last_error());
      return false;
    }
    // A socket also turns writable when the connect fails, so its pending error decides.
    if (sock::pending_error(s) != 0) {
      LOGW << "Failed to connect: " << orvik_os::error_text(orvik_os::last_error());
      return false;
    }
  }
  sock::set_blocking(s, true);
  if (timeout_ > 0) set_socket_timeout(s, timeout_);
  set_socket_nodelay(s, true);
  return true;
}

int TCP_Connection::send_n(const void* data, int len) {
  if (!held_ || len <= 0) return libquarn::send_n(sock_.load(), data, len, 0);
  if (held_size_ + len > HOLD_LIMIT && !flush_held()) return -1;
  // Sends of HOLD_LIMIT bytes or more bypass the buffer. Stream order holds because any held bytes
  // pushed the sum above the limit and were flushed first.
  if (len >= HOLD_LIMIT) return libquarn::send_n(sock_.load(), data, len, 0);
  std::memcpy(held_.get() + held_size_, data, std::size_t(len));
  held_size_ += len;
  return len;
}

bool TCP_Connection::flush_held() {
  if (held_size_ == 0) return true;
  const int n = held_size_;
  // Reset before sending, so bytes of a failed send are dropped, not sent again.
  held_size_ = 0;
  return libquarn::send_n(sock_.load(), held_.get(), n, 0) == n;
}

int TCP_Connection::recv_n(void* data, int len) {
  // The peer may be waiting for what is held back before it answers.
  if (!flush_held()) return -1;
  if (len <= 0) return 0;
  auto* dst = static_cast<std::uint8_t*>(data);
  int done = 0;
  while (done < len) {
    if (rpos_ < rend_) {
      const int n = std::min(len - done, rend_ - rpos_);
      std::memcpy(dst + done, rbuf_.get() + rpos_, std::size_t(n));
      rpos_ += n;
      done += n;
      continue;
    }
    // The buffer is empty here, so a large remainder goes straight into the caller's memory
    // without a second copy.
    if (len - done >= RECV_BUFFER) {
      const int n = libquarn::recv_n(sock_.load(), dst + done, len - done, 0);
      return n < 0 ? -1 : done + n;
    }
    const int n = fill();
    if (n < 0) {
      const int err = errno;
      LOGW << "Failed to recv, len=" << len << ", bytes_transferred=" << done << ", err=" << orvik_os::error_text(err);
      return -1;
    }
    if (n == 0) break;  // the peer closed
  }
  return done;
}

int TCP_Connection::fill() {
  if (!rbuf_) rbuf_ = std::make_unique<std::uint8_t[]>(RECV_BUFFER);
  rpos_ = rend_ = 0;
  const int n = sock::recv_some(sock_.load(), rbuf_.get(), RECV_BUFFER);
  if (n > 0) rend_ = n;
  return n;
}

bool TCP_Connection::flush() { return flush_held(); }

bool TCP_Connection::disconnect() {
  if (owner_.load() == std::this_thread::get_id()) {
    // Only the owner touches what is held back; another thread only breaks the session off.
    flush_held();
    const Socket s = release();
    if (s != INVALID_SOCKET_HANDLE) {
      sock::shutdown_both(s);
      sock::close(s);
    }
    return true;
  }
  // Holding the mutex keeps the owner from closing the handle mid-shutdown, after which the system
  // could reuse its number. sock_ stays set because the owner still has to close it.
  std::lock_guard l(close_mutex_);
  const Socket s = sock_.load();
  if (s == INVALID_SOCKET_HANDLE) return true;
  if (hooks_.before_foreign_shutdown) hooks_.before_foreign_shutdown(s);
  sock::shutdown_both(s);
  return true;
}

}  // namespace libquarn
