/*
 * Pins how configuration text turns into usable settings, from single values up to a loaded
 * object. The conversion, address and path helpers are called directly first, then Global_Config
 * is driven through load() on small ini files written into a temporary folder. The last tests
 * change a live object through its setters and read the result back through its getters. Default
 * paths depend on XDG_CONFIG_HOME, so tests that check them override that variable before loading.
 */
#include <gtest/gtest.h>

#include "app_test_util.h"
#include "global_config.h"
#include "orvik/text.h"
#include "../support/log_capture.h"

namespace {

using namespace config_detail;

// Text counts as a number only when all of it is a decimal that fits 32 bits; otherwise the
// caller's default comes back. The default 99 differs from the valid results here, so a fallback
// cannot pass for a parse: "10MB" gives 99, not 10, and 2147483648, one past the maximum, gives 99
// rather than wrapping.
TEST(Config_Conversion, Integers) {
  struct Case {
    const char* text;
    std::int32_t want;
  } cases[] = {{"42", 42},          {"-7", -7},       {"+5", 5},          {"10MB", 99},   {"1.5", 99},
               {"", 99},            {"2147483647", 2147483647}, {"2147483648", 99}, {"-2147483648", INT32_MIN},
               {" 4", 99},          {"+-4", 99},      {"0x10", 99}};
  for (const auto& c : cases) {
    std::string v = c.text;
    EXPECT_EQ(to_int(&v, 99), c.want) << c.text;
  }
  EXPECT_EQ(to_int(nullptr, 99), 99);
}

TEST(Config_Conversion, BoolsAndSeverities) {
  struct B {
    const char* text;
    // The default is set opposite to the expected value for recognised words, which proves the
    // text decided. For "TRUE" and "yes" it equals the expected value: matching is case-sensitive
    // and unknown words keep the default.
    bool def, want;
  } bools[] = {{"1", false, true}, {"true", false, true}, {"0", true, false}, {"false", true, false},
               {"TRUE", false, false}, {"yes", true, true}, {"", true, true}};
  for (const auto& b : bools) {
    std::string v = b.text;
    EXPECT_EQ(to_bool(&v, b.def), b.want) << b.text;
  }
  // Severity goes by names, so the digit "5" yields 0 like any unknown word, while empty or absent
  // text yields 5.
  struct S {
    const char* text;
    std::int32_t want;
  } sev[] = {{"", 5}, {"D", 5}, {"debug", 5}, {"E", 2}, {"F", 1}, {"I", 4}, {"Verbose", 6}, {"v", 6},
             {"warning", 3}, {"Warn", 3}, {"w", 3}, {"none", 0}, {"x", 0}, {"5", 0}};
  for (const auto& s : sev) {
    std::string v = s.text;
    EXPECT_EQ(to_severity(&v), s.want) << s.text;
  }
  EXPECT_EQ(to_severity(nullptr), 5);
  // The result is capped at 4, and an input of 0 also gives 4 instead of no jobs.
  EXPECT_EQ(default_running_jobs(8), 4);
  EXPECT_EQ(default_running_jobs(2), 2);
  EXPECT_EQ(default_running_jobs(0), 4);
}

TEST(Config_Addresses, ParsePairsInnerByPositionAfterSkipping) {
  std::vector<Manager_Address> list;
  // Entries without exactly one colon are dropped before pairing, so "b" and "c:3:4" use up no
  // inner address and "d:5" pairs with the second one, "y:8".
  parse_address_list("a:1,b,c:3:4,d:5", "x:9,y:8", list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (Manager_Address{"x", 9, "a", 1}));
  EXPECT_EQ(list[1], (Manager_Address{"y", 8, "d", 5}));
  // The list is replaced, not appended to. An outer address with no inner partner gets an empty
  // inner host and port -1, whereas an empty port text becomes 0.
  parse_address_list("h:", "", list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (Manager_Address{"", -1, "h", 0}));
  // Hosts keep their spaces, and ports are read more loosely than by to_int: "12abc" gives 12 and
  // "zz" gives 0.
  parse_address_list(" h :12abc", "i:zz", list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (Manager_Address{"i", 0, " h ", 12}));
}

TEST(Config_Paths, AppdataExpansion) {
  app_test::Env_Override xdg("XDG_CONFIG_HOME", "/x/cfg");
  std::u16string p = u"$APPDATA\\dorvane\\db\\";
  expand_appdata_path(u".\\db\\", p);
  // Expansion replaces just the prefix; backslashes remain until to_local_separators converts
  // them.
  EXPECT_EQ(p, u"/x/cfg\\dorvane\\db\\");
  EXPECT_EQ(to_local_separators(p), u"/x/cfg/dorvane/db/");
  std::u16string lower = u"$appdata\\x";
  expand_appdata_path(u"fb", lower);
  EXPECT_EQ(lower, u"$appdata\\x");
  std::u16string abs = u"/etc/x";
  expand_appdata_path(u"fb", abs);
  EXPECT_EQ(abs, u"/etc/x");
  {
    // Nested override: leaving the block restores "/x/cfg" for the outer scope.
    app_test::Env_Override slash("XDG_CONFIG_HOME", "/x/cfg/");
    std::u16string q = u"$APPDATA\\a";
    expand_appdata_path(u"fb", q);
    EXPECT_EQ(q, u"/x/cfg\\a");  // the folder's trailing separator is not doubled
  }
}

TEST(Config_Load, EmptyFileGivesDefaultsAndValuesConvert) {
  app_test::Temp_Dir dir;
  app_test::Env_Override xdg("XDG_CONFIG_HOME", dir / "cfg");
  Global_Config c;
  app_test::spit(dir / "empty.ini", "");
  EXPECT_TRUE(c.load(dir / "empty.ini"));
  EXPECT_EQ(c.get_log_filename(), orvik::utf8_to_utf16(dir / "cfg/dorvane/logs/vantorel.log"));
  EXPECT_EQ(c.get_client_uuid_path(), orvik::utf8_to_utf16(dir / "cfg/dorvane/sdk/client_uuid"));
  EXPECT_EQ(c.get_db_dir(), orvik::utf8_to_utf16(dir / "cfg/dorvane/db/"));
  EXPECT_EQ(c.get_user_db_dir(), c.get_db_dir());
  EXPECT_EQ(c.get_log_max_filesize(), 10485760);
  EXPECT_EQ(c.get_log_max_files(), 2);
  EXPECT_EQ(c.get_log_max_severity(), 5);
  EXPECT_EQ(c.get_proto_version(), "3.3.3");
  EXPECT_EQ(c.get_errmsg_dir(), ".\\locales\\");
  EXPECT_EQ(c.get_login_timeout(), 15);
  EXPECT_EQ(c.get_sync_node_port(), 16666);
  EXPECT_TRUE(c.get_enable_batch_symlink_status());
  EXPECT_EQ(c.get_access_key(), Global_Config::DEFAULT_ACCESS_KEY);
  EXPECT_TRUE(c.manager_addresses().empty());
  EXPECT_FALSE(c.get_host_name().empty());

  // Mixes valid, unusable and empty values. "10MB" and "yes" fall back to their defaults, but an
  // empty protoVersion stays empty instead of becoming 3.3.3. The severity key is read under the
  // spelling used here, since the result is 0 and not the default 5.
  app_test::spit(dir / "c.ini",
                 "[main]\nmanagerAddress=a:1,b:2\nshuffleManagerAddress=0\nclientUUIDPath=/abs/id\n"
                 "protoVersion=\naccessKey=1_00000000000000000000000000000000\n"
                 "[log]\nmaxFilesize=10MB\nmaxServerity=none\nfilename=.\\logs\\x.log\n"
                 "[job]\nmaxRunningJobs=3\nenableBatchSymlinkStatus=yes\n");
  EXPECT_TRUE(c.load(dir / "c.ini"));
  EXPECT_EQ(c.get_log_max_filesize(), 10485760);
  EXPECT_EQ(c.get_log_max_severity(), 0);
  EXPECT_EQ(c.get_client_uuid_path(), u"/abs/id");
  EXPECT_EQ(c.get_log_filename(), u"./logs/x.log");
  EXPECT_EQ(c.get_proto_version(), "");
  EXPECT_EQ(c.get_max_running_jobs(), 3);
  EXPECT_TRUE(c.get_enable_batch_symlink_status());
  EXPECT_EQ(c.get_access_key(), "1_00000000000000000000000000000000");
  auto list = c.manager_addresses();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].host, "a");  // not shuffled
}

