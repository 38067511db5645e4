#include "file_sync.h"

#include <cstdio>
#include <ctime>
#include <filesystem>

#include "exclude_filter.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"
#include "platform.h"
#include "special_folders.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* COMPONENT = "src/file_sync";

std::string local_time_text(fs::file_time_type t) {
  auto sys = std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(t));
  std::time_t secs = std::chrono::system_clock::to_time_t(sys);
  std::tm tm{};
  if (!localtime_r(&secs, &tm)) return {};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%d/%d/%d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min);
  return buf;
}

bool is_directory_no_follow(const std::string& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

}  // namespace

std::vector<Dir_Entry> list_dir(const std::string& path, bool show_hidden) {
  try {
    return list_dir_i(path, show_hidden);
  } catch (const std::exception& e) {
    LOGE << "Failed to list_dir: " << orvik::utf8_to_local(path) << ", e=" << e.what();
    return {};
  }
}

std::vector<Dir_Entry> list_dir_i(const std::string& path, bool show_hidden) {
  if (path == "root") return get_root_path();
  if (orvik::utf8_to_utf16(path).empty()) return {};
  std::vector<Dir_Entry> out;
  std::error_code ec;
  fs::directory_iterator it(fs::path(path), ec);
  if (ec) {
    LOGW << "Failed to open directory " << orvik::quoted(path) << ", err=" << orvik_os::error_text(ec.value());
    return out;
  }
  const auto& filter = Exclude_Filter::instance();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    std::string joined = path;
    if (joined.empty() || joined.back() != '/') joined.push_back('/');
    joined += name;
    if (filter.is_excluded_utf8(joined)) continue;
    if (!show_hidden && !name.empty() && name[0] == '.') continue;
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec) continue;
    Dir_Entry e;
    if (st.type() == fs::file_type::directory) {
      e.path = orvik::utf8_to_utf16(name + "/");
      e.type = "dir";
      e.space = "0";
    } else if (st.type() == fs::file_type::regular) {
      e.path = orvik::utf8_to_utf16(name);
      e.type = "file";
      auto size = it->file_size(sec);
      e.space = std::to_string(sec ? 0 : size);
    } else {
      continue;  // links are reparse points here, and devices, FIFOs and sockets are never offered
    }
    if (e.path.empty()) continue;
    auto mtime = it->last_write_time(sec);
    if (!sec) e.modifytime = local_time_text(mtime);
    out.push_back(std::move(e));
  }
  if (ec) {
    LOGW << "Failed to read directory " << orvik::quoted(path) << ", err=" << orvik_os::error_text(ec.value());
  }
  return out;
}

std::vector<Dir_Entry> get_root_path() {
  std::vector<Dir_Entry> out;
  auto add_drive = [&](const std::string& root) {
    std::string p = root;
    if (p.back() != '/') p.push_back('/');
    for (const auto& e : out)
      if (e.path == orvik::utf8_to_utf16(p)) return;
    out.push_back({orvik::utf8_to_utf16(p), is_remote_drive(orvik::utf8_to_utf16(root)) ? "remote" : "drive", "", ""});
  };
  add_drive("/");
  for (const auto& m : app_os::mounts()) {
    if (m.target.empty() || m.target == "/" || m.target[0] != '/') continue;
    std::int64_t type = 0;
    int err = 0;
    bool remote = app_os::file_system_type(m.target, type, err) && app_os::is_network_file_system_type(type);
    // Real file systems only: block-device backed ones and network shares, mounted on a folder.
    if (!remote && m.source.rfind("/dev/", 0) != 0) continue;
    if (!is_directory_no_follow(m.target)) continue;
    add_drive(m.target);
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

bool set_current_directory_to_module() {
  int err = 0;
  std::string exe = app_os::executable_path(err);
  if (exe.empty()) {
    std::printf("Failed to GetModuleFileName, err=%d\n", err);
    std::fflush(stdout);
    return false;
  }
  size_t slash = exe.rfind('/');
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

void rm_rf(std::u16string path) {
  if (!path.empty() && (path.back() == u'/' || path.back() == u'\\')) path.pop_back();
  if (path.empty()) return;
  std::string p = orvik::utf16_to_utf8(path);
  if (is_denied_path(path)) {
    LOGW << orvik::quoted(p) << " in denied list, not remove";
    return;
  }
  // Remove what the checks looked at: the normalised path (a final link is removed, not followed).
  std::string normal = exclude_detail::normalise(p);
  std::error_code ec;
  std::uintmax_t n = fs::remove_all(fs::path(normal), ec);
  if (ec) {
    LOGE << "Failed to remove_all, path: " << orvik::quoted(p) << ", error=" << ec.value()
         << ", already remove: " << static_cast<std::uint64_t>(n);
  }
}

bool read_file(const std::u16string& wpath, std::string& out) {
  std::string p = orvik::utf16_to_utf8(wpath);
  std::error_code ec;
  if (p.empty() || fs::symlink_status(p, ec).type() != fs::file_type::regular) return false;
  std::FILE* f = std::fopen(p.c_str(), "rbe");
  if (!f) {
    LOGE << "Failed to open " << orvik::quoted(p) << ", err=" << orvik_os::error_text(orvik_os::last_error());
    return false;
  }
  std::string buf(BYTES_PER_MB, '\0');
  size_t n = std::fread(buf.data(), 1, buf.size(), f);
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    ORVIK_CHECK_FAILED(COMPONENT, " fr.read(buf) != true");
    return false;
  }
  if (n >= BYTES_PER_MB) {
    LOGE << "Failed to read file: " << orvik::quoted(p) << ", err=too large";
    return false;
  }
  buf.resize(n);
  out = std::move(buf);
  return true;
}

bool write_file(const std::u16string& wpath, const std::string& data) {
  std::string p = orvik::utf16_to_utf8(wpath);
  if (data.size() > 0xFFFFF) {
    LOGE << "Failed to write " << orvik::quoted(p) << ", err=too large, size=" << data.size();
    return false;
  }
  bool open_failed = false;
  int err = 0;
  long long rc = p.empty() ? -1 : app_os::write_whole_file_nofollow(p, data, open_failed, err);
  if (p.empty() || open_failed) {
    ORVIK_CHECK_FAILED(COMPONENT, " fw.open(p, true) != true");
    return false;
  }
  if (rc != static_cast<long long>(data.size())) {
    LOGE << "Failed to write, req=" << data.size() << ", rc=" << rc;
    return false;
  }
  return true;
}
