// Paths that arrive from a peer, resolved beneath the session's root.
//
// A peer names items with UTF-8 paths relative to the root. Nothing it sends may reach outside
// the root: absolute, drive and UNC forms and ".." components are refused before any file-system
// call, and every call below resolves the item's parent folder beneath the root's descriptor
// (openat2 RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS, or a walk with O_NOFOLLOW), so a link planted
// earlier cannot lead out either. The root itself is never a target. Refusals give EXDEV.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "libquarn/context.h"
#include "libquarn/file_access.h"

namespace libquarn::confined {

// Textual check of a relative path whose separator is '/' ('\' is an ordinary character of a name
// here): not empty, no NUL, not absolute ('/' first), no drive form ("C:"), and no component "." or
// "..".
bool is_safe_relative(const std::string& rel);

// A relative path the peer gave, split at its separator only, in the local form ('/' between its
// components, none after the last). False (errno EXDEV) when it is not safe (is_safe_relative).
bool local_relative(const std::string& rel, char peer_separator, std::string& out);

// root joined with rel ('/' between them); rel is split at the peer's separator only. False (errno
// EXDEV) when rel is not safe. With allow_root an empty rel (or ".") names the root itself.
bool join(const std::u16string& root, const std::string& rel, std::u16string& full, bool allow_root = false,
          char peer_separator = '/');

// Resolves the parent of `full` beneath `root`. EXDEV when it would leave the root.
bool locate(const std::u16string& root, const std::u16string& full, file_access::Location& out);

// True when `full` is the root or lies beneath it without passing a link that leads out.
// A path whose parent does not exist yet cannot lead out and is accepted.
bool stays_beneath(const std::u16string& root, const std::u16string& full);

// The folder `full` (the root itself or a folder beneath it) open for listing, resolved beneath
// the root's descriptor; with follow, links are followed while they stay beneath the root (see
// file_access::open_folder_beneath). -1 on failure.
int open_folder(const std::u16string& root, const std::u16string& full, bool follow);

// Status of the item itself (a link is not followed). A missing item gives false with ENOENT.
bool stat(const std::u16string& root, const std::u16string& full, file_access::Item_Status& st);

// Creates `full` and every missing folder above it, each beneath the root. An existing folder is
// no error; an existing non-folder is EEXIST. `full` itself is made with the bits `mode` (less the
// umask), the folders above it with any folder's; `made` (where given) tells whether `full` was made.
bool make_dirs(const std::u16string& root, const std::u16string& full, std::error_code& ec,
               std::uint32_t mode = 0777, bool* made = nullptr);

// Renames one item; an existing file at `to` is replaced (the file system's rename).
bool rename(const std::u16string& root, const std::u16string& from, const std::u16string& to,
            std::error_code& ec);

// Last-access and last-write time of the item itself.
bool set_times(const std::u16string& root, const std::u16string& full, const File_Time& atime,
               const File_Time& mtime, std::error_code& ec);

// Windows attributes on a local item: the read-only bit takes write permission away from a
// regular file, its absence gives the owner write permission back. Folders and links are left
// alone; the other bits have no place here.
bool set_attributes(const std::u16string& root, const std::u16string& full, std::uint64_t attributes,
                    std::error_code& ec);
// The same on an open item (any descriptor of it).
bool set_attributes_fd(int fd, std::uint64_t attributes, std::error_code& ec);

// One regular file opened for writing at chosen offsets, beneath the root.
class Update_File {
public:
  Update_File() = default;
  ~Update_File() { close(); }
  Update_File(const Update_File&) = delete;
  Update_File& operator=(const Update_File&) = delete;

  // Opens the existing regular file (content kept), as it was looked at: anything else found at the
  // open fails it (ENXIO), and nothing but a regular file is opened. A file that refuses writing only
  // because its owner, this process's user, has no write bit (a read-only file) is only held, its
  // mode untouched, until begin_write.
  bool open(const std::u16string& root, const std::u16string& full);
  // Creates the regular file, where nothing is (EEXIST otherwise).
  bool create(const std::u16string& root, const std::u16string& full);
  // Makes the held file writable through fd(): a read-only file of our own has its owner's write bit
  // lifted just long enough to open it for writing, then given back.
  bool begin_write();
  bool write_at(std::uint64_t offset, const void* data, std::uint64_t count);
  bool truncate(std::uint64_t size);
  void close();
  bool is_open() const noexcept { return fd_.valid(); }
  int fd() const noexcept { return fd_.get(); }
  const std::error_code& error() const noexcept { return error_; }

private:
  bool fail(int err);
  file_access::Unique_Fd fd_;
  std::error_code error_;
  bool held_only_ = false;  // fd_ holds the file without being able to write it yet
};

}  // namespace libquarn::confined
