// The push transfer's status pass over several pages of rows, with several questions waiting for
// their answers at once: rows the peer already holds alike (same size and modification time)
// finish without being sent, the others are sent. The pass asks about the walk's rows while the
// walk is still storing them, and nothing is sent of a walk that fails. A tree pushed again sends
// nothing; pushes whose rows end at the edge of a page asked about or of a batch sent, the last row a
// folder or a file, end with every item on the peer.
#include <sys/stat.h>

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


// An instance's rows, folders' too: how many, and how many finished.
using Row_Count = std::pair<std::size_t, std::size_t>;
Row_Count rows_of(std::int32_t id) {
  Row_Count n{0, 0};
  const auto fm = File_DB::instance().get_file_manager(id);
  EXPECT_TRUE(fm && fm->each_row(std::nullopt, 1000, [&](File_Record& r) {
    ++n.first;
    n.second += r.status == File_Status::FINISH ? 1 : 0;
    return true;
  }));
  return n;
}

// A tree the peer already holds whole, pushed again: the status pass finishes every row and nothing
// is sent but the file changed since.
TEST_F(Job_E2E, ATreePushedAgainSendsOnlyWhatChanged) {
  start_all();
  const fs::path src = local() / "data";
  write_file(src / "a.txt", "alpha");
  write_file(src / "sub/b.txt", "bravo");
  write_file(src / "sub/deep/c.txt", std::string(5000, 'c'));
  write_file(src / "naïve/日本.txt", "utf-8");
  fs::create_directories(src / "empty");
  fs::create_directories(src / "holder/only");
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({115, src.string(), "D:\\x", "push", PUSH, false, {}}));
  ASSERT_TRUE(jm.start(115));
  ASSERT_TRUE(wait_until([&] { return reported(115, "INSTANCE_FINISH"); }));
  ASSERT_EQ(tree_of(remote()), tree_of(src));

  // What the peer holds as it stands: a file sent again would come under a new inode, a folder sent
  // again would take the local folder's time once more.
  std::map<std::string, ino_t> inodes;
  for (const auto& e : fs::recursive_directory_iterator(remote())) {
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    if (S_ISREG(st.st_mode)) inodes[fs::relative(e.path(), remote()).string()] = st.st_ino;
  }
  set_mtime(remote() / "empty", 1000000000, 0);
  write_file(src / "sub/b.txt", "bravo, changed");
  ASSERT_TRUE(jm.add({116, src.string(), "D:\\x", "push", PUSH, false, {}}));
  ASSERT_TRUE(jm.start(116));
  ASSERT_TRUE(wait_until([&] { return reported(116, "INSTANCE_FINISH"); }));

  EXPECT_EQ(tree_of(remote()), tree_of(src));
  for (const auto& [rel, ino] : inodes) {
    struct stat st {};
    ASSERT_EQ(::stat((remote() / rel).c_str(), &st), 0) << rel;
    if (rel != "sub/b.txt") {
      EXPECT_EQ(st.st_ino, ino) << rel << " was sent again";
    }
  }
  struct stat folder {};
  ASSERT_EQ(::stat((remote() / "empty").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mtim.tv_sec, 1000000000) << "a folder the peer held was sent again";
  EXPECT_EQ(rows_of(116), (Row_Count{tree_of(src).size(), tree_of(src).size()}));
}

// A folder the cloud desktop cannot make (the peer, an unprivileged user, may not write where it
// goes) fails its row with the peer's reason: the push ends in error, not finished.
TEST_F(Job_E2E, AFolderTheCloudDesktopCannotMakeFailsItsRow) {
  ASSERT_EQ(::chown(remote().c_str(), NOBODY, NOBODY), 0);
  fs::create_directories(remote() / "ro");  // root's: the peer may read, not write
  if (!start_peer_as_nobody()) GTEST_SKIP() << "no unprivileged user to run the peer node as (setpriv as nobody)";
  configure("", 2);  // a single attempt
  start_relay();
  start_manager();
  const fs::path src = local() / "data";
  fs::create_directories(src / "ro/new");
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({118, src.string(), "D:\\x", "push", PUSH, false, {}}));
  ASSERT_TRUE(jm.start(118));
  ASSERT_TRUE(wait_until([&] { return reported(118, "INSTANCE_ERROR") || reported(118, "INSTANCE_FINISH"); }));
  EXPECT_EQ(statuses(118).back(), "INSTANCE_ERROR");
  EXPECT_FALSE(fs::exists(remote() / "ro/new"));
  const std::map<std::string, std::string> failed = {
      {(src / "ro/new").string() + "/",
       Transfer::failure_text(libquarn::Role::target, libquarn::Failure_Code::open_failure, EACCES,
                              libquarn::OS_Type::linux)}};
  EXPECT_EQ(failed_page(118), failed);
}

