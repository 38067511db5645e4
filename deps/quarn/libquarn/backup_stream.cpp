/*
 * Converts files, folders and symbolic links to and from a sequence of backup streams, each a
 * 20-byte head, an optional UTF-16 name and the data. Backup_Reader plans the streams of an item
 * when it is opened, then read() hands out heads and data in turn. Backup_Writer parses the same
 * format from pieces of any length, picks a destination for each stream and applies it once its
 * last byte arrives. Both need a successful open before use, and both keep their position between
 * calls, so the order of calls is the order of bytes.
 */
#include "libquarn/backup_stream.h"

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

// Bound on a stream name kept in memory; longer names are consumed and refused.
constexpr std::uint32_t MAX_NAME_SIZE = 64 * 1024;

// The low byte goes first whatever the byte order of the host: 0x1234 is stored as 34 12.
void put_u16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u64(std::string& s, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
std::uint64_t get_le(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  // Starting from the last byte makes the first one the least significant: 34 12 gives 0x1234. At
  // most 8 bytes fit the result.
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint64_t get_le(const std::string& s, std::size_t at, int n) {
  return get_le(reinterpret_cast<const unsigned char*>(s.data()) + at, n);
}

std::string to_utf16le(const std::u16string& s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (char16_t c : s) put_u16(out, static_cast<std::uint16_t>(c));
  return out;
}
// The caller must have checked that the range lies inside s. An odd last byte is left out.
std::u16string from_utf16le(const std::string& s, std::size_t at, std::size_t bytes) {
  std::u16string out;
  for (std::size_t i = 0; i + 1 < bytes; i += 2) out.push_back(static_cast<char16_t>(get_le(s, at + i, 2)));
  return out;
}

}  // namespace

// The fields take 4 + 4 + 8 + 4 = 20 bytes. Backup_Writer::begin_stream reads them back at offsets
// 0, 8 and 16, so the order here must not change. The size counts the data only, not the name.
std::string make_win32_stream_id(std::uint32_t id, std::uint32_t attributes, std::uint64_t size,
                                 std::uint32_t name_size) {
  std::string s;
  put_u32(s, id);
  put_u32(s, attributes);
  put_u64(s, size);
  put_u32(s, name_size);
  return s;
}

// A relative target is stored with backslashes and the relative flag, an absolute one keeps its
// slashes. For "a/b" each name takes 6 bytes, the length field holds 12 + 2 * 6 = 24, and the
// whole result has 8 + 24 = 32 bytes.
std::string make_symlink_reparse_data(const std::string& target) {
  const bool relative = target.empty() || target[0] != '/';
  std::u16string t = orvik::utf8_to_utf16(target);
  if (relative) std::replace(t.begin(), t.end(), u'/', u'\\');
  const std::string name = to_utf16le(t);
  // Substitute name and print name are the same text, one after the other.
  std::string s;
  put_u32(s, IO_REPARSE_TAG_SYMLINK);
  // The length leaves out the first 8 bytes (tag, length, reserved) and counts the 12 bytes of
  // offsets, lengths and flags plus both names.
  put_u16(s, static_cast<std::uint16_t>(12 + 2 * name.size()));
  put_u16(s, 0);
  put_u16(s, 0);                                         // substitute name offset
  put_u16(s, static_cast<std::uint16_t>(name.size()));  // substitute name length
  put_u16(s, static_cast<std::uint16_t>(name.size()));  // print name offset
  put_u16(s, static_cast<std::uint16_t>(name.size()));  // print name length
  put_u32(s, relative ? SYMLINK_FLAG_RELATIVE : 0);
  s += name;
  s += name;
  return s;
}

// Checks every offset and length against the data before reading a name. The target is changed
// only on success.
bool parse_symlink_reparse_data(const std::string& d, std::string& target) {
  if (d.size() < 20 || get_le(d, 0, 4) != IO_REPARSE_TAG_SYMLINK) return false;
  const std::size_t data_len = get_le(d, 4, 2);
  // Bytes after the declared length are accepted, a declared length beyond the data is not.
  if (data_len < 12 || 8 + data_len > d.size()) return false;
  // Room left for the names: a length of 24 leaves 12 bytes, and the names start at byte 20.
  const std::size_t paths = data_len - 12;
  const std::size_t sub_off = get_le(d, 8, 2), sub_len = get_le(d, 10, 2);
  const std::size_t prn_off = get_le(d, 12, 2), prn_len = get_le(d, 14, 2);
  const std::uint32_t flags = static_cast<std::uint32_t>(get_le(d, 16, 4));
  // The fields are 16 bits wide, so their sums cannot overflow. The last test refuses odd values,
  // which would split a UTF-16 unit.
  if (sub_off + sub_len > paths || prn_off + prn_len > paths || (sub_len | prn_len | sub_off | prn_off) & 1)
    return false;
  // The print name is preferred; the substitute name serves only when the print name is empty.
  std::u16string t = prn_len ? from_utf16le(d, 20 + prn_off, prn_len) : from_utf16le(d, 20 + sub_off, sub_len);
  if (flags & SYMLINK_FLAG_RELATIVE) {
    std::replace(t.begin(), t.end(), u'\\', u'/');
  } else if (t.starts_with(u"\\??\\")) {
    t.erase(0, 4);
  }
  // A zero character would end the path early once it is passed to the system as a C string.
  if (t.empty() || t.find(u'\0') != std::u16string::npos) return false;
  std::string out = orvik::utf16_to_utf8(t);
  if (out.empty()) return false;
  target = std::move(out);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Backup_Reader

bool Backup_Reader::fail(const char* what, int err) {
  error_ = std::error_code(err, std::system_category());
  LOGE << what << path_ << ", error=" << orvik_os::error_text(err);
  // Set last, since logging may change errno before the caller looks at it.
  errno = err;
  return false;
}

void Backup_Reader::set_root(const std::u16string& root) { root_ = orvik::utf16_to_utf8(root); }

// Opens the item and plans its streams: the data of a regular file first, then its named streams.
// A folder has no data stream, and a symbolic link has only its reparse data.
bool Backup_Reader::open(const std::u16string& path) {
  close();
  path_ = path;
  error_.clear();
  fa::Kind kind = fa::Kind::missing;
  int fd = -1;
  if (to_native_path(path, native_)) {
    fd = fa::open_for_read(root_, native_, &kind);
    // The first attempt reports a symbolic link through kind, and then the link itself is opened,
    // not its target.
    if (fd < 0 && kind == fa::Kind::symlink) fd = fa::open_link(root_, native_);
  }
  if (fd < 0) {
    int err = errno;
    error_ = std::error_code(err, std::system_category());
    LOGE << "Failed to open file " << path << ", error=" << orvik_os::error_text(err);
    errno = err;
    return false;
  }
  fd_.reset(fd);
  open_ = true;
  plan_.clear();
  next_ = 0;
  if (kind == fa::Kind::regular) plan_.push_back({BACKUP_DATA, {}});
  if (kind == fa::Kind::symlink) {
    plan_.push_back({BACKUP_REPARSE_DATA, {}});
  } else {
    std::vector<std::string> names;
    if (fa::list_streams(fd_.get(), names)) {
      for (auto& n : names) plan_.push_back({BACKUP_ALTERNATE_DATA, std::move(n)});
    } else if (!orvik_os::is_not_supported(orvik_os::LOCAL_OS, errno)) {
      // Not fatal: the main data can still be read without the list.
      LOGW << "Failed to list the named streams of " << path << ", error=" << orvik_os::error_text(errno);
    }
  }
  return true;
}

// Prepares the head and the data source of the next planned stream; false at the end or on error
// (error_ set then).
bool Backup_Reader::next_stream() {
  while (next_ < plan_.size()) {
    const Planned p = plan_[next_++];
    head_pos_ = 0;
    mem_.clear();
    mem_pos_ = 0;
    data_from_file_ = false;
    std::string name;
    if (p.id == BACKUP_DATA) {
      fa::Item_Status st;
      // The size goes into the head before any data is read, so read() must later deliver exactly
      // that many bytes.
      if (!fa::stat_fd(fd_.get(), st) || !fa::seek_fd(fd_.get(), 0)) return fail("Failed to BackupRead, path=", errno);
      data_left_ = st.size;
      data_from_file_ = true;
    } else if (p.id == BACKUP_ALTERNATE_DATA) {
      if (!orvik::is_valid_utf8(p.name)) {
        LOGW << "Skipped a named stream whose name is not UTF-8 on " << path_;
        continue;
      }
      if (!fa::read_stream(fd_.get(), p.name, mem_)) {
        if (errno == ENODATA) continue;  // removed since it was listed
        return fail("Failed to BackupRead, path=", errno);
      }
      // Stream "ab" is written as ":ab:$DATA", 9 characters or 18 bytes.
      // Backup_Writer::finish_stream takes the colon and the suffix off again.
      name = to_utf16le(u":" + orvik::utf8_to_utf16(p.name) + u":$DATA");
      data_left_ = mem_.size();
    } else {  // reparse data of a symbolic link
      std::string target;
      if (!fa::read_link_at(fd_.get(), "", target)) return fail("Failed to BackupRead, path=", errno);
      mem_ = make_symlink_reparse_data(target);
      data_left_ = mem_.size();
    }
    // The name travels with the head, so "ab" gives a head of 20 + 18 = 38 bytes.
    head_ = make_win32_stream_id(p.id, 0, data_left_, static_cast<std::uint32_t>(name.size())) + name;
    return true;
  }
  head_.clear();
  head_pos_ = 0;
  data_left_ = 0;
  return false;
}

// On entry count is the room in the destination, on return the bytes delivered. One call gives
// bytes of a head or of data, never both: a 5-byte file read with a count of 100 gives 20, then 5.
// The end is true with a count of 0.
bool Backup_Reader::read(void* destination, std::uint32_t& count) {
  if (!open_) {
    error_ = std::error_code(EBADF, std::system_category());
    LOGE << "Failed to BackupRead, path=" << path_ << ", error=" << orvik_os::error_text(EBADF);
    return false;
  }
  auto* out = static_cast<unsigned char*>(destination);
  // An empty stream has only a head, so the next call after it moves straight on to the next
  // stream.
  if (head_pos_ >= head_.size() && data_left_ == 0) {
    if (!next_stream()) {
      // next_stream() returns false both at the end and on failure; error_ tells them apart.
      if (error_) return false;
      count = 0;
      return true;
    }
  }
  if (head_pos_ < head_.size()) {
    std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(count, head_.size() - head_pos_));
    std::memcpy(out, head_.data() + head_pos_, n);
    head_pos_ += n;
    count = n;
    return true;
  }
  std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, data_left_));
  if (data_from_file_) {
    std::uint32_t got = 0;
    // One read may return fewer bytes than asked, so it is repeated until the piece is full.
    while (got < n) {
      long long r = fa::read_fd(fd_.get(), out + got, n - got);
      if (r < 0) return fail("Failed to BackupRead, path=", errno);
      if (r == 0) return fail("Failed to BackupRead, path=", ENODATA);  // the file shrank meanwhile
      got += static_cast<std::uint32_t>(r);
    }
  } else {
    std::memcpy(out, mem_.data() + mem_pos_, n);
    mem_pos_ += n;
  }
  data_left_ -= n;
  count = n;
  return true;
}

