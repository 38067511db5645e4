#include "exclude_filter.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"
#include "special_folders.h"

namespace fs = std::filesystem;

namespace {

// Recycle bins and volume information folders of Windows-formatted drives mounted anywhere, and
// "!!!name" items at any depth (with their subtree when the name has no extension).
const char16_t* const PATTERNS[] = {
    uR"(^(.*/)?\$Recycle.Bin(/.*)?$)",
    uR"(^(.*/)?System Volume Information(/.*)?$)",
    uR"(^/([^/]+/)*!!!\w+(\.\w+|/.*)?$)",
};

// The system and program folders that browsing never shows, by the names messages use.
struct Excluded_Folder {
  const char* name;
  std::vector<const char16_t*> paths;
};
const std::vector<Excluded_Folder>& excluded_folders() {
  static const std::vector<Excluded_Folder> list = {
      {"windows", {u"/bin", u"/boot", u"/dev", u"/etc", u"/lib", u"/lib32", u"/lib64", u"/libx32", u"/proc", u"/run",
                   u"/sbin", u"/sys", u"/usr"}},
      {"program_files", {u"/opt"}},
      {"program_filesx86", {u"/usr/local"}},
  };
  return list;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool equal_nocase(const std::string& a, const std::string& b) { return a.size() == b.size() && lower(a) == lower(b); }

// `path` equals `folder` or lies below it.
bool at_or_below(const std::string& path, const std::string& folder) {
  if (folder == "/") return !path.empty() && path[0] == '/';
  if (path.size() < folder.size()) return false;
  if (!equal_nocase(path.substr(0, folder.size()), folder)) return false;
  return path.size() == folder.size() || path[folder.size()] == '/';
}

std::mutex g_denied_mutex;
std::vector<std::string> g_denied;  // normalised, and also resolved when that differs

const char* const TOP_LEVEL_FOLDERS[] = {"/bin",  "/boot",       "/dev",  "/etc",  "/home", "/lib", "/lib32",
                                         "/lib64", "/libx32",    "/lost+found", "/media", "/mnt",  "/opt", "/proc",
                                         "/root", "/run",        "/sbin", "/snap", "/srv",  "/sys", "/tmp",
                                         "/usr",  "/var"};

// The real path of a folder: every link resolved, the last part included (a missing tail kept).
std::string real_path(const std::string& normal) {
  if (normal.empty() || normal == "/") return normal;
  std::error_code ec;
  fs::path real = fs::weakly_canonical(fs::path(normal), ec);
  if (ec) return normal;
  return exclude_detail::normalise(real.string());
}

}  // namespace

namespace exclude_detail {
std::string normalise(const std::string& path) {
  if (path.empty()) return {};
  fs::path p(path);
  if (p.is_relative()) {
    std::error_code ec;
    p = fs::absolute(p, ec);
    if (ec) return {};
  }
  std::string s = p.lexically_normal().string();
  // lexically_normal keeps "//" at the start and a trailing '/'.
  std::string out;
  for (char c : s) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string parents_resolved(const std::string& normal) {
  // Links in the parent folders are resolved; the last part is not: a link itself is removed, not
  // followed.
  if (normal.empty() || normal == "/") return normal;
  fs::path p(normal);
  std::error_code ec;
  fs::path parent = fs::weakly_canonical(p.parent_path(), ec);
  if (ec) return normal;
  return normalise((parent / p.filename()).string());
}
}  // namespace exclude_detail

Exclude_Filter& Exclude_Filter::instance() {
  static Exclude_Filter* filter = new Exclude_Filter();
  return *filter;
}

void Exclude_Filter::init() {
  if (inited_) return;
  for (const char16_t* p : PATTERNS) patterns_.add(p);
  for (const auto& f : excluded_folders())
    for (const char16_t* p : f.paths) folders_.add(p);
  inited_ = true;
}

bool Exclude_Filter::is_excluded(const std::u16string& path) const { return is_excluded(path, {}); }

bool Exclude_Filter::is_excluded(const std::u16string& path, const std::vector<std::u16string>& drives) const {
  if (!inited_) return false;
  if (folders_.match(path)) {
    libquarn::Literal_Matcher on_drive(true, u'/');
    for (const auto& d : drives)
      if (d != u"/") on_drive.add(d);
    if (!on_drive.match(path)) return true;
  }
  return patterns_.match(path);
}

bool init_denied_list() {
  std::vector<std::string> list;
  auto add = [&](const std::string& p) {
    std::string n = exclude_detail::normalise(p);
    if (n.empty()) return;
    for (const std::string& form : {n, exclude_detail::parents_resolved(n), real_path(n)})
      if (std::find(list.begin(), list.end(), form) == list.end()) list.push_back(form);
  };
  add("/");
  for (const char* p : TOP_LEVEL_FOLDERS) add(p);
  using F = app::Special_Folder;
  const F folders[] = {F::home,    F::config, F::data,   F::state,     F::cache,     F::desktop,      F::documents,
                       F::download, F::music, F::pictures, F::videos, F::templates, F::public_share, F::program};
  for (const F f : folders) {
    int err = 0;
    std::string p = app::special_folder_path(f, err);
    if (p.empty()) {
      // The folder's number, as a shell folder id is written.
      std::ostringstream id;
      id << std::hex << static_cast<int>(f);
      LOGW << "Failed to get csidl: 0x" << id.str() << ", err=" << orvik_os::error_text(err);
      continue;
    }
    add(p);
  }
  std::lock_guard<std::mutex> lock(g_denied_mutex);
  g_denied = std::move(list);
  return true;
}

std::vector<std::string> denied_list() {
  std::lock_guard<std::mutex> lock(g_denied_mutex);
  return g_denied;
}

bool is_denied_path(const std::u16string& wpath) {
  std::string path = orvik::utf16_to_utf8(wpath);
  std::string normal = exclude_detail::normalise(path);
  if (normal.empty()) return !wpath.empty();  // unconvertible text is never deleted
  if (normal == "/") return true;
  auto denied = denied_list();
  for (const std::string& form : {normal, exclude_detail::parents_resolved(normal)}) {
    if (form == "/") return true;
    for (const auto& d : denied)
      if (at_or_below(d, form)) return true;  // the path is a denied folder or lies above one
  }
  return false;
}
