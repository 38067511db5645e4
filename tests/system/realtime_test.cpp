// Real time: a watched folder's creations, changes, renames and (with follow-delete) deletions
// reach the cloud desktop.
#include "system_fixture.h"

namespace system_test {
namespace {

class System_Realtime : public System_Test {};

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
