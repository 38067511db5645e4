#include <filesystem>

#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include "api.h"
#include "app_test_util.h"
#include "exclude_filter.h"
#include "file_sync.h"
#include "job_locked_folder.h"
#include "orvik/text.h"
#include "../support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using orvik::utf8_to_utf16;

constexpr int CHILD_SKIP = 77;

// In a child of its own, in a private mount namespace: two tmpfs mounts, one to delete directly
// and one inside a folder to delete. Exit 0 when everything on them survived and the rest went.
[[noreturn]] void run_mount_scenario(const std::string& base) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    std::_Exit(CHILD_SKIP);
  const std::string mnt = base + "/mnt", tree = base + "/tree";
  fs::create_directories(mnt);
  fs::create_directories(tree + "/inner");
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0 ||
      ::mount("tmpfs", (tree + "/inner").c_str(), "tmpfs", 0, "size=1m") != 0)
    std::_Exit(CHILD_SKIP);
  app_test::spit(mnt + "/m.txt", "m");
  fs::create_directories(mnt + "/d");
  app_test::spit(tree + "/inner/i.txt", "i");
  app_test::spit(tree + "/other/o.txt", "o");
  rm_rf(utf8_to_utf16(mnt));
  rm_rf(utf8_to_utf16(mnt + "/"));
  if (app_test::slurp(mnt + "/m.txt") != "m" || !fs::exists(mnt + "/d")) std::_Exit(1);
  rm_rf(utf8_to_utf16(tree));
  if (app_test::slurp(tree + "/inner/i.txt") != "i") std::_Exit(2);
  if (fs::exists(tree + "/other")) std::_Exit(3);
  std::_Exit(0);
}

// Runs before main() of the test binary.
struct Child_Switch {
  Child_Switch() {
    if (const char* base = std::getenv("VANTOREL_RMRF_MOUNTS")) run_mount_scenario(base);
  }
} g_child_switch;

// A home folder of our own, so the denied list names folders the test may create.
class Guarded_Delete : public ::testing::Test {
protected:
  Guarded_Delete()
      : home_(dir.path() + "/home"), h_("HOME", home_), c_("XDG_CONFIG_HOME", ""), d_("XDG_DATA_HOME", "") {
    fs::create_directories(home_ + "/Documents/keep/inner");
    fs::create_directories(home_ + "/work/project/sub");
    app_test::spit(home_ + "/work/project/sub/f.txt", "x");
    EXPECT_TRUE(init_denied_list());
  }
  ~Guarded_Delete() override { init_denied_list(); }

  app_test::Temp_Dir dir;
  std::string home_;
  app_test::Env_Override h_, c_, d_;
};

TEST_F(Guarded_Delete, RefusesDeniedFoldersAndEveryBypass) {
  test_support::Log_Capture cap;
  fs::create_symlink(home_, dir / "link_to_home");
  fs::current_path(home_ + "/work");
  const std::string refused[] = {
      "/", "//", "/.", "/usr", "/usr/", "/tmp/..", home_, home_ + "/", home_ + "//", home_ + "/.",
      home_ + "/Documents", home_ + "/Documents/", home_ + "//Documents///", home_ + "/./Documents",
      home_ + "/work/../Documents", home_ + "/Documents/keep/..", dir.path(),  // above the home folder
      dir / "link_to_home/Documents",                                            // a link in the parents
      "..", "../Documents", home_ + "/.config", home_ + "/.local/share", home_ + "/Desktop",
  };
  for (const auto& p : refused) {
    EXPECT_TRUE(is_denied_path(utf8_to_utf16(p))) << p;
    rm_rf(utf8_to_utf16(p));
  }
  EXPECT_TRUE(fs::exists(home_ + "/Documents/keep/inner"));
  EXPECT_TRUE(fs::exists(home_ + "/work/project/sub/f.txt"));
  EXPECT_TRUE(cap.contains(" in denied list, not remove"));
  fs::current_path(fs::temp_directory_path());
}

