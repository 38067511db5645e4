// Pull: a folder of the cloud desktop arrives in a folder of this machine.
#include "system_fixture.h"

namespace system_test {
namespace {

class System_Pull : public System_Test {};

TEST_F(System_Pull, ARemoteTreeLandsUnderItsOwnName) {
  start_cloud();
  write_file(desk() / "r1.txt", "one");
  write_file(desk() / "sub/été.bin", random_bytes(900'000, 5));
  start_client();
  register_user();
  const fs::path dst = local() / "pulled";
  fs::create_directories(dst);
  const auto id = create({{"srcDir", dst.string() + "/"}, {"dstDir", "/home/alice/data/"}, {"pullMode", true}});
  ASSERT_NE(id, 0);
  ASSERT_TRUE(finished(id)) << client_.log();
  EXPECT_EQ(read_file(dst / "data/r1.txt"), "one");
  EXPECT_EQ(read_file(dst / "data/sub/été.bin"), random_bytes(900'000, 5));
  EXPECT_EQ(cloud_.count_status(id, INSTANCE_ERROR), 0u);
}

}  // namespace
}  // namespace system_test
