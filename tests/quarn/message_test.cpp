/*
 * Pins the byte layout of the wire messages and checks that damaged input is refused with the
 * expected log text. The golden tests fill a message, turn it into bytes with gen_bytes, read
 * fields at fixed offsets and parse the bytes back into another object. The table-driven test at
 * the end runs one set of faults over the entries that cases() returns. All of it rests on a
 * 16-byte little-endian header: total length at 0, type at 4, a flag at 6 and, at 12, a checksum
 * of the bytes from 16 on. A test that edits the body or the length has to recompute that
 * checksum, or the checksum mismatch alone could cause the refusal.
 */
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "script_connection.h"
#include "libquarn/message.h"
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

// A failed gen is recorded but does not stop the test, and whatever is in the buffer is still
// returned. Callers that index into the result therefore assert its size first where a short
// vector would be read out of range.
std::vector<std::uint8_t> gen_bytes(Base_Message& m) {
  Buffer buf;
  EXPECT_TRUE(m.gen(buf));
  return bytes_of(buf);
}

// The checksum leaves out the header, so the length, type and flag can change without altering it.
// A message of just 16 bytes has checksum 0, and the size test also keeps the unsigned subtraction
// from wrapping.
std::uint32_t body_checksum(const std::vector<std::uint8_t>& v) {
  return v.size() > 16 ? xor_checksum(v.data() + 16, v.size() - 16) : 0;
}

// Call this last, after every other edit to the body: it sums the bytes as they stand and
// overwrites the field at 12.
void fix_checksum(std::vector<std::uint8_t>& v) { put_u32(v, 12, body_checksum(v)); }

// Parses raw bytes into a fresh message made by `make`.
template <typename M>
bool parse_bytes(const std::vector<std::uint8_t>& v, M& m) {
  Buffer buf;
  load(buf, v);
  return m.parse(buf);
}

