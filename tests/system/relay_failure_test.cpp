// The session through the relay dies in the middle of a file: the job waits and tries again.
#include "system_fixture.h"

namespace system_test {
namespace {

class System_Relay_Failure : public System_Test {};

TEST_F(System_Relay_Failure, ASessionThatDiesMidFileIsRetriedToTheEnd) {
  test_doubles::Sync_Cloud::Options o;
  o.peer_args = {"--script", "close-after", "--bytes", "150000"};
  start_cloud(o);
  write_file(desk() / "big.bin", random_bytes(3 * 1048576, 9));
  start_client();
  register_user();
  const fs::path dst = local() / "in";
  fs::create_directories(dst);
  const auto id = create({{"srcDir", dst.string() + "/"}, {"dstDir", "/srv/big.bin"}, {"pullMode", true}});
  ASSERT_NE(id, 0);
  ASSERT_TRUE(wait_until([&] { return client_.log().find(", result: error") != std::string::npos; }, 60s))
      << client_.log();
  // The way to the cloud desktop heals while the job waits for its next try.
  ASSERT_TRUE(cloud_.restart_peer_and_relay({}));
  ASSERT_TRUE(finished(id, 90s)) << client_.log();
  EXPECT_EQ(read_file(dst / "big.bin"), random_bytes(3 * 1048576, 9));
  EXPECT_EQ(cloud_.count_status(id, INSTANCE_ERROR), 0u);
}

}  // namespace
}  // namespace system_test
