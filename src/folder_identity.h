// What counts as the same folder for a real-time instance: the watched folder and each file system
// mounted below it are recorded by identity with the instance's rows, and an item found gone is
// taken as removed only where those folders are still the ones recorded. Anywhere else what lay
// there is out of sight (its file system went away, another one took its place, the folder was
// replaced): unknown, never gone.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "file_manager.h"

using Folder_Identity = File_Manager::Folder_Identity;

// Whether `rel` or a folder above it is one of `paths` (the empty path: the root).
template <typename Paths>
bool at_or_below(std::string rel, const Paths& paths) {
  if (paths.empty()) return false;
  for (;;) {
    if (paths.count(rel) != 0) return true;
    if (rel.empty()) return false;
    const auto slash = rel.rfind('/');
    rel.resize(slash == std::string::npos ? 0 : slash);
  }
}

// Whether the folder seen `now` is the one `recorded`: on the same file system (by its name where
// both have one, else by its id), with the same inode and born at the same time (a folder deleted
// and made anew may be given the same inode number), each where both have one. A record written
// before names were kept compares by the id, and is written again with the name once judged the same.
bool same_folder(const Folder_Identity& recorded, const Folder_Identity& now);

// An item sent from a folder: its path relative to the watched folder and whether it is a folder.
struct Sent_Item {
  std::string path;
  bool dir = false;
};
// A folder under another identity than the one recorded is still the folder its items were sent
// from when it holds every one of them, by name and kind (as the watched folder restored from a
// copy). The first of `sent` that is not there below `root` (ending with a separator) as the kind it
// was sent as (one that cannot be looked at is not there); none when all are.
std::optional<Sent_Item> first_missing(const std::string& root, const std::vector<Sent_Item>& sent);

// Whether removing `rel` would reach one of `folders`: it lies at or below one, or one lies below it.
bool reaches(const std::string& rel, const std::map<std::string, bool>& folders);

// A file system mounted below the watched folder, told apart from another mounted at the same folder
// by what it is: the mount (whose id stays with it while it is mounted, wherever a rename above
// takes its folder) and what it mounts.
struct Mount_Seen {
  std::uint64_t id = 0;
  std::uint64_t device = 0;
  bool operator==(const Mount_Seen&) const = default;
};
// Keyed by the folder where it is mounted, relative to the watched folder.
using Mounts_Below = std::unordered_map<std::string, Mount_Seen>;

// The folders below `root` where a file system is mounted now, each with the topmost mount there. A
// file bound over a file is none of them; `files`, when given, gets those.
Mounts_Below mounts_below(const std::string& root, Mounts_Below* files = nullptr);

// The watched folder and the file systems mounted below it as they are now, against what was
// recorded of them when the rows were written.
class Folder_Check {
public:
  Folder_Check(const std::string& root, const std::vector<Folder_Identity>& recorded);

  // The watched folder is the one recorded (or nothing was recorded yet).
  bool root_same() { return same(""); }

  // Whether an item found gone (or of another kind) at `rel` is known to be so: its folders are
  // the ones on the file systems its rows were written from, and so is every file system recorded
  // below it (its removal would take what they held). False, with `where` the first folder that is
  // not ("" for the watched folder itself).
  bool judged(const std::string& rel, std::string& where) {
    where.clear();
    return root_same() && judged_below(rel, where);
  }
  // The same for the file systems below the watched folder alone: while the instance runs, the
  // folder itself is the monitor's to follow (deleted, moved or replaced, it is reported lost).
  bool judged_below(const std::string& rel, std::string& where);

  bool mounted(const std::string& rel) const { return mounted_.count(rel) != 0; }
  const Mounts_Below& mounts() const { return mounted_; }
  // The file mounts below the folder as the check found them.
  const Mounts_Below& file_mounts() const { return file_mounts_; }
  // The identity of the folder at `rel` now (with rel as its path); false when it cannot be looked at.
  // `distinct`, when given: whether its file system is told from every other of its kind. `mounted`,
  // when given: whether a file system is mounted at that very folder, as the same read tells it (where
  // the kernel does not, as the mount table tells it, which may be of another moment).
  bool identity_of(const std::string& rel, Folder_Identity& id, bool* distinct = nullptr,
                   bool* mounted = nullptr) const;

  // Whether the file system recorded at `rel` is one that nothing names (each of its mounts is
  // another) and another one is there now, mounted at the folder (for the watched folder: mounted
  // there, or named by nothing too); `now` gets the folder there. Mounted again, it cannot be told
  // from another file system.
  bool mounted_again(const std::string& rel, Folder_Identity& now) const;
  // The same, of the folder `now` read at `rel` (identity_of) with whether a file system is `mounted` at it.
  bool mounted_again(const std::string& rel, const Folder_Identity& now, bool mounted) const;
  // Whether a file system other than the one recorded at `rel` is mounted at the folder now (where
  // nothing was recorded, any one mounted there).
  bool another_file_system(const std::string& rel) const;

  // What to record now: the watched folder and each file system mounted below it; a folder at or
  // below one of `unknown` keeps what was recorded of it (nothing when nothing was). False when the
  // watched folder cannot be looked at.
  bool current(const std::map<std::string, bool>& unknown, std::vector<Folder_Identity>& out) const;

private:
  std::string path_of(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }
  bool same(const std::string& rel);
  // Whether a file system is mounted at the folder now (the watched folder too).
  bool mounted_at(const std::string& rel) const;

  std::string root_;
  bool legacy_;
  std::map<std::string, Folder_Identity> recorded_;
  Mounts_Below mounted_;
  Mounts_Below file_mounts_;
  std::unordered_map<std::string, bool> same_;
};

// Puts identities in the order they are recorded and compared in: by path.
void sort_by_path(std::vector<Folder_Identity>& identities);

// Records what the folder and the file systems below it are now; a folder at or below an unknown
// one keeps what was recorded of it. False when that cannot be looked at or written.
bool record_identities(File_Manager& fm, const Folder_Check& check, const std::map<std::string, bool>& unknown,
                       std::vector<Folder_Identity>& recorded);
