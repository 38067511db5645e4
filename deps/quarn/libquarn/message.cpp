/*
 * Turns protocol messages into bytes in a Buffer and back. A gen works out the full length,
 * refuses what the length fields cannot hold, grows and clears the buffer, writes the head, then
 * the body, and calls finish last, since that checksums the body. A parse goes the other way:
 * head, type and used size, minimum length, fields, and the checksum at the end, so members may
 * already be overwritten when it returns false. Variable text is found through 16-bit offset and
 * length pairs, so both halves of a message must agree on each byte position.
 */
#include "libquarn/message.h"

#include <cstring>
#include <ios>

#include "libquarn/wire.h"
#include "orvik/log.h"
#include "orvik/text.h"

namespace libquarn::msg {
namespace {

constexpr const char* COMPONENT = "deps/quarn/libquarn/message";
// Body positions below are counted from this many bytes into the buffer; a unit's length includes
// the head.
constexpr std::uint32_t HDR = sizeof(Header);
constexpr std::uint64_t U16_MAX = 0xFFFF;

// Keeps the failures apart so that GEN_PREPARE can log each in its own way; no_header needs no log
// there, as gen_header has already written one.
enum class Prep { ok, too_long, no_memory, no_header };

// Grows the buffer, clears the whole unit (reserved bytes go out as zero) and writes the head.
Prep prepare(Buffer& buf, std::uint64_t length, Message_Type type, std::uint8_t flag) {
  // Tested while still 64 bits wide: narrowed first, a length of 0x100000010 would pass as 0x10
  // and the body would be written past the space asked for.
  if (length > 0xFFFFFFFFull) return Prep::too_long;
  if (!buf.expand(static_cast<std::uint32_t>(length))) return Prep::no_memory;
  // The clearing is what makes gaps between fields go out as zero, so the gen methods need not
  // write them.
  if (buf.size() >= length) std::memset(buf.addr(), 0, length);
  if (!gen_header(type, flag, static_cast<std::uint32_t>(length), buf)) return Prep::no_header;
  return Prep::ok;
}

// Checksums the body and sets the used size.
void finish(Buffer& buf, std::uint32_t length) {
  std::uint8_t* p = buf.addr();
  // The sum covers the body alone, so storing it at byte 12 of the head does not change it. With
  // no body it is 0, the value verify_xor_checksum expects for a bare head.
  wire::put_u32(p + 12, length > HDR ? xor_checksum(p + HDR, length - HDR) : 0u);
  buf.set_used_size(length);
}

// Writes three 8-byte seconds at `secs` (24 bytes) and three 4-byte nanosecond counts at `nsecs`
// (12 bytes). In Dir, for example, they fill body bytes 16 to 39 and 40 to 51, so the path can
// start at 52.
void put_times(std::uint8_t* secs, std::uint8_t* nsecs, const File_Time& a, const File_Time& m, const File_Time& c) {
  wire::put_s64(secs, a.tv_sec);
  wire::put_s64(secs + 8, m.tv_sec);
  wire::put_s64(secs + 16, c.tv_sec);
  wire::put_u32(nsecs, static_cast<std::uint32_t>(a.tv_nsec));
  wire::put_u32(nsecs + 4, static_cast<std::uint32_t>(m.tv_nsec));
  wire::put_u32(nsecs + 8, static_cast<std::uint32_t>(c.tv_nsec));
}

// Reads the places put_times writes, in the same order: access, modification, change. The
// nanoseconds pass through an unsigned field and are cast back to signed.
void get_times(const std::uint8_t* secs, const std::uint8_t* nsecs, File_Time& a, File_Time& m, File_Time& c) {
  a.tv_sec = wire::s64(secs);
  m.tv_sec = wire::s64(secs + 8);
  c.tv_sec = wire::s64(secs + 16);
  a.tv_nsec = static_cast<std::int32_t>(wire::u32(nsecs));
  m.tv_nsec = static_cast<std::int32_t>(wire::u32(nsecs + 4));
  c.tv_nsec = static_cast<std::int32_t>(wire::u32(nsecs + 8));
}

// The casts cut a value to 16 bits without a word, so whatever can exceed 65535 has to go through
// FIT_U16 before it gets here.
void put_addr(std::uint8_t* p, std::uint64_t offset, std::uint64_t length) {
  wire::put_u16(p, static_cast<std::uint16_t>(offset));
  wire::put_u16(p + 2, static_cast<std::uint16_t>(length));
}

Addr get_addr(const std::uint8_t* p) { return Addr{wire::u16(p), wire::u16(p + 2)}; }

// Copies the bytes at base + a.offset when they end at or before length.
bool read_field(const Buffer& buf, std::uint32_t length, std::uint64_t base, Addr a, std::string& out) {
  // Summed in 64 bits, so no offset and length can wrap round the test. With base HDR, offset 52
  // and length 10 the field ends at HDR + 62, and a message of HDR + 61 bytes is refused. The
  // bound is the message's own length, which the parse methods have already compared with the used
  // size.
  const std::uint64_t start = base + a.offset;
  if (start + a.length > length) return false;
  // Copies the bytes, so the field stays valid when the buffer is used for the next message.
  out.assign(reinterpret_cast<const char*>(buf.addr()) + start, a.length);
  return true;
}

void put_bytes(std::uint8_t* p, const std::string& s) {
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
}

// The ids are OR-ed as they stand, not used as shift counts, so each has to be a bit of its own:
// ids 1 and 2 would give 3.
std::uint8_t algorithm_bits(const std::set<std::uint8_t>& algorithms) {
  std::uint8_t bits = 0;
  for (auto a : algorithms) bits = std::uint8_t(bits | a);
  return bits;
}

// Looks at bit 0 alone: 1 and 3 both give a set holding just zstd, while 0 and 2 give an empty
// set. Unknown bits are dropped, not refused.
std::set<std::uint8_t> algorithms_from_bits(std::uint8_t bits) {
  if (bits & 0x1) return {static_cast<std::uint8_t>(Compression_Algorithm::zstd)};
  return {};
}

// One record whose fields end at byte 64. The nanoseconds stand before the seconds here, so
// put_times cannot be used, and the zeros at 2 and 52 fill the gaps that keep the 8-byte fields on
// multiples of eight.
void put_status_entry(std::uint8_t* p, const Symlink_Status_Entry& e) {
  wire::put_u16(p, e.type);
  wire::put_u16(p + 2, 0);
  wire::put_u32(p + 4, static_cast<std::uint32_t>(e.atime.tv_nsec));
  wire::put_u32(p + 8, static_cast<std::uint32_t>(e.mtime.tv_nsec));
  wire::put_u32(p + 12, static_cast<std::uint32_t>(e.ctime.tv_nsec));
  wire::put_u64(p + 16, e.size);
  wire::put_s64(p + 24, e.atime.tv_sec);
  wire::put_s64(p + 32, e.mtime.tv_sec);
  wire::put_s64(p + 40, e.ctime.tv_sec);
  wire::put_u32(p + 48, e.failure_code);
  wire::put_u32(p + 52, 0);
  wire::put_u64(p + 56, e.native_code);
}

// Mirrors put_status_entry offset by offset and skips the two filler fields. It checks no bounds:
// the caller must have shown that a whole record lies within the message.
Symlink_Status_Entry get_status_entry(const std::uint8_t* p) {
  Symlink_Status_Entry e;
  e.type = wire::u16(p);
  e.atime.tv_nsec = static_cast<std::int32_t>(wire::u32(p + 4));
  e.mtime.tv_nsec = static_cast<std::int32_t>(wire::u32(p + 8));
  e.ctime.tv_nsec = static_cast<std::int32_t>(wire::u32(p + 12));
  e.size = wire::u64(p + 16);
  e.atime.tv_sec = wire::s64(p + 24);
  e.mtime.tv_sec = wire::s64(p + 32);
  e.ctime.tv_sec = wire::s64(p + 40);
  e.failure_code = wire::u32(p + 48);
  e.native_code = wire::u64(p + 56);
  return e;
}

}  // namespace

#define MSG_CHECK(text) ORVIK_CHECK_FAILED(COMPONENT, text)

// Generation frame: refuses a unit over 4 GiB, logs a growth failure in the caller's words.
#define GEN_PREPARE(buf, length, type, flag, check_style)                \
  do {                                                                   \
    switch (prepare(buf, length, type, flag)) {                          \
      case Prep::ok: break;                                              \
      case Prep::too_long:                                               \
        LOGE << "Message too long: " << (length);                        \
        return false;                                                    \
      case Prep::no_memory:                                              \
        if (check_style) {                                               \
          MSG_CHECK(" buf.expand(size) != true");                        \
        } else {                                                         \
          LOGE << "Failed to expand: " << (length);                      \
        }                                                                \
        return false;                                                    \
      case Prep::no_header: return false;                                \
    }                                                                    \
  } while (0)

// A 16-bit offset or length that cannot hold its value is refused, never truncated.
#define FIT_U16(value, what)                                                              \
  do {                                                                                    \
    if (std::uint64_t(value) > U16_MAX) {                                                 \
      LOGE << "Field does not fit 16 bits: " << (what) << "=" << std::uint64_t(value);    \
      return false;                                                                       \
    }                                                                                     \
  } while (0)

// Parse frame: head, type, used size.
#define PARSE_HEAD(expected, type_text, small_text) \
  do {                                              \
    if (!parse_header(buf, hdr_)) return false;     \
    if (hdr_.type != (expected)) {                  \
      MSG_CHECK(" hdr_.type != " type_text);        \
      return false;                                 \
    }                                               \
    if (buf.used_size() < hdr_.length) {            \
      LOGE << small_text;                           \
      return false;                                 \
    }                                               \
  } while (0)

// A message shorter than its fixed part is refused.
#define MIN_LENGTH(min, name)                                                         \
  do {                                                                                \
    if (hdr_.length < (min)) {                                                        \
      LOGE << "Invalid " << (name) << " length: " << hdr_.length;                     \
      return false;                                                                   \
    }                                                                                 \
  } while (0)

// ---- head ----

bool gen_header(Message_Type type, std::uint8_t flag, std::uint32_t length, Buffer& buf) {
  // Compares the capacity, not the used size, because the used size is set only when the message
  // is finished.
  if (buf.size() < sizeof(Header)) {
    MSG_CHECK(" buf.size() < sizeof(Header)");
    return false;
  }
  std::uint8_t* p = buf.addr();
  // Leaves the reserved bytes and the checksum at zero; finish fills in the checksum once the body
  // is written.
  std::memset(p, 0, HDR);
  wire::put_u32(p, length);
  wire::put_u16(p + 4, static_cast<std::uint16_t>(type));
  wire::put_u8(p + 6, flag);
  return true;
}

// Decodes the head and nothing more: neither the length nor the type is judged here, so it also
// works when just the head is in the buffer. Callers must compare hdr.length with the used size
// before they touch the body.
bool parse_header(Buffer& buf, Header& hdr) {
  if (buf.used_size() < sizeof(Header)) {
    LOGE << "Failed to parse header, buf smaller than sizeof(Header)";
    return false;
  }
  const std::uint8_t* p = buf.addr();
  hdr.length = wire::u32(p);
  hdr.type = static_cast<Message_Type>(wire::u16(p + 4));
  // The byte gen_header writes as `flag`; File, Reparse_File, Rename and Remove read it back as
  // their recv_sync_result.
  hdr.recv_sync_result = wire::u8(p + 6);
  std::memcpy(hdr.reserved, p + 7, 5);
  hdr.checksum = wire::u32(p + 12);
  return true;
}

bool verify_xor_checksum(const Header& hdr, Buffer& buf) {
  std::uint32_t check = 0;
  // The sum is computed only over a body that lies wholly in the buffer; otherwise check stays 0.
  if (hdr.length > HDR && hdr.length <= buf.used_size() && hdr.length <= buf.size())
    check = xor_checksum(buf.addr() + HDR, hdr.length - HDR);
  // The length is tested again because 0 can also be a stored checksum: a head claiming fewer than
  // HDR bytes with checksum 0 would otherwise match the check that was never computed.
  if (check != hdr.checksum || hdr.length < HDR || hdr.length > buf.used_size()) {
    LOGE << "Invalid checksum, type=" << hdr.type << ", hdr_.checksum=0x" << std::hex << hdr.checksum << ", check=0x"
         << check;
    return false;
  }
  return true;
}

// ---- Message ----

bool Message::gen(Buffer& buf) {
  // A message that is just a head. finish is not needed: the checksum was cleared with the rest of
  // the head, and zero is the right value for an empty body.
  GEN_PREPARE(buf, HDR, type_, 0, false);
  buf.set_used_size(HDR);
  // Keeps the object's own head equal to what was written, as parse would have filled it.
  hdr_ = Header{HDR, type_, 0, {}, 0};
  return true;
}

bool Message::parse(Buffer& buf) {
  if (!parse_header(buf, hdr_)) return false;
  if (hdr_.type != type_) {
    MSG_CHECK(" hdr_.type != type_");
    return false;
  }
  if (buf.used_size() < hdr_.length) {
    LOGE << "buffer is too small to parse";
    return false;
  }
  // The length must match exactly: a type without a body is refused when it brings one.
  if (hdr_.length != HDR) {
    LOGE << "Invalid msg length";
    return false;
  }
  // With no body there is nothing to sum, so any value but zero marks a damaged head.
  if (hdr_.checksum != 0) {
    LOGE << "Invalid checksum: 0x" << std::hex << hdr_.checksum;
    return false;
  }
  return true;
}

// ---- Handshake ----

Handshake::Handshake(OS_Type os_type, std::uint16_t version, std::uint8_t byte4, std::uint8_t byte5,
                     std::set<std::uint8_t> compression_algorithms, Encryption_Algorithm encryption_algorithm,
                     std::uint32_t time_tolerance, std::uint32_t sync_options, std::string root,
                     std::uint64_t bcdigest_min_size, std::uint64_t mode, std::string second_text, bool compress,
                     std::string no_compress)
    : os_type(os_type),
      separator(LOCAL_SEPARATOR),
      version(version),
      byte4(byte4),
      byte5(byte5),
      compression_algorithms(std::move(compression_algorithms)),
      encryption_algorithm(encryption_algorithm),
      time_tolerance(time_tolerance),
      sync_options(sync_options),
      root(std::move(root)),
      bcdigest_min_size(bcdigest_min_size),
      mode(mode),
      second_text(std::move(second_text)),
      compress(compress),
      no_compress(std::move(no_compress)) {}

bool Handshake::gen(Buffer& buf) {
  constexpr std::uint64_t FIXED = 56;
  // The three texts follow the 56 fixed bytes back to back. A root of 5 bytes and a second_text of
  // 3 give offsets 56, 61 and 64.
  const std::uint64_t root_off = FIXED, second_off = root_off + root.size(),
                      nc_off = second_off + second_text.size();
  FIT_U16(root.size(), "root");
  FIT_U16(second_text.size(), "second_text");
  FIT_U16(no_compress.size(), "no_compress");
  // Each text may fit on its own and still push the next one out of reach: a root of 65500 bytes
  // would put second_text at 65556, which 16 bits cannot hold.
  FIT_U16(second_off, "second_text offset");
  FIT_U16(nc_off, "no_compress offset");
  const std::uint64_t size = HDR + nc_off + no_compress.size();
  GEN_PREPARE(buf, size, Message_Type::handshake, 0, true);
  // Offsets from here on count from the start of the body. Bytes 12 to 15 and 45 to 51 are not
  // written and go out as zero.
  std::uint8_t* b = buf.addr() + HDR;
  wire::put_u8(b, static_cast<std::uint8_t>(os_type));
  wire::put_u8(b + 1, static_cast<std::uint8_t>(separator));
  wire::put_u16(b + 2, version);
  wire::put_u8(b + 4, byte4);
  wire::put_u8(b + 5, byte5);
  wire::put_u8(b + 6, algorithm_bits(compression_algorithms));
  wire::put_u8(b + 7, static_cast<std::uint8_t>(encryption_algorithm));
  wire::put_u32(b + 8, time_tolerance);
  wire::put_u32(b + 16, sync_options);
  put_addr(b + 20, root_off, root.size());
  wire::put_u64(b + 24, bcdigest_min_size);
  wire::put_u64(b + 32, mode);
  put_addr(b + 40, second_off, second_text.size());
  wire::put_u8(b + 44, compress ? 1 : 0);
  put_addr(b + 52, nc_off, no_compress.size());
  put_bytes(b + root_off, root);
  put_bytes(b + second_off, second_text);
  put_bytes(b + nc_off, no_compress);
  finish(buf, static_cast<std::uint32_t>(size));
  return true;
}

// The message may be longer than its fields need: the length must cover the fixed part and each
// text must end within it, but no exact total is asked for.
bool Handshake::parse(Buffer& buf) {
  PARSE_HEAD(Message_Type::handshake, "Message_Type::handshake", "buffer too small to parse");
  MIN_LENGTH(HDR + 56, "Handshake");
  const std::uint8_t* b = buf.addr() + HDR;
  os_type = static_cast<OS_Type>(wire::u8(b));
  separator = static_cast<char>(wire::u8(b + 1));
  version = wire::u16(b + 2);
  byte4 = wire::u8(b + 4);
  byte5 = wire::u8(b + 5);
  compression_algorithms = algorithms_from_bits(wire::u8(b + 6));
  encryption_algorithm = static_cast<Encryption_Algorithm>(wire::u8(b + 7));
  time_tolerance = wire::u32(b + 8);
  sync_options = wire::u32(b + 16);
  bcdigest_min_size = wire::u64(b + 24);
  mode = wire::u64(b + 32);
  compress = wire::u8(b + 44) != 0;
  // Pairs each address with the member it fills, so the three texts go through one bounds check.
  // Their offsets count from the body, hence HDR as the base.
  struct {
    Addr addr;
    std::string* out;
  } fields[] = {{get_addr(b + 20), &root}, {get_addr(b + 40), &second_text}, {get_addr(b + 52), &no_compress}};
  for (auto& f : fields) {
    if (!read_field(buf, hdr_.length, HDR, f.addr, *f.out)) {
      MSG_CHECK(" hdr_.length < sizeof(Header) + addr.length + addr.offset");
      return false;
    }
  }
  // Comes last, so a false return can leave the members holding what a damaged message said;
  // callers must go by the result.
  return verify_xor_checksum(hdr_, buf);
}

// ---- Handshake_Response ----

bool Handshake_Response::gen(Buffer& buf) {
  // Four one-byte fields make up the body, so its length is fixed and nothing needs the 16-bit
  // check.
  const std::uint32_t size = HDR + 4;
  GEN_PREPARE(buf, size, Message_Type::handshake_resp, 0, false);
  std::uint8_t* b = buf.addr() + HDR;
  wire::put_u8(b, result);
  wire::put_u8(b + 1, static_cast<std::uint8_t>(separator));
  wire::put_u8(b + 2, static_cast<std::uint8_t>(os_type));
  wire::put_u8(b + 3, algorithm_bits(compression_algorithms));
  finish(buf, size);
  return true;
}

bool Handshake_Response::parse(Buffer& buf) {
  PARSE_HEAD(Message_Type::handshake_resp, "Message_Type::handshake_resp", "buffer is too small to parse");
  // A longer response is accepted: the extra bytes are not decoded, though they do enter the
  // checksum.
  MIN_LENGTH(HDR + 4, "Handshake_Response");
  const std::uint8_t* b = buf.addr() + HDR;
  result = wire::u8(b);
  separator = static_cast<char>(wire::u8(b + 1));
  os_type = static_cast<OS_Type>(wire::u8(b + 2));
  compression_algorithms = algorithms_from_bits(wire::u8(b + 3));
  return verify_xor_checksum(hdr_, buf);
}

// ---- Incremental_Check ----

bool Incremental_Check::gen(Buffer& buf) { return gen(entries, buf); }

// Works in two passes over the list: the first adds up the size and tests the names, the second
// writes. Both must count 28 bytes plus the name for each entry, or the records would not fill the
// message exactly.
bool Incremental_Check::gen(const std::vector<Inc_Entry>& list, Buffer& buf) {
  // Starts with the head and the 4-byte count. Names of 3 and 5 bytes add 31 and 33, which gives
  // HDR + 68. The sum is 64 bits wide so that GEN_PREPARE can see when it is too large.
  std::uint64_t size = HDR + 4;
  for (auto& e : list) {
    FIT_U16(e.name.size(), "inc_check name");
    size += 28 + e.name.size();
  }
  if (list.size() > 0xFFFFFFFFull) {
    LOGE << "Message too long: " << list.size() << " entries";
    return false;
  }
  GEN_PREPARE(buf, size, Message_Type::inc_check, 0, false);
  std::uint8_t* p = buf.addr() + HDR;
  wire::put_u32(p, static_cast<std::uint32_t>(list.size()));
  p += 4;
  for (auto& e : list) {
    // The offset counts from the start of this record, not from the body, so it is 28 for each
    // entry.
    put_addr(p, 28, e.name.size());
    wire::put_u16(p + 4, e.type);
    wire::put_u16(p + 6, e.state);
    wire::put_u64(p + 8, e.size);
    wire::put_s64(p + 16, e.mtime.tv_sec);
    wire::put_u32(p + 24, static_cast<std::uint32_t>(e.mtime.tv_nsec));
    put_bytes(p + 28, e.name);
    // Records are packed without padding, so after a name of odd length the next one starts at an
    // odd address.
    p += 28 + e.name.size();
  }
  finish(buf, static_cast<std::uint32_t>(size));
  return true;
}

bool Incremental_Check::parse(Buffer& buf) {
  PARSE_HEAD(Message_Type::inc_check, "Message_Type::inc_check", "buffer is too small to parse");
  if (hdr_.length < HDR + 4) {
    LOGE << "Invalid inc_check length";
    return false;
  }
  // Emptied first so that the object can be used again. A failure further down leaves the entries
  // read up to that point.
  entries.clear();
  const std::uint8_t* base = buf.addr();
  const std::uint32_t count = wire::u32(base + HDR);
  std::uint64_t pos = HDR + 4;
  // The count comes from the message and is not used to reserve memory. Each record is checked
  // against the length before it is read, so a count that is too high ends in a refusal as soon as
  // the bytes run out.
  for (std::uint32_t i = 0; i < count; ++i) {
    if (pos + 28 > hdr_.length) {
      LOGE << "Invalid inc_check length";
      return false;
    }
    const std::uint8_t* p = base + pos;
    Inc_Entry e;
    const Addr name = get_addr(p);
    // The base is pos, the start of the record, to match the offset gen writes.
    if (!read_field(buf, hdr_.length, pos, name, e.name)) {
      LOGE << "Invalid inc_check length";
      return false;
    }
    e.type = wire::u16(p + 4);
    e.state = wire::u16(p + 6);
    e.size = wire::u64(p + 8);
    e.mtime.tv_sec = wire::s64(p + 16);
    e.mtime.tv_nsec = static_cast<std::int32_t>(wire::u32(p + 24));
    entries.push_back(std::move(e));
    // Steps over the fixed part and the name, as gen lays them out: after a name of 3 bytes the
    // next record is 31 bytes on.
    pos += 28 + name.length;
  }
  return verify_xor_checksum(hdr_, buf);
}

// ---- Dir ----

bool Dir::gen(Buffer& buf) {
  FIT_U16(path.size(), "path");
  // The fixed 52 bytes are the address at 0, attributes at 8, seconds at 16 and nanoseconds at 40;
  // bytes 4 to 7 stay zero.
  const std::uint64_t size = HDR + 52 + path.size();
  GEN_PREPARE(buf, size, Message_Type::dir, 0, false);
  std::uint8_t* b = buf.addr() + HDR;
  put_addr(b, 52, path.size());
  wire::put_u64(b + 8, attributes);
  put_times(b + 16, b + 40, atime, mtime, ctime);
  put_bytes(b + 52, path);
  finish(buf, static_cast<std::uint32_t>(size));
  return true;
}

bool Dir::parse(Buffer& buf) {
  PARSE_HEAD(Message_Type::dir, "Message_Type::dir", "buffer is too small to parse");
  if (hdr_.length < HDR + 52) {
    LOGE << "Invalid length";
    return false;
  }
  const std::uint8_t* b = buf.addr() + HDR;
  const Addr a = get_addr(b);
  // Unlike Handshake, the total must be exact: a path of 10 bytes needs a message of HDR + 62.
  // Trailing bytes are refused.
  if (hdr_.length != HDR + 52 + a.length) {
    LOGE << "Invalid length";
    return false;
  }
  if (!read_field(buf, hdr_.length, HDR, a, path)) {
    LOGE << "Invalid path, offset=" << a.offset << ", length=" << a.length;
    return false;
  }
  attributes = wire::u64(b + 8);
  get_times(b + 16, b + 40, atime, mtime, ctime);
  return verify_xor_checksum(hdr_, buf);
}

// ---- File ----

bool File::gen(Buffer& buf) {
  FIT_U16(path.size(), "path");
  // This local is the message's length and hides the member of the same name, which is why the
  // file's size is written through `this` below.
  const std::uint64_t size = HDR + 60 + path.size();
  // recv_sync_result travels in the head's flag byte, not in the body, so the checksum does not
  // cover it.
  GEN_PREPARE(buf, size, Message_Type::file, recv_sync_result ? 1 : 0, false);
  std::uint8_t* b = buf.addr() + HDR;
  // Laid out like Dir with 8 bytes more: sync_options and the file size push the attributes to 16,
  // the times to 24 and 48, and the path to 60.
  put_addr(b, 60, path.size());
  wire::put_u32(b + 4, sync_options);
  wire::put_u64(b + 8, this->size);
  wire::put_u64(b + 16, attributes);
  put_times(b + 24, b + 48, atime, mtime, ctime);
  put_bytes(b + 60, path);
  finish(buf, static_cast<std::uint32_t>(size));
  return true;
}

bool File::parse(Buffer& buf) {
  PARSE_HEAD(Message_Type::file, "Message_Type::file", "buffer is too small to parse");
  if (hdr_.length < HDR + 60) {
    LOGE << "Invalid length";
    return false;
  }
  const std::uint8_t* b = buf.addr() + HDR;
  const Addr a = get_addr(b);
  // Exact, as in Dir: the path is the one variable part and has to end the message.
  if (hdr_.length != HDR + 60 + a.length) {
    LOGE << "Invalid length";
    return false;
  }
  if (!read_field(buf, hdr_.length, HDR, a, path)) {
    LOGE << "Invalid path, offset=" << a.offset << ", length=" << a.length;
    return false;
  }
  sync_options = wire::u32(b + 4);
  size = wire::u64(b + 8);
  attributes = wire::u64(b + 16);
  get_times(b + 24, b + 48, atime, mtime, ctime);
  recv_sync_result = hdr_.recv_sync_result != 0;
  return verify_xor_checksum(hdr_, buf);
}

// ---- Reparse_File ----

Reparse_File::Reparse_File(std::string path, std::string data, std::uint64_t size, std::uint64_t attributes,
                           File_Time atime, File_Time mtime, File_Time ctime, bool recv_sync_result)
    : path(std::move(path)),
      data(std::move(data)),
      size(size),
      attributes(attributes),
      atime(atime),
      mtime(mtime),
      ctime(ctime),
      recv_sync_result(recv_sync_result) {}

bool Reparse_File::gen(Buffer& buf) {
  FIT_U16(path.size(), "path");
  FIT_U16(data.size(), "data");
  // The data follows the path directly: a path of 10 bytes and 100 bytes of data give offset 70
  // and a total of HDR + 170.
  const std::uint64_t data_off = 60 + path.size();
  // Since the path stands in front, it is held to 65475 bytes here, less than the 65535 its own
  // length field could carry.
  FIT_U16(data_off, "data offset");
  const std::uint64_t size = HDR + data_off + data.size();
  GEN_PREPARE(buf, size, Message_Type::reparse_file, recv_sync_result ? 1 : 0, true);
  std::uint8_t* b = buf.addr() + HDR;
  put_addr(b, 60, path.size());
  put_addr(b + 4, data_off, data.size());
  // The member, a value of its own: the length of `data` is carried by the address at byte 4
  // instead.
  wire::put_u64(b + 8, this->size);
  wire::put_u64(b + 16, attributes);
  put_times(b + 24, b + 48, atime, mtime, ctime);
  put_bytes(b + 60, path);
  put_bytes(b + data_off, data);
  finish(buf, static_cast<std::uint32_t>(size));
  return true;
}

bool Reparse_File::parse(Buffer& buf) {
  PARSE_HEAD(Message_Type::reparse_file, "Message_Type::reparse_file", "buffer is too small to parse");
  MIN_LENGTH(HDR + 60, "Reparse_File");
  const std::uint8_t* b = buf.addr() + HDR;
  // Both addresses are bounded separately against the message length; the order and the exact
  // place of the two fields are not checked. If the second fails, path has already been replaced.
  if (!read_field(buf, hdr_.length, HDR, get_addr(b), path) ||
      !read_field(buf, hdr_.length, HDR, get_addr(b + 4), data)) {
    MSG_CHECK(" hdr_.length < sizeof(Header) + addr.offset + addr.length");
    return false;
  }
  size = wire::u64(b + 8);
  attributes = wire::u64(b + 16);
  get_times(b + 24, b + 48, atime, mtime, ctime);
  recv_sync_result = hdr_.recv_sync_result != 0;
  return verify_xor_checksum(hdr_, buf);
}

// ---- Rename ----

bool Rename::gen(Buffer& buf) {
  FIT_U16(from.size(), "from");
  FIT_U16(to.size(), "to");
  // The 16 fixed bytes hold two addresses and the recursive byte at 8; bytes 9 to 15 go out as
  // zero. With a `from` of 7 bytes, `to` starts at 23.
  const std::uint64_t to_off = 16 + from.size();
  FIT_U16(to_off, "to offset");
  const std::uint64_t size = HDR + to_off + to.size();
  GEN_PREPARE(buf, size, Message_Type::rename, recv_sync_result ? 1 : 0, false);
  std::uint8_t* b = buf.addr() + HDR;
  put_addr(b, 16, from.size());
  put_addr(b + 4, to_off, to.size());
  wire::put_u8(b + 8, recursive ? 1 : 0);
  put_bytes(b + 16, from);
  put_bytes(b + to_off, to);
  finish(buf, static_cast<std::uint32_t>(size));
  return true;
}

bool Rename::parse(Buffer& buf) {
  PARSE_HEAD(Message_Type::rename, "Message_Type::rename", "Failed to parse, buffer too small");
  if (hdr_.length < HDR + 16) {
    LOGE << "Invalid Rename length";
    return false;
  }
  const std::uint8_t* b = buf.addr() + HDR;
  // `from` is read first, so a bad address for `to` leaves the object with a new `from` and its
  // former `to`.
  if (!read_field(buf, hdr_.length, HDR, get_addr(b), from) ||
      !read_field(buf, hdr_.length, HDR, get_addr(b + 4), to)) {
    LOGE << "Invalid Rename path, beyond length " << hdr_.length;
    return false;
  }
  // Any value but zero counts as true, though gen writes 1.
  recursive = wire::u8(b + 8) != 0;
  recv_sync_result = hdr_.recv_sync_result != 0;
  return verify_xor_checksum(hdr_, buf);
}

// ---- Remove ----

bool Remove::gen(Buffer& buf) {
  FIT_U16(path.size(), "path");
  // The body is one 4-byte address and the path behind it, so the path's offset is 4.
  const std::uint64_t size = HDR + 4 + path.size();
  GEN_PREPARE(buf, size, Message_Type::remove, recv_sync_result ? 1 : 0, false);
  std::uint8_t* b = buf.addr() + HDR;
  put_addr(b, 4, path.size());
  put_bytes(b + 4, path);
  finish(buf, static_cast<std::uint32_t>(size));
  return true;
}

bool Remove::parse(Buffer& buf) {
  PARSE_HEAD(Message_Type::remove, "Message_Type::remove", "Failed to parse, buffer too small");
  if (hdr_.length < HDR + 4) {
    LOGE << "Invalid Remove message length: " << hdr_.length;
    return false;
  }
  // The address is the first thing in the body, and its offset counts from there. The length test
  // above has made sure that its 4 bytes exist.
  if (!read_field(buf, hdr_.length, HDR, get_addr(buf.addr() + HDR), path)) {
    LOGE << "Invalid Remove path, beyond length " << hdr_.length;
    return false;
  }
  recv_sync_result = hdr_.recv_sync_result != 0;
  return verify_xor_checksum(hdr_, buf);
}

// ---- Symbolic_Link ----

bool Symbolic_Link::gen(Buffer& buf) {
  FIT_U16(path.size(), "path");
  FIT_U16(target.size(), "target");
  // Two addresses take 8 bytes, then come path and target: a path of 5 bytes puts the target at
  // 13. That offset has to fit 16 bits too, which bounds the path at 65527 bytes.
  const std::uint64_t target_off = 8 + path.size();
  FIT_U16(target_off, "target offset");
  const std::uint64_t size = HDR + target_off + target.size();
  GEN_PREPARE(buf, size, Message_Type::symlink, 0, true);
  std::uint8_t* b = buf.addr() + HDR;
  put_addr(b, 8, path.size());
  put_addr(b + 4, target_off, target.size());
  // The target is carried as plain text: nothing here resolves it or compares it with the path.
  put_bytes(b + 8, path);
  put_bytes(b + target_off, target);
  finish(buf, static_cast<std::uint32_t>(size));
  return true;
}

bool Symbolic_Link::parse(Buffer& buf) {
  PARSE_HEAD(Message_Type::symlink, "Message_Type::symlink", "buffer is too small to parse");
  MIN_LENGTH(HDR + 8, "Symbolic_Link");
  const std::uint8_t* b = buf.addr() + HDR;
  if (!read_field(buf, hdr_.length, HDR, get_addr(b), path) ||
      !read_field(buf, hdr_.length, HDR, get_addr(b + 4), target)) {
    MSG_CHECK(" hdr_.length < sizeof(Header) + addr.offset + addr.length");
    return false;
  }
  return verify_xor_checksum(hdr_, buf);
}

// ---- Symlink_Status ----

bool Symlink_Status::gen(Buffer& buf) {
  FIT_U16(path.size(), "path");
  // The same body as Remove; the type in the head tells them apart, and the flag byte is always 0
  // here.
  const std::uint64_t size = HDR + 4 + path.size();
  GEN_PREPARE(buf, size, Message_Type::symlink_status, 0, false);
  std::uint8_t* b = buf.addr() + HDR;
  put_addr(b, 4, path.size());
  put_bytes(b + 4, path);
  finish(buf, static_cast<std::uint32_t>(size));
  return true;
}

bool Symlink_Status::parse(Buffer& buf) {
  PARSE_HEAD(Message_Type::symlink_status, "Message_Type::symlink_status", "Failed to parse, buffer too small");
  if (hdr_.length < HDR + 4) {
    LOGE << "Invalid Symlink_Status length: " << hdr_.length;
    return false;
  }
  if (!read_field(buf, hdr_.length, HDR, get_addr(buf.addr() + HDR), path)) {
    LOGE << "Invalid Symlink_Status path, beyond length " << hdr_.length;
    return false;
  }
  return verify_xor_checksum(hdr_, buf);
}

// ---- Symlink_Status_Response ----

bool Symlink_Status_Response::gen(Buffer& buf) {
  // One status record is the whole body, so the size is a constant and the response names no path.
  const std::uint32_t size = HDR + SYMLINK_STATUS_ENTRY_SIZE;
  GEN_PREPARE(buf, size, Message_Type::symlink_status_resp, 0, false);
  put_status_entry(buf.addr() + HDR, entry);
  finish(buf, size);
  return true;
}

bool Symlink_Status_Response::parse(Buffer& buf) {
  PARSE_HEAD(Message_Type::symlink_status_resp, "Message_Type::symlink_status_resp",
             "Failed to parse, buffer too small");
  // Must stand before get_status_entry, which reads its record without testing any bounds.
  if (hdr_.length < HDR + SYMLINK_STATUS_ENTRY_SIZE) {
    LOGE << "Invalid Symlink_Status_Response length: " << hdr_.length;
    return false;
  }
  entry = get_status_entry(buf.addr() + HDR);
  return verify_xor_checksum(hdr_, buf);
}

// ---- Batch_Symlink_Status ----

bool Batch_Symlink_Status::gen(Buffer& buf) {
  // A request for nothing is refused before the buffer is touched. parse has no such test and
  // takes a count of zero as an empty list.
  if (paths.empty()) {
    LOGE << "Invalid, paths is empty";
    return false;
  }
  // The 4 bytes are the count, and each path adds a 4-byte address and its own length: paths of 3
  // and 6 bytes give HDR + 21.
  std::uint64_t size = HDR + 4;
  for (auto& p : paths) {
    FIT_U16(p.size(), "path");
    size += 4 + p.size();
  }
  GEN_PREPARE(buf, size, Message_Type::batch_symlink_status, 0, false);
  std::uint8_t* p = buf.addr() + HDR;
  wire::put_u32(p, static_cast<std::uint32_t>(paths.size()));
  p += 4;
  for (auto& s : paths) {
    // The offset is 0 because it counts from the byte after this address, unlike inc_check, where
    // it counts from the start of the record.
    put_addr(p, 0, s.size());
    put_bytes(p + 4, s);
    p += 4 + s.size();
  }
  finish(buf, static_cast<std::uint32_t>(size));
  return true;
}

bool Batch_Symlink_Status::parse(Buffer& buf) {
  PARSE_HEAD(Message_Type::batch_symlink_status, "Message_Type::batch_symlink_status",
             "Failed to parse, buffer too small");
  MIN_LENGTH(HDR + 4, "Batch_Symlink_Status");
  paths.clear();
  const std::uint32_t count = wire::u32(buf.addr() + HDR);
  std::uint64_t pos = HDR + 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (pos + 4 > hdr_.length) {
      LOGE << "Invalid Batch_Symlink_Status, path head beyond length " << hdr_.length;
      return false;
    }
    const Addr addr = get_addr(buf.addr() + pos);
    // The step at the end of the loop adds the length but no offset, so a path set further on
    // would throw the following records out of place; it is refused instead.
    if (addr.offset != 0) {
      MSG_CHECK(" addr.offset != 0");
      return false;
    }
    std::string path;
    // Measured from behind the 4-byte address, to match the zero offset gen writes.
    if (!read_field(buf, hdr_.length, pos + 4, addr, path)) {
      LOGE << "Invalid Batch_Symlink_Status, path beyond length " << hdr_.length;
      return false;
    }
    paths.push_back(std::move(path));
    pos += 4 + addr.length;
  }
  return verify_xor_checksum(hdr_, buf);
}

