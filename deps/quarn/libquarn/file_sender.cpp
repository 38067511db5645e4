/*
 * Sends one listed file in a fixed order: File message, content, end stream and, when asked, a
 * wait for the peer's result. send() queries the file again, then chooses a delta or whole
 * content, and whole content comes from the pipeline if that has it ready. Messages and file data
 * share buf_, so each step overwrites what the last one left there. In the plain whole-file path,
 * a local file that cannot be read or changes size is recorded on the context and ended with a
 * skip stream, and the dialogue goes on; false means the exchange itself cannot continue.
 */
#include "libquarn/file_sender.h"

#include <algorithm>
#include <cstring>

#include "libquarn/content_pipeline.h"
#include "libquarn/file_io.h"
#include "libquarn/file_status.h"
#include "libquarn/network.h"
#include "libquarn/send_common.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"

namespace libquarn {
namespace {
constexpr const char* COMPONENT = "deps/quarn/libquarn/file_sender";
constexpr const char* COMPONENT_WIN = "deps/quarn/libquarn/file_sender_win";

// Carries no data of its own. The end stream still follows it, because send_whole_file() reports a
// skipped file as true.
bool send_skip_stream(Connection& conn, Buffer& buf) {
  msg::Stream skip(Stream_Type::skip, 0, 0, 0, 0, Compression_Algorithm::none);
  return send_stream(conn, skip, buf);
}
}  // namespace

// Takes the failed condition as text; each use is followed by its own return false.
#define FS_CHECK(text) ORVIK_CHECK_FAILED(COMPONENT, text)

// Members are built in declaration order. beneath_ is made from root_ because root has been moved
// from by then, and conn is moved into frame_ only after conn_ has copied it.
File_Sender::File_Sender(std::shared_ptr<Context> ctx, std::shared_ptr<Connection> conn, std::u16string root,
                         Buffer& buf, Reads reads)
    : ctx_(std::move(ctx)), conn_(conn), root_(std::move(root)), beneath_(send_detail::read_root(root_, reads)),
      buf_(buf), frame_(std::move(conn)) {}

// A file to be created has no earlier content to compare with, so it goes whole. The limit itself
// counts as large enough: with a minimum of 1000, a file of 1000 bytes goes as a delta and one of
// 999 goes whole.
bool File_Sender::goes_as_delta(const Gen_Info& info, std::uint32_t options, std::uint64_t delta_min_size) {
  return has_flag(options, Sync_Options::bcdigest) && info.type != Gen_Type::create_file &&
         info.entry.size >= delta_min_size;
}

bool File_Sender::send(const Gen_Info& listed, std::uint32_t options, std::uint64_t delta_min_size,
                       bool recv_sync_result) {
  skip_ = false;
  std::string peer_name;
  // Nothing has been sent yet, so a name that cannot be expressed for the peer is refused and the
  // dialogue stays in step.
  if (!send_detail::peer_name(listed.entry.name, ctx_->peer_separator(), peer_name)) {
    send_detail::refuse_name(*ctx_, orvik::utf16_to_utf8(listed.entry.name));
    return true;
  }
  // The File message announces the size the data has now, not the listed one: the peer holds the
  // data to that size, and a file that grew or shrank since it was listed goes as it is.
  Gen_Info info = listed;
  const File_Version now = query_file_version(send_detail::full_path(root_, listed.entry.name), beneath_);
  // If the query fails or the item is no longer a regular file, the listed size stays and the
  // content step deals with the trouble.
  if (now.error == 0 && now.kind == file_access::Kind::regular) info.entry.size = now.size;
  if (info.entry.size != listed.entry.size)
    ctx_->note_sent_size(orvik::utf16_to_utf8(listed.entry.name), info.entry.size);
  const std::string quoted = orvik::quoted(orvik::utf16_to_utf8(info.entry.name));
  // Decided on the refreshed size: a file listed with 500 bytes that now has 2000 passes a minimum
  // of 1000.
  if (goes_as_delta(info, options, delta_min_size)) {
    LOGV << "send_bcdigest: " << quoted;
    if (!send_file_msg(info.entry, Sync_Options::bcdigest, recv_sync_result)) {
      FS_CHECK(" send_file_msg( info.entry, Sync_Options::bcdigest, recv_sync_result) != true");
      return false;
    }
    if (!send_bcdigest(info, options)) {
      LOGE << "Failed to send bcdigest file: " << quoted;
      return false;
    }
  } else {
    LOGV << "send_whole_file: " << quoted;
    if (!send_file_msg(info.entry, Sync_Options::none, recv_sync_result)) {
      FS_CHECK(" send_file_msg( info.entry, Sync_Options::none, recv_sync_result) != true");
      return false;
    }
    // Has three states: empty means the pipeline sent nothing and the file is read here, true
    // means the content is out, and false means sending failed and must not be tried again.
    std::optional<bool> sent;
    // Made ahead from the entry as it was listed, and used only when the file is still as it was
    // then; otherwise the content code reads the file as it is now.
    if (pipeline_) sent = pipeline_->send_prepared(listed, options, buf_.size(), now, *conn_, *ctx_);
    if (!sent) sent = send_whole_file(info, options);
    if (!*sent) {
      LOGE << "Failed to send whole file: " << quoted;
      return false;
    }
  }
  if (!send_end_stream(*conn_, buf_)) {
    FS_CHECK(" send_end_stream(*conn_, buf_) != true");
    return false;
  }
  if (recv_sync_result) {
    if (!recv_stream(*conn_, buf_)) {
      FS_CHECK(" recv_stream(*conn_, buf_) != true");
      return false;
    }
    msg::Sync_Result_Stream result;
    if (!result.parse(buf_)) {
      FS_CHECK(" sync_result.parse(buf_) != true");
      return false;
    }
    // A failure at the peer belongs to this file alone, so it is recorded for the target side and
    // send() still gives true.
    if (result.failure_code() != Failure_Code::no_failure)
      ctx_->set_failure(Failure_Item{Role::target, orvik::utf16_to_utf8(info.entry.name), result.failure_code(),
                                     result.native_code()});
  }
  return true;
}

// Refills the shared file_ message field by field. The name is converted again here because this
// method can also be called without send().
bool File_Sender::send_file_msg(const Directory_Entry& entry, Sync_Options announced, bool recv_sync_result) {
  if (!send_detail::peer_name(entry.name, ctx_->peer_separator(), file_.path)) {
    send_detail::refuse_name(*ctx_, orvik::utf16_to_utf8(entry.name));
    return false;
  }
  file_.size = entry.size;
  file_.attributes = entry.attributes;
  file_.atime = entry.atime;
  file_.mtime = entry.mtime;
  file_.ctime = entry.ctime;
  file_.sync_options = to_u32(announced);
  file_.recv_sync_result = recv_sync_result;
  return send_msg(*conn_, file_, buf_);
}

bool File_Sender::send_whole_file(const Gen_Info& info, std::uint32_t /*options*/) {
  if (info.entry.type == FT_DIRECTORY) {
    FS_CHECK(" info.type == fs::directory_file");
    return false;
  }
  const std::string name8 = orvik::utf16_to_utf8(info.entry.name);
  std::shared_ptr<Compressor> compressor;
  if (wants_compression(*ctx_, info.entry.name)) compressor = cache_.compressor(ctx_->compression_algorithms());
  // Settled once, before the stream header, since the header tells the peer which form the data
  // takes.
  const bool compressed = compressor && compressor->usable();

  const std::u16string full = send_detail::full_path(root_, info.entry.name);
  std::uint64_t size = 0;
  File_Reader reader;
  reader.set_root(beneath_);
  const bool queried = get_file_status(full, size, beneath_);
  // The query's own error is kept too: a file that is gone must read as "not found" to the job,
  // which then drops its row instead of failing it for ever.
  const int query_error = queried ? 0 : orvik_os::last_error();
  // No data stream has been announced yet, so the skip stream alone is enough here.
  if (!queried || !reader.open(full)) {
    ctx_->add_failure(name8, Failure_Code::query_failure,
                      std::uint64_t(queried ? reader.last_error().value() : query_error));
    skip_ = true;
    return send_skip_stream(*conn_, buf_);
  }

  msg::Stream stream(Stream_Type::data, 0, 0, 0, size,
                     compressed ? Compression_Algorithm::zstd : Compression_Algorithm::none);
  // Once this header is out, an uncompressed stream owes the peer exactly `size` bytes, whatever
  // happens to the file.
  if (!send_stream(*conn_, stream, buf_)) {
    FS_CHECK(" send_stream(*conn_, stream, buf_) != true");
    return false;
  }
  ctx_->report_progress(info.entry.name, 0, size, false);

  std::uint64_t done = 0;
  // With size 10 and a buffer of 4 the chunks are 4, 4 and 2; a short read shrinks its chunk and
  // the loop makes up the rest. An empty file skips the loop.
  while (done < size) {
    std::uint32_t chunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(size - done, buf_.size()));
    if (!skip_) {
      const int r = reader.read(buf_.addr(), static_cast<std::int32_t>(chunk));
      if (r > 0) {
        chunk = static_cast<std::uint32_t>(r);
      } else {
        // A file that shrank (or cannot be read) is given up: the peer drops it at the skip stream.
        std::memset(buf_.addr(), 0, buf_.size());
        // The file is not read again after this. An uncompressed stream is filled up with the
        // zeroed buffer to keep the announced length: if size is 10, the buffer 4 and the second
        // read fails, zeros go out as 4 and then 2 bytes.
        skip_ = true;
        if (r == 0) {
          LOGW << "file " << orvik::quoted(orvik::utf16_to_utf8(full)) << " size change";
        }
        ctx_->add_failure(name8, r == 0 ? Failure_Code::read_eof : Failure_Code::read_failure,
                          r == 0 ? 0 : std::uint64_t(reader.last_error().value()));
      }
    }
    buf_.set_used_size(chunk);
    if (compressed) {
      // Compressed data needs no filling, because the closing frame below can end it early.
      if (skip_) break;
      // Tells the compressor to finish its output; with size 10, that is the chunk of 2 taken at
      // done 8.
      const bool last = done + chunk >= size;
      if (!compressor->handle(buf_, last, [this](const void* p, std::uint64_t n) { return frame_.write(false, p, n); }))
        return false;
    } else {
      const int n = conn_->send_n(buf_.addr(), int(chunk));
      if (n != int(chunk)) {
        FS_CHECK(" conn_->send_n(buf_.addr(), buf_.used_size())(" + std::to_string(n) + ") != buf_.used_size()(" +
                 std::to_string(chunk) + ")");
        return false;
      }
    }
    done += chunk;
    ctx_->report_progress(info.entry.name, done, size, false);
  }
  if (!skip_) {
    // Anything beyond the announced length means the file grew while it was sent.
    std::uint8_t probe = 0;
    // Catches both cases at once: 1 means there is more data than announced, and a negative result
    // is a read error. The content is already sent by now, but the skip stream still withdraws it.
    const int r = reader.read(&probe, 1);
    if (r != 0) {
      LOGW << "file " << orvik::quoted(orvik::utf16_to_utf8(full)) << " size change";
      ctx_->add_failure(name8, Failure_Code::read_failure, r < 0 ? std::uint64_t(reader.last_error().value()) : 0);
      skip_ = true;
    }
  }
  // Written after a skip as well, so that the peer sees the compressed data end before the next
  // stream header.
  if (compressed && !frame_.write(true, nullptr, 0)) {
    FS_CHECK(" frame_.write(true, nullptr, 0) != true");
    return false;
  }
  if (skip_) return send_skip_stream(*conn_, buf_);
  // The final report is made only for a file that went out in full; a skipped one has returned
  // above.
  ctx_->report_progress(info.entry.name, size, size, true);
  return true;
}

