/*
 * Moves whole messages and streams over a Connection, with a caller-supplied Buffer as the staging
 * area in both directions. Sending lets the object generate itself into the buffer and then writes
 * the used size; receiving reads a fixed head, bounds the announced length, grows the buffer and
 * reads the rest behind the head. Unwanted streams can be skipped, by byte count when uncompressed
 * and frame by frame otherwise. Failure lists travel as a run of streams closed by an end stream.
 * Nothing rewinds the connection after an error, so a failed read can leave it in the middle of a
 * message.
 */
#include "libquarn/network.h"

#include <algorithm>
#include <ios>
#include <string>

#include "libquarn/wire.h"
#include "orvik/log.h"

namespace libquarn {
namespace {

constexpr const char* COMPONENT = "deps/quarn/libquarn/network";
constexpr std::uint32_t MSG_HDR = sizeof(msg::Header);
constexpr std::uint32_t STREAM_HDR = sizeof(msg::Stream_Header);

}  // namespace

#define NET_CHECK(text) ORVIK_CHECK_FAILED(COMPONENT, text)

bool send_msg(Connection& conn, msg::Base_Message& val, Buffer& buf) {
  if (!val.gen(buf)) {
    NET_CHECK(" val.gen(buf) != true");
    return false;
  }
  const int n = static_cast<int>(buf.used_size());
  if (conn.send_n(buf.addr(), n) != n) {
    LOGE << "Failed to send message";
    return false;
  }
  return true;
}

// On success buf holds head and body contiguously with the used size at hdr.length, ready for a
// message's parse. The checksum is not compared here; verify_xor_checksum takes the same hdr and
// buf.
bool recv_msg(Connection& conn, msg::Header& hdr, Buffer& buf) {
  if (!buf.expand(MSG_HDR)) {
    NET_CHECK(" buf.expand(sizeof(Header)) != true");
    return false;
  }
  // Flushing comes before the blocking read, so that output still pending on this side does not
  // keep the peer from producing the answer being waited for.
  if (!conn.flush()) {
    NET_CHECK(" conn.flush() != true");
    return false;
  }
  if (conn.recv_n(buf.addr(), MSG_HDR) != int(MSG_HDR)) {
    LOGE << "Failed to recv message header";
    return false;
  }
  buf.set_used_size(MSG_HDR);
  if (!msg::parse_header(buf, hdr)) {
    NET_CHECK(" msg::parse_header(buf, hdr) != true");
    return false;
  }
  // The length comes from the peer, so it is bounded before it is used to size the buffer.
  if (hdr.length > MAX_MESSAGE_LENGTH) {
    NET_CHECK(" hdr.length(" + std::to_string(hdr.length) + ") > MAX_MESSAGE_LENGTH(" +
              std::to_string(MAX_MESSAGE_LENGTH) + ")");
    return false;
  }
  if (!buf.expand(hdr.length)) {
    NET_CHECK(" buf.expand(hdr.length) != true");
    return false;
  }
  const int want = static_cast<int>(hdr.length) - int(MSG_HDR);
  const int got = conn.recv_n(buf.addr() + MSG_HDR, want);
  // The negative case is tested first, so an error code never enters the length arithmetic. A
  // short read fails too, since got plus 16 must equal the announced length.
  if (got < 0 || std::int64_t(got) + MSG_HDR != hdr.length) {
    LOGE << "Failed to recv message content";
    return false;
  }
  buf.set_used_size(hdr.length);
  return true;
}

bool send_stream(Connection& conn, msg::Stream& stream, Buffer& buf) {
  if (!stream.gen(buf)) {
    NET_CHECK(" stream.gen(buf) != true");
    return false;
  }
  const int n = static_cast<int>(buf.used_size());
  const int rc = conn.send_n(buf.addr(), n);
  if (rc != n) {
    NET_CHECK(" rc(" + std::to_string(rc) + ") != buf.used_size()(" + std::to_string(buf.used_size()) + ")");
    return false;
  }
  return true;
}

bool send_end_stream(Connection& conn, Buffer& buf) {
  // An end stream carries no data; recv_failure and skip_all_stream stop when they see its type.
  msg::Stream end(Stream_Type::end, 0, 0, 0, 0, Compression_Algorithm::none);
  return send_stream(conn, end, buf);
}

bool recv_stream_hdr(Connection& conn, msg::Stream_Header& hdr, Buffer& buf) {
  if (!buf.expand(STREAM_HDR)) {
    NET_CHECK(" buf.expand(sizeof(Stream_Header)) != true");
    return false;
  }
  if (!conn.flush()) {
    NET_CHECK(" conn.flush() != true");
    return false;
  }
  if (conn.recv_n(buf.addr(), STREAM_HDR) != int(STREAM_HDR)) {
    LOGE << "Failed to recv message header";
    return false;
  }
  buf.set_used_size(STREAM_HDR);
  return msg::parse_stream_header(buf, hdr);
}

// Must follow recv_stream_hdr on the same buffer: the data goes in directly behind the head
// already there, so buf ends up with the complete stream.
bool recv_stream_data(Connection& conn, const msg::Stream_Header& hdr, Buffer& buf) {
  // The head size is subtracted from the limit rather than added to hdr.length, because a huge
  // length plus the head could wrap round to a small number and pass.
  if (hdr.length > MAX_STREAM_LENGTH - STREAM_HDR) {
    NET_CHECK(" hdr.length + sizeof(Stream_Header)(" + std::to_string(hdr.length + STREAM_HDR) +
              ") > MAX_STREAM_LENGTH(" + std::to_string(MAX_STREAM_LENGTH) + ")");
    return false;
  }
  // Compressed data arrives as frames with their own heads, which this single read cannot follow,
  // so such a stream is refused.
  if (hdr.compression != Compression_Algorithm::none) {
    NET_CHECK(" hdr.compression != Compression_Algorithm::none");
    return false;
  }
  const std::uint32_t total = static_cast<std::uint32_t>(hdr.length) + STREAM_HDR;
  if (!buf.expand(total)) {
    LOGE << "Failed to expand buffer";
    return false;
  }
  const int rc = conn.recv_n(buf.addr() + STREAM_HDR, static_cast<int>(hdr.length));
  if (rc < 0 || std::uint64_t(rc) != hdr.length) {
    NET_CHECK(" rc(" + std::to_string(rc) + ") != hdr.length(" + std::to_string(hdr.length) + ")");
    return false;
  }
  buf.set_used_size(total);
  return true;
}

bool recv_stream(Connection& conn, msg::Stream_Header& hdr, Buffer& buf) {
  if (!recv_stream_hdr(conn, hdr, buf)) {
    NET_CHECK(" recv_stream_hdr(conn, hdr, buf) != true");
    return false;
  }
  return recv_stream_data(conn, hdr, buf);
}

bool recv_stream(Connection& conn, Buffer& buf) {
  msg::Stream_Header hdr;
  return recv_stream(conn, hdr, buf);
}

bool recv_frame_hdr(Connection& conn, Frame_Header& hdr, Buffer& buf) {
  if (!buf.expand(FRAME_HEADER_SIZE)) {
    NET_CHECK(" buf.expand(hdr_size) != true");
    return false;
  }
  if (conn.recv_n(buf.addr(), FRAME_HEADER_SIZE) != int(FRAME_HEADER_SIZE)) {
    LOGE << "Failed to recv message header";
    return false;
  }
  buf.set_used_size(FRAME_HEADER_SIZE);
  const std::uint8_t* p = buf.addr();
  hdr.length = wire::u32(p);
  hdr.last = wire::u8(p + 4);
  hdr.checksum = wire::u32(p + 8);
  // The checksum covers bytes 0 to 7, that is the length, the last flag and the three bytes after
  // it, and is itself stored at byte 8. It is compared before the length is put to use.
  const std::uint32_t check = msg::xor_checksum(p, 8);
  if (check != hdr.checksum) {
    LOGE << "Invalid checksum, hdr_.checksum=0x" << std::hex << hdr.checksum << ", check=0x" << check;
    return false;
  }
  // Frames are bounded like whole streams, so no frame sizes a buffer beyond that.
  if (hdr.length > MAX_STREAM_LENGTH) {
    NET_CHECK(" hdr.length(" + std::to_string(hdr.length) + ") > MAX_STREAM_LENGTH(" +
              std::to_string(MAX_STREAM_LENGTH) + ")");
    return false;
  }
  return true;
}

// Reads and discards n bytes, overwriting the buffer from its start each time. With a 4,096-byte
// buffer, skipping 10,000 bytes takes reads of 4,096, 4,096 and 1,808. When n is 0 nothing is read
// and the call succeeds, even with an empty buffer.
bool skip_data(Connection& conn, std::uint64_t n, Buffer& buf) {
  std::uint64_t done = 0;
  while (done < n) {
    // The cap keeps the chunk within an int, the type recv_n is given. An empty buffer would make
    // every chunk 0 and the loop endless, hence the check that follows.
    const std::uint64_t cap = std::min<std::uint64_t>(buf.size(), 0x7FFFFFFF);
    if (cap == 0) {
      LOGE << "Failed to recv stream, request=" << (n - done) << ", n=0";
      return false;
    }
    const int chunk = static_cast<int>(std::min<std::uint64_t>(n - done, cap));
    const int got = conn.recv_n(buf.addr(), chunk);
    if (got != chunk) {
      LOGE << "Failed to recv stream, request=" << chunk << ", n=" << got;
      return false;
    }
    done += std::uint64_t(chunk);
  }
  return true;
}

// The remain count matters just for uncompressed data; a compressed stream ends at its last frame,
// whatever remain says.
bool skip_stream_data(Connection& conn, const msg::Stream_Header& hdr, std::uint64_t remain, Buffer& buf) {
  if (hdr.compression == Compression_Algorithm::none) {
    if (!skip_data(conn, remain, buf)) {
      NET_CHECK(" skip_data(conn, remain, buf) != true");
      return false;
    }
    return true;
  }
  for (;;) {
    Frame_Header frame_hdr;
    if (!recv_frame_hdr(conn, frame_hdr, buf)) {
      NET_CHECK(" recv_frame_hdr(conn, frame_hdr, buf) != true");
      return false;
    }
    if (!skip_data(conn, frame_hdr.length, buf)) {
      NET_CHECK(" skip_data(conn, frame_hdr.length, buf) != true");
      return false;
    }
    // Tested after the skip, because the last frame can carry data of its own.
    if (frame_hdr.last) return true;
  }
}

bool skip_stream(Connection& conn, msg::Stream_Header& hdr, Buffer& buf) {
  if (!recv_stream_hdr(conn, hdr, buf)) {
    NET_CHECK(" recv_stream_hdr(conn, hdr, buf) != true");
    return false;
  }
  if (!skip_stream_data(conn, hdr, hdr.length, buf)) {
    NET_CHECK(" skip_stream_data(conn, hdr, hdr.length, buf) != true");
    return false;
  }
  return true;
}

bool skip_stream(Connection& conn, Buffer& buf) {
  msg::Stream_Header hdr;
  return skip_stream(conn, hdr, buf);
}

bool skip_all_stream(Connection& conn, Buffer& buf) {
  for (;;) {
    msg::Stream_Header hdr;
    if (!skip_stream(conn, hdr, buf)) {
      NET_CHECK(" skip_stream(conn, hdr, buf) != true");
      return false;
    }
    // The end stream is consumed before the loop returns, so the next read starts behind it.
    if (hdr.type == Stream_Type::end) return true;
  }
}

// Splits the list into streams and closes it with an end stream, so 2,500 items with short paths
// go out as 1,000, 1,000 and 500. An empty list sends just the end stream, which recv_failure
// accepts as no failures.
bool send_failure(Connection& conn, const std::vector<Failure_Item>& items, Buffer& buf) {
  msg::Failure_List_Stream stream;
  std::size_t offset = 0;
  while (offset < items.size()) {
    // At most 1,000 items, and never more than a receiver accepts as one stream.
    std::size_t count = 0;
    std::uint64_t length = STREAM_HDR + msg::proto::FAILURE_LIST_SIZE;
    while (offset + count < items.size() && count < FAILURE_CHUNK_ITEMS) {
      const std::uint64_t rec = msg::proto::FAILURE_RECORD_SIZE + items[offset + count].path.size();
      // The count > 0 test admits the first record whatever its size, so each pass takes at least
      // one item and offset always advances.
      if (count > 0 && length + rec > MAX_STREAM_LENGTH) break;
      length += rec;
      ++count;
    }
    if (!stream.gen(items, offset, count, buf)) return false;
    const int n = static_cast<int>(buf.used_size());
    if (conn.send_n(buf.addr(), n) != n) return false;
    offset += count;
  }
  return send_end_stream(conn, buf);
}

// Reads failure streams until the end stream. Items are appended as each stream arrives, so those
// from earlier streams stay in the context if a later one fails.
bool recv_failure(Connection& conn, const std::shared_ptr<Context>& ctx, Buffer& buf) {
  msg::Failure_List_Stream stream;
  for (;;) {
    msg::Stream_Header hdr;
    if (!recv_stream(conn, hdr, buf)) return false;
    if (hdr.type == Stream_Type::end) return true;
    if (!stream.parse(buf)) return false;
    // Without a context the items are dropped, but the streams are still read, which keeps the
    // connection in step for what follows.
    if (ctx) ctx->append_failures(stream.items());
  }
}

}  // namespace libquarn
