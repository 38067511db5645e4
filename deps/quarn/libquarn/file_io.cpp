/*
 * Reads and writes one data stream at a time through a descriptor opened beneath a root: a file's
 * main content, or one named stream. Main content passes straight to and from the descriptor,
 * while a named stream is held whole in value_ with pos_ as its own position; named_ picks between
 * the two in each call. set_root has to come before open, and an open first closes whatever was
 * open. Most failures are kept in error_, but File_Reader::read_at reports through errno alone.
 */
#include "libquarn/file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "libquarn/file_status.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"

namespace libquarn {
namespace fa = file_access;

namespace {
// Sets errno on a refused name, so the reader's open can report it the same way as a failed system
// call.
bool stream_name_of(const std::u16string& wide, std::string& out) {
  out = orvik::utf16_to_utf8(wide);
  if (!fa::is_valid_stream_name(out)) {
    errno = EINVAL;
    return false;
  }
  return true;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// File_Reader

void File_Reader::set_root(const std::u16string& root) { root_ = orvik::utf16_to_utf8(root); }

bool File_Reader::open(const std::u16string& path) {
  close();
  path_ = path;
  error_.clear();
  std::string native;
  int fd = -1;
  fa::Kind kind = fa::Kind::missing;
  if (to_native_path(path, native)) fd = fa::open_for_read(root_, native, &kind);
  // The kind is known only once the item is open. Whatever is not a regular file is reported as
  // EISDIR, and drop closes its descriptor at the end of the block.
  if (fd >= 0 && kind != fa::Kind::regular) {
    fa::Unique_Fd drop(fd);
    fd = -1;
    errno = EISDIR;
  }
  if (fd < 0) {
    error_ = std::error_code(errno, std::system_category());
    LOGW << "Failed to open: " << path << ", err=" << orvik_os::error_text(error_.value());
    // Set again because the logging in between may have changed errno.
    errno = error_.value();
    return false;
  }
  fd_.reset(fd);
  return true;
}

// Loads the whole stream into value_ at the open, and later reads are served from that copy. The
// descriptor is kept so that is_open() and fd() still answer for the item.
bool File_Reader::open(const std::u16string& path, const std::u16string& stream_name) {
  close();
  path_ = path;
  error_.clear();
  std::string native, name;
  int fd = -1;
  if (to_native_path(path, native) && stream_name_of(stream_name, name)) {
    fd = fa::open_for_read(root_, native);
    if (fd >= 0 && !fa::read_stream(fd, name, value_)) {
      fa::Unique_Fd drop(fd);
      fd = -1;
      // A stream that is not there then reads as "not found", just like a missing file.
      if (errno == ENODATA) errno = ENOENT;
    }
  }
  if (fd < 0) {
    error_ = std::error_code(errno, std::system_category());
    LOGW << "Failed to open: " << path << " (stream " << stream_name << "), err=" << orvik_os::error_text(error_.value());
    errno = error_.value();
    return false;
  }
  fd_.reset(fd);
  named_ = true;
  pos_ = 0;
  return true;
}

int File_Reader::read(void* destination, std::int32_t count) {
  if (count < 0 || !fd_.valid()) {
    error_ = std::error_code(count < 0 ? EINVAL : EBADF, std::system_category());
    LOGE << "Failed to read, path=" << path_ << ", err=" << orvik_os::error_text(error_.value());
    return -1;
  }
  if (named_) {
    // The inner min keeps the subtraction from wrapping below zero. With a value of 10 bytes and
    // pos_ at 8, a request for 4 gives 2, and the next call gives 0 for the end.
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), value_.size() - std::min(pos_, value_.size()));
    if (n) std::memcpy(destination, value_.data() + pos_, n);
    pos_ += n;
    return static_cast<int>(n);
  }
  long long r = fa::read_fd(fd_.get(), destination, static_cast<std::size_t>(count));
  if (r < 0) {
    error_ = std::error_code(errno, std::system_category());
    LOGE << "Failed to read, path=" << path_ << ", err=" << orvik_os::error_text(error_.value());
    return -1;
  }
  return static_cast<int>(r);
}

// The size is capped because read() takes a signed 32-bit count. On failure the buffer's used size
// stays as it was.
bool File_Reader::read(Buffer& buf) {
  int r = read(buf.addr(), static_cast<std::int32_t>(std::min<std::uint32_t>(buf.size(), 0x7FFFFFFF)));
  if (r < 0) return false;
  buf.set_used_size(static_cast<std::uint32_t>(r));
  return true;
}

long long File_Reader::read_at(std::uint64_t offset, void* destination, std::size_t count) const {
  if (!fd_.valid()) {
    errno = EBADF;
    return -1;
  }
  if (named_) {
    if (offset >= value_.size()) return 0;
    const std::size_t n = std::min<std::size_t>(count, value_.size() - static_cast<std::size_t>(offset));
    std::memcpy(destination, value_.data() + offset, n);
    return static_cast<long long>(n);
  }
  std::size_t got = 0;
  auto* dst = static_cast<unsigned char*>(destination);
  // Short reads are joined until count is reached or the file ends. An error midway gives -1 even
  // when some bytes have already been copied.
  while (got < count) {
    const long long r = fa::pread_fd(fd_.get(), dst + got, count - got, offset + got);
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<long long>(got);
}

bool File_Reader::seek(std::uint64_t offset) {
  if (named_) {
    // A position beyond a named stream is pulled back to its end: offset 50 in a 10-byte value
    // becomes 10, and the next read gives 0.
    pos_ = static_cast<std::size_t>(std::min<std::uint64_t>(offset, value_.size()));
    return true;
  }
  if (fd_.valid() && fa::seek_fd(fd_.get(), offset)) return true;
  error_ = std::error_code(fd_.valid() ? errno : EBADF, std::system_category());
  LOGE << "Failed to SetFilePointerEx, err=" << orvik_os::error_text(error_.value());
  return false;
}

File_Version File_Reader::version() const {
  if (named_) return {};
  fa::Item_Status st;
  const bool queried = fa::stat_fd(fd_.get(), st);
  return to_file_version(queried, st);
}

// path_ and error_ are left alone, so last_error() still answers after a close; the next open
// resets them.
void File_Reader::close() {
  orvik_os::Last_Error_Guard guard;
  fd_.reset();
  named_ = false;
  value_.clear();
  pos_ = 0;
}

// ---------------------------------------------------------------------------------------------
// File_Writer

void File_Writer::set_root(const std::u16string& root) { root_ = orvik::utf16_to_utf8(root); }

// Gives -1, which write() returns as it is and truncate() turns into false with ">= 0". The text
// in `what` runs straight into the path, so it has to end with its own "path=".
std::int64_t File_Writer::fail(const char* what, int err) {
  error_ = std::error_code(err, std::system_category());
  LOGE << what << path_ << ", err=" << orvik_os::error_text(err);
  errno = err;
  return -1;
}

bool File_Writer::open(const std::u16string& path, bool truncate) { return open_i(path, nullptr, truncate); }

bool File_Writer::open(const std::u16string& path, const std::u16string& stream_name, bool truncate) {
  std::string name;
  if (!stream_name_of(stream_name, name)) {
    // A refused name still ends the previous session, so later writes cannot land in the item
    // opened before.
    close();
    path_ = path;
    error_ = std::error_code(EINVAL, std::system_category());
    LOGW << "Failed to open: " << path << " (stream " << stream_name << "), err=" << orvik_os::error_text(EINVAL);
    return false;
  }
  return open_i(path, &name, truncate);
}

// Looks at the item first, then picks the way to open it from what was seen. A null `stream` means
// the main content.
bool File_Writer::open_i(const std::u16string& path, const std::string* stream, bool truncate) {
  close();
  path_ = path;
  error_.clear();
  auto refuse = [&](int err) {
    error_ = std::error_code(err, std::system_category());
    LOGW << "Failed to open: " << path << ", err=" << orvik_os::error_text(err);
    errno = err;
    return false;
  };
  std::string native;
  fa::Location loc;
  if (!to_native_path(path, native) || !fa::locate(root_, native, loc)) return refuse(errno);
  fa::Item_Status st;
  const bool exists = fa::stat_at(loc.parent.get(), loc.leaf, st);
  // Only ENOENT counts as missing. After any other error the item may well exist, so nothing is
  // created.
  if (!exists && errno != ENOENT) return refuse(errno);
  int fd = -1;
  if (!exists) {
    fd = fa::open_at(loc, fa::Open_Mode::create_new);
  } else if (st.kind == fa::Kind::directory && stream) {
    // A folder is accepted only for a named stream; without one it falls through to EISDIR below.
    fd = fa::open_seen(loc, st, fa::Open_Mode::directory);
  } else if (st.kind == fa::Kind::regular) {
    // Only the item looked at is opened (and only then cut).
    const auto mode = (truncate && !stream) ? fa::Open_Mode::write_truncate : fa::Open_Mode::write;
    // With a named stream the mode is plain write even when truncate is set, because truncate then
    // concerns the stream and must leave the main content alone.
    fd = fa::open_seen(loc, st, mode);
    // Tried again only when the owner's write bit is clear: mode 0444 gets a second attempt, while
    // 0644 was refused for some other reason and keeps its error.
    if (fd < 0 && orvik_os::is_access_denied(orvik_os::LOCAL_OS, errno) && !(st.mode & 0200)) {
      // The stand-in for clearing a read-only mark: the owner may write this file again.
      fa::make_owner_writable_at(loc, st);
      fd = fa::open_seen(loc, st, mode);
    }
  } else {
    return refuse(st.kind == fa::Kind::directory ? EISDIR : (st.kind == fa::Kind::symlink ? ELOOP : ENXIO));
  }
  if (fd < 0) return refuse(errno);
  fd_.reset(fd);
  if (stream) {
    named_ = true;
    stream_ = *stream;
    value_.clear();
    // ENODATA means the stream does not exist yet, which counts as an empty value.
    if (!truncate && !fa::read_stream(fd, stream_, value_) && errno != ENODATA) {
      fd_.reset();
      return refuse(errno);
    }
    // Stored at once so that the stream exists even if nothing is written later. Existing content
    // that is being kept is not rewritten here.
    if ((truncate || value_.empty()) && !fa::write_stream(fd, stream_, value_)) {
      fd_.reset();
      return refuse(errno);
    }
  }
  pos_ = 0;
  return true;
}

bool File_Writer::truncate(std::uint64_t offset) {
  if (!fd_.valid()) return fail("Failed to SetFilePointerEx, path=", EBADF) >= 0;
  if (named_) {
    if (offset > fa::MAX_STREAM_SIZE) return fail("Failed to SetEndOfFile, path=", E2BIG) >= 0;
    // Cuts the value or pads it with zero bytes: a 4-byte value truncated at 10 gains six zeros.
    value_.resize(static_cast<std::size_t>(offset));
    pos_ = static_cast<std::size_t>(offset);
    if (!fa::write_stream(fd_.get(), stream_, value_)) return fail("Failed to SetEndOfFile, path=", errno) >= 0;
    return true;
  }
  // Cutting a file does not move its position, so the seek is what makes the next write continue
  // at offset.
  if (!fa::seek_fd(fd_.get(), offset)) return fail("Failed to SetFilePointerEx, path=", errno) >= 0;
  if (!fa::truncate_fd(fd_.get(), offset)) return fail("Failed to SetEndOfFile, path=", errno) >= 0;
  return true;
}

std::int64_t File_Writer::write(const void* source, std::uint64_t count) {
  if (!fd_.valid()) return fail("Failed to write, path=", EBADF);
  if (named_) {
    // A named stream is one xattr value, stored whole on every write.
    if (pos_ + count > fa::MAX_STREAM_SIZE) return fail("Failed to write, path=", E2BIG);
    // Works on a copy, so a failed store leaves value_ and pos_ unchanged. With 10 bytes held and
    // pos_ at 8, writing 4 grows the copy to 12; at pos_ 2 the same write replaces bytes 2 to 5
    // and the size stays 10.
    std::string next = value_;
    if (next.size() < pos_ + count) next.resize(static_cast<std::size_t>(pos_ + count));
    if (count) std::memcpy(next.data() + pos_, source, static_cast<std::size_t>(count));
    if (!fa::write_stream(fd_.get(), stream_, next)) return fail("Failed to write, path=", errno);
    value_ = std::move(next);
    pos_ += static_cast<std::size_t>(count);
    return static_cast<std::int64_t>(count);
  }
  long long r = fa::write_fd(fd_.get(), source, static_cast<std::size_t>(count));
  if (r < 0) return fail("Failed to write, path=", errno);
  return r;
}

std::int64_t File_Writer::write(const Buffer& buf) { return write(buf.addr(), buf.used_size()); }

// Nothing has to be flushed for a named stream, since each successful write has already stored the
// whole value.
void File_Writer::close() {
  orvik_os::Last_Error_Guard guard;
  fd_.reset();
  named_ = false;
  stream_.clear();
  value_.clear();
  pos_ = 0;
}

}  // namespace libquarn
