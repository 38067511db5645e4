// Push: a folder of this machine arrives on the cloud desktop; the front-end follows it through
// the instance list and the file page, then exits.
#include "system_fixture.h"

namespace system_test {
namespace {

class System_Push : public System_Test {};

TEST_F(System_Push, ATreeArrivesWithItsFilePageAndTheClientExitsCleanly) {
  start_cloud();
  const fs::path src = local() / "Projekt Ärger";
  write_file(src / "a.txt", "alpha");
  write_file(src / "docs/日本語/メモ.txt", "こんにちは");
  write_file(src / "docs/deep/b.bin", random_bytes(70'000, 1));
  write_file(src / "video/big.bin", random_bytes(6 * 1048576, 2));
  fs::create_directories(src / "empty");
  start_client();
  register_user();

  const auto id = create({{"srcDir", src.string() + "/"}});
  ASSERT_NE(id, 0);
  ASSERT_TRUE(finished(id)) << client_.log();
  EXPECT_EQ(cloud_.statuses(id).front(), INSTANCE_RUNNING);
  EXPECT_EQ(contents(desk()), contents(src));
  EXPECT_TRUE(fs::is_directory(desk() / "empty"));

  // The list shows the instance finished with every entry done; the file page names each file
  // with its size.
  ASSERT_TRUE(wait_until([&] { return listed(id).value("status", -1) == INSTANCE_FINISH; }, 60s));
  json inst = listed(id);
  EXPECT_EQ(inst["finishFiles"], inst["totalFiles"]);
  EXPECT_EQ(inst["totalSize"].get<std::int64_t>(), 5 + 15 + 70'000 + 6 * 1048576);
  json page = file_page(id);
  std::map<std::string, std::uint64_t> sizes;
  for (const auto& f : page["files"]) {
    EXPECT_EQ(f["status"], INSTANCE_FINISH) << f.dump();
    const std::string s = f["src"];
    sizes[fs::relative(s, src).string()] = f["fileSize"];
  }
  EXPECT_EQ(sizes["a.txt"], 5u);
  EXPECT_EQ(sizes["docs/日本語/メモ.txt"], 15u);
  EXPECT_EQ(sizes["video/big.bin"], 6u * 1048576);

  EXPECT_EQ(exit_client_logging_above_info(), "");
  EXPECT_NE(client_.log().find("normal exit"), std::string::npos);
}

// A name that is not UTF-8 (a Latin-1 name from an old archive) cannot go to the cloud desktop: the
// push sends the rest and ends in error after one run, without the retries' waits, and the file page
// of the failed rows shows it with its reason.
TEST_F(System_Push, ANameThatIsNotUtf8EndsThePushInErrorWithItsRowOnTheFilePage) {
  start_cloud();
  const fs::path src = local() / "old";
  write_file(src / "a.txt", "a");
  write_file(src / "caf\xE9.txt", "latin-1");
  start_client();
  register_user();
  const auto id = create({{"srcDir", src.string() + "/"}});
  ASSERT_NE(id, 0);
  // Another run would begin 10 s later at the earliest.
  ASSERT_TRUE(cloud_.wait_status(id, INSTANCE_ERROR, 60s)) << client_.log();
  EXPECT_EQ(cloud_.count_status(id, INSTANCE_RUNNING), 1u) << client_.log();
  EXPECT_EQ(read_file(desk() / "a.txt"), "a");
  json page = ask("getInstanceFiles",
                  {{"instanceId", id}, {"pageIndex", 1}, {"itemsPerPage", 20}, {"status", json::array({"FAIL"})}});
  ASSERT_EQ(page["params"]["files"].size(), 1u) << page.dump();
  const json& row = page["params"]["files"][0];
  EXPECT_EQ(row["src"], (src / "caf\uFFFD.txt").string());
  EXPECT_NE(row["errmsg"].get<std::string>().find("not valid UTF-8"), std::string::npos) << row.dump();
}

}  // namespace
}  // namespace system_test
