#include "realtime_folders.h"

#include <cerrno>
#include <vector>

#include "error_manager.h"
#include "instance_manager.h"
#include "job_manager.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"
#include "path_utils.h"

namespace {

// The folder the real-time worker of `path` would watch, as it looks at it now; 0 or the native
// error, -1 where something else (a link included) is there.
int watched_folder(const std::string& path, app_os::File_Id& folder) {
  bool directory = false;
  const int err = app_os::identity_no_follow(watched_folder_path(path), folder, directory);
  return err != 0 ? err : directory ? 0 : -1;
}

int refusal_of(int err) {
  switch (err) {
    case -1: return frontend_error::not_folder;
    case ENAMETOOLONG: return frontend_error::too_long;
    case EACCES:
    case EPERM: return frontend_error::denied;
    default: return frontend_error::not_found;  // also a file on the way, or a loop of links
  }
}

}  // namespace

Folder_Claim::~Folder_Claim() {
  if (!kept_) owner_.release(key_);
}

void Folder_Claim::keep(std::int32_t id) {
  if (kept_) return;
  kept_ = true;
  owner_.keep(key_, id);
}

Realtime_Folders& Realtime_Folders::instance() {
  // Never destroyed: a claim may go with its request's handler as the process ends.
  static auto* folders = new Realtime_Folders();
  return *folders;
}

int Realtime_Folders::claim(const std::string& source, const std::string& host, std::unique_ptr<Folder_Claim>& claim) {
  claim.reset();
  // The worker would take a relative path from the program's own folder, not the user's.
  if (source.empty() || source.front() != '/') {
    LOGW << "Refused the real-time folder " << orvik::quoted(source) << ": not an absolute path";
    return frontend_error::malformed;
  }
  std::lock_guard lock(mutex_);
  app_os::File_Id folder;
  if (const int err = watched_folder(source, folder); err != 0) {
    LOGW << "Refused the real-time folder " << orvik::quoted(source) << ", "
         << (err < 0 ? std::string("not a folder") : "err=" + orvik_os::error_text(err));
    return refusal_of(err);
  }
  // What is taken here: the instances made here, while their workers are there (the manager's list
  // may not show them yet), and those being made.
  for (auto it = taken_.begin(); it != taken_.end();) {
    if (it->second.id != 0 && !Job_Manager::instance().find_realtime(it->second.id)) {
      it = taken_.erase(it);
      continue;
    }
    if (it->second.host == host && it->second.folder == folder) {
      LOGI << "Refused the real-time folder " << orvik::quoted(source) << ": an instance for " << host
           << " is made of it already";
      return frontend_error::realtime_listed;
    }
    ++it;
  }
  const std::string text = normal_local_path(source);
  for (const auto& listed : Instance_Manager::instance().realtime_folders(host)) {
    app_os::File_Id other;
    // A listed folder that cannot be looked at now is compared as its path reads.
    const bool same = watched_folder(listed, other) == 0 ? other == folder : normal_local_path(listed) == text;
    if (!same) continue;
    LOGI << "Refused the real-time folder " << orvik::quoted(source) << ": watched for " << host << " as "
         << orvik::quoted(listed);
    return frontend_error::realtime_listed;
  }
  const std::uint64_t key = ++next_key_;
  taken_.emplace(key, Taken{host, folder, 0});
  claim.reset(new Folder_Claim(*this, key));
  return 0;
}

void Realtime_Folders::release(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  taken_.erase(key);
}

void Realtime_Folders::keep(std::uint64_t key, std::int32_t id) {
  std::lock_guard lock(mutex_);
  auto it = taken_.find(key);
  if (it != taken_.end()) it->second.id = id;
}
