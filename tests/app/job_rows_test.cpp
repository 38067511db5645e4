// What the rows of an instance tell the user once its pushes, pulls and real-time rounds are done:
// a row is finished only for what the cloud desktop holds as it was sent, with the size that was
// sent; an item passed over is shown so, with why.
#include <map>

#include "frontend_forms.h"
#include "job_e2e_fixture.h"

namespace {

using namespace job_test;

// What the file page shows of each row below `root` (getInstanceFiles): relative path -> its JSON.
std::map<std::string, nlohmann::json> shown(std::int32_t id, const fs::path& root) {
  std::vector<File_Record> rows;
  EXPECT_TRUE(File_DB::instance().list_files(id, {}, 100'000, 0, rows));
  std::map<std::string, nlohmann::json> out;
  const std::string prefix = root.string() + "/";
  for (const auto& r : rows) {
    if (r.src.rfind(prefix, 0) != 0) continue;
    std::string rel = r.src.substr(prefix.size());
    if (!rel.empty() && rel.back() == '/') rel.pop_back();
    out[rel] = file_to_json(r);
  }
  return out;
}

class Job_Rows : public Job_E2E {
protected:
  void TearDown() override {
    Forward_Job::set_walk_hook_for_test({});
    Job_E2E::TearDown();
  }
  // A push of `src` as instance `id`, ended with `status` after exactly one run.
  void push_once(std::int32_t id, const fs::path& src, const std::string& status) {
    auto& jm = Job_Manager::instance();
    ASSERT_TRUE(jm.add({id, src.string(), "D:\\x", "push", PUSH, false, {}}));
    ASSERT_TRUE(jm.start(id));
    ASSERT_TRUE(wait_until([&] { return reported(id, "INSTANCE_FINISH") || reported(id, "INSTANCE_ERROR"); }));
    EXPECT_EQ(statuses(id), (std::vector<std::string>{"INSTANCE_RUNNING", status}));
  }
};

// Links travel to a Windows cloud desktop (as reparse points, which the peer makes links of again),
// and their rows finish with the instance.
TEST_F(Job_Rows, LinksGoToAWindowsCloudDesktopAndTheirRowsFinish) {
  start_peer({"--windows", "1"});
  start_relay();
  start_manager();
  const fs::path src = local() / "links";
  write_file(src / "a.txt", "alpha");
  fs::create_symlink("a.txt", src / "to_a");
  fs::create_symlink("nowhere", src / "dangling");
  push_once(131, src, "INSTANCE_FINISH");
  EXPECT_EQ(read_file(remote() / "a.txt"), "alpha");
  for (const char* link : {"to_a", "dangling"}) {
    EXPECT_TRUE(fs::is_symlink(remote() / link)) << link;
    const auto row = shown(131, src)[link];
    EXPECT_EQ(row["status"], INSTANCE_FINISH) << row.dump();
    EXPECT_EQ(row["errmsg"], "") << row.dump();
  }
  EXPECT_EQ(fs::read_symlink(remote() / "to_a"), "a.txt");
}

// A push of files that keep their sizes while it runs finishes each row with that size, sent in
// full: small files sent together, a file above the group limit alone, one sent as a delta.
TEST_F(Job_Rows, APushFinishesEachRowWithTheSizeOfItsFile) {
  start_all();
  const fs::path src = local() / "settled";
  const std::map<std::string, std::string> files = {{"a.txt", "alpha"},
                                                    {"empty", ""},
                                                    {"sub/b.txt", std::string(5000, 'b')},
                                                    {"sub/delta.bin", random_bytes(2 * 1048576, 7)},
                                                    {"big.bin", random_bytes(11 * 1048576, 8)}};
  for (const auto& [rel, content] : files) write_file(src / rel, content);
  push_once(132, src, "INSTANCE_FINISH");
  const auto rows = shown(132, src);
  for (const auto& [rel, content] : files) {
    EXPECT_EQ(read_file(remote() / rel), content) << rel;
    const auto it = rows.find(rel);
    ASSERT_NE(it, rows.end()) << rel;
    EXPECT_EQ(it->second["status"], INSTANCE_FINISH) << rel;
    EXPECT_EQ(it->second["fileSize"], content.size()) << rel;
    EXPECT_EQ(it->second["currentSize"], content.size()) << rel;
  }
}

}  // namespace
