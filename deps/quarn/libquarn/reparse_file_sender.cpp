/*
 * Sends a link to a Windows peer as one exchange over the connection: a header with the link's
 * target, size, attributes and times, then the content that nt_sender_ streams, then an end
 * marker. If asked for, the peer's result is read back last. The header, end marker and reply
 * share buf_ with nt_sender_, so the steps run strictly one after another.
 */
#include "libquarn/reparse_file_sender.h"

#include "libquarn/file_access.h"
#include "libquarn/file_status.h"
#include "libquarn/network.h"
#include "libquarn/send_common.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"

namespace libquarn {

bool read_reparse_point(const std::u16string& path, std::u16string& target, const std::u16string& root) {
  std::string native, native_root, link;
  if (!to_native_path(path, native) || !to_native_root(root, native_root) ||
      !file_access::read_link(native_root, native, link)) {
    // Saved before logging, which may itself change errno.
    const int err = errno;
    LOGE << "Failed to read link, error=" << orvik_os::error_text(err);
    return false;
  }
  // The bytes of a link's target need not be text, so they are checked before the conversion to
  // UTF-16; target is left untouched on failure.
  if (!orvik::is_valid_utf8(link)) {
    LOGE << "Failed to read link, target is not UTF-8: " << orvik::quoted(orvik::utf16_to_utf8(path));
    return false;
  }
  target = orvik::utf8_to_utf16(link);
  return true;
}

Reparse_File_Sender::Reparse_File_Sender(std::shared_ptr<Context> ctx, std::shared_ptr<Connection> conn,
                                         std::u16string root, Buffer& buf, Reads reads)
    : ctx_(ctx), conn_(conn), root_(root), beneath_(send_detail::read_root(root, reads)), buf_(buf),
      nt_sender_(ctx, conn, root, buf, reads) {}

bool Reparse_File_Sender::send(const Directory_Entry& info, bool recv_sync_result) {
  if (ctx_->peer_os() != OS_Type::windows) return true;
  std::string peer_name;
  // A refused name is recorded as a failure but returns true: nothing has been sent yet, so the
  // dialogue is intact and the caller can go on.
  if (!send_detail::peer_name(info.name, ctx_->peer_separator(), peer_name)) {
    send_detail::refuse_name(*ctx_, orvik::utf16_to_utf8(info.name));
    return true;
  }
  const std::u16string full = send_detail::full_path(root_, info.name);
  std::u16string target;
  // An unreadable link is still announced, with an empty target.
  if (!read_reparse_point(full, target, beneath_)) target.clear();

  msg::Reparse_File reparse(peer_name, orvik::utf16_to_utf8(target),
                            info.size, info.attributes, info.atime, info.mtime, info.ctime, recv_sync_result);
  if (!send_msg(*conn_, reparse, buf_)) return false;
  if (!nt_sender_.send(info)) return false;
  if (!send_end_stream(*conn_, buf_)) return false;
  // The header carried this same flag. A failure the peer reports is recorded in the context and
  // still returns true; false is kept for a broken exchange.
  if (recv_sync_result) {
    if (!recv_stream(*conn_, buf_)) return false;
    msg::Sync_Result_Stream result;
    if (!result.parse(buf_)) return false;
    if (result.failure_code() != Failure_Code::no_failure)
      ctx_->set_failure(Failure_Item{Role::target, orvik::utf16_to_utf8(info.name), result.failure_code(),
                                     result.native_code()});
  }
  return true;
}

}  // namespace libquarn
