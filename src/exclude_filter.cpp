#include "exclude_filter.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include <boost/regex.hpp>

#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"
#include "special_folders.h"

namespace fs = std::filesystem;

namespace {

// Recycle bins and volume information folders of Windows-formatted drives mounted anywhere, and
// "!!!name" items at any depth (with their subtree when the name has no extension).
const char* const PATTERNS[] = {
    R"(^(.*/)?\$Recycle.Bin(/.*)?$)",
    R"(^(.*/)?System Volume Information(/.*)?$)",
    R"(^/([^/]+/)*!!!\w+(\.\w+|/.*)?$)",
};

const std::vector<boost::regex>& patterns() {
  static const std::vector<boost::regex> list = [] {
    std::vector<boost::regex> v;
    for (const char* p : PATTERNS) v.emplace_back(p, boost::regex::ECMAScript | boost::regex::icase);
    return v;
  }();
  return list;
}

// The system and program folders that browsing never shows, by the names messages use.
struct Excluded_Folder {
  const char* name;
  std::vector<const char*> paths;
};
const std::vector<Excluded_Folder>& excluded_folders() {
  static const std::vector<Excluded_Folder> list = {
      {"windows", {"/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/libx32", "/proc", "/run", "/sbin",
                   "/sys", "/usr"}},
      {"program_files", {"/opt"}},
      {"program_filesx86", {"/usr/local"}},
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

std::string resolved(const std::string& normal) {
  // Resolve links in the parent folders (not in the last part: a link itself is removed, not followed).
  if (normal.empty() || normal == "/") return normal;
  fs::path p(normal);
  std::error_code ec;
  fs::path parent = fs::weakly_canonical(p.parent_path(), ec);
  if (ec) return normal;
  return exclude_detail::normalise((parent / p.filename()).string());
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
}  // namespace exclude_detail

Exclude_Filter& Exclude_Filter::instance() {
  static Exclude_Filter* filter = new Exclude_Filter();
  return *filter;
}

void Exclude_Filter::init() {
  patterns();
  folders_.clear();
  for (const auto& f : excluded_folders())
    for (const char* p : f.paths) folders_.push_back(p);
  inited_ = true;
}

bool Exclude_Filter::is_excluded(const std::u16string& path) const { return is_excluded_utf8(orvik::utf16_to_utf8(path)); }

bool Exclude_Filter::is_excluded_utf8(const std::string& path) const {
  if (!inited_) return false;
  for (const auto& f : folders_)
    if (at_or_below(path, f)) return true;
  for (const auto& re : patterns()) {
    try {
      if (boost::regex_match(path, re)) return true;
    } catch (const std::exception&) {
      // A path too complex for the matcher is not excluded.
    }
  }
  return false;
}

bool init_denied_list() {
  std::vector<std::string> list;
  auto add = [&](const std::string& p) {
    std::string n = exclude_detail::normalise(p);
    if (n.empty()) return;
    for (const std::string& form : {n, resolved(n)})
      if (std::find(list.begin(), list.end(), form) == list.end()) list.push_back(form);
  };
  add("/");
  for (const char* p : TOP_LEVEL_FOLDERS) add(p);
  struct Named {
    app::Special_Folder id;
    const char* name;
  };
  const Named folders[] = {
      {app::Special_Folder::home, "home"},         {app::Special_Folder::config, "config"},
      {app::Special_Folder::data, "data"},         {app::Special_Folder::state, "state"},
      {app::Special_Folder::cache, "cache"},       {app::Special_Folder::desktop, "desktop"},
      {app::Special_Folder::documents, "documents"}, {app::Special_Folder::download, "download"},
      {app::Special_Folder::music, "music"},       {app::Special_Folder::pictures, "pictures"},
      {app::Special_Folder::videos, "videos"},     {app::Special_Folder::templates, "templates"},
      {app::Special_Folder::public_share, "public_share"}, {app::Special_Folder::program, "program"},
  };
  for (const auto& f : folders) {
    int err = 0;
    std::string p = app::special_folder_path(f.id, err);
    if (p.empty()) {
      LOGW << "Failed to get csidl: " << f.name << ", err=" << orvik_os::error_text(err);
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
  for (const std::string& form : {normal, resolved(normal)}) {
    if (form == "/") return true;
    for (const auto& d : denied)
      if (at_or_below(d, form)) return true;  // the path is a denied folder or lies above one
  }
  return false;
}
