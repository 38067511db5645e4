/*
 * Checks the files that setup_logging produces: line format, severity threshold, rolling by size
 * and appending. Each test sets logging up on a path in the fixture's own temporary folder, writes
 * through the LOG macros and shuts logging down before it reads the bytes back. The numbers passed
 * after the path are the maximum size in bytes, the number of files and the highest severity let
 * through. Logging is process-wide, so one set-up has to be shut down before the next.
 */
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "app_test_util.h"
#include "log_setup.h"
#include "orvik/log.h"
#include "orvik/text.h"

namespace {

using app_test::slurp;
namespace fs = std::filesystem;

class Log_File : public ::testing::Test {
protected:
  // Runs before the fixture's members are destroyed, so logging lets go of its file before the
  // folder goes, also when an ASSERT ended the test early. After a full run it is a second
  // shutdown.
  void TearDown() override { orvik::log::shutdown(); }
  app_test::Temp_Dir dir;
};

TEST_F(Log_File, LineFormatBomAndCrlf) {
  std::string name = dir / "logs/vantorel.log";
  fs::create_directories(dir / "logs");
  // Severity 6 lets all six macros through, and the size is far beyond what is written, so nothing
  // rolls.
  setup_logging(orvik::utf8_to_utf16(name), 10485760, 2, 6);
  LOGI << "hello";
  LOGD << "two\nlines";
  LOGV << "v";
  LOGW << "w";
  LOGE << "e";
  LOGF << "f";
  orvik::log::shutdown();
  std::string bytes = slurp(name);
  ASSERT_GE(bytes.size(), 3u);
  EXPECT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");
  std::string body = bytes.substr(3);
  // Every line feed is preceded by a carriage return, and there is no bare one.
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\n') {
      ASSERT_TRUE(i > 0 && body[i - 1] == '\r') << "bare LF at " << i;
    }
  }
  const std::string head = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )";
  // GoogleTest builds the class name from the fixture and test names, so renaming either one means
  // changing this pattern. Severity names are padded to five characters.
  const std::string fn = R"( \[\d+\] \[Log_File_LineFormatBomAndCrlf_Test::TestBody@\d+\] )";
  std::regex re("^" + head + "INFO " + fn + "hello\r\n" +   //
                head + "DEBUG" + fn + "two\r\nlines\r\n" +  //
                head + "VERB " + fn + "v\r\n" +             //
                head + "WARN " + fn + "w\r\n" +             //
                head + "ERROR" + fn + "e\r\n" +             //
                head + "FATAL" + fn + "f\r\n$");
  EXPECT_TRUE(std::regex_match(body, re)) << body;
}

TEST_F(Log_File, SeverityThresholdFiltersAndZeroCreatesNoFile) {
  std::string name = dir / "a.log";
  setup_logging(orvik::utf8_to_utf16(name), 1000, 2, 3);
  LOGI << "info is above warning";
  LOGW << "warn passes";
  orvik::log::shutdown();
  std::string body = slurp(name);
  EXPECT_EQ(body.find("info is above"), std::string::npos);
  EXPECT_NE(body.find("warn passes"), std::string::npos);

  std::string none = dir / "none.log";
  // At 0 even a fatal record is dropped, and the file is not created.
  setup_logging(orvik::utf8_to_utf16(none), 1000, 2, 0);
  LOGF << "nothing";
  orvik::log::shutdown();
  EXPECT_FALSE(fs::exists(none));
}

