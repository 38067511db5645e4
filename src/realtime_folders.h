// The folders the real-time instances watch: for one cloud desktop no two real-time instances watch
// the same folder, however their paths reach it (a link above it, "..", a bind mount). A folder is
// told by what it is, its device and inode, looked at as the real-time worker looks at its folder
// (a link given as the folder itself is not followed), against the instances the manager lists and
// those made or being made here that it does not list yet.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform.h"

class Realtime_Folders;

// The folder of a real-time instance being made, taken from its check on: freed as the claim goes,
// unless kept for the instance made.
class Folder_Claim {
public:
  Folder_Claim(const Folder_Claim&) = delete;
  Folder_Claim& operator=(const Folder_Claim&) = delete;
  ~Folder_Claim();

  // The instance `id` was made and has its real-time worker: the folder stays taken while that
  // worker is there (until the instance is deleted, or the user logs out).
  void keep(std::int32_t id);

private:
  friend class Realtime_Folders;
  Folder_Claim(Realtime_Folders& owner, std::uint64_t key) : owner_(owner), key_(key) {}

  Realtime_Folders& owner_;
  std::uint64_t key_;
  bool kept_ = false;
};

class Realtime_Folders {
public:
  static Realtime_Folders& instance();

  // Looks at `source`, a local path as the user gave it, for a new real-time instance of the cloud
  // desktop `host`. 0 with `claim` holding the folder; else the error-table text (its argument the
  // path as given) that says why not: 9 a relative path, 2 nothing there, 3 not a folder (a link
  // to one included), 4 too long a path, 12 not to be looked at, 5 watched already.
  int claim(const std::string& source, const std::string& host, std::unique_ptr<Folder_Claim>& claim);

private:
  friend class Folder_Claim;
  struct Taken {
    std::string host;
    app_os::File_Id folder;
    std::int32_t id = 0;  // the instance made; 0 while its creation waits for the manager
  };
  void release(std::uint64_t key);
  void keep(std::uint64_t key, std::int32_t id);

  std::mutex mutex_;
  std::map<std::uint64_t, Taken> taken_;
  std::uint64_t next_key_ = 0;
};
