// The names a watched folder holds of each file that has more than one (hard links): what the first
// listing found, and names seen made since. A change written through one name is told only under
// that name; the others are found here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class Link_Names {
public:
  struct File_Id {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const File_Id&, const File_Id&) = default;
  };

  // `rel` (relative to the watched folder) names the file `id`, which has more than one name.
  void add(const std::string& rel, const File_Id& id);
  // `rel` names no such file any more, nor does anything below it (a name moved away is learnt again
  // where it is seen next).
  void forget(const std::string& rel);
  // The other names known of the file `id`, `rel` aside, in name order.
  std::vector<std::string> others(const File_Id& id, const std::string& rel) const;
  bool empty() const { return file_of_.empty(); }
  void clear();

private:
  struct Hash {
    std::size_t operator()(const File_Id& id) const noexcept {
      return std::hash<std::uint64_t>()(id.inode) ^ (std::hash<std::uint64_t>()(id.device) << 1);
    }
  };

  std::unordered_map<File_Id, std::set<std::string>, Hash> names_;
  std::map<std::string, File_Id> file_of_;  // ordered: a folder's names lie together
};