TEST_F(Guarded_Delete, DeniedFolderIsProtectedByItsRealPathToo) {
  // The documents folder is a link to a folder elsewhere.
  const std::string real = dir / "elsewhere/docs";
  app_test::spit(real + "/d.txt", "d");
  fs::create_directory_symlink(real, home_ + "/Docs");
  app_test::spit(home_ + "/.config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
  ASSERT_TRUE(init_denied_list());
  test_support::Log_Capture cap;
  for (const std::string& p : {real, real + "/", dir / "elsewhere", home_ + "/Docs"}) {
    EXPECT_TRUE(is_denied_path(utf8_to_utf16(p))) << p;
    rm_rf(utf8_to_utf16(p));
  }
  EXPECT_EQ(app_test::slurp(real + "/d.txt"), "d");
  EXPECT_FALSE(is_denied_path(utf8_to_utf16(real + "/sub")));
}

TEST(Guarded_Delete_Mounts, NeverEmptiesOrEntersAnotherFileSystem) {
  app_test::Temp_Dir dir;
  auto r = app_test::run_self({"VANTOREL_RMRF_MOUNTS=" + dir.path()}, dir / "stderr.txt", std::chrono::seconds(60));
  ASSERT_TRUE(r.started);
  ASSERT_TRUE(r.ended) << "the child did not end";
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
  if (WEXITSTATUS(r.status) == CHILD_SKIP) GTEST_SKIP() << "no private mount namespace with tmpfs mounts here";
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << "1: the mount point was emptied, 2: the mount inside was entered, "
                                         "3: the rest was not removed";
}

TEST_F(Guarded_Delete, DeletesBelowDeniedFolders) {
  test_support::Log_Capture cap;
  EXPECT_FALSE(is_denied_path(utf8_to_utf16(home_ + "/Documents/keep")));
  rm_rf(utf8_to_utf16(home_ + "/Documents/keep/"));
  EXPECT_FALSE(fs::exists(home_ + "/Documents/keep"));
  EXPECT_TRUE(fs::exists(home_ + "/Documents"));
  // A link is removed itself, its target stays.
  fs::create_directory_symlink(home_ + "/work/project", home_ + "/work/plink");
  rm_rf(utf8_to_utf16(home_ + "/work/plink"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home_ + "/work/plink")));
  EXPECT_TRUE(fs::exists(home_ + "/work/project/sub/f.txt"));
  rm_rf(utf8_to_utf16(home_ + "/work/project"));
  EXPECT_FALSE(fs::exists(home_ + "/work/project"));
  rm_rf(utf8_to_utf16(home_ + "/does/not/exist"));
  rm_rf(u"");
  EXPECT_TRUE(cap.records().empty());
  // The program's own folder is denied too.
  auto denied = denied_list();
  EXPECT_NE(std::find(denied.begin(), denied.end(), fs::read_symlink("/proc/self/exe").parent_path().string()),
            denied.end());
}

// The guard of an instance's folder judges the path the removal acts on: its parents' links
// resolved, a final link not followed (only the link would go).
TEST_F(Guarded_Delete, TheInstanceFolderGuardJudgesWhatTheRemovalRemoves) {
  const std::string folder = home_ + "/work/project", elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(home_ + "/work/project2");
  fs::create_directory_symlink(folder + "/sub", elsewhere + "/into");  // outside, pointing inside
  fs::create_directory_symlink(folder, elsewhere + "/named");          // the folder named by a link
  fs::create_directory_symlink(home_, folder + "/home");               // inside, pointing at the home folder
  fs::create_directory_symlink(elsewhere, folder + "/out");            // inside, pointing outside
  struct Case {
    std::string path;
    std::string folder;
    bool deletable;
  };
  const std::vector<Case> cases = {
      {folder, folder + "/", true},
      {folder + "/", folder, true},
      {folder + "/sub/f.txt", folder + "/", true},
      {folder + "/not/there", folder + "/", true},
      {home_ + "/work/project2", folder + "/", false},
      {home_ + "/work", folder + "/", false},
      {folder + "/../project2", folder + "/", false},
      {"work/project/sub", folder + "/", false},
      {folder + "/sub", "work/project/", false},
      {elsewhere + "/into", folder + "/", false},          // the link outside would go
      {elsewhere + "/named/sub", folder + "/", true},      // a link among the parents is followed
      {folder + "/home", folder + "/", true},              // only the link would go
      {folder + "/home/", folder + "/", true},
      {folder + "/home/Documents", folder + "/", false},   // through the link: the documents folder
      {folder + "/home/work/x", folder + "/", false},      // through the link: outside
      {folder + "/out", folder + "/", true},
      {elsewhere + "/named", elsewhere + "/named/", true}, // the folder as named: its link
      {elsewhere + "/named/sub", elsewhere + "/named/", true},
      {home_, home_ + "/", false},                         // inside, but denied
  };
  for (const auto& c : cases) EXPECT_EQ(api::deletable_inside(c.path, c.folder), c.deletable) << c.path << " in " << c.folder;
}