bool Backup_Reader::read(Buffer& buf, std::uint32_t count) {
  if (!buf.expand(count)) {
    LOGE << "Failed to expand: " << count;
    return false;
  }
  if (!read(buf.addr(), count)) return false;
  // Set only after a successful read, to what was delivered, which may be less than asked.
  buf.set_used_size(count);
  return true;
}

// Skips data of the current stream only and never passes its end: with 10 bytes left, a request
// for 25 skips 10 and returns 10 in count. Within a head nothing is skipped and count becomes 0.
bool Backup_Reader::seek(std::uint64_t& count) {
  if (!open_) {
    error_ = std::error_code(EBADF, std::system_category());
    return false;
  }
  if (head_pos_ < head_.size()) {
    count = 0;
    return true;
  }
  std::uint64_t n = std::min(count, data_left_);
  if (data_from_file_ && n > 0) {
    if (!fa::skip_fd(fd_.get(), n)) {
      error_ = std::error_code(errno, std::system_category());
      LOGE << "Failed to BackupSeek, error=" << orvik_os::error_text(errno);
      return false;
    }
  } else {
    mem_pos_ += static_cast<std::size_t>(n);
  }
  data_left_ -= n;
  count = n;
  return true;
}

// Leaves error_ as it is, so the cause of a failure can still be read after closing.
void Backup_Reader::close() {
  orvik_os::Last_Error_Guard guard;
  path_.clear();
  native_.clear();
  fd_.reset();
  open_ = false;
  plan_.clear();
  next_ = 0;
  head_.clear();
  head_pos_ = 0;
  data_left_ = 0;
  mem_.clear();
  mem_pos_ = 0;
}

