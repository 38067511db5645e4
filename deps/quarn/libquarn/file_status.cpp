/*
 * Turns what the file_access calls report about an item into the status, entry, version and
 * stream-name forms the sync library uses, and reads a folder one entry at a time. The path-based
 * queries share one route: the wide path and optional root become UTF-8, the item is looked up,
 * and the result is copied out. Their failures travel in errno, which several functions save
 * before logging and then restore. The folder reader works lazily: opening only records what to
 * list, the first step opens the folder and takes up pending items, and reading skips entries
 * until one can be returned.
 */
#include "libquarn/file_status.h"

#include <algorithm>
#include <cerrno>

#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"

namespace libquarn {
namespace fa = file_access;
namespace fs = boost::filesystem;

namespace {

// Trailing separators go first, so "/a/b/" gives "b" rather than an empty name. The size test
// keeps a lone "/", which then gives an empty text since nothing follows its slash.
std::u16string last_element(const std::u16string& path) {
  std::u16string p = path;
  while (p.size() > 1 && p.back() == u'/') p.pop_back();
  auto slash = p.rfind(u'/');
  return slash == std::u16string::npos ? p : p.substr(slash + 1);
}

std::uint32_t attributes_of(const std::u16string& name, const fa::Item_Status& st) {
  std::uint32_t a = orvik::file_attributes(name, st.st_mode);
  // The mode is that of the link itself, so the directory bit for a link to a folder has to be
  // added from link_to_directory.
  if (st.kind == fa::Kind::symlink && st.link_to_directory) a |= orvik::FILE_ATTRIBUTE_DIRECTORY;
  return a;
}

bool status_of(const std::u16string& path, fa::Item_Status& st, const std::u16string& root = {}) {
  std::string native, beneath;
  // Stops at the first step that fails, leaving that step's errno to the caller. An empty root
  // stays empty and means no confinement.
  return to_native_path(path, native) && to_native_root(root, beneath) && fa::stat_item(beneath, native, st);
}

// The entry named `name` from its status; the attributes by the last element of `path`.
void fill_entry(const fa::Item_Status& st, const std::u16string& name, const std::u16string& path,
                Directory_Entry& entry) {
  entry.name = name;
  // Only the nine permission bits pass: 04755 becomes 0755.
  entry.permissions = st.mode & 0777;
  entry.type = orvik::file_type_from_mode(st.st_mode);
  entry.attributes = attributes_of(last_element(path), st);
  // Folders and links report 0 here, whatever size the query gave.
  entry.size = st.kind == fa::Kind::regular ? st.size : 0;
  entry.atime = st.atime;
  entry.mtime = st.mtime;
  // ctime means creation time here, taken from btime, not the Unix inode change time.
  entry.ctime = st.btime;
  entry.device = st.device;
  entry.inode = st.inode;
  entry.links = st.links;
}

void fill_status(const fa::Item_Status& st, fs::file_status& status) {
  // The cast relies on file_type_from_mode using the same numbers as Boost's file_type
  // enumerators.
  status.type(static_cast<fs::file_type>(orvik::file_type_from_mode(st.st_mode)));
  status.permissions(static_cast<fs::perms>(st.mode & 0777));
}

}  // namespace

bool to_native_path(const std::u16string& path, std::string& out) {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  std::string s = orvik::utf16_to_utf8(path);
  // The path is known to be non-empty here, so an empty result can only mean that the conversion
  // failed. `out` is still untouched at this point.
  if (s.empty()) {
    errno = EINVAL;
    return false;
  }
  out = std::move(s);
  return true;
}

bool to_native_root(const std::u16string& root, std::string& out) {
  // An empty root must not reach to_native_path, which would refuse it with ENOENT.
  if (!root.empty()) return to_native_path(root, out);
  out.clear();
  return true;
}

bool get_file_status(const std::u16string& path, fs::file_status& status, std::uint64_t& size, File_Time& atime,
                     File_Time& mtime, File_Time& ctime, std::uint32_t& attributes, const std::u16string& root) {
  fa::Item_Status st;
  if (!status_of(path, st, root)) {
    // Logging may overwrite errno, so it is saved before the record is written and put back for
    // the caller.
    int err = errno;
    LOGW << "Failed to get_file_status, path=" << path << ", error=" << orvik_os::error_text(err);
    errno = err;
    return false;
  }
  fill_status(st, status);
  size = st.kind == fa::Kind::regular ? st.size : 0;
  atime = st.atime;
  mtime = st.mtime;
  ctime = st.btime;
  attributes = attributes_of(last_element(path), st);
  return true;
}

// On failure `size` keeps the caller's value, as the full overload writes its outputs only after
// the query succeeded.
bool get_file_status(const std::u16string& path, std::uint64_t& size, const std::u16string& root) {
  fs::file_status s;
  File_Time a, m, c;
  std::uint32_t attr = 0;
  return get_file_status(path, s, size, a, m, c, attr, root);
}

bool get_file_status(const std::u16string& path, fs::file_status& status, std::uint32_t& attributes) {
  std::uint64_t size = 0;
  File_Time a, m, c;
  return get_file_status(path, status, size, a, m, c, attributes);
}

// Nothing is logged here, so the errno of status_of reaches the caller as it was set.
bool query_file_status(const std::u16string& path, fs::file_status& status, std::uint64_t& size, File_Time& mtime,
                       const std::u16string& root) {
  fa::Item_Status st;
  if (!status_of(path, st, root)) return false;
  fill_status(st, status);
  size = st.kind == fa::Kind::regular ? st.size : 0;
  mtime = st.mtime;
  return true;
}

bool query_file_status(const std::u16string& path, fs::file_status& status) {
  std::uint64_t size = 0;
  File_Time m;
  return query_file_status(path, status, size, m);
}

// For a failed query errno is read here, so nothing that may change it can run between the query
// and this call. Two failures with the same errno compare equal, since the other fields keep their
// defaults.
File_Version to_file_version(bool queried, const fa::Item_Status& st) {
  File_Version v;
  if (!queried) {
    v.error = errno;
    return v;
  }
  v.kind = st.kind;
  // The size is kept for every kind, unlike in directory entries, so a change in a link's or
  // folder's own size also makes two versions differ.
  v.size = st.size;
  v.mtime = st.mtime;
  v.change = st.change;
  v.device = st.device;
  v.inode = st.inode;
  return v;
}

File_Version query_file_version(const std::u16string& path, const std::u16string& root) {
  fa::Item_Status st;
  const bool queried = status_of(path, st, root);
  return to_file_version(queried, st);
}

// Values are copied as they stand: for entries from Directory_Reader::read the mode is already
// masked and the size already 0 for anything but a regular file. Only the time type changes.
void to_directory_entry(const orvik::File_Info& info, Directory_Entry& entry) {
  entry.name = info.name;
  entry.permissions = info.mode;
  entry.type = info.type;
  entry.attributes = info.attributes;
  entry.size = info.size;
  entry.mtime = File_Time{info.mtime.tv_sec, info.mtime.tv_nsec};
  entry.ctime = File_Time{info.ctime.tv_sec, info.ctime.tv_nsec};
  entry.atime = File_Time{info.atime.tv_sec, info.atime.tv_nsec};
  entry.device = info.device;
  entry.inode = info.inode;
  entry.links = info.links;
}

void to_directory_entry(const fa::Item_Status& st, const std::u16string& name, Directory_Entry& entry) {
  // The name doubles as the path, so the attributes are judged by its last element.
  fill_entry(st, name, name, entry);
}

bool fill_directory_entry(const std::u16string& path, const std::u16string& name, Directory_Entry& entry) {
  // Holds the caller's errno across the query and the logging. On failure guard.set replaces it
  // with the query's error, so that is what the caller finds.
  orvik_os::Last_Error_Guard guard;
  fa::Item_Status st;
  if (!status_of(path, st)) {
    guard.set(errno);
    LOGW << "Failed to GetFileAttributesExW, path=" << orvik::quoted(orvik::utf16_to_utf8(path))
         << ", error=" << orvik_os::error_text(guard.get());
    return false;
  }
  // Name and path are separate on purpose: with path "/a/.x" and an empty name, the entry is
  // unnamed but its attributes are still judged by ".x".
  fill_entry(st, name, path, entry);
  return true;
}

bool is_directory(const std::u16string& path, std::error_code& ec) {
  ec.clear();
  fa::Item_Status st;
  if (!status_of(path, st)) {
    // False with a clear ec covers both a missing item and one of another kind; only a set ec
    // means that the query itself failed.
    if (!orvik_os::is_not_found(orvik_os::LOCAL_OS, errno)) ec = std::error_code(errno, std::system_category());
    return false;
  }
  return st.kind == fa::Kind::directory;
}

bool is_not_found_error(int code) { return orvik_os::is_not_found(orvik_os::LOCAL_OS, code); }
bool is_not_found_error(const std::error_code& ec) { return is_not_found_error(ec.value()); }

bool set_file_time(const std::u16string& path, const File_Time& /*ctime*/, const File_Time& atime,
                   const File_Time& mtime) {
  std::string native;
  if (to_native_path(path, native) && fa::set_times(native, atime, mtime)) return true;
  int err = errno;
  // The error alone selects the record: a missing item or an ill-formed path is logged as a
  // failure to open, anything else as a failure to set the times. Both return false with errno
  // restored.
  if (orvik_os::is_not_found(orvik_os::LOCAL_OS, err) || err == EINVAL)
    LOGE << "Failed to CreateFileW, path=" << path << ", err=" << orvik_os::error_text(err);
  else
    LOGW << "Failed to SetFileTime, path=" << path << ", error=" << orvik_os::error_text(err);
  errno = err;
  return false;
}

bool get_file_streams(const std::u16string& path, std::vector<std::u16string>& names, const std::u16string& root) {
  std::string native, beneath;
  fa::Item_Status st;
  if (!to_native_path(path, native) || !to_native_root(root, beneath) || !fa::stat_item(beneath, native, st)) {
    int err = errno;
    LOGW << "Failed to FindFirstStreamW, path=" << path << ", error=" << orvik_os::error_text(err);
    // An item that cannot be queried counts as having just the unnamed stream, and the result is
    // still true; the reason is left in errno.
    names.assign(1, std::u16string());
    errno = err;
    return true;
  }
  std::vector<std::u16string> out;
  // The main stream goes in before the named ones: a file with streams "a" and "b" gives "", "a",
  // "b", while a folder with "a" gives only "a".
  if (st.kind == fa::Kind::regular) out.emplace_back();
  std::vector<std::string> streams;
  if (st.kind == fa::Kind::regular || st.kind == fa::Kind::directory) {
    // Failing to list named streams is not fatal. A file system without support for them passes
    // silently; any other error is logged and a partial list is dropped.
    if (!fa::list_streams_path(beneath, native, streams) && !orvik_os::is_not_supported(orvik_os::LOCAL_OS, errno)) {
      LOGW << "Failed to FindFirstStreamW, path=" << path << ", error=" << orvik_os::error_text(errno);
      streams.clear();
    }
  }
  for (const auto& s : streams) {
    if (!orvik::is_valid_utf8(s)) {
      LOGE << "Failed to parse stream name, invalid name: " << s;
      // The caller still gets the names gathered before the bad one, together with false.
      names = std::move(out);
      return false;
    }
    out.push_back(orvik::utf8_to_utf16(s));
  }
  // Reached empty by a link, whose streams are not listed, and by a folder without named streams.
  if (out.empty()) out.emplace_back();
  names = std::move(out);
  return true;
}

Stream_Type to_stream_type(std::uint32_t id) {
  switch (id) {
    case BACKUP_DATA: return Stream_Type::data;
    case BACKUP_EA_DATA: return Stream_Type::ea_data;
    case BACKUP_SECURITY_DATA: return Stream_Type::security_data;
    case BACKUP_ALTERNATE_DATA: return Stream_Type::alternate_data;
    case BACKUP_LINK: return Stream_Type::link;
    case BACKUP_PROPERTY_DATA: return Stream_Type::property_data;
    case BACKUP_OBJECT_ID: return Stream_Type::object_id;
    case BACKUP_REPARSE_DATA: return Stream_Type::reparse_datas;
    case BACKUP_SPARSE_BLOCK: return Stream_Type::sparse_block;
    case BACKUP_TXFS_DATA: return Stream_Type::txfs_data;
    default:
      LOGW << "Invalid stream type: " << id;
      // The marker does not carry the id, so only the log record tells which number came in.
      return static_cast<Stream_Type>(0xFFFF);
  }
}

std::uint32_t to_win32_stream_id(Stream_Type type) {
  switch (type) {
    case Stream_Type::data: return BACKUP_DATA;
    case Stream_Type::ea_data: return BACKUP_EA_DATA;
    case Stream_Type::security_data: return BACKUP_SECURITY_DATA;
    case Stream_Type::alternate_data: return BACKUP_ALTERNATE_DATA;
    case Stream_Type::link: return BACKUP_LINK;
    case Stream_Type::property_data: return BACKUP_PROPERTY_DATA;
    case Stream_Type::object_id: return BACKUP_OBJECT_ID;
    case Stream_Type::reparse_datas: return BACKUP_REPARSE_DATA;
    case Stream_Type::sparse_block: return BACKUP_SPARSE_BLOCK;
    case Stream_Type::txfs_data: return BACKUP_TXFS_DATA;
    // 0 is none of the BACKUP_ identifiers, which run from 1 to 10.
    default: return 0;
  }
}

// Only the low four bits are kept: 0x12 gives 0x2.
std::uint16_t to_stream_attributes(std::uint32_t a) { return static_cast<std::uint16_t>(a & 0xF); }

// Forgets the previous listing's state and touches no disk, hence the constant true. A folder that
// cannot be opened shows at the first find_file or read, through error().
bool Directory_Reader::open(const std::u16string& folder) {
  at_ = false;
  on_mount_ = false;
  name_.clear();
  folder_ = folder;
  first_ = true;
  error_.clear();
  native_.clear();
  unreadable_.clear();
  pending_.clear();
  return true;
}

bool Directory_Reader::open(int dir_fd, const std::string& name, const std::u16string& folder,
                            const fa::Item_Status* mount) {
  // Must come first: it resets at_, name_ and on_mount_, which are set below.
  open(folder);
  at_ = true;
  // Only the number is stored, so the descriptor must stay open until the first step has used it.
  dir_fd_ = dir_fd;
  name_ = name;
  on_mount_ = mount != nullptr;
  if (mount) mount_ = *mount;
  return true;
}

bool Directory_Reader::find_file() {
  if (first_) {
    first_ = false;
    bool opened;
    if (at_) {
      // In this form native_ only serves the log records; the folder is opened by dir_fd_ and
      // name_.
      native_ = orvik::utf16_to_utf8(folder_);
      opened = dir_.open_at(dir_fd_, name_);
      // Judged on the descriptor it was entered by: a mount point is never read.
      if (opened && on_mount_ && !fa::on_the_mount(dir_.fd(), mount_)) opened = false;
    } else {
      opened = to_native_path(folder_, native_) && dir_.open(native_);
    }
    if (!opened) {
      error_ = std::error_code(errno, std::system_category());
      LOGW << "Failed to FindFirstFileW, path=" << orvik::quoted(orvik::utf16_to_utf8(folder_))
           << ", error=" << orvik_os::error_text(error_.value());
      return false;
    }
    pending_ = take_up_before_listing(dir_.fd());  // read from its first name on after that
  }
  if (dir_.next(current_)) return true;
  // A false from next means either the end or a failure, and errno 0 tells the end.
  if (errno == 0) {
    error_.clear();
    return false;
  }
  error_ = std::error_code(errno, std::system_category());
  LOGW << "Failed to FindNextFileW, error=" << orvik_os::error_text(error_.value());
  return false;
}

std::string Directory_Reader::current_path() const {
  // A separator is added only where missing: "/" and "a" give "/a", "/x" and "a" give "/x/a".
  return native_ + (native_.ends_with('/') ? "" : "/") + current_;
}

bool Directory_Reader::read(orvik::File_Info& out) {
  // One call may pass over several entries before it returns one. When it gives false, error()
  // tells a failure from the end.
  while (find_file()) {
    const auto pending = std::find_if(pending_.begin(), pending_.end(),
                                      [&](const Pending_Item& p) { return p.name == current_; });
    // Tested before the name and status checks, so a pending item is never described. One that
    // does not hold the user's name is skipped without a record.
    if (pending != pending_.end()) {
      if (pending->users_name) {
        LOGW << "Passed over " << orvik::quoted(current_path()) << " for now: a folder's copy that a rename cut "
             << "short left, until it is taken up (by a rename, walk or listing in its source's folder, the same "
             << "move asked again among them)";
        unreadable_.push_back({orvik::utf8_to_utf16(current_), EBUSY});
      }
      continue;
    }
    if (!orvik::is_valid_utf8(current_)) {
      // Such a name has no UTF-16 form and cannot go to a peer: it is told as unread (EILSEQ) under
      // the name as it can be shown, never passed over in silence nor taken as gone.
      const std::string shown = orvik::utf8_shown(current_);
      LOGW << "Passed over " << orvik::quoted(orvik::utf8_shown(current_path())) << ": its name is not UTF-8";
      unreadable_.push_back({orvik::utf8_to_utf16(shown), EILSEQ});
      continue;
    }
    fa::Item_Status st;
    if (!fa::stat_at(dir_.fd(), current_, st)) {
      const int err = errno;
      if (is_not_found_error(err)) continue;  // vanished since it was listed
      LOGW << "Failed to stat, path=" << orvik::quoted(current_path()) << ", error=" << orvik_os::error_text(err);
      unreadable_.push_back({orvik::utf8_to_utf16(current_), err});
      continue;
    }
    if (on_mount_ && fa::on_another_mount(st, mount_)) {
      LOGW << "Passed over a mount point: " << orvik::quoted(current_path());
      unreadable_.push_back({orvik::utf8_to_utf16(current_), EXDEV});
      continue;
    }
    // Comes after the mount test, so a special file on another mount is told as EXDEV, while one
    // on this mount is logged but not added to unreadable_.
    if (st.kind == fa::Kind::other) {
      LOGI << "Skipped a special file (FIFO, socket or device): " << orvik::quoted(current_path());
      continue;
    }
    std::u16string name = orvik::utf8_to_utf16(current_);
    orvik::File_Info info;
    info.name = name;
    info.mode = st.mode & 0777;
    info.type = orvik::file_type_from_mode(st.st_mode);
    info.attributes = attributes_of(name, st);
    info.size = st.kind == fa::Kind::regular ? st.size : 0;
    info.mtime = orvik::timespec{st.mtime.tv_sec, st.mtime.tv_nsec};
    info.ctime = orvik::timespec{st.btime.tv_sec, st.btime.tv_nsec};
    info.atime = orvik::timespec{st.atime.tv_sec, st.atime.tv_nsec};
    info.device = st.device;
    info.inode = st.inode;
    info.links = st.links;
    // `out` is assigned only once the entry is complete, so a call that returns false leaves it as
    // it was.
    out = std::move(info);
    return true;
  }
  return false;
}

}  // namespace libquarn
