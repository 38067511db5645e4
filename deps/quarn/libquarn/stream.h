// The 32-byte stream head and the protocol's own streams.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "libquarn/buffer.h"
#include "libquarn/context.h"
#include "libquarn/types.h"

namespace libquarn {

// The largest stream received whole, head included.
constexpr std::uint32_t MAX_STREAM_LENGTH = 0x3200000;

namespace msg {

struct Stream_Header {
  Stream_Type type{};
  std::uint16_t sys_attr = 0;
  std::uint32_t name_size = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  Compression_Algorithm compression = Compression_Algorithm::none;
  std::uint8_t reserved[3] = {};
  std::uint32_t checksum = 0;
};
static_assert(sizeof(Stream_Header) == 32);

// Writes the head with its checksum at addr() and sets the used size to 32.
bool gen_header(Stream_Type type, std::uint16_t sys_attr, std::uint32_t name_size, std::uint64_t offset,
                std::uint64_t length, Compression_Algorithm compression, Buffer& buf);
// Reads the 32 head bytes and verifies their checksum.
bool parse_header(Buffer& buf, Stream_Header& hdr);

inline bool gen_stream_header(Stream_Type type, std::uint16_t sys_attr, std::uint32_t name_size, std::uint64_t offset,
                              std::uint64_t length, Compression_Algorithm compression, Buffer& buf) {
  return gen_header(type, sys_attr, name_size, offset, length, compression, buf);
}
inline bool parse_stream_header(Buffer& buf, Stream_Header& hdr) { return parse_header(buf, hdr); }

// A head in a log record shows its type's name.
std::ostream& operator<<(std::ostream& os, const Stream_Header& hdr);
std::ostream& print_stream_header(std::ostream& os, const Stream_Header& hdr);

namespace proto {
constexpr std::uint32_t DIGEST_SIZE = 20;        // Data_Digest_Stream fixed body
constexpr std::uint32_t FAILURE_LIST_SIZE = 8;   // Failure_List_Stream fixed body
constexpr std::uint32_t FAILURE_RECORD_SIZE = 24;
constexpr std::uint32_t SYNC_RESULT_SIZE = 16;
constexpr std::uint32_t DIR_ENTRIES_SIZE = 8;
constexpr std::uint32_t DIR_ENTRY_RECORD_SIZE = 64;
}  // namespace proto

// A stream head; serves as is for the streams without a body of their own (its gen writes the head
// only; a content payload is sent after it by the caller).
class Stream {
public:
  Stream() = default;
  Stream(Stream_Type type, std::uint16_t sys_attr, std::uint32_t name_size, std::uint64_t offset, std::uint64_t length,
         Compression_Algorithm compression)
      : type(type), sys_attr(sys_attr), name_size(name_size), offset(offset), length_(length), compression(compression) {}
  virtual ~Stream() = default;
  virtual bool parse(Buffer& buf);
  virtual bool gen(Buffer& buf);

  std::uint64_t length() const noexcept { return length_; }

  Stream_Type type{};
  std::uint16_t sys_attr = 0;
  std::uint32_t name_size = 0;
  std::uint64_t offset = 0;
  std::uint64_t length_ = 0;
  Compression_Algorithm compression = Compression_Algorithm::none;

protected:
  void copy_from(const Stream_Header& hdr);
};

// The name of the file stream a block-digest delta is about (UTF-16LE payload).
class Start_Digest_Stream : public Stream {
public:
  Start_Digest_Stream();
  explicit Start_Digest_Stream(std::u16string name);
  bool parse(Buffer& buf) override;
  bool gen(Buffer& buf) override;
  const std::u16string& name() const noexcept { return name_; }

private:
  std::u16string name_;
};

class Data_Digest_Stream : public Stream {
public:
  Data_Digest_Stream();
  Data_Digest_Stream(std::uint32_t block_size, std::uint8_t algorithm, std::uint8_t last,
                     std::uint16_t blocks_requested, std::uint16_t entry_count, std::uint16_t entry_size,
                     std::uint64_t start_offset, std::vector<std::string> entries);
  void assign(std::uint32_t block_size, std::uint8_t algorithm, std::uint8_t last, std::uint16_t blocks_requested,
              std::uint16_t entry_count, std::uint16_t entry_size, std::uint64_t start_offset,
              std::vector<std::string> entries);
  bool parse(Buffer& buf) override;
  bool gen(Buffer& buf) override;

  std::uint32_t block_size() const noexcept { return block_size_; }
  std::uint8_t algorithm() const noexcept { return algorithm_; }
  std::uint8_t last() const noexcept { return last_; }
  std::uint16_t blocks_requested() const noexcept { return blocks_requested_; }
  std::uint16_t entry_count() const noexcept { return entry_count_; }
  std::uint16_t entry_size() const noexcept { return entry_size_; }
  std::uint64_t start_offset() const noexcept { return start_offset_; }
  const std::vector<std::string>& entries() const noexcept { return entries_; }

private:
  std::uint32_t block_size_ = 0;
  std::uint8_t algorithm_ = 0;
  std::uint8_t last_ = 0;
  std::uint16_t blocks_requested_ = 0;
  std::uint16_t entry_count_ = 0;
  std::uint16_t entry_size_ = 0;
  std::uint64_t start_offset_ = 0;
  std::vector<std::string> entries_;
};

class Failure_List_Stream : public Stream {
public:
  Failure_List_Stream();
  bool parse(Buffer& buf) override;
  // Writes the object's own items.
  bool gen(Buffer& buf) override;
  // Writes items [start, start + count) of the given list.
  bool gen(const std::vector<Failure_Item>& items, std::size_t start, std::size_t count, Buffer& buf);
  std::vector<Failure_Item> items() const { return items_; }
  void set_items(std::vector<Failure_Item> items) { items_ = std::move(items); }

private:
  std::vector<Failure_Item> items_;
};

class Sync_Result_Stream : public Stream {
public:
  Sync_Result_Stream();
  Sync_Result_Stream(Failure_Code failure_code, std::uint64_t native_code);
  bool parse(Buffer& buf) override;
  bool gen(Buffer& buf) override;
  Failure_Code failure_code() const noexcept { return failure_code_; }
  std::uint64_t native_code() const noexcept { return native_code_; }

private:
  Failure_Code failure_code_ = Failure_Code::no_failure;
  std::uint64_t native_code_ = 0;
};

class Dir_Entries_Stream : public Stream {
public:
  Dir_Entries_Stream();
  bool parse(Buffer& buf) override;
  bool gen(Buffer& buf) override;
  void add_entry(Directory_Entry entry) { entries_.push_back(std::move(entry)); }
  const std::vector<Directory_Entry>& entries() const noexcept { return entries_; }
  std::vector<Directory_Entry>& mutable_entries() noexcept { return entries_; }
  void clear_entries() { entries_.clear(); }

private:
  std::vector<Directory_Entry> entries_;
};

}  // namespace msg
}  // namespace libquarn
