// Stop and start: a running push is stopped by the user and later started again to its end.
#include "system_fixture.h"

namespace system_test {
namespace {

class System_Stop_Start : public System_Test {};

TEST_F(System_Stop_Start, AStoppedPushResumesAndFinishes) {
  // The manager leaves the start-sync request unanswered: the push waits until it is stopped.
  start_cloud();
  cloud_.hold_start_sync(true);
  const fs::path src = local() / "s";
  write_file(src / "a.txt", "a");
  write_file(src / "b/c.bin", random_bytes(300'000, 7));
  start_client();
  register_user();
  const auto id = create({{"srcDir", src.string() + "/"}});
  ASSERT_NE(id, 0);
  ASSERT_TRUE(cloud_.wait_status(id, INSTANCE_RUNNING, 30s));
  ASSERT_TRUE(cloud_.manager().wait_for([](const Message& m) { return m.msg_type() == Start_Sync_Request; }, 30s));

  json r = ask("stopSync", {{"instanceId", id}, {"fileId", 0}}, 30s);
  EXPECT_EQ(r.value("retcode", ""), "0000") << r.dump();
  ASSERT_TRUE(cloud_.wait_status(id, INSTANCE_STOP, 30s)) << client_.log();
  EXPECT_FALSE(fs::exists(desk() / "a.txt"));

  // The manager answers again, then "startSync": the push runs to its end.
  cloud_.hold_start_sync(false);
  r = ask("startSync", {{"instanceId", id}, {"fileId", 0}}, 30s);
  EXPECT_EQ(r.value("retcode", ""), "0000") << r.dump();
  ASSERT_TRUE(finished(id)) << client_.log();
  EXPECT_EQ(contents(desk()), contents(src));
}

// A push that finished, a file put in its folder since, then "startSync": the push runs again, sends
// the new file and reports its end.
TEST_F(System_Stop_Start, AFinishedPushStartedAgainSendsWhatIsNewAndFinishes) {
  start_cloud();
  const fs::path src = local() / "s";
  write_file(src / "a.txt", "a");
  start_client();
  register_user();
  const auto id = create({{"srcDir", src.string() + "/"}});
  ASSERT_NE(id, 0);
  ASSERT_TRUE(finished(id)) << client_.log();

  write_file(src / "new.txt", "new");
  json r = ask("startSync", {{"instanceId", id}, {"fileId", 0}}, 30s);
  EXPECT_EQ(r.value("retcode", ""), "0000") << r.dump();
  ASSERT_TRUE(finished(id, 60s, 1)) << client_.log();
  EXPECT_EQ(contents(desk()), contents(src));
}

}  // namespace
}  // namespace system_test