// ---------------------------------------------------------------------------------------------
// Backup_Writer

void Backup_Writer::set_root(const std::u16string& root) { root_ = orvik::utf16_to_utf8(root); }

bool Backup_Writer::fail(int err, const char* what) {
  error_ = std::error_code(err, std::system_category());
  LOGW << what << path_ << ", err=" << orvik_os::error_text(err);
  errno = err;
  return false;
}

bool Backup_Writer::open(const std::u16string& path, bool truncate) { return open_i(path, true, truncate); }
// A regular file is opened for reading only here, so a data stream for it is refused with EBADF,
// while named streams and reparse data are still tried.
bool Backup_Writer::open_existing(const std::u16string& path) { return open_i(path, false, false); }

bool Backup_Writer::open_i(const std::u16string& path, bool create, bool truncate) {
  close();
  path_ = path;
  error_.clear();
  std::string native;
  fa::Location loc;
  if (!to_native_path(path, native) || !fa::locate(root_, native, loc))
    return fail(errno, "Failed to CreateFileW, path=");
  fa::Item_Status st;
  bool exists = fa::stat_at(loc.parent.get(), loc.leaf, st);
  // Only ENOENT means the item is absent. Any other failure ends the open, so that nothing is
  // created on a wrong assumption.
  if (!exists && errno != ENOENT) return fail(errno, "Failed to CreateFileW, path=");
  if (exists && !fa::within_held_mount(root_, st)) return fail(errno, "Failed to CreateFileW, path=");
  int fd = -1;
  bool writable = false;
  if (!exists) {
    if (!create) return fail(ENOENT, "Failed to CreateFileW, path=");
    fd = fa::open_at(loc, fa::Open_Mode::create_new);
    writable = true;
  } else if (st.kind == fa::Kind::regular) {
    // Only the item looked at is opened (and only then cut).
    writable = create;
    fd = fa::open_seen(loc, st, !create ? fa::Open_Mode::read
                                         : (truncate ? fa::Open_Mode::write_truncate : fa::Open_Mode::write));
  } else if (st.kind == fa::Kind::directory) {
    // A folder has no content to cut, so asking for truncation is an error.
    if (truncate) return fail(EISDIR, "Failed to CreateFileW, path=");
    fd = fa::open_seen(loc, st, fa::Open_Mode::directory);
  } else if (st.kind == fa::Kind::symlink) {
    fd = fa::open_seen(loc, st, fa::Open_Mode::link_itself);
  } else {
    return fail(ENXIO, "Failed to CreateFileW, path=");  // FIFOs, sockets and devices are never opened
  }
  if (fd < 0) return fail(errno, "Failed to CreateFileW, path=");
  fd_.reset(fd);
  fa::Item_Status now;
  if (!fa::stat_fd(fd, now)) {
    fd_.reset();
    return fail(errno, "Failed to CreateFileW, path=");
  }
  // Taken from the open descriptor. begin_stream() decides by this kind which streams the item
  // accepts.
  opened_ = now;
  loc_ = std::move(loc);
  writable_ = writable;
  open_ = true;
  state_ = State::head;
  head_got_ = 0;
  return true;
}

