#include "libquarn/receiver_handlers.h"

#include <algorithm>
#include <cerrno>

#include "libquarn/backup_stream.h"
#include "libquarn/confined_fs.h"
#include "libquarn/file_handler.h"
#include "libquarn/generator.h"
#include "libquarn/literal_matcher.h"
#include "libquarn/network.h"
#include "libquarn/temporary_name.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"

namespace libquarn {

namespace {
std::string qp(const std::u16string& p) { return orvik::quoted(orvik::utf16_to_utf8(p)); }

constexpr std::uint64_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr std::size_t LIST_BATCH = 10000;
}  // namespace

// Symbolic links.

Symlink_Handler::Symlink_Handler(Context_Ptr ctx, Connection_Ptr conn, std::u16string root, Buffer& buf)
    : ctx_(std::move(ctx)), conn_(std::move(conn)), root_(std::move(root)), buf_(buf) {}

bool Symlink_Handler::handle(const msg::Symbolic_Link& symlink) {
  LOGW << "Unsupported symlink on Windows, skip " << symlink.path;
  msg::Stream_Header hdr;
  if (!recv_stream(*conn_, hdr, buf_)) return false;
  if (hdr.type != Stream_Type::end) {
    ORVIK_CHECK_FAILED("deps/quarn/libquarn/symlink_handler", " hdr.type != Stream_Type::end");
    return false;
  }
  return true;
}

// Reparse points.

Reparse_File_Handler::Reparse_File_Handler(Context_Ptr ctx, Connection_Ptr conn, std::u16string root, Buffer& buf)
    : ctx_(ctx), conn_(conn), root_(root), buf_(buf), nt_(ctx, conn, root, buf) {}

bool Reparse_File_Handler::handle(const msg::Reparse_File& reparse) {
  constexpr const char* COMPONENT = "deps/quarn/libquarn/reparse_file_handler";
  if (reparse.path.empty()) {
    ORVIK_CHECK_FAILED(COMPONENT, " file.path() is empty!");
    return false;
  }
  const bool answer = reparse.header().recv_sync_result == 1;
  auto answer_and_finish = [&](handle_result r) {
    if (answer) {
      msg::Sync_Result_Stream sr(ctx_->current_failure().code, ctx_->current_failure().native);
      if (!send_stream(*conn_, sr, buf_)) return false;
    }
    if (r == handle_result::skip) {
      const Failure_Item& f = ctx_->current_failure();
      return !ctx_->ends_session(f);
    }
    return true;
  };

  std::u16string p;
  if (!resolve_peer_path(root_, reparse.path, p, ctx_->peer_separator())) {
    ctx_->add_failure(reparse.path, Failure_Code::open_failure, EXDEV);
    if (!skip_all_stream(*conn_, buf_)) return false;
    return answer_and_finish(handle_result::skip);
  }
  // The item is made under a name of its own beside p and takes p's name only once it is complete:
  // a session that breaks off, an item the sender gives up or one that fails leaves what is at p as
  // it was.
  make_parent(root_, p);
  const bool is_dir = (reparse.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  file_access::Location beside;
  file_access::Own_File own;
  const bool made =
      confined::locate(root_, p, beside) && (is_dir ? own.create_folder(beside) : own.create(beside));
  const int err = errno;
  if (!made && is_dir) {
    LOGE << "Failed to create directories: " << qp(p) << ", error=" << err << ", " << orvik_os::error_text(err);
    return skip_all_stream(*conn_, buf_);
  }
  if (!made) {
    LOGW << "Failed to CreateFileW, path=" << qp(p) << ", err=" << orvik_os::error_text(err);
  }
  Backup_Writer writer;
  writer.set_root(root_);
  handle_result r;
  if (!made || !writer.open_own(own, p, true)) {
    ctx_->add_failure(reparse.path, Failure_Code::open_failure,
                      static_cast<std::uint64_t>(made ? writer.error().value() : err));
    if (!skip_all_stream(*conn_, buf_)) return false;
    r = handle_result::skip;
  } else {
    r = nt_.handle(writer, p, reparse.path);
    writer.close();
    file_access::forget_all();  // the content took its time: what follows resolves afresh
    if (r == handle_result::failure) return false;
    if (r == handle_result::skip && !skip_all_stream(*conn_, buf_)) return false;
    if (r == handle_result::ok && !put_in_place(own, p, reparse)) r = handle_result::skip;
  }
  return answer_and_finish(r);
}

bool Reparse_File_Handler::put_in_place(file_access::Own_File& own, const std::u16string& p,
                                        const msg::Reparse_File& reparse) {
  // The name shows the complete item with its times and attributes (and, for a copy that stands in for
  // a rename, its source's owner) from the start.
  apply_times_and_attributes(own.fd(), p, reparse.atime, reparse.mtime, reparse.attributes);
  if (ctx_->kept_modes()) {
    file_access::Item_Status copied;  // what was made of it (one that cannot be looked at matches nothing)
    if (!file_access::stat_fd(own.fd(), copied)) copied = file_access::Item_Status{};
    if (!keep_source_mode(*ctx_, own.fd(), reparse.path, p, copied)) return false;
  }
  file_access::Location at;
  const auto set_aside = [&](const file_access::Location& folder, const file_access::Item_Status& seen) {
    std::u16string new_name;
    std::error_code ec;
    if (move_aside(folder, at, p, new_name, ec, &seen)) {
      LOGI << "Conflict, rename " << qp(p) << " to " << qp(new_name);
      return true;
    }
    LOGE << "Failed to rename " << qp(p) << " to " << qp(new_name) << ", error=" << ec.value() << ", "
         << ec.message();
    errno = ec.value();
    return false;
  };
  if (confined::locate(root_, p, at) && own.replace(at, set_aside)) return true;
  const int err = errno;
  LOGE << "Failed to put the received item in place: " << qp(p) << ", err=" << orvik_os::error_text(err);
  ctx_->add_failure(reparse.path, Failure_Code::open_failure, static_cast<std::uint64_t>(err));
  return false;
}

// Listings.

List_Dir_Handler::List_Dir_Handler(Context_Ptr ctx, Connection_Ptr conn, std::u16string root, Buffer& buf)
    : ctx_(std::move(ctx)), conn_(std::move(conn)), root_(std::move(root)), buf_(buf) {}

bool List_Dir_Handler::handle(const msg::List_Dir_Request& req) {
  constexpr const char* COMPONENT = "deps/quarn/libquarn/list_dir_handler";
  if (!ctx_) {
    ORVIK_CHECK_FAILED(COMPONENT, " ctx_.get() is NULL!");
    return false;
  }
  if (!conn_) {
    ORVIK_CHECK_FAILED(COMPONENT, " conn_.get() is NULL!");
    return false;
  }
  // The folder is opened once, beneath the root, and the walk goes on from that descriptor: a link
  // swapped in meanwhile, there or above it, leads the walk nowhere else.
  std::uint32_t code = 0;
  std::u16string p;
  file_access::Unique_Fd folder;
  Directory_Entry link;  // a link that is not followed is listed as itself
  bool link_itself = false;
  // An item this process is making is no item of the peer's: nothing at or below it is ever listed.
  bool ours = false;
  if (!confined::join(root_, req.path, p, true, ctx_->peer_separator()))
    errno = EXDEV;
  else if ((ours = passes_own_live_name(std::u16string_view(p).substr(std::min(root_.size(), p.size())))))
    errno = ENOENT;
  else
    folder.reset(confined::open_folder(root_, p, req.follow_link));
  if (!folder.valid()) {
    const int err = errno;
    file_access::Item_Status st;
    if (ours) {
      code = static_cast<std::uint32_t>(Failure_Code::path_not_found);
    } else if (err == EXDEV) {
      LOGE << "Refused a path outside the root: " << req.path;
      code = static_cast<std::uint32_t>(Failure_Code::query_failure);
    } else if (err == ENOENT) {
      code = static_cast<std::uint32_t>(Failure_Code::path_not_found);
    } else if ((err == ELOOP || err == ENOTDIR) && confined::stat(root_, p, st)) {
      link_itself = !req.follow_link && st.kind == file_access::Kind::symlink;
      if (link_itself) {
        const auto slash = p.rfind(u'/');
        to_directory_entry(st, slash == std::u16string::npos ? p : p.substr(slash + 1), link);
      } else {
        code = static_cast<std::uint32_t>(err == ENOTDIR ? Failure_Code::path_not_dir : Failure_Code::query_failure);
      }
    } else if (err == ENOTDIR) {
      code = static_cast<std::uint32_t>(Failure_Code::path_not_found);  // a file on the way
    } else {
      LOGE << "Failed to open " << qp(p) << " to list, err=" << orvik_os::error_text(err);
      code = static_cast<std::uint32_t>(Failure_Code::query_failure);
    }
  }
  std::vector<Failure_Item> unread;
  msg::List_Dir_Response resp(code);
  if (!send_msg(*conn_, resp, buf_)) {
    ORVIK_CHECK_FAILED(COMPONENT, " send_msg(*conn_, resp, buf_) != true");
    return false;
  }
  if (code == 0 && link_itself) {
    msg::Dir_Entries_Stream entries;
    entries.add_entry(link);
    if (!send_stream(*conn_, entries, buf_)) {
      ORVIK_CHECK_FAILED(COMPONENT, " send_stream(*conn_, entries, buf_) != true");
      return false;
    }
  } else if (code == 0 && !send_entries(p, std::move(folder), req, unread)) {
    ORVIK_CHECK_FAILED(COMPONENT, " send_entries(p, req) != true");
    return false;
  }
  // What the walk could not read is told after the entries, before the end stream: the listing is
  // not whole there, and what lies at or below it is unknown, not gone.
  if (unread.empty() ? !send_end_stream(*conn_, buf_) : !send_failure(*conn_, unread, buf_)) {
    ORVIK_CHECK_FAILED(COMPONENT, unread.empty() ? " send_end_stream(*conn_, buf_) != true"
                                                 : " send_failure(*conn_, unread, buf_) != true");
    return false;
  }
  return true;
}

bool List_Dir_Handler::send_entries(const std::u16string& p, file_access::Unique_Fd folder,
                                    const msg::List_Dir_Request& req, std::vector<Failure_Item>& unread) {
  constexpr const char* COMPONENT = "deps/quarn/libquarn/list_dir_handler";
  std::shared_ptr<Literal_Matcher> matcher;
  if (!req.patterns.empty()) {
    // Entry names are joined with the local separator; filters arrive with the peer's.
    matcher = std::make_shared<Literal_Matcher>(ctx_->peer_os() != OS_Type::windows, u'/');
    const char16_t peer_sep = static_cast<char16_t>(static_cast<unsigned char>(ctx_->peer_separator()));
    for (auto f : req.patterns) {
      for (auto& c : f)
        if (c == peer_sep) c = u'/';
      matcher->add(f);
    }
  }
  Filter_Generator g(p, std::move(folder), req.recursive, matcher);
  msg::Dir_Entries_Stream entries;
  std::size_t n = 0;
  Gen_Info info;
  while (g.gen(info)) {
    entries.add_entry(info.entry);
    if (++n == LIST_BATCH) {
      if (!send_stream(*conn_, entries, buf_)) {
        ORVIK_CHECK_FAILED(COMPONENT, " send_stream(*conn_, entries, buf_) != true");
        return false;
      }
      entries.clear_entries();
      n = 0;
    }
  }
  if (n > 0 && !send_stream(*conn_, entries, buf_)) {
    ORVIK_CHECK_FAILED(COMPONENT, " send_stream(*conn_, entries, buf_) != true");
    return false;
  }
  // Each was logged as the walk met it.
  for (const auto& f : g.failures())
    unread.push_back(
        {Role::source, orvik::utf16_to_utf8(f.name), Failure_Code::query_failure, static_cast<std::uint64_t>(f.error)});
  if (!unread.empty()) {
    LOGW << "The listing of " << qp(p) << " is not whole: " << unread.size() << " item(s) could not be read";
  }
  return true;
}

}  // namespace libquarn
