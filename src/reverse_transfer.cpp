#include "reverse_transfer.h"

#include <cerrno>
#include <unordered_set>

#include <boost/filesystem.hpp>
#include <boost/locale/encoding_utf.hpp>

#include "error_manager.h"
#include "libquarn/confined_fs.h"
#include "orvik/file_info.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"
#include "own_folders.h"
#include "path_utils.h"

namespace {

constexpr const char* COMPONENT = "src/reverse_transfer";
constexpr std::size_t CHUNK = 10'000;

// Why a listed entry is failed without being pulled.
constexpr const char* NAME_OUTSIDE = "Refused: the cloud desktop named an item outside the folder";
constexpr const char* LINK_OUTSIDE = "Refused: the path leads out of the folder through a link";
constexpr const char* NAMED_TWICE = "Refused: the cloud desktop listed this path twice";
constexpr const char* OWN_FOLDER = "Refused: the path lies in the program's own folders (databases, logs, settings)";
constexpr const char* BELOW_LINK = "Refused: the cloud desktop listed this path below a link or reparse point";
constexpr const char* UNREAD = "The cloud desktop could not read this item as it listed it: what it holds is unknown";
constexpr const char* NAME_NOT_UTF8 =
    "Not pulled: the name on the cloud desktop is not valid UTF-8 (shown here with U+FFFD in its place); rename it "
    "there to pull it";

// A peer's name as it wrote it, for the rows and the log (ill-formed UTF-16 left out).
std::string as_written(const std::u16string& name) {
  return boost::locale::conv::utf_to_utf<char>(name.data(), name.data() + name.size(), boost::locale::conv::skip);
}

void refuse(File_Record& r, const char* why, int code = EXDEV) {
  r.status = File_Status::FAIL;
  r.role = libquarn::Role::source;
  r.failureReason = libquarn::Failure_Code::open_failure;
  r.failureCode = code;
  r.errmsg = why;
}

bool is_link_kind(std::int32_t type) { return type == libquarn::FT_SYMLINK || type == libquarn::FT_REPARSE_FILE; }

// The listed items that a pull makes into links (links, reparse points), and the folders of every
// listed item: an item listed below such a link would be written wherever the new link leads.
class Listed_Links {
public:
  // Whether `path` (a row's local path, without a folder's '/') lies below a link listed before
  // it; its folders are noted.
  bool below_link(const std::string& path) {
    bool below = false;
    for (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
      std::string folder = path.substr(0, slash);
      below = below || links_.count(folder) != 0;
      if (!folders_.insert(std::move(folder)).second && (below || links_.empty())) break;
    }
    return below;
  }
  // Notes a listed link; true when something listed before it lies below it.
  bool add_link(const std::string& path) {
    links_.insert(path);
    return folders_.count(path) != 0;
  }

private:
  std::unordered_set<std::string> links_;
  std::unordered_set<std::string> folders_;
};

std::string join(std::string base, const std::string& name, char sep) {
  if (!base.empty() && base.back() != '/' && base.back() != '\\') base += sep;
  return base + name;
}

// Element-by-element comparison of two relative paths, either separator.
bool same_path(std::string a, std::string b) {
  for (auto& c : a)
    if (c == '\\') c = '/';
  for (auto& c : b)
    if (c == '\\') c = '/';
  while (!a.empty() && a.back() == '/') a.pop_back();
  while (!b.empty() && b.back() == '/') b.pop_back();
  return a == b;
}

}  // namespace

Reverse_Transfer::~Reverse_Transfer() { stop(); }

bool Reverse_Transfer::tune_src_path() {
  if (path_tuned_) return true;
  std::string root;
  if (!pull_local_root(local_path(), remote_path_, root)) {
    LOGE << "Failed to get path info";
    return false;
  }
  set_local_path(root);
  path_tuned_ = true;
  return true;
}

