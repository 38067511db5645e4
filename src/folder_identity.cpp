#include "folder_identity.h"

#include <algorithm>

#include <boost/filesystem.hpp>

#include "libquarn/file_status.h"
#include "orvik/text.h"
#include "file_system_name.h"
#include "platform.h"

std::optional<Sent_Item> first_missing(const std::string& root, const std::vector<Sent_Item>& sent) {
  for (const auto& item : sent) {
    boost::filesystem::file_status st;
    if (!libquarn::query_file_status(orvik::utf8_to_utf16(root + item.path), st) ||
        (st.type() == boost::filesystem::directory_file) != item.dir)
      return item;
  }
  return std::nullopt;
}

namespace {

bool same_file_system(const Folder_Identity& recorded, const Folder_Identity& now) {
  return !recorded.name.empty() && !now.name.empty() ? recorded.name == now.name
                                                     : recorded.file_system == now.file_system;
}

}  // namespace

bool same_folder(const Folder_Identity& recorded, const Folder_Identity& now) {
  return same_file_system(recorded, now) && (!recorded.inode || !now.inode || recorded.inode == now.inode) &&
         (!recorded.birth || !now.birth || recorded.birth == now.birth);
}

bool reaches(const std::string& rel, const std::map<std::string, bool>& folders) {
  if (at_or_below(rel, folders)) return true;
  const std::string prefix = rel + "/";
  const auto it = folders.lower_bound(prefix);
  return it != folders.end() && it->first.rfind(prefix, 0) == 0;
}

Mounts_Below mounts_below(const std::string& root, Mounts_Below* files) {
  Mounts_Below out;
  if (files != nullptr) files->clear();
  // The mount table names folders with every link resolved.
  int err = 0;
  const std::string resolved = app_os::resolved_path(root, err);
  if (resolved.empty()) return out;
  const std::string prefix = resolved == "/" ? resolved : resolved + "/";
  std::unordered_map<std::string, std::uint64_t> parent;  // of the topmost mount at each folder
  for (const auto& m : app_os::mounts()) {
    if (m.target.size() <= prefix.size() || m.target.compare(0, prefix.size(), prefix) != 0) continue;
    std::string rel = m.target.substr(prefix.size());
    // Stacked at one folder, the one mounted on the other hides it.
    if (out.count(rel) != 0 && parent[rel] == m.id) continue;
    out[rel] = {m.id, m.device};
    parent[rel] = m.parent;
  }
  // A file bound over a file is no folder: compared as any file, not by the identity rules.
  for (auto it = out.begin(); it != out.end();) {
    if (app_os::is_folder_or_unseen(prefix + it->first)) {
      ++it;
      continue;
    }
    if (files != nullptr) files->insert(*it);
    it = out.erase(it);
  }
  return out;
}