// Writes into an item that the caller already holds. The writer works on a duplicate descriptor,
// so its close() leaves the caller's own open. With links set, a pointer to file is kept until
// close(), so file must live that long.
bool Backup_Writer::open_own(fa::Own_File& file, const std::u16string& path, bool links) {
  close();
  path_ = path;
  error_.clear();
  fa::Unique_Fd fd(fa::duplicate_fd(file.fd()));
  if (!fd.valid() || !fa::stat_fd(fd.get(), opened_)) return fail(errno, "Failed to CreateFileW, path=");
  fd_ = std::move(fd);
  loc_ = fa::Location{};
  loc_.parent = file.folder();  // where a second data stream is staged
  own_ = true;
  // Without this pointer apply_reparse() refuses to turn the item into a link.
  own_item_ = links ? &file : nullptr;
  writable_ = true;
  open_ = true;
  state_ = State::head;
  head_got_ = 0;
  return true;
}

// Runs once the head and the name are complete, and chooses where the data goes. After a refusal
// the sink stays at discard, so write() still consumes the data and finds the next head in the
// right place.
bool Backup_Writer::begin_stream() {
  id_ = static_cast<std::uint32_t>(get_le(head_, 4));
  size_ = get_le(head_ + 8, 8);
  name_size_ = static_cast<std::uint32_t>(get_le(head_ + 16, 4));
  mem_.clear();
  written_ = 0;
  data_left_ = size_;
  sink_ = Sink::discard;
  bool ok = true;
  LOGV << "backup write stream: " << id_ << ", size: " << size_ << ", name_size: " << name_size_;
  // A name over the limit is sent to case 0, which refuses it whatever the id is.
  switch (name_size_ > MAX_NAME_SIZE ? 0 : id_) {
    case BACKUP_DATA:
      if (opened_.kind != fa::Kind::regular || !writable_) {
        // The error tells why: a folder, a link, or a file opened for reading only.
        ok = fail(opened_.kind == fa::Kind::directory ? EISDIR : (opened_.kind == fa::Kind::symlink ? ELOOP : EBADF),
                  "Failed to BackupWrite, path=");
        break;
      }
      {
        fa::Item_Status st;
        size_before_ = fa::stat_fd(fd_.get(), st) ? st.size : 0;
      }
      // An empty file takes the data directly (a cut leaves it empty again); a file with content
      // keeps it until the stream is complete.
      sink_ = Sink::file;
      // A second data stream finds the bytes of the first one in the file, so it is staged and
      // replaces them only when complete.
      if (size_before_ > 0) {
        if (!staged_.open(loc_.parent.get())) {
          ok = fail(errno, "Failed to BackupWrite, path=");
          sink_ = Sink::discard;
          break;
        }
        sink_ = Sink::staged;
      }
      break;
    case BACKUP_ALTERNATE_DATA:
      if (opened_.kind == fa::Kind::symlink) {
        ok = fail(EPERM, "Failed to BackupWrite, path=");
      } else if (size_ > fa::MAX_STREAM_SIZE) {
        // The limit matters because a named stream is collected in memory before it is stored.
        ok = fail(E2BIG, "Failed to BackupWrite, path=");
      } else {
        sink_ = Sink::memory;
      }
      break;
    case BACKUP_REPARSE_DATA:
      if (size_ <= MAXIMUM_REPARSE_DATA_BUFFER_SIZE) {
        sink_ = Sink::memory;
      } else {
        // Only logged: ok stays true and the data is discarded.
        LOGW << "Reparse data of " << size_ << " bytes not applied, path=" << path_;
      }
      break;
    case 0:
      if (name_size_ > MAX_NAME_SIZE) {
        ok = fail(ENAMETOOLONG, "Failed to BackupWrite, path=");
        break;
      }
      [[fallthrough]];
    default:
      LOGV << "Backup stream " << id_ << " read and not applied, path=" << path_;
      break;
  }
  // A stream without data gets no further bytes that could finish it, so it is finished here. The
  // call stands before ok, so it runs even after a failure.
  if (data_left_ == 0) ok = finish_stream() && ok;
  return ok;
}

