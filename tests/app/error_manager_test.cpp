/*
 * Checks two sources of error text: a table reached through the free get_errmsg, and per-system
 * JSON files that the Error_Manager singleton looks up in the configured errmsgDir. Fixture tests
 * write their files before the first lookup, because load results stay in the singleton until
 * reset_for_test.
 */
#include <gtest/gtest.h>

#include "app_test_util.h"
#include <nlohmann/json.hpp>

#include "error_manager.h"
#include "global_config.h"
#include "../support/log_capture.h"

namespace {

using orvik_os::Os;

// The second argument replaces {{1}}; without one the marker stays, and an unknown code such as 99
// gives an empty string.
TEST(Error_Table, PlaceholderAndMissingCodes) {
  EXPECT_EQ(get_errmsg(2, "D:\\data"), "D:\\data 不存在");
  EXPECT_EQ(get_errmsg(11, "10.0.0.1"), "10.0.0.1网络不通");
  EXPECT_EQ(get_errmsg(99, "x"), "");
  EXPECT_EQ(get_errmsg(2), "{{1}} 不存在");
  EXPECT_EQ(get_errmsg(0, "x"), "与云电脑网络不通，请重试");
  EXPECT_EQ(get_errmsg(12), "权限不足，无法同步");
}

class Error_Files : public ::testing::Test {
protected:
  // The reset drops tables left by earlier tests, so lookups read from this fixture's folder.
  void SetUp() override {
    app_test::spit(dir / "e.ini", "[main]\nerrmsgDir=" + dir.path() + "/loc\n");
    Global_Config::instance().load(dir / "e.ini");
    Error_Manager::instance().reset_for_test();
  }
  void TearDown() override { Error_Manager::instance().reset_for_test(); }
  app_test::Temp_Dir dir;
};

TEST_F(Error_Files, LooksUpTheSideThatFailed) {
  app_test::spit(dir / "loc/windows.json", R"({"5": "denied", "32": "in use"} trailing text is ignored)");
  app_test::spit(dir / "loc/linux.json", R"({"5": "io"})");
  auto& m = Error_Manager::instance();
  // The third argument picks the side: with code 5, 0 reads the first system's "denied" and 1 the
  // second's "io".
  EXPECT_EQ(m.get_errmsg(Os::windows, Os::linux, 0, 0, 5), "denied");
  EXPECT_EQ(m.get_errmsg(Os::windows, Os::linux, 0, 0, 32), "in use");
  EXPECT_EQ(m.get_errmsg(Os::windows, Os::linux, 1, 0, 5), "io");
  EXPECT_EQ(m.get_errmsg(Os::windows, Os::linux, 1, 0, 6), "");
}

TEST_F(Error_Files, MalformedFilesKeepWhatWasRead) {
  test_support::Log_Capture cap;
  // A key counts by its leading digits, so "2x" is found as 2.
  app_test::spit(dir / "loc/linux.json", R"({"1": "a", "2x": "b", "3": "c"})");
  app_test::spit(dir / "loc/windows.json", R"({"1": "a", "abc": "b", "7": "c"})");
  // The non-string value at "4" ends the load: 3 is kept, 5 is lost.
  app_test::spit(dir / "loc/macos.json", R"({"3": "a", "4": 4, "5": "c"})");
  auto& m = Error_Manager::instance();
  EXPECT_EQ(m.get_errmsg(Os::linux, Os::linux, 0, 0, 2), "b");
  EXPECT_EQ(m.get_errmsg(Os::windows, Os::windows, 0, 0, 7), "c");
  EXPECT_TRUE(cap.contains("Exception catch: "));
  EXPECT_EQ(m.get_errmsg(Os::macos, Os::macos, 0, 0, 3), "a");
  EXPECT_EQ(m.get_errmsg(Os::macos, Os::macos, 0, 0, 5), "");
  EXPECT_TRUE(cap.contains("type must be string"));
}

TEST_F(Error_Files, MissingFileWarnsOnce) {
  test_support::Log_Capture cap;
  auto& m = Error_Manager::instance();
  EXPECT_EQ(m.get_errmsg(Os::ios, Os::ios, 0, 0, 1), "");
  // The failed load is remembered, so this repeat adds no second record.
  EXPECT_EQ(m.get_errmsg(Os::ios, Os::ios, 0, 0, 1), "");
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "Failed to load errmsg mapped \"" + dir.path() + "/loc/ios.json\" not exists");
  EXPECT_EQ(recs[0].function, "Error_Manager::load_errmsg_mapped");
}

TEST(Error_Files_Shipped, LocalesBesideTheProgramParse) {
  for (const char* f : {"linux.json", "windows.json"}) {
    std::string text = app_test::slurp(std::string(VANTOREL_BIN_DIR) + "/locales/" + f);
    // Unlike the manager's loader, this parse throws on trailing text.
    auto j = nlohmann::json::parse(text);
    EXPECT_TRUE(j.is_object());
    EXPECT_GT(j.size(), 30u);
  }
}

}  // namespace
