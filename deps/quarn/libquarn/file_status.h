// What an item on disk is, its times, its named streams, and the sync library's folder reader.
//
// Paths are wide texts used as given (local separator '/'). An item is never followed when it is
// a symbolic link: a link is described as a link.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include <boost/filesystem/file_status.hpp>

#include "libquarn/context.h"
#include "libquarn/file_access.h"
#include "libquarn/rename_leftovers.h"
#include "libquarn/types.h"
#include "orvik/file_info.h"

namespace libquarn {

// Windows backup stream identifiers (WIN32_STREAM_ID's stream id).
enum : std::uint32_t {
  BACKUP_DATA = 1,
  BACKUP_EA_DATA = 2,
  BACKUP_SECURITY_DATA = 3,
  BACKUP_ALTERNATE_DATA = 4,
  BACKUP_LINK = 5,
  BACKUP_PROPERTY_DATA = 6,
  BACKUP_OBJECT_ID = 7,
  BACKUP_REPARSE_DATA = 8,
  BACKUP_SPARSE_BLOCK = 9,
  BACKUP_TXFS_DATA = 10,
};

// Status: type (a file_type number; a symbolic link is symlink_file, FIFOs, sockets and devices
// keep their own types) and permission bits. Warning record on failure; outputs untouched then.
// With a root, path lies strictly below it and is resolved beneath it (file_access::locate).
bool get_file_status(const std::u16string& path, boost::filesystem::file_status& status, std::uint64_t& size,
                     File_Time& atime, File_Time& mtime, File_Time& ctime, std::uint32_t& attributes,
                     const std::u16string& root = {});
bool get_file_status(const std::u16string& path, std::uint64_t& size, const std::u16string& root = {});
bool get_file_status(const std::u16string& path, boost::filesystem::file_status& status, std::uint32_t& attributes);
// The same without a record.
bool query_file_status(const std::u16string& path, boost::filesystem::file_status& status, std::uint64_t& size,
                       File_Time& mtime, const std::u16string& root = {});
bool query_file_status(const std::u16string& path, boost::filesystem::file_status& status);

// What shows that an item changed: two versions of it differ once it was written, cut, replaced or
// had its status changed in between.
struct File_Version {
  int error = 0;  // of the query; nothing else is filled then
  file_access::Kind kind = file_access::Kind::missing;
  std::uint64_t size = 0;
  File_Time mtime;
  File_Time change;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const File_Version&, const File_Version&) = default;
};
// The version `st` tells, once it was queried; else the query's failure (errno).
File_Version to_file_version(bool queried, const file_access::Item_Status& st);
// The item at path, not following a link (beneath root when one is given); without a record.
File_Version query_file_version(const std::u16string& path, const std::u16string& root = {});

// Describes the item at path into entry, whose name becomes `name`. Keeps errno on success.
bool fill_directory_entry(const std::u16string& path, const std::u16string& name, Directory_Entry& entry);
// The same from an already listed folder entry, or from the status of an item named `name`.
void to_directory_entry(const orvik::File_Info& info, Directory_Entry& entry);
void to_directory_entry(const file_access::Item_Status& st, const std::u16string& name, Directory_Entry& entry);

// True only for a real folder (a link to a folder is not one). A missing path gives false and
// leaves ec clear.
bool is_directory(const std::u16string& path, std::error_code& ec);
bool is_not_found_error(const std::error_code& ec);
bool is_not_found_error(int code);

// Sets last-access and last-write time of the item itself (never a link's target). The creation
// time cannot be set on this platform and is dropped.
bool set_file_time(const std::u16string& path, const File_Time& ctime, const File_Time& atime,
                   const File_Time& mtime);

// Names of a file's data streams: the main stream (empty name) first for a file, then its named
// streams. An item without any gives one empty name. With a root, as get_file_status.
bool get_file_streams(const std::u16string& path, std::vector<std::u16string>& names,
                      const std::u16string& root = {});

Stream_Type to_stream_type(std::uint32_t win32_stream_id);
std::uint32_t to_win32_stream_id(Stream_Type type);
std::uint16_t to_stream_attributes(std::uint32_t win32_attributes);

// UTF-8 form of a wide path for the system calls; errno EINVAL and false for ill-formed text.
bool to_native_path(const std::u16string& path, std::string& out);
// The same for a root that confines paths; an empty root (none) stays empty.
bool to_native_root(const std::u16string& root, std::string& out);

// A part of a listing that could not be read, with its errno: a folder (named as the caller names
// it; empty: the folder listed) or one of its entries.
struct Read_Failure {
  std::u16string name;
  int error = 0;
};

// One folder's entries, "." and ".." left out. FIFOs, sockets and devices are passed over (they
// are never opened). An entry whose status cannot be read is passed over too, and told by
// `unreadable`; so is an entry whose name is not UTF-8, with EILSEQ and its name as orvik::utf8_shown
// shows it. What renames cut short left in the folder is taken up before it is read
// (take_up_before_listing); what cannot be now is never listed as it is: a folder of ours is passed
// over, a folder's copy at the user's name is told as unreadable (EBUSY), its content unknown until it
// is taken up.
class Directory_Reader {
public:
  Directory_Reader() = default;
  Directory_Reader(const Directory_Reader&) = delete;
  Directory_Reader& operator=(const Directory_Reader&) = delete;

  bool open(const std::u16string& folder);
  // The folder `name` inside the open folder dir_fd, never through a link at name; `folder` names
  // it in log records. With `mount` (a status), the folder and what it lists must lie on that one's
  // mount: a folder that does not is not read (EXDEV), an entry that does not is passed over as
  // unreadable (EXDEV).
  bool open(int dir_fd, const std::string& name, const std::u16string& folder,
            const file_access::Item_Status* mount = nullptr);
  // One step; false at the end (error 0, no record) or on failure (error set, one warning).
  bool find_file();
  bool read(orvik::File_Info& out);
  const std::error_code& error() const noexcept { return error_; }
  // The entries passed over so far because their status could not be read (not those that
  // vanished since they were listed) or their name is not UTF-8.
  const std::vector<Read_Failure>& unreadable() const noexcept { return unreadable_; }
  // The folder being read, once its first entry was asked for (-1 when it could not be opened).
  int fd() const noexcept { return dir_.fd(); }

private:
  // The path of the entry just read, for log records.
  std::string current_path() const;

  bool at_ = false;  // name_ inside dir_fd_ rather than folder_ by path
  int dir_fd_ = -1;
  std::string name_;
  std::u16string folder_;
  std::string native_;
  std::error_code error_;
  file_access::Dir_Stream dir_;
  std::string current_;
  bool first_ = true;
  std::vector<Read_Failure> unreadable_;
  bool on_mount_ = false;
  file_access::Item_Status mount_;
  std::vector<Pending_Item> pending_;
};

}  // namespace libquarn
