/*
 * Lists folders and drives for browsing, removes trees and reads or writes small whole files. A
 * listing enters through list_dir, which turns exceptions of list_dir_i into an empty result; the
 * path "root" leads on to get_root_path, which builds on drive_roots. Removal goes through rm_rf,
 * which acts on the path rm_rf_target works out, after its checks. Failures mostly reach the
 * caller as an empty or false result, with the cause left to the log.
 */
#include "file_sync.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "exclude_filter.h"
#include "orvik/buffer.h"
#include "orvik/directory.h"
#include "orvik/file_io.h"
#include "orvik/log.h"
#include "orvik/time.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"
#include "orvik_os/files.h"
#include "platform.h"
#include "special_folders.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* COMPONENT = "src/file_sync";

// Looks at the item itself, so a link to a folder gives false, and so does a path that cannot be
// examined.
bool is_directory_no_follow(const std::string& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

}  // namespace

// An unreadable folder and an empty one look the same to the caller; call list_dir_i where the
// difference matters.
std::vector<Dir_Entry> list_dir(const std::string& path, bool show_hidden) {
  try {
    return list_dir_i(path, show_hidden);
  } catch (const std::exception& e) {
    LOGE << "Failed to list_dir: " << orvik::utf8_to_local(path) << ", e=" << e.what();
    return {};
  }
}

