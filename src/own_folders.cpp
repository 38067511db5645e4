/*
 * Tells whether a path touches the folders and files this program itself uses. Each is recorded as
 * normalised text and, if it exists, by file identity, because text alone misses a folder reached
 * by another name and identity alone misses one not created yet. The queries compare texts first
 * and go to the file system when that finds nothing. holds() looks upwards from a path, lie_in()
 * asks the reverse, and touched_by() judges an item about to be written below a root.
 */
#include "own_folders.h"

#include <cerrno>
#include <filesystem>

#include "global_config.h"
#include "libquarn/confined_fs.h"
#include "orvik/text.h"
#include "path_utils.h"

namespace {

namespace fs = std::filesystem;
namespace fa = libquarn::file_access;

// Whether the normalised `path` is the normalised `folder` or lies in it.
bool at_or_in(const std::string& path, const std::string& folder) {
  if (path.compare(0, folder.size(), folder) != 0) return false;
  // A shared prefix is not enough: "/a/bc" begins with "/a/b" but its next character is 'c', so it
  // lies outside. "/" is a special case since it already ends in the slash.
  return path.size() == folder.size() || folder == "/" || path[folder.size()] == '/';
}

std::string parent_text(const std::string& path) {
  const auto slash = path.rfind('/');
  // "/a/b" gives "/a" and "/a" gives "/", so repeated calls end at "/".
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

}  // namespace

Own_Folders Own_Folders::of_this_program() {
  auto& config = Global_Config::instance();
  auto local = [](const std::u16string& p) { return orvik::utf16_to_utf8(to_local_separators(p)); };
  auto folder_of = [](const std::string& file) {
    if (file.empty()) return file;
    const fs::path parent = fs::path(file).parent_path();
    // A bare file name has no parent part and stands for the current folder; an empty name stays
    // empty and is skipped later.
    return parent.empty() ? std::string(".") : parent.string();
  };
  int err = 0;
  return Own_Folders({local(config.get_config_dir()), local(config.get_db_dir()), local(config.get_user_db_dir()),
                      folder_of(local(config.get_log_filename())), folder_of(app_os::executable_path(err))},
                     {local(config.get_client_uuid_path())});
}

Own_Folders::Own_Folders(const std::vector<std::string>& folders, const std::vector<std::string>& files) {
  const auto note = [this](const std::string& path, std::vector<std::string>& texts, bool folder) {
    if (path.empty()) return;
    texts.push_back(normal_local_path(path));
    app_os::File_Id id;
    // The text is already stored, so something that does not exist yet is still recognised by its
    // path.
    if (!app_os::identity_of(texts.back(), id)) return;
    if (folder) folders_.insert(id);
    items_.insert(id);
    // Collects the identities of the folders leading to the item, for lie_in() and touched_by(). A
    // file's walk starts at its parent, as the file is no folder.
    app_os::walk_up(folder ? texts.back() : parent_text(texts.back()), [this](const app_os::File_Id& up) {
      above_.insert(up);
      return false;
    });
  };
  for (const auto& f : folders) note(f, folder_texts_, true);
  for (const auto& f : files) note(f, file_texts_, false);
}

bool Own_Folders::holds(const std::string& path) {
  std::string p = normal_local_path(path);
  for (const auto& f : folder_texts_)
    if (at_or_in(p, f)) return true;
  // What is made there lands in its nearest existing folder.
  for (;;) {
    bool hit = false;
    // The assignment is intended: it records the match and also stops the walk. When walk_up
    // returns true, `hit` is the answer; otherwise errno says why it failed.
    if (app_os::walk_up(p, [&](const app_os::File_Id& id) { return hit = folders_.count(id) != 0; })) return hit;
    // Only a missing path is retried one level up: for /link/new/x with just /link present, the
    // third try decides. Other errors give false.
    if (errno != ENOENT || p == "/") return false;
    p = parent_text(p);
  }
}

bool Own_Folders::lie_in(const std::string& path) {
  const std::string p = normal_local_path(path);
  for (const auto* texts : {&folder_texts_, &file_texts_})
    for (const auto& t : *texts)
      if (at_or_in(t, p)) return true;
  app_os::File_Id id;
  return app_os::identity_of(p, id) && above_.count(id) != 0;
}

bool Own_Folders::touched_by(const std::u16string& root, const std::u16string& full, bool directory) {
  const std::string text = normal_local_path(orvik::utf16_to_utf8(full));
  for (const auto& f : folder_texts_)
    if (at_or_in(text, f) || (!directory && at_or_in(f, text))) return true;
  for (const auto& f : file_texts_)
    if (f == text || (!directory && at_or_in(f, text))) return true;

  // As the receiver resolves it: the nearest folder on the way that exists, beneath the root.
  std::u16string item = full;
  fa::Location loc;
  while (!libquarn::confined::locate(root, item, loc)) {
    if (errno != ENOENT) return false;  // it leads out, or through a file: the receiver refuses it as well
    item = parent_path(item, u'/');
    if (item.size() <= root.size()) return false;
  }
  if (in_own_folder(loc.parent.get())) return true;
  // A shortened item means `full` does not exist yet, so it has no identity to compare.
  if (item != full) return false;
  fa::Item_Status st;
  if (!fa::stat_at(loc.parent.get(), loc.leaf, st)) return false;
  const app_os::File_Id id{st.device, st.inode};
  // Catches an own file or folder reached under another name, such as a hard link.
  return items_.count(id) != 0 || (!directory && above_.count(id) != 0);
}

bool Own_Folders::in_own_folder(int fd) {
  std::vector<app_os::File_Id> seen;
  bool verdict = false;
  const bool walked = app_os::walk_up(fd, [&](const app_os::File_Id& id) {
    if (folders_.count(id) != 0) return verdict = true;
    // A verdict known for a folder higher up holds for everything passed on the way, so the walk
    // can stop there.
    if (const auto it = verdicts_.find(id); it != verdicts_.end()) {
      verdict = it->second;
      return true;
    }
    seen.push_back(id);
    return false;
  });
  // Only a completed walk is remembered; otherwise a passing error would be kept as a lasting "no"
  // for these folders.
  if (walked)
    for (const auto& id : seen) verdicts_.emplace(id, verdict);
  return verdict;
}
