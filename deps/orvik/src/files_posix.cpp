/*
 * Wraps the POSIX calls for file status, opening, whole reads and writes, and directory listing.
 * Functions that return a handle give INVALID_HANDLE_VALUE and leave the reason in errno, while
 * those that return int give 0 or the error code itself. The plain opens accept whatever the path
 * leads to; the open_regular ones pass the descriptor through keep_regular, which refuses all but
 * regular files. A Dir_Stream's handle can serve as the dir of the _at functions, so that names
 * from next() are looked up in the listed folder.
 */
#include "orvik_os/files.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik_os {

bool is_directory_mode(std::uint32_t mode) noexcept { return S_ISDIR(mode); }
bool is_regular_mode(std::uint32_t mode) noexcept { return S_ISREG(mode); }
bool is_symlink_mode(std::uint32_t mode) noexcept { return S_ISLNK(mode); }
bool is_block_mode(std::uint32_t mode) noexcept { return S_ISBLK(mode); }
bool is_character_mode(std::uint32_t mode) noexcept { return S_ISCHR(mode); }
bool is_fifo_mode(std::uint32_t mode) noexcept { return S_ISFIFO(mode); }
bool is_socket_mode(std::uint32_t mode) noexcept { return S_ISSOCK(mode); }
bool owner_can_write(std::uint32_t mode) noexcept { return (mode & S_IWUSR) != 0; }

