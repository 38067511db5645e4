// A bounded in-process byte pipe that behaves like a blocking socket to its users.
#pragma once

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "libquarn/buffer.h"

namespace libquarn {

// The thread's last error after a failed attempt.
constexpr int ENDPOINT_WOULD_BLOCK = EWOULDBLOCK;  // nothing to read / no room to write
constexpr int ENDPOINT_CLOSED = ENOTCONN;          // the endpoint is closed
constexpr int ENDPOINT_INCONSISTENT = EPROTO;      // read position beyond the write position

class Buffer_Endpoint {
public:
  // The local sync uses 4 MiB.
  static constexpr int DEFAULT_SIZE = 4 * 1024 * 1024;
  // Polling interval of the blocking loops, in milliseconds.
  static constexpr int POLL_MS = 50;

  explicit Buffer_Endpoint(int max_size = DEFAULT_SIZE);
  virtual ~Buffer_Endpoint() = default;
  Buffer_Endpoint(const Buffer_Endpoint&) = delete;
  Buffer_Endpoint& operator=(const Buffer_Endpoint&) = delete;

  // Opens and clears (unread bytes are dropped).
  virtual bool open();
  // Waits until len bytes are written; len, or -1 (closed: last error ENDPOINT_CLOSED).
  virtual int send_n(const void* data, int len);
  // Waits until len bytes are read; len, or -1. Never a short count.
  virtual int recv_n(void* data, int len);
  // Closes; the contents stay. Both the reader and the writer fail at their next attempt.
  virtual bool close();

  // One non-blocking attempt: bytes written, 0 for len 0, or -1 with the last error set.
  int try_send(const void* data, int len);
  std::uint32_t capacity() const noexcept { return buf_.size(); }

private:
  // One read attempt: bytes copied (> 0), or -1 with the last error set.
  int try_recv(void* data, int len);

  std::mutex mutex_;
  bool open_ = false;
  std::uint32_t read_pos_ = 0;
  Buffer buf_{8};
};

}  // namespace libquarn
