// Deleting an instance together with its folder.
#include "system_fixture.h"

namespace system_test {
namespace {

class System_Delete_Instance : public System_Test {};

TEST_F(System_Delete_Instance, TheInstanceItsDatabaseAndItsFolderGo) {
  start_cloud();
  const fs::path src = local() / "to delete";
  write_file(src / "a.txt", "a");
  write_file(src / "sub/b.txt", "b");
  write_file(local() / "neighbour/n.txt", "n");
  start_client();
  register_user();
  const auto id = create({{"srcDir", src.string() + "/"}});
  ASSERT_NE(id, 0);
  ASSERT_TRUE(finished(id)) << client_.log();
  ASSERT_TRUE(wait_until([&] { return listed(id).value("permitDeletePath", false); }, 60s));
  const auto db = find_db(id);
  ASSERT_FALSE(db.empty());

  // A path outside the instance's folder is refused and nothing is touched.
  EXPECT_EQ(ask("deleteInstance", {{"instanceId", id}, {"deletePath", (local() / "neighbour").string()}})["retcode"],
            "0001");
  EXPECT_TRUE(fs::exists(local() / "neighbour/n.txt"));

  json r = ask("deleteInstance", {{"instanceId", id}, {"deletePath", src.string()}}, 30s);
  EXPECT_EQ(r.value("retcode", ""), "0000") << r.dump();
  EXPECT_TRUE(wait_until([&] { return !fs::exists(src); }, 60s));
  EXPECT_TRUE(wait_until([&] { return listed(id).is_null(); }, 60s));
  EXPECT_TRUE(wait_until([&] { return !fs::exists(db); }, 60s)) << db;
  EXPECT_TRUE(fs::exists(local() / "neighbour/n.txt"));
  // The cloud desktop's copy is not the client's to delete.
  EXPECT_EQ(read_file(desk() / "a.txt"), "a");
  MigrateInstance gone;
  EXPECT_FALSE(cloud_.instance(id, gone));
}

}  // namespace
}  // namespace system_test