TEST_F(Log_File, RollsOverPastTheFloorOf1000Bytes) {
  std::string name = dir / "vantorel.log";
  // 10 bytes configured: the floor of 1000 applies.
  setup_logging(orvik::utf8_to_utf16(name), 10, 3, 4);
  const std::string payload(100, 'x');
  LOGI << "first " << payload;
  // With its prefix each record is roughly 200 bytes, so these four stay under 1000 but far over
  // the configured 10. The prefix holds the test's name, so a much longer name could push them
  // past the floor.
  for (int i = 0; i < 3; ++i) LOGI << payload;
  // Below 1000 bytes so far: one file.
  EXPECT_FALSE(fs::exists(dir / "vantorel.1.log"));
  // Some 8000 bytes, more than three files of about 1000 can hold, so the oldest records must be
  // dropped.
  for (int i = 0; i < 40; ++i) LOGI << "record " << i << " " << payload;
  orvik::log::shutdown();
  EXPECT_TRUE(fs::exists(dir / "vantorel.log"));
  EXPECT_TRUE(fs::exists(dir / "vantorel.1.log"));
  EXPECT_TRUE(fs::exists(dir / "vantorel.2.log"));
  // The count of 3 includes the current file, so .2 is the last.
  EXPECT_FALSE(fs::exists(dir / "vantorel.3.log"));
  for (const char* f : {"vantorel.log", "vantorel.1.log", "vantorel.2.log"}) {
    std::string b = slurp(dir / f);
    EXPECT_EQ(b.substr(0, 3), "\xEF\xBB\xBF") << f;
    // A file grows past the maximum by at most one record before it rolls.
    EXPECT_LT(b.size(), 1000u + 300u) << f;
  }
  // The newest rolled file is .1: the last record is in the current file, the first one is gone.
  EXPECT_NE(slurp(dir / "vantorel.log").find("record 39 "), std::string::npos);
  EXPECT_EQ(slurp(dir / "vantorel.2.log").find("first "), std::string::npos);
  std::string one = slurp(dir / "vantorel.1.log"), two = slurp(dir / "vantorel.2.log");
  // Skips the 7 characters of "record " and reads the number up to the next space, giving the
  // oldest record in a file.
  auto first_record = [](const std::string& b) { return std::stoi(b.substr(b.find("record ") + 7)); };
  EXPECT_LT(first_record(two), first_record(one));
}

TEST_F(Log_File, NameWithoutExtensionAndSingleFile) {
  std::string name = dir / "plain";
  setup_logging(orvik::utf8_to_utf16(name), 1000, 2, 4);
  for (int i = 0; i < 30; ++i) LOGI << std::string(100, 'y');
  orvik::log::shutdown();
  EXPECT_TRUE(fs::exists(dir / "plain"));
  // Without an extension the number goes at the end of the name.
  EXPECT_TRUE(fs::exists(dir / "plain.1"));

  std::string single = dir / "single.log";
  // With a single file there is nowhere to roll to: it starts over under the same name, so the
  // newest line is there and the first is gone.
  setup_logging(orvik::utf8_to_utf16(single), 1000, 1, 4);
  for (int i = 0; i < 30; ++i) LOGI << "line " << i << std::string(100, 'z');
  orvik::log::shutdown();
  EXPECT_FALSE(fs::exists(dir / "single.1.log"));
  std::string b = slurp(single);
  EXPECT_EQ(b.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_NE(b.find("line 29"), std::string::npos);
  EXPECT_EQ(b.find("line 0z"), std::string::npos);
}

TEST_F(Log_File, NoRollWithZeroFilesAndAppendsToExisting) {
  std::string name = dir / "keep.log";
  app_test::spit(name, "\xEF\xBB\xBFold\r\n");
  // A count of 0 turns rolling off, so the size limit of 1000 has no effect.
  setup_logging(orvik::utf8_to_utf16(name), 1000, 0, 4);
  for (int i = 0; i < 30; ++i) LOGI << std::string(100, 'q');
  orvik::log::shutdown();
  EXPECT_FALSE(fs::exists(dir / "keep.1.log"));
  std::string b = slurp(name);
  EXPECT_EQ(b.substr(0, 8), "\xEF\xBB\xBFold\r\n");  // no second byte-order mark
  EXPECT_EQ(b.find("\xEF\xBB\xBF", 3), std::string::npos);
  // The 30 payloads alone are 3000 bytes, so all of them stayed in this file.
  EXPECT_GT(b.size(), 3000u);
}

}  // namespace
