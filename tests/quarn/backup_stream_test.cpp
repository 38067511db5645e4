/*
 * Tests how a file and its named streams become one byte sequence in the Windows backup layout and
 * are restored from it, and how plain file access stays below a root directory. Sequences come
 * either from a reader over a real file or from stream(), which builds them by hand, and go into a
 * writer in chunks of chosen sizes. The results are then read back from the disk as content, file
 * type and extended attributes, where a named stream appears as user.ads.<name>. A root is set
 * before open(), and a writer is closed before its result is examined, since unfinished input is
 * settled at close.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_layer_fixture.h"
#include "libquarn/backup_stream.h"
#include "libquarn/bcdigest_file_sender.h"
#include "libquarn/file_io.h"

namespace {

using namespace libquarn;
using file_layer_test::Scratch;

// Puts out the low byte of each unit first whatever the host's byte order: u"a" becomes 0x61 0x00.
// Surrogates pass through as two separate units.
std::string utf16le(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

// Builds one complete stream: a 20-byte head, the name, then the data. The head counts the name in
// bytes, not characters, so u":s:$DATA" is given as 16, and the data size leaves the name out.
std::string stream(std::uint32_t id, const std::string& data, const std::u16string& name = {}) {
  std::string n = utf16le(name);
  return make_win32_stream_id(id, 0, data.size(), static_cast<std::uint32_t>(n.size())) + n + data;
}

// Collects the whole sequence of a path. A small chunk makes the reader split its heads and names
// over several calls.
std::string read_all(const std::u16string& path, std::uint32_t chunk) {
  Backup_Reader r;
  EXPECT_TRUE(r.open(path));
  std::string out;
  std::vector<char> buf(chunk);
  for (;;) {
    // read() takes the room in n and returns the number of bytes delivered in it, so it must be
    // reset each round; zero marks the end.
    std::uint32_t n = chunk;
    EXPECT_TRUE(r.read(buf.data(), n));
    if (n == 0) break;
    out.append(buf.data(), n);
  }
  return out;
}

bool write_all(Backup_Writer& w, const std::string& seq, std::size_t chunk) {
  bool ok = true;
  // The write stands before "&& ok" so that later chunks still go out after a failure, which the
  // result nevertheless remembers. chunk must not be zero, or i would not advance.
  for (std::size_t i = 0; i < seq.size(); i += chunk) ok = w.write(seq.data() + i, std::min(chunk, seq.size() - i)) && ok;
  return ok;
}

// Uses the l-variants, so a symbolic link is examined itself and not its target. A failed listing
// gives an empty map, and a value over 4096 bytes reads as empty, so test values must stay below
// that.
std::map<std::string, std::string> xattrs(const std::string& p) {
  std::map<std::string, std::string> out;
  char names[4096];
  ssize_t n = ::llistxattr(p.c_str(), names, sizeof names);
  for (ssize_t i = 0; i < n;) {
    std::string name(names + i);
    // The names lie one after another, each ended by a NUL, which the + 1 steps over.
    i += static_cast<ssize_t>(name.size()) + 1;
    char v[4096];
    ssize_t len = ::lgetxattr(p.c_str(), name.c_str(), v, sizeof v);
    out[name] = std::string(v, len > 0 ? static_cast<std::size_t>(len) : 0);
  }
  return out;
}

// A failing ASSERT in a helper leaves just the helper; the calling test goes on.
void set_xattr(const std::string& p, const std::string& name, const std::string& value) {
  ASSERT_EQ(::setxattr(p.c_str(), name.c_str(), value.data(), value.size(), 0), 0);
}

class Backup_Stream_Test : public Scratch {
protected:
  void SetUp() override {
    Scratch::SetUp();
    need_streams();
    mkdir("src");
    mkdir("dst");
  }
};

TEST_F(Backup_Stream_Test, SequenceIsByteExactWithTheWindowsLayout) {
  write("src/f", "hi");
  set_xattr(path("src/f"), "user.ads.notes", "N");
  set_xattr(path("src/f"), "user.other", "not a stream");
  // Head fields are little-endian: id 1, attributes 0, an eight-byte data size of 2, name size 0.
  // With "hi" that makes 20 + 2 = 22 bytes, given explicitly because of the embedded NULs.
  std::string expected_data("\x01\0\0\0" "\0\0\0\0" "\x02\0\0\0\0\0\0\0" "\0\0\0\0" "hi", 22);
  // Twelve UTF-16 units make 24 bytes, which fits the single size byte written below before its
  // three zero bytes.
  std::string name = utf16le(u":notes:$DATA");
  std::string expected_ads = std::string("\x04\0\0\0" "\0\0\0\0" "\x01\0\0\0\0\0\0\0", 16) +
                             std::string(1, static_cast<char>(name.size())) + std::string(3, '\0') + name + "N";
  // The exact match also shows that user.other, which lacks the user.ads. prefix, adds nothing.
  EXPECT_EQ(read_all(wpath("src/f"), 4096), expected_data + expected_ads);
}

TEST_F(Backup_Stream_Test, RoundTripsThroughOurReaderAndWriter) {
  write("src/file", "content of the file");
  set_xattr(path("src/file"), "user.ads.notes", "first named stream");
  set_xattr(path("src/file"), "user.ads.zone", "second");
  write("src/empty", "");
  mkdir("src/folder");
  set_xattr(path("src/folder"), "user.ads.tag", "folder stream");
  std::filesystem::create_symlink("../t/x", path("src/rel"));
  std::filesystem::create_symlink("/var/somewhere/x", path("src/abs"));
  mkdir("dst/folder");

  for (std::string item : {"file", "empty", "folder", "rel", "abs"}) {
    for (std::uint32_t chunk : {3u, 4096u}) {
      SCOPED_TRACE(item + " in chunks of " + std::to_string(chunk));
      std::string seq = read_all(wpath("src/" + item), chunk);
      std::filesystem::path src = path("src/" + item);
      Backup_Writer w;
      // The folder already exists in dst, so it alone is opened without the create flag.
      // symlink_status() keeps the links, whose targets do not exist, from being followed.
      ASSERT_TRUE(w.open(wpath("dst/" + item), !std::filesystem::is_directory(std::filesystem::symlink_status(src))));
      // Reading in threes and writing in fives splits the heads at different places on each side.
      // seq.size() + 1 passes the whole sequence in one call.
      EXPECT_TRUE(write_all(w, seq, chunk == 3 ? 5 : seq.size() + 1));
      w.close();
      std::filesystem::path dst = path("dst/" + item);
      auto st = std::filesystem::symlink_status(src);
      EXPECT_EQ(std::filesystem::symlink_status(dst).type(), st.type());
      if (std::filesystem::is_symlink(st)) {
        EXPECT_EQ(std::filesystem::read_symlink(dst), std::filesystem::read_symlink(src));
      } else {
        EXPECT_EQ(xattrs(dst), xattrs(src));
        if (std::filesystem::is_regular_file(st)) {
          EXPECT_EQ(read("dst/" + item), read("src/" + item));
        }
      }
      // The next chunk size must create the item anew; the folder stays and is written a second
      // time.
      if (!std::filesystem::is_directory(st)) std::filesystem::remove(dst);
    }
  }
}

TEST_F(Backup_Stream_Test, OtherKindsAreConsumedWithoutBeingAppliedAndWithoutDesync) {
  // Four bytes of tag, little-endian, then the data length 4 with its padding, then four bytes of
  // data.
  std::string unknown_reparse("\x17\0\0\x80" "\x04\0\0\0" "abcd", 12);
  std::string junction = make_symlink_reparse_data("/etc");
  junction[0] = 0x03;  // IO_REPARSE_TAG_MOUNT_POINT
  junction[3] = static_cast<char>(0xA0);
  // The two streams at the end are the real check: if one skipped stream were miscounted by a
  // single byte, their heads would be read from the wrong place and neither "after" nor "DATA"
  // would arrive.
  std::string seq = stream(3, std::string(40, '\x5A')) +                        // security data
                    stream(8, unknown_reparse) +                                 // unknown reparse tag
                    stream(8, junction) +                                        // a junction: not made
                    stream(9, std::string("\0\0\x10\0\0\0\0\0" "XYZW", 12)) +    // sparse block
                    stream(2, "ea") + stream(7, std::string(64, '\1')) +         // EA, object id
                    stream(42, "unknown id") +                                   // an id no table knows
                    stream(4, "after", u":after:$DATA") + stream(1, "DATA");
  // Chunks of one byte deliver every head field in pieces. The file of one round stays for the
  // next, so later rounds write to a file that already has content.
  for (std::size_t chunk : {1u, 7u, 1000u}) {
    Backup_Writer w;
    ASSERT_TRUE(w.open(wpath("dst/f"), true));
    EXPECT_TRUE(write_all(w, seq, chunk)) << chunk;
    w.close();
    EXPECT_EQ(read("dst/f"), "DATA");
    EXPECT_EQ(xattrs(path("dst/f")), (std::map<std::string, std::string>{{"user.ads.after", "after"}}));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path("dst/f"))));
  }
}

TEST_F(Backup_Stream_Test, ClosingMidSequenceLeavesNothingHalfApplied) {
  // A stream takes effect when it is complete. The cuts fall after 4 of 10 data bytes (20 + 4),
  // inside a name (10 of its 16 bytes), in the data after a finished named stream, which stays, in
  // the middle of a second head (10 of 20), and in input shorter than one head.
  struct Case {
    std::string seq;
    std::string content;
    std::map<std::string, std::string> attrs;
  } cases[] = {
      {stream(1, "0123456789").substr(0, 24), "", {}},
      {stream(4, "value", u":s:$DATA").substr(0, 30), "", {}},
      {stream(4, "value", u":s:$DATA") + stream(1, "0123456789").substr(0, 25), "", {{"user.ads.s", "value"}}},
      {stream(1, "old") + stream(4, "v", u":t:$DATA").substr(0, 10), "old", {}},
      {make_symlink_reparse_data("x").substr(0, 9), "", {}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path("dst/f"));
    Backup_Writer w;
    ASSERT_TRUE(w.open(wpath("dst/f"), true));
    // A cut sequence is no error for write(), which cannot know that the rest will not come;
    // close() drops what is unfinished.
    EXPECT_TRUE(w.write(c.seq.data(), c.seq.size()));
    w.close();
    w.close();  // a second close does nothing
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path("dst/f"))));
    EXPECT_EQ(read("dst/f"), c.content);
    EXPECT_EQ(xattrs(path("dst/f")), c.attrs);
  }
}

// Data for a file that already has content is kept aside until its stream is complete: an
// unfinished stream leaves every old byte, the time, and nothing beside the file.
TEST_F(Backup_Stream_Test, UnfinishedDataLeavesAnExistingFileAsItWas) {
  const std::string old_content(100000, 'o');
  // Shorter than the old content, so a complete replacement that failed to drop the old tail would
  // show as well.
  const std::string new_content(70000, 'n');
  // The cuts leave the head alone, the head with 20 bytes of data, and all but the last byte of
  // data.
  for (std::size_t cut : {std::size_t(20), std::size_t(40), std::size_t(20 + 69999)}) {
    SCOPED_TRACE(cut);
    write("dst/f", old_content);
    // A time far in the past, since a write to the file itself would move it to the present.
    const timespec t[2] = {{1300000000, 1}, {1300000000, 1}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path("dst/f").c_str(), t, 0), 0);
    Backup_Writer w;
    w.set_root(wpath("dst"));
    ASSERT_TRUE(w.open(wpath("dst/f"), false));
    const std::string seq = stream(1, new_content);
    EXPECT_TRUE(write_all(w, seq.substr(0, cut), 4096));
    w.close();
    // Comparing inside EXPECT_TRUE keeps 100000 characters out of a failure message.
    EXPECT_TRUE(read("dst/f") == old_content);
    struct stat st {};
    ASSERT_EQ(::stat(path("dst/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1300000000);
    // Counts the entries of dst: one means that no temporary file was left beside dst/f.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path("dst")), std::filesystem::directory_iterator()), 1);
  }
  // A complete stream replaces the content.
  Backup_Writer w;
  w.set_root(wpath("dst"));
  ASSERT_TRUE(w.open(wpath("dst/f"), false));
  EXPECT_TRUE(write_all(w, stream(1, new_content), 4096));
  w.close();
  EXPECT_TRUE(read("dst/f") == new_content);
}

TEST_F(Backup_Stream_Test, ReaderSeekPassesOverTheCurrentStreamOnly) {
  write("src/f", "0123456789");
  set_xattr(path("src/f"), "user.ads.n", "named");
  Backup_Reader r;
  ASSERT_TRUE(r.open(wpath("src/f")));
  char head[20];
  // Exactly one head, so the reader then stands at the first byte of the content.
  std::uint32_t n = 20;
  ASSERT_TRUE(r.read(head, n));
  ASSERT_EQ(n, 20u);
  // seek() takes the wanted distance and returns the one covered. After 6 of the 10 bytes, a
  // request for 1000 is cut to the remaining 4.
  std::uint64_t skip = 6;
  ASSERT_TRUE(r.seek(skip));
  EXPECT_EQ(skip, 6u);
  skip = 1000;
  ASSERT_TRUE(r.seek(skip));
  EXPECT_EQ(skip, 4u);  // only what was left of the data stream
  char buf[64];
  n = sizeof buf;
  ASSERT_TRUE(r.read(buf, n));
  EXPECT_EQ(buf[0], 4);  // the next stream's head follows
}

TEST_F(Backup_Stream_Test, StreamHeaderBecomesAWin32StreamId) {
  msg::Stream_Header h;
  h.type = Stream_Type::alternate_data;
  h.sys_attr = 0x12;
  h.name_size = 6;
  // The message's length covers name and data together, 6 + 3, while the win32 head counts the
  // data alone. The writer must therefore be told 3, or it would wait for six more bytes and drop
  // the stream.
  h.length = 9;
  Backup_Writer w;
  ASSERT_TRUE(w.open(wpath("dst/f"), true));
  ASSERT_TRUE(write_win32_stream_id(w, h));
  std::string rest = utf16le(u":a:") + "xyz";
  ASSERT_TRUE(w.write(rest.data(), rest.size()));
  w.close();
  // ":a:" lacks the ":$DATA" ending and is taken as the name "a:".
  EXPECT_EQ(xattrs(path("dst/f")), (std::map<std::string, std::string>{{"user.ads.a:", "xyz"}}));
}

class File_Io_Test : public Scratch {};

TEST_F(File_Io_Test, WritersStayBelowTheRootAndNeverFollowTheLastLink) {
  mkdir("root/sub");
  mkdir("outside");
  write("outside/secret", "keep");
  std::filesystem::create_directory_symlink(path("outside"), path("root/escape"));
  std::filesystem::create_symlink(path("outside/secret"), path("root/link"));
  const std::u16string root = wpath("root");

  Backup_Writer bw;
  bw.set_root(root);
  // The refusals cover a directory link within the path, a climb out through "..", and the root
  // itself, which does not lie below itself.
  EXPECT_FALSE(bw.open(wpath("root/escape/new"), true));
  EXPECT_FALSE(bw.open(wpath("root/sub/../../outside/new"), true));
  EXPECT_FALSE(bw.open(root, false));
  File_Writer fw;
  fw.set_root(root);
  EXPECT_FALSE(fw.open(wpath("root/escape/new"), true));
  EXPECT_FALSE(fw.open(wpath("root/link"), true));
  EXPECT_FALSE(fw.open(wpath("outside/new"), true));
  EXPECT_FALSE(std::filesystem::exists(path("outside/new")));
  EXPECT_EQ(read("outside/secret"), "keep");

  // A permitted path on the same writer shows that the refusals above come from the paths and not
  // from the root or an unusable writer.
  ASSERT_TRUE(fw.open(wpath("root/sub/ok"), true));
  EXPECT_EQ(fw.write("abc", 3), 3);
  fw.close();
  EXPECT_EQ(read("root/sub/ok"), "abc");

  // Readers and the block digests a peer asks for are confined the same way.
  set_xattr(path("outside/secret"), "user.ads.n", "named");
  File_Reader fr;
  fr.set_root(root);
  EXPECT_FALSE(fr.open(wpath("root/escape/secret")));
  // The stream does exist on the outside file, so this refusal cannot come from a missing name.
  EXPECT_FALSE(fr.open(wpath("root/escape/secret"), u"n"));
  EXPECT_FALSE(fr.open(wpath("root/link")));
  EXPECT_FALSE(fr.open(wpath("outside/secret")));
  ASSERT_TRUE(fr.open(wpath("root/sub/ok")));
  char got[8] = {};
  EXPECT_EQ(fr.read(got, sizeof got), 3);
  bool eof = false;
  std::vector<std::string> digests;
  Digest_Builder<MD5_Digest> through_link(wpath("root/escape/secret"), {}, root);
  // Leaving the root is a failure, whereas DigestBuilderStopsAtShortBlock expects a file that does
  // not exist to succeed with no digests.
  EXPECT_FALSE(through_link.build(0, 2, 2, eof, digests));
  EXPECT_TRUE(digests.empty());
  Digest_Builder<MD5_Digest> beneath(wpath("root/sub/ok"), {}, root);
  // Blocks of one byte and room for four digests: "abc" gives three.
  EXPECT_TRUE(beneath.build(0, 1, 4, eof, digests));
  EXPECT_EQ(digests.size(), 3u);
}

TEST_F(File_Io_Test, PlainReaderAndWriter) {
  write("f", "0123456789");
  ::chmod(path("f").c_str(), 0444);
  File_Writer w;
  ASSERT_TRUE(w.open(wpath("f"), false));  // read-only: made writable for its owner
  EXPECT_EQ(w.write("ab", 2), 2);          // starts at 0, keeps the rest
  w.close();
  EXPECT_EQ(read("f"), "ab23456789");
  ASSERT_TRUE(w.open(wpath("f"), false));
  ASSERT_TRUE(w.truncate(0));
  EXPECT_EQ(w.write("xy", 2), 2);
  w.close();
  EXPECT_EQ(read("f"), "xy");

  File_Reader r;
  ASSERT_TRUE(r.open(wpath("f")));
  char buf[8];
  // Asking for more than the file holds returns the two bytes there are.
  EXPECT_EQ(r.read(buf, 8), 2);
  EXPECT_EQ(r.read(buf, 8), 0);  // the end is not a failure
  // The position counts from the start of the file, which leaves one of the two bytes to read.
  ASSERT_TRUE(r.seek(1));
  EXPECT_EQ(r.read(buf, 8), 1);
  r.close();
  mkdir("d");
  EXPECT_FALSE(r.open(wpath("d")));
  // Nothing opens the other end of this pipe, so an ordinary blocking open for reading would hang
  // the test.
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  EXPECT_FALSE(r.open(wpath("pipe")));  // refused without blocking
}

TEST_F(File_Io_Test, NamedStreamsTravelByTheirOwnName) {
  need_streams();
  // In Windows notation this name would mean stream "b" of file "a". The stream name is therefore
  // passed separately, and the checks below make sure that no file "a" appears.
  write("a:b", "main");
  File_Writer w;
  ASSERT_TRUE(w.open(wpath("a:b"), u"notes", true));
  EXPECT_EQ(w.write("hello", 5), 5);
  // Cuts "hello" to "hell" and moves the write position from 5 back to 4, so the next byte follows
  // without a gap.
  ASSERT_TRUE(w.truncate(4));
  EXPECT_EQ(w.write("!", 1), 1);
  w.close();
  File_Reader r;
  ASSERT_TRUE(r.open(wpath("a:b"), u"notes"));
  char buf[16];
  EXPECT_EQ(r.read(buf, 16), 5);
  EXPECT_EQ(std::string(buf, 5), "hell!");
  EXPECT_EQ(read("a:b"), "main");
  EXPECT_FALSE(std::filesystem::exists(path("a")));
  EXPECT_FALSE(r.open(wpath("a:b"), u"missing"));
  // Streams are kept as extended attributes, whose values Linux limits to 65536 bytes.
  std::string big(70000, 'x');
  ASSERT_TRUE(w.open(wpath("a:b"), u"big", true));
  EXPECT_EQ(w.write(big.data(), big.size()), -1);  // beyond what a stream may hold: a failure, not a crash
}

}  // namespace