// The arguments are copied rather than moved because the base and both embedded senders need them.
// The base is built first, so the address of frame_ handed to the delta sender is that of a
// finished object.
File_Sender_Win::File_Sender_Win(std::shared_ptr<Context> ctx, std::shared_ptr<Connection> conn,
                                 std::u16string root, Buffer& buf, Reads reads)
    : File_Sender(ctx, conn, root, buf, reads),
      bcdigest_sender_(ctx, conn, root, &frame_, &buf, reads),
      nt_sender_(ctx, conn, root, buf, reads) {}

// The full stream set goes out only to a Windows peer and only when more than the data is wanted;
// otherwise the base class sends the main data alone.
bool File_Sender_Win::send_whole_file(const Gen_Info& info, std::uint32_t options) {
  if (ctx_->peer_os() != OS_Type::windows || has_flag(options, Sync_Options::sync_data_only))
    return File_Sender::send_whole_file(info, options);
  if (info.entry.type == FT_DIRECTORY) {
    ORVIK_CHECK_FAILED(COMPONENT_WIN, " info.type == fs::directory_file");
    return false;
  }
  return nt_sender_.send(info.entry);
}

bool File_Sender_Win::send_bcdigest(const Gen_Info& info, std::uint32_t options) {
  return bcdigest_sender_.send(info, options);
}

}  // namespace libquarn