// A failed load returns false yet leaves the object usable with defaults, both for an absent file
// and for a line that is not key=value.
TEST(Config_Load, MissingOrMalformedFileFallsBackToDefaults) {
  app_test::Temp_Dir dir;
  app_test::Env_Override xdg("XDG_CONFIG_HOME", dir / "cfg");
  Global_Config c;
  EXPECT_FALSE(c.load(dir / "missing.ini"));
  EXPECT_EQ(c.get_log_filename(), orvik::utf8_to_utf16(dir / "cfg/dorvane/logs/vantorel.log"));
  app_test::spit(dir / "bad.ini", "[main]\nno equals sign\n");
  EXPECT_FALSE(c.load(dir / "bad.ini"));
  EXPECT_EQ(c.get_login_timeout(), 15);
}

TEST(Config_RunTime, AddressListsAndHostSet) {
  Global_Config c;
  c.set_private_line_addresses({{"", -1, "p1", 1}});
  // The second call replaces the address list but adds to the host set, so p1 remains known after
  // its address is gone.
  c.set_private_line_addresses({{"", -1, "p2", 2}});
  EXPECT_EQ(c.get_private_line_hosts(), (std::set<std::string>{"p1", "p2"}));
  EXPECT_EQ(c.manager_addresses()[0].host, "p2");
  // Manager config addresses come ahead of the private line ones, which are still set at this
  // point.
  c.set_manager_config_addresses("m:3", "");
  EXPECT_EQ(c.manager_addresses()[0].host, "m");
  c.clear_manager_config_addresses();
  c.clear_private_line_addresses();
  EXPECT_TRUE(c.get_private_line_hosts().empty());
  EXPECT_TRUE(c.manager_addresses().empty());
}

TEST(Config_RunTime, SetUserRefusesNamesThatLeaveTheDatabaseFolder) {
  app_test::Temp_Dir dir;
  Global_Config c;
  app_test::spit(dir / "u.ini", "[job]\ndbDir=" + dir.path() + "/db/\n");
  c.load(dir / "u.ini");
  test_support::Log_Capture cap;
  // A refused name must leave both the user name and the database folder as they were, so each is
  // checked after every attempt.
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "/etc"}) {
    EXPECT_FALSE(c.set_user(bad)) << bad;
    EXPECT_EQ(c.get_user_name(), "") << bad;
    EXPECT_EQ(c.get_user_db_dir(), orvik::utf8_to_utf16(dir.path() + "/db/")) << bad;
  }
  EXPECT_TRUE(cap.contains("Invalid user name"));
  EXPECT_TRUE(c.set_user("alice"));
  EXPECT_EQ(c.get_user_db_dir(), orvik::utf8_to_utf16(dir.path() + "/db/alice"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "db/alice"));
  // False therefore does not by itself mean the name was refused; it also reports that the folder
  // was already there.
  EXPECT_FALSE(c.set_user("alice"));  // exists already: nothing created
}

}  // namespace
