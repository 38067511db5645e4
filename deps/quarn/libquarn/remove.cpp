#include "libquarn/remove.h"

#include <cerrno>
#include <vector>

#include "libquarn/file_status.h"
#include "orvik/file_info.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"

namespace libquarn {
namespace fa = file_access;
namespace fs = boost::filesystem;

namespace {

bool locate(const std::u16string& path, const std::u16string& root, fa::Location& loc, std::string& native) {
  std::string native_root;
  if (!to_native_path(path, native)) return false;
  if (!root.empty() && !to_native_path(root, native_root)) return false;
  return fa::locate(native_root, native, loc);
}

bool is_missing(int err) { return orvik_os::is_not_found(orvik_os::LOCAL_OS, err); }

}  // namespace

fs::file_status status_from_error(int error) {
  if (is_missing(error)) return fs::file_status(fs::file_not_found, fs::no_perms);
  if (orvik_os::is_sharing_violation(orvik_os::LOCAL_OS, error)) return fs::file_status(fs::type_unknown);
  return fs::file_status(fs::status_error);
}

fs::file_status status_by_handle(const fa::Location& item, const std::string& /*path*/) {
  fa::Item_Status st;
  if (!fa::stat_at(item.parent.get(), item.leaf, st)) return status_from_error(errno);
  return fs::file_status(static_cast<fs::file_type>(orvik::file_type_from_mode(st.st_mode)),
                         static_cast<fs::perms>(st.mode & 0777));
}

bool take_ownership(const std::u16string& path) {
  orvik_os::Last_Error_Guard guard;
  LOGD << "Taking ownership is not emulated on this platform, path=" << path;
  return false;
}

bool remove_nt6_by_handle(const fa::Location& item, const std::string& path) {
  fa::Item_Status st;
  if (!fa::stat_at(item.parent.get(), item.leaf, st)) {
    if (is_missing(errno)) return true;
    LOGE << "Failed to SetFileInformationByHandle, p=" << path << ", err=" << errno;
    return false;
  }
  if (fa::remove_at(item.parent.get(), item.leaf, st.kind == fa::Kind::directory)) {
    if (st.kind == fa::Kind::directory) fa::forget(item);
    return true;
  }
  int err = errno;
  if (is_missing(err)) return true;
  LOGE << "Failed to SetFileInformationByHandle, p=" << path << ", err=" << err;
  errno = err;
  return false;
}

namespace {

// One folder of a removal, its names read whole as it is entered.
struct Removal_Frame {
  fa::Item_Status st;
  std::string path;
  std::vector<std::string> names;
  std::size_t next = 0;
  bool kept = false;  // a mount point in it stays, and so does the folder
};

// Enters the folder `name` in the open folder dir_fd (status `st`, looked at before), judged on the
// descriptor it is entered by against the folder holding it (`holder`): a folder that is a mount
// point by then is not entered (`mount_point`). Its names are read whole. -1 where it is gone; 0 where
// it cannot be read (logged); 1 when entered, or left as a mount point.
int enter_folder(int dir_fd, const std::string& name, const fa::Item_Status& holder, const std::string& path,
                 fa::Unique_Fd& fd, Removal_Frame& frame, bool& mount_point) {
  mount_point = false;
  fd.reset(fa::open_folder_at(dir_fd, name, true));
  if (!fd.valid() || !fa::stat_fd(fd.get(), frame.st) || !fa::list_names(fd.get(), frame.names)) {
    if (is_missing(errno)) return -1;
    LOGE << "Failed to CreateFileW, p=" << path << ", err=" << errno;
    return 0;
  }
  if (fa::on_another_mount(frame.st, holder)) {
    LOGW << "Left " << orvik::quoted(path) << " and the folders above it as they are, it is a mount point";
    mount_point = true;
    return 1;
  }
  if (!(frame.st.mode & 0200)) fa::make_owner_writable(fd.get(), frame.st);  // the folder being removed
  frame.path = path;
  return 1;
}

}  // namespace

std::int64_t remove_all_nt6_by_handle(const fa::Location& item, const std::string& path) {
  // Never through a mount point: each folder is judged as it is entered, on its descriptor, and a
  // mount point (of a folder or a file) stays with the folders above it; the rest goes, and the
  // removal fails with EXDEV. The walk holds a bounded number of folders open however deep it goes.
  fa::Item_Status st, holder;
  if (!fa::stat_at(item.parent.get(), item.leaf, st)) return is_missing(errno) ? 0 : -1;
  if (!fa::stat_fd(item.parent.get(), holder)) return -1;
  bool kept = fa::on_another_mount(st, holder);
  if (kept) {
    LOGW << "Left " << orvik::quoted(path) << " as it is, it is a mount point";
  }
  std::int64_t count = 0;
  if (!kept && st.kind == fa::Kind::directory) {
    fa::Unique_Fd top;
    std::vector<Removal_Frame> frames(1);
    bool mount_point = false;
    const int entered = enter_folder(item.parent.get(), item.leaf, holder, path, top, frames.back(), mount_point);
    if (entered < 0) return 0;
    if (entered == 0) return -1;
    kept = mount_point;
    fa::Folder_Chain chain(std::move(top), frames.back().st);
    while (!kept && !frames.empty()) {
      Removal_Frame& f = frames.back();
      const int dir = chain.last();
      if (dir < 0) {
        LOGE << "Failed to CreateFileW, p=" << f.path << ", err=" << errno;
        return -1;
      }
      if (f.next == f.names.size()) {
        // The folder's entries are gone: the folder itself goes from the one above, unless it keeps a
        // mount point (the top goes below).
        if (frames.size() == 1) {
          kept = f.kept;
          break;
        }
        const bool left = f.kept;
        frames.pop_back();
        chain.pop();
        if (left) {
          frames.back().kept = true;
          continue;
        }
        const int parent = chain.last();
        const std::string& child = frames.back().names[frames.back().next - 1];
        if (parent < 0 || (!fa::remove_at(parent, child, true) && !is_missing(errno))) {
          LOGE << "Failed to SetFileInformationByHandle, p=" << frames.back().path << "/" << child << ", err=" << errno;
          return -1;
        }
        ++count;
        continue;
      }
      const std::string name = f.names[f.next++];
      const std::string child_path = f.path + "/" + name;
      fa::Item_Status cst;
      if (!fa::stat_at(dir, name, cst)) {
        if (is_missing(errno)) continue;
        LOGE << "Failed to SetFileInformationByHandle, p=" << child_path << ", err=" << errno;
        return -1;
      }
      if (fa::on_another_mount(cst, f.st)) {
        LOGW << "Left " << orvik::quoted(child_path) << " and the folders above it as they are, it is a mount point";
        f.kept = true;
        continue;
      }
      if (cst.kind != fa::Kind::directory) {
        if (fa::remove_at(dir, name, false) || is_missing(errno)) {
          ++count;
          continue;
        }
        LOGE << "Failed to SetFileInformationByHandle, p=" << child_path << ", err=" << errno;
        return -1;
      }
      const fa::Item_Status above = f.st;
      fa::Unique_Fd child;
      Removal_Frame next;
      const int in = enter_folder(dir, name, above, child_path, child, next, mount_point);
      if (in < 0) continue;
      if (in == 0) return -1;
      if (mount_point) {
        frames.back().kept = true;
        continue;
      }
      chain.push(name, std::move(child), next.st);
      frames.push_back(std::move(next));
    }
  }
  if (kept) {
    errno = EXDEV;
    return -1;
  }
  if (!remove_nt6_by_handle(item, path)) return -1;
  return count + 1;
}

std::int64_t remove_all_impl(const std::u16string& path, const std::u16string& root) {
  fa::Location loc;
  std::string native;
  if (!locate(path, root, loc, native)) return is_missing(errno) ? 0 : -1;
  return remove_all_nt6_by_handle(loc, native);
}

namespace {
// The outcome of a removal (items deleted, or -1); a failure is logged, errno kept.
bool removed_all(std::int64_t removed) {
  if (removed >= 0) return true;
  int err = errno;
  LOGE << "Failed to remove_all, err=" << orvik_os::error_text(err);
  errno = err;
  return false;
}
}  // namespace

bool remove_all(const std::u16string& path, const std::u16string& root) {
  return removed_all(remove_all_impl(path, root));
}

bool remove_all(const fa::Location& item, const std::string& path) {
  return removed_all(remove_all_nt6_by_handle(item, path));
}

bool remove_nt_impl(const std::u16string& path, const std::u16string& root) {
  fa::Location loc;
  std::string native;
  if (!locate(path, root, loc, native)) {
    if (is_missing(errno)) return true;
    LOGE << "Failed to CreateFileW, p=" << path << ", err=" << errno;
    return false;
  }
  return remove_nt6_by_handle(loc, native);
}

bool remove_file(const std::u16string& path, const std::u16string& root) {
  if (remove_nt_impl(path, root)) return true;
  int err = errno;
  LOGE << "Failed to remove: " << path << ", err=" << orvik_os::error_text(err);
  errno = err;
  return false;
}

}  // namespace libquarn