// Empty folders d0000, d0001, ... and files f0000, ... at the top of `src` (the walk takes the
// files first); `then`, when given, makes what comes after them.
std::function<void(const fs::path&)> top(int files, int folders, std::function<void(const fs::path&)> then = {}) {
  return [=](const fs::path& src) {
    char name[16];
    for (int i = 0; i < files; ++i) {
      std::snprintf(name, sizeof name, "f%04d", i);
      write_file(src / name, name);
    }
    for (int i = 0; i < folders; ++i) {
      std::snprintf(name, sizeof name, "d%04d", i);
      fs::create_directories(src / name);
    }
    fs::create_directories(src);
    if (then) then(src);
  };
}

struct Push_Shape {
  const char* name;
  std::function<void(const fs::path&)> make;
};

void PrintTo(const Push_Shape& shape, std::ostream* os) { *os << shape.name; }

class Push_Shapes : public Job_E2E, public ::testing::WithParamInterface<Push_Shape> {};

// Pushes whose rows end at the edge of a page the status pass asks about (1,000 rows) or of a batch
// sent (200 rows), the last row a folder or a file, a folder sent alone in the middle of a run, and an
// ordinary tree: every item reaches the peer, and every row finishes.
TEST_P(Push_Shapes, EveryItemReachesThePeerAndEveryRowFinishes) {
  start_all();
  const fs::path src = local() / "data";
  GetParam().make(src);
  const auto here = tree_of(src);
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({117, src.string(), "D:\\x", "push", PUSH, false, {}}));
  ASSERT_TRUE(jm.start(117));
  ASSERT_TRUE(wait_until([&] { return reported(117, "INSTANCE_FINISH") || reported(117, "INSTANCE_ERROR"); }));
  EXPECT_EQ(statuses(117).back(), "INSTANCE_FINISH");
  const auto there = tree_of(remote());
  for (const auto& [rel, content] : here) {
    const auto it = there.find(rel);
    EXPECT_TRUE(it != there.end() && it->second == content) << rel << " is not on the peer as it is here";
  }
  EXPECT_EQ(there.size(), here.size());
  EXPECT_EQ(rows_of(117), (Row_Count{here.size(), here.size()}));
}

INSTANTIATE_TEST_SUITE_P(
    Pages, Push_Shapes,
    ::testing::Values(
        Push_Shape{"AnOrdinaryTree",
                   [](const fs::path& src) {
                     write_file(src / "a.txt", "alpha");
                     write_file(src / "sub/b.txt", std::string(5000, 'b'));
                     write_file(src / "sub/deep/c.bin", random_bytes(300000, 7));
                     write_file(src / "café/日本語.txt", "utf-8");
                     fs::create_directories(src / "empty");
                     fs::create_directories(src / "nested/a/b/c");
                   }},
        Push_Shape{"AFolderHoldingOneEmptyFolder", top(0, 1)},
        Push_Shape{"OneFile", top(1, 0)},
        Push_Shape{"TwoHundredAndOneEmptyFolders", top(0, 201)},
        Push_Shape{"OneThousandEmptyFolders", top(0, 1000)},
        Push_Shape{"OneThousandAndOneEmptyFolders", top(0, 1001)},
        Push_Shape{"ThreeFilesAndNineHundredAndNinetyEightEmptyFolders", top(3, 998)},
        Push_Shape{"OneThousandAndTwoEmptyFolders", top(0, 1002)},
        Push_Shape{"OneThousandAndOneFiles", top(1001, 0)},
        Push_Shape{"TwoThousandAndOneEmptyFolders", top(0, 2001)},
        Push_Shape{"TwoThousandAndOneRowsTheLastAFile",
                   top(0, 1999, [](const fs::path& src) { write_file(src / "z/last.txt", "last"); })},
        // A folder followed by a file of more than a batch's bytes goes alone, before it.
        Push_Shape{"AFolderBeforeALargeFile",
                   [](const fs::path& src) { write_file(src / "a/large.bin", random_bytes(11 * 1048576, 9)); }}),
    [](const ::testing::TestParamInfo<Push_Shape>& info) { return std::string(info.param.name); });

}  // namespace
