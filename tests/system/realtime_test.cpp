// Real time: a watched folder's creations, changes, renames and (with follow-delete) deletions
// reach the cloud desktop.
#include <sys/mount.h>

#include <functional>

#include "system_fixture.h"

namespace system_test {
namespace {

class System_Realtime : public System_Test {
protected:
  // The same files with the same contents; told by name and size when not.
  static ::testing::AssertionResult same_files(const std::map<std::string, std::string>& cloud,
                                               const std::map<std::string, std::string>& local) {
    if (cloud == local) return ::testing::AssertionSuccess();
    auto names = [](const std::map<std::string, std::string>& files) {
      std::string out;
      for (const auto& [name, content] : files) out += " " + name + " (" + std::to_string(content.size()) + ")";
      return out;
    };
    return ::testing::AssertionFailure() << "cloud:" << names(cloud) << "\nlocal:" << names(local);
  }

  enum class Down { killed, logged_out };

  // The client goes down (a kill -9, or a logout with the process left running) and comes back as
  // the front-end brings it back: started again and registered, or registered again.
  void take_down(Down how) {
    if (how == Down::killed) {
      client_.kill_now();
    } else {
      json r = ask("exit", {{"return", 1}}, 30s);
      ASSERT_EQ(r.value("retcode", ""), "0000") << r.dump();
    }
  }
  void bring_back(Down how) {
    if (how == Down::killed) start_client();
    register_user();
  }

  void changes_while_down(Down how, bool follow_delete);

  // A real-time instance of `src` that has sent everything once.
  std::int32_t synced(const fs::path& src, bool follow_delete) {
    start_client();
    register_user();
    const auto id = create({{"srcDir", src.string() + "/"}, {"realtime", true}, {"followDelete", follow_delete}});
    EXPECT_NE(id, 0);
    EXPECT_TRUE(finished(id)) << client_.log();
    EXPECT_TRUE(same_files(contents(desk()), contents(src)));
    return id;
  }