// Applies the collected stream, then resets the parser for the next head whether that worked or
// not.
bool Backup_Writer::finish_stream() {
  bool ok = true;
  if (sink_ == Sink::file) {
    // Leaves exactly the bytes written by this stream, which started on an empty file.
    if (!fa::truncate_fd(fd_.get(), written_)) ok = fail(errno, "Failed to BackupWrite, path=");
  } else if (sink_ == Sink::staged) {
    bool touched = false;
    if (!staged_.apply(fd_.get(), 0, touched)) ok = fail(staged_.error().value(), "Failed to BackupWrite, path=");
    staged_.discard();
  } else if (sink_ == Sink::memory && id_ == BACKUP_ALTERNATE_DATA) {
    // The name arrives as ":<name>:$DATA".
    std::u16string n = from_utf16le(name_, 0, name_.size());
    if (n.starts_with(u":")) n.erase(0, 1);
    // The suffix has 6 characters: ":ab:$DATA" has become "ab:$DATA" and now becomes "ab".
    if (n.ends_with(u":$DATA")) n.erase(n.size() - 6);
    std::string name = n.empty() ? std::string() : orvik::utf16_to_utf8(n);
    if (!fa::is_valid_stream_name(name)) {
      ok = fail(EINVAL, "Failed to BackupWrite, path=");
    } else if (!fa::write_stream(fd_.get(), name, mem_)) {
      ok = fail(errno, "Failed to BackupWrite, path=");
    }
  } else if (sink_ == Sink::memory && id_ == BACKUP_REPARSE_DATA) {
    ok = apply_reparse();
  }
  state_ = State::head;
  head_got_ = 0;
  sink_ = Sink::discard;
  mem_.clear();
  return ok;
}

