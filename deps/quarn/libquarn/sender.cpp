/*
 * Runs one sync session over a connection: takes entries from a generator, filters them, and hands
 * each to the sender for its kind, or itself sends the removal, rename and ping messages. The
 * result of an entry's step tells whether the dialogue with the peer is intact, while a failed
 * item is recorded in the Context and lets the session go on. Replies must therefore be read to
 * their end, since the next step reads from the same connection. prefetch can run ahead of
 * send_entry to have file content made ready. The closing steps use the same connection and
 * buffer.
 */
#include "libquarn/sender.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "libquarn/file_access.h"
#include "libquarn/network.h"
#include "libquarn/send_common.h"
#include "libquarn/stream.h"
#include "libquarn/test_hook.h"
#include "orvik/log.h"
#include "orvik/text.h"

namespace libquarn {
namespace {

constexpr const char* COMPONENT = "deps/quarn/libquarn/sender";

// The kinds whose name stands in entry.name, the field the matcher is given. Removals and renames
// carry their names in path and new_path, so exclusion leaves them alone.
bool is_excludable(Gen_Type t) {
  return t == Gen_Type::create_dir || t == Gen_Type::create_file || t == Gen_Type::update_file ||
         t == Gen_Type::symbolic_link || t == Gen_Type::reparse_file;
}

std::string quoted_wide(const std::string& utf8) { return orvik::quoted(utf8); }
std::string quoted_wide(const std::u16string& wide) { return orvik::quoted(orvik::utf16_to_utf8(wide)); }

Test_Hook<const Gen_Info&> entry_hook;

}  // namespace

void set_entry_hook_for_testing(std::function<void(const Gen_Info&)> hook) { entry_hook.set(std::move(hook)); }

#define SENDER_CHECK(text) ORVIK_CHECK_FAILED(COMPONENT, text)

Sender::Sender(std::shared_ptr<Context> ctx, std::shared_ptr<Connection> conn, const std::u16string& root,
               std::shared_ptr<Literal_Matcher> matcher, Reads reads)
    : ctx_(std::move(ctx)), conn_(std::move(conn)), root_(send_detail::long_root(root)), matcher_(std::move(matcher)),
      reads_(reads) {
  // The members are initialised before this body runs, so the senders get root_ in its long-path
  // form and not the root argument.
  dir_sender_ = std::make_shared<Dir_Sender_Win>(ctx_, conn_, root_, buf_, reads_);
  if (!dir_sender_) {
    SENDER_CHECK(" dir_sender_.get() is NULL!");
    return;
  }
  file_sender_ = std::make_shared<File_Sender_Win>(ctx_, conn_, root_, buf_, reads_);
  if (!file_sender_) {
    SENDER_CHECK(" file_sender_.get() is NULL!");
    return;
  }
  symlink_sender_ = std::make_shared<Symlink_Sender>(ctx_, conn_, root_, buf_);
  if (!symlink_sender_) {
    SENDER_CHECK(" symlink_sender_.get() is NULL!");
    return;
  }
  reparse_sender_ = std::make_shared<Reparse_File_Sender>(ctx_, conn_, root_, buf_, reads_);
  if (!reparse_sender_) {
    SENDER_CHECK(" reparse_sender_.get() is NULL!");
  }
}

// report_failures does two jobs: it is passed on as recv_sync_result, and it makes the loop look
// at the failure recorded for each entry. Without it, false comes from a null generator or from
// send_entry alone.
bool Sender::send(const std::shared_ptr<IGenerator>& g, std::uint32_t options, std::uint64_t delta_min_size,
                  bool report_failures, bool log_finish) {
  if (!g) {
    SENDER_CHECK(" g.get() is NULL!");
    return false;
  }
  // Confined reads resolve each entry's folders once, beneath a root kept open for the whole send;
  // nothing resolved for one entry is trusted for the next.
  std::optional<file_access::Held_Root> held;
  if (reads_ != Reads::by_path) held.emplace(orvik::utf16_to_utf8(root_), reads_ == Reads::on_roots_mount);
  Gen_Info info;
  // A generator with nothing to give is a success. The first entry is fetched here, the later ones
  // in the loop's condition.
  if (!g->gen(info)) return true;
  do {
    LOGV << "Gen: " << info.type;
    // In a do-while loop, continue goes to the condition, so an excluded entry is replaced by the
    // next one rather than tested again.
    if (matcher_ && is_excludable(info.type) && matcher_->match(info.entry.name)) continue;
    if (held) held->next_entry();
    entry_hook(info);
    // Cleared before the entry is sent: a failure left from an earlier entry would otherwise be
    // logged and judged again as this one's.
    if (report_failures) ctx_->clear_current_failure();
    if (!send_entry(info, options, delta_min_size, report_failures)) return false;
    if (log_finish && info.type != Gen_Type::ping) {
      LOGV << "finish send: " << info.type;
    }
    if (report_failures) {
      const Failure_Item& f = ctx_->current_failure();
      if (f.code != Failure_Code::no_failure) {
        LOGW << "Role: " << f.role << ", path: " << orvik::quoted(f.path) << ", reason: " << f.code
             << ", native_code: " << f.native;
        // A code that the peer reported is judged by the peer's OS.
        const OS_Type producer = f.role == Role::target ? ctx_->peer_os() : LOCAL_OS_TYPE;
        if (is_fatal_failure(f.code, f.native, producer)) return false;
      }
    }
  } while (g->gen(info));
  return true;
}

void Sender::prefetch(const std::vector<Gen_Info>& entries, std::size_t offset, std::size_t count,
                      std::uint32_t options, std::uint64_t delta_min_size) {
  if (!file_sender_) return;
  std::vector<const Gen_Info*> files;
  // The range is cut at the end of the list: with 10 entries, offset 8 and count 5, entries 8 and
  // 9 are looked at.
  for (std::size_t i = offset; i < offset + count && i < entries.size(); ++i) {
    const Gen_Info& e = entries[i];
    if (e.type != Gen_Type::create_file && e.type != Gen_Type::update_file) continue;
    // Only files that go whole are read ahead. Directories and files that go as a delta are left
    // to the sending thread.
    if (e.entry.type == FT_DIRECTORY || File_Sender::goes_as_delta(e, options, delta_min_size)) continue;
    // send skips excluded files, so reading them ahead would be wasted work.
    if (matcher_ && matcher_->match(e.entry.name)) continue;
    files.push_back(&e);
  }
  if (files.empty()) return;
  if (!pipeline_) {
    // A few readers beside this thread, leaving a core to the rest of the process.
    const int cores = int(std::thread::hardware_concurrency());
    try {
      // An unknown core count (0) or 2 cores give one reader, 4 cores give two, and 5 or more give
      // three.
      pipeline_ = std::make_unique<Content_Pipeline>(root_, std::clamp(cores - 2, 1, 3), Content_Pipeline::Limits{},
                                                     reads_);
    } catch (const std::exception& e) {
      // A pipeline that cannot be made costs speed, not the session: pipeline_ stays empty,
      // nothing is read ahead, and the next prefetch tries again.
      LOGW << "Files are read on the sending thread alone: " << e.what();
      return;
    }
    file_sender_->set_pipeline(pipeline_.get());
  }
  pipeline_->prefetch(files, options, buf_.size(), *ctx_);
}

void Sender::drop_prefetched() {
  if (pipeline_) pipeline_->drop_all();
}

bool Sender::send_entry(const Gen_Info& info, std::uint32_t options, std::uint64_t delta_min_size,
                        bool recv_sync_result) {
  // An entry that is passed over counts as a success, since nothing was sent for it and the
  // connection is still in step. The test must stay ahead of the switch, because the symbolic link
  // case relies on it.
  if (passed_over(info, ctx_->peer_os())) {
    LOGV << "passed over: " << quoted_wide(info.entry.name);
    return true;
  }
  switch (info.type) {
    case Gen_Type::create_dir: {
      LOGV << "send_dir: " << quoted_wide(info.entry.name);
      if (!dir_sender_ || !dir_sender_->send_dir(info.entry, options)) {
        LOGE << "Failed to send file info: " << quoted_wide(info.entry.name);
        return false;
      }
      return true;
    }
    case Gen_Type::create_file:
    case Gen_Type::update_file:
      LOGV << "send_file: " << quoted_wide(info.entry.name);
      return send_file(info, options, delta_min_size, recv_sync_result);
    case Gen_Type::symbolic_link:
      LOGV << "send_symlink: " << quoted_wide(info.entry.name);
      // A local symbolic link is what a Windows walk reports as a reparse point: it travels as one
      // (to a Windows peer; to other peers it is passed over above).
      if (info.entry.type == FT_SYMLINK && reparse_sender_) return reparse_sender_->send(info.entry, recv_sync_result);
      return symlink_sender_ ? symlink_sender_->send() : false;
    case Gen_Type::reparse_file:
      LOGV << "send reparse file: " << quoted_wide(info.entry.name);
      return reparse_sender_ && reparse_sender_->send(info.entry, recv_sync_result);
    case Gen_Type::rename:
      LOGD << "send_rename, from: " << quoted_wide(info.path) << ", to: " << quoted_wide(info.new_path);
      if (!send_rename(info.path, info.new_path, false, recv_sync_result)) {
        LOGE << "Failed to send_rename";
        return false;
      }
      return true;
    case Gen_Type::remove:
      // One line an item: a removal of many goes at debug; the caller tells how many went.
      LOGD << "send_remove: " << quoted_wide(info.path);
      if (!send_remove(info.path, recv_sync_result)) {
        LOGE << "Failed to send_remove";
        return false;
      }
      return true;
    case Gen_Type::ping:
      return send_ping();
    default:
      LOGE << "Invalid type: " << info.type;
      // Nothing was put on the connection for an unknown kind, so the session can go on.
      return true;
  }
}

bool Sender::send_file(const Gen_Info& info, std::uint32_t options, std::uint64_t delta_min_size,
                       bool recv_sync_result) {
  if (!file_sender_) {
    SENDER_CHECK(" file_sender_.get() is NULL!");
    return false;
  }
  return file_sender_->send(info, options, delta_min_size, recv_sync_result);
}

bool Sender::send_remove(const std::string& path, bool recv_sync_result) {
  if (!send_detail::peer_name(path, ctx_->peer_separator(), remove_.path)) {
    send_detail::refuse_name(*ctx_, path);
    // Nothing was sent, so the dialogue is intact: a refused name is a failure of this item alone.
    return true;
  }
  remove_.recv_sync_result = recv_sync_result;
  if (!send_msg(*conn_, remove_, buf_)) return false;
  // When no result is asked for, success means only that the message was sent.
  if (!recv_sync_result) return true;
  if (!recv_stream(*conn_, buf_)) return false;
  msg::Sync_Result_Stream result;
  if (!result.parse(buf_)) return false;
  if (result.failure_code() != Failure_Code::no_failure)
    ctx_->add_failure(Role::target, path, result.failure_code(), result.native_code());
  return true;
}

bool Sender::send_rename(const std::string& from, const std::string& to, bool recursive, bool recv_sync_result) {
  // A skipped rename still gives true, since its failure is recorded and the connection is in
  // step.
  return send_rename_ex(from, to, recursive, recv_sync_result) != Send_Outcome::broken;
}

Send_Outcome Sender::send_rename_ex(const std::string& from, const std::string& to, bool recursive,
                                    bool recv_sync_result) {
  // Both names are converted before anything goes out, so a refusal leaves the connection
  // untouched. Whichever name is at fault, the failure is recorded under the old one.
  if (!send_detail::peer_name(from, ctx_->peer_separator(), rename_.from) ||
      !send_detail::peer_name(to, ctx_->peer_separator(), rename_.to)) {
    send_detail::refuse_name(*ctx_, from);
    return Send_Outcome::skipped;
  }
  rename_.recursive = recursive;
  rename_.recv_sync_result = recv_sync_result;
  if (!send_msg(*conn_, rename_, buf_)) {
    SENDER_CHECK(" send_msg(*conn_, rename_, buf_) != true");
    return Send_Outcome::broken;
  }
  msg::Sync_Result_Stream sync_result;
  // For a single rename one reply at most is read, and only when asked for. After a recursive one,
  // streams are read up to the end stream whatever recv_sync_result says.
  if (!recursive) {
    if (!recv_sync_result) return Send_Outcome::done;
    if (!recv_stream(*conn_, buf_)) {
      SENDER_CHECK(" recv_stream(*conn_, buf_) != true");
      return Send_Outcome::broken;
    }
    if (!sync_result.parse(buf_)) {
      SENDER_CHECK(" sync_result.parse(buf_) != true");
      return Send_Outcome::broken;
    }
    if (sync_result.failure_code() == Failure_Code::no_failure) return Send_Outcome::done;
    ctx_->add_failure(Role::target, from, sync_result.failure_code(), sync_result.native_code());
    return Send_Outcome::skipped;
  }

  // The peer moves the tree on a worker and keeps the link alive with empty streams until the end.
  bool failed = false;
  for (;;) {
    msg::Stream_Header hdr;
    if (!recv_stream_hdr(*conn_, hdr, buf_)) {
      SENDER_CHECK(" recv_stream_hdr(*conn_, hdr, buf_) != true");
      return Send_Outcome::broken;
    }
    if (hdr.type == Stream_Type::end) return failed ? Send_Outcome::skipped : Send_Outcome::done;
    if (hdr.type == Stream_Type::none) {
      // An empty-type stream may still carry bytes. They are read away so that the next header
      // read starts at a header.
      if (hdr.length > 0 && !skip_stream_data(*conn_, hdr, hdr.length, buf_)) return Send_Outcome::broken;
      continue;
    }
    if (hdr.type != Stream_Type::sync_result) {
      LOGE << "Invalid stream type: " << hdr.type;
      return Send_Outcome::broken;
    }
    if (!recv_stream_data(*conn_, hdr, buf_)) {
      SENDER_CHECK(" recv_stream_data(*conn_, hdr, buf_) != true");
      return Send_Outcome::broken;
    }
    if (!sync_result.parse(buf_)) {
      SENDER_CHECK(" sync_result.parse(buf_) != true");
      return Send_Outcome::broken;
    }
    if (sync_result.failure_code() != Failure_Code::no_failure) {
      ctx_->add_failure(Role::target, from, sync_result.failure_code(), sync_result.native_code());
      // Only noted here: the streams up to the end must still be read, or they would be taken for
      // the answer to the next message. A failed result, a keep-alive and then the end give
      // skipped, with one failure recorded.
      failed = true;
    }
  }
}

bool Sender::send_ping() {
  msg::Message ping(Message_Type::ping);
  if (!send_msg(*conn_, ping, buf_)) {
    SENDER_CHECK(" send_msg(*conn_, ping, buf_) != true");
    return false;
  }
  msg::Header hdr;
  // The pong must be the very next message; another type means that the two sides are out of step.
  if (!recv_msg(*conn_, hdr, buf_)) {
    SENDER_CHECK(" recv_msg(*conn_, hdr, buf_) != true");
    return false;
  }
  if (hdr.type != Message_Type::pong) {
    LOGE << "Receive invalid message: " << hdr.type;
    return false;
  }
  return true;
}

// The list message is sent before the peer's is read, so neither side waits for the other to
// begin. The items travel one way: the side that is not the client sends its own, and the client
// reads them into its Context.
bool Sender::exchange_failure_list(bool is_client) {
  msg::Message failure_list(Message_Type::failure_list);
  if (!send_msg(*conn_, failure_list, buf_)) return false;
  if (!is_client && !send_failure(*conn_, ctx_->failure_items(), buf_)) return false;
  msg::Header hdr;
  if (!recv_msg(*conn_, hdr, buf_)) return false;
  if (hdr.type != Message_Type::failure_list) {
    SENDER_CHECK(" hdr.type != Message_Type::failure_list");
    return false;
  }
  if (is_client) return recv_failure(*conn_, ctx_, buf_);
  return true;
}

// The end message is followed by an end stream, and the call succeeds only once the peer has
// answered with an end message. end_pull, by contrast, waits for no answer.
bool Sender::end() {
  msg::Message end(Message_Type::end);
  if (!send_msg(*conn_, end, buf_)) {
    SENDER_CHECK(" send_msg(*conn_, end, buf_) != true");
    return false;
  }
  if (!send_end_stream(*conn_, buf_)) {
    SENDER_CHECK(" send_end_stream(*conn_, buf_) != true");
    return false;
  }
  msg::Header hdr;
  if (!recv_msg(*conn_, hdr, buf_)) {
    SENDER_CHECK(" recv_msg(*conn_, hdr, buf_) != true");
    return false;
  }
  if (hdr.type != Message_Type::end) {
    SENDER_CHECK(" hdr.type != Message_Type::end");
    return false;
  }
  LOGD << "send finish";
  return true;
}

bool Sender::end_pull() {
  msg::Message end(Message_Type::end_pull);
  if (!send_msg(*conn_, end, buf_)) {
    SENDER_CHECK(" send_msg(*conn_, end, buf_) != true");
    return false;
  }
  return true;
}

}  // namespace libquarn
