// The application's own seam to the operating system: the few process, folder and file-system
// facts that the application core needs and the utility library does not offer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvik_os/handle.h"

namespace app_os {

// Clears LC_ALL, LANG and LC_CTYPE of the process.
void clear_locale_environment() noexcept;
// Ignores SIGPIPE for the whole process (a broken connection shows up as an error of the send).
void ignore_broken_pipe() noexcept;
// Installs SIGTERM / SIGINT handlers that only set `flag` (lock-free).
void install_stop_signals(void (*on_stop)()) noexcept;

// The full path of the running executable; empty and `err` set on failure.
std::string executable_path(int& err);
// 0 or the native error.
int change_directory(const std::string& path) noexcept;
// The current directory; empty and `err` set on failure.
std::string current_directory(int& err);
// The host name; false and `err` set on failure.
bool host_name(std::string& out, int& err);
// The user's home folder: $HOME when absolute, else the password database; empty when unknown.
std::string home_directory();
// An environment variable; empty when unset.
std::string env(const char* name);

// The file-system type magic of the file system holding `path`; false when statfs fails.
bool file_system_type(const std::string& path, std::int64_t& type, int& err) noexcept;
bool is_network_file_system_type(std::int64_t type) noexcept;

struct Mount {
  std::string source;
  std::string target;
  std::string type;
  std::string options;       // the file system's own (super) options
  std::uint64_t id = 0;      // stays with the mount while it is mounted, wherever its folder moves
  std::uint64_t parent = 0;  // the mount it is mounted on
  std::uint64_t device = 0;  // of what it mounts, as stat's st_dev
};
// The mounted file systems in the system's order (/proc/self/mountinfo); empty when unreadable.
std::vector<Mount> mounts();
// Whether `path` is a folder (not followed) or cannot be looked at: a file bound over a file is no
// folder.
bool is_folder_or_unseen(const std::string& path) noexcept;

// Tells, without waiting, when a file system was mounted or unmounted in this process's view (any
// of them, not only below a given folder): each change is told once.
class Mount_Table_Watch {
public:
  Mount_Table_Watch();
  // Whether the table changed since the watch began or since the last call that said so; always
  // true when the table cannot be watched.
  bool changed() noexcept;

private:
  orvik_os::Handle table_;
};

// `path` with every link and "." or ".." resolved, as the mount table names folders; empty and
// `err` set on failure.
std::string resolved_path(const std::string& path, int& err);

// True when `path` (absolute, normalised) is the root of a mounted file system: a mount point of
// `table`, or a folder on another device than its parent folder.
bool is_mount_point(const std::string& path, const std::vector<Mount>& table);

// What a tree removal did.
struct Tree_Removal {
  std::uint64_t removed = 0;       // items removed
  int error = 0;                   // the first failure's native error, 0 when none
  std::string failed;              // the item of that failure
  std::vector<std::string> kept;   // folders left alone: another file system's
};
// Removes `path` (absolute, normalised) and everything below it. Links are removed, never followed.
// A folder on another device than `path` itself, or a mount point of `table`, is left alone with
// all it holds, and the folders above it stay. A missing path is no error. The walk keeps its
// folders on a list of its own, not on the call stack.
void remove_tree(const std::string& path, const std::vector<Mount>& table, Tree_Removal& out);

// The file `name` directly inside `folder`, reached beneath the folder: the folder is opened
// without following a final link, the file is never a link (not followed) and only a regular file
// is read or written (a FIFO or device is never waited on). 0 or the native error (ENOENT when
// the file is missing; ELOOP for a link; ENXIO or EISDIR for anything but a regular file).
int read_file_in(const std::string& folder, const std::string& name, std::string& out);
// Creates or replaces the content (0644 when created).
int write_file_in(const std::string& folder, const std::string& name, const std::string& data);
// Removes the file (a link of that name is removed itself).
int remove_file_in(const std::string& folder, const std::string& name);

// The identity of a file-system object: it is the same object under any name (a link to it, a
// bind mount of it, a hard link) exactly when the identities are equal.
struct File_Id {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const File_Id&, const File_Id&) = default;
};
struct File_Id_Hash {
  std::size_t operator()(const File_Id& id) const noexcept { return std::hash<std::uint64_t>{}(id.inode * 31 + id.device); }
};
// The identity of what `path` names, links followed; false (errno set) when it cannot be read.
bool identity_of(const std::string& path, File_Id& out) noexcept;
// The identity of what `path` names, a link at its end looked at itself (not followed), and whether it
// is a folder; 0 or the native error.
int identity_no_follow(const std::string& path, File_Id& out, bool& directory) noexcept;
// Visits the folder open at `dir_fd` and every folder above it as ".." leads, nearest first, up to
// the root of the file-system tree, until `visit` returns true. False (errno set) when a folder on
// the way cannot be opened or read.
bool walk_up(int dir_fd, const std::function<bool(const File_Id&)>& visit);
// The same from the folder that `path` names (links followed).
bool walk_up(const std::string& path, const std::function<bool(const File_Id&)>& visit);

// Takes an exclusive lock on the file `name` in `folder` (created 0644 when missing; never a link)
// and holds it for the rest of the process's life: the lock goes with the process, however it
// ends. 0, EWOULDBLOCK when another process holds it, or the native error.
int hold_lock_file(const std::string& folder, const std::string& name);

// Writes the bytes to standard error (or output) directly, bypassing any stream buffer.
void write_stderr(const std::string& text) noexcept;

}  // namespace app_os

namespace app_os {
// Opens `path` for writing (created 0644 or truncated) without following a link at it and writes
// all bytes. Returns the count written, -1 on failure; `open_failed` tells the open failed.
long long write_whole_file_nofollow(const std::string& path, const std::string& data, bool& open_failed, int& err);
}  // namespace app_os
