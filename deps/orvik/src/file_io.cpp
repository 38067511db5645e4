/*
 * Opens, reads and writes files for callers that hold UTF-16 or UTF-8 paths, on top of the
 * orvik_os handle functions. An open drops the former handle, converts the path to UTF-8, and
 * stores the new handle only on success. Failures are kept in error_, logged, and left in the
 * thread's last error as well. The reads and writes use the stored handle, so a successful open
 * has to come first.
 */
#include "orvik/file_io.h"

#include <cerrno>

#include "orvik/file_info.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"
#include "orvik_os/files.h"

namespace orvik {

namespace {

std::error_code system_error(int code) { return std::error_code(code, std::system_category()); }

}  // namespace

bool File_Reader::open(const std::u16string& path, Open_Mode mode) {
  const bool regular_only = mode == Open_Mode::regular_only;
  handle_.reset();
  path_ = path;
  to_long_path(path_);
  error_.clear();
  const std::string local = utf16_to_utf8(path_);
  orvik_os::native_handle_t h = orvik_os::INVALID_HANDLE_VALUE;
  // An empty result means an empty path or one that failed to convert; no system call is made and
  // the error becomes ENOENT.
  if (!local.empty()) h = regular_only ? orvik_os::open_regular_for_read(local) : orvik_os::open_for_read(local);
  if (h == orvik_os::INVALID_HANDLE_VALUE) {
    const int err = local.empty() ? ENOENT : orvik_os::last_error();
    error_ = system_error(err);
    LOGW << "Failed to open: " << path << ", err=" << orvik_os::error_text(err);
    // Logging may itself change errno, so the saved code is put back for callers that look at it
    // after the false return.
    orvik_os::set_last_error(err);
    return false;
  }
  handle_.reset(h);
  return true;
}

bool File_Reader::open(const std::string& path_utf8, Open_Mode mode) { return open(utf8_to_utf16(path_utf8), mode); }

// Returns the bytes read, or -1. Fewer than count means the end of the file was reached, since
// read_all keeps going until then. A negative count reads nothing.
std::int32_t File_Reader::read(void* dest, std::int32_t count) {
  if (count < 0) count = 0;
  const std::int64_t r = orvik_os::read_all(handle_.get(), dest, static_cast<std::uint64_t>(count));
  if (r < 0) {
    const int err = orvik_os::last_error();
    error_ = system_error(err);
    LOGE << "Failed to read, path=" << path_ << ", err=" << orvik_os::error_text(err);
    orvik_os::set_last_error(err);
    return -1;
  }
  return static_cast<std::int32_t>(r);
}

bool File_Reader::read(Buffer& buffer) {
  // Callers hold the offset at 0; a larger one must not send the read past the block's end.
  const std::uint64_t room = buffer.offset < buffer.capacity ? buffer.capacity - buffer.offset : 0;
  const std::int32_t r = read(buffer.data + buffer.offset, static_cast<std::int32_t>(room));
  if (r < 0) return false;
  // length counts only the bytes of this read, which start at offset. At the end of the file it is
  // 0 and the result is still true.
  buffer.length = static_cast<std::uint32_t>(r);
  return true;
}

bool File_Writer::open(const std::u16string& path, bool truncate, Open_Mode mode) {
  const bool regular_only = mode == Open_Mode::regular_only;
  handle_.reset();
  path_ = path;
  to_long_path(path_);
  error_.clear();
  const std::string local = utf16_to_utf8(path_);
  orvik_os::native_handle_t h = orvik_os::INVALID_HANDLE_VALUE;
  int err = ENOENT;
  if (!local.empty()) {
    auto open_once = [&] {
      h = regular_only ? orvik_os::open_regular_for_write(local, truncate) : orvik_os::open_for_write(local, truncate);
      // The code is taken at once, before another call can change errno. After a successful open
      // it is stale, but then it is not used.
      err = orvik_os::last_error();
    };
    open_once();
    // The retry happens once. The result of make_owner_writable is not needed, because the second
    // open reports its own error if access is still denied. An owner write bit that was added
    // stays, even when that second open fails.
    if (h == orvik_os::INVALID_HANDLE_VALUE && orvik_os::is_access_denied(orvik_os::LOCAL_OS, err)) {
      // A read-only mark: clear it and try once more.
      orvik_os::make_owner_writable(utf16_to_utf8(path));
      open_once();
    }
  }
  if (h == orvik_os::INVALID_HANDLE_VALUE) {
    error_ = system_error(err);
    LOGW << "Failed to open: " << path << ", err=" << orvik_os::error_text(err);
    orvik_os::set_last_error(err);
    return false;
  }
  handle_.reset(h);
  return true;
}

bool File_Writer::open(const std::string& path_utf8, bool truncate, Open_Mode mode) {
  return open(utf8_to_utf16(path_utf8), truncate, mode);
}

// Returns count on success, since write_all does not stop early without an error. After -1, part
// of the data may already be in the file.
std::int32_t File_Writer::write(const void* src, std::int32_t count) {
  if (count < 0) count = 0;
  const std::int64_t r = orvik_os::write_all(handle_.get(), src, static_cast<std::uint64_t>(count));
  if (r < 0) {
    const int err = orvik_os::last_error();
    error_ = system_error(err);
    LOGE << "Failed to write, path=" << path_ << ", err=" << orvik_os::error_text(err);
    orvik_os::set_last_error(err);
    return -1;
  }
  return static_cast<std::int32_t>(r);
}

}  // namespace orvik
