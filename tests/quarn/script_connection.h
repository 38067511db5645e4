// A scripted connection: reads come from `input`, sends are appended to `output`. Reading past the
// input behaves like a peer that closed (a short count), or -1 when `exact` is set.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "libquarn/buffer.h"
#include "libquarn/connection.h"

namespace wire_test {

class Script_Connection : public libquarn::Connection {
public:
  std::vector<std::uint8_t> input;
  std::vector<std::uint8_t> output;
  std::size_t pos = 0;
  bool exact = false;
  // A negative value means no limit.
  int fail_send_after = -1;  // bytes accepted before sends fail
  int flushes = 0;

  bool connect(const std::string&, std::uint16_t, int) override { return true; }
  int send_n(const void* data, int len) override {
    if (len <= 0) return 0;
    // A send is taken whole or refused whole: with a limit of 10 and 8 bytes already in output, a
    // send of 4 returns -1 and appends nothing.
    if (fail_send_after >= 0 && output.size() + std::size_t(len) > std::size_t(fail_send_after)) return -1;
    auto* p = static_cast<const std::uint8_t*>(data);
    output.insert(output.end(), p, p + len);
    return len;
  }
  int recv_n(void* data, int len) override {
    if (len <= 0) return 0;
    // recv_n moves pos by at most what is left, so the subtraction does not wrap below zero.
    std::size_t n = std::min<std::size_t>(std::size_t(len), input.size() - pos);
    // Fails before pos moves, so remaining() still counts the bytes that were too few.
    if (exact && n < std::size_t(len)) return -1;
    if (n) std::memcpy(data, input.data() + pos, n);
    pos += n;
    return int(n);
  }
  bool flush() override {
    ++flushes;
    return true;
  }
  bool disconnect() override { return true; }

  void feed(const std::vector<std::uint8_t>& bytes) { input.insert(input.end(), bytes.begin(), bytes.end()); }
  void feed(const libquarn::Buffer& buf) { input.insert(input.end(), buf.addr(), buf.addr() + buf.used_size()); }
  std::size_t remaining() const { return input.size() - pos; }
};

inline std::vector<std::uint8_t> bytes_of(const libquarn::Buffer& buf) {
  return std::vector<std::uint8_t>(buf.addr(), buf.addr() + buf.used_size());
}

// Room has to be made before the copy, and the used size is set last to match the bytes now in
// place. An empty vector leaves a used size of 0.
inline void load(libquarn::Buffer& buf, const std::vector<std::uint8_t>& bytes) {
  buf.expand(std::uint32_t(bytes.size()));
  if (!bytes.empty()) std::memcpy(buf.addr(), bytes.data(), bytes.size());
  buf.set_used_size(std::uint32_t(bytes.size()));
}

// Low byte first: 0x1234 is stored as 34 12. The vector must already hold at + 2 bytes, as nothing
// here grows it.
inline void put_u16(std::vector<std::uint8_t>& v, std::size_t at, std::uint16_t x) {
  v[at] = std::uint8_t(x);
  v[at + 1] = std::uint8_t(x >> 8);
}
inline void put_u32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = std::uint8_t(x >> (8 * i));
}
// Reads low byte first, so 78 56 34 12 gives 0x12345678.
inline std::uint32_t get_u32(const std::vector<std::uint8_t>& v, std::size_t at) {
  std::uint32_t x = 0;
  for (int i = 0; i < 4; ++i) x |= std::uint32_t(v[at + i]) << (8 * i);
  return x;
}
// Each byte is widened to 64 bits before the shift, which reaches 56 and would be undefined on a
// 32-bit value.
inline std::uint64_t get_u64(const std::vector<std::uint8_t>& v, std::size_t at) {
  std::uint64_t x = 0;
  for (int i = 0; i < 8; ++i) x |= std::uint64_t(v[at + i]) << (8 * i);
  return x;
}
inline std::uint16_t get_u16(const std::vector<std::uint8_t>& v, std::size_t at) {
  return std::uint16_t(v[at] | (v[at + 1] << 8));
}

}  // namespace wire_test
