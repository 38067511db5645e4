/*
 * Exercises file descriptions, folder listing and whole-file reading and writing against a real
 * temporary directory. A fixture builds a fresh directory for each test, and its helpers create
 * files and collect listings with the standard library, so results are compared with something
 * independent of the code under test. Folder tests go from an iterator or reader to the described
 * entries; file tests go through open, read or write, and close. Failures are followed through
 * return value, kept error code and captured log records, which have to agree.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "orvik/directory.h"
#include "orvik/file_info.h"
#include "orvik/file_io.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"
#include "support/log_capture.h"

namespace fs = std::filesystem;

namespace {

class Temp_Dir : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the six X characters in place, so the string must be
    // modifiable and root_ can be taken from it only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "orvik_files_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // Cleanup uses the error_code overloads so that a failed removal does not throw out of
    // TearDown. The owner's rights on the root are put back first, as entries cannot be removed
    // from a directory without them.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  std::string path(const std::string& rel) const { return (root_ / rel).string(); }
  void write_file(const std::string& rel, const std::string& content) {
    // The temporary stream is destroyed at the end of this statement, so the content is flushed
    // and the file closed before the caller goes on.
    std::ofstream(path(rel), std::ios::binary) << content;
  }
  std::string read_file(const std::string& rel) {
    std::ifstream in(path(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::map<std::string, orvik::File_Info> list(const std::string& folder) {
    std::map<std::string, orvik::File_Info> out;
    // The live iterator stays on the left of the comparison, because an end iterator on the left
    // of == is logged as a logical error. Names are turned into UTF-8 so that tests can look them
    // up with plain strings.
    for (orvik::Directory_Iterator it(folder), end; it != end; ++it) out[orvik::utf16_to_utf8(it->name)] = *it;
    return out;
  }
  fs::path root_;
};

using Directory_Test = Temp_Dir;
using File_IO_Test = Temp_Dir;

}  // namespace

TEST(File_Info, TypeNamesBothWays) {
  const char* names[] = {"status_error", "file_not_found", "regular_file", "directory_file",
                         "symlink_file", "block_file",    "character_file", "fifo_file",
                         "socket_file",  "reparse_file",  "type_unknown"};
  // The position in the array is the type code itself, so reordering the names breaks the round
  // trip. Codes outside 0 to 10 read as type_unknown, and a name that is not matched exactly, is
  // empty or is null gives 10.
  for (int i = 0; i <= 10; ++i) {
    EXPECT_STREQ(orvik::file_type_name(i), names[i]);
    EXPECT_EQ(orvik::file_type_from_name(names[i]), i);
  }
  EXPECT_STREQ(orvik::file_type_name(11), "type_unknown");
  EXPECT_STREQ(orvik::file_type_name(-1), "type_unknown");
  EXPECT_EQ(orvik::file_type_from_name("reparse_file"), 9);
  EXPECT_EQ(orvik::file_type_from_name("Regular_File"), 10);
  EXPECT_EQ(orvik::file_type_from_name(""), 10);
  EXPECT_EQ(orvik::file_type_from_name(nullptr), 10);
}

TEST(File_Info, ModeFromNameAndAttributes) {
  // The ending decides the execute bits and the read-only attribute removes the write bits:
  // run.bat gives 0777, or 0555 when read-only, and notes.txt gives 0666 or 0444. The ending is
  // compared with case, so SETUP.EXE stays at 0666, and only the last one counts, so
  // archive.exe.txt does too. A bare .exe qualifies, but exe without the dot does not.
  struct Case {
    std::u16string name;
    std::uint32_t attributes;
    std::uint32_t mode;
  } cases[] = {
      {u"run.bat", orvik::FILE_ATTRIBUTE_READONLY, 0555}, {u"run.bat", 0, 0777},
      {u"notes.txt", 0, 0666},  {u"notes.txt", orvik::FILE_ATTRIBUTE_READONLY, 0444},
      {u"tool.Exe", 0, 0666},   {u"SETUP.EXE", 0, 0666}, {u"a.com", 0, 0777}, {u"x.cmd", 0, 0777},
      {u"archive.exe.txt", 0, 0666}, {u"exe", 0, 0666}, {u".exe", 0, 0777}, {u".", 0, 0666}, {u"..", 0, 0666},
  };
  for (const auto& c : cases) EXPECT_EQ(orvik::file_mode(c.name, c.attributes), c.mode) << orvik::utf16_to_utf8(c.name);
}

TEST(File_Info, LongPathIsTheIdentity) {
  for (std::u16string p : {u"/x/y", u"dir/x", u"\\\\server\\share", u"C:\\x"}) {
    // The conversion works in place, so a copy is needed to compare with.
    auto q = p;
    orvik::to_long_path(q);
    EXPECT_EQ(q, p);
  }
}

TEST_F(Directory_Test, ListsEntriesWithTypesAttributesAndTimes) {
  write_file("notes.txt", "hello");
  write_file(".profile", "");
  fs::create_directory(path("sub"));
  fs::create_symlink(path("sub"), path("link"));
  write_file("ro.txt", "x");
  ::chmod(path("ro.txt").c_str(), 0444);
  ::chmod(path("notes.txt").c_str(), 0640);
  const std::string utf8_name = "\xE4\xB8\xAD.txt";
  write_file(utf8_name, "abc");
  // utimensat takes the access time first and the modification time second. The odd nanosecond
  // parts show that fractions of a second survive the listing.
  struct timespec times[2] = {{1000, 5}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path("notes.txt").c_str(), times, 0), 0);

  auto entries = list(root_.string());
  // The six are notes.txt, .profile, sub, link, ro.txt and the file with the non-ASCII name.
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries.count("."), 0u);
  EXPECT_EQ(entries.count(".."), 0u);

  const auto& notes = entries.at("notes.txt");
  EXPECT_EQ(notes.type, orvik::file_type::regular_file);
  EXPECT_EQ(notes.size, 5u);
  EXPECT_EQ(notes.mode, 0640u);
  EXPECT_EQ(notes.attributes, orvik::FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(notes.mtime.tv_sec, 1700000000);
  EXPECT_EQ(notes.mtime.tv_nsec, 123456789);
  EXPECT_EQ(notes.atime.tv_sec, 1000);
  EXPECT_EQ(notes.atime.tv_nsec, 5);
  EXPECT_NE(notes.ctime.tv_sec, 0);  // creation, else modification

  // The hidden attribute comes from the leading dot, as nothing else about this file differs from
  // a plain one.
  EXPECT_EQ(entries.at(".profile").attributes, orvik::FILE_ATTRIBUTE_ARCHIVE | orvik::FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(entries.at("sub").type, orvik::file_type::directory_file);
  EXPECT_EQ(entries.at("sub").attributes, orvik::FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(entries.at("link").type, orvik::file_type::symlink_file);  // described, not followed
  EXPECT_TRUE(entries.at("link").attributes & orvik::FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_FALSE(entries.at("link").attributes & orvik::FILE_ATTRIBUTE_DIRECTORY);
  // Mode 0444 has no write bit and is reported as read-only, while notes.txt with 0640 above
  // carries the archive attribute alone.
  EXPECT_EQ(entries.at("ro.txt").attributes, orvik::FILE_ATTRIBUTE_ARCHIVE | orvik::FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(entries.at("ro.txt").mode, 0444u);
  EXPECT_EQ(entries.at(utf8_name).name, u"\u4E2D.txt");
  EXPECT_EQ(entries.at(utf8_name).size, 3u);
}

TEST_F(Directory_Test, WideAndTrailingSeparatorFoldersListTheSame) {
  write_file("a", "");
  EXPECT_EQ(list(root_.string() + "/").size(), 1u);
  orvik::Directory_Iterator it(orvik::utf8_to_utf16(root_.string()));
  // This has to be an ASSERT, since the next line reads through the iterator and must not do so at
  // the end.
  ASSERT_NE(it, orvik::Directory_Iterator());
  EXPECT_EQ(it->name, u"a");
  orvik::Directory_Reader r;
  r.open(root_.string() + "/");
  EXPECT_EQ(r.pattern(), orvik::utf8_to_utf16(root_.string() + "/*"));
  r.open(root_.string());
  EXPECT_EQ(r.pattern(), orvik::utf8_to_utf16(root_.string() + "/*"));
}

TEST_F(Directory_Test, EmptyFolderEndsAtOnceWithoutRecord) {
  test_support::Log_Capture cap;
  // A folder with no files still has its "." and ".." entries, so the constructor must already
  // have passed over them for the iterator to equal the end.
  orvik::Directory_Iterator it(root_.string());
  EXPECT_TRUE(it == orvik::Directory_Iterator());
  EXPECT_TRUE(cap.records().empty());
}

TEST_F(Directory_Test, EmptyPathGivesTheEndIterator) {
  test_support::Log_Capture cap;
  EXPECT_TRUE(orvik::Directory_Iterator(std::u16string()) == orvik::Directory_Iterator());
  EXPECT_TRUE(cap.records().empty());
}

TEST_F(Directory_Test, MissingFolderGivesEndIteratorAndOneWarning) {
  test_support::Log_Capture cap;
  const std::string missing = path("missing");
  orvik::Directory_Iterator it(missing);
  EXPECT_TRUE(it == orvik::Directory_Iterator());
  auto r = cap.records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].severity, orvik::log::Severity::warning);
  EXPECT_EQ(r[0].function, "orvik::Directory_Reader::find_file");
  EXPECT_EQ(r[0].message.rfind("Failed to FindFirstFileW, path=\"" + missing + "/*\", error=" + std::to_string(ENOENT), 0),
            0u)
      << r[0].message;
}

TEST_F(Directory_Test, ReaderReportsMissingFolderErrorAndEndOfFolderAsZero) {
  orvik::Directory_Reader missing;
  missing.open(path("missing"));
  orvik::File_Info info;
  // A false result alone does not tell a failure from the end of the folder. Callers have to look
  // at error() afterwards: ENOENT here, zero once the only entry below has been read.
  EXPECT_FALSE(missing.read(info));
  EXPECT_EQ(missing.error().value(), ENOENT);

  write_file("only", "");
  orvik::Directory_Reader r;
  r.open(root_.string());
  ASSERT_TRUE(r.read(info));
  EXPECT_EQ(info.name, u"only");
  EXPECT_FALSE(r.read(info));
  EXPECT_FALSE(r.error());
}

TEST_F(Directory_Test, EndIteratorOnTheLeftIsALogicalError) {
  write_file("a", "");
  orvik::Directory_Iterator it(root_.string());
  test_support::Log_Capture cap;
  EXPECT_FALSE(orvik::Directory_Iterator() == it);
  EXPECT_TRUE(cap.contains("Oops, logical error on Directory_Iterator operator =="));
  auto copy = it;
  EXPECT_TRUE(copy == it);  // copies share one handle
  // The folder holds one entry, so a single step reaches the end for both. A second pass over a
  // folder therefore needs a new iterator built from the path, not a saved copy.
  ++copy;
  EXPECT_TRUE(it == orvik::Directory_Iterator());  // and so end together
}

TEST_F(Directory_Test, NameThatIsNotUtf8IsSkippedWithAWarning) {
  write_file("good", "");
  // The byte 0xFF occurs nowhere in UTF-8. The test relies on a file system that stores names as
  // raw bytes, as the usual Linux ones do.
  write_file("bad\xFF", "");
  test_support::Log_Capture cap;
  auto entries = list(root_.string());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.count("good"), 1u);
  EXPECT_TRUE(cap.contains("Skipped a name that is not UTF-8"));
}

TEST_F(File_IO_Test, WriteThenReadWholeFile) {
  // One and a half megabytes lies between the two buffers used below: more than the small one
  // holds, less than the 2 MB one. The pattern repeats only every 256 bytes, so a lost or shifted
  // piece shows up.
  std::string content(3 * orvik::BYTES_PER_MB / 2, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  orvik::File_Writer w;
  ASSERT_TRUE(w.open(orvik::utf8_to_utf16(path("data.bin")), true));
  EXPECT_EQ(w.write(content.data(), static_cast<std::int32_t>(content.size())), static_cast<std::int32_t>(content.size()));
  w.close();
  EXPECT_EQ(read_file("data.bin"), content);

  orvik::File_Reader r;
  ASSERT_TRUE(r.open(path("data.bin")));
  orvik::Buffer small(8);  // a file longer than the capacity fills the buffer
  // Filling the buffer counts as success even though content is left over, so a caller that needs
  // the whole file has to compare length with capacity.
  ASSERT_TRUE(r.read(small));
  EXPECT_EQ(small.length, small.capacity);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(small.data), small.length), content.substr(0, small.length));

  // Opening again without closing starts from the first byte, not from where the last read
  // stopped.
  ASSERT_TRUE(r.open(path("data.bin")));
  orvik::Buffer big(8);
  ASSERT_TRUE(big.expand(2 * orvik::BYTES_PER_MB));
  ASSERT_TRUE(r.read(big));
  EXPECT_EQ(big.length, content.size());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(big.data), big.length), content);
  char byte;
  EXPECT_EQ(r.read(&byte, 1), 0);  // end of the file
}

TEST_F(File_IO_Test, OpenWithoutTruncateKeepsContentAndWritesFromTheStart) {
  write_file("f", "0123456789");
  orvik::File_Writer w;
  ASSERT_TRUE(w.open(path("f"), false));
  // Two bytes replace the first two of ten and the other eight stay; the truncating open further
  // down leaves only what is written after it.
  EXPECT_EQ(w.write("ab", 2), 2);
  w.close();
  EXPECT_EQ(read_file("f"), "ab23456789");
  ASSERT_TRUE(w.open(path("f"), true));
  EXPECT_EQ(w.write("xy", 2), 2);
  w.close();
  EXPECT_EQ(read_file("f"), "xy");
}

TEST_F(File_IO_Test, ReadOnlyFileIsOpenedForWriting) {
  write_file("ro", "old");
  ::chmod(path("ro").c_str(), 0444);
  orvik::File_Writer w;
  // A plain open for writing is refused to an ordinary user on a file with mode 0444, so the
  // writer has to overcome that itself. Run as root, this would pass either way.
  ASSERT_TRUE(w.open(path("ro"), true));
  EXPECT_EQ(w.write("new", 3), 3);
  w.close();
  EXPECT_EQ(read_file("ro"), "new");
}

TEST_F(File_IO_Test, OpenFailuresAreReportedWithTheCallersPath) {
  test_support::Log_Capture cap;
  orvik::File_Reader r;
  const std::string missing = path("missing");
  EXPECT_FALSE(r.open(missing));
  EXPECT_FALSE(r.is_open());
  EXPECT_EQ(r.error().value(), ENOENT);
  orvik::File_Writer w;
  EXPECT_FALSE(w.open(path("no/such/dir/f"), true));
  EXPECT_EQ(w.error().value(), ENOENT);
  auto rec = cap.records();
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[0].function, "orvik::File_Reader::open");
  EXPECT_EQ(rec[0].message, "Failed to open: " + missing + ", err=" + orvik_os::error_text(ENOENT));
  EXPECT_EQ(rec[1].function, "orvik::File_Writer::open");
  // Writing the log records must not disturb the last error, so it still holds the code of the
  // second failure.
  EXPECT_EQ(orvik_os::last_error(), ENOENT);
}

TEST_F(File_IO_Test, ReadAndWriteFailuresKeepTheHandleAndLogAnError) {
  fs::create_directory(path("d"));
  test_support::Log_Capture cap;
  orvik::File_Reader r;
  // Linux allows a folder to be opened for reading and refuses only the read, with EISDIR, which
  // gives a read failure on a valid descriptor.
  ASSERT_TRUE(r.open(path("d")));  // a folder opens, but cannot be read
  char buf[4];
  EXPECT_EQ(r.read(buf, 4), -1);
  EXPECT_EQ(r.error().value(), EISDIR);
  EXPECT_TRUE(r.is_open());
  EXPECT_TRUE(cap.contains("Failed to read, path=" + path("d") + ", err="));

  write_file("f", "");
  orvik::File_Reader rf;
  ASSERT_TRUE(rf.open(path("f")));
  orvik::File_Writer w;  // never opened: writing fails
  EXPECT_EQ(w.write("x", 1), -1);
  EXPECT_TRUE(cap.contains("Failed to write, path="));
}
