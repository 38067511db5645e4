// The real-time worker following the mount table below its folder: file systems mounted, taken
// away, put in another's place, or moved with a folder renamed above them, while it runs and at a
// start.
#include <algorithm>
#include <ctime>

#include "folder_identity.h"
#include "file_manager.h"
#include "orvik/log.h"
#include "realtime_worker.h"

void Realtime_Worker::follow_mounts(bool look) {
  if (!mount_table_.changed() && !look) return;
  live_check_.reset();
  another_file_systems_.reset();
  const Mounts_Below now = live_check().mounts();
  const Mounts_Below files = live_check().file_mounts();
  // A file bound over a file, come, gone or another, leaves a file to compare as any other.
  const auto time = static_cast<std::int64_t>(std::time(nullptr));
  for (const auto& [rel, seen] : files)
    if (const auto it = followed_files_.find(rel); it == followed_files_.end() || it->second != seen)
      queue_event({Realtime_Event::UPDATE, rel, "", time});
  for (const auto& [rel, seen] : followed_files_)
    if (files.count(rel) == 0) queue_event({Realtime_Event::UPDATE, rel, "", time});
  followed_files_ = files;
  follow_moved_mounts(now);
  // One gone, or another at its folder (mounted over it, or taken away and another put there at
  // once), leaves what it held unknown. One not recorded waits for a file system to be mounted there
  // again, as after an unmount.
  std::vector<std::string> gone;
  for (const auto& [m, seen] : followed_mounts_)
    if (const auto it = now.find(m); it == now.end() || it->second != seen) gone.push_back(m);
  for (const auto& m : gone) mark_unknown(m, recorded_identity(m) == nullptr);
  // Mounted below a folder out of sight, it is looked at with that folder.
  const bool added = std::any_of(now.begin(), now.end(), [this](const auto& m) {
    const auto it = followed_mounts_.find(m.first);
    return (it == followed_mounts_.end() || it->second != m.second) && !at_or_below(m.first, unknown_);
  });
  followed_mounts_ = now;
  if (added) {
    LOGI << "A file system was mounted below " << local_root_ << ": it is watched and compared with the rows, id="
         << id_;
    watch_anew();
  }
}

void Realtime_Worker::follow_moved_mounts(const Mounts_Below& now) {
  std::vector<std::pair<std::string, std::string>> moves;
  for (const auto& followed : followed_mounts_) {
    const Mount_Seen& seen = followed.second;
    if (const auto here = now.find(followed.first); here != now.end() && here->second.id == seen.id) continue;
    const auto there = std::find_if(now.begin(), now.end(), [&seen](const auto& m) { return m.second == seen; });
    if (there != now.end() && followed_mounts_.count(there->first) == 0)
      moves.emplace_back(followed.first, there->first);
  }
  for (const auto& [from, to] : moves) {
    followed_mounts_[to] = followed_mounts_[from];
    followed_mounts_.erase(from);
  }
  move_records(moves);
}

void Realtime_Worker::move_records(const std::vector<std::pair<std::string, std::string>>& moves) {
  bool moved = false;
  for (const auto& [from, to] : moves) {
    for (auto& id : identities_) {
      if (id.path != from || recorded_identity(to) != nullptr) continue;
      LOGI << "The file system recorded at " << folder_path(from) << " is mounted at " << folder_path(to)
           << " now: its folder moved, id=" << id_;
      id.path = to;
      moved = true;
    }
  }
  if (!moved) return;
  sort_by_path(identities_);
  if (!file_manager_->set_folder_identities(identities_)) {
    LOGW << "Failed to record the file systems of " << local_root_ << ", id=" << id_;
  }
}

bool Realtime_Worker::mounts_at_or_below(const std::string& rel) const {
  const std::string prefix = rel + "/";
  return std::any_of(followed_mounts_.begin(), followed_mounts_.end(),
                     [&](const auto& m) { return m.first == rel || m.first.rfind(prefix, 0) == 0; });
}

void Realtime_Worker::follow_records_moved() {
  // While the instance was down a folder holding a recorded file system may have been renamed: found
  // mounted at one folder below that nothing was recorded of, it is taken there. Only a file system
  // told from every other of its kind is: a device's or a mount's number may be another's now.
  if (identities_.size() < 2) return;  // nothing recorded below the folder
  Folder_Check check(local_root_, identities_);
  std::vector<Folder_Identity> unrecorded;  // the mounts below nothing was recorded of, as they are now
  for (const auto& [rel, seen] : check.mounts()) {
    Folder_Identity id;
    bool distinct = false;
    if (recorded_identity(rel) == nullptr && check.identity_of(rel, id, &distinct) && distinct)
      unrecorded.push_back(std::move(id));
  }
  std::vector<std::pair<std::string, std::string>> moves;
  for (const auto& recorded : identities_) {
    if (recorded.path.empty() || check.mounted(recorded.path)) continue;
    const auto same = [&recorded](const Folder_Identity& id) { return same_folder(recorded, id); };
    const auto found = std::find_if(unrecorded.begin(), unrecorded.end(), same);
    if (found != unrecorded.end() && std::count_if(unrecorded.begin(), unrecorded.end(), same) == 1)
      moves.emplace_back(recorded.path, found->path);
  }
  move_records(moves);
}

