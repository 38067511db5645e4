// What the rows of an instance tell the user once its pushes, pulls and real-time rounds are done:
// a row is finished only for what the cloud desktop holds as it was sent, with the size that was
// sent; an item passed over is shown so, with why.
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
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

// A cloud desktop that is not Windows takes no links: a push, real time (its first pass and a link
// made later) and a pull pass them over, and each such row says so, with why, among the failed rows;
// the rest goes, and the instance finishes (after one run: a pass-over is no failure to try again).
TEST_F(Job_Rows, LinksPassedOverAreShownSoWithWhyAndTheInstanceFinishes) {
  start_all();
  const auto expect_passed_over = [&](std::int32_t id, const fs::path& root, const std::set<std::string>& links,
                                      bool pull) {
    const auto rows = shown(id, root);
    std::map<std::string, std::string> failed;
    for (const auto& [rel, row] : rows) {
      if (row["status"] == INSTANCE_FINISH) continue;
      EXPECT_EQ(row["status"], INSTANCE_ERROR) << rel << " " << row.dump();
      failed[rel] = row["errmsg"];
    }
    std::map<std::string, std::string> expected;
    for (const auto& l : links) expected[l] = Transfer::passed_over_text(pull);
    EXPECT_EQ(failed, expected);
    EXPECT_EQ(failed_page(id).size(), links.size());  // among the failed rows
  };
  EXPECT_NE(Transfer::passed_over_text(false).find("Windows"), std::string::npos);
  EXPECT_NE(Transfer::passed_over_text(true).find("Windows"), std::string::npos);

  const fs::path src = local() / "push";
  write_file(src / "a.txt", "alpha");
  write_file(src / "sub/b.txt", "beta");
  fs::create_symlink("a.txt", src / "to_a");
  fs::create_symlink("..", src / "sub/up");
  fs::create_symlink("nowhere", src / "dangling");
  push_once(133, src, "INSTANCE_FINISH");
  EXPECT_EQ(read_file(remote() / "sub/b.txt"), "beta");
  for (const char* link : {"to_a", "sub/up", "dangling"}) EXPECT_FALSE(fs::is_symlink(remote() / link)) << link;
  expect_passed_over(133, src, {"to_a", "sub/up", "dangling"}, false);
  auto& jm = Job_Manager::instance();
  // Started again, it passes them over again.
  const auto pushed = statuses(133).size();
  ASSERT_TRUE(jm.start(133));
  ASSERT_TRUE(wait_until([&] { return statuses(133).size() >= pushed + 2; }));
  EXPECT_EQ(statuses(133).back(), "INSTANCE_FINISH");
  expect_passed_over(133, src, {"to_a", "sub/up", "dangling"}, false);

  const fs::path live = local() / "live";
  write_file(live / "c.txt", "gamma");
  fs::create_symlink("c.txt", live / "to_c");
  ASSERT_TRUE(jm.add({134, live.string() + "/", "D:\\live", "rt", PUSH, true, true}));
  ASSERT_TRUE(wait_until([&] { return reported(134, "INSTANCE_FINISH") || reported(134, "INSTANCE_ERROR"); }));
  EXPECT_EQ(statuses(134).back(), "INSTANCE_FINISH");
  EXPECT_EQ(read_file(remote() / "c.txt"), "gamma");
  expect_passed_over(134, live, {"to_c"}, false);
  // A link made later, once the folder is watched.
  ASSERT_TRUE(wait_watched(live));
  const auto reports = statuses(134).size();
  fs::create_symlink("c.txt", live / "later");
  ASSERT_TRUE(wait_until([&] {
    const auto rows = shown(134, live);
    const auto later = rows.find("later");
    return later != rows.end() && later->second["status"] != INSTANCE_PENDING && statuses(134).size() > reports;
  }));
  EXPECT_EQ(statuses(134).back(), "INSTANCE_FINISH");
  EXPECT_FALSE(fs::is_symlink(remote() / "later"));
  expect_passed_over(134, live, {"to_c", "later"}, false);
  ASSERT_TRUE(jm.stop(134, true));

  // Pulled from such a cloud desktop (the whole of its folder), its links do not come either.
  write_file(remote() / "pull/r.txt", "remote");
  fs::create_symlink("r.txt", remote() / "pull/to_r");
  const fs::path dst = local() / "pulled";
  ASSERT_TRUE(jm.add({135, dst.string(), "/home/u/pull/", "pull", PULL, false, {}}));
  ASSERT_TRUE(jm.start(135));
  ASSERT_TRUE(wait_until([&] { return reported(135, "INSTANCE_FINISH") || reported(135, "INSTANCE_ERROR"); }));
  EXPECT_EQ(statuses(135), (std::vector<std::string>{"INSTANCE_RUNNING", "INSTANCE_FINISH"}));
  EXPECT_EQ(read_file(dst / "pull/pull/r.txt"), "remote");
  EXPECT_FALSE(fs::is_symlink(dst / "pull/pull/to_r"));
  expect_passed_over(135, dst / "pull", {"pull/to_r"}, true);
}