std::vector<Dir_Entry> list_dir_i(const std::string& path, bool show_hidden) {
  // A keyword, not a folder: it has no leading '/', so it cannot clash with an absolute path.
  if (path == "root") return get_root_path();
  const std::u16string folder = orvik::utf8_to_utf16(path);
  if (folder.empty()) return {};
  std::vector<Dir_Entry> out;
  const auto& filter = Exclude_Filter::instance();
  // Fetched once for the whole listing, since drive_roots walks the mount table and queries each
  // file system.
  const std::vector<std::u16string> drives = drive_roots();
  // A failed first read ends the listing with the reader's own warning.
  for (const orvik::File_Info& e : orvik::Directory_Iterator(folder)) {
    std::u16string joined = folder;
    // Only "/" or a path given with its slash ends in one already: "/" and "etc" make "/etc",
    // "/home" and "a" make "/home/a". The filter needs the full path, while the entry returned
    // carries just the name.
    if (joined.back() != u'/') joined.push_back(u'/');
    joined += e.name;
    if (filter.is_excluded(joined, drives)) continue;
    if (!show_hidden && (e.attributes & orvik::FILE_ATTRIBUTE_HIDDEN)) continue;
    // Links (reparse points), devices, FIFOs and sockets are never offered.
    if (e.attributes & orvik::FILE_ATTRIBUTE_REPARSE_POINT) continue;
    Dir_Entry d;
    if (e.type == orvik::file_type::directory_file) {
      // The trailing slash marks a folder in the name itself, as in the roots of get_root_path.
      d.path = e.name + u"/";
      d.type = "dir";
      d.space = "0";
    } else if (e.type == orvik::file_type::regular_file) {
      d.path = e.name;
      d.type = "file";
      d.space = std::to_string(e.size);
    } else {
      continue;
    }
    d.modifytime = orvik::to_local_time_text(e.mtime);
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<std::u16string> drive_roots() {
  std::vector<std::u16string> out{u"/"};
  for (const auto& m : app_os::mounts()) {
    // "/" heads the list from the start, so it is passed over here.
    if (m.target.empty() || m.target == "/" || m.target[0] != '/') continue;
    std::int64_t type = 0;
    int err = 0;
    // When the type cannot be read the mount counts as local, and then stays only if its source
    // lies under /dev/.
    bool remote = app_os::file_system_type(m.target, type, err) && app_os::is_network_file_system_type(type);
    // Real file systems only: block-device backed ones and network shares, mounted on a folder.
    if (!remote && m.source.rfind("/dev/", 0) != 0) continue;
    // A file system can also be mounted on a single file, which is no folder to browse.
    if (!is_directory_no_follow(m.target)) continue;
    const std::u16string root = orvik::utf8_to_utf16(m.target);
    // Several mounts stacked on one target give a single drive.
    if (!root.empty() && std::find(out.begin(), out.end(), root) == out.end()) out.push_back(root);
  }
  return out;
}

std::vector<Dir_Entry> get_root_path() {
  std::vector<Dir_Entry> out;
  for (const auto& root : drive_roots()) {
    std::u16string p = root;
    if (p.back() != u'/') p.push_back(u'/');
    out.push_back({p, is_remote_drive(root) ? "remote" : "drive", "", ""});
  }
  struct Named {
    app::Special_Folder id;
    const char* name;
  };
  const Named specials[] = {{app::Special_Folder::desktop, "desktop"},
                            {app::Special_Folder::documents, "documents"},
                            {app::Special_Folder::pictures, "pictures"},
                            {app::Special_Folder::music, "music"},
                            {app::Special_Folder::videos, "video"}};
  for (const auto& s : specials) {
    int err = 0;
    std::string p = app::special_folder_path(s.id, err);
    // A special folder that is a link or a plain file is dropped as well. err is set for the
    // warning below: ENOTDIR when something else is there, ENOENT when nothing is.
    if (!p.empty() && !is_directory_no_follow(p)) {
      std::error_code ec;
      err = fs::exists(fs::symlink_status(p, ec)) ? ENOTDIR : ENOENT;
      p.clear();
    }
    if (p.empty()) {
      LOGW << "Failed to get csidl: " << s.name << ", err=" << orvik_os::error_text(err);
      continue;
    }
    out.push_back({orvik::utf8_to_utf16(p + "/"), s.name, "", ""});
  }
  return out;
}

// Works for a path not created yet by climbing to its parents: for "/mnt/share/new/a" with "new"
// missing, it asks about "/mnt/share/new", then "/mnt/share", whose answer counts. If no level
// answers, the path is taken as local.
bool is_remote_drive(const std::u16string& wpath) {
  std::string p = orvik::utf16_to_utf8(wpath);
  if (p.empty()) return false;
  fs::path path(p);
  // The nearest existing folder names the file system.
  for (int guard = 0; guard < 4096; ++guard) {
    std::int64_t type = 0;
    int err = 0;
    if (app_os::file_system_type(path.string(), type, err)) return app_os::is_network_file_system_type(type);
    if (!path.has_relative_path() && !path.has_parent_path()) return false;
    fs::path parent = path.parent_path();
    // The parent of "/" is "/" itself and that of a relative "a" is empty; both end the climb.
    if (parent == path || parent.empty()) return false;
    path = parent;
  }
  return false;
}

std::u16string get_current_directory() {
  int err = 0;
  std::string dir = app_os::current_directory(err);
  if (dir.empty()) {
    LOGE << "Failed to GetCurrentDirectoryW, rc=0, error=" << err;
    return {};
  }
  return orvik::utf8_to_utf16(dir);
}

// Makes relative paths resolve against the folder of the executable, whatever folder the process
// was started from. It changes the state of the whole process.
bool set_current_directory_to_module() {
  int err = 0;
  std::string exe = app_os::executable_path(err);
  if (exe.empty()) {
    std::printf("Failed to GetModuleFileName, err=%d\n", err);
    std::fflush(stdout);
    return false;
  }
  size_t slash = exe.rfind('/');
  // An executable directly in the root, such as "/app", has its slash at 0, where substr would
  // give an empty folder.
  std::string dir = slash == 0 ? std::string("/") : exe.substr(0, slash);
  err = app_os::change_directory(dir);
  if (err != 0) {
    std::printf("Failed to SetCurrentDirectory, err=%d\n", err);
    std::fflush(stdout);
    return false;
  }
  return true;
}

std::string get_user_home_dir() { return {}; }

// The path rm_rf really works on. One trailing separator goes first, so "/" becomes empty and
// yields an empty result, which keeps the root from being named as a target.
std::string rm_rf_target(std::u16string path) {
  if (!path.empty() && (path.back() == u'/' || path.back() == u'\\')) path.pop_back();
  if (path.empty()) return {};
  return exclude_detail::parents_resolved(exclude_detail::normalise(orvik::utf16_to_utf8(path)));
}

// Returns nothing, so a refusal or a partial removal shows only in the log. The denied list and
// the mount check both come before remove_tree, as what it deletes cannot be brought back.
void rm_rf(std::u16string path) {
  if (!path.empty() && (path.back() == u'/' || path.back() == u'\\')) path.pop_back();
  if (path.empty()) return;
  std::string p = orvik::utf16_to_utf8(path);
  if (is_denied_path(path)) {
    LOGW << orvik::quoted(p) << " in denied list, not remove";
    return;
  }
  // Remove what the checks looked at: the normalised path (a final link is removed, not followed).
  const std::string normal = rm_rf_target(path);
  // One snapshot of the mounts serves both the check here and the removal, so the two judge by the
  // same table.
  const auto table = app_os::mounts();
  // A mounted file system is a drive: never emptied.
  if (app_os::is_mount_point(normal, table)) {
    LOGW << orvik::quoted(p) << " is a mount point, not remove";
    return;
  }
  app_os::Tree_Removal r;
  app_os::remove_tree(normal, table, r);
  // Items left on other file systems are reported even when the removal itself had no error.
  for (const auto& kept : r.kept) {
    LOGW << orvik::quoted(kept) << " is on another file system, not remove";
  }
  if (r.error != 0) {
    // The count in this line is a constant, the largest 64-bit value, as
    // std::filesystem::remove_all returns on error; the true number of items removed is in the
    // next message.
    LOGE << "Failed to remove_all, path: " << orvik::quoted(p) << ", error=" << r.error << ", already remove: "
         << static_cast<std::uint64_t>(-1);
    LOGE << "The removal of " << orvik::quoted(p) << " stopped at " << orvik::quoted(r.failed) << ", err="
         << orvik_os::error_text(r.error) << ", " << r.removed << " item(s) removed";
  }
}

// `out` is assigned only on success, so a caller's default survives a missing or refused file.
bool read_file(const std::u16string& wpath, std::string& out) {
  std::string p = orvik::utf16_to_utf8(wpath);
  // Only ENOENT is silent; any other lstat error goes on to the open, whose failure is logged.
  orvik_os::File_Status st;
  // A missing file is the first-run case: no record.
  if (p.empty() || orvik_os::lstat_path(p, st) == ENOENT) return false;
  orvik::File_Reader fr;
  if (!fr.open(wpath, orvik::Open_Mode::regular_only)) {
    // The item is not opened unless it is a regular file: say what it is.
    const int err = fr.error().value();
    const char* what = orvik_os::lstat_path(p, st) == 0
                           ? orvik::file_type_name(orvik::file_type_from_mode(st.mode))
                           : "unknown";
    LOGE << "Failed to read file: " << orvik::quoted(p) << ", err=" << orvik_os::error_text(err) << ", it is "
         << what;
    return false;
  }
  orvik::Buffer buf;
  if (!buf.expand(BYTES_PER_MB)) {
    ORVIK_CHECK_FAILED(COMPONENT, " buf.expand(orvik::BYTES_PER_MB) != true");
    return false;
  }
  if (!fr.read(buf)) {
    ORVIK_CHECK_FAILED(COMPONENT, " fr.read(buf) != true");
    return false;
  }
  // A length of exactly BYTES_PER_MB is refused too, because a full buffer does not show whether
  // the file ended there.
  if (buf.length >= BYTES_PER_MB) {
    LOGE << "Failed to read file: " << orvik::quoted(p) << ", err=too large";
    return false;
  }
  out.assign(reinterpret_cast<const char*>(buf.data + buf.offset), buf.length);
  return true;
}

bool write_file(const std::u16string& wpath, const std::string& data) {
  std::string p = orvik::utf16_to_utf8(wpath);
  // At most 1048575 bytes, which also keeps the size well within the std::int32_t that write takes
  // and returns.
  if (data.size() > 0xFFFFF) {
    LOGE << "Failed to write " << orvik::quoted(p) << ", err=too large, size=" << data.size();
    return false;
  }
  orvik::File_Writer fw;
  // A link, a folder, a FIFO or a device at the path is never written through.
  if (!fw.open(wpath, true, orvik::Open_Mode::regular_only)) {
    ORVIK_CHECK_FAILED(COMPONENT, " fw.open(p, true) != true");
    return false;
  }
  const std::int32_t rc = fw.write(data.data(), static_cast<std::int32_t>(data.size()));
  // A short write counts as a failure just as an error does.
  if (rc != static_cast<std::int32_t>(data.size())) {
    LOGE << "Failed to write, req=" << data.size() << ", rc=" << rc;
    return false;
  }
  return true;
}
