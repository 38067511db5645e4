#include "libquarn/pull_entries_handler.h"

#include <algorithm>
#include <cerrno>

#include "libquarn/confined_fs.h"
#include "libquarn/generator.h"
#include "libquarn/network.h"
#include "libquarn/sender.h"
#include "libquarn/temporary_name.h"
#include "orvik/log.h"
#include "orvik/text.h"

namespace libquarn {

namespace {
constexpr const char* COMPONENT = "deps/quarn/libquarn/pull_entries_handler";
}

Pull_Entries_Handler::Pull_Entries_Handler(Context_Ptr ctx, Connection_Ptr conn, std::u16string root, Buffer& buf)
    : ctx_(std::move(ctx)), conn_(std::move(conn)), root_(std::move(root)), buf_(buf) {}

bool Pull_Entries_Handler::handle() {
  auto g = std::make_shared<Store_Generator>(ctx_, root_);
  if (!g) {
    ORVIK_CHECK_FAILED(COMPONENT, " g.get() is NULL!");
    return false;
  }
  for (;;) {
    msg::Stream_Header hdr;
    if (!recv_stream_hdr(*conn_, hdr, buf_)) {
      ORVIK_CHECK_FAILED(COMPONENT, " recv_stream_hdr(*conn_, hdr, buf_) != true");
      return false;
    }
    if (hdr.type == Stream_Type::end) break;
    if (hdr.type != Stream_Type::dir_entries) {
      LOGE << "Invalid stream type: " << hdr.type;
      return false;
    }
    if (!recv_stream_data(*conn_, hdr, buf_)) {
      ORVIK_CHECK_FAILED(COMPONENT, " recv_stream_data(*conn_, hdr, buf_) != true");
      return false;
    }
    msg::Dir_Entries_Stream entries;
    if (!entries.parse(buf_)) {
      ORVIK_CHECK_FAILED(COMPONENT, " dir_entries.parse(buf_) != true");
      return false;
    }
    // Only items beneath the root are read and sent; any other is refused as a failure of its own.
    // The peer names them in its own form; they are found, and named again on the way out, by
    // their local names.
    std::vector<Directory_Entry> taken;
    for (const auto& e : entries.entries()) {
      const std::string rel = orvik::utf16_to_utf8(e.name);
      std::u16string full;
      if (!confined::join(root_, rel, full, false, ctx_->peer_separator()) || !confined::stays_beneath(root_, full)) {
        LOGE << "Refused a path outside the root: " << rel;
        ctx_->add_failure(rel, Failure_Code::open_failure, EXDEV);
        continue;
      }
      std::u16string local =
          full.substr(std::min(full.size(), root_.size() + (root_.empty() || root_.back() != u'/' ? 1 : 0)));
      // An item this process is making is no item of this side's yet: it is never listed, nor read for
      // the peer.
      if (passes_own_live_name(local)) {
        LOGW << "Refused a name of the sync library's own: " << rel;
        ctx_->add_failure(rel, Failure_Code::path_not_found, ENOENT);
        continue;
      }
      taken.push_back(e);
      taken.back().name = std::move(local);
    }
    g->add(taken);
  }
  // The entries were checked as they arrived; what is read for them is resolved beneath the root
  // again, so a link swapped in since leads no read out of it.
  Sender sender(ctx_, conn_, root_, {}, Reads::beneath_root);
  if (!sender.send(g, ctx_->sync_options(), ctx_->delta_min_size(), false, false)) return false;
  if (!sender.end_pull()) {
    ORVIK_CHECK_FAILED(COMPONENT, " sender.end_pull() != true");
    return false;
  }
  return true;
}

}  // namespace libquarn
