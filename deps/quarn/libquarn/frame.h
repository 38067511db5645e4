// Compression frames: the pieces of a compressed stream payload, each behind a 12-byte head.
#pragma once

#include <cstdint>
#include <memory>

#include "libquarn/buffer.h"
#include "libquarn/connection.h"

namespace libquarn {

struct Frame_Header {
  std::uint32_t length = 0;  // compressed bytes after the head
  std::uint8_t last = 0;     // non-zero on the final frame
  std::uint32_t checksum = 0;
};
constexpr std::uint32_t FRAME_HEADER_SIZE = 12;

class Compression_Frame {
public:
  explicit Compression_Frame(std::shared_ptr<Connection> conn);
  // Sends one frame: head, then data.
  bool write(bool last, const void* data, std::uint64_t length);
  // Receives one frame into out (data at out.addr(), used size = its length).
  bool read(Buffer& out, bool& last);

private:
  std::shared_ptr<Connection> conn_;
  Buffer buf_{8};
};

}  // namespace libquarn
