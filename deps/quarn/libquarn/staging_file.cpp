/*
 * Keeps incoming bytes in an unnamed file until they are complete. The order is open or
 * open_for_copy, then append, then either apply, which copies the bytes into an existing file, or
 * place, which gives the staging file its name. Failures go through fail, which sets both error()
 * and errno.
 */
#include "libquarn/staging_file.h"

#include <cerrno>

namespace libquarn {
namespace fa = file_access;

bool Staging_File::fail(int err) {
  error_ = std::error_code(err, std::system_category());
  errno = err;
  return false;
}

bool Staging_File::open(int dir_fd) {
  discard();
  error_.clear();
  const int fd = fa::open_unnamed_in(dir_fd);
  if (fd < 0) return fail(errno);
  fd_.reset(fd);
  return true;
}

bool Staging_File::open_for_copy(int dir_fd, const std::string& spare) {
  if (open(dir_fd)) return true;
  const int err = errno;
  // Only a folder that refuses writing gives way; other errors, such as a full disk, are reported.
  // err is kept so that a failed fallback reports the first cause.
  if (err != EACCES && err != EPERM && err != EROFS) return false;
  int fd = -1;
  if (!spare.empty()) {
    fa::Unique_Fd folder(fa::open_for_read(spare));
    if (folder.valid()) fd = fa::open_unnamed_in(folder.get());
  }
  if (fd < 0) fd = fa::open_unnamed_in_temp();
  if (fd < 0) return fail(err);
  error_.clear();
  fd_.reset(fd);
  return true;
}

bool Staging_File::append(const void* data, std::uint64_t count) {
  if (!fd_.valid()) return fail(EBADF);
  if (count == 0) return true;
  if (fa::pwrite_fd(fd_.get(), data, static_cast<std::size_t>(count), size_) < 0) return fail(errno);
  size_ += count;
  return true;
}

bool Staging_File::apply(int target_fd, std::uint64_t offset, bool& touched) {
  touched = false;
  if (!fd_.valid()) return fail(EBADF);
  if (!fa::reserve_fd(target_fd, offset, size_)) return fail(errno);
  touched = true;
  if (!fa::copy_range_fd(fd_.get(), 0, target_fd, offset, size_)) return fail(errno);
  // Cuts off old bytes past the new end: 200 bytes at offset 1000 leave a length of 1200.
  if (!fa::truncate_fd(target_fd, offset + size_)) return fail(errno);
  return true;
}

bool Staging_File::place(const file_access::Location& loc) {
  if (!fd_.valid()) return fail(EBADF);
  if (!fa::name_unnamed(fd_.get(), loc)) return fail(errno);
  return true;
}

void Staging_File::discard() noexcept {
  fd_.reset();
  size_ = 0;
}

}  // namespace libquarn