TEST(Message_Golden, PingAndEnd) {
  Message ping(Message_Type::ping);
  // The full header is spelled out: length 16 with the low byte first, type 6, then zeros,
  // including the checksum of an empty body.
  EXPECT_EQ(gen_bytes(ping), (std::vector<std::uint8_t>{16, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  Message end(Message_Type::end);
  auto e = gen_bytes(end);
  // Both type bytes are 0xFF, so `end` is 0xFFFF on the wire, which shows that the type field uses
  // its full 16 bits.
  EXPECT_EQ(e[4], 0xFF);
  EXPECT_EQ(e[5], 0xFF);
  Message parsed(Message_Type::end);
  EXPECT_TRUE(parse_bytes(e, parsed));
}

// Takes a valid ping and breaks one thing per block. Each block has its own log capture, so a text
// logged by an earlier block cannot satisfy a later check.
TEST(Message_Golden, HeadOnlyFailures) {
  Message ping(Message_Type::ping);
  auto v = gen_bytes(ping);
  {
    test_support::Log_Capture cap;
    auto bad = v;
    // The right value for an empty body is 0, so any other number must be refused; the log shows
    // the stored value in hex.
    put_u32(bad, 12, 0xab);
    Message m(Message_Type::ping);
    EXPECT_FALSE(parse_bytes(bad, m));
    EXPECT_TRUE(cap.contains("Invalid checksum: 0xab"));
  }
  {
    test_support::Log_Capture cap;
    auto bad = v;
    bad.push_back(0);
    // The length field is raised along with the real size, so the two agree at 17 and the refusal
    // comes from a body where this type allows none.
    put_u32(bad, 0, 17);
    Message m(Message_Type::ping);
    EXPECT_FALSE(parse_bytes(bad, m));
    EXPECT_TRUE(cap.contains("Invalid msg length"));
  }
  {
    test_support::Log_Capture cap;
    Message m(Message_Type::pong);
    // The bytes are a well-formed ping; only the type that the receiving object was built with
    // differs.
    EXPECT_FALSE(parse_bytes(v, m));
    EXPECT_TRUE(cap.contains(" hdr_.type != type_"));
  }
}

// The fixed part ends at byte 68 and the path follows: 68 + 1 = 69 bytes. The path offset counts
// from the end of the header, hence 68 - 16 = 52.
TEST(Message_Golden, DirLayout) {
  Dir d;
  d.path = "a";
  d.attributes = 0x10;
  d.atime = {1, 2};
  d.mtime = {3, 4};
  d.ctime = {5, 6};
  auto v = gen_bytes(d);
  ASSERT_EQ(v.size(), 69u);
  EXPECT_EQ(get_u32(v, 0), 69u);
  EXPECT_EQ(get_u16(v, 4), 4);
  EXPECT_EQ(get_u16(v, 16), 52);
  EXPECT_EQ(get_u16(v, 18), 1);
  EXPECT_EQ(get_u32(v, 20), 0u);
  EXPECT_EQ(get_u64(v, 24), 0x10u);
  // The three times are split: their first parts sit together as 64-bit values at 32, 40 and 48,
  // and their second parts as 32-bit values at 56, 60 and 64.
  EXPECT_EQ(get_u64(v, 32), 1u);
  EXPECT_EQ(get_u64(v, 40), 3u);
  EXPECT_EQ(get_u64(v, 48), 5u);
  EXPECT_EQ(get_u32(v, 56), 2u);
  EXPECT_EQ(get_u32(v, 60), 4u);
  EXPECT_EQ(get_u32(v, 64), 6u);
  EXPECT_EQ(v[68], 'a');
  EXPECT_EQ(get_u32(v, 12), xor_checksum(v.data() + 16, 53));

  Dir p;
  ASSERT_TRUE(parse_bytes(v, p));
  EXPECT_EQ(p.path, "a");
  EXPECT_EQ(p.ctime, (File_Time{5, 6}));
  EXPECT_EQ(p.attributes, 0x10u);

  test_support::Log_Capture cap;
  auto longer = v;
  longer.push_back(0);
  // One byte is added after the path, and both length and checksum are made to match. What remains
  // wrong is that offset 52 plus path length 1 gives a 53-byte body, not 54, so a message must end
  // exactly where its last field does.
  put_u32(longer, 0, 70);
  fix_checksum(longer);
  Dir q;
  EXPECT_FALSE(parse_bytes(longer, q));
  EXPECT_TRUE(cap.contains("Invalid length"));
}

// Like Dir but with a 64-bit size in front of the attributes, which moves the path 8 bytes on:
// offset 60 from the header's end, byte 76 of the message.
TEST(Message_Golden, FileLayoutAndFlag) {
  File f;
  f.path = "dir/f.txt";
  f.sync_options = to_u32(Sync_Options::bcdigest);
  // Needs more than 32 bits, so a size field cut down to 32 bits would fail here.
  f.size = 0x1122334455ull;
  f.attributes = 0x20;
  // A negative first part must survive the trip: it is stored as the 64-bit two's complement
  // pattern and has to come back as -1.
  f.atime = {-1, 7};
  f.mtime = {100, 8};
  f.ctime = {200, 9};
  f.recv_sync_result = true;
  auto v = gen_bytes(f);
  ASSERT_EQ(v.size(), 76u + 9);
  EXPECT_EQ(v[6], 1);
  EXPECT_EQ(get_u16(v, 16), 60);
  EXPECT_EQ(get_u16(v, 18), 9);
  EXPECT_EQ(get_u32(v, 20), 1u);
  EXPECT_EQ(get_u64(v, 24), 0x1122334455ull);
  EXPECT_EQ(get_u64(v, 32), 0x20u);
  EXPECT_EQ(get_u64(v, 40), std::uint64_t(-1));
  EXPECT_EQ(get_u32(v, 64), 7u);
  EXPECT_EQ(std::string(v.begin() + 76, v.end()), "dir/f.txt");
  // The header bytes between the flag and the checksum must be zero, not leftovers from the
  // buffer.
  for (int i = 7; i < 12; ++i) EXPECT_EQ(v[i], 0) << i;

  File p;
  ASSERT_TRUE(parse_bytes(v, p));
  EXPECT_TRUE(p.recv_sync_result);
  // The flag is reachable both as a member of the message and through its parsed header, and the
  // two must agree.
  EXPECT_EQ(p.header().recv_sync_result, 1);
  EXPECT_EQ(p.atime, (File_Time{-1, 7}));
  EXPECT_EQ(p.size, 0x1122334455ull);
}

// The fixed part is 72 bytes, and three texts follow it in the order root, second_text,
// no_compress, each described by an offset and a length.
TEST(Message_Golden, HandshakeLayout) {
  Handshake h(OS_Type::linux, 3, 0, 0, {1}, Encryption_Algorithm::aes_256_cbc, 2000000, 0x21, "", 1048576, 493, "",
              true, "zip/7z");
  // The separator is not passed in; the constructor derives it from the OS type.
  EXPECT_EQ(h.separator, '/');
  auto v = gen_bytes(h);
  ASSERT_EQ(v.size(), 72u + 6);
  EXPECT_EQ(v[16], 2);
  EXPECT_EQ(v[17], '/');
  EXPECT_EQ(get_u16(v, 18), 3);
  EXPECT_EQ(v[22], 1);
  EXPECT_EQ(v[23], 3);
  EXPECT_EQ(get_u32(v, 24), 2000000u);
  EXPECT_EQ(get_u32(v, 32), 0x21u);
  // An empty text still gets an offset, namely where it would have started. With root and
  // second_text both empty, all three offsets are 72 - 16 = 56, and only no_compress has a length,
  // 6.
  EXPECT_EQ(get_u16(v, 36), 56);
  EXPECT_EQ(get_u16(v, 38), 0);
  EXPECT_EQ(get_u64(v, 40), 1048576u);
  EXPECT_EQ(get_u64(v, 48), 493u);
  EXPECT_EQ(get_u16(v, 56), 56);
  EXPECT_EQ(v[60], 1);
  EXPECT_EQ(get_u16(v, 68), 56);
  EXPECT_EQ(get_u16(v, 70), 6);
  EXPECT_EQ(std::string(v.begin() + 72, v.end()), "zip/7z");

  Handshake p;
  ASSERT_TRUE(parse_bytes(v, p));
  EXPECT_EQ(p.os_type, OS_Type::linux);
  EXPECT_EQ(p.version, 3);
  EXPECT_EQ(p.compression_algorithms, (std::set<std::uint8_t>{1}));
  EXPECT_EQ(p.no_compress, "zip/7z");
  EXPECT_TRUE(p.compress);
  EXPECT_EQ(p.mode, 493u);

  // With all three texts filled, the parser has to use each offset and length properly; in the
  // message above two of them were empty and shared one offset.
  Handshake s(OS_Type::linux, 3, 0, 0, {}, Encryption_Algorithm::none, 0, 0, "root", 0, 0, "second", false, "x");
  Handshake q;
  ASSERT_TRUE(parse_bytes(gen_bytes(s), q));
  EXPECT_EQ(q.root, "root");
  EXPECT_EQ(q.second_text, "second");
  EXPECT_EQ(q.no_compress, "x");
}

TEST(Message_Golden, HandshakeResponse) {
  Handshake_Response r;
  // A new response starts with result 2, not 0, so a sender has to set 0 explicitly.
  EXPECT_EQ(r.result, 2);
  r.result = 0;
  r.separator = '\\';
  r.os_type = OS_Type::windows;
  auto v = gen_bytes(r);
  ASSERT_EQ(v.size(), 20u);
  EXPECT_EQ(v[16], 0);
  EXPECT_EQ(v[17], '\\');
  EXPECT_EQ(v[18], 1);
  EXPECT_EQ(get_u32(v, 12), body_checksum(v));
  Handshake_Response p;
  ASSERT_TRUE(parse_bytes(v, p));
  EXPECT_EQ(p.result, 0);
  EXPECT_TRUE(p.compression_algorithms.empty());
  // Two bits are set, but only algorithm 1 comes out: the extra bit is ignored and does not make
  // the message invalid. The parse also reuses `p`, whose set was empty before.
  v[19] = 0x3;
  fix_checksum(v);
  ASSERT_TRUE(parse_bytes(v, p));
  EXPECT_EQ(p.compression_algorithms, (std::set<std::uint8_t>{1}));
}

// After a 32-bit count at 16, each entry is a 28-byte record followed directly by its name. Here
// that is 20 + (28 + 2) + 28 = 78 bytes, so the second record starts at 50 without any padding.
TEST(Message_Golden, IncrementalCheck) {
  Incremental_Check c;
  c.entries = {{"ab", 1, 0, 77, {5, 6}}, {"", 2, 1, 0, {7, 8}}};
  auto v = gen_bytes(c);
  ASSERT_EQ(v.size(), 20u + 28 + 2 + 28);
  EXPECT_EQ(get_u32(v, 16), 2u);
  EXPECT_EQ(get_u16(v, 20), 28);
  // The name offset counts from the start of its own record, not from the header's end, so it is
  // 28 in both entries, even for the empty name.
  EXPECT_EQ(get_u16(v, 22), 2);
  EXPECT_EQ(get_u16(v, 24), 1);
  EXPECT_EQ(get_u64(v, 28), 77u);
  EXPECT_EQ(get_u64(v, 36), 5u);
  EXPECT_EQ(get_u32(v, 44), 6u);
  EXPECT_EQ(v[48], 'a');
  EXPECT_EQ(get_u16(v, 50), 28);
  EXPECT_EQ(get_u16(v, 56), 1);
  Incremental_Check p;
  ASSERT_TRUE(parse_bytes(v, p));
  EXPECT_EQ(p.entries, c.entries);

  // The second generator writes the given list.
  Buffer buf;
  // The list passed in is written in place of the object's own two entries. Parsing into `p`,
  // which still holds two, must leave one, so parse replaces old entries and does not append.
  ASSERT_TRUE(c.gen({c.entries[1]}, buf));
  ASSERT_TRUE(p.parse(buf));
  EXPECT_EQ(p.entries.size(), 1u);

  // A count of zero is a valid message here, unlike in the batch status classes, whose gen refuses
  // an empty list.
  std::vector<std::uint8_t> empty{20, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(parse_bytes(empty, p));
  EXPECT_TRUE(p.entries.empty());
  test_support::Log_Capture cap;
  auto one = empty;
  // The count now claims one entry, but the 20 bytes end right after the count, so there is no
  // room for a record.
  one[16] = 1;
  fix_checksum(one);
  EXPECT_FALSE(parse_bytes(one, p));
  EXPECT_TRUE(cap.contains("Invalid inc_check length"));
}

// Covers the remaining messages that carry one or two texts. With two texts, the second offset is
// the first offset plus the first length.
TEST(Message_Golden, RenameRemoveLinksStatus) {
  Rename r;
  r.from = "a/b";
  r.to = "c";
  r.recursive = true;
  r.recv_sync_result = true;
  auto v = gen_bytes(r);
  ASSERT_EQ(v.size(), 32u + 4);
  EXPECT_EQ(v[6], 1);
  EXPECT_EQ(get_u16(v, 16), 16);
  EXPECT_EQ(get_u16(v, 18), 3);
  // `to` starts right after `from`: 16 + 3 = 19, counted from the header's end.
  EXPECT_EQ(get_u16(v, 20), 19);
  EXPECT_EQ(get_u16(v, 22), 1);
  EXPECT_EQ(v[24], 1);
  Rename rp;
  ASSERT_TRUE(parse_bytes(v, rp));
  EXPECT_EQ(rp.from, "a/b");
  EXPECT_EQ(rp.to, "c");
  EXPECT_TRUE(rp.recursive);

  Remove m;
  m.path = "gone";
  v = gen_bytes(m);
  ASSERT_EQ(v.size(), 24u);
  EXPECT_EQ(v[6], 0);
  EXPECT_EQ(get_u16(v, 16), 4);
  Remove mp;
  ASSERT_TRUE(parse_bytes(v, mp));
  EXPECT_EQ(mp.path, "gone");

  Symbolic_Link l;
  l.path = "ln";
  l.target = "../t";
  v = gen_bytes(l);
  ASSERT_EQ(v.size(), 24u + 6);
  EXPECT_EQ(get_u16(v, 16), 8);
  // The link's fixed part is 8 bytes after the header, so path is at 8 and target at 8 + 2 = 10.
  EXPECT_EQ(get_u16(v, 20), 10);
  Symbolic_Link lp;
  ASSERT_TRUE(parse_bytes(v, lp));
  EXPECT_EQ(lp.target, "../t");

  Symlink_Status s;
  s.path = "q";
  v = gen_bytes(s);
  ASSERT_EQ(v.size(), 21u);
  Symlink_Status sp;
  ASSERT_TRUE(parse_bytes(v, sp));
  EXPECT_EQ(sp.path, "q");

  // The data holds a zero byte, so the string is built with an explicit length of 3; from the bare
  // literal it would stop after the first byte. The data must come through as raw bytes, with its
  // length taken from the message.
  Reparse_File rf("p", std::string("\x01\x00\x02", 3), 9, 0x400, {1, 1}, {2, 2}, {3, 3}, true);
  v = gen_bytes(rf);
  ASSERT_EQ(v.size(), 76u + 1 + 3);
  EXPECT_EQ(get_u16(v, 16), 60);
  EXPECT_EQ(get_u16(v, 20), 61);
  EXPECT_EQ(get_u16(v, 22), 3);
  Reparse_File rp2;
  ASSERT_TRUE(parse_bytes(v, rp2));
  EXPECT_EQ(rp2.data, std::string("\x01\x00\x02", 3));
  EXPECT_TRUE(rp2.recv_sync_result);
}

// A status record is 64 bytes. The single response holds one right after the header (16 + 64 =
// 80); the batch response puts a 32-bit count first, so record i starts at 20 + 64 * i.
TEST(Message_Golden, StatusRecords) {
  Symlink_Status_Response r;
  r.entry = {3, {1, 11}, {2, 12}, {3, 13}, 99, 0, 0};
  auto v = gen_bytes(r);
  ASSERT_EQ(v.size(), 80u);
  EXPECT_EQ(get_u16(v, 16), 3);
  EXPECT_EQ(get_u32(v, 20), 11u);
  EXPECT_EQ(get_u32(v, 28), 13u);
  EXPECT_EQ(get_u64(v, 32), 99u);
  EXPECT_EQ(get_u64(v, 40), 1u);
  EXPECT_EQ(get_u64(v, 56), 3u);
  Symlink_Status_Response p;
  ASSERT_TRUE(parse_bytes(v, p));
  EXPECT_EQ(p.entry, r.entry);

  Batch_Symlink_Status_Resp b;
  b.add_status(1, 5, {1, 0}, {2, 0}, {3, 0});
  b.add_failure(11, 2);
  v = gen_bytes(b);
  ASSERT_EQ(v.size(), 20u + 128);
  EXPECT_EQ(get_u32(v, 16), 2u);
  // The second record begins at 20 + 64; within a record the failure's first number is at 48 and
  // its second at 56.
  EXPECT_EQ(get_u32(v, 20 + 64 + 48), 11u);
  EXPECT_EQ(get_u64(v, 20 + 64 + 56), 2u);
  // Bytes 2 and 52 of the successful record, which lie between the fields checked around them,
  // must read as zero.
  EXPECT_EQ(get_u16(v, 20 + 2), 0);
  EXPECT_EQ(get_u32(v, 20 + 52), 0u);
  Batch_Symlink_Status_Resp bp;
  ASSERT_TRUE(parse_bytes(v, bp));
  EXPECT_EQ(bp.status, b.status);

  Batch_Symlink_Status s;
  s.paths = {"a", "bc"};
  v = gen_bytes(s);
  ASSERT_EQ(v.size(), 20u + 5 + 6);
  // Each path follows its own 4-byte address, and the offset in it counts from the end of that
  // address, so it is 0. The second address starts at 20 + 4 + 1 = 25, which puts its length at
  // 27.
  EXPECT_EQ(get_u16(v, 20), 0);
  EXPECT_EQ(get_u16(v, 22), 1);
  EXPECT_EQ(v[24], 'a');
  EXPECT_EQ(get_u16(v, 27), 2);
  Batch_Symlink_Status sp;
  ASSERT_TRUE(parse_bytes(v, sp));
  EXPECT_EQ(sp.paths, s.paths);

  test_support::Log_Capture cap;
  // Offset 4 would be right if it counted from the start of the address, as in Incremental_Check;
  // here any nonzero offset is refused.
  put_u16(v, 20, 4);
  fix_checksum(v);
  Batch_Symlink_Status sq;
  EXPECT_FALSE(parse_bytes(v, sq));
  EXPECT_TRUE(cap.contains(" addr.offset != 0"));
  Batch_Symlink_Status none;
  Buffer buf;
  // An empty batch is refused when it is generated, so nobody can send a request or response
  // without entries.
  EXPECT_FALSE(none.gen(buf));
  EXPECT_TRUE(cap.contains("Invalid, paths is empty"));
  Batch_Symlink_Status_Resp none2;
  EXPECT_FALSE(none2.gen(buf));
  EXPECT_TRUE(cap.contains("Invalid, status is empty"));
}

TEST(Message_Golden, ListDir) {
  List_Dir_Request r("dir", {u"*.txt", u"\u00e9"}, true, true);
  auto v = gen_bytes(r);
  // 32 fixed bytes and the 3-byte directory name, then for each pattern an 8-byte rule and its
  // text. The patterns are UTF-16 in memory but UTF-8 on the wire: "*.txt" takes 5 bytes and the
  // single character U+00E9 takes 2.
  ASSERT_EQ(v.size(), 32u + 3 + 8 + 5 + 8 + 2);
  EXPECT_EQ(get_u16(v, 16), 16);
  // Both booleans share one byte, so setting recursive and follow_link together gives 0x3.
  EXPECT_EQ(v[20], 0x3);
  EXPECT_EQ(get_u32(v, 24), 2u);
  EXPECT_EQ(v[35], 1);
  EXPECT_EQ(get_u16(v, 35 + 4), 8);
  EXPECT_EQ(get_u16(v, 35 + 6), 5);
  List_Dir_Request p;
  ASSERT_TRUE(parse_bytes(v, p));
  EXPECT_EQ(p.patterns, r.patterns);
  EXPECT_TRUE(p.recursive && p.follow_link);

  test_support::Log_Capture cap;
  auto cut = v;
  // Cuts the message cleanly after the first pattern while the count still says 2, so the parser
  // must check for room before it reads the second rule.
  cut.resize(32 + 3 + 8 + 5);
  put_u32(cut, 0, std::uint32_t(cut.size()));
  fix_checksum(cut);
  EXPECT_FALSE(parse_bytes(cut, p));
  EXPECT_TRUE(cap.contains(" hdr_.length < off + sizeof(proto::Filter_Rule)"));

  List_Dir_Response resp(11);
  v = gen_bytes(resp);
  ASSERT_EQ(v.size(), 24u);
  EXPECT_EQ(get_u32(v, 16), 11u);
  List_Dir_Response rp;
  ASSERT_TRUE(parse_bytes(v, rp));
  EXPECT_EQ(rp.failure_code, 11u);
}

// 16-bit fields are refused, never truncated.
TEST(Message_Gen, RefusesFieldsBeyond16Bits) {
  test_support::Log_Capture cap;
  Buffer buf;
  Dir d;
  // One past the largest 16-bit length; cut down to 16 bits it would become 0. The next step shows
  // that 65,535 itself is still accepted.
  d.path.assign(65536, 'x');
  EXPECT_FALSE(d.gen(buf));
  d.path.assign(65535, 'x');
  EXPECT_TRUE(d.gen(buf));
  Rename r;
  r.from.assign(65530, 'x');
  r.to = "y";
  EXPECT_FALSE(r.gen(buf));  // `to` would start past 65,535
  EXPECT_TRUE(cap.contains("to offset"));
  // Each text fits 16 bits by itself, but no_compress would start at 56 + 40,000 + 30,000 =
  // 70,056, so the offsets have to be checked as well as the lengths.
  Handshake h(OS_Type::linux, 3, 0, 0, {}, Encryption_Algorithm::none, 0, 0, std::string(40000, 'r'), 0, 0,
              std::string(30000, 's'), false, "n");
  EXPECT_FALSE(h.gen(buf));
  Reparse_File rf("p", std::string(65536, 'd'), 0, 0, {}, {}, {}, false);
  EXPECT_FALSE(rf.gen(buf));
}

// Every class: a generated message parses, and each fault is refused.
struct Case {
  // One row per message class. make_valid builds a message that gen accepts, and make_empty builds
  // the object to parse into. They are factories because each fault needs a new object, untouched
  // by earlier parses. The two texts are kept per row because the wording of the log differs
  // between classes.
  std::string name;
  std::function<std::unique_ptr<Base_Message>()> make_valid;
  std::function<std::unique_ptr<Base_Message>()> make_empty;
  std::string wrong_type_text;
  std::string small_text;
};

std::vector<Case> cases() {
  // The lambdas return pointers to different classes; wrapping them in one std::function type
  // converts each result to a Base_Message pointer, so they fit the same struct fields.
  auto mk = [](auto f) { return std::function<std::unique_ptr<Base_Message>()>(f); };
  return {
      {"Handshake", mk([] { return std::make_unique<Handshake>(OS_Type::linux, 3, 0, 0, std::set<std::uint8_t>{1},
                                                               Encryption_Algorithm::none, 0, 0, "r", 0, 493, "s",
                                                               true, "zip"); }),
       mk([] { return std::make_unique<Handshake>(); }), " hdr_.type != Message_Type::handshake",
       "buffer too small to parse"},
      {"Handshake_Response", mk([] { return std::make_unique<Handshake_Response>(); }),
       mk([] { return std::make_unique<Handshake_Response>(); }), " hdr_.type != Message_Type::handshake_resp",
       "buffer is too small to parse"},
      {"Incremental_Check", mk([] {
         auto m = std::make_unique<Incremental_Check>();
         m->entries = {{"n", 1, 0, 1, {1, 1}}};
         return m;
       }),
       mk([] { return std::make_unique<Incremental_Check>(); }), " hdr_.type != Message_Type::inc_check",
       "buffer is too small to parse"},
      {"Dir", mk([] {
         auto m = std::make_unique<Dir>();
         m->path = "d";
         return m;
       }),
       mk([] { return std::make_unique<Dir>(); }), " hdr_.type != Message_Type::dir", "buffer is too small to parse"},
      {"File", mk([] {
         auto m = std::make_unique<File>();
         m->path = "f";
         return m;
       }),
       mk([] { return std::make_unique<File>(); }), " hdr_.type != Message_Type::file", "buffer is too small to parse"},
      {"Rename", mk([] {
         auto m = std::make_unique<Rename>();
         m->from = "a";
         m->to = "b";
         return m;
       }),
       mk([] { return std::make_unique<Rename>(); }), " hdr_.type != Message_Type::rename",
       "Failed to parse, buffer too small"},
      {"Remove", mk([] {
         auto m = std::make_unique<Remove>();
         m->path = "a";
         return m;
       }),
       mk([] { return std::make_unique<Remove>(); }), " hdr_.type != Message_Type::remove",
       "Failed to parse, buffer too small"},
      {"Symbolic_Link", mk([] {
         auto m = std::make_unique<Symbolic_Link>();
         m->path = "a";
         m->target = "b";
         return m;
       }),
       mk([] { return std::make_unique<Symbolic_Link>(); }), " hdr_.type != Message_Type::symlink",
       "buffer is too small to parse"},
      {"Symlink_Status", mk([] {
         auto m = std::make_unique<Symlink_Status>();
         m->path = "a";
         return m;
       }),
       mk([] { return std::make_unique<Symlink_Status>(); }), " hdr_.type != Message_Type::symlink_status",
       "Failed to parse, buffer too small"},
      {"Symlink_Status_Response", mk([] { return std::make_unique<Symlink_Status_Response>(); }),
       mk([] { return std::make_unique<Symlink_Status_Response>(); }),
       " hdr_.type != Message_Type::symlink_status_resp", "Failed to parse, buffer too small"},
      {"Reparse_File", mk([] { return std::make_unique<Reparse_File>("p", "dd", 0, 0, File_Time{}, File_Time{},
                                                                     File_Time{}, false); }),
       mk([] { return std::make_unique<Reparse_File>(); }), " hdr_.type != Message_Type::reparse_file",
       "buffer is too small to parse"},
      {"Batch_Symlink_Status", mk([] {
         auto m = std::make_unique<Batch_Symlink_Status>();
         m->paths = {"a", "b"};
         return m;
       }),
       mk([] { return std::make_unique<Batch_Symlink_Status>(); }), " hdr_.type != Message_Type::batch_symlink_status",
       "Failed to parse, buffer too small"},
      {"Batch_Symlink_Status_Resp", mk([] {
         auto m = std::make_unique<Batch_Symlink_Status_Resp>();
         m->add_failure(1, 2);
         return m;
       }),
       mk([] { return std::make_unique<Batch_Symlink_Status_Resp>(); }),
       " hdr_.type != Message_Type::batch_symlink_status_resp", "Failed to parse, buffer too small"},
      {"List_Dir_Request", mk([] {
         return std::make_unique<List_Dir_Request>("d", std::vector<std::u16string>{u"*"}, false, true);
       }),
       mk([] { return std::make_unique<List_Dir_Request>(); }), " hdr_.type != Message_Type::list_dir",
       "Failed to parse, buffer too small"},
      {"List_Dir_Response", mk([] { return std::make_unique<List_Dir_Response>(3); }),
       mk([] { return std::make_unique<List_Dir_Response>(); }), " hdr_.type != Message_Type::list_dir_resp",
       "Failed to parse, buffer too small"},
  };
}

// Sets the used size separately from the bytes, so a test can present a partly received message
// while its content and length field stay intact.
bool parse_raw(Base_Message& m, const std::vector<std::uint8_t>& v, std::uint32_t used) {
  Buffer buf;
  load(buf, v);
  buf.set_used_size(used);
  return m.parse(buf);
}

// For each class, first shows that the unchanged bytes parse, then applies one fault at a time, so
// a refusal can be put down to that fault.
TEST(Message_Parse, FailureTable) {
  for (auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto valid = c.make_valid();
    auto v = gen_bytes(*valid);
    // Guarantees at least 4 body bytes, so the last byte flipped below belongs to the body and not
    // to the header.
    ASSERT_GE(v.size(), 20u);
    EXPECT_TRUE(parse_raw(*c.make_empty(), v, std::uint32_t(v.size())));
    EXPECT_EQ(get_u32(v, 12), body_checksum(v));
    {
      test_support::Log_Capture cap;
      auto bad = v;
      // Picks a type that is sure to differ from the real one. The checksum needs no repair, since
      // the type lies in the header.
      put_u16(bad, 4, get_u16(v, 4) == 6 ? 7 : 6);
      EXPECT_FALSE(parse_raw(*c.make_empty(), bad, std::uint32_t(bad.size())));
      EXPECT_TRUE(cap.contains(c.wrong_type_text));
    }
    {
      test_support::Log_Capture cap;
      auto bad = v;
      // Flips one bit of the body and leaves the stored checksum alone, so the two no longer
      // match.
      bad.back() ^= 0x40;
      EXPECT_FALSE(parse_raw(*c.make_empty(), bad, std::uint32_t(bad.size())));
      EXPECT_TRUE(cap.contains("Invalid checksum, type=" + msg_type_name(Message_Type(get_u16(v, 4)))));
    }
    {
      test_support::Log_Capture cap;
      // The length field still gives the full size, but one byte fewer is available.
      EXPECT_FALSE(parse_raw(*c.make_empty(), v, std::uint32_t(v.size() - 1)));
      EXPECT_TRUE(cap.contains(c.small_text));
    }
    {
      test_support::Log_Capture cap;
      // One byte short of the 16-byte header, so not even the length field may be relied on.
      EXPECT_FALSE(parse_raw(*c.make_empty(), v, 15));
      EXPECT_TRUE(cap.contains("Failed to parse header, buf smaller than sizeof(Header)"));
    }
    // Every shorter length, its checksum made right, is refused: nothing is read past the message.
    for (std::uint32_t len = 0; len < v.size(); ++len) {
      auto cut = v;
      // Keeps at least the header, so the length and checksum fields can be written even for
      // lengths 0 to 15; the checksum is then that of an empty body, 0.
      cut.resize(std::max<std::uint32_t>(len, 16));
      put_u32(cut, 0, len);
      fix_checksum(cut);
      // Stale bytes beyond the message stay in the buffer, as they would in a reused receive buffer.
      Buffer buf;
      load(buf, v);
      // Only the 16 header bytes are replaced. The body bytes are the same in both vectors, so the
      // new checksum is right for the shorter length, while the used size still covers the old
      // tail. A parser that trusted the used size in place of the declared length would find the
      // missing fields and wrongly succeed.
      std::memcpy(buf.addr(), cut.data(), 16);
      buf.set_used_size(std::uint32_t(v.size()));
      EXPECT_FALSE(c.make_empty()->parse(buf)) << "length " << len;
    }
  }
}

}  // namespace
