/*
 * Checks the stream messages of the wire format in two ways: golden tests compare generated bytes
 * at fixed offsets and parse them back, and a table test damages valid streams and expects a
 * refusal. Each stream starts with a 32-byte header holding the type at offset 0, the payload
 * length at 16 and, at 28, a checksum of the 28 bytes before it. A test that edits the header must
 * recompute that checksum before parsing, or the checksum fails instead of the field under test.
 * Edits to the payload need no such step. Captured log texts tie many refusals to their reason.
 */
#include <vector>

#include <gtest/gtest.h>

#include "script_connection.h"
#include "libquarn/stream.h"
#include "support/log_capture.h"

using namespace libquarn;
using namespace libquarn::msg;
using wire_test::bytes_of;
using wire_test::get_u16;
using wire_test::get_u32;
using wire_test::get_u64;
using wire_test::load;
using wire_test::put_u16;
using wire_test::put_u32;

namespace {

// A failed gen is recorded but does not end the test, so callers still get whatever the buffer
// holds and should check the size before indexing into it.
std::vector<std::uint8_t> gen_bytes(Stream& s) {
  Buffer buf;
  EXPECT_TRUE(s.gen(buf));
  return bytes_of(buf);
}

template <typename S>
bool parse_bytes(const std::vector<std::uint8_t>& v, S& s) {
  Buffer buf;
  load(buf, v);
  return s.parse(buf);
}

// Call this after the last edit to bytes 0 to 27. The vector must already hold at least the 32
// header bytes.
void fix_head_checksum(std::vector<std::uint8_t>& v) { put_u32(v, 28, xor_checksum(v.data(), 28)); }

// In an end stream only the type, 0xFFFF, is nonzero, so the XOR over the header leaves the same
// value and bytes 28 and 29 repeat bytes 0 and 1.
TEST(Stream_Golden, EndAndHeaderChecksum) {
  Stream end(Stream_Type::end, 0, 0, 0, 0, Compression_Algorithm::none);
  auto v = gen_bytes(end);
  std::vector<std::uint8_t> want(32, 0);
  want[0] = 0xFF;
  want[1] = 0xFF;
  want[28] = 0xFF;
  want[29] = 0xFF;
  EXPECT_EQ(v, want);

  Stream data(Stream_Type::data, 0x12, 6, 0x1000, 0x2000, Compression_Algorithm::zstd);
  v = gen_bytes(data);
  EXPECT_EQ(get_u16(v, 0), 1);
  EXPECT_EQ(get_u16(v, 2), 0x12);
  EXPECT_EQ(get_u32(v, 4), 6u);
  EXPECT_EQ(get_u64(v, 8), 0x1000u);
  EXPECT_EQ(get_u64(v, 16), 0x2000u);
  EXPECT_EQ(v[24], 1);
  // The base Stream accepts the announced length of 0x2000 although the test supplies no payload
  // bytes.
  Stream p;
  ASSERT_TRUE(parse_bytes(v, p));
  EXPECT_EQ(p.length(), 0x2000u);
  EXPECT_EQ(p.compression, Compression_Algorithm::zstd);

  test_support::Log_Capture cap;
  v[25] = 1;  // reserved, but checksummed
  EXPECT_FALSE(parse_bytes(v, p));
  EXPECT_TRUE(cap.contains("Invalid checksum, type=data, hdr.checksum=0x"));
  Buffer small;
  // One byte less than a whole header.
  small.set_used_size(31);
  Stream_Header hdr;
  EXPECT_FALSE(parse_stream_header(small, hdr));
  EXPECT_TRUE(cap.contains("Failed to parse header, buf smaller than sizeof(Stream_Header)"));
}

// The body is a fixed 16 bytes after the header, 48 in total, with the failure code in its first
// byte, here 8. The second round trip uses a nonzero native code, which the first leaves untested.
TEST(Stream_Golden, SyncResult) {
  Sync_Result_Stream r(Failure_Code::network_error, 0);
  auto v = gen_bytes(r);
  ASSERT_EQ(v.size(), 48u);
  EXPECT_EQ(get_u16(v, 0), 17);
  EXPECT_EQ(get_u64(v, 16), 16u);
  std::vector<std::uint8_t> body(v.begin() + 32, v.end());
  EXPECT_EQ(body, (std::vector<std::uint8_t>{8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  Sync_Result_Stream p;
  Sync_Result_Stream q(Failure_Code::write_failure, 28);
  ASSERT_TRUE(parse_bytes(gen_bytes(q), p));
  EXPECT_EQ(p.failure_code(), Failure_Code::write_failure);
  EXPECT_EQ(p.native_code(), 28u);
}

// The name travels as UTF-16: three characters make 6 bytes, so the stream has 32 + 6 = 38 and the
// second character sits at offset 34. For this type the header field at offset 4 carries the name
// size.
TEST(Stream_Golden, StartDigest) {
  Start_Digest_Stream s(u"a\u00e9z");
  auto v = gen_bytes(s);
  ASSERT_EQ(v.size(), 38u);
  EXPECT_EQ(get_u32(v, 4), 6u);
  EXPECT_EQ(get_u64(v, 16), 6u);
  EXPECT_EQ(get_u16(v, 34), 0xE9);
  Start_Digest_Stream p;
  ASSERT_TRUE(parse_bytes(v, p));
  EXPECT_EQ(p.name(), u"a\u00e9z");
  test_support::Log_Capture cap;
  put_u32(v, 4, 8);  // name_size beyond length
  fix_head_checksum(v);
  // Two more bytes let the buffer hold the 8 name bytes now claimed, so the refusal comes from the
  // length field, still 6, and not from a short buffer.
  v.resize(40);
  EXPECT_FALSE(parse_bytes(v, p));
  EXPECT_TRUE(cap.contains("Invalid Start_Digest_Stream length"));
}

// A 20-byte fixed part precedes the digests, so the length is 20 + 2 * 16 = 52 and the digests
// start at offsets 52 and 68. The start offset lies above 32 bits to show that it is not cut on
// the way.
TEST(Stream_Golden, DataDigest) {
  Data_Digest_Stream d(65536, 0, 0, 7, 2, 16, 0x100000000ull, {std::string(16, 'a'), std::string(16, 'b')});
  auto v = gen_bytes(d);
  ASSERT_EQ(v.size(), 32u + 20 + 32);
  EXPECT_EQ(get_u16(v, 0), 12);
  EXPECT_EQ(get_u64(v, 16), 52u);
  EXPECT_EQ(get_u32(v, 32), 65536u);
  EXPECT_EQ(get_u16(v, 38), 7);
  EXPECT_EQ(get_u16(v, 40), 2);
  EXPECT_EQ(get_u16(v, 42), 16);
  EXPECT_EQ(get_u64(v, 44), 0x100000000ull);
  EXPECT_EQ(v[52], 'a');
  EXPECT_EQ(v[68], 'b');
  Data_Digest_Stream p;
  ASSERT_TRUE(parse_bytes(v, p));
  EXPECT_EQ(p.entries(), d.entries());
  EXPECT_EQ(p.start_offset(), 0x100000000ull);
  EXPECT_EQ(p.blocks_requested(), 7);

  test_support::Log_Capture cap;
  Buffer buf;
  // gen refuses a stream whose declared count or digest size disagrees with the entries it holds,
  // since a reader finds the digests by those two numbers.
  Data_Digest_Stream wrong_count(65536, 0, 0, 0, 2, 16, 0, {std::string(16, 'a')});
  EXPECT_FALSE(wrong_count.gen(buf));
  EXPECT_TRUE(cap.contains("Invalid Data_Digest, entries_.size(1) != entry_count_(2)"));
  Data_Digest_Stream wrong_size(65536, 0, 0, 0, 1, 16, 0, {std::string(15, 'a')});
  EXPECT_FALSE(wrong_size.gen(buf));
  EXPECT_TRUE(cap.contains("Invalid entries_ item size(15) != entry_size_(16)"));
  // More digests announced than the payload holds.
  put_u16(v, 40, 3);
  // Three digests would need 20 + 48 = 68 bytes while the length still says 52. The header
  // checksum stays valid because the count lies in the payload.
  EXPECT_FALSE(parse_bytes(v, p));
}

// After an 8-byte list head, each entry is 24 fixed bytes followed by its path without padding.
// The first entry starts at 40 and its path at 64, and the second starts at 69. An empty path is
// valid.
TEST(Stream_Golden, FailureList) {
  std::vector<Failure_Item> items = {{Role::target, "dir/x", Failure_Code::open_failure, 13},
                                     {Role::source, "", Failure_Code::path_not_dir, 0}};
  Failure_List_Stream s;
  Buffer buf;
  ASSERT_TRUE(s.gen(items, 0, 2, buf));
  auto v = bytes_of(buf);
  ASSERT_EQ(v.size(), 32u + 8 + 24 + 5 + 24);
  EXPECT_EQ(get_u16(v, 0), 15);
  EXPECT_EQ(get_u64(v, 16), 8u + 29 + 24);
  EXPECT_EQ(get_u16(v, 32), 2);
  EXPECT_EQ(v[40], 1);
  EXPECT_EQ(get_u16(v, 44), 24);
  EXPECT_EQ(get_u16(v, 46), 5);
  EXPECT_EQ(get_u32(v, 48), 1u);
  EXPECT_EQ(get_u64(v, 56), 13u);
  EXPECT_EQ(std::string(v.begin() + 64, v.begin() + 69), "dir/x");
  Failure_List_Stream p;
  ASSERT_TRUE(parse_bytes(v, p));
  EXPECT_EQ(p.items(), items);

  // Each entry takes 24 + 10 = 34 bytes.
  std::vector<Failure_Item> many(1000, Failure_Item{Role::source, "0123456789", Failure_Code::read_failure, 1});
  ASSERT_TRUE(s.gen(many, 0, 1000, buf));
  EXPECT_EQ(get_u64(bytes_of(buf), 16), 8u + 1000 * 34);

  test_support::Log_Capture cap;
  // The count and the path size are 16-bit fields, so 65536 is the first value that does not fit
  // in either.
  std::vector<Failure_Item> too_many(65536);
  EXPECT_FALSE(s.gen(too_many, 0, too_many.size(), buf));
  EXPECT_TRUE(cap.contains("Failed to gen Failure_List_Stream, entries too large, size=65536"));
  std::vector<Failure_Item> long_path{{Role::source, std::string(65536, 'p'), Failure_Code::read_failure, 0}};
  EXPECT_FALSE(s.gen(long_path, 0, 1, buf));
  EXPECT_TRUE(cap.contains(" entry.path.size()(65536) > UINT16_MAX(65535)"));
  // The third argument is a count and not an end index: two items from index 1 would need a list
  // of three.
  EXPECT_FALSE(s.gen(items, 1, 2, buf));  // range past the list
}

// The name has six characters but takes 7 bytes, because the accented one needs two in UTF-8. The
// two parts of atime lie apart, at offsets 56 and 80.
TEST(Stream_Golden, DirEntries) {
  Dir_Entries_Stream s;
  Directory_Entry e;
  e.name = u"sub\\f\u00e9";
  e.type = FT_REGULAR_FILE;
  e.size = 12;
  e.atime = {1, 10};
  e.mtime = {2, 20};
  e.ctime = {3, 30};
  e.attributes = 0x20;
  e.permissions = 0644;
  s.add_entry(e);
  auto v = gen_bytes(s);
  ASSERT_EQ(v.size(), 32u + 8 + 64 + 7);
  EXPECT_EQ(get_u32(v, 32), 1u);
  EXPECT_EQ(get_u16(v, 40), 64);
  EXPECT_EQ(get_u16(v, 42), 7);
  EXPECT_EQ(get_u16(v, 44), 1);
  EXPECT_EQ(get_u64(v, 48), 12u);
  EXPECT_EQ(get_u64(v, 56), 1u);
  EXPECT_EQ(get_u32(v, 80), 10u);
  EXPECT_EQ(get_u64(v, 96), 0x20u);
  Dir_Entries_Stream p;
  ASSERT_TRUE(parse_bytes(v, p));
  ASSERT_EQ(p.entries().size(), 1u);
  // Permissions are not carried over, so the parsed entry has 0 there instead of 0644.
  auto want = e;
  want.permissions = 0;
  EXPECT_EQ(p.entries()[0], want);

  // A header and the 8-byte list head with a count of zero form a valid, empty listing.
  std::vector<std::uint8_t> empty(40, 0);
  put_u16(empty, 0, 18);
  empty[16] = 8;
  fix_head_checksum(empty);
  ASSERT_TRUE(parse_bytes(empty, p));
  EXPECT_TRUE(p.entries().empty());
  // Now one entry is announced with no bytes behind it.
  empty[32] = 1;
  EXPECT_FALSE(parse_bytes(empty, p));
}

TEST(Stream_Parse, FailureTable) {
  // valid builds a stream that must parse, empty a fresh object to parse into, and fixed_text is
  // the log text expected when the payload is smaller than the type's fixed part.
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Stream>()> valid;
    std::function<std::unique_ptr<Stream>()> empty;
    const char* fixed_text;
  };
  std::vector<Case> cases = {
      {"digest", [] { return std::make_unique<Data_Digest_Stream>(1, 0, 1, 0, 1, 2, 0, std::vector<std::string>{"ab"}); },
       [] { return std::make_unique<Data_Digest_Stream>(); }, " length_ < sizeof(proto::Digest)"},
      {"failure_list",
       [] {
         auto s = std::make_unique<Failure_List_Stream>();
         s->set_items({{Role::source, "p", Failure_Code::read_failure, 2}});
         return s;
       },
       [] { return std::make_unique<Failure_List_Stream>(); }, " length_ < sizeof(proto::Failure_List)"},
      {"sync_result", [] { return std::make_unique<Sync_Result_Stream>(Failure_Code::read_eof, 1); },
       [] { return std::make_unique<Sync_Result_Stream>(); }, " length_ < sizeof(proto::Sync_Result)"},
      {"dir_entries",
       [] {
         auto s = std::make_unique<Dir_Entries_Stream>();
         Directory_Entry e;
         e.name = u"n";
         s->add_entry(e);
         return s;
       },
       [] { return std::make_unique<Dir_Entries_Stream>(); }, " length_ < sizeof(proto::Dir_Entries)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = gen_bytes(*c.valid());
    // The temporary pointer returned by empty() lives until the end of the full expression, so the
    // object outlasts the parse call.
    EXPECT_TRUE(parse_bytes(v, *c.empty()));
    {
      test_support::Log_Capture cap;
      auto bad = v;
      // With the checksum made right again, only the type is wrong.
      put_u16(bad, 0, 1);
      fix_head_checksum(bad);
      EXPECT_FALSE(parse_bytes(bad, *c.empty()));
      EXPECT_TRUE(cap.contains("Invalid type: data"));
    }
    {
      test_support::Log_Capture cap;
      auto bad = v;
      bad.pop_back();
      EXPECT_FALSE(parse_bytes(bad, *c.empty()));
      EXPECT_TRUE(cap.contains("Failed to parse, buffer too small"));
    }
    {
      test_support::Log_Capture cap;
      auto bad = v;
      // Leaves a payload of one byte, with both the length field and the buffer agreeing on it.
      bad.resize(32);
      bad[16] = 1;
      for (int i = 17; i < 24; ++i) bad[i] = 0;
      fix_head_checksum(bad);
      bad.push_back(0);
      EXPECT_FALSE(parse_bytes(bad, *c.empty()));
      EXPECT_TRUE(cap.contains(c.fixed_text));
    }
    // Every shorter payload length is refused.
    for (std::uint64_t len = 0; len + 32 < v.size(); ++len) {
      // Only the length field shrinks, written low byte first. All payload bytes stay in the
      // buffer, so each refusal must come from checking the contents against the announced length.
      auto cut = v;
      for (int i = 0; i < 8; ++i) cut[16 + i] = std::uint8_t(len >> (8 * i));
      fix_head_checksum(cut);
      EXPECT_FALSE(parse_bytes(cut, *c.empty())) << len;
    }
  }
}

}  // namespace
