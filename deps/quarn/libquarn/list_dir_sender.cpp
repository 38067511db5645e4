/*
 * Runs one remote listing as a dialogue on a connection: a request goes out, a response brings
 * back a failure code, and streams follow until an end stream. The vector form of send wraps its
 * containers in appending sinks and hands over to the sink form, which calls send_i and then
 * handle_all_stream. The steps share one buffer and one connection, so their order is fixed and
 * two listings cannot be interleaved on the same sender.
 */
#include "libquarn/list_dir_sender.h"

#include "libquarn/message.h"
#include "libquarn/network.h"
#include "libquarn/send_common.h"
#include "libquarn/stream.h"
#include "orvik/log.h"
#include "orvik/text.h"

namespace libquarn {
namespace {
constexpr const char* COMPONENT = "deps/quarn/libquarn/list_dir_sender";
}

#define LD_CHECK(text) ORVIK_CHECK_FAILED(COMPONENT, text)

// The sink holds a reference, so the vector must outlive it. Elements are moved out of `got`,
// which keeps its size but holds moved-from entries afterwards.
Entries_Sink append_to(std::vector<Directory_Entry>& entries) {
  return [&entries](std::vector<Directory_Entry>& got) {
    entries.insert(entries.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
    return true;
  };
}

Unread_Sink append_to(std::vector<Failure_Item>& items) {
  return [&items](std::vector<Failure_Item>& got) {
    items.insert(items.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
    return true;
  };
}

List_Dir_Sender::List_Dir_Sender(std::shared_ptr<Context> ctx, std::shared_ptr<Connection> conn, Buffer& buf)
    : ctx_(std::move(ctx)), conn_(std::move(conn)), buf_(buf) {}

bool List_Dir_Sender::send(const std::u16string& p, const std::vector<std::u16string>& filters, bool recursive,
                           bool follow_link, std::uint32_t& reason, std::vector<Directory_Entry>& entries,
                           std::vector<Failure_Item>* unread) {
  // Cleared before anything is sent, so a call that fails early does not leave a former listing in
  // place.
  entries.clear();
  if (!unread) return send(p, filters, recursive, follow_link, reason, append_to(entries));
  unread->clear();
  return send(p, filters, recursive, follow_link, reason, append_to(entries), append_to(*unread));
}

bool List_Dir_Sender::send(const std::u16string& p, const std::vector<std::u16string>& filters, bool recursive,
                           bool follow_link, std::uint32_t& reason, const Entries_Sink& sink,
                           const Unread_Sink& unread) {
  // A refusal does not stop here: send_i returns true with reason set, and the streams are still
  // read up to the end stream, which keeps the connection in step.
  if (!send_i(p, filters, recursive, follow_link, reason)) {
    LD_CHECK(" send_i(p, filters, recursive, follow_link, reason) != true");
    return false;
  }
  bool told = false;
  const bool whole = handle_all_stream(sink, unread, told);
  // The test on reason keeps a code the peer gave itself; query_failure is set only over a zero.
  if (told && !unread && reason == 0) {
    // Nobody takes what the peer could not read: the listing is not whole, and so refused.
    reason = static_cast<std::uint32_t>(Failure_Code::query_failure);
    LOGW << "Failed to list_dir, reason: " << Failure_Code::query_failure;
  }
  return whole;
}

bool List_Dir_Sender::send_i(const std::u16string& path, const std::vector<std::u16string>& filters, bool recursive,
                             bool follow_link, std::uint32_t& reason) {
  if (!ctx_) {
    LD_CHECK(" ctx_.get() is NULL!");
    return false;
  }
  if (!conn_) {
    LD_CHECK(" conn_.get() is NULL!");
    return false;
  }
  msg::List_Dir_Request req(send_detail::peer_path(path, ctx_->peer_separator()), filters, recursive, follow_link);
  if (!send_msg(*conn_, req, buf_)) {
    LD_CHECK(" send_msg(*conn_, req, buf_) != true");
    return false;
  }
  msg::Header hdr;
  if (!recv_msg(*conn_, hdr, buf_)) {
    LD_CHECK(" recv_msg(*conn_, hdr, buf_) != true");
    return false;
  }
  msg::List_Dir_Response resp;
  // The type is tested first, so a message of another type never reaches parse; both cases log the
  // same text.
  if (hdr.type != Message_Type::list_dir_resp || !resp.parse(buf_)) {
    LD_CHECK(" resp.parse(buf_) != true");
    return false;
  }
  reason = resp.failure_code;
  if (reason != 0) {
    LOGW << "Failed to list_dir, reason: " << static_cast<Failure_Code>(reason);
  }
  return true;
}

bool List_Dir_Sender::handle_all_stream(const Entries_Sink& sink, const Unread_Sink& unread, bool& told) {
  told = false;
  msg::Dir_Entries_Stream dir_entries;
  for (;;) {
    msg::Stream_Header hdr;
    if (!recv_stream_hdr(*conn_, hdr, buf_)) {
      LD_CHECK(" recv_stream_hdr(*conn_, hdr, buf_) != true");
      return false;
    }
    // The end stream is recognised by its header alone: no data is received for it.
    if (hdr.type == Stream_Type::end) return true;
    if (hdr.type != Stream_Type::dir_entries && hdr.type != Stream_Type::failure_list) {
      LOGE << "Invalid stream type: " << hdr.type;
      return false;
    }
    if (!recv_stream_data(*conn_, hdr, buf_)) {
      LD_CHECK(" recv_stream_data(*conn_, hdr, buf_) != true");
      return false;
    }
    if (hdr.type == Stream_Type::failure_list) {
      msg::Failure_List_Stream failures;
      if (!failures.parse(buf_)) {
        LD_CHECK(" failures.parse(buf_) != true");
        return false;
      }
      // A separate vector, because the sink may move from it; the items are logged before the sink
      // gets them.
      std::vector<Failure_Item> items = failures.items();
      // A failure list without items does not count as told, and one with items stays counted
      // whatever follows.
      told = told || !items.empty();
      for (const auto& f : items)
        LOGW << "The peer could not read " << orvik::quoted(f.path) << " as it listed it, reason: " << f.code
             << ", native_code: " << f.native;
      // An empty std::function tests false, so without a sink the items are just logged and the
      // loop goes on.
      if (unread && !unread(items)) return false;
      continue;
    }
    if (!dir_entries.parse(buf_)) {
      LD_CHECK(" dir_entries.parse(buf_) != true");
      return false;
    }
    if (!sink(dir_entries.mutable_entries())) return false;
  }
}

}  // namespace libquarn