// ---- Batch_Symlink_Status_Resp ----

void Batch_Symlink_Status_Resp::add_status(std::uint16_t wire_type, std::uint64_t size, File_Time atime,
                                           File_Time mtime, File_Time ctime) {
  // Appends a record for an item whose status is known; the failure fields keep their default
  // values. The type must already be the wire's value, as it is stored unconverted.
  Symlink_Status_Entry e;
  e.type = wire_type;
  e.size = size;
  e.atime = atime;
  e.mtime = mtime;
  e.ctime = ctime;
  status.push_back(e);
}

void Batch_Symlink_Status_Resp::add_failure(std::uint32_t failure_code, std::uint64_t native_code) {
  // Only the two codes are set; type, size and times keep their defaults and say nothing about the
  // item. The record still takes its full place, so the order of the list is kept.
  Symlink_Status_Entry e;
  e.failure_code = failure_code;
  e.native_code = native_code;
  status.push_back(e);
}

bool Batch_Symlink_Status_Resp::gen(Buffer& buf) {
  if (status.empty()) {
    LOGE << "Invalid, status is empty";
    return false;
  }
  // Records have one fixed size, so a product replaces the summing loop. The count is widened
  // first so that the product is not cut to 32 bits.
  const std::uint64_t size = HDR + 4 + std::uint64_t(status.size()) * SYMLINK_STATUS_ENTRY_SIZE;
  GEN_PREPARE(buf, size, Message_Type::batch_symlink_status_resp, 0, false);
  std::uint8_t* p = buf.addr() + HDR;
  wire::put_u32(p, static_cast<std::uint32_t>(status.size()));
  p += 4;
  for (auto& e : status) {
    put_status_entry(p, e);
    p += SYMLINK_STATUS_ENTRY_SIZE;
  }
  finish(buf, static_cast<std::uint32_t>(size));
  return true;
}

