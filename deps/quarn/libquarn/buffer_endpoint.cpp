#include "libquarn/buffer_endpoint.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "orvik/log.h"
#include "orvik_os/errors.h"

namespace libquarn {
namespace {

constexpr const char* COMPONENT = "deps/quarn/libquarn/buffer_endpoint";

}  // namespace

Buffer_Endpoint::Buffer_Endpoint(int max_size) {
  if (max_size < 0 || !buf_.expand(std::uint32_t(max_size))) {
    ORVIK_CHECK_FAILED(COMPONENT, " buf_.expand(uint32_t(max_size)) != true");
  }
  buf_.set_used_size(0);
}

bool Buffer_Endpoint::open() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    head_ = 0;
    count_ = 0;
  }
  writable_.notify_all();
  return true;
}

bool Buffer_Endpoint::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }
  readable_.notify_all();
  writable_.notify_all();
  return true;
}

std::uint32_t Buffer_Endpoint::put(const std::uint8_t* data, std::uint32_t len) {
  const std::uint32_t cap = buf_.size();
  const std::uint32_t n = std::min(cap - count_, len);
  if (n == 0) return 0;
  const std::uint32_t tail = (head_ + count_) % cap;
  const std::uint32_t first = std::min(n, cap - tail);
  std::memcpy(buf_.addr() + tail, data, first);
  if (n > first) std::memcpy(buf_.addr(), data + first, n - first);
  count_ += n;
  if (reader_needs_ != 0 && count_ >= reader_needs_) readable_.notify_one();
  return n;
}

std::uint32_t Buffer_Endpoint::take(std::uint8_t* data, std::uint32_t len) {
  const std::uint32_t cap = buf_.size();
  const std::uint32_t n = std::min(count_, len);
  if (n == 0) return 0;
  const std::uint32_t first = std::min(n, cap - head_);
  std::memcpy(data, buf_.addr() + head_, first);
  if (n > first) std::memcpy(data + first, buf_.addr(), n - first);
  head_ = (head_ + n) % cap;
  count_ -= n;
  if (count_ == 0) head_ = 0;  // the next writer starts at the beginning: fewer wrapped copies
  if (writer_needs_ != 0 && cap - count_ >= writer_needs_) writable_.notify_one();
  return n;
}

int Buffer_Endpoint::try_send(const void* data, int len) {
  std::uint32_t n;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) {
      orvik_os::set_last_error(ENDPOINT_CLOSED);
      return -1;
    }
    if (len <= 0) return 0;
    n = put(static_cast<const std::uint8_t*>(data), std::uint32_t(len));
  }
  if (n == 0) {
    orvik_os::set_last_error(ENDPOINT_WOULD_BLOCK);
    return -1;
  }
  return int(n);
}

namespace {

// The blocking loop of send_n and recv_n: `move(done)` moves what it can under the lock and gives
// the count (0: it would block); before it waits, the side leaves in `needs` how much it waits for
// (`need(left)`), and the other side wakes it only once that much is there, so that neither side
// wakes the other for every few bytes. `closed()` tells a closed endpoint. A side blocked for
// LOG_AFTER_MS is logged through `report`, and so is the close that ends a wait; the caller's last
// error ends as the deciding one.
template <typename Move, typename Need, typename Closed, typename Report>
int wait_for_all(std::mutex& mutex, std::condition_variable& wait_on, std::uint32_t& needs, int len, Move move,
                 Need need, Closed closed, Report report) {
  orvik_os::Last_Error_Guard remembered;
  int done = 0;
  std::unique_lock<std::mutex> lock(mutex);
  while (done < len) {
    if (closed()) {
      if (remembered.get() != 0 && remembered.get() != ENDPOINT_CLOSED) report(done, ENDPOINT_CLOSED);
      remembered.set(ENDPOINT_CLOSED);
      return -1;
    }
    const std::uint32_t n = move(done);
    if (n > 0) {
      done += int(n);
      continue;
    }
    if (remembered.get() == 0) remembered.set(ENDPOINT_WOULD_BLOCK);
    needs = need(std::uint32_t(len - done));
    const bool timed_out =
        wait_on.wait_for(lock, std::chrono::milliseconds(Buffer_Endpoint::LOG_AFTER_MS)) == std::cv_status::timeout;
    needs = 0;
    if (timed_out) report(done, ENDPOINT_WOULD_BLOCK);
  }
  return len;
}

}  // namespace

int Buffer_Endpoint::send_n(const void* data, int len) {
  if (len <= 0) return 0;
  const auto* p = static_cast<const std::uint8_t*>(data);
  // A writer waits for a quarter of the ring (or what it still has, if less) to be free ...
  return wait_for_all(
      mutex_, writable_, writer_needs_, len, [&](int done) { return put(p + done, std::uint32_t(len - done)); },
      [&](std::uint32_t left) { return std::max<std::uint32_t>(1, std::min(left, capacity() / 4)); },
      [&] { return !open_; },
      [&](int done, int code) {
        LOGW << "Failed to send, len=" << len << ", bytes_transferred=" << done << ", err=" << orvik_os::error_text(code);
      });
}

int Buffer_Endpoint::recv_n(void* data, int len) {
  if (len < 1) return 0;
  auto* p = static_cast<std::uint8_t*>(data);
  // ... and a reader for half of it (or what it still wants): a writer that waits has filled more
  // than three quarters, so the two never wait for each other.
  return wait_for_all(
      mutex_, readable_, reader_needs_, len, [&](int done) { return take(p + done, std::uint32_t(len - done)); },
      [&](std::uint32_t left) { return std::max<std::uint32_t>(1, std::min(left, capacity() / 2)); },
      [&] { return !open_; },
      [&](int done, int code) {
        LOGW << "Failed to recv, len=" << len << ", bytes_transferred=" << done << ", err=" << orvik_os::error_text(code);
      });
}

}  // namespace libquarn
