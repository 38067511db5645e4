/*
 * Receives the streams of one item and replays them into a Backup_Writer. handle reads one stream
 * head per turn and lets its type decide: end and skip finish the item, backup kinds go to
 * handle_stream, other kinds are drained. handle_stream writes the stream id, then the payload,
 * either raw by count or frame by frame through a decompressor. Heads, frames and raw payload
 * share buf_, so its contents last only until the next receive. After a local write failure the
 * rest of the payload is still drained, which keeps the connection at a stream boundary.
 */
#include "libquarn/nt_content_handler.h"

#include <algorithm>

#include "libquarn/file_status.h"
#include "libquarn/network.h"
#include "libquarn/remove.h"
#include "orvik/log.h"
#include "orvik/text.h"

namespace libquarn {

namespace {
constexpr const char* COMPONENT = "deps/quarn/libquarn/nt_content_handler";

// Inclusive range test, so it relies on the numeric order of Stream_Type. is_known_type in the
// sender tests the same range, and the two must agree.
bool has_backup_id(Stream_Type t) {
  const auto v = static_cast<std::uint16_t>(t);
  return v >= static_cast<std::uint16_t>(Stream_Type::data) && v <= static_cast<std::uint16_t>(Stream_Type::txfs_data);
}

std::uint64_t native_of(const std::error_code& ec) { return static_cast<std::uint64_t>(ec.value()); }
}  // namespace

NT_Content_Handler::NT_Content_Handler(Context_Ptr ctx, Connection_Ptr conn, std::u16string root, Buffer& buf)
    : ctx_(std::move(ctx)), conn_(conn), root_(std::move(root)), buf_(buf), frame_(conn) {}

handle_result NT_Content_Handler::handle(Backup_Writer& writer, const std::u16string& p, const std::string& path) {
  data_bytes_ = 0;
  for (;;) {
    msg::Stream_Header hdr;
    if (!recv_stream_hdr(*conn_, hdr, buf_)) {
      ORVIK_CHECK_FAILED(COMPONENT, " recv_stream_hdr(*conn_, hdr, buf_) != true");
      return handle_result::failure;
    }
    if (hdr.type == Stream_Type::end) {
      writer.close();
      return handle_result::ok;
    }
    if (hdr.type == Stream_Type::skip) {
      // The sender gave the item up; the failure belongs to its side. An item of the caller's own is
      // the caller's to drop.
      const bool own = writer.writes_own_file();
      // The writer lets go of the item before the item is removed.
      writer.close();
      if (!own) remove_file(p, root_);
      return handle_result::skip;
    }
    if (has_backup_id(hdr.type)) {
      handle_result r = handle_stream(writer, p, path, hdr);
      // A skip from handle_stream also ends the item here: the writer is not closed by this
      // function, and streams that follow are still unread.
      if (r != handle_result::ok) return r;
      continue;
    }
    LOGW << "Skip unsupported stream: " << hdr.type;
    if (!skip_stream_data(*conn_, hdr, hdr.length, buf_)) {
      ORVIK_CHECK_FAILED(COMPONENT, " skip_stream_data(*conn_, hdr, hdr.length, buf_) != true");
      return handle_result::failure;
    }
  }
}

handle_result NT_Content_Handler::handle_stream(Backup_Writer& writer, const std::u16string& p,
                                                const std::string& path, const msg::Stream_Header& hdr) {
  const std::u16string wpath = orvik::utf8_to_utf16(path);
  const bool is_data = hdr.type == Stream_Type::data;
  // At this point none of the payload has been received, so a failure has the full hdr.length to
  // drain.
  if (!write_win32_stream_id(writer, hdr)) {
    if (!skip_stream_data(*conn_, hdr, hdr.length, buf_)) {
      ORVIK_CHECK_FAILED(COMPONENT, " skip_stream_data(*conn_, hdr, hdr.length, buf_) != true");
      return handle_result::failure;
    }
    ctx_->add_failure(path, Failure_Code::write_failure, native_of(writer.error()));
    return handle_result::skip;
  }
  if (is_data) ctx_->report_progress(wpath, 0, hdr.length, false);

  std::shared_ptr<Decompressor> dec;
  const bool compressed = hdr.compression != Compression_Algorithm::none;
  if (compressed) dec = cache_.decompressor(static_cast<std::uint8_t>(hdr.compression));
  std::uint64_t count = 0;
  // A raw stream ends by count alone, so a length of 0 returns ok without a receive. A compressed
  // one must also see its last frame: with 100 of 100 bytes written, the empty closing frame still
  // has to be read, or it would be taken for the next stream head.
  bool last = !compressed;
  bool write_failed = false;

  for (;;) {
    if (count >= hdr.length && last) {
      if (is_data) {
        data_bytes_ += hdr.length;
        ctx_->report_progress(wpath, hdr.length, hdr.length, true);
      }
      return handle_result::ok;
    }
    if (compressed) {
      if (!dec) {
        LOGE << "Failed to init decompressor";
        return handle_result::failure;
      }
      if (!frame_.read(buf_, last)) {
        ORVIK_CHECK_FAILED(COMPONENT, " frame_.read(buf_, last) != true");
        return handle_result::failure;
      }
      if (buf_.used_size() > 0) {
        auto sink = [&](const void* data, std::uint64_t n) {
          // Checked before writing, so the item never gets more than the announced length: with
          // length 10 and count 8, a block of 4 is refused whole.
          if (count + n > hdr.length) {  // more than announced
            write_failed = true;
            return false;
          }
          count += n;
          if (!writer.write(data, n)) {
            write_failed = true;
            return false;
          }
          return true;
        };
        if (!dec->handle(buf_, sink)) {
          // Once the last frame has been read, nothing of this stream is left to drain.
          if (!last && !skip_stream_data(*conn_, hdr, hdr.length, buf_)) {
            LOGE << "Failed to skip stream, p=" << orvik::quoted(orvik::utf16_to_utf8(p));
            return handle_result::failure;
          }
          // When the sink did not refuse a block, the decompressor itself failed; the writer has
          // no error for that, so EIO is recorded.
          ctx_->add_failure(path, Failure_Code::write_failure,
                            write_failed ? native_of(writer.error()) : static_cast<std::uint64_t>(EIO));
          return handle_result::skip;
        }
      }
      // The sender closes a compressed stream early when its read fails: 1000 bytes announced but
      // at most 600 arrived, for example. That counts as the source's failure, so none is added
      // here.
      if (last && count != hdr.length) {
        LOGW << "Failed to handle " << orvik::quoted(orvik::utf16_to_utf8(p)) << ", hdr.length: " << hdr.length
             << ", count: " << count << ", error occur on source side!";
        ctx_->clear_current_failure();
        return handle_result::skip;
      }
    } else {
      // With a 4096-byte buffer, a length of 10000 arrives as 4096, 4096 and 1808 bytes.
      const std::uint64_t chunk = std::min<std::uint64_t>(hdr.length - count, buf_.size());
      const int n = conn_->recv_n(buf_.addr(), static_cast<int>(chunk));
      if (n < 0 || static_cast<std::uint64_t>(n) != chunk) {
        LOGE << "Failed to recv stream, request=" << chunk << ", n=" << n;
        return handle_result::failure;
      }
      // Counted before the write, because the bytes have left the connection either way; on
      // failure hdr.length - count is then exactly what remains to drain.
      count += chunk;
      if (!writer.write(buf_.addr(), chunk)) {
        if (!skip_stream_data(*conn_, hdr, hdr.length - count, buf_)) {
          ORVIK_CHECK_FAILED(COMPONENT, " rc != true");
          return handle_result::failure;
        }
        ctx_->add_failure(path, Failure_Code::write_failure, native_of(writer.error()));
        return handle_result::skip;
      }
    }
    if (is_data) ctx_->report_progress(wpath, count, hdr.length, false);
  }
}

}  // namespace libquarn
