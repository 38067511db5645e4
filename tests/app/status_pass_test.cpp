// The push transfer's status pass over several pages of rows, with several questions waiting for
// their answers at once: rows the peer already holds alike (same size and modification time)
// finish without being sent, the others are sent. The pass asks about the walk's rows while the
// walk is still storing them, and nothing is sent of a walk that fails.
#include "job_e2e_fixture.h"

namespace {

using namespace job_test;

TEST_F(Job_E2E, StatusPassOverManyPagesFinishesWhatThePeerHoldsAlike) {
  start_all();
  const fs::path src = local() / "data";
  // 3,300 files in 33 folders: more than three pages of 1,000 rows, the last one short. The peer
  // holds most of them with other content but the same size and time: those must not be sent.
  constexpr int FOLDERS = 33, PER_FOLDER = 100;
  int alike = 0, sent = 0;
  for (int d = 0; d < FOLDERS; ++d) {
    for (int f = 0; f < PER_FOLDER; ++f) {
      const std::string rel = "d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt";
      const std::string content = "local " + rel + std::string(std::size_t(f), 'x');
      write_file(src / rel, content);
      set_mtime(src / rel, 1700000000 + d, f * 1000);
      if ((d * PER_FOLDER + f) % 17 == 0) {
        ++sent;  // not on the peer
        continue;
      }
      ++alike;
      write_file(remote() / rel, std::string(content.size(), 'R'));
      set_mtime(remote() / rel, 1700000000 + d, f * 1000);
    }
  }

  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({111, src.string(), "D:\\x", "push", PUSH, false, {}}));
  ASSERT_TRUE(jm.start(111));
  ASSERT_TRUE(wait_until([&] { return reported(111, "INSTANCE_FINISH"); }, 60s));

  int kept = 0, written = 0;
  for (int d = 0; d < FOLDERS; ++d) {
    for (int f = 0; f < PER_FOLDER; ++f) {
      const std::string rel = "d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt";
      const std::string there = read_file(remote() / rel);
      if (there == read_file(src / rel))
        ++written;
      else if (there == std::string(there.size(), 'R'))
        ++kept;
    }
  }
  EXPECT_EQ(kept, alike) << "files the peer held alike were sent again";
  EXPECT_EQ(written, sent);
  std::vector<File_Record> rows;
  ASSERT_TRUE(File_DB::instance().list_files(111, {File_Status::PENDING, File_Status::FAIL}, 10, 0, rows));
  EXPECT_TRUE(rows.empty());
}

// `count` files in folders of 100; the peer holds alike every one but each 17th.
struct Tree {
  std::vector<std::string> alike, missing;
};

Tree make_tree(const fs::path& src, const fs::path& remote, int count) {
  Tree t;
  for (int i = 0; i < count; ++i) {
    const std::string rel = "d" + std::to_string(i / 100) + "/f" + std::to_string(i % 100) + ".txt";
    const std::string content = "local " + rel;
    write_file(src / rel, content);
    set_mtime(src / rel, 1700000000 + i, 0);
    if (i % 17 == 0) {
      t.missing.push_back(rel);
      continue;
    }
    t.alike.push_back(rel);
    write_file(remote / rel, std::string(content.size(), 'R'));
    set_mtime(remote / rel, 1700000000 + i, 0);
  }
  return t;
}

struct Walk_Hook_Reset {
  ~Walk_Hook_Reset() { Forward_Job::set_walk_hook_for_test({}); }
};

TEST_F(Job_E2E, TheStatusPassAsksWhileTheWalkIsStillStoring) {
  start_all();
  const fs::path src = local() / "data";
  const Tree tree = make_tree(src, remote(), 2500);
  Walk_Hook_Reset reset;
  // The walk holds after its first batch until the peer's answer about that batch is in: the rows
  // the peer holds alike are finished while the rest of the tree is not yet stored.
  std::atomic<bool> answered_early{false};
  Forward_Job::set_walk_hook_for_test([&](std::size_t stored) {
    if (stored > 1000) return true;
    answered_early = wait_until(
        [&] {
          std::vector<File_Record> rows;
          return File_DB::instance().list_files(112, {File_Status::FINISH}, 10, 0, rows) && !rows.empty();
        },
        60s);
    return true;
  });
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({112, src.string(), "D:\\x", "push", PUSH, false, {}}));
  ASSERT_TRUE(jm.start(112));
  ASSERT_TRUE(wait_until([&] { return reported(112, "INSTANCE_FINISH"); }, 120s));
  EXPECT_TRUE(answered_early) << "no status answer came before the walk ended";
  // Rows stored after the first questions were asked about too: what the peer held stays.
  for (const auto& rel : tree.alike) ASSERT_EQ(read_file(remote() / rel), std::string(read_file(src / rel).size(), 'R')) << rel;
  for (const auto& rel : tree.missing) ASSERT_EQ(read_file(remote() / rel), read_file(src / rel)) << rel;
}

TEST_F(Job_E2E, NothingIsSentOfAWalkThatFails) {
  start_all();
  const fs::path src = local() / "data";
  const Tree tree = make_tree(src, remote(), 2500);
  Walk_Hook_Reset reset;
  Forward_Job::set_walk_hook_for_test([](std::size_t stored) { return stored < 2000; });
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({113, src.string(), "D:\\x", "push", PUSH, false, {}}));
  ASSERT_TRUE(jm.start(113));
  ASSERT_TRUE(wait_until([&] { return reported(113, "INSTANCE_ERROR"); }, 120s));
  for (const auto& rel : tree.missing) EXPECT_FALSE(fs::exists(remote() / rel)) << rel;
}

}  // namespace
