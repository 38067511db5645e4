// A bounded in-process byte pipe that behaves like a blocking socket to its users.
#pragma once

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "libquarn/buffer.h"

namespace libquarn {

// The thread's last error after a failed attempt.
constexpr int ENDPOINT_WOULD_BLOCK = EWOULDBLOCK;  // nothing to read / no room to write
constexpr int ENDPOINT_CLOSED = ENOTCONN;          // the endpoint is closed

// One writer thread and one reader thread. The bytes sit in a ring: a writer fills the free space
// behind the unread bytes (wrapping at the end), a reader takes from the front; each side sleeps
// on a condition until the other makes room or brings bytes, or the endpoint closes.
class Buffer_Endpoint {
public:
  // The local sync uses 4 MiB.
  static constexpr int DEFAULT_SIZE = 4 * 1024 * 1024;
  // A side that stays blocked this long is logged (and again each time this long passes).
  static constexpr int LOG_AFTER_MS = 30000;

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
  // Closes; the contents stay. Both the reader and the writer fail at their next attempt, and a
  // side waiting for the other wakes up and fails.
  virtual bool close();

  // One non-blocking attempt: bytes written, 0 for len 0, or -1 with the last error set.
  int try_send(const void* data, int len);
  std::uint32_t capacity() const noexcept { return buf_.size(); }

private:
  // Copies in / out as much as the ring allows now and wakes the other side when what it waits for
  // is there; the lock is held.
  std::uint32_t put(const std::uint8_t* data, std::uint32_t len);
  std::uint32_t take(std::uint8_t* data, std::uint32_t len);

  std::mutex mutex_;
  std::condition_variable readable_;  // bytes came, or the endpoint closed
  std::condition_variable writable_;  // room came, or the endpoint closed
  bool open_ = false;
  std::uint32_t head_ = 0;   // offset of the first unread byte
  std::uint32_t count_ = 0;  // unread bytes
  std::uint32_t reader_needs_ = 0;  // a waiting reader wakes once this many bytes are there (0: none waits)
  std::uint32_t writer_needs_ = 0;  // a waiting writer wakes once this many bytes are free (0: none waits)
  Buffer buf_{8};
};

}  // namespace libquarn
