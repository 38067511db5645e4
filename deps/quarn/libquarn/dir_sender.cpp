/*
 * Sends one folder to the peer as a header message, then whatever streams the subclass adds, then
 * an end-of-stream message. The first send that fails stops the sequence and returns false. The
 * buffer is held by reference and must outlive the sender.
 */
#include "libquarn/dir_sender.h"

#include "libquarn/network.h"
#include "libquarn/send_common.h"
#include "orvik/log.h"
#include "orvik/text.h"

namespace libquarn {
namespace {
constexpr const char* COMPONENT = "deps/quarn/libquarn/dir_sender";
}

Dir_Sender::Dir_Sender(std::shared_ptr<Context> ctx, std::shared_ptr<Connection> conn, std::u16string root,
                       Buffer& buf)
    : ctx_(std::move(ctx)), conn_(std::move(conn)), root_(std::move(root)), buf_(buf) {}

bool Dir_Sender::send_dir(const Directory_Entry& info, std::uint32_t options) {
  if (info.type != FT_DIRECTORY) {
    ORVIK_CHECK_FAILED(COMPONENT, " info.type != fs::directory_file");
    return false;
  }
  if (!send_detail::peer_name(info.name, ctx_->peer_separator(), dir_.path)) {
    send_detail::refuse_name(*ctx_, orvik::utf16_to_utf8(info.name));
    // True although nothing was sent: a refused name does not count as a failed send.
    return true;
  }
  dir_.attributes = info.attributes;
  dir_.atime = info.atime;
  dir_.mtime = info.mtime;
  dir_.ctime = info.ctime;
  if (!send_msg(*conn_, dir_, buf_)) return false;
  if (!send_streams(info, options)) return false;
  return send_end_stream(*conn_, buf_);
}

Dir_Sender_Win::Dir_Sender_Win(std::shared_ptr<Context> ctx, std::shared_ptr<Connection> conn, std::u16string root,
                               Buffer& buf, Reads reads)
    : Dir_Sender(ctx, conn, root, buf), nt_sender_(ctx, conn, root, buf, reads) {}

bool Dir_Sender_Win::send_streams(const Directory_Entry& info, std::uint32_t options) {
  // Returning true still lets send_dir close the folder with its end message, so a data-only sync
  // skips just the nt_sender_ part.
  if (has_flag(options, Sync_Options::sync_data_only)) return true;
  return nt_sender_.send(info);
}

}  // namespace libquarn
