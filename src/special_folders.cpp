/*
 * Answers each request from the environment as it stands at the time of the call; no result is
 * cached here. special_folder_path picks the rule: base_dir for the XDG base folders, and user_dir
 * for the user's named ones, which in turn asks base_dir where user-dirs.dirs lies. Both helpers
 * set err on each way out, 0 on success and ENOENT together with an empty string when no home
 * folder is known.
 */
#include "special_folders.h"

#include <cerrno>
#include <fstream>

#include "platform.h"

namespace app {
namespace {

// A lone "/" is kept, since stripping it would leave the empty string that stands for failure;
// "/a//" becomes "/a".
std::string strip_trailing_separators(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// $VAR when it holds an absolute path, else home + fallback.
std::string base_dir(const char* var, const char* fallback, int& err) {
  std::string v = app_os::env(var);
  // A relative value counts as unset, as the XDG base directory specification asks.
  if (!v.empty() && v[0] == '/') {
    err = 0;
    return strip_trailing_separators(v);
  }
  std::string home = app_os::home_directory();
  if (home.empty()) {
    err = ENOENT;
    return {};
  }
  err = 0;
  return strip_trailing_separators(home) + "/" + fallback;
}

// One entry of user-dirs.dirs: XDG_<NAME>_DIR="$HOME/Folder" or an absolute path.
std::string user_dir(const char* key, const char* fallback, int& err) {
  std::string home = app_os::home_directory();
  if (home.empty()) {
    err = ENOENT;
    return {};
  }
  home = strip_trailing_separators(home);
  // A separate error variable: trouble in finding the config folder only means that the fallback
  // is used, and is not reported to the caller.
  int cerr = 0;
  std::string config = base_dir("XDG_CONFIG_HOME", ".config", cerr);
  std::string value;
  if (!config.empty()) {
    std::ifstream in(config + "/user-dirs.dirs");
    std::string line;
    const std::string want = std::string("XDG_") + key + "_DIR=";
    while (std::getline(in, line)) {
      size_t b = line.find_first_not_of(" \t");
      if (b == std::string::npos || line[b] == '#') continue;
      if (line.compare(b, want.size(), want) != 0) continue;
      std::string v = line.substr(b + want.size());
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.pop_back();
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      // With home "/home/u", "$HOME/Music" becomes "/home/u/Music".
      if (v.rfind("$HOME", 0) == 0) v = home + v.substr(5);
      // The loop goes on after a match, so the last usable line wins; a relative value leaves an
      // earlier match in place.
      if (!v.empty() && v[0] == '/') value = strip_trailing_separators(v);
    }
  }
  err = 0;
  if (!value.empty()) return value;
  return home + "/" + fallback;
}

}  // namespace

std::string special_folder_path(Special_Folder f, int& err) {
  switch (f) {
    case Special_Folder::home: {
      std::string h = app_os::home_directory();
      err = h.empty() ? ENOENT : 0;
      return strip_trailing_separators(h);
    }
    case Special_Folder::config: return base_dir("XDG_CONFIG_HOME", ".config", err);
    case Special_Folder::data: return base_dir("XDG_DATA_HOME", ".local/share", err);
    case Special_Folder::state: return base_dir("XDG_STATE_HOME", ".local/state", err);
    case Special_Folder::cache: return base_dir("XDG_CACHE_HOME", ".cache", err);
    case Special_Folder::desktop: return user_dir("DESKTOP", "Desktop", err);
    case Special_Folder::documents: return user_dir("DOCUMENTS", "Documents", err);
    case Special_Folder::download: return user_dir("DOWNLOAD", "Downloads", err);
    case Special_Folder::music: return user_dir("MUSIC", "Music", err);
    case Special_Folder::pictures: return user_dir("PICTURES", "Pictures", err);
    case Special_Folder::videos: return user_dir("VIDEOS", "Videos", err);
    case Special_Folder::templates: return user_dir("TEMPLATES", "Templates", err);
    case Special_Folder::public_share: return user_dir("PUBLICSHARE", "Public", err);
    case Special_Folder::program: {
      std::string exe = app_os::executable_path(err);
      if (exe.empty()) return {};
      size_t slash = exe.rfind('/');
      // "/opt/app/tool" gives "/opt/app"; for "/tool" the slash is at 0 and the cut would be
      // empty, hence the root.
      return slash == 0 ? std::string("/") : exe.substr(0, slash);
    }
  }
  // Reached only by a value that is none of the enumerators.
  err = EINVAL;
  return {};
}

}  // namespace app
