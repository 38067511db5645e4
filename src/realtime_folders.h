// The folders the real-time instances watch: for one cloud desktop no two real-time instances watch
// the same folder, however their paths reach it (a link above it, "..", a bind mount). A folder is
// told by what it is now, its device and inode, looked at as the real-time worker looks at its folder
// (a link given as the folder itself is not followed), against the instances the manager lists and
// those made or being made here that it does not list yet, each as it is at the check: the number of
// a folder removed is no one's, a folder made again at an instance's path is that instance's, and an
// instance that is gone (its deletion answered) holds nothing.
//
// The check runs on the request's own thread, never on the one that answers the front-end: it may
// wait on the file system of the folder it is asked about, and on no other. Each folder it compares
// with is looked at on a thread of its own, at most LOOK_BOUND; one that does not answer by then is
// compared by its path's text, and is not looked at again until that look is answered.
#pragma once

#include <chrono>
#include <condition_variable>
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

// A request's place among the real-time creations, taken as the request comes: the checks decide in
// that order, but one whose folder has not answered within LOOK_BOUND of its taking, or that has not
// decided within twice LOOK_BOUND of that answer, holds no later one any more. Its place goes with it.
class Claim_Turn {
public:
  Claim_Turn(const Claim_Turn&) = delete;
  Claim_Turn& operator=(const Claim_Turn&) = delete;
  ~Claim_Turn();

private:
  friend class Realtime_Folders;
  Claim_Turn(Realtime_Folders& owner, std::uint64_t number) : owner_(owner), number_(number) {}

  Realtime_Folders& owner_;
  std::uint64_t number_;
};

class Realtime_Folders {
public:
  // How long a folder compared with is looked at before its path's text stands for it.
  static constexpr std::chrono::milliseconds LOOK_BOUND{2000};

  static Realtime_Folders& instance();

  // Taken on the thread that reads the requests, as each comes.
  std::unique_ptr<Claim_Turn> take_turn();

  // Looks at `source`, a local path as the user gave it, for a new real-time instance of the cloud
  // desktop `host`, in the place `turn` holds. 0 with `claim` holding the folder; else the error-table
  // text (its argument the path as given) that says why not: 8 on a network drive, 9 a relative path,
  // 2 nothing there, 3 not a folder (a link to one included), 4 too long a path, 12 not to be looked
  // at, 5 watched already. Waits as long as the folder's own file system does not answer (until the
  // program is to end: 12).
  int claim(Claim_Turn& turn, const std::string& source, const std::string& host,
            std::unique_ptr<Folder_Claim>& claim);

private:
  friend class Folder_Claim;
  friend class Claim_Turn;
  struct Taken {
    std::string host;
    std::string path;        // as given
    app_os::File_Id folder;  // as its check found it
    std::int32_t id = 0;     // the instance made; 0 while its creation waits for the manager
  };
  void release(std::uint64_t key);
  void keep(std::uint64_t key, std::int32_t id);
  void end_turn(std::uint64_t number);
  // Waits, `lock` held, until no earlier turn than `number` may still decide first.
  void wait_for_earlier_turns(std::unique_lock<std::mutex>& lock, std::uint64_t number);

  std::mutex mutex_;
  std::map<std::uint64_t, Taken> taken_;
  std::uint64_t next_key_ = 0;
  // The turns not ended, each with the time from which it holds no later one.
  std::map<std::uint64_t, std::chrono::steady_clock::time_point> turns_;
  std::uint64_t next_turn_ = 0;
  std::condition_variable turn_ended_;
};