Folder_Check::Folder_Check(const std::string& root, const std::vector<Folder_Identity>& recorded)
    : root_(root), legacy_(recorded.empty()) {
  if (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  for (const auto& id : recorded) recorded_.emplace(id.path, id);
  mounted_ = mounts_below(root_, &file_mounts_);
}

bool Folder_Check::judged_below(const std::string& rel, std::string& where) {
  where.clear();
  std::size_t end = 0;
  do {
    end = rel.find('/', end);
    const std::string folder = rel.substr(0, end);
    // A file system recorded there must still be the one; one mounted there since hides what
    // the folder held (a table without records predates them: nothing to compare).
    const bool differs = recorded_.count(folder) != 0 ? !same(folder) : !legacy_ && mounted_.count(folder) != 0;
    if (differs) {
      where = folder;
      return false;
    }
    if (end != std::string::npos) ++end;
  } while (end != std::string::npos);
  const std::string prefix = rel + "/";
  for (auto it = recorded_.lower_bound(prefix); it != recorded_.end() && it->first.rfind(prefix, 0) == 0; ++it) {
    if (!same(it->first)) {
      where = it->first;
      return false;
    }
  }
  return true;
}

bool Folder_Check::current(const std::map<std::string, bool>& unknown, std::vector<Folder_Identity>& out) const {
  out.clear();
  Folder_Identity root;
  if (!identity_of("", root)) return false;
  // The watched folder out of sight keeps what was recorded of it.
  if (const auto it = recorded_.find(""); it != recorded_.end() && unknown.count("") != 0) root = it->second;
  out.push_back(root);
  for (const auto& [rel, seen] : mounted_) {
    Folder_Identity id;
    if (!at_or_below(rel, unknown) && identity_of(rel, id)) out.push_back(id);
  }
  for (const auto& [rel, id] : recorded_)
    if (!rel.empty() && at_or_below(rel, unknown)) out.push_back(id);
  sort_by_path(out);
  return true;
}

bool Folder_Check::identity_of(const std::string& rel, Folder_Identity& id, bool* distinct, bool* mounted) const {
  id.path = rel;
  app_os::Folder_Id now;
  if (app_os::folder_identity(path_of(rel), now) != 0) return false;
  if (distinct != nullptr) *distinct = now.distinct;
  if (mounted != nullptr) *mounted = now.mount_root ? *now.mount_root : mounted_at(rel);
  id.file_system = now.file_system;
  id.name = std::move(now.name);
  id.inode = now.inode;
  id.birth = now.birth;
  return true;
}

bool Folder_Check::same(const std::string& rel) {
  const auto it = recorded_.find(rel);
  if (it == recorded_.end()) return true;
  const auto seen = same_.find(rel);
  if (seen != same_.end()) return seen->second;
  Folder_Identity now;
  const bool s = identity_of(rel, now) && same_folder(it->second, now);
  same_.emplace(rel, s);
  return s;
}

bool Folder_Check::mounted_at(const std::string& rel) const {
  if (!rel.empty()) return mounted(rel);
  int err = 0;
  const std::string resolved = app_os::resolved_path(root_, err);
  const auto table = app_os::mounts();
  return !resolved.empty() &&
         std::any_of(table.begin(), table.end(), [&resolved](const auto& m) { return m.target == resolved; });
}

bool Folder_Check::mounted_again(const std::string& rel, Folder_Identity& now) const {
  const auto it = recorded_.find(rel);
  bool mounted = false;
  return it != recorded_.end() && app_os::names_a_mount_only(it->second.name) &&
         identity_of(rel, now, nullptr, &mounted) && mounted_again(rel, now, mounted);
}

bool Folder_Check::mounted_again(const std::string& rel, const Folder_Identity& now, bool mounted) const {
  const auto it = recorded_.find(rel);
  if (it == recorded_.end() || !app_os::names_a_mount_only(it->second.name) || same_file_system(it->second, now))
    return false;
  // Where nothing is mounted, the folder left there is the one below the mount point, not the file
  // system back; the watched folder may also lie below the mount point of one named by nothing.
  return mounted || (rel.empty() && app_os::names_a_mount_only(now.name));
}

bool Folder_Check::another_file_system(const std::string& rel) const {
  const auto it = recorded_.find(rel);
  // Nothing recorded there: what lay there was on the file system above, hidden by one mounted since.
  if (it == recorded_.end()) return !legacy_ && !rel.empty() && mounted(rel);
  Folder_Identity now;
  bool mounted = false;
  return identity_of(rel, now, nullptr, &mounted) && !same_file_system(it->second, now) && mounted;
}

void sort_by_path(std::vector<Folder_Identity>& identities) {
  std::sort(identities.begin(), identities.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
}

bool record_identities(File_Manager& fm, const Folder_Check& check, const std::map<std::string, bool>& unknown,
                       std::vector<Folder_Identity>& recorded) {
  std::vector<Folder_Identity> now;
  if (!check.current(unknown, now)) return false;
  if (now == recorded) return true;
  if (!fm.set_folder_identities(now)) return false;
  recorded = std::move(now);
  return true;
}