bool Batch_Symlink_Status_Resp::parse(Buffer& buf) {
  PARSE_HEAD(Message_Type::batch_symlink_status_resp, "Message_Type::batch_symlink_status_resp",
             "Failed to parse, buffer too small");
  MIN_LENGTH(HDR + 4, "Batch_Symlink_Status_Resp");
  status.clear();
  const std::uint32_t count = wire::u32(buf.addr() + HDR);
  // Tests the whole list at once, in 64 bits, where a count of 0xFFFFFFFF cannot wrap to a small
  // product. It has to come before reserve, since it ties the memory asked for to the bytes really
  // received.
  if (HDR + 4 + std::uint64_t(count) * SYMLINK_STATUS_ENTRY_SIZE > hdr_.length) {
    LOGE << "Invalid Batch_Symlink_Status_Resp, " << count << " records beyond length " << hdr_.length;
    return false;
  }
  status.reserve(count);
  // No test is needed per record: the one above covers the last of them. Record i starts i times
  // the entry size behind the count.
  for (std::uint32_t i = 0; i < count; ++i)
    status.push_back(get_status_entry(buf.addr() + HDR + 4 + std::uint64_t(i) * SYMLINK_STATUS_ENTRY_SIZE));
  return verify_xor_checksum(hdr_, buf);
}

