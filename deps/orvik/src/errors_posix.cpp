/*
 * Sorts numeric error codes into kinds such as not found or access denied, and reads, sets and
 * words the calling thread's errno. Each kind test also takes the system the code came from,
 * because the same number differs between systems: 5 is access denied from Windows but EIO on
 * Linux, which no test here claims. A code from a system that is neither Windows nor in is_posix
 * gets false from every test. The kinds may overlap, so the order in which a caller asks can
 * matter.
 */
#include "orvik_os/errors.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace orvik_os {
namespace {

// Windows codes as a Windows peer reports them.
namespace win {
constexpr std::int64_t FILE_NOT_FOUND = 2, PATH_NOT_FOUND = 3, ACCESS_DENIED = 5, INVALID_DRIVE = 15,
                       SHARING_VIOLATION = 32, LOCK_VIOLATION = 33, HANDLE_DISK_FULL = 39, NOT_SUPPORTED = 50,
                       BAD_NETPATH = 53, FILE_EXISTS = 80, INVALID_NAME = 123, DISK_FULL = 112,
                       DIR_NOT_EMPTY = 145, BAD_PATHNAME = 161, ALREADY_EXISTS = 183, INVALID_FUNCTION = 1,
                       CALL_NOT_IMPLEMENTED = 120, WAIT_TIMEOUT = 258, SEM_TIMEOUT = 121, WSAEWOULDBLOCK = 10035,
                       WSAETIMEDOUT = 10060, NOT_SUPPORTED_ON_SBS = 1254, NOT_A_REPARSE_POINT = 4390,
                       INVALID_PARAMETER = 87, NO_UNICODE_TRANSLATION = 1113;
}  // namespace win

// A repeated value in the set does no harm, which lets callers list errno names that are equal on
// some systems, as EAGAIN and EWOULDBLOCK are on Linux.
bool any_of(std::int64_t code, std::initializer_list<std::int64_t> set) noexcept {
  for (auto c : set)
    if (c == code) return true;
  return false;
}

// Linux, and the other POSIX systems a peer may be, share these errno values for the codes we test.
bool is_posix(Os os) noexcept { return os == Os::linux || os == Os::android || os == Os::macos || os == Os::ios; }

}  // namespace

int last_error() noexcept { return errno; }
void set_last_error(int code) noexcept { errno = code; }

// The text comes from this machine's own table even when a peer sent the code, so only the number
// can be relied on for a Windows code. Code 2 gives "2, No such file or directory" in the C
// locale. The returned pointer is used rather than buf, since this form of strerror_r may return a
// fixed string and leave buf untouched.
std::string error_text(std::int64_t code) {
  char buf[256];
  const char* text = ::strerror_r(static_cast<int>(code), buf, sizeof buf);
  return std::to_string(code) + ", " + (text ? text : "");
}

bool is_disk_full(Os os, std::int64_t code) noexcept {
  if (os == Os::windows) return any_of(code, {win::DISK_FULL, win::HANDLE_DISK_FULL});
  return is_posix(os) && any_of(code, {ENOSPC, EDQUOT});
}

bool is_not_found(Os os, std::int64_t code) noexcept {
  if (os == Os::windows)
    return any_of(code, {win::FILE_NOT_FOUND, win::PATH_NOT_FOUND, win::INVALID_DRIVE, win::BAD_NETPATH,
                         win::INVALID_NAME, win::BAD_PATHNAME});
  // ENOTDIR counts too: a parent in the path is not a directory, so nothing can exist below it.
  return is_posix(os) && any_of(code, {ENOENT, ENOTDIR});
}

bool is_access_denied(Os os, std::int64_t code) noexcept {
  if (os == Os::windows) return code == win::ACCESS_DENIED;
  return is_posix(os) && any_of(code, {EACCES, EPERM});
}

bool is_sharing_violation(Os os, std::int64_t code) noexcept {
  if (os == Os::windows) return any_of(code, {win::SHARING_VIOLATION, win::LOCK_VIOLATION});
  return is_posix(os) && any_of(code, {EBUSY, ETXTBSY});
}

bool is_not_supported(Os os, std::int64_t code) noexcept {
  if (os == Os::windows)
    return any_of(code, {win::NOT_SUPPORTED, win::INVALID_FUNCTION, win::CALL_NOT_IMPLEMENTED,
                         win::NOT_SUPPORTED_ON_SBS, win::NOT_A_REPARSE_POINT, win::INVALID_PARAMETER});
  return is_posix(os) && any_of(code, {ENOTSUP, EOPNOTSUPP, ENOSYS, ENOTTY});
}

bool is_would_block(Os os, std::int64_t code) noexcept {
  if (os == Os::windows) return code == win::WSAEWOULDBLOCK;
  // EAGAIN and EWOULDBLOCK also satisfy is_timed_out, so the code alone does not tell the two
  // kinds apart.
  return is_posix(os) && any_of(code, {EAGAIN, EWOULDBLOCK, EINPROGRESS});
}

bool is_already_exists(Os os, std::int64_t code) noexcept {
  if (os == Os::windows) return any_of(code, {win::FILE_EXISTS, win::ALREADY_EXISTS});
  return is_posix(os) && code == EEXIST;
}

bool is_dir_not_empty(Os os, std::int64_t code) noexcept {
  if (os == Os::windows) return code == win::DIR_NOT_EMPTY;
  // POSIX lets rmdir report a non-empty directory as EEXIST, so that code passes both this test
  // and is_already_exists.
  return is_posix(os) && any_of(code, {ENOTEMPTY, EEXIST});
}

bool is_timed_out(Os os, std::int64_t code) noexcept {
  if (os == Os::windows) return any_of(code, {win::WAIT_TIMEOUT, win::SEM_TIMEOUT, win::WSAETIMEDOUT});
  return is_posix(os) && any_of(code, {ETIMEDOUT, EAGAIN, EWOULDBLOCK});
}

bool is_not_unicode(Os os, std::int64_t code) noexcept {
  if (os == Os::windows) return code == win::NO_UNICODE_TRANSLATION;
  return is_posix(os) && code == EILSEQ;
}

}  // namespace orvik_os
