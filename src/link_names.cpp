/*
 * Keeps two maps in step, one from name to file and one from file to its set of names, so a name
 * belongs to one file at a time and a file left without names has no entry.
 */
#include "link_names.h"

void Link_Names::add(const std::string& rel, const File_Id& id) {
  const auto [it, added] = file_of_.emplace(rel, id);
  if (!added) {
    if (it->second == id) return;
    // Another file at that name now.
    auto& old = names_[it->second];
    old.erase(rel);
    if (old.empty()) names_.erase(it->second);
    it->second = id;
  }
  names_[id].insert(rel);
}

void Link_Names::forget(const std::string& rel) {
  if (file_of_.empty()) return;
  const auto forget_one = [&](std::map<std::string, File_Id>::iterator it) {
    auto& names = names_[it->second];
    names.erase(it->first);
    if (names.empty()) names_.erase(it->second);
    return file_of_.erase(it);
  };
  if (const auto it = file_of_.find(rel); it != file_of_.end()) forget_one(it);
  // The slash limits the range to what lies below the name: for "a", "a/x" goes, while "ab" and
  // "a-b" stay. The map's order puts these names together, so the loop stops at the first
  // mismatch.
  const std::string prefix = rel + "/";
  for (auto it = file_of_.lower_bound(prefix); it != file_of_.end() && it->first.compare(0, prefix.size(), prefix) == 0;)
    it = forget_one(it);
}

std::vector<std::string> Link_Names::others(const File_Id& id, const std::string& rel) const {
  std::vector<std::string> out;
  const auto it = names_.find(id);
  if (it == names_.end()) return out;
  for (const auto& n : it->second)
    if (n != rel) out.push_back(n);
  return out;
}

void Link_Names::clear() {
  names_.clear();
  file_of_.clear();
}