bool Reverse_Transfer::check_src_path() {
  std::string p = local_path();
  if (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  if (Own_Folders::of_this_program().holds(p)) {
    LOGE << "Refused to pull into the program's own folders: " << orvik::quoted(p);
    return false;
  }
  boost::system::error_code ec;
  const auto st = boost::filesystem::symlink_status(p, ec);
  if (!ec && st.type() == boost::filesystem::directory_file) {
    local_root_existed_ = true;
    return true;
  }
  if (st.type() == boost::filesystem::file_not_found) {
    boost::filesystem::create_directories(p, ec);
    if (ec) {
      LOGE << "Failed to create_directories, p=" << p << ", err=" << ec.value() << ", " << ec.message();
      if (orvik_os::is_access_denied(orvik_os::LOCAL_OS, ec.value())) permission_denied_ = true;
      return false;
    }
    return true;
  }
  LOGE << "Path: " << p << " not directory, type=" << static_cast<int>(st.type());
  return false;
}

File_Record Reverse_Transfer::listed_row(libquarn::Directory_Entry e, const std::u16string& root, char peer_separator,
                                         char remote_separator, Own_Folders& own) const {
  namespace confined = libquarn::confined;
  const bool dir = e.type == libquarn::FT_DIRECTORY;
  File_Record r;
  r.status = File_Status::PENDING;
  r.info.type = libquarn::ft_to_gt(e.type);
  // Split with the peer's separator only; no absolute, drive or UNC form, no "." or "..", no NUL.
  const std::string rel = orvik::utf16_to_utf8(e.name);
  std::u16string full;
  if (rel.empty() || !confined::join(root, rel, full, false, peer_separator)) {
    r.src = as_written(e.name);
    r.dst = remote_path_;
    LOGW << "Job: " << id_ << ", refused a listed name outside the folder: " << orvik::quoted(r.src);
    refuse(r, NAME_OUTSIDE);
    r.info.entry = std::move(e);
    return r;
  }
  r.src = orvik::utf16_to_utf8(full) + (dir ? "/" : "");
  normalize_separators(r.src);
  const std::u16string parent = parent_path(e.name, static_cast<char16_t>(peer_separator));
  r.dst = join(remote_path_, orvik::utf16_to_utf8(parent), remote_separator) + remote_separator;
  normalize_separators(r.dst);
  if (own.touched_by(root, full, dir)) {
    LOGW << "Job: " << id_ << ", refused a listed path in the program's own folders: " << orvik::quoted(r.src);
    refuse(r, OWN_FOLDER, EPERM);
  } else if (local_root_existed_ && !dir) {
    // Resolved beneath the folder's descriptor: a link on the way out of it is never followed.
    libquarn::file_access::Item_Status st;
    if (confined::stat(root, full, st)) {
      if (orvik::file_type_from_mode(st.st_mode) == e.type && st.size == e.size &&
          libquarn::File_Time::equal_within(st.mtime, e.mtime, time_tolerance_))
        r.status = File_Status::FINISH;
    } else if (errno == EXDEV) {
      LOGW << "Job: " << id_ << ", refused a listed path that leads out of the folder: " << orvik::quoted(r.src);
      refuse(r, LINK_OUTSIDE);
    }
  }
  r.info.entry = std::move(e);
  return r;
}

bool Reverse_Transfer::generate_flist() {
  if (!file_manager_->clear()) {
    ORVIK_CHECK_FAILED(COMPONENT, " file_manager_->clear() != true");
    return false;
  }
  std::string name;
  char sep = '\\';
  bool trailing = false;
  if (!last_component(remote_path_, name, sep, trailing)) {
    LOGE << "Failed to get path info";
    return false;
  }
  const std::string local_root = local_path();
  const std::u16string root = orvik::utf8_to_utf16(local_root);
  const char peer_separator = client_->peer_separator();
  // Every status query of the listing resolves beneath the folder, opened once.
  libquarn::file_access::Held_Root held(local_root);
  Own_Folders own = Own_Folders::of_this_program();
  // In a folder that holds the program's own folders, a link the pull makes could lead the items
  // listed below it into them: those items are refused.
  const bool guard_links = own.lie_in(local_root);
  Listed_Links links;
  std::vector<std::string> late_links;  // links listed after items below them

  // Rows are stored as the listing arrives, CHUNK at a time: nothing holds the whole listing.
  std::vector<File_Record> rows;
  bool stored = true;
  const auto store = [&] {
    if (rows.empty()) return true;
    if (!file_manager_->add_with_failures(rows)) {
      ORVIK_CHECK_FAILED(COMPONENT, " file_manager_->add_with_failures(records) != true");
      return stored = false;
    }
    rows.clear();
    return true;
  };
  const auto take = [&](libquarn::Directory_Entry& e) {
    held.next_entry();
    rows.push_back(listed_row(std::move(e), root, peer_separator, sep, own));
    File_Record& r = rows.back();
    if (guard_links && r.status != File_Status::FAIL) {
      std::string path = r.src;
      if (!path.empty() && path.back() == '/') path.pop_back();
      if (links.below_link(path)) {
        LOGW << "Job: " << id_ << ", refused a listed path below a link: " << orvik::quoted(r.src);
        refuse(r, BELOW_LINK);
      } else if (is_link_kind(r.info.entry.type) && links.add_link(path)) {
        late_links.push_back(path);
      }
    }
    return rows.size() < CHUNK || store();
  };

  std::uint32_t reason = 0;
  bool listed = false;
  std::optional<libquarn::Failure_Item> folder_unread;  // the peer could not read the folder it listed
  if (trailing) {
    listed = client_->list_dir(
        u"", true, true, reason,
        [&](std::vector<libquarn::Directory_Entry>& got) {
          if (reason != 0) return true;  // a refused listing: whatever the peer still streams is not taken
          for (auto& e : got)
            if (stopping_ || !take(e)) return false;
          return true;
        },
        [&](std::vector<libquarn::Failure_Item>& unread) {
          // It comes after every entry: the rows it fails are stored first.
          if (reason != 0) return true;
          return store() && (stored = fail_unread(unread, root, peer_separator, folder_unread));
        });
  } else {
    bool found = false;
    listed = client_->list_dir(
        u"", false, false, reason,
        [&](std::vector<libquarn::Directory_Entry>& got) {
          if (reason != 0 || found) return true;
          for (auto& e : got) {
            if (e.type != libquarn::FT_DIRECTORY && same_path(orvik::utf16_to_utf8(e.name), name)) {
              found = true;
              return take(e);
            }
          }
          return !stopping_;
        },
        // What the peer could not read beside the file tells nothing of the file; the file itself
        // unread is not found.
        [](std::vector<libquarn::Failure_Item>&) { return true; });
    if (listed && reason == 0 && !found) {
      LOGW << "Failed to found: " << name;
      not_listed(libquarn::Failure_Code::path_not_found, 0);
      return false;
    }
  }
  if (stopping_) return true;
  if (!stored) return false;
  if (!listed) {
    ORVIK_CHECK_FAILED(COMPONENT, trailing ? " client_->list_dir(\"\", true, true, reason, entries) != true"
                                           : " client_->list_dir(\"\", false, false, reason, tmp_entries) != true");
    return false;
  }
  if (reason != 0) {
    LOGW << "Failed to list_dir, id=" << id_ << ", reason: " << libquarn::failure_name(libquarn::Failure_Code(reason));
    not_listed(libquarn::Failure_Code(reason), 0);
    return false;
  }
  if (!store()) return false;
  if (folder_unread) {
    LOGW << "Job: " << id_ << ", the cloud desktop could not read the folder it listed";
    not_listed(folder_unread->code, folder_unread->native);
    return false;
  }
  for (const auto& link : late_links) {
    std::int64_t below = 0;
    if (!file_manager_->fail_below(link, libquarn::Role::source, libquarn::Failure_Code::open_failure, EXDEV,
                                   BELOW_LINK, below)) {
      ORVIK_CHECK_FAILED(COMPONENT, " file_manager_->fail_below() != true");
      return false;
    }
    LOGW << "Job: " << id_ << ", refused " << below << " listed path(s) below the link " << orvik::quoted(link);
  }
  // One path listed twice (a folder and a file of one name, say) would be written twice, the one
  // moving the other aside on every run: the later entry fails instead.
  std::int64_t repeated = 0;
  if (!file_manager_->fail_repeated_paths(libquarn::Role::source, libquarn::Failure_Code::open_failure, EEXIST,
                                          NAMED_TWICE, repeated)) {
    ORVIK_CHECK_FAILED(COMPONENT, " file_manager_->fail_repeated_paths() != true");
    return false;
  }
  if (repeated > 0) {
    LOGW << "Job: " << id_ << ", " << repeated << " listed path(s) named a second time";
  }
  return true;
}

void Reverse_Transfer::not_listed(libquarn::Failure_Code reason, std::uint64_t native) {
  std::string text;
  if (reason == libquarn::Failure_Code::path_not_found) {
    text = get_errmsg(frontend_error::not_found, remote_path_.c_str());
  } else if (reason == libquarn::Failure_Code::path_not_dir) {
    text = get_errmsg(frontend_error::not_folder, remote_path_.c_str());
  } else {
    text = get_errmsg(frontend_error::remote_unreadable, remote_path_.c_str());
    if (native != 0)
      text += "：" + failure_text(libquarn::Role::target, reason, static_cast<std::int64_t>(native), peer_os());
  }
  set_run_error(std::move(text));
}

bool Reverse_Transfer::fail_unread(const std::vector<libquarn::Failure_Item>& unread, const std::u16string& root,
                                   char peer_separator, std::optional<libquarn::Failure_Item>& folder_unread) {
  for (const auto& f : unread) {
    // What the peer could not read is unknown, never empty: its rows fail and nothing of it is
    // pulled, so that the instance does not finish with it missing.
    std::u16string full;
    if (f.path.empty()) {
      folder_unread = f;
      continue;
    }
    if (!libquarn::confined::join(root, f.path, full, false, peer_separator)) {
      LOGW << "Job: " << id_ << ", the cloud desktop told of an unread item outside the folder: "
           << orvik::quoted(as_written(orvik::utf8_to_utf16(f.path)));
      continue;
    }
    File_Record r;
    r.src = orvik::utf16_to_utf8(full);
    normalize_separators(r.src);
    r.dst = remote_path_;
    r.role = libquarn::Role::source;
    r.failureReason = f.code;
    r.failureCode = static_cast<std::int64_t>(f.native);
    const auto peer_os = static_cast<orvik_os::Os>(static_cast<std::uint8_t>(client_->peer_os_type()));
    r.errmsg = orvik_os::is_not_unicode(peer_os, static_cast<std::int64_t>(f.native))
                   ? NAME_NOT_UTF8
                   : UNREAD;
    r.info.entry.name = orvik::utf8_to_utf16(f.path);
    std::int64_t failed = 0;
    if (!file_manager_->fail_unread(r, failed)) {
      ORVIK_CHECK_FAILED(COMPONENT, " file_manager_->fail_unread() != true");
      return false;
    }
    LOGW << "Job: " << id_ << ", the cloud desktop could not read " << orvik::quoted(r.src) << ", reason: " << f.code
         << ", native_code: " << f.native << ": " << failed << " listed row(s) at or below it fail";
  }
  return true;
}

bool Reverse_Transfer::run_i() {
  if (!tune_src_path()) {
    ORVIK_CHECK_FAILED(COMPONENT, " tune_src_path() != true");
    return false;
  }
  if (!check_src_path()) {
    ORVIK_CHECK_FAILED(COMPONENT, " check_src_path() != true");
    return false;
  }
  progress_base_ = -1;
  receiving_ = true;
  std::string ip, key;
  int port = 0;
  if (!start_sync(ip, port, key)) {
    LOGE << "Failed to start_sync";
    return false;
  }
  if (!open_client(ip, port, key)) {
    ORVIK_CHECK_FAILED(COMPONENT, " open_client(ip, port, key) != true");
    return false;
  }
  if (!generate_flist()) {
    ORVIK_CHECK_FAILED(COMPONENT, " generate_flist() != true");
    return false;
  }
  bool fatal = false;
  while (!paused_ && !stopping_ && !fatal) {
    std::vector<File_Record> rows;
    std::unique_lock l(client_mutex_);
    if (!file_manager_->get(BATCH_ROWS, rows)) return false;
    if (rows.empty()) break;
    std::vector<libquarn::Gen_Info> entries;
    entries.reserve(rows.size());
    for (const auto& r : rows) entries.push_back(r.info);
    l.unlock();
    fatal = !batch_sync(rows, entries, true);
  }
  return stopping_ || paused_ || !fatal;
}