// FIFOs, sockets and devices are never synced, and get no row: neither in the first pass of real time
// (its walk skips them) nor when one is made later in the watched folder; the instance finishes.
TEST_F(Job_Rows, FifosAndSocketsGetNoRowInRealTime) {
  start_all();
  const fs::path live = local() / "special";
  write_file(live / "a.txt", "alpha");
  ASSERT_EQ(::mkfifo((live / "first_pipe").c_str(), 0600), 0);
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({137, live.string() + "/", "D:\\special", "rt", PUSH, true, true}));
  ASSERT_TRUE(wait_until([&] { return reported(137, "INSTANCE_FINISH") || reported(137, "INSTANCE_ERROR"); }));
  ASSERT_TRUE(wait_watched(live));
  const auto reports = statuses(137).size();
  ASSERT_EQ(::mkfifo((live / "pipe").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (live / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);
  write_file(live / "b.txt", "beta");  // comes after them: once it is sent, they were looked at
  ASSERT_TRUE(wait_until([&] {
    return fs::exists(remote() / "b.txt") && statuses(137).size() > reports &&
           !File_DB::instance().has(137, {File_Status::PENDING, File_Status::START});
  }));
  EXPECT_EQ(statuses(137).back(), "INSTANCE_FINISH");
  std::vector<File_Record> rows;
  ASSERT_TRUE(File_DB::instance().get_file_manager(137)->rows(0, 1000, std::nullopt, rows));
  std::set<std::string> names;
  for (const auto& r : rows) names.insert(fs::path(r.src).filename().string());
  for (const char* special : {"first_pipe", "pipe", "sock"}) {
    EXPECT_EQ(names.count(special), 0u) << special;
    EXPECT_FALSE(fs::exists(fs::symlink_status(remote() / special))) << special;
  }
  EXPECT_EQ(names.count("b.txt"), 1u);
}

// A file that grows or is cut between its listing and its send goes as it is then, and its row
// finishes with the size that went, not the one listed: among small files sent together, alone
// above the group limit, whole or as a delta.
TEST_F(Job_Rows, AFileThatChangedSizeBeforeItsSendFinishesWithTheSizeThatWent) {
  start_all();
  const fs::path src = local() / "changing";
  struct Change {
    std::string listed, sent;
  };
  const std::map<std::string, Change> files = {
      {"settled.txt", {"settled", "settled"}},
      {"grown.txt", {std::string(5000, 'g'), std::string(7000, 'G')}},
      {"cut.txt", {std::string(4000, 'c'), "c"}},
      {"emptied.txt", {"soon empty", ""}},
      {"grown_delta.bin", {random_bytes(2 * 1048576, 11), random_bytes(3 * 1048576, 12)}},
      {"cut_alone.bin", {random_bytes(11 * 1048576, 13), random_bytes(3 * 1048576, 14)}},
      {"grown_alone.bin", {random_bytes(10 * 1048576 + 1, 15), random_bytes(12 * 1048576, 16)}}};
  for (const auto& [rel, change] : files) write_file(src / rel, change.listed);
  // Once the walk has stored its rows, before anything is sent.
  std::atomic<bool> changed{false};
  Forward_Job::set_walk_hook_for_test([&](std::size_t) {
    if (!changed.exchange(true))
      for (const auto& [rel, change] : files)
        if (change.sent != change.listed) write_file(src / rel, change.sent);
    return true;
  });
  push_once(136, src, "INSTANCE_FINISH");
  ASSERT_TRUE(changed);
  const auto rows = shown(136, src);
  for (const auto& [rel, change] : files) {
    EXPECT_TRUE(read_file(remote() / rel) == change.sent) << rel;
    const auto it = rows.find(rel);
    ASSERT_NE(it, rows.end()) << rel;
    EXPECT_EQ(it->second["status"], INSTANCE_FINISH) << rel;
    EXPECT_EQ(it->second["fileSize"], change.sent.size()) << rel;
    EXPECT_EQ(it->second["currentSize"], change.sent.size()) << rel;
  }
  std::int64_t count = 0, size = 0, finished = 0;
  ASSERT_TRUE(File_DB::instance().get_summary(136, true, count, size, finished));
  EXPECT_EQ(finished, count);
  std::uint64_t sent = 0;
  for (const auto& [rel, change] : files) sent += change.sent.size();
  EXPECT_EQ(size, static_cast<std::int64_t>(sent));
}

}  // namespace
