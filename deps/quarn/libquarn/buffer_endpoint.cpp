#include "libquarn/buffer_endpoint.h"

#include <algorithm>
#include <cstring>

#include "libquarn/system.h"
#include "orvik/log.h"
#include "orvik_os/errors.h"

namespace libquarn {
namespace {

constexpr const char* COMPONENT = "deps/quarn/libquarn/buffer_endpoint";
// 600 polls of 50 ms: a pipe that stays full or empty is logged once every 30 seconds.
constexpr int REPEAT_LOG = 600;

// The blocking loop of send_n and recv_n around one kind of attempt (`attempt(done)` gives bytes
// moved or -1 with the last error set). It polls while the endpoint would block; a changed error,
// or the same one every REPEAT_LOG-th time, goes to `report(done, code)`. The caller's last error
// ends as the deciding one.
template <typename Attempt, typename Report>
int wait_for_all(int len, Attempt attempt, Report report) {
  orvik_os::Last_Error_Guard remembered;
  int repeats = 0;
  int done = 0;
  while (done < len) {
    int n;
    int code;
    {
      orvik_os::Last_Error_Guard kept;
      n = attempt(done);
      code = orvik_os::last_error();
    }
    if (n > 0) {
      done += n;
      continue;
    }
    if (remembered.get() == 0) {
      remembered.set(code);
    } else if (code != remembered.get() || ++repeats >= REPEAT_LOG) {
      report(done, code);
      remembered.set(code);
      repeats = 0;
    }
    if (code != ENDPOINT_WOULD_BLOCK) {
      remembered.set(code);
      return -1;
    }
    sys::sleep_ms(Buffer_Endpoint::POLL_MS);
  }
  return len;
}

}  // namespace

Buffer_Endpoint::Buffer_Endpoint(int max_size) {
  if (max_size < 0 || !buf_.expand(std::uint32_t(max_size))) {
    ORVIK_CHECK_FAILED(COMPONENT, " buf_.expand(uint32_t(max_size)) != true");
  }
  buf_.set_used_size(0);
}

bool Buffer_Endpoint::open() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = true;
  read_pos_ = 0;
  buf_.set_used_size(0);
  return true;
}

bool Buffer_Endpoint::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = false;
  return true;
}

int Buffer_Endpoint::try_send(const void* data, int len) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!open_) {
    orvik_os::set_last_error(ENDPOINT_CLOSED);
    return -1;
  }
  if (len <= 0) return 0;
  std::uint32_t write_pos = buf_.used_size();
  if (read_pos_ > write_pos) {
    orvik_os::set_last_error(ENDPOINT_INCONSISTENT);
    return -1;
  }
  const std::uint32_t cap = buf_.size();
  if (std::uint64_t(write_pos) + std::uint32_t(len) > cap && read_pos_ > 0) {
    const std::uint32_t unread = write_pos - read_pos_;
    std::memmove(buf_.addr(), buf_.addr() + read_pos_, unread);
    write_pos = unread;
    read_pos_ = 0;
    buf_.set_used_size(write_pos);
  }
  const std::uint32_t n = std::min<std::uint32_t>(cap - write_pos, std::uint32_t(len));
  if (n == 0) {
    orvik_os::set_last_error(ENDPOINT_WOULD_BLOCK);
    return -1;
  }
  std::memcpy(buf_.addr() + write_pos, data, n);
  buf_.set_used_size(write_pos + n);
  return int(n);
}

int Buffer_Endpoint::try_recv(void* data, int len) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!open_) {
    orvik_os::set_last_error(ENDPOINT_CLOSED);
    return -1;
  }
  const std::uint32_t write_pos = buf_.used_size();
  if (read_pos_ > write_pos) {
    orvik_os::set_last_error(ENDPOINT_INCONSISTENT);
    return -1;
  }
  if (read_pos_ == write_pos) {
    // Empty: rewind so the next writer starts at the beginning.
    read_pos_ = 0;
    buf_.set_used_size(0);
    orvik_os::set_last_error(ENDPOINT_WOULD_BLOCK);
    return -1;
  }
  const std::uint32_t n = std::min<std::uint32_t>(write_pos - read_pos_, std::uint32_t(len));
  std::memcpy(data, buf_.addr() + read_pos_, n);
  read_pos_ += n;
  return int(n);
}

int Buffer_Endpoint::send_n(const void* data, int len) {
  if (len <= 0) return 0;
  const auto* p = static_cast<const std::uint8_t*>(data);
  return wait_for_all(
      len, [&](int done) { return try_send(p + done, len - done); },
      [&](int done, int code) {
        LOGW << "Failed to send, len=" << len << ", bytes_transferred=" << done << ", err=" << orvik_os::error_text(code);
      });
}

int Buffer_Endpoint::recv_n(void* data, int len) {
  if (len < 1) return 0;
  auto* p = static_cast<std::uint8_t*>(data);
  return wait_for_all(
      len, [&](int done) { return try_recv(p + done, len - done); },
      [&](int done, int code) {
        LOGW << "Failed to recv, len=" << len << ", bytes_transferred=" << done << ", err=" << orvik_os::error_text(code);
      });
}

}  // namespace libquarn