// ---- List_Dir_Request ----

List_Dir_Request::List_Dir_Request(std::string path, std::vector<std::u16string> patterns, bool recursive,
                                   bool follow_link)
    : path(std::move(path)), patterns(std::move(patterns)), recursive(recursive), follow_link(follow_link) {}

bool List_Dir_Request::gen(Buffer& buf) {
  FIT_U16(path.size(), "path");
  // The UTF-8 forms are kept because their lengths are needed for the size before the buffer can
  // be grown, and the same bytes are written afterwards.
  std::vector<std::string> narrow;
  narrow.reserve(patterns.size());
  std::uint64_t size = HDR + 16 + path.size();
  for (auto& w : patterns) {
    narrow.push_back(orvik::utf16_to_utf8(w));
    // An empty result from a non-empty pattern is taken as a failed conversion. An empty pattern
    // passes and is sent with length 0.
    if (!w.empty() && narrow.back().empty()) {
      LOGE << "Invalid pattern, not convertible to UTF-8";
      return false;
    }
    FIT_U16(narrow.back().size(), "pattern");
    size += sizeof(proto::Filter_Rule) + narrow.back().size();
  }
  // The steps of prepare are written out here so that each failure gets its own log text; the
  // order is the same, with the length tested before it is narrowed.
  if (size > 0xFFFFFFFFull) {
    LOGE << "Message too long: " << size;
    return false;
  }
  if (!buf.expand(static_cast<std::uint32_t>(size))) {
    MSG_CHECK(" buf.expand(size) != true");
    return false;
  }
  std::memset(buf.addr(), 0, size);
  if (!gen_header(Message_Type::list_dir, 0, static_cast<std::uint32_t>(size), buf)) {
    MSG_CHECK(" gen_header(Message_Type::list_dir, size, buf) != true");
    return false;
  }
  std::uint8_t* b = buf.addr() + HDR;
  std::uint8_t flags = 0;
  if (follow_link) set_flag_u8(flags, FOLLOW_LINK);
  if (recursive) set_flag_u8(flags, RECURSIVE);
  put_addr(b, 16, path.size());
  wire::put_u8(b + 4, flags);
  wire::put_u32(b + 8, static_cast<std::uint32_t>(narrow.size()));
  put_bytes(b + 16, path);
  // The rules start right behind the path, wherever that ends, so they have no fixed position or
  // alignment.
  std::uint8_t* r = b + 16 + path.size();
  for (auto& s : narrow) {
    wire::put_u8(r, 1);
    // The address sits at byte 4 of the rule and its offset counts from the start of the rule, so
    // the pattern follows the rule's fixed part.
    put_addr(r + 4, sizeof(proto::Filter_Rule), s.size());
    put_bytes(r + sizeof(proto::Filter_Rule), s);
    r += sizeof(proto::Filter_Rule) + s.size();
  }
  finish(buf, static_cast<std::uint32_t>(size));
  return true;
}

