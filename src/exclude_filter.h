// Guards over the local file system: the folders never offered to the user for browsing, and the
// folders that may never be deleted.
#pragma once

#include <string>
#include <vector>

class Exclude_Filter {
public:
  // The singleton; never destroyed.
  static Exclude_Filter& instance();

  // Fills the patterns and the excluded system folders. Called once at start-up.
  void init();
  // True when the (UTF-16) path is, or lies below, an excluded folder, or matches a pattern.
  bool is_excluded(const std::u16string& path) const;
  bool is_excluded_utf8(const std::string& path) const;

private:
  bool inited_ = false;
  std::vector<std::string> folders_;   // matched case-insensitively, with their subtrees
};

// Fills the denied-folder list: "/", the top-level system folders, the home folder, the XDG user,
// configuration and data folders, and the program's own folder. Always true.
bool init_denied_list();
// The denied list as filled (normalised absolute paths).
std::vector<std::string> denied_list();
// True when the path, once normalised (absolute, no "." / ".." parts, no repeated or trailing
// separators; also with its parent folders' links resolved) is a denied folder or lies above one.
bool is_denied_path(const std::u16string& path);

namespace exclude_detail {
// The normalised absolute form used by the checks ("" for an empty path).
std::string normalise(const std::string& path);
}  // namespace exclude_detail