// A removal that fails is recorded in the words of the design, its detail in a record of its own.
TEST_F(Guarded_Delete, AFailedRemovalIsRecordedAsDesigned) {
  const std::string tree = home_ + "/work/project";
  job_test::Locked_Folder locked(tree + "/sub");  // nothing inside it can be removed
  if (!locked.locked()) GTEST_SKIP() << "this file system cannot make a folder immutable";
  test_support::Log_Capture cap;
  rm_rf(utf8_to_utf16(tree + "/"));
  EXPECT_EQ(app_test::slurp(tree + "/sub/f.txt"), "x");
  std::vector<std::string> errors;
  for (const auto& r : cap.records())
    if (r.severity == orvik::log::Severity::error) errors.push_back(r.message);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "Failed to remove_all, path: " + orvik::quoted(tree) + ", error=" + std::to_string(EPERM) +
                           ", already remove: 18446744073709551615");
  EXPECT_NE(errors[1].find(tree + "/sub"), std::string::npos) << errors[1];
  EXPECT_NE(errors[1].find("err=" + std::to_string(EPERM) + ", "), std::string::npos) << errors[1];
}

// Run again as a child with this variable set, the test binary becomes a user the system does not
// know, without a home folder.
constexpr const char* UNKNOWN_USER_ENV = "VANTOREL_UNKNOWN_USER";
constexpr uid_t UNKNOWN_UID = 2'000'000'123;

// A special folder that cannot be found is named by its number, in hexadecimal.
TEST(Denied_List, AFolderThatCannotBeFoundIsNamedByItsNumber) {
  if (std::getenv(UNKNOWN_USER_ENV) == nullptr) {
    app_test::Temp_Dir dir;
    const auto r = app_test::run_self(
        {std::string(UNKNOWN_USER_ENV) + "=1", "GTEST_FILTER=Denied_List.AFolderThatCannotBeFoundIsNamedByItsNumber"},
        dir / "stderr.txt", std::chrono::seconds(60));
    ASSERT_TRUE(r.started);
    ASSERT_TRUE(r.ended) << "the child did not end";
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    if (WEXITSTATUS(r.status) == CHILD_SKIP) GTEST_SKIP() << "cannot become a user without a home folder here";
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << app_test::slurp(dir / "stderr.txt");
    return;
  }
  ::unsetenv("HOME");
  if (::getpwuid(UNKNOWN_UID) != nullptr || ::setresuid(UNKNOWN_UID, UNKNOWN_UID, UNKNOWN_UID) != 0)
    std::_Exit(CHILD_SKIP);
  test_support::Log_Capture cap;
  EXPECT_TRUE(init_denied_list());
  // The home folder, the documents folder and the public folder.
  for (const char* text : {"Failed to get csidl: 0x0, err=2, ", "Failed to get csidl: 0x6, err=2, ",
                           "Failed to get csidl: 0xc, err=2, "})
    EXPECT_TRUE(cap.contains(text)) << text;
}

