/*
 * Runs the receiving side of a sync session: it reads one message after another from the
 * connection and lets the method or handler for its type act beneath root_. One buffer, buf_,
 * takes the incoming message and also builds the replies, so a request has to be parsed out of it
 * before anything else is sent or received. A failed removal or a refused entry is recorded in the
 * shared context and the loop goes on, while a step that returns false ends the session. In the
 * client role set_pull_entries has to come before process, since the loop checks entries against
 * that list and leaves the marks that received and received_size read afterwards.
 */
#include "libquarn/receiver.h"

#include <cerrno>
#include <exception>

#include "libquarn/confined_fs.h"
#include "libquarn/file_handler.h"
#include "libquarn/file_status.h"
#include "libquarn/network.h"
#include "libquarn/pull_entries_handler.h"
#include "libquarn/receiver_handlers.h"
#include "libquarn/remove.h"
#include "libquarn/rename_handler.h"
#include "orvik/file_info.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"

namespace libquarn {

namespace {
constexpr const char* COMPONENT = "deps/quarn/libquarn/receiver";
namespace fa = file_access;

std::string qp(const std::u16string& p) { return orvik::quoted(orvik::utf16_to_utf8(p)); }

// A kind without a case here becomes type_unknown rather than an error, so status_of still reports
// such an item as found, with its times and size 0.
boost::filesystem::file_type to_fs_type(fa::Kind k) {
  switch (k) {
    case fa::Kind::regular: return boost::filesystem::regular_file;
    case fa::Kind::directory: return boost::filesystem::directory_file;
    case fa::Kind::symlink: return boost::filesystem::symlink_file;
    default: return boost::filesystem::type_unknown;
  }
}

// The status of the item at p with one resolution: a path that cannot be resolved beneath the root
// (a link out of it, a file on the way) gives EXDEV, a missing one ENOENT.
bool status_beneath(const std::u16string& root, const std::u16string& p, fa::Item_Status& st) {
  fa::Location loc;
  if (!confined::locate(root, p, loc)) {
    // Only ENOENT survives from a failed locate; any other errno, EACCES for example, is turned
    // into EXDEV. Callers can therefore tell "missing" from "not reachable beneath the root", but
    // not why it was unreachable.
    if (errno != ENOENT) errno = EXDEV;
    return false;
  }
  // The leaf is looked up relative to the parent folder that locate already opened, so the folders
  // on the way are not resolved a second time. An errno from this call reaches the caller
  // unchanged.
  return fa::stat_at(loc.parent.get(), loc.leaf, st);
}

// Sends whatever the context holds as its current failure, so it serves success and failure alike.
// Record an item's failure before calling it, or the peer is told the state from before.
bool send_sync_result(Connection& conn, const Context& ctx, Buffer& buf) {
  msg::Sync_Result_Stream sr(ctx.current_failure().code, ctx.current_failure().native);
  return send_stream(conn, sr, buf);
}

// The message that brings an entry of this kind (none for a kind that is never sent).
Message_Type message_of(Gen_Type type) {
  switch (type) {
    case Gen_Type::create_dir: return Message_Type::dir;
    case Gen_Type::create_file:
    case Gen_Type::update_file: return Message_Type::file;
    case Gen_Type::symbolic_link: return Message_Type::symlink;
    case Gen_Type::reparse_file: return Message_Type::reparse_file;
    // No entry message has the type end, so an asked entry of such a kind can match nothing in
    // is_asked, and whatever the peer sends for that path is refused.
    default: return Message_Type::end;
  }
}
}  // namespace

// Empty names are dropped, so leading, trailing and doubled separators make no difference: "/a//b"
// and, with '\' as the peer's separator, "a\b\" both give "a/b". Names "." and ".." are kept as
// they are, and case is not folded. A path with no names gives an empty key.
std::string pull_key(const std::string& path, char peer_separator) {
  std::string out;
  std::size_t i = 0;
  // The bound is <= so that i may stand at the end after a trailing separator; that round finds no
  // name, sets i to size + 1 and ends the loop. For "a/" i goes 0, 2, 3.
  while (i <= path.size()) {
    std::size_t j = i;
    while (j < path.size() && path[j] != '/' && path[j] != peer_separator) ++j;
    if (j > i) {
      if (!out.empty()) out += '/';
      out.append(path, i, j - i);
    }
    i = j + 1;
  }
  return out;
}

Receiver::Receiver(Context_Ptr ctx, Connection_Ptr conn, const std::u16string& root)
    : ctx_(std::move(ctx)), conn_(std::move(conn)), root_(root) {
  // Trailing slashes are cut so that the root has one spelling: the handlers get copies of it and
  // status_of compares against it. The size check keeps a root of just "/" from becoming empty.
  orvik::to_long_path(root_);
  while (root_.size() > 1 && root_.back() == u'/') root_.pop_back();
}

void Receiver::set_pull_entries(const std::vector<Asked_Entry>& entries) {
  // Set even when the list is empty, in which case every entry the peer sends is refused. A second
  // call replaces the earlier list together with its marks.
  restrict_pull_ = true;
  asked_.clear();
  // Two entries with the same key collapse into one and the first keeps its kind, as emplace does
  // not overwrite.
  for (const auto& e : entries) asked_.emplace(pull_key(e.path, ctx_->peer_separator()), Asked{message_of(e.type)});
}

// Has a side effect: a match is marked as received before the handler has run, so the mark says
// what the peer sent and not that it was stored. An entry sent twice matches again and leaves the
// later size.
bool Receiver::is_asked(const std::string& path, Message_Type type, std::uint64_t size) {
  if (!restrict_pull_) return true;
  const auto it = asked_.find(pull_key(path, ctx_->peer_separator()));
  if (it == asked_.end() || it->second.type != type) return false;
  it->second.received = true;
  it->second.size = size;
  return true;
}

bool Receiver::received(const std::string& path) const {
  const auto it = asked_.find(pull_key(path, ctx_->peer_separator()));
  return it != asked_.end() && it->second.received;
}

std::optional<std::uint64_t> Receiver::received_size(const std::string& path) const {
  const auto it = asked_.find(pull_key(path, ctx_->peer_separator()));
  // The type check keeps a received folder or link from being reported with its default size 0; a
  // 0 returned here means a file announced as empty.
  if (it == asked_.end() || !it->second.received || it->second.type != Message_Type::file) return std::nullopt;
  return it->second.size;
}

// Turns an exception from the loop or a handler into an ordinary failed session, so callers have
// only the result to look at. Only types derived from std::exception are caught.
bool Receiver::process(bool is_client) {
  try {
    return process_i(is_client);
  } catch (const std::exception& e) {
    LOGE << "Exception catch: " << e.what();
    return false;
  }
}

bool Receiver::process_i(bool is_client) {
  msg::Dir dir;
  msg::File file;
  msg::Symbolic_Link symlink;
  msg::List_Dir_Request list_dir;
  msg::Rename rename;
  msg::Reparse_File reparse;

  // The root stays open for the session; each entry resolves its folders once, beneath it.
  fa::Held_Root held(orvik::utf16_to_utf8(root_));
  // The handlers live as long as the loop and are all given the same buf_. This is why the cases
  // below parse a message into its own object before they call a handler, whose own traffic may
  // overwrite the buffer.
  std::shared_ptr<Dir_Handler> dh = std::make_shared<Dir_Handler_Win>(ctx_, conn_, root_, buf_);
  std::shared_ptr<File_Handler> fh = std::make_shared<File_Handler_Win>(ctx_, conn_, root_, buf_);
  Symlink_Handler sh(ctx_, conn_, root_, buf_);
  List_Dir_Handler ldh(ctx_, conn_, root_, buf_);
  Pull_Entries_Handler peh(ctx_, conn_, root_, buf_);
  Rename_Handler rename_handler(ctx_, conn_, root_, buf_);
  Reparse_File_Handler rh(ctx_, conn_, root_, buf_);

  // During a pull the peer may send the entries asked for and end_pull, nothing else.
  auto out_of_pull = [&](Message_Type t) {
    LOGE << "Receive invalid message during a pull: " << t;
    return false;
  };
  // An entry that was not asked for: its streams are consumed and it fails on its own.
  auto refuse_unasked = [&](const std::string& path, Message_Type type, bool answer) {
    LOGE << "Refused an entry that was not asked for: " << path << " (" << type << ")";
    ctx_->add_failure(path, Failure_Code::open_failure, EACCES);
    // The streams that follow the entry have to be read off the connection even though it is
    // refused; otherwise the next recv_msg would take stream data for a message header. The answer
    // comes after them, and by then the failure has been recorded for it.
    if (!skip_all_stream(*conn_, buf_)) return false;
    if (answer && !send_sync_result(*conn_, *ctx_, buf_)) return false;
    return true;
  };

  for (;;) {
    msg::Header hdr;
    if (!recv_msg(*conn_, hdr, buf_)) {
      ORVIK_CHECK_FAILED(COMPONENT, " recv_msg(*conn_, hdr, buf_) != true");
      return false;
    }
    LOGV << "receive message: " << hdr.type;
    held.next_entry();
    // The peer wants a result for this very message, so the failure left by an earlier one is
    // cleared first; without that, an item that succeeds would be answered with the old error
    // code.
    if (hdr.recv_sync_result == 1) {
      ctx_->set_immediate_result(true);
      ctx_->clear_current_failure();
    } else {
      ctx_->set_immediate_result(false);
    }

    // A case that breaks goes on to the next message, one that returns ends the session. Success
    // has two ways out: end_pull as client and a completed do_end as server. A connection that
    // closes before either makes recv_msg fail and counts as a failed session.
    switch (hdr.type) {
      case Message_Type::inc_check:
        if (is_client) return out_of_pull(hdr.type);
        if (!do_inc_check()) {
          ORVIK_CHECK_FAILED(COMPONENT, " do_inc_check() != true");
          return false;
        }
        break;
      case Message_Type::dir:
        if (!dir.parse(buf_)) {
          ORVIK_CHECK_FAILED(COMPONENT, " dir.parse(buf_) != true");
          return false;
        }
        if (dir.path.empty()) {
          ORVIK_CHECK_FAILED(COMPONENT, " dir.path() is empty!");
          return false;
        }
        if (is_client && !is_asked(dir.path, hdr.type)) {
          if (!refuse_unasked(dir.path, hdr.type, false)) return false;
          break;
        }
        if (!dh->handle(dir)) {
          ORVIK_CHECK_FAILED(COMPONENT, " dh->handle(dir) != true");
          return false;
        }
        break;
      case Message_Type::file: {
        if (!file.parse(buf_)) {
          ORVIK_CHECK_FAILED(COMPONENT, " file.parse(buf_) != true");
          return false;
        }
        if (file.path.empty()) {
          ORVIK_CHECK_FAILED(COMPONENT, " file.path() is empty!");
          return false;
        }
        if (is_client && !is_asked(file.path, hdr.type, file.size)) {
          // Here the peer may be waiting for a result, so the refusal is answered when the header
          // asked for one; leaving it out would keep such a peer waiting.
          if (!refuse_unasked(file.path, hdr.type, hdr.recv_sync_result == 1)) return false;
          break;
        }
        std::u16string p;
        if (!resolve_peer_path(root_, file.path, p, ctx_->peer_separator())) p = root_;  // refused by the handler
        orvik::to_long_path(p);
        if (!fh->handle(file, p)) {
          ORVIK_CHECK_FAILED(COMPONENT, " fh->handle(file, p) != true");
          return false;
        }
        break;
      }
      // Answered in both roles, so a ping does not break a running pull.
      case Message_Type::ping: {
        msg::Message pong(Message_Type::pong);
        if (!send_msg(*conn_, pong, buf_)) {
          ORVIK_CHECK_FAILED(COMPONENT, " send_msg(*conn_, pong, buf_) != true");
          return false;
        }
        break;
      }
      case Message_Type::rename:
        if (is_client) return out_of_pull(hdr.type);
        if (!rename.parse(buf_)) {
          ORVIK_CHECK_FAILED(COMPONENT, " rename.parse(buf_) != true");
          return false;
        }
        if (!rename_handler.handle(rename)) {
          ORVIK_CHECK_FAILED(COMPONENT, " rename_handler.handle(rename) != true");
          return false;
        }
        break;
      case Message_Type::remove:
        if (is_client) return out_of_pull(hdr.type);
        if (!do_remove()) {
          ORVIK_CHECK_FAILED(COMPONENT, " do_remove() != true");
          return false;
        }
        break;
      case Message_Type::symlink:
        if (!symlink.parse(buf_)) {
          ORVIK_CHECK_FAILED(COMPONENT, " symlink.parse(buf_) != true");
          return false;
        }
        if (is_client && !is_asked(symlink.path, hdr.type)) {
          // No answer even if one was asked for: Symlink_Handler sends none for a link it handles
          // either.
          if (!refuse_unasked(symlink.path, hdr.type, false)) return false;
          break;
        }
        if (!sh.handle(symlink)) {
          ORVIK_CHECK_FAILED(COMPONENT, " sh.handle(symlink) != true");
          return false;
        }
        break;
      case Message_Type::symlink_status:
        if (is_client) return out_of_pull(hdr.type);
        if (!do_symlink_status()) {
          ORVIK_CHECK_FAILED(COMPONENT, " do_symlink_status() != true");
          return false;
        }
        break;
      case Message_Type::failure_list:
        if (!do_failure_list(is_client)) {
          ORVIK_CHECK_FAILED(COMPONENT, " do_failure_list(is_client) != true");
          return false;
        }
        break;
      case Message_Type::reparse_file:
        if (!reparse.parse(buf_)) {
          ORVIK_CHECK_FAILED(COMPONENT, " reparse.parse(buf_) != true");
          return false;
        }
        if (is_client && !is_asked(reparse.path, hdr.type)) {
          if (!refuse_unasked(reparse.path, hdr.type, hdr.recv_sync_result == 1)) return false;
          break;
        }
        if (!rh.handle(reparse)) {
          ORVIK_CHECK_FAILED(COMPONENT, " rh.handle(reparse) != true");
          return false;
        }
        break;
      case Message_Type::batch_symlink_status:
        if (is_client) return out_of_pull(hdr.type);
        if (!do_batch_symlink_status()) {
          ORVIK_CHECK_FAILED(COMPONENT, " do_batch_symlink_status() != true");
          return false;
        }
        break;
      case Message_Type::list_dir:
        if (is_client) return out_of_pull(hdr.type);
        if (!list_dir.parse(buf_)) {
          ORVIK_CHECK_FAILED(COMPONENT, " list_dir.parse(buf_) != true");
          return false;
        }
        if (!ldh.handle(list_dir)) {
          ORVIK_CHECK_FAILED(COMPONENT, " ldh.handle(list_dir) != true");
          return false;
        }
        break;
      case Message_Type::pull_entries:
        if (is_client) {
          ORVIK_CHECK_FAILED(COMPONENT, " is_client != false");
          return false;
        }
        // Nothing is parsed here: the handler shares buf_, which still holds the message, so no
        // send or receive may be put before this call.
        if (!peh.handle()) {
          ORVIK_CHECK_FAILED(COMPONENT, " peh.handle() != true");
          return false;
        }
        break;
      case Message_Type::end_pull:
        if (is_client) return true;
        ORVIK_CHECK_FAILED(COMPONENT, " is_client != true");
        return false;
      case Message_Type::end:
        if (is_client) return out_of_pull(hdr.type);
        return do_end();
      default:
        LOGE << "Receive invalid message: " << hdr.type;
        return false;
    }
  }
}

// Compares the peer's entries with what lies beneath the root and sends back only those that
// differ; an entry missing from the reply is up to date here. With equal times, a file of 10 bytes
// on both sides is left out, while 12 bytes at the peer against 10 here sends it back with size
// 10.
bool Receiver::do_inc_check() {
  msg::Incremental_Check pc;
  if (!pc.parse(buf_)) {
    ORVIK_CHECK_FAILED(COMPONENT, " pc.parse(buf_) != true");
    return false;
  }
  const bool newer_only = ctx_->sync_newer_only();
  const std::uint32_t tolerance = ctx_->time_tolerance();
  std::vector<msg::Inc_Entry> entries;
  for (const auto& e : pc.entries) {
    // Such an entry goes back just as it came, without a look at the disk.
    if (e.type == 2) {
      entries.push_back(e);
      continue;
    }
    std::u16string p;
    fa::Item_Status st;
    // Any failure to reach the item gives state 1, not only a missing one: a name that join
    // rejects or a link leading out of the root is reported the same way, and errno is not looked
    // at.
    if (!confined::join(root_, e.name, p, false, ctx_->peer_separator()) || !status_beneath(root_, p, st)) {
      msg::Inc_Entry missing = e;
      missing.state = 1;
      entries.push_back(missing);
      continue;
    }
    if (st.kind == fa::Kind::regular) {
      // With newer_only, a file that counts as newer here than at the peer is left out whatever
      // its size, so this check stands before the comparison of sizes.
      if (newer_only && File_Time::newer_within(st.mtime, e.mtime, tolerance)) continue;
      if (File_Time::equal_within(st.mtime, e.mtime, tolerance) && st.size == e.size) continue;
    }
    msg::Inc_Entry changed = e;
    // The entry goes back with the size and time found here in place of the peer's. Anything but a
    // regular file skips the checks above, so it is always sent back, with size 0.
    changed.size = st.kind == fa::Kind::regular ? st.size : 0;
    changed.mtime = st.mtime;
    entries.push_back(changed);
  }
  if (!pc.gen(entries, buf_)) {
    ORVIK_CHECK_FAILED(COMPONENT, " pc.gen(entries, buf_) != true");
    return false;
  }
  // gen has already built the whole reply in buf_, so it is sent as it is, without send_msg. A
  // short count means a broken connection, as the rest is not sent again.
  const int rc = conn_->send_n(buf_.addr(), static_cast<int>(buf_.used_size()));
  if (rc != static_cast<int>(buf_.used_size())) {
    ORVIK_CHECK_FAILED(COMPONENT, " rc(" + std::to_string(rc) + ") != buf_.used_size()(" +
                                      std::to_string(buf_.used_size()) + ")");
    return false;
  }
  return true;
}

// A path that is refused or cannot be removed is a failure of that item only: it is recorded and
// the method still returns true. False is kept for a message that cannot be parsed or an answer
// that cannot be sent.
bool Receiver::do_remove() {
  if (!remove_.parse(buf_)) {
    ORVIK_CHECK_FAILED(COMPONENT, " remove_.parse(buf_) != true");
    return false;
  }
  std::u16string p;
  if (!confined::join(root_, remove_.path, p, false, ctx_->peer_separator()) || !confined::stays_beneath(root_, p)) {
    // Never the root itself, nothing outside it.
    LOGE << "Refused to remove a path outside the root: \"" << remove_.path << "\"";
    ctx_->add_failure(remove_.path, Failure_Code::remove_failure, EXDEV);
  } else if (!remove_all(p, root_)) {
    // Saved at once, because the calls that follow may change errno before it is logged.
    const int err = errno;
    ctx_->add_failure(remove_.path, Failure_Code::remove_failure, static_cast<std::uint64_t>(err));
    LOGE << "Failed to remove " << qp(p) << ", err=" << err << ", " << orvik_os::error_text(err);
  }
  // The answer goes out after success too; process_i has cleared the current failure for this
  // message, so it then carries the cleared codes.
  if (remove_.header().recv_sync_result == 1 && !send_sync_result(*conn_, *ctx_, buf_)) {
    ORVIK_CHECK_FAILED(COMPONENT, " send_stream(*conn_, sync_result, buf_) != true");
    return false;
  }
  return true;
}

// Never fails as a call: an error is put into the entry itself, so one bad path in a batch does
// not cost the others their status. err stays 0 exactly when st has been filled.
msg::Symlink_Status_Entry Receiver::status_of(const std::string& path) {
  msg::Symlink_Status_Entry entry;
  std::u16string p;
  fa::Item_Status st;
  int err = 0;
  if (!confined::join(root_, path, p, true, ctx_->peer_separator())) {
    err = EXDEV;
  } else if (p == root_) {
    std::string native;
    if (!to_native_path(p, native) || !fa::stat_item(native, st)) err = errno;
  } else if (!status_beneath(root_, p, st)) {
    err = errno;
  }
  if (err == 0) {
    entry.type = file_type_to_wire(to_fs_type(st.kind));
    entry.size = st.kind == fa::Kind::regular ? st.size : 0;
    entry.atime = st.atime;
    entry.mtime = st.mtime;
    // The ctime field carries the item's creation time, not the time its inode last changed.
    entry.ctime = st.btime;
    return entry;
  }
  entry.failure_code = static_cast<std::uint32_t>(is_not_found_error(err) ? Failure_Code::path_not_found
                                                                           : Failure_Code::query_failure);
  entry.native_code = static_cast<std::uint64_t>(err);
  return entry;
}

bool Receiver::do_symlink_status() {
  msg::Symlink_Status symlink;
  if (!symlink.parse(buf_)) {
    ORVIK_CHECK_FAILED(COMPONENT, " symlink.parse(buf_) != true");
    return false;
  }
  msg::Symlink_Status_Response resp;
  resp.entry = status_of(symlink.path);
  if (!send_msg(*conn_, resp, buf_)) {
    ORVIK_CHECK_FAILED(COMPONENT, " send_msg(*conn_, resp, buf_) != true");
    return false;
  }
  return true;
}

bool Receiver::do_batch_symlink_status() {
  msg::Batch_Symlink_Status symlink;
  if (!symlink.parse(buf_)) {
    ORVIK_CHECK_FAILED(COMPONENT, " symlink.parse(buf_) != true");
    return false;
  }
  msg::Batch_Symlink_Status_Resp resp;
  // Exactly one entry per path in the order asked, failures included. status_of puts no path into
  // an entry, so its position is what ties it to the request; skipping one would shift all that
  // follow.
  for (const auto& path : symlink.paths) resp.status.push_back(status_of(path));
  if (!send_msg(*conn_, resp, buf_)) {
    ORVIK_CHECK_FAILED(COMPONENT, " send_msg(*conn_, resp, buf_) != true");
    return false;
  }
  return true;
}

// The order differs by role. A client first reads the failures that follow the peer's message and
// then replies with an empty failure_list message; a server sends that message first and its own
// failures after it.
bool Receiver::do_failure_list(bool is_client) {
  if (is_client && !recv_failure(*conn_, ctx_, buf_)) {
    ORVIK_CHECK_FAILED(COMPONENT, " recv_failure(*conn_, ctx_, buf_) != true");
    return false;
  }
  msg::Message failure_list(Message_Type::failure_list);
  if (!send_msg(*conn_, failure_list, buf_)) {
    ORVIK_CHECK_FAILED(COMPONENT, " send_msg(*conn_, failure_lsit, buf_) != true");
    return false;
  }
  if (!is_client) {
    if (!send_failure(*conn_, ctx_->failure_items(), buf_)) {
      ORVIK_CHECK_FAILED(COMPONENT, " send_failure(*conn_, ctx_->failure_items(), buf_) != true");
      return false;
    }
    // Cleared only once they have been sent, so that a later request does not report them again.
    ctx_->clear_failures();
  }
  return true;
}

// The end message is followed by an end stream, which is read and checked before the reply;
// anything else there means the two sides are out of step, and the session fails. With the end
// message sent back, process returns true in the server role.
bool Receiver::do_end() {
  msg::Stream_Header hdr;
  if (!recv_stream(*conn_, hdr, buf_)) {
    ORVIK_CHECK_FAILED(COMPONENT, " recv_stream(*conn_, hdr, buf_) != true");
    return false;
  }
  if (hdr.type != Stream_Type::end) {
    ORVIK_CHECK_FAILED(COMPONENT, " hdr.type != Stream_Type::end");
    return false;
  }
  msg::Message end(Message_Type::end);
  if (!send_msg(*conn_, end, buf_)) {
    ORVIK_CHECK_FAILED(COMPONENT, " send_msg(*conn_, end, buf_) != true");
    return false;
  }
  return true;
}

}  // namespace libquarn
