// Backup-semantics reading and writing of an item's complete stream sequence.
//
// The sequence is a run of WIN32_STREAM_ID records, byte-exact with the Windows layout: a 20-byte
// head (stream id u32, attributes u32, size u64, name size u32, little-endian), the UTF-16LE name,
// then `size` bytes of data. On this platform an item carries:
//   - data (1): a regular file's content;
//   - alternate data (4), named ":<name>:$DATA": the xattrs "user.ads.<name>" of a file or folder;
//   - reparse data (8): a symbolic link, as a symbolic-link reparse buffer.
// The writer applies data and alternate data, makes a symbolic link from symbolic-link reparse
// data, and reads every other kind to its end without applying it (security, extended attributes,
// links, object ids, other reparse tags, sparse blocks, unknown ids). A stream is applied only when
// it is complete: closing the writer in the middle of one drops it. Data for a file that already has
// content is staged beside it until the stream is complete, so an unfinished stream never leaves part
// of its bytes in the file.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "libquarn/buffer.h"
#include "libquarn/file_access.h"
#include "libquarn/staging_file.h"
#include "libquarn/stream.h"

namespace libquarn {

constexpr std::uint32_t WIN32_STREAM_ID_SIZE = 20;
constexpr std::uint32_t IO_REPARSE_TAG_SYMLINK = 0xA000000C;
constexpr std::uint32_t IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003;
constexpr std::uint32_t SYMLINK_FLAG_RELATIVE = 1;
constexpr std::uint32_t MAXIMUM_REPARSE_DATA_BUFFER_SIZE = 16 * 1024;

// The 20 head bytes of one stream.
std::string make_win32_stream_id(std::uint32_t id, std::uint32_t attributes, std::uint64_t size,
                                 std::uint32_t name_size);
// A symbolic-link reparse buffer for a link target as readlink gives it. An absolute target stays as
// it is; a relative one is marked relative and written with '\' separators.
std::string make_symlink_reparse_data(const std::string& target);
// The link target a symbolic-link reparse buffer names, in local form ('/' for a relative one).
// False for any other tag or a malformed buffer.
bool parse_symlink_reparse_data(const std::string& data, std::string& target);

class Backup_Reader {
public:
  Backup_Reader() = default;
  ~Backup_Reader() { close(); }
  Backup_Reader(const Backup_Reader&) = delete;
  Backup_Reader& operator=(const Backup_Reader&) = delete;

  // Confines every later open to paths strictly below root, resolved beneath it (empty: by path).
  void set_root(const std::u16string& root);
  // Opens the item itself (a link is not followed); FIFOs, sockets and devices are refused
  // without being opened. Everything read later comes from that open item.
  bool open(const std::u16string& path);
  // Up to count bytes of the sequence; count = bytes delivered, 0 at the end. One call delivers
  // from one part only: a stream's head and name, or its data.
  bool read(void* destination, std::uint32_t& count);
  // Reads up to count bytes at buf.addr() and sets the used size.
  bool read(Buffer& buf, std::uint32_t count);
  // Passes over up to count bytes of the current stream's data; count = bytes passed.
  bool seek(std::uint64_t& count);
  void close();
  bool is_open() const noexcept { return open_; }
  const std::error_code& error() const noexcept { return error_; }

private:
  struct Planned {
    std::uint32_t id;
    std::string name;  // named stream (UTF-8), for alternate data
  };
  bool next_stream();
  bool fail(const char* what, int err);

  std::error_code error_;
  file_access::Unique_Fd fd_;
  std::u16string path_;
  std::string native_;
  std::string root_;
  bool open_ = false;
  std::vector<Planned> plan_;
  std::size_t next_ = 0;
  std::string head_;
  std::size_t head_pos_ = 0;
  std::uint64_t data_left_ = 0;
  bool data_from_file_ = false;
  std::string mem_;
  std::size_t mem_pos_ = 0;
};

class Backup_Writer {
public:
  Backup_Writer() = default;
  ~Backup_Writer() { close(); }
  Backup_Writer(const Backup_Writer&) = delete;
  Backup_Writer& operator=(const Backup_Writer&) = delete;

  // Confines every later open to paths strictly below root (nothing written can land outside it
  // through a link or "..").
  void set_root(const std::u16string& root);
  // Creates the file when missing; truncate empties an existing one. An existing folder is opened
  // for its streams (without truncate); an existing link is opened as the link itself.
  bool open(const std::u16string& path, bool truncate);
  // An existing item, for its streams without data access.
  bool open_existing(const std::u16string& path);
  // Writes into `file`, a new item of the caller's own that takes its place later (path names it in
  // log lines). Nothing is removed or renamed by name for it. Symbolic-link reparse data makes
  // `file` a link of the caller's own in its stead where links may arrive, and is refused otherwise.
  bool open_own(file_access::Own_File& file, const std::u16string& path, bool links = false);
  // Whether the writer writes into a file of the caller's own (open_own).
  bool writes_own_file() const noexcept { return own_; }
  // Takes the next count bytes of the sequence. False when a stream could not be applied or the
  // write failed; the bytes are consumed all the same, so what follows stays in step.
  bool write(const void* source, std::uint64_t count);
  bool is_open() const noexcept { return open_; }
  // Ends the sequence; a stream left incomplete is dropped (partly written data is cut off again).
  void close();
  const std::error_code& error() const noexcept { return error_; }

private:
  enum class State { head, name, data };
  enum class Sink { discard, file, staged, memory };
  bool open_i(const std::u16string& path, bool create, bool truncate);
  bool begin_stream();
  bool finish_stream();
  bool apply_reparse();
  bool fail(int err, const char* what);

  std::error_code error_;
  std::u16string path_;
  std::string root_;
  file_access::Location loc_;
  file_access::Unique_Fd fd_;
  file_access::Item_Status opened_;
  bool open_ = false;
  bool writable_ = false;
  bool own_ = false;
  file_access::Own_File* own_item_ = nullptr;  // the item of open_own, where a link may take its place

  State state_ = State::head;
  unsigned char head_[WIN32_STREAM_ID_SIZE] = {};
  std::uint32_t head_got_ = 0;
  std::uint32_t id_ = 0;
  std::uint64_t size_ = 0;
  std::uint32_t name_size_ = 0;
  std::uint32_t name_left_ = 0;
  std::string name_;
  std::uint64_t data_left_ = 0;
  Sink sink_ = Sink::discard;
  std::string mem_;
  std::uint64_t written_ = 0;
  std::uint64_t size_before_ = 0;
  Staging_File staged_;
};

// Writes the WIN32_STREAM_ID of a received stream: id from the stream type, attributes from
// sys_attr's low four bits, size = length - name_size. The caller then writes name and data.
bool write_win32_stream_id(Backup_Writer& writer, const msg::Stream_Header& header);

}  // namespace libquarn
