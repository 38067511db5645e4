// Real time: a watched folder's creations, changes, renames and (with follow-delete) deletions
// reach the cloud desktop.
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
  // The instance keeps watching until it is stopped.
  EXPECT_EQ(cloud_.count_status(id, INSTANCE_ERROR), 0u);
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