bool List_Dir_Request::parse(Buffer& buf) {
  if (!parse_header(buf, hdr_)) {
    MSG_CHECK(" parse_header(buf, hdr_) != true");
    return false;
  }
  if (hdr_.type != Message_Type::list_dir) {
    MSG_CHECK(" hdr_.type != Message_Type::list_dir");
    return false;
  }
  if (buf.used_size() < hdr_.length) {
    LOGE << "Failed to parse, buffer too small";
    return false;
  }
  MIN_LENGTH(HDR + 16, "List_Dir_Request");
  // Emptied before the first rule is read, as the loop appends; a refusal later on leaves the
  // patterns decoded so far.
  patterns.clear();
  const std::uint8_t* b = buf.addr() + HDR;
  const Addr a = get_addr(b);
  if (!read_field(buf, hdr_.length, HDR, a, path)) {
    LOGE << "Invalid List_Dir_Request path, beyond length " << hdr_.length;
    return false;
  }
  const std::uint8_t flags = wire::u8(b + 4);
  follow_link = has_flag_u8(flags, FOLLOW_LINK);
  recursive = has_flag_u8(flags, RECURSIVE);
  const std::uint32_t count = wire::u32(b + 8);
  // The rules are looked for behind the 16 fixed bytes and the path's length, as gen places them:
  // with a path of 3 bytes the first one is at HDR + 19.
  std::uint64_t off = HDR + 16 + a.length;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The rule's fixed part must lie within the message before its address is read. The count is
    // not trusted for anything else: one that is too high ends here.
    if (hdr_.length < off + sizeof(proto::Filter_Rule)) {
      MSG_CHECK(" hdr_.length < off + sizeof(proto::Filter_Rule)");
      return false;
    }
    const Addr pat = get_addr(buf.addr() + off + 4);
    std::string narrow;
    if (!read_field(buf, hdr_.length, off, pat, narrow)) {
      MSG_CHECK(" hdr_.length < off");
      return false;
    }
    // Tested before the conversion, so broken text is refused outright and does not turn into some
    // other pattern.
    if (!orvik::is_valid_utf8(narrow)) {
      LOGE << "Invalid List_Dir_Request pattern, not UTF-8";
      return false;
    }
    patterns.push_back(orvik::utf8_to_utf16(narrow));
    // Moves on by the fixed part and the pattern, the same step gen takes when it writes.
    off += sizeof(proto::Filter_Rule) + pat.length;
  }
  return verify_xor_checksum(hdr_, buf);
}

