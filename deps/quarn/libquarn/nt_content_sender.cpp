/*
 * Reads an item through a Backup_Reader and sends each backup stream as one protocol stream. send
 * alternates between reading a 20-byte head and letting send_nt_stream move the payload behind it,
 * so each payload must be consumed in full before the next head can be read. Streams the peer
 * should not get are read and seeked past. An item given up midway is marked with a skip stream,
 * which may only follow a completed stream. The reader, the compressor and the connection all work
 * through the shared buf_.
 */
#include "libquarn/nt_content_sender.h"

#include <algorithm>
#include <cstring>

#include "libquarn/file_status.h"
#include "libquarn/network.h"
#include "libquarn/send_common.h"
#include "libquarn/wire.h"
#include "orvik/log.h"
#include "orvik/text.h"

namespace libquarn {
namespace {
constexpr const char* COMPONENT = "deps/quarn/libquarn/nt_content_sender";

// Tells the peer that the item is given up; NT_Content_Handler::handle answers by closing its
// writer and, unless the file is the caller's own, removing the item.
bool send_skip_stream(Connection& conn, Buffer& buf) {
  msg::Stream skip(Stream_Type::skip, 0, 0, 0, 0, Compression_Algorithm::none);
  return send_stream(conn, skip, buf);
}

bool is_known_type(Stream_Type t) {
  const auto v = static_cast<std::uint16_t>(t);
  return v >= static_cast<std::uint16_t>(Stream_Type::data) && v <= static_cast<std::uint16_t>(Stream_Type::txfs_data);
}
}  // namespace

#define NT_CHECK(text) ORVIK_CHECK_FAILED(COMPONENT, text)

// Reads the head at fixed offsets: id at 0, attributes at 4, data size at 8, name size at 16. A
// null stream_id fails and leaves hdr untouched.
bool convert_win32_stream_id(const std::uint8_t* stream_id, Compressor* compressor, msg::Stream& hdr) {
  if (stream_id == nullptr) {
    NT_CHECK(" stream_id.get() is NULL!");
    return false;
  }
  const std::uint32_t id = wire::u32(stream_id);
  const std::uint32_t attributes = wire::u32(stream_id + 4);
  const std::uint64_t size = wire::u64(stream_id + 8);
  const std::uint32_t name_size = wire::u32(stream_id + 16);
  hdr.type = to_stream_type(id);
  hdr.sys_attr = to_stream_attributes(attributes);
  hdr.name_size = name_size;
  hdr.offset = 0;
  // The name travels in front of the data as part of the payload, so the length covers both: size
  // 5 with a 14-byte name gives 19. Code that needs the data size subtracts name_size again.
  hdr.length_ = size + name_size;
  const bool content = hdr.type == Stream_Type::data || hdr.type == Stream_Type::alternate_data;
  hdr.compression =
      compressor != nullptr && content && compressor->usable() ? Compression_Algorithm::zstd : Compression_Algorithm::none;
  LOGV << "type: " << id << ", sys_attr: " << attributes << ", size: " << hdr.length_;
  return true;
}

// beneath_ is computed from the member root_, as the parameter has been moved from by then; this
// needs root_ declared before beneath_. Likewise conn_ copies the pointer because frame_, declared
// last, takes it by move.
NT_Content_Sender::NT_Content_Sender(std::shared_ptr<Context> ctx, std::shared_ptr<Connection> conn,
                                     std::u16string root, Buffer& buf, Reads reads)
    : ctx_(std::move(ctx)), conn_(conn), root_(std::move(root)), beneath_(send_detail::read_root(root_, reads)),
      buf_(buf), frame_(std::move(conn)) {}

bool NT_Content_Sender::send(const Directory_Entry& info) {
  const std::string name8 = orvik::utf16_to_utf8(info.name);
  // Stays null when compression is not wanted, and then every stream is sent raw.
  std::shared_ptr<Compressor> compressor;
  if (wants_compression(*ctx_, info.name)) compressor = cache_.compressor(ctx_->compression_algorithms());

  const std::u16string full = send_detail::full_path(root_, info.name);
  Backup_Reader fr;
  fr.set_root(beneath_);
  if (!fr.open(full)) {
    ctx_->add_failure(name8, Failure_Code::open_failure, std::uint64_t(fr.error().value()));
    return send_skip_stream(*conn_, buf_);
  }

  if (!buf_.expand(WIN32_STREAM_ID_SIZE)) {
    NT_CHECK(" buf_.expand(sizeof(WIN32_STREAM_ID)) != true");
    return false;
  }
  for (;;) {
    // count goes in as the number of bytes wanted and comes back as the number read; 0 means the
    // item has no further streams, while a partial head is an error.
    std::uint32_t count = WIN32_STREAM_ID_SIZE;
    if (!fr.read(buf_.addr(), count)) {
      LOGW << "Skip the file: " << orvik::quoted(name8);
      ctx_->add_failure(name8, Failure_Code::read_failure, std::uint64_t(fr.error().value()));
      return true;
    }
    if (count == 0) return true;
    if (count != WIN32_STREAM_ID_SIZE) {
      LOGE << "Failed to read stream hdr: " << count;
      return false;
    }
    std::uint8_t head[WIN32_STREAM_ID_SIZE];
    std::memcpy(head, buf_.addr(), sizeof head);
    msg::Stream hdr;
    if (!convert_win32_stream_id(head, compressor.get(), hdr)) {
      NT_CHECK(" convert_win32_stream_id(stream_id, compressor, hdr) != true");
      return false;
    }

    // Security data under ignore_security_data, and kinds the peer does not know (their type would
    // read as the end stream), are passed over.
    const bool drop = (hdr.type == Stream_Type::security_data && ctx_->ignore_security_data()) ||
                      !is_known_type(hdr.type);
    if (drop) {
      std::uint32_t name_left = hdr.name_size;
      // The name lies between the head and the data, so it is read off in buffer-sized pieces
      // before the seek. A read of 0 bytes would loop forever and counts as failure.
      while (name_left > 0) {
        std::uint32_t n = std::min<std::uint32_t>(name_left, buf_.size());
        if (!fr.read(buf_.addr(), n) || n == 0) {
          LOGE << "Failed to seek " << orvik::quoted(orvik::utf16_to_utf8(full)) << " security data";
          return false;
        }
        name_left -= n;
      }
      const std::uint64_t data_size = hdr.length() - hdr.name_size;
      // moved comes back as the distance covered. A short seek would leave the reader inside the
      // data, and the next head would be read from the wrong place.
      std::uint64_t moved = data_size;
      if (!fr.seek(moved) || moved != data_size) {
        LOGE << "Failed to seek " << orvik::quoted(orvik::utf16_to_utf8(full)) << " security data";
        return false;
      }
      continue;
    }

    bool skip = false;
    if (!send_nt_stream(info, hdr, compressor.get(), fr, skip)) {
      NT_CHECK(" send_nt_stream(info, hdr, compressor, fr, skip) != true");
      return false;
    }
    // The item was given up and send_nt_stream has already sent the skip stream.
    if (skip) return true;

    // The content must be the whole file: one that grew while it was read is given up too.
    if (hdr.type == Stream_Type::data) {
      boost::filesystem::file_status st;
      std::uint64_t now_size = 0;
      File_Time mtime;
      // By now the content has been sent, so the peer is told to drop it. Any difference counts, a
      // smaller file too: 1000 bytes sent against 1200 now gives the item up. If the status query
      // fails, the size goes unchecked.
      if (query_file_status(full, st, now_size, mtime, beneath_) && now_size != hdr.length() - hdr.name_size) {
        LOGW << "file " << orvik::quoted(orvik::utf16_to_utf8(full)) << " size change";
        ctx_->add_failure(name8, Failure_Code::read_failure, 0);
        return send_skip_stream(*conn_, buf_);
      }
    }
  }
}

// Sends the head, then exactly the announced length, or a closing frame where compression allows
// an earlier end. A false return means the stream was left incomplete; a failed read instead sets
// skip and returns true once the skip stream is out.
bool NT_Content_Sender::send_nt_stream(const Directory_Entry& info, msg::Stream& hdr, Compressor* compressor,
                                       Backup_Reader& fr, bool& skip) {
  if (!send_stream(*conn_, hdr, buf_)) {
    NT_CHECK(" send_stream(*conn_, hdr, buf_) != true");
    return false;
  }
  const std::uint64_t length = hdr.length();
  const bool compressed = hdr.compression != Compression_Algorithm::none && compressor != nullptr;
  const bool is_data = hdr.type == Stream_Type::data;
  std::uint64_t done = 0;
  while (done < length) {
    std::uint32_t chunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(length - done, buf_.size()));
    if (!skip) {
      std::uint32_t count = chunk;
      if (!fr.read(buf_.addr(), count)) {
        // Zeros stand in for the unread bytes, so nothing left in the buffer is sent. If 1000
        // bytes are owed in chunks of 400 and the second read fails, 400 and then 200 zero bytes
        // follow, without touching the reader again.
        std::memset(buf_.addr(), 0, buf_.size());
        skip = true;
        ctx_->add_failure(orvik::utf16_to_utf8(info.name), Failure_Code::read_failure,
                          std::uint64_t(fr.error().value()));
      } else if (count == 0) {
        LOGE << "Failed to read " << orvik::quoted(orvik::utf16_to_utf8(info.name)) << ", count: " << done
             << ", size: " << length;
        return false;
      } else {
        // A short read is fine: only what was read is sent, and the loop asks for the rest.
        chunk = count;
      }
    }
    if (compressed) {
      // No padding is needed here, since the closing frame ends the stream and the peer notices
      // that the count falls short.
      if (skip) break;
      buf_.set_used_size(chunk);
      // Tells the compressor that this is the final input. Its frames still go out as not last;
      // the empty frame after the loop is the one that closes the stream.
      const bool last = done + chunk >= length;
      if (!compressor->handle(buf_, last, [this](const void* p, std::uint64_t n) { return frame_.write(false, p, n); }))
        return false;
    } else {
      // After a read failure the announced length is still owed; the skip stream that follows
      // makes the peer drop the item.
      if (conn_->send_n(buf_.addr(), int(chunk)) != int(chunk)) return false;
    }
    done += chunk;
    if (is_data) ctx_->report_progress(info.name, done, length, false);
  }
  // Needed after a skip and for a zero length too, because the peer reads frames until it sees the
  // last one.
  if (compressed && !frame_.write(true, nullptr, 0)) return false;
  if (skip) return send_skip_stream(*conn_, buf_);
  if (is_data) ctx_->report_progress(info.name, length, length, true);
  return true;
}

}  // namespace libquarn
