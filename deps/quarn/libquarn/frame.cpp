/*
 * Sends and receives a compressed payload as frames over one connection, each a 12-byte head
 * followed by its data. Writing and reading use the same head buffer, so calls on one object must
 * not overlap.
 */
#include "libquarn/frame.h"

#include <cstring>
#include <string>

#include "libquarn/network.h"
#include "libquarn/wire.h"
#include "orvik/log.h"

namespace libquarn {
namespace {
constexpr const char* COMPONENT = "deps/quarn/libquarn/frame";
}

#define FRAME_CHECK(text) ORVIK_CHECK_FAILED(COMPONENT, text)

Compression_Frame::Compression_Frame(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}

bool Compression_Frame::write(bool last, const void* data, std::uint64_t length) {
  const std::uint32_t hdr_size = FRAME_HEADER_SIZE;
  if (buf_.size() < hdr_size) {
    FRAME_CHECK(" buf_.size() < hdr_size");
    return false;
  }
  // Checked while the length is still 64 bits wide, before the casts below narrow it.
  if (length > MAX_STREAM_LENGTH) {
    FRAME_CHECK(" length(" + std::to_string(length) + ") > MAX_STREAM_LENGTH(" + std::to_string(MAX_STREAM_LENGTH) +
                ")");
    return false;
  }
  std::uint8_t* p = buf_.addr();
  std::memset(p, 0, hdr_size);
  wire::put_u32(p, static_cast<std::uint32_t>(length));
  wire::put_u8(p + 4, last ? 1 : 0);
  // Written last, as it covers bytes 0 to 7: the length, the flag and three bytes left zero by the
  // memset.
  wire::put_u32(p + 8, msg::xor_checksum(p, 8));
  buf_.set_used_size(hdr_size);
  if (conn_->send_n(p, int(hdr_size)) != int(hdr_size)) return false;
  return conn_->send_n(data, static_cast<int>(length)) == static_cast<int>(length);
}

bool Compression_Frame::read(Buffer& out, bool& last) {
  Frame_Header hdr;
  if (!recv_frame_hdr(*conn_, hdr, buf_)) {
    FRAME_CHECK(" recv_frame_hdr(*conn_, hdr, buf_) != true");
    return false;
  }
  LOGV << "recv frame length: " << hdr.length << ", last: " << int(hdr.last);
  if (!out.expand(hdr.length)) {
    FRAME_CHECK(" buf.expand(hdr.length) != true");
    return false;
  }
  const int rc = conn_->recv_n(out.addr(), static_cast<int>(hdr.length));
  // The sign is tested before the cast, which would turn -1 into 4294967295.
  if (rc < 0 || std::uint32_t(rc) != hdr.length) {
    FRAME_CHECK(" rc(" + std::to_string(rc) + ") != hdr.length(" + std::to_string(hdr.length) + ")");
    return false;
  }
  out.set_used_size(hdr.length);
  // Set only after the whole payload arrived; a failed read leaves the caller's flag unchanged.
  last = hdr.last != 0;
  return true;
}

}  // namespace libquarn