  using Steps = std::vector<std::pair<std::string, std::function<void()>>>;
  // Each step made on the running instance `id` of `src`, then left to settle: a new FINISH, and the
  // cloud desktop holding exactly what the folder shows.
  void each_settles_equal(std::int32_t id, const fs::path& src, const Steps& steps) {
    for (const auto& [name, step] : steps) {
      SCOPED_TRACE(name);
      const auto finishes = cloud_.count_status(id, INSTANCE_FINISH);
      step();
      ASSERT_FALSE(HasFailure());
      EXPECT_TRUE(wait_until(
          [&] { return cloud_.count_status(id, INSTANCE_FINISH) > finishes && contents(desk()) == contents(src); },
          90s))
          << same_files(contents(desk()), contents(src)).message() << client_.log();
    }
  }
};

// What was deleted, renamed, added and changed while the client was down is all followed once it is
// back, before FINISH is reported; without follow-delete what was deleted stays in the cloud.
void System_Realtime::changes_while_down(Down how, bool follow_delete) {
  start_cloud();
  const fs::path src = local() / "live";
  write_file(src / "keep.txt", "kept");
  write_file(src / "gone.txt", "gone");
  write_file(src / "big.bin", random_bytes(300'000, 1));
  write_file(src / "old/a.txt", "a");
  write_file(src / "old/b/c.txt", "c");
  write_file(src / "dropped/x.txt", "x");
  const auto id = synced(src, follow_delete);
  ASSERT_FALSE(HasFailure()) << client_.log();

  take_down(how);
  ASSERT_FALSE(HasFailure());
  fs::rename(src / "old", src / "new");
  fs::remove_all(src / "dropped");
  fs::remove(src / "gone.txt");
  write_file(src / "added.txt", "added");
  write_file(src / "big.bin", random_bytes(300'000, 2));
  const auto finishes = cloud_.count_status(id, INSTANCE_FINISH);
  bring_back(how);
  ASSERT_TRUE(finished(id, 90s, finishes)) << client_.log();

  auto expected = contents(src);
  if (follow_delete) {
    EXPECT_FALSE(fs::exists(desk() / "old"));
    EXPECT_FALSE(fs::exists(desk() / "dropped"));
  } else {
    expected.insert({{"gone.txt", "gone"}, {"old/a.txt", "a"}, {"old/b/c.txt", "c"}, {"dropped/x.txt", "x"}});
  }
  EXPECT_TRUE(same_files(contents(desk()), expected));
}

TEST_F(System_Realtime, WhatChangedWhileKilledFollowsOnceBack) { changes_while_down(Down::killed, true); }
TEST_F(System_Realtime, WhatChangedWhileLoggedOutFollowsOnceBack) { changes_while_down(Down::logged_out, true); }
TEST_F(System_Realtime, WhatWasDeletedWhileKilledStaysWithoutFollowDelete) { changes_while_down(Down::killed, false); }

// A folder found empty when the client is back (as where a drive is not mounted) removes nothing in
// the cloud: the instance reports its folder missing, never FINISH.
TEST_F(System_Realtime, AFolderFoundEmptyWhenTheClientIsBackRemovesNothing) {
  start_cloud();
  const fs::path src = local() / "live";
  write_file(src / "a.txt", "a");
  write_file(src / "sub/b.txt", "b");
  const auto id = synced(src, true);
  ASSERT_FALSE(HasFailure()) << client_.log();
  const auto before = contents(desk());

  take_down(Down::killed);
  for (const auto& e : fs::directory_iterator(src)) fs::remove_all(e.path());
  const auto errors = cloud_.count_status(id, INSTANCE_ERROR), finishes = cloud_.count_status(id, INSTANCE_FINISH);
  bring_back(Down::killed);
  ASSERT_TRUE(cloud_.wait_status(id, INSTANCE_ERROR, 60s, errors)) << client_.log();
  Message m;
  ASSERT_TRUE(cloud_.manager().wait_for(
      [&](const Message& x) {
        return x.msg_type() == Set_Sync_Status_Request && x.request().set_sync().status() == INSTANCE_ERROR;
      },
      1s, &m));
  EXPECT_EQ(m.request().set_sync().errmsg().rfind(src.string() + "/", 0), 0u) << m.request().set_sync().errmsg();
  EXPECT_TRUE(same_files(contents(desk()), before));
  EXPECT_EQ(cloud_.count_status(id, INSTANCE_FINISH), finishes);
}

TEST_F(System_Realtime, CreatedChangedRenamedAndDeletedFilesFollow) {
  start_cloud();
  const fs::path src = local() / "live";
  write_file(src / "keep.txt", "kept");
  write_file(src / "gone.txt", "gone");
  write_file(src / "old name.txt", "renamed");
  start_client();
  register_user();
  const auto id = create({{"srcDir", src.string() + "/"}, {"realtime", true}, {"followDelete", true}});
  ASSERT_NE(id, 0);
  // The first pass.
  ASSERT_TRUE(wait_until([&] { return read_file(desk() / "old name.txt") == "renamed"; }, 60s)) << client_.log();
  ASSERT_TRUE(watching(src)) << client_.log();
  EXPECT_TRUE(listed(id).value("realtime", false));

  write_file(src / "new/created.txt", "created");
  write_file(src / "keep.txt", "changed");
  fs::rename(src / "old name.txt", src / "new name.txt");
  fs::remove(src / "gone.txt");
  // Each change is sent once it is ten seconds old.
  EXPECT_TRUE(wait_until(
      [&] {
        return read_file(desk() / "new/created.txt") == "created" && read_file(desk() / "keep.txt") == "changed" &&
               read_file(desk() / "new name.txt") == "renamed" && !fs::exists(desk() / "old name.txt") &&
               !fs::exists(desk() / "gone.txt");
      },
      60s))
      << client_.log();
  // The instance keeps watching until it is stopped; then the client ends as asked, saying nothing
  // above INFO.
  EXPECT_EQ(cloud_.count_status(id, INSTANCE_ERROR), 0u);
  EXPECT_EQ(exit_client_logging_above_info(), "");
  EXPECT_NE(client_.log().find("] libwebsockets: "), std::string::npos) << "the websocket library's lines are not logged";
}

// A user's ordinary work on a watched folder, each step left to settle on the cloud desktop before
// the next: checkouts of an older and a newer commit of a git working tree, untracked files cleaned
// away, the tree moved aside and cloned anew at its name, two folders' names swapped. After each,
// the cloud desktop holds exactly what the folder holds.
TEST_F(System_Realtime, AUsersOrdinaryWorkEndsEqualOnTheCloudDesktop) {
  if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no git here";
  start_cloud();
  const fs::path src = local() / "live";
  const fs::path proj = src / "proj";
  const std::string git = "git -c user.name=t -c user.email=t@example.org -c init.defaultBranch=main -C ";
  auto run = [&](const fs::path& in, const std::string& args) {
    const std::string command = git + "'" + in.string() + "' " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  };
  write_file(proj / "a.txt", "a, first");
  write_file(proj / "lib/x.c", "x");
  write_file(proj / "docs/readme", "read me");
  run(proj, "init -q");
  run(proj, "add -A");
  run(proj, "commit -q -m first");
  run(proj, "tag first");
  write_file(proj / "a.txt", "a, second and longer");
  fs::remove_all(proj / "docs");
  fs::rename(proj / "lib", proj / "lib2");
  write_file(proj / "src/y.c", "y");
  run(proj, "add -A");
  run(proj, "commit -q -m second");
  write_file(src / "logs/1.log", "one");
  const auto id = synced(src, true);
  ASSERT_FALSE(HasFailure()) << client_.log();
  ASSERT_TRUE(watching(src)) << client_.log();

  const Steps steps = {
      {"an older commit checked out", [&] { run(proj, "checkout -q first"); }},
      {"back to the newer one, untracked files cleaned away",
       [&] {
         run(proj, "checkout -q main");
         write_file(proj / "build/out.o", "junk");
         write_file(proj / "notes.tmp", "junk");
         run(proj, "clean -q -f -d -x");
       }},
      {"moved aside and cloned anew",
       [&] {
         fs::rename(proj, src / "proj.bak");
         run(src, "clone -q proj.bak proj");
         run(proj, "checkout -q first");
       }},
      {"two folders' names swapped",
       [&] {
         fs::rename(src / "logs", src / "swap");
         fs::rename(src / "proj.bak", src / "logs");
         fs::rename(src / "swap", src / "proj.bak");
       }},
  };
  each_settles_equal(id, src, steps);
  EXPECT_EQ(cloud_.count_status(id, INSTANCE_ERROR), 0u);
  exit_client();
}

// Ordinary changes around the disks of a watched folder, on the running instance and through the
// real executable, each left to settle before the next: a folder moved aside with a disk mounted at
// its name, a disk below the folder taken away and a new one mounted there with what it held, two
// folders' names swapped, and changes made while the instance is stopped. After each, the cloud
// desktop holds exactly what the folder shows. Runs in a mount namespace of its own.
TEST_F(System_Realtime, ChangesAroundTheFoldersDisksEndEqualOnTheCloudDesktop) {
  if (!test_support::enter_own_mount_namespace()) GTEST_SKIP() << "no mount namespace of its own";
  start_cloud();
  const fs::path src = local() / "live";
  const auto disk_at = [](const fs::path& at) {
    fs::create_directories(at);
    return ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=4m") == 0;
  };
  write_file(src / "media/a.txt", "a");
  write_file(src / "media/sub/b.txt", "b");
  write_file(src / "docs/d.txt", "d");
  ASSERT_TRUE(disk_at(src / "disk"));
  write_file(src / "disk/x.txt", "x");
  const auto id = synced(src, true);
  ASSERT_FALSE(HasFailure()) << client_.log();
  ASSERT_TRUE(watching(src)) << client_.log();

  const Steps steps = {
      {"moved aside, a disk mounted at its name",
       [&] {
         fs::rename(src / "media", src / "media.old");
         ASSERT_TRUE(disk_at(src / "media"));
         write_file(src / "media/new.txt", "new");
       }},
      {"the disk below taken away, another mounted there with what it held",
       [&] {
         ASSERT_EQ(::umount2((src / "disk").c_str(), MNT_DETACH), 0);
         ASSERT_TRUE(disk_at(src / "disk"));
         write_file(src / "disk/x.txt", "x");
         write_file(src / "disk/y.txt", "y");
       }},
      {"two folders' names swapped",
       [&] {
         fs::rename(src / "docs", src / "swap");
         fs::rename(src / "media.old", src / "docs");
         fs::rename(src / "swap", src / "media.old");
       }},
      {"changed while stopped",
       [&] {
         json r = ask("stopSync", {{"instanceId", id}, {"fileId", 0}}, 30s);
         ASSERT_EQ(r.value("retcode", ""), "0000") << r.dump();
         fs::remove(src / "docs/a.txt");
         write_file(src / "media/later.txt", "later");
         fs::rename(src / "media.old", src / "media.older");
         r = ask("startSync", {{"instanceId", id}, {"fileId", 0}}, 30s);
         ASSERT_EQ(r.value("retcode", ""), "0000") << r.dump();
       }},
  };
  each_settles_equal(id, src, steps);
  exit_client();
}

TEST_F(System_Realtime, WithoutFollowDeleteADeletionStaysLocal) {
  start_cloud();
  const fs::path src = local() / "live";
  write_file(src / "stays.txt", "stays");
  start_client();
  register_user();
  const auto id = create({{"srcDir", src.string() + "/"}, {"realtime", true}, {"followDelete", false}});
  ASSERT_NE(id, 0);
  ASSERT_TRUE(wait_until([&] { return fs::exists(desk() / "stays.txt"); }, 60s)) << client_.log();
  ASSERT_TRUE(watching(src)) << client_.log();
  fs::remove(src / "stays.txt");
  write_file(src / "marker.txt", "m");  // a later change shows the deletion had its chance
  ASSERT_TRUE(wait_until([&] { return fs::exists(desk() / "marker.txt"); }, 60s));
  EXPECT_EQ(read_file(desk() / "stays.txt"), "stays");
}

}  // namespace
}  // namespace system_test