bool Backup_Writer::apply_reparse() {
  // Data too short to hold a tag counts as tag 0 and is skipped like any other kind of reparse
  // data, without an error.
  const std::uint32_t tag = mem_.size() >= 4 ? static_cast<std::uint32_t>(get_le(mem_, 0, 4)) : 0;
  if (tag != IO_REPARSE_TAG_SYMLINK) {
    LOGI << "Reparse data with tag 0x" << std::hex << tag << std::dec << " not applied, path=" << path_;
    return true;
  }
  std::string target;
  if (!parse_symlink_reparse_data(mem_, target)) return fail(EINVAL, "Failed to BackupWrite, path=");
  if (own_) {
    if (!own_item_) return fail(EPERM, "Failed to BackupWrite, path=");
    // Data already written is not given up for a link.
    fa::Item_Status now;
    if (fa::stat_fd(fd_.get(), now) && now.kind == fa::Kind::regular && now.size != 0)
      return fail(EEXIST, "Failed to BackupWrite, path=");
    if (!own_item_->make_link(target)) return fail(errno, "Failed to BackupWrite, path=");
    // Duplicated again because the descriptor held so far was taken before the link was made.
    fd_.reset(fa::duplicate_fd(own_item_->fd()));
  } else {
    if (!fa::replace_with_symlink(loc_, target, &opened_)) return fail(errno, "Failed to BackupWrite, path=");
    fd_.reset(fa::open_at(loc_, fa::Open_Mode::link_itself));
  }
  // From here on the item is the new link.
  if (fd_.valid()) fa::stat_fd(fd_.get(), opened_);
  // Set by hand, so that it holds even when the link could not be opened or examined. Later data
  // streams are then refused with ELOOP and named ones with EPERM.
  opened_.kind = fa::Kind::symlink;
  writable_ = false;
  return true;
}