// Describes a symbolic link itself, not its target. Without a dir handle, a relative name is taken
// from the current directory. out is written only on success.
int lstat_at(native_handle_t dir, const std::string& name, File_Status& out) noexcept {
  struct statx sx {};
  const int dirfd = dir == INVALID_HANDLE_VALUE ? AT_FDCWD : dir;
  if (::statx(dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return errno;
  out.mode = sx.stx_mode;
  out.size = sx.stx_size;
  out.atime_sec = sx.stx_atime.tv_sec;
  out.atime_nsec = static_cast<std::int32_t>(sx.stx_atime.tv_nsec);
  out.mtime_sec = sx.stx_mtime.tv_sec;
  out.mtime_nsec = static_cast<std::int32_t>(sx.stx_mtime.tv_nsec);
  // Not every file system records a birth time, and the mask tells whether the field was filled.
  // The modification time stands in when it was not.
  if (sx.stx_mask & STATX_BTIME) {
    out.btime_sec = sx.stx_btime.tv_sec;
    out.btime_nsec = static_cast<std::int32_t>(sx.stx_btime.tv_nsec);
  } else {
    out.btime_sec = out.mtime_sec;
    out.btime_nsec = out.mtime_nsec;
  }
  return 0;
}

// Follows symbolic links and may wait, for instance on a FIFO without a writer. O_CLOEXEC keeps
// the descriptor out of programs started later by exec.
native_handle_t open_for_read(const std::string& path) noexcept {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd < 0 ? INVALID_HANDLE_VALUE : fd;
}

native_handle_t open_for_write(const std::string& path, bool truncate) noexcept {
  int fd;
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  do fd = ::open(path.c_str(), flags, 0666);
  while (fd < 0 && errno == EINTR);
  return fd < 0 ? INVALID_HANDLE_VALUE : fd;
}

namespace {

// Keeps `fd` only when it is a regular file (O_NONBLOCK is cleared again); else closes it.
native_handle_t keep_regular(int fd) noexcept {
  // errno still holds the reason from the failed openat, so it must not be touched here.
  if (fd < 0) return INVALID_HANDLE_VALUE;
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0)
    err = errno;
  else if (S_ISDIR(st.st_mode))
    err = EISDIR;
  else if (!S_ISREG(st.st_mode))
    err = ENXIO;
  if (err == 0) {
    // O_NONBLOCK was needed only for the open itself; the caller gets an ordinary blocking
    // descriptor.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
  }
  ::close(fd);
  // Set after the close, which could overwrite errno.
  errno = err;
  return INVALID_HANDLE_VALUE;
}

}  // namespace

native_handle_t open_regular_for_read_at(native_handle_t dir, const std::string& name) noexcept {
  const int at = dir == INVALID_HANDLE_VALUE ? AT_FDCWD : dir;
  int fd;
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, so keep_regular gets to refuse
  // it. O_NOFOLLOW rejects a link only as the last part of the name; links in earlier parts are
  // still followed.
  do fd = ::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return keep_regular(fd);
}

native_handle_t open_regular_for_write_at(native_handle_t dir, const std::string& name, bool truncate) noexcept {
  const int at = dir == INVALID_HANDLE_VALUE ? AT_FDCWD : dir;
  int fd;
  do fd = ::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  native_handle_t h = keep_regular(fd);
  // Truncation waits until keep_regular has accepted the file, which is why O_TRUNC is not among
  // the open flags.
  if (h != INVALID_HANDLE_VALUE && truncate && ::ftruncate(h, 0) != 0) {
    const int err = errno;
    ::close(h);
    errno = err;
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

native_handle_t open_regular_for_read(const std::string& path) noexcept {
  return open_regular_for_read_at(INVALID_HANDLE_VALUE, path);
}

native_handle_t open_regular_for_write(const std::string& path, bool truncate) noexcept {
  return open_regular_for_write_at(INVALID_HANDLE_VALUE, path, truncate);
}

// One read may return less than asked, so the loop runs until count bytes or the end of the file.
// An error after some bytes still gives -1, and their number is lost. A count of 0 makes no system
// call.
std::int64_t read_all(native_handle_t h, void* dest, std::uint64_t count) noexcept {
  auto* p = static_cast<char*>(dest);
  std::uint64_t done = 0;
  while (done < count) {
    ssize_t r = ::read(h, p + done, count - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    done += static_cast<std::uint64_t>(r);
  }
  return static_cast<std::int64_t>(done);
}

std::int64_t write_all(native_handle_t h, const void* src, std::uint64_t count) noexcept {
  const auto* p = static_cast<const char*>(src);
  std::uint64_t done = 0;
  while (done < count) {
    ssize_t r = ::write(h, p + done, count - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<std::uint64_t>(r);
  }
  return static_cast<std::int64_t>(done);
}

int make_owner_writable(const std::string& path) noexcept {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno;
  // lstat does not follow links, so a link is refused with EPERM just as a directory is.
  if (!S_ISREG(st.st_mode)) return EPERM;
  if (st.st_mode & S_IWUSR) return 0;
  // The other permission and special bits are kept: 0444 becomes 0644.
  if (::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0) return errno;
  return 0;
}

Dir_Stream::~Dir_Stream() { close(); }

int Dir_Stream::open(const std::string& folder) noexcept {
  close();
  int fd;
  do fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  // On success the stream owns fd and closedir will close it; only the failure branch may close it
  // directly.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return e;
  }
  dir_ = d;
  return 0;
}

int Dir_Stream::next(std::string& name) noexcept {
  if (!dir_) return EBADF;
  // readdir returns null both at the end and on failure, and only errno tells them apart. Clearing
  // it first lets -1 mean the end and a positive value an error. The entries "." and ".." are
  // passed on like the rest.
  errno = 0;
  const dirent* e = ::readdir(static_cast<DIR*>(dir_));
  if (!e) return errno ? errno : -1;
  name = e->d_name;
  return 0;
}

// The stream keeps ownership: the caller must not close this handle, and it is valid only until
// close() or the next open(). Without an open stream the result makes lstat_at use the current
// directory.
native_handle_t Dir_Stream::handle() const noexcept {
  return dir_ ? ::dirfd(static_cast<DIR*>(dir_)) : INVALID_HANDLE_VALUE;
}

void Dir_Stream::close() noexcept {
  if (dir_) ::closedir(static_cast<DIR*>(dir_));
  dir_ = nullptr;
}

}  // namespace orvik_os