// ---- List_Dir_Response ----

bool List_Dir_Response::gen(Buffer& buf) {
  // The failure code fills the first 4 bytes of the body; the other 4 are cleared below and stay
  // zero.
  const std::uint32_t size = HDR + 8;
  if (!buf.expand(size)) {
    MSG_CHECK(" buf.expand(size) != true");
    return false;
  }
  std::memset(buf.addr(), 0, size);
  if (!gen_header(Message_Type::list_dir_resp, 0, size, buf)) {
    MSG_CHECK(" gen_header(Message_Type::list_dir_resp, size, buf) != true");
    return false;
  }
  wire::put_u32(buf.addr() + HDR, failure_code);
  finish(buf, size);
  return true;
}

bool List_Dir_Response::parse(Buffer& buf) {
  if (!parse_header(buf, hdr_)) {
    MSG_CHECK(" parse_header(buf, hdr_) != true");
    return false;
  }
  if (hdr_.type != Message_Type::list_dir_resp) {
    MSG_CHECK(" hdr_.type != Message_Type::list_dir_resp");
    return false;
  }
  if (buf.used_size() < hdr_.length) {
    LOGE << "Failed to parse, buffer too small";
    return false;
  }
  MIN_LENGTH(HDR + 8, "List_Dir_Response");
  // List_Dir_Sender takes 0 as a listing that was granted and any other value as the reason for a
  // refusal; the number is passed on unchecked.
  failure_code = wire::u32(buf.addr() + HDR);
  return verify_xor_checksum(hdr_, buf);
}

}  // namespace libquarn::msg
