#include "libquarn/remove.h"

#include <cerrno>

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

std::int64_t remove_all_nt6_by_handle(const fa::Location& item, const std::string& path) {
  fa::Item_Status st;
  if (!fa::stat_at(item.parent.get(), item.leaf, st)) return is_missing(errno) ? 0 : -1;
  std::int64_t count = 0;
  if (st.kind == fa::Kind::directory) {
    fa::Dir_Stream dir;
    if (!dir.open_at(item.parent.get(), item.leaf)) {
      if (is_missing(errno)) return 0;
      LOGE << "Failed to CreateFileW, p=" << path << ", err=" << errno;
      return -1;
    }
    if (!(st.mode & 0200)) fa::make_owner_writable(dir.fd(), st);  // the folder being removed
    std::string name;
    for (;;) {
      if (!dir.next(name)) {
        if (errno == 0) break;
        LOGE << "Failed to CreateFileW, p=" << path << ", err=" << errno;
        return -1;
      }
      fa::Location child;
      child.parent.reset(fa::duplicate_fd(dir.fd()));
      if (!child.parent.valid()) return -1;
      child.leaf = name;
      std::int64_t n = remove_all_nt6_by_handle(child, path + "/" + name);
      if (n < 0) return -1;
      count += n;
    }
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
