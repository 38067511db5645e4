// File-system calls of the platform layer: opening, reading, writing, status and folder listing.
// Paths are UTF-8. Every function that fails leaves the native error in last_error() (errno).
#pragma once

#include <cstdint>
#include <string>

#include "orvik_os/handle.h"

namespace orvik_os {

// What lstat/statx tells about one item (a symbolic link is described, not followed).
struct File_Status {
  std::uint32_t mode = 0;  // st_mode: type and permission bits
  std::uint64_t size = 0;
  std::int64_t atime_sec = 0, mtime_sec = 0, btime_sec = 0;
  std::int32_t atime_nsec = 0, mtime_nsec = 0, btime_nsec = 0;  // btime = creation, else mtime
};

bool is_directory_mode(std::uint32_t mode) noexcept;
bool is_regular_mode(std::uint32_t mode) noexcept;
bool is_symlink_mode(std::uint32_t mode) noexcept;
bool is_block_mode(std::uint32_t mode) noexcept;
bool is_character_mode(std::uint32_t mode) noexcept;
bool is_fifo_mode(std::uint32_t mode) noexcept;
bool is_socket_mode(std::uint32_t mode) noexcept;
// True when the owner may write (S_IWUSR).
bool owner_can_write(std::uint32_t mode) noexcept;

// Status of `name` inside the open folder `dir` (or of a path, relative to the working folder, when
// dir is INVALID_HANDLE_VALUE), without following a final symbolic link. 0 or the native error.
int lstat_at(native_handle_t dir, const std::string& name, File_Status& out) noexcept;
inline int lstat_path(const std::string& path, File_Status& out) noexcept {
  return lstat_at(INVALID_HANDLE_VALUE, path, out);
}

// Opens an existing file (or folder) for reading; INVALID_HANDLE_VALUE and last_error() on failure.
native_handle_t open_for_read(const std::string& path) noexcept;
// Opens for writing, creating the file when missing; truncate empties an existing one, otherwise
// the content is kept and writing starts at its beginning.
native_handle_t open_for_write(const std::string& path, bool truncate) noexcept;
// The same for regular files only, and safe on any path: a final symbolic link is not followed
// (ELOOP), a folder gives EISDIR, and a FIFO, socket or device is neither waited on nor kept open
// (ENXIO). The write form creates a missing file and truncates only after that check.
native_handle_t open_regular_for_read(const std::string& path) noexcept;
native_handle_t open_regular_for_write(const std::string& path, bool truncate) noexcept;
// The same for `name` inside the open folder `dir` (or relative to the working folder when dir is
// INVALID_HANDLE_VALUE).
native_handle_t open_regular_for_read_at(native_handle_t dir, const std::string& name) noexcept;
native_handle_t open_regular_for_write_at(native_handle_t dir, const std::string& name, bool truncate) noexcept;
// Reads up to count bytes, retrying until count or the end of the file; -1 on failure.
std::int64_t read_all(native_handle_t h, void* dest, std::uint64_t count) noexcept;
// Writes all count bytes; -1 on failure.
std::int64_t write_all(native_handle_t h, const void* src, std::uint64_t count) noexcept;
// Gives the owner write permission on a regular file that lacks it (never on a folder). The
// stand-in for resetting a file's attributes to normal. 0 or the native error.
int make_owner_writable(const std::string& path) noexcept;

// One folder's entries, in the system's order, "." and ".." included.
class Dir_Stream {
public:
  Dir_Stream() noexcept = default;
  ~Dir_Stream();
  Dir_Stream(const Dir_Stream&) = delete;
  Dir_Stream& operator=(const Dir_Stream&) = delete;

  // 0 or the native error.
  int open(const std::string& folder) noexcept;
  bool is_open() const noexcept { return dir_ != nullptr; }
  // Next name: 0 with the name; -1 at the end of the folder; otherwise the native error.
  int next(std::string& name) noexcept;
  // The open folder's own handle, for lstat_at.
  native_handle_t handle() const noexcept;
  void close() noexcept;

private:
  void* dir_ = nullptr;  // DIR*
};

}  // namespace orvik_os