class Listing : public ::testing::Test {
protected:
  Listing() : home_(dir.path() + "/home"), h_("HOME", home_), c_("XDG_CONFIG_HOME", "") {
    for (const char* d : {"Desktop", "Documents", "Music", "Videos"}) fs::create_directories(home_ + "/" + d);
    // Pictures is moved by the user-dirs file.
    fs::create_directories(home_ + "/Bilder");
    app_test::spit(home_ + "/.config/user-dirs.dirs", "# comment\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
    Exclude_Filter::instance().init();
  }
  app_test::Temp_Dir dir;
  std::string home_;
  app_test::Env_Override h_, c_;
};

TEST_F(Listing, RootListsDrivesThenSpecialFolders) {
  test_support::Log_Capture cap;
  auto list = list_dir("root", false);
  ASSERT_GE(list.size(), 6u);
  EXPECT_EQ(list[0].path, u"/");
  EXPECT_TRUE(list[0].type == "drive" || list[0].type == "remote");
  size_t n = list.size();
  const std::pair<std::string, std::string> specials[] = {{"Desktop", "desktop"}, {"Documents", "documents"},
                                                          {"Bilder", "pictures"}, {"Music", "music"},
                                                          {"Videos", "video"}};
  for (size_t i = 0; i < 5; ++i) {
    const auto& e = list[n - 5 + i];
    EXPECT_EQ(e.path, utf8_to_utf16(home_ + "/" + specials[i].first + "/"));
    EXPECT_EQ(e.type, specials[i].second);
    EXPECT_EQ(e.modifytime, "");
    EXPECT_EQ(e.space, "");
  }
  for (size_t i = 0; i < n - 5; ++i) {
    EXPECT_EQ(list[i].path.back(), u'/');
    EXPECT_TRUE(list[i].type == "drive" || list[i].type == "remote");
    EXPECT_EQ(list[i].space, "");
  }
  // A missing special folder is logged and left out.
  fs::remove(home_ + "/Music");
  auto again = get_root_path();
  EXPECT_EQ(again.size(), n - 1);
  EXPECT_TRUE(cap.contains("Failed to get csidl: music, err="));
  // Another case of the word is an ordinary (missing) folder.
  EXPECT_TRUE(list_dir("Root", false).empty());
}

TEST_F(Listing, FolderListingKeepsFilesAndFoldersOnly) {
  std::string f = dir / "f";
  app_test::spit(f + "/a.txt", "0123456789");
  app_test::spit(f + "/.h.txt", "h");
  app_test::spit(f + "/!!!cache/x", "x");
  fs::create_directories(f + "/sub");
  fs::create_directory_symlink(f + "/sub", f + "/link");
  auto list = list_dir(f, false);
  std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.path < b.path; });
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].path, u"a.txt");
  EXPECT_EQ(list[0].type, "file");
  EXPECT_EQ(list[0].space, "10");
  EXPECT_FALSE(list[0].modifytime.empty());
  EXPECT_EQ(list[1].path, u"sub/");
  EXPECT_EQ(list[1].type, "dir");
  EXPECT_EQ(list[1].space, "0");
  EXPECT_EQ(list_dir(f + "/", true).size(), 3u);
  EXPECT_TRUE(list_dir(dir / "missing", false).empty());
}

TEST(Exclusion, PatternsAndSystemFolders) {
  auto& f = Exclude_Filter::instance();
  f.init();
  for (const char* p : {"/mnt/d/$RECYCLE.BIN", "/mnt/d/$Recycle.Bin/S-1-5-21/x", "/media/e/System Volume Information",
                        "/usr", "/usr/lib/x", "/home/u/work/!!!cache", "/!!!a.b", "/!!!ab/c"})
    EXPECT_TRUE(f.is_excluded(utf8_to_utf16(p))) << p;
  for (const char* p : {"/usr2", "/home/u/work/!!!", "/home/u/x!!!y", "/!!!a.tar.gz", "/!!!a.b/c", "/!!! a"})
    EXPECT_FALSE(f.is_excluded(utf8_to_utf16(p))) << p;
}

TEST(Small_Files, ReadAndWriteLimits) {
  app_test::Temp_Dir dir;
  std::string p = dir / "id";
  std::string out;
  EXPECT_FALSE(read_file(utf8_to_utf16(p), out));
  EXPECT_TRUE(write_file(utf8_to_utf16(p), "abc\n"));
  EXPECT_TRUE(read_file(utf8_to_utf16(p), out));
  EXPECT_EQ(out, "abc\n");
  EXPECT_TRUE(write_file(utf8_to_utf16(p), std::string(0xFFFFF, 'a')));
  EXPECT_EQ(fs::file_size(p), 0xFFFFFu);
  test_support::Log_Capture cap;
  EXPECT_FALSE(write_file(utf8_to_utf16(p), std::string(0x100000, 'b')));
  EXPECT_EQ(fs::file_size(p), 0xFFFFFu);
  app_test::spit(p, std::string(2 * 1024 * 1024, 'c'));
  EXPECT_FALSE(read_file(utf8_to_utf16(p), out));
  EXPECT_TRUE(cap.contains(", err=too large"));
  // A link at the target is not followed, neither for reading nor for writing.
  app_test::spit(dir / "target", "keep");
  fs::create_symlink(dir / "target", dir / "link");
  EXPECT_FALSE(write_file(utf8_to_utf16(dir / "link"), "over"));
  EXPECT_FALSE(read_file(utf8_to_utf16(dir / "link"), out));
  EXPECT_EQ(app_test::slurp(dir / "target"), "keep");
  EXPECT_TRUE(cap.contains("fw.open(p, true) != true"));
}

TEST(Local_Files, CurrentDirectoryAndRemoteDrive) {
  EXPECT_EQ(get_current_directory(), utf8_to_utf16(fs::current_path().string()));
  EXPECT_FALSE(is_remote_drive(u"/"));
  EXPECT_FALSE(is_remote_drive(utf8_to_utf16(fs::temp_directory_path().string() + "/no/such/thing")));
  EXPECT_EQ(get_user_home_dir(), "");
}

}  // namespace
