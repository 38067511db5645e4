/*
 * Turns the typed streams of the sync protocol into bytes and back. A unit is a 32-byte head,
 * closed by a checksum, then a body whose size is the head's length field. To write one, a typed
 * gen works out the size, grows the buffer, calls gen_header and fills in the body. To read one,
 * parse checks the head, copies it into the object and reads the body within the stated length.
 * After a false return, neither the buffer's unit nor the parsed object may be used.
 */
#include "libquarn/stream.h"

#include <cstring>
#include <ios>

#include "libquarn/wire.h"
#include "orvik/log.h"
#include "orvik/text.h"

namespace libquarn::msg {
namespace {

constexpr const char* COMPONENT = "deps/quarn/libquarn/stream";
constexpr std::uint32_t HDR = sizeof(Stream_Header);

// Room for a whole unit of 32 + length bytes in a Buffer (whose sizes are 32-bit).
bool unit_fits(std::uint64_t length) { return length <= 0xFFFFFFFFull - HDR; }

}  // namespace

#define STREAM_CHECK(text) ORVIK_CHECK_FAILED(COMPONENT, text)

// ---- head ----

bool gen_header(Stream_Type type, std::uint16_t sys_attr, std::uint32_t name_size, std::uint64_t offset,
                std::uint64_t length, Compression_Algorithm compression, Buffer& buf) {
  // The buffer is checked but not grown here, so a caller with a body expands it first.
  if (buf.size() < sizeof(Stream_Header)) {
    STREAM_CHECK(" buf.size() < sizeof(Stream_Header)");
    return false;
  }
  std::uint8_t* p = buf.addr();
  // Clears bytes 25 to 27, which no field below fills, so that the checksum covers known values
  // and nothing left from an earlier unit is sent.
  std::memset(p, 0, HDR);
  wire::put_u16(p, static_cast<std::uint16_t>(type));
  wire::put_u16(p + 2, sys_attr);
  wire::put_u32(p + 4, name_size);
  wire::put_u64(p + 8, offset);
  wire::put_u64(p + 16, length);
  wire::put_u8(p + 24, static_cast<std::uint8_t>(compression));
  // Must come last: it covers bytes 0 to 27, so a field written after it would make the check in
  // parse_header fail.
  wire::put_u32(p + 28, xor_checksum(p, 28));
  // Counts the head alone; a gen with a body raises it again once the body is written.
  buf.set_used_size(HDR);
  return true;
}

bool parse_header(Buffer& buf, Stream_Header& hdr) {
  if (buf.used_size() < sizeof(Stream_Header)) {
    LOGE << "Failed to parse header, buf smaller than sizeof(Stream_Header)";
    return false;
  }
  const std::uint8_t* p = buf.addr();
  hdr.type = static_cast<Stream_Type>(wire::u16(p));
  hdr.sys_attr = wire::u16(p + 2);
  hdr.name_size = wire::u32(p + 4);
  hdr.offset = wire::u64(p + 8);
  hdr.length = wire::u64(p + 16);
  hdr.compression = static_cast<Compression_Algorithm>(wire::u8(p + 24));
  std::memcpy(hdr.reserved, p + 25, 3);
  hdr.checksum = wire::u32(p + 28);
  // The sum is taken over the same 28 bytes as in gen_header. The fields are already in hdr by
  // now, so after a false return hdr holds values that failed the check.
  const std::uint32_t check = xor_checksum(p, 28);
  if (check != hdr.checksum) {
    LOGE << "Invalid checksum, type=" << hdr << ", hdr.checksum=0x" << std::hex << hdr.checksum << ", check=0x"
         << check;
    return false;
  }
  return true;
}

std::ostream& operator<<(std::ostream& os, const Stream_Header& hdr) { return print_stream_type(os, hdr.type); }
std::ostream& print_stream_header(std::ostream& os, const Stream_Header& hdr) { return os << hdr; }

// ---- Stream ----

void Stream::copy_from(const Stream_Header& hdr) {
  // The checksum and the reserved bytes are left out: gen_header produces them afresh whenever the
  // object is written.
  type = hdr.type;
  sys_attr = hdr.sys_attr;
  name_size = hdr.name_size;
  offset = hdr.offset;
  length_ = hdr.length;
  compression = hdr.compression;
}

bool Stream::gen(Buffer& buf) { return gen_header(type, sys_attr, name_size, offset, length_, compression, buf); }

bool Stream::parse(Buffer& buf) {
  Stream_Header hdr;
  if (!parse_header(buf, hdr)) return false;
  copy_from(hdr);
  return true;
}

// Parse frame of the typed streams: head, type, used size, fixed body.
#define PARSE_TYPED(expected, fixed, fixed_text)                        \
  do {                                                                  \
    Stream_Header hdr;                                                  \
    if (!parse_header(buf, hdr)) return false;                          \
    copy_from(hdr);                                                     \
    if (type != (expected)) {                                           \
      LOGE << "Invalid type: " << type;                                 \
      return false;                                                     \
    }                                                                   \
    if (!unit_fits(length_) || buf.used_size() < HDR + length_) {       \
      LOGE << "Failed to parse, buffer too small";                      \
      return false;                                                     \
    }                                                                   \
    if (length_ < (fixed)) {                                            \
      STREAM_CHECK(fixed_text);                                         \
      return false;                                                     \
    }                                                                   \
  } while (0)

// size includes the head. The fit test runs first, so the cast to 32 bits loses nothing. On
// failure the macro returns false from the function that uses it.
#define EXPAND_OR_FAIL(size)                           \
  do {                                                 \
    if (!unit_fits(size - HDR) || !buf.expand(static_cast<std::uint32_t>(size))) { \
      LOGE << "Failed to expand: " << (size);          \
      return false;                                    \
    }                                                  \
  } while (0)

// ---- Start_Digest_Stream ----

Start_Digest_Stream::Start_Digest_Stream() : Stream(Stream_Type::start_digest, 0, 0, 0, 0, Compression_Algorithm::none) {}

// Sizes are in bytes, two for each UTF-16 unit: a name of 3 units gives name_size 6 and length 6.
// The base is initialised before name_, so name.size() is read before name is moved from.
Start_Digest_Stream::Start_Digest_Stream(std::u16string name)
    : Stream(Stream_Type::start_digest, 0, static_cast<std::uint32_t>(2 * name.size()), 0, 2 * name.size(),
             Compression_Algorithm::none),
      name_(std::move(name)) {}

bool Start_Digest_Stream::gen(Buffer& buf) {
  const std::uint64_t bytes = 2 * std::uint64_t(name_.size());
  const std::uint64_t size = HDR + bytes;
  if (bytes > 0xFFFFFFFFull || !unit_fits(bytes)) {
    LOGE << "Start_Digest_Stream name too long: " << name_.size();
    return false;
  }
  EXPAND_OR_FAIL(size);
  if (!gen_header(type, sys_attr, name_size, offset, length_, compression, buf)) return false;
  std::uint8_t* p = buf.addr() + HDR;
  for (std::size_t i = 0; i < name_.size(); ++i) wire::put_u16(p + 2 * i, static_cast<std::uint16_t>(name_[i]));
  buf.set_used_size(static_cast<std::uint32_t>(size));
  return true;
}

bool Start_Digest_Stream::parse(Buffer& buf) {
  Stream_Header hdr;
  if (!parse_header(buf, hdr)) return false;
  copy_from(hdr);
  // Added in 64 bits, since a name_size near the 32-bit limit would otherwise wrap round and pass.
  // With name_size 6, at least 38 bytes must be there.
  if (buf.used_size() < std::uint64_t(HDR) + name_size) {
    LOGE << "Failed to parse, buffer too small";
    return false;
  }
  // The name must lie within the stated body; a longer body is accepted and the rest of it
  // ignored.
  if (length_ < name_size) {
    LOGE << "Invalid Start_Digest_Stream length";
    return false;
  }
  name_.clear();
  const std::uint8_t* p = buf.addr() + HDR;
  name_.reserve(name_size / 2);
  // name_size counts bytes, so 6 bytes give 3 units, each read with the counterpart of the put_u16
  // in gen.
  for (std::uint32_t i = 0; i < name_size / 2; ++i) name_.push_back(static_cast<char16_t>(wire::u16(p + 2 * i)));
  return true;
}

// ---- Data_Digest_Stream ----

Data_Digest_Stream::Data_Digest_Stream() : Stream(Stream_Type::digest, 0, 0, 0, 0, Compression_Algorithm::none) {}

Data_Digest_Stream::Data_Digest_Stream(std::uint32_t block_size, std::uint8_t algorithm, std::uint8_t last,
                                       std::uint16_t blocks_requested, std::uint16_t entry_count,
                                       std::uint16_t entry_size, std::uint64_t start_offset,
                                       std::vector<std::string> entries)
    : Data_Digest_Stream() {
  assign(block_size, algorithm, last, blocks_requested, entry_count, entry_size, start_offset, std::move(entries));
}

// Sets the head fields as well as the body, so one object can be filled again for the next digest
// without traces of the last.
void Data_Digest_Stream::assign(std::uint32_t block_size, std::uint8_t algorithm, std::uint8_t last,
                                std::uint16_t blocks_requested, std::uint16_t entry_count, std::uint16_t entry_size,
                                std::uint64_t start_offset, std::vector<std::string> entries) {
  type = Stream_Type::digest;
  sys_attr = 0;
  name_size = 0;
  offset = 0;
  compression = Compression_Algorithm::none;
  block_size_ = block_size;
  algorithm_ = algorithm;
  last_ = last;
  blocks_requested_ = blocks_requested;
  entry_count_ = entry_count;
  entry_size_ = entry_size;
  start_offset_ = start_offset;
  entries_ = std::move(entries);
  // gen sizes the buffer by this value, so assign has to run before it. With 3 entries of 20
  // bytes, 60 is added to the fixed part.
  length_ = proto::DIGEST_SIZE + std::uint64_t(entry_count) * entry_size;
}

bool Data_Digest_Stream::gen(Buffer& buf) {
  const std::uint64_t size = HDR + length_;
  EXPAND_OR_FAIL(size);
  // length_ was worked out from entry_count_ and entry_size_, not from the entries themselves. The
  // list must match both, or the copy below would not fill the body exactly and could run past it.
  if (entries_.size() != entry_count_) {
    LOGE << "Invalid Data_Digest, entries_.size(" << entries_.size() << ") != entry_count_(" << entry_count_ << ")";
    return false;
  }
  for (auto& e : entries_) {
    if (e.size() != entry_size_) {
      LOGE << "Invalid entries_ item size(" << e.size() << ") != entry_size_(" << entry_size_ << ")";
      return false;
    }
  }
  if (!gen_header(type, sys_attr, name_size, offset, length_, compression, buf)) return false;
  std::uint8_t* p = buf.addr() + HDR;
  wire::put_u32(p, block_size_);
  wire::put_u8(p + 4, algorithm_);
  wire::put_u8(p + 5, last_);
  wire::put_u16(p + 6, blocks_requested_);
  wire::put_u16(p + 8, entry_count_);
  wire::put_u16(p + 10, entry_size_);
  wire::put_u64(p + 12, start_offset_);
  p += proto::DIGEST_SIZE;
  for (auto& e : entries_) {
    if (!e.empty()) std::memcpy(p, e.data(), e.size());
    p += e.size();
  }
  buf.set_used_size(static_cast<std::uint32_t>(size));
  return true;
}

bool Data_Digest_Stream::parse(Buffer& buf) {
  PARSE_TYPED(Stream_Type::digest, proto::DIGEST_SIZE, " length_ < sizeof(proto::Digest)");
  const std::uint8_t* p = buf.addr() + HDR;
  block_size_ = wire::u32(p);
  algorithm_ = wire::u8(p + 4);
  last_ = wire::u8(p + 5);
  blocks_requested_ = wire::u16(p + 6);
  entry_count_ = wire::u16(p + 8);
  entry_size_ = wire::u16(p + 10);
  start_offset_ = wire::u64(p + 12);
  entries_.clear();
  // The counts come from the peer, so they are held against length_ before an entry is read. The
  // cast matters: in plain int the largest product, 65535 * 65535, would overflow.
  if (proto::DIGEST_SIZE + std::uint64_t(entry_count_) * entry_size_ > length_) {
    LOGE << "Invalid Data_Digest, " << entry_count_ << " entries of " << entry_size_ << " bytes beyond length "
         << length_;
    return false;
  }
  entries_.reserve(entry_count_);
  const char* d = reinterpret_cast<const char*>(p + proto::DIGEST_SIZE);
  // Each entry is built with an explicit length, so zero bytes inside a digest are kept.
  for (std::uint32_t i = 0; i < entry_count_; ++i) entries_.emplace_back(d + std::size_t(i) * entry_size_, entry_size_);
  return true;
}

// ---- Failure_List_Stream ----

Failure_List_Stream::Failure_List_Stream()
    : Stream(Stream_Type::failure_list, 0, 0, 0, 0, Compression_Algorithm::none) {}

bool Failure_List_Stream::gen(Buffer& buf) { return gen(items_, 0, items_.size(), buf); }

bool Failure_List_Stream::gen(const std::vector<Failure_Item>& items, std::size_t start, std::size_t count,
                              Buffer& buf) {
  // start is tested first, so items.size() - start cannot wrap. Of 5 items, start 3 allows a count
  // of 2, and a count of 3 is refused.
  if (start > items.size() || count > items.size() - start) {
    LOGE << "Failed to gen Failure_List_Stream, range out of list, start=" << start << ", count=" << count
         << ", size=" << items.size();
    return false;
  }
  std::uint64_t length = proto::FAILURE_LIST_SIZE;
  // The body's size must be known before the buffer is grown, so the paths are measured in a first
  // pass and written in a second.
  for (std::size_t i = start; i < start + count; ++i) length += proto::FAILURE_RECORD_SIZE + items[i].path.size();
  const std::uint64_t size = HDR + length;
  EXPAND_OR_FAIL(size);
  // The count travels in 16 bits, so a longer list has to be sent in parts, chosen with start and
  // count.
  if (count > 0xFFFF) {
    LOGE << "Failed to gen Failure_List_Stream, entries too large, size=" << count;
    return false;
  }
  if (!gen_header(Stream_Type::failure_list, 0, 0, 0, length, Compression_Algorithm::none, buf)) return false;
  std::uint8_t* p = buf.addr() + HDR;
  std::memset(p, 0, proto::FAILURE_LIST_SIZE);
  wire::put_u16(p, static_cast<std::uint16_t>(count));
  p += proto::FAILURE_LIST_SIZE;
  for (std::size_t i = start; i < start + count; ++i) {
    const Failure_Item& entry = items[i];
    // The path length travels in 16 bits too. Stopping here leaves a head that states more body
    // than was written, so the buffer must not be sent after false.
    if (entry.path.size() > 0xFFFF) {
      STREAM_CHECK(" entry.path.size()(" + std::to_string(entry.path.size()) + ") > UINT16_MAX(65535)");
      return false;
    }
    std::memset(p, 0, proto::FAILURE_RECORD_SIZE);
    wire::put_u8(p, static_cast<std::uint8_t>(entry.role));
    // The path's offset, counted from the start of its record: the path follows the fixed part
    // directly.
    wire::put_u16(p + 4, proto::FAILURE_RECORD_SIZE);
    wire::put_u16(p + 6, static_cast<std::uint16_t>(entry.path.size()));
    wire::put_u32(p + 8, static_cast<std::uint32_t>(entry.code));
    wire::put_u64(p + 16, entry.native);
    if (!entry.path.empty()) std::memcpy(p + proto::FAILURE_RECORD_SIZE, entry.path.data(), entry.path.size());
    p += proto::FAILURE_RECORD_SIZE + entry.path.size();
  }
  length_ = length;
  buf.set_used_size(static_cast<std::uint32_t>(size));
  return true;
}

bool Failure_List_Stream::parse(Buffer& buf) {
  PARSE_TYPED(Stream_Type::failure_list, proto::FAILURE_LIST_SIZE, " length_ < sizeof(proto::Failure_List)");
  items_.clear();
  const std::uint8_t* base = buf.addr() + HDR;
  const std::uint16_t count = wire::u16(base);
  std::uint64_t pos = proto::FAILURE_LIST_SIZE;
  for (std::uint32_t i = 0; i < count; ++i) {
    // pos is where the record starts, and its fixed part must fit before its fields are read.
    // After a failure items_ still holds the records read so far.
    if (pos + proto::FAILURE_RECORD_SIZE > length_) {
      LOGE << "Invalid Failure_List_Stream, record " << i << " beyond length " << length_;
      return false;
    }
    const std::uint8_t* r = base + pos;
    const std::uint16_t path_off = wire::u16(r + 4);
    const std::uint16_t path_len = wire::u16(r + 6);
    // The peer says where the path lies, relative to the record, so its end is tested apart from
    // the record's own.
    if (pos + path_off + path_len > length_) {
      LOGE << "Invalid Failure_List_Stream, path of record " << i << " beyond length " << length_;
      return false;
    }
    Failure_Item item;
    item.role = static_cast<Role>(wire::u8(r));
    item.path.assign(reinterpret_cast<const char*>(r + path_off), path_len);
    item.code = static_cast<Failure_Code>(wire::u32(r + 8));
    item.native = wire::u64(r + 16);
    items_.push_back(std::move(item));
    pos += proto::FAILURE_RECORD_SIZE + path_len;
  }
  return true;
}

// ---- Sync_Result_Stream ----

Sync_Result_Stream::Sync_Result_Stream()
    : Stream(Stream_Type::sync_result, 0, 0, 0, proto::SYNC_RESULT_SIZE, Compression_Algorithm::none) {}

Sync_Result_Stream::Sync_Result_Stream(Failure_Code failure_code, std::uint64_t native_code)
    : Sync_Result_Stream() {
  failure_code_ = failure_code;
  native_code_ = native_code;
}

bool Sync_Result_Stream::gen(Buffer& buf) {
  const std::uint32_t size = HDR + proto::SYNC_RESULT_SIZE;
  EXPAND_OR_FAIL(size);
  if (!gen_header(Stream_Type::sync_result, 0, 0, 0, proto::SYNC_RESULT_SIZE, Compression_Algorithm::none, buf))
    return false;
  std::uint8_t* p = buf.addr() + HDR;
  wire::put_u32(p, static_cast<std::uint32_t>(failure_code_));
  // Unused bytes are written as zero, because the buffer may still hold an earlier unit. parse
  // skips them.
  wire::put_u32(p + 4, 0);
  wire::put_u64(p + 8, native_code_);
  buf.set_used_size(size);
  return true;
}

bool Sync_Result_Stream::parse(Buffer& buf) {
  // A body longer than the fixed size passes; only the two codes are read from it.
  PARSE_TYPED(Stream_Type::sync_result, proto::SYNC_RESULT_SIZE, " length_ < sizeof(proto::Sync_Result)");
  const std::uint8_t* p = buf.addr() + HDR;
  failure_code_ = static_cast<Failure_Code>(wire::u32(p));
  native_code_ = wire::u64(p + 8);
  return true;
}

// ---- Dir_Entries_Stream ----

Dir_Entries_Stream::Dir_Entries_Stream()
    : Stream(Stream_Type::dir_entries, 0, 0, 0, 0, Compression_Algorithm::none) {}

bool Dir_Entries_Stream::gen(Buffer& buf) {
  // The names are converted in a first pass, because the body's size depends on their UTF-8
  // length: 3 UTF-16 units can take from 3 to 9 bytes. The second pass copies the kept results.
  std::vector<std::string> names;
  names.reserve(entries_.size());
  std::uint64_t length = proto::DIR_ENTRIES_SIZE;
  for (auto& e : entries_) {
    names.push_back(orvik::utf16_to_utf8(e.name));
    // An empty result for a name that is not empty is taken as a failed conversion. The whole
    // listing then fails rather than going out with a nameless entry.
    if (!e.name.empty() && names.back().empty()) {
      LOGE << "Invalid entry name, not convertible to UTF-8";
      return false;
    }
    if (names.back().size() > 0xFFFF) {
      LOGE << "Entry name too long: " << names.back().size();
      return false;
    }
    length += proto::DIR_ENTRY_RECORD_SIZE + names.back().size();
  }
  if (entries_.size() > 0xFFFFFFFFull) {
    LOGE << "Too many entries: " << entries_.size();
    return false;
  }
  const std::uint64_t size = HDR + length;
  if (!unit_fits(length) || !buf.expand(static_cast<std::uint32_t>(size))) {
    STREAM_CHECK(" buf.expand(size) != true");
    return false;
  }
  if (!gen_header(Stream_Type::dir_entries, 0, 0, 0, length, Compression_Algorithm::none, buf)) return false;
  std::uint8_t* p = buf.addr() + HDR;
  // The whole body is cleared at once, so the gaps in each record, bytes 6 to 7 and 52 to 55, go
  // out as zero.
  std::memset(p, 0, length);
  wire::put_u32(p, static_cast<std::uint32_t>(entries_.size()));
  p += proto::DIR_ENTRIES_SIZE;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Directory_Entry& e = entries_[i];
    const std::string& name = names[i];
    wire::put_u16(p, proto::DIR_ENTRY_RECORD_SIZE);
    wire::put_u16(p + 2, static_cast<std::uint16_t>(name.size()));
    // The type is mapped to a wire value here and mapped back in parse, so the two mappings must
    // stay in step.
    wire::put_u16(p + 4, file_type_to_wire(static_cast<boost::filesystem::file_type>(e.type)));
    wire::put_u64(p + 8, e.size);
    wire::put_s64(p + 16, e.atime.tv_sec);
    wire::put_s64(p + 24, e.mtime.tv_sec);
    wire::put_s64(p + 32, e.ctime.tv_sec);
    wire::put_u32(p + 40, static_cast<std::uint32_t>(e.atime.tv_nsec));
    wire::put_u32(p + 44, static_cast<std::uint32_t>(e.mtime.tv_nsec));
    wire::put_u32(p + 48, static_cast<std::uint32_t>(e.ctime.tv_nsec));
    wire::put_u64(p + 56, e.attributes);
    if (!name.empty()) std::memcpy(p + proto::DIR_ENTRY_RECORD_SIZE, name.data(), name.size());
    p += proto::DIR_ENTRY_RECORD_SIZE + name.size();
  }
  length_ = length;
  buf.set_used_size(static_cast<std::uint32_t>(size));
  return true;
}

