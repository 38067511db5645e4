/*
 * Receives folders and files from a peer over a connection and recreates them beneath a root
 * directory. Dir_Handler and File_Handler do the common work (checking the path, clearing a
 * conflicting item out of the way, draining and answering), and their Win subclasses consume the
 * content streams. The handlers work on the context, connection and buffer they are given, and
 * per-item failures are recorded in the context. A failed item normally costs only itself: its
 * remaining streams are read off the connection so that the next message starts where it is
 * expected. A false return from a handler means the exchange cannot go on.
 */
#include "libquarn/file_handler.h"

#include <cerrno>

#include "libquarn/backup_stream.h"
#include "libquarn/confined_fs.h"
#include "libquarn/file_status.h"
#include "libquarn/kept_modes.h"
#include "libquarn/network.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"

namespace libquarn {

namespace {
constexpr const char* COMPONENT = "deps/quarn/libquarn/file_handler";

std::string qp(const std::u16string& p) { return orvik::quoted(orvik::utf16_to_utf8(p)); }

// Gives an empty string when there is no slash or the only one is the first character: "/a/b"
// gives "/a", while "/a" and "a" give "". make_parent takes empty as nothing to create.
std::u16string parent_of(const std::u16string& p) {
  auto slash = p.rfind(u'/');
  return slash == std::u16string::npos || slash == 0 ? std::u16string() : p.substr(0, slash);
}

// Reports whatever the context holds as its current failure, so a failure must be recorded before
// this is called.
bool send_sync_result(Connection& conn, const Context& ctx, Buffer& buf) {
  msg::Sync_Result_Stream sr(ctx.current_failure().code, ctx.current_failure().native);
  return send_stream(conn, sr, buf);
}
}  // namespace

// Trailing slashes go first so that the suffix joins the last component: "/r/d/" becomes
// "/r/d(<timestamp>)", not a new child of "/r/d". The size test leaves a lone "/" alone.
std::u16string conflict_name(const std::u16string& p) {
  std::u16string q = p;
  while (q.size() > 1 && q.back() == u'/') q.pop_back();
  return q + u"(" + orvik::utf8_to_utf16(now_timestamp()) + u")";
}

// Renames within the same directory, hence one location for both ends. new_name is filled in even
// when the path cannot be located, because callers log it either way.
bool move_aside(const std::u16string& root, const std::u16string& p, std::u16string& new_name, std::error_code& ec) {
  file_access::Location at;
  if (!confined::locate(root, p, at)) {
    new_name = conflict_name(p);
    ec = std::error_code(errno, std::system_category());
    return false;
  }
  return move_aside(at, at, p, new_name, ec);
}

// Moves item to a conflict name in the directory of at. The leaf on disk is built from at, while p
// serves only to build the name reported in new_name. With seen given, the rename goes through
// rename_seen and is handed that status. On failure ec holds the error of the last attempt.
bool move_aside(const file_access::Location& item, const file_access::Location& at, const std::u16string& p,
                std::u16string& new_name, std::error_code& ec, const file_access::Item_Status* seen) {
  const std::u16string base = conflict_name(p);
  // Searching from the end finds the bracket conflict_name added, so for "a(1)" the suffix is just
  // the timestamp part, provided the timestamp has no "(" itself.
  const std::string suffix = orvik::utf16_to_utf8(base.substr(base.rfind(u'(')));
  new_name = base;
  std::string leaf = at.leaf + suffix;
  // The first pass tries the bare suffix and each later one the number set by the pass before: i=1
  // tries "a(T)", i=2 tries "a(T)(1)", i=100 tries "a(T)(99)". After that the move is given up.
  for (int i = 1; i <= 100; ++i) {
    if (seen ? file_access::rename_seen(item.parent.get(), item.leaf, *seen, at.parent.get(), leaf)
             : file_access::rename_at(item.parent.get(), item.leaf, at.parent.get(), leaf, true)) {
      ec.clear();
      file_access::forget(item);
      return true;
    }
    ec = std::error_code(errno, std::system_category());
    // Only a name already in use is worth another number; any other error would meet the next name
    // too, so it ends the loop at once.
    if (ec.value() != EEXIST && ec.value() != ENOTEMPTY) return false;
    const std::string n = "(" + std::to_string(i) + ")";
    new_name = base + orvik::utf8_to_utf16(n);
    leaf = at.leaf + suffix + n;
  }
  new_name = base;
  return false;
}

void make_parent(const std::u16string& root, const std::u16string& p) {
  // Only a parent that is missing is made (a parent that is there resolves at once).
  file_access::Location loc;
  // errno is meaningful only because locate has just failed; the order of the two tests matters.
  if (confined::locate(root, p, loc) || errno != ENOENT) return;
  const std::u16string parent = parent_of(p);
  std::error_code ec;
  // The root itself is not created here. The error is dropped: handle_whole_file locates the path
  // again and records a failure if it still does not resolve.
  if (!parent.empty() && parent != root) confined::make_dirs(root, parent, ec);
}

// Joins the peer's relative path to the root using the peer's separator, then checks the result
// against the root. full may already be written when this returns false, so callers must not use
// it then.
bool resolve_peer_path(const std::u16string& root, const std::string& rel, std::u16string& full,
                       char peer_separator) {
  if (!confined::join(root, rel, full, false, peer_separator) || !confined::stays_beneath(root, full)) {
    LOGE << "Refused a path outside the root: " << rel;
    return false;
  }
  return true;
}

// Failures are logged and do not fail the item. Zero attributes means none were sent to apply, so
// the existing ones are left alone.
void apply_times_and_attributes(const std::u16string& root, const std::u16string& p, const File_Time& atime,
                                const File_Time& mtime, std::uint64_t attributes) {
  std::error_code ec;
  if (!confined::set_times(root, p, atime, mtime, ec)) {
    LOGW << "Failed to set file time, path=" << qp(p) << ", err=" << ec.value() << ", " << ec.message();
  }
  if (attributes != 0 && !confined::set_attributes(root, p, attributes, ec)) {
    LOGW << "Failed to SetFileAttributesW, path=" << qp(p) << ", err=" << ec.value() << ", " << ec.message();
  }
}

// Does nothing and succeeds when the context has no kept modes. Otherwise a failure is recorded
// under the peer's path, and the caller must treat the file as skipped.
bool keep_source_mode(Context& ctx, int fd, const std::string& path, const std::u16string& p,
                      const file_access::Item_Status& copied) {
  Kept_Modes* kept = ctx.kept_modes();
  if (!kept || kept->give(fd, path, ctx.peer_separator(), copied)) return true;
  // Copied at once, since the logging below may change errno.
  const int err = errno;
  LOGE << "Failed to give " << qp(p) << " its source's permissions, err=" << orvik_os::error_text(err);
  ctx.add_failure(path, Failure_Code::open_failure, static_cast<std::uint64_t>(err));
  return false;
}

// Works on the open descriptor, so it can run before the file has its final name; p appears only
// in the log.
void apply_times_and_attributes(int fd, const std::u16string& p, const File_Time& atime, const File_Time& mtime,
                                std::uint64_t attributes) {
  if (!file_access::set_times_fd(fd, atime, mtime)) {
    const int err = errno;
    LOGW << "Failed to set file time, path=" << qp(p) << ", err=" << err << ", " << orvik_os::error_text(err);
  }
  std::error_code ec;
  if (attributes != 0 && !confined::set_attributes_fd(fd, attributes, ec)) {
    LOGW << "Failed to SetFileAttributesW, path=" << qp(p) << ", err=" << ec.value() << ", " << ec.message();
  }
}

// Directories.

Dir_Handler::Dir_Handler(Context_Ptr ctx, Connection_Ptr conn, std::u16string root, Buffer& buf)
    : ctx_(std::move(ctx)), conn_(std::move(conn)), root_(std::move(root)), buf_(buf) {}

// Returns true for a refused or failed folder as long as its streams could be drained; the failure
// itself is in the context.
bool Dir_Handler::handle(const msg::Dir& dir) {
  std::u16string p;
  if (!resolve_peer_path(root_, dir.path, p, ctx_->peer_separator())) {
    ctx_->add_failure(dir.path, Failure_Code::open_failure, EXDEV);
    return skip_all_stream(*conn_, buf_);
  }
  // A copy that stands in for a rename makes the folder with its source's bits (and its owner's own),
  // and gives it its source's once the copy is whole.
  Kept_Modes* kept = ctx_->kept_modes();
  // source is filled by source_of and read only when kept is set, so it stays at its defaults
  // otherwise.
  file_access::Item_Status st, source;
  st.kind = file_access::Kind::directory;
  if (kept && !kept->source_of(dir.path, ctx_->peer_separator(), st, source)) {
    const int err = errno;
    LOGE << "Failed to read the source of " << qp(p) << ", err=" << orvik_os::error_text(err);
    ctx_->add_failure(dir.path, Failure_Code::open_failure, static_cast<std::uint64_t>(err));
    return skip_all_stream(*conn_, buf_);
  }
  // Something other than a folder holds the name and is renamed rather than deleted. If that
  // fails, the code still goes on, and the outcome of make_dirs decides whether the folder is
  // reported as failed.
  if (confined::stat(root_, p, st) && st.kind != file_access::Kind::directory) {
    std::u16string new_name;
    std::error_code ec;
    if (move_aside(root_, p, new_name, ec)) {
      LOGI << "Conflict, rename " << qp(p) << " to " << qp(new_name);
    } else {
      LOGE << "Failed to rename " << qp(p) << " to " << qp(new_name) << ", ec.value=" << ec.value()
           << ", ec.message=" << ec.message();
    }
  }
  std::error_code ec;
  bool made = false;
  if (!confined::make_dirs(root_, p, ec, kept ? Kept_Modes::making_mode(source) : 0777, &made)) {
    LOGE << "Failed to create directories: " << qp(p) << ", ec.value=" << ec.value()
         << ", ec.message=" << ec.message();
    // The folder is not there: the sender hears of it in the failure list.
    ctx_->add_failure(dir.path, Failure_Code::open_failure, static_cast<std::uint64_t>(ec.value()));
    return skip_all_stream(*conn_, buf_);
  }
  // Only a folder created by this call is registered with the kept modes; one that was already
  // there is not. It is read again because st may still describe what was there before.
  if (kept && made) {
    if (!confined::stat(root_, p, st)) {
      const int err = errno;
      ctx_->add_failure(dir.path, Failure_Code::open_failure, static_cast<std::uint64_t>(err));
      return skip_all_stream(*conn_, buf_);
    }
    kept->folder_made(dir.path, ctx_->peer_separator(), st, source);
  }
  return handle_streams(dir, p);
}

Dir_Handler_Win::Dir_Handler_Win(Context_Ptr ctx, Connection_Ptr conn, std::u16string root, Buffer& buf)
    : Dir_Handler(ctx, conn, root, buf), nt_(ctx, conn, root, buf) {}

bool Dir_Handler_Win::handle_streams(const msg::Dir& dir, const std::u16string& p) {
  Backup_Writer writer;
  writer.set_root(root_);
  if (!writer.open_existing(p)) {
    ctx_->add_failure(dir.path, Failure_Code::open_failure, static_cast<std::uint64_t>(writer.error().value()));
    return skip_all_stream(*conn_, buf_);
  }
  // The result decides what is left on the connection: ok needs no draining, skip leaves streams
  // that must be read off, and failure ends with false.
  handle_result r = nt_.handle(writer, p, dir.path);
  writer.close();
  file_access::forget_all();
  switch (r) {
    case handle_result::ok:
      // Attributes are applied after the writer has closed, and a failure to set them is only
      // logged.
      if (dir.attributes != 0) {
        std::error_code ec;
        if (!confined::set_attributes(root_, p, dir.attributes, ec)) {
          LOGW << "Failed to SetFileAttributesW, path=" << qp(p) << ", err=" << ec.value() << ", " << ec.message();
        }
      }
      return true;
    case handle_result::skip:
      return skip_all_stream(*conn_, buf_);
    case handle_result::failure:
    default:
      return false;
  }
}

// Files.

File_Handler::File_Handler(Context_Ptr ctx, Connection_Ptr conn, std::u16string root, Buffer& buf)
    : ctx_(std::move(ctx)), conn_(std::move(conn)), root_(std::move(root)), buf_(buf) {}

bool File_Handler::handle(const msg::File& file, const std::u16string& p) {
  if (p.empty()) {
    ORVIK_CHECK_FAILED(COMPONENT, " p is empty!");
    return false;
  }
  const bool answer = file.header().recv_sync_result == 1;
  // Cleared for each file: a true left from an earlier one would suppress draining and leave this
  // file's streams to be read as the next message.
  ended_ = false;
  handle_result r;
  // The path is checked here as well, whoever resolved it, and the root itself is refused as a
  // file target.
  if (!confined::stays_beneath(root_, p) || p == root_) {
    LOGE << "Refused a path outside the root: " << file.path;
    ctx_->add_failure(file.path, Failure_Code::open_failure, EXDEV);
    r = handle_result::skip;
  } else {
    file_access::Item_Status st;
    if (confined::stat(root_, p, st)) {
      if (st.kind == file_access::Kind::directory) {
        std::u16string new_name;
        std::error_code ec;
        if (move_aside(root_, p, new_name, ec)) {
          LOGI << "Conflict, rename " << qp(p) << " to " << qp(new_name);
        } else {
          LOGE << "Failed to rename " << qp(p) << " to " << qp(new_name) << ", ec.value=" << ec.value()
               << ", ec.message=" << ec.message();
        }
      }
    } else if (errno == ENOENT) {
      make_parent(root_, p);
    }
    r = has_flag(file.sync_options, Sync_Options::bcdigest) ? handle_bcdigest(file, p) : handle_whole_file(file, p);
  }
  if (r == handle_result::failure) {
    LOGE << "Failed to handle: " << qp(p);
    return false;
  }
  if (r == handle_result::skip) {
    LOGI << "Skip file: " << qp(p);
    // Draining is right only while the end stream is still unread; after it, skip_all_stream would
    // eat into the following message.
    if (!ended_ && !skip_all_stream(*conn_, buf_)) {
      ORVIK_CHECK_FAILED(COMPONENT, " skip_all_stream(*conn_, buf_) != true");
      return false;
    }
  }
  // Sent after draining and before the session check below, so the peer gets the answer even when
  // this failure ends the session.
  if (answer && !send_sync_result(*conn_, *ctx_, buf_)) {
    ORVIK_CHECK_FAILED(COMPONENT, " send_stream(*conn_, sync_result, buf_) != true");
    return false;
  }
  if (r == handle_result::skip) {
    const Failure_Item& f = ctx_->current_failure();
    if (ctx_->ends_session(f)) {
      LOGE << "Fatal error occure, p=" << qp(p) << ", reason=" << f.code << ", native_code=" << f.native;
      return false;
    }
  }
  return true;
}

// The base and the helpers each need the context, connection and root, so these are copied along
// instead of moved; moving them into the base would leave the helpers empty values.
File_Handler_Win::File_Handler_Win(Context_Ptr ctx, Connection_Ptr conn, std::u16string root, Buffer& buf)
    : File_Handler(ctx, conn, root, buf),
      nt_(ctx, conn, root, buf),
      frame_(conn),
      bcdigest_(ctx, conn, root, &frame_, &buf) {}

handle_result File_Handler_Win::handle_whole_file(const msg::File& file, const std::u16string& p) {
  // Written into a new file of this writer's own beside the target, which takes the target's name
  // only when it is complete: a file the sender gives up, a session that breaks, or another writer
  // of the same file leaves the old copy, and the other writer's file, as they were. Of two writers
  // that complete, the last one's file stays.
  file_access::Location beside;
  file_access::Own_File own;
  Backup_Writer writer;
  writer.set_root(root_);
  // errno comes from whichever of the two calls failed, as the second is not run after a failed
  // first.
  if (!confined::locate(root_, p, beside) || !own.create(beside)) {
    const int err = errno;
    LOGW << "Failed to CreateFileW, path=" << qp(p) << ", err=" << orvik_os::error_text(err);
    ctx_->add_failure(file.path, Failure_Code::open_failure, static_cast<std::uint64_t>(err));
    return handle_result::skip;
  }
  // A copy that stands in for a rename: its file is this process's alone until it takes its
  // source's bits (where the file system gives it a name while it is written).
  if (ctx_->kept_modes()) file_access::set_mode_fd(own.fd(), 0600);
  if (!writer.open_own(own, p)) {
    ctx_->add_failure(file.path, Failure_Code::open_failure, static_cast<std::uint64_t>(writer.error().value()));
    return handle_result::skip;
  }
  handle_result r = nt_.handle(writer, p, file.path);
  writer.close();
  file_access::forget_all();  // the content took its time: what follows resolves afresh
  // For example, an announced size of 100 with 90 bytes received becomes a skip with EBADMSG, and
  // the target is not replaced.
  if (r == handle_result::ok && nt_.data_bytes() != file.size) {
    // Shorter or longer than the File message announced: not the file the sender meant.
    LOGW << "Failed to handle " << qp(p) << ", size: " << file.size << ", received: " << nt_.data_bytes();
    ctx_->add_failure(file.path, Failure_Code::read_failure, EBADMSG);
    ended_ = true;  // the end stream has been read
    r = handle_result::skip;
  }
  file_access::Item_Status copied;  // what was sent
  copied.kind = file_access::Kind::regular;
  copied.size = file.size;
  copied.mtime = file.mtime;
  if (r == handle_result::ok) {
    // The name shows the new content with its times, attributes and, for a copy that stands in for a
    // rename, its source's bits and owner from the start.
    apply_times_and_attributes(own.fd(), p, file.atime, file.mtime, file.attributes);
    if (!keep_source_mode(*ctx_, own.fd(), file.path, p, copied)) {
      ended_ = true;  // the end stream has been read
      r = handle_result::skip;
    }
  }
  if (r == handle_result::ok) {
    // The target is located again instead of reusing beside, which was resolved before the content
    // arrived.
    file_access::Location at;
    if (confined::locate(root_, p, at) && own.place(at)) return handle_result::ok;
    const int err = errno;
    LOGE << "Failed to put the received file in place: " << qp(p) << ", err=" << orvik_os::error_text(err);
    ctx_->add_failure(file.path, Failure_Code::open_failure, static_cast<std::uint64_t>(err));
    ended_ = true;  // the end stream has been read
    r = handle_result::skip;
  }
  orvik_os::Last_Error_Guard guard;
  // Reached when the content was not put in place: the new file is dropped and whatever stood at
  // the target stays.
  own.discard();
  return r;
}

handle_result File_Handler_Win::handle_bcdigest(const msg::File& file, const std::u16string& p) {
  handle_result r = bcdigest_.handle(file, p);
  // Tells File_Handler::handle whether a skip still has streams to drain; on ok the flag is not
  // needed and stays false.
  ended_ = r != handle_result::ok && bcdigest_.ended();
  return r;
}

}  // namespace libquarn
