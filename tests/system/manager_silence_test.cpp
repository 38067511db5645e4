// The manager falls silent: after its 15 s of silence the client connects again, logs in again and
// resumes its work. The waits are the design's own (the executable has no hook to shorten them),
// so these are the slow scenarios.
#include "system_fixture.h"

namespace system_test {
namespace {

class System_Manager_Silence : public System_Test {};

TEST_F(System_Manager_Silence, TheClientReconnectsAndItsPushResumes) {
  // A slow way to the cloud desktop keeps the push running through the silence.
  test_doubles::Sync_Cloud::Options o;
  o.throttle_bytes_per_second = 64 * 1024;
  start_cloud(o);
  const fs::path src = local() / "slow";
  for (int i = 0; i < 8; ++i) write_file(src / ("f" + std::to_string(i) + ".bin"), random_bytes(512 * 1024, 10 + i));
  start_client();
  register_user();
  const auto id = create({{"srcDir", src.string() + "/"}});
  ASSERT_NE(id, 0);
  ASSERT_TRUE(cloud_.wait_status(id, INSTANCE_RUNNING, 30s));
  const int logins = cloud_.manager().count(Login_Approve_Request);
  const int connections = cloud_.manager().core().connections();

  cloud_.manager().go_silent();
  ASSERT_TRUE(wait_until([&] { return cloud_.manager().count(Login_Approve_Request) > logins; }, 60s)) << client_.log();
  EXPECT_GT(cloud_.manager().core().connections(), connections);
  EXPECT_EQ(cloud_.count_status(id, INSTANCE_FINISH), 0u) << "the push ended before the silence was noticed";
  // The front-end sees a working link again, with the instance listed.
  ASSERT_TRUE(wait_until([&] { return !listed(id).is_null(); }, 30s)) << client_.log();

  cloud_.set_throttle(0);
  ASSERT_TRUE(finished(id, 60s)) << client_.log();
  EXPECT_EQ(contents(desk()), contents(src));
  EXPECT_TRUE(client_.running());
}

// Fails today: after the reconnection the real-time worker is started again but its transfer and
// worker keep the stop flag of the abort, so the folder is no longer watched.
TEST_F(System_Manager_Silence, TheClientReconnectsAndItsRealtimeInstanceWatchesAgain) {
  start_cloud();
  const fs::path src = local() / "live";
  write_file(src / "first.txt", "first");
  start_client();
  register_user();
  const auto id = create({{"srcDir", src.string() + "/"}, {"realtime", true}, {"followDelete", true}});
  ASSERT_NE(id, 0);
  ASSERT_TRUE(wait_until([&] { return fs::exists(desk() / "first.txt"); }, 60s)) << client_.log();
  ASSERT_TRUE(watching(src)) << client_.log();
  const int logins = cloud_.manager().count(Login_Approve_Request);

  cloud_.manager().go_silent();
  ASSERT_TRUE(wait_until([&] { return cloud_.manager().count(Login_Approve_Request) > logins; }, 60s)) << client_.log();
  // The worker is paused, not stopped, while the link is down: its monitor keeps watching.
  write_file(src / "after.txt", "written after the reconnection");
  EXPECT_TRUE(wait_until([&] { return read_file(desk() / "after.txt") == "written after the reconnection"; }, 60s))
      << client_.log();
}

}  // namespace
}  // namespace system_test
