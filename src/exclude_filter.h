// Guards over the local file system: the folders never offered to the user for browsing, and the
// folders that may never be deleted.
#pragma once

#include <string>
#include <vector>

#include "libquarn/literal_matcher.h"
#include "orvik/regex_matcher.h"

class Exclude_Filter {
public:
  // The singleton; never destroyed.
  static Exclude_Filter& instance();

  // Fills the patterns and the excluded system folders. Called once at start-up, before any
  // concurrent use; afterwards the filter is only read.
  void init();
  // True when the path is, or lies below, an excluded system folder, or matches a pattern.
  bool is_excluded(const std::u16string& path) const;
  // The same, but a path at or below one of `drives` (mounted file systems the "root" listing
  // names, such as a removable drive under /run/media) is not excluded by the system folders.
  bool is_excluded(const std::u16string& path, const std::vector<std::u16string>& drives) const;

private:
  bool inited_ = false;
  libquarn::Literal_Matcher folders_{false, u'/'};  // case-insensitive, with their subtrees
  orvik::Regex_Matcher patterns_{false};            // case-insensitive whole-path patterns
};

// Fills the denied-folder list: "/", the top-level system folders, the home folder, the XDG user,
// configuration and data folders, and the program's own folder, each also by its real path (links
// resolved). Always true.
bool init_denied_list();
// The denied list as filled (normalised absolute paths, and the real path where it differs).
std::vector<std::string> denied_list();
// True when the path, once normalised (absolute, no "." / ".." parts, no repeated or trailing
// separators; also with its parent folders' links resolved) is a denied folder or lies above one.
bool is_denied_path(const std::u16string& path);

namespace exclude_detail {
// The normalised absolute form used by the checks ("" for an empty path).
std::string normalise(const std::string& path);
// The normalised form with the links of its parent folders resolved (a final link is kept: it is
// what a removal removes).
std::string parents_resolved(const std::string& normal);
}  // namespace exclude_detail