bool Dir_Entries_Stream::parse(Buffer& buf) {
  PARSE_TYPED(Stream_Type::dir_entries, proto::DIR_ENTRIES_SIZE, " length_ < sizeof(proto::Dir_Entries)");
  entries_.clear();
  const std::uint8_t* base = buf.addr() + HDR;
  const std::uint32_t count = wire::u32(base);
  std::uint64_t pos = proto::DIR_ENTRIES_SIZE;
  // count is the peer's word, so no memory is reserved from it. A count larger than the records
  // present ends in false at the first record that does not fit in length_.
  for (std::uint32_t i = 0; i < count; ++i) {
    if (pos + proto::DIR_ENTRY_RECORD_SIZE > length_) {
      LOGE << "Invalid Dir_Entries_Stream, record " << i << " beyond length " << length_;
      return false;
    }
    const std::uint8_t* r = base + pos;
    const std::uint16_t name_off = wire::u16(r);
    const std::uint16_t name_len = wire::u16(r + 2);
    if (pos + name_off + name_len > length_) {
      LOGE << "Invalid Dir_Entries_Stream, name of record " << i << " beyond length " << length_;
      return false;
    }
    std::string_view name(reinterpret_cast<const char*>(r + name_off), name_len);
    // Tested before the conversion, so only valid UTF-8 reaches it. One bad name fails the whole
    // listing.
    if (!orvik::is_valid_utf8(name)) {
      LOGE << "Invalid Dir_Entries_Stream, name of record " << i << " is not UTF-8";
      return false;
    }
    Directory_Entry e;
    e.name = orvik::utf8_to_utf16(name);
    e.permissions = 0;
    e.type = static_cast<std::int32_t>(wire_to_file_type(wire::u16(r + 4)));
    e.size = wire::u64(r + 8);
    e.atime.tv_sec = wire::s64(r + 16);
    e.mtime.tv_sec = wire::s64(r + 24);
    e.ctime.tv_sec = wire::s64(r + 32);
    e.atime.tv_nsec = static_cast<std::int32_t>(wire::u32(r + 40));
    e.mtime.tv_nsec = static_cast<std::int32_t>(wire::u32(r + 44));
    e.ctime.tv_nsec = static_cast<std::int32_t>(wire::u32(r + 48));
    // Eight bytes on the wire but 32 bits here: the upper half is dropped.
    e.attributes = static_cast<std::uint32_t>(wire::u64(r + 56));
    entries_.push_back(std::move(e));
    pos += proto::DIR_ENTRY_RECORD_SIZE + name_len;
  }
  return true;
}

}  // namespace libquarn::msg