// Takes the byte sequence in pieces of any length: a head may come as 7 bytes in one call and 13
// in the next. A failure does not stop the loop. The rest of that stream is consumed and later
// streams are still applied, but the call returns false and error_ holds the latest failure.
bool Backup_Writer::write(const void* source, std::uint64_t count) {
  if (!open_) return fail(EBADF, "Failed to BackupWrite, path=");
  const auto* p = static_cast<const unsigned char*>(source);
  bool ok = true;
  while (count > 0) {
    if (state_ == State::head) {
      std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, WIN32_STREAM_ID_SIZE - head_got_));
      std::memcpy(head_ + head_got_, p, n);
      head_got_ += n;
      p += n;
      count -= n;
      if (head_got_ == WIN32_STREAM_ID_SIZE) {
        name_size_ = static_cast<std::uint32_t>(get_le(head_ + 16, 4));
        name_.clear();
        // Counts the full announced length, even of a name too long to keep, since all its bytes
        // must be consumed.
        name_left_ = name_size_;
        state_ = State::name;
        if (name_left_ == 0) {
          state_ = State::data;
          ok = begin_stream() && ok;
        }
      }
    } else if (state_ == State::name) {
      std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, name_left_));
      // The bound keeps a huge announced name from filling memory; begin_stream() refuses such a
      // stream later.
      if (name_.size() + n <= MAX_NAME_SIZE) name_.append(reinterpret_cast<const char*>(p), n);
      p += n;
      count -= n;
      name_left_ -= n;
      if (name_left_ == 0) {
        state_ = State::data;
        ok = begin_stream() && ok;
      }
    } else {
      // At least 1 here, as a stream with no data left has already gone back to the head state. So
      // each round makes progress.
      std::uint64_t n = std::min(count, data_left_);
      if (sink_ == Sink::file) {
        // Written at an explicit offset, so the file position of the descriptor does not matter.
        if (fa::pwrite_fd(fd_.get(), p, static_cast<std::size_t>(n), written_) < 0) {
          ok = fail(errno, "Failed to BackupWrite, path=") && ok;
          // Cut off what was written and consume the rest of the stream.
          fa::truncate_fd(fd_.get(), size_before_);
          sink_ = Sink::discard;
        } else {
          written_ += n;
        }
      } else if (sink_ == Sink::staged) {
        if (!staged_.append(p, n)) {
          ok = fail(staged_.error().value(), "Failed to BackupWrite, path=") && ok;
          staged_.discard();
          sink_ = Sink::discard;
        }
      } else if (sink_ == Sink::memory) {
        // Grows no further than the size that begin_stream() checked before choosing this sink.
        mem_.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
      }
      p += n;
      count -= n;
      data_left_ -= n;
      if (data_left_ == 0) ok = finish_stream() && ok;
    }
  }
  return ok;
}

// Must cut off partial data before the descriptor is released. Streams finished earlier stay
// applied, and error_ is kept for the caller.
void Backup_Writer::close() {
  orvik_os::Last_Error_Guard guard;
  // A few bytes of a head also count as an incomplete stream.
  if (open_ && (state_ != State::head || head_got_ != 0)) {
    // An incomplete stream is dropped: data written so far is cut off, nothing else was applied.
    if (state_ == State::data && sink_ == Sink::file) fa::truncate_fd(fd_.get(), size_before_);
    staged_.discard();
    LOGI << "Backup write ended in the middle of a stream, the stream was not applied, path=" << path_;
  }
  fd_.reset();
  loc_ = fa::Location{};
  open_ = false;
  writable_ = false;
  own_ = false;
  own_item_ = nullptr;
  state_ = State::head;
  head_got_ = 0;
  sink_ = Sink::discard;
  mem_.clear();
  name_.clear();
}

// Writes the head only; the caller must then write name_size bytes of name and the data.
bool write_win32_stream_id(Backup_Writer& writer, const msg::Stream_Header& header) {
  const std::uint32_t id = to_win32_stream_id(header.type);
  // Only the low four attribute bits are passed on.
  const std::uint32_t attributes = header.sys_attr & 0xF;
  // Checked first because the unsigned subtraction below would wrap to a huge size.
  if (header.name_size > header.length) {
    LOGE << "Invalid stream header, length " << header.length << " < name_size " << header.name_size;
    return false;
  }
  // The length in the message includes the name, the size in the head does not: 118 with a name of
  // 18 gives 100.
  const std::uint64_t size = header.length - header.name_size;
  LOGV << "write stream: " << id << ", sys_attr: " << attributes << ", size: " << size
       << ", name_size: " << header.name_size;
  const std::string head = make_win32_stream_id(id, attributes, size, header.name_size);
  return writer.write(head.data(), head.size());
}

}  // namespace libquarn
