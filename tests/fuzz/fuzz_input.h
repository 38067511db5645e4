// Helpers shared by the fuzz targets.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "libquarn/buffer.h"
#include "libquarn/connection.h"

namespace fuzz {

// Places the input in a reused receive buffer: stale bytes from earlier inputs stay behind it,
// as they do in a session.
inline void load(libquarn::Buffer& buf, const std::uint8_t* data, std::size_t size) {
  if (size > 0xFFFFFFF0u || !buf.expand(static_cast<std::uint32_t>(size))) return;
  if (size) std::memcpy(buf.addr(), data, size);
  buf.set_used_size(static_cast<std::uint32_t>(size));
}

// A connection that reads the fuzz input and drops whatever is sent.
class Input_Connection : public libquarn::Connection {
public:
  Input_Connection(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool connect(const std::string&, std::uint16_t, int) override { return true; }
  int send_n(const void*, int len) override { return len < 0 ? 0 : len; }
  int recv_n(void* out, int len) override {
    if (len <= 0) return 0;
    const std::size_t n = std::min<std::size_t>(std::size_t(len), size_ - pos_);
    if (n) std::memcpy(out, data_ + pos_, n);
    pos_ += n;
    return int(n);
  }
  bool flush() override { return true; }
  bool disconnect() override { return true; }

private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace fuzz
