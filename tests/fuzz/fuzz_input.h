// Helpers shared by the fuzz targets.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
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

// A connection that records what is sent and has nothing to read (a closed peer).
class Capture_Connection : public libquarn::Connection {
public:
  bool connect(const std::string&, std::uint16_t, int) override { return true; }
  int send_n(const void* data, int len) override {
    if (len < 0) return -1;
    sent.append(static_cast<const char*>(data), static_cast<std::size_t>(len));
    return len;
  }
  int recv_n(void*, int) override { return -1; }
  bool flush() override { return true; }
  bool disconnect() override { return true; }
  std::string sent;
};

// What a relay passes on of a relay connection's output: everything after its create-channel
// request (the first frame; 14-byte head, big-endian payload length at offset 6).
inline std::string after_create_channel(std::string wire) {
  if (wire.size() < 14) return {};
  const auto* h = reinterpret_cast<const std::uint8_t*>(wire.data());
  const std::uint32_t len = (std::uint32_t(h[6]) << 24) | (std::uint32_t(h[7]) << 16) | (std::uint32_t(h[8]) << 8) | h[9];
  wire.erase(0, std::min<std::size_t>(wire.size(), 14u + len));
  return wire;
}

}  // namespace fuzz
