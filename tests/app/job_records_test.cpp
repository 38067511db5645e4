// Tables for the merging of real-time change records, the grouping of a batch and the hosts a
// reload accepts.
#include <gtest/gtest.h>

#include <random>

#include "error_manager.h"
#include "job.h"
#include "job_manager.h"
#include "realtime_event.h"
#include "transfer.h"

namespace {

using E = Realtime_Event;

// One row of the merge table: `in` is merged in place and must then equal `out`, order included.
// Records are written as type, path, new path and time, with a fifth value only in the row that
// checks how it is carried over.
struct Merge_Case {
  const char* name;
  std::deque<E> in;
  std::deque<E> out;
};

// In the row with fifth values 3, 7 and 5, the kept record must end with 7, the largest of them,
// not the 5 of the last record. Its time stays that of the first save.
TEST(Job_Records, MergingKeepsWhatLaterRecordsDoNotSupersede) {
  const std::vector<Merge_Case> cases = {
      {"three saves become the first", {{E::UPDATE, "a", "", 1}, {E::UPDATE, "a", "", 2}, {E::ADD, "a", "", 3}},
       {{E::UPDATE, "a", "", 1}}},
      // It stands for the later ones: taken up as late as the last of them (a look that read the file
      // before that one was taken up did not read its change).
      {"the first stands for the later saves", {{E::UPDATE, "a", "", 1, 3}, {E::UPDATE, "a", "", 2, 7}, {E::ADD, "a", "", 3, 5}},
       {{E::UPDATE, "a", "", 1, 7}}},
      {"created then removed leaves the removal", {{E::ADD, "a", "", 1}, {E::UPDATE, "a", "", 2}, {E::REMOVE, "a", "", 3}},
       {{E::REMOVE, "a", "", 3}}},
      {"removal then creation keeps both", {{E::REMOVE, "a", "", 1}, {E::ADD, "a", "", 2}},
       {{E::REMOVE, "a", "", 1}, {E::ADD, "a", "", 2}}},
      {"a rename drops earlier records of its old path",
       {{E::ADD, "a", "", 1}, {E::REMOVE, "a", "", 2}, {E::UPDATE, "b", "", 3}, {E::RENAME, "a", "c", 4}},
       {{E::UPDATE, "b", "", 3}, {E::RENAME, "a", "c", 4}}},
      {"a rename is never dropped", {{E::RENAME, "a", "b", 1}, {E::RENAME, "a", "c", 2}, {E::REMOVE, "a", "", 3}},
       {{E::RENAME, "a", "b", 1}, {E::RENAME, "a", "c", 2}, {E::REMOVE, "a", "", 3}}},
      {"a removal first in line drops nothing before it", {{E::REMOVE, "a", "", 1}}, {{E::REMOVE, "a", "", 1}}},
      {"other paths are untouched", {{E::ADD, "a", "", 1}, {E::ADD, "a/b", "", 1}, {E::REMOVE, "a/bc", "", 2}},
       {{E::ADD, "a", "", 1}, {E::ADD, "a/b", "", 1}, {E::REMOVE, "a/bc", "", 2}}},
      {"unread records of one path become the first, beside its others",
       {{E::UNREAD, "a", "", 1}, {E::UPDATE, "a", "", 2}, {E::UNREAD, "a", "", 3}, {E::REMOVE, "a", "", 4},
        {E::UNREAD, "a", "", 5}, {E::UNREAD, "b", "", 6}},
       {{E::UNREAD, "a", "", 1}, {E::REMOVE, "a", "", 4}, {E::UNREAD, "b", "", 6}}},
  };
  // Taken by value because the table is const and the merge rewrites the deque it is given.
  for (auto c : cases) {
    compact_realtime_events(c.in);
    EXPECT_EQ(c.in, c.out) << c.name;
  }
}

// The merge rules applied as they read, each record against every earlier one: the reference for
// the merge the worker runs.
std::deque<E> merged_by_the_rules(const std::deque<E>& in) {
  // Records are only marked until the end, so indexes stay valid and each pass can still compare
  // against records an earlier pass has dropped. The order of the passes is part of the rules.
  const std::size_t n = in.size();
  std::vector<bool> drop(n, false);
  auto add_or_update = [](const E& e) { return e.type == E::ADD || e.type == E::UPDATE; };
  // A rename is matched by its old path only; records of its new path stay. Earlier renames and
  // unread records survive it, and so does anything recorded after it.
  for (std::size_t i = 1; i < n; ++i)
    if (in[i].type == E::RENAME)
      for (std::size_t j = 0; j < i; ++j)
        if (in[j].type != E::RENAME && in[j].type != E::UNREAD && in[j].path == in[i].path) drop[j] = true;
  // A removal supersedes earlier saves of its path but not earlier removals: remove, add, remove
  // becomes remove, remove.
  for (std::size_t i = 1; i < n; ++i)
    if (!drop[i] && in[i].type == E::REMOVE)
      for (std::size_t j = 0; j < i; ++j)
        if (add_or_update(in[j]) && in[j].path == in[i].path) drop[j] = true;
  // Has to follow the removal pass. For add 1, remove 2, update 3 of one path, the removal has
  // already dropped 1, so 3 survives as the first save after it. Run the other way round, 1 would
  // drop 3 and then fall to the removal, and the file created again would be lost.
  for (std::size_t k = 0; k < n; ++k)
    if (!drop[k] && add_or_update(in[k]))
      for (std::size_t j = k + 1; j < n; ++j)
        if (add_or_update(in[j]) && in[j].path == in[k].path) drop[j] = true;
  // Unread records are merged only with each other, so a removal or a save between two of them
  // does not keep the later one.
  for (std::size_t k = 0; k < n; ++k)
    if (!drop[k] && in[k].type == E::UNREAD)
      for (std::size_t j = k + 1; j < n; ++j)
        if (in[j].type == E::UNREAD && in[j].path == in[k].path) drop[j] = true;
  // Survivors are copied unchanged in their original order. The fifth value is not raised here as
  // the table expects of the real merge, so sequences compared with this reference should leave it
  // alone.
  std::deque<E> out;
  for (std::size_t i = 0; i < n; ++i)
    if (!drop[i]) out.push_back(in[i]);
  return out;
}

TEST(Job_Records, MergingAgreesWithTheRulesOnRandomSequences) {
  // A fixed seed, with plain remainders instead of a library distribution, gives the same
  // sequences on every platform, so a failing round can be repeated.
  std::mt19937 rng(20260519);
  // Few paths make records collide often, and "a/b" beside "a" shows whether a folder's record
  // wrongly touches one below it.
  const std::vector<std::string> paths = {"a", "b", "c", "a/b", "d"};
  for (int round = 0; round < 3000; ++round) {
    // Gives 0 to 23 records, so the empty queue is covered too.
    const std::size_t n = rng() % 24;
    std::deque<E> in;
    for (std::size_t i = 0; i < n; ++i) {
      E e;
      // Draws types numbered 0 to 4; a type with a higher number would need a larger bound to be
      // covered.
      e.type = static_cast<std::int32_t>(rng() % 5);
      e.path = paths[rng() % paths.size()];
      // The suffix keeps a new path from equalling any drawn path, so renames onto a path in use
      // are not exercised here.
      if (e.type == E::RENAME) e.new_path = paths[rng() % paths.size()] + "~";
      // The index as time tells apart records that share type and path, which shows which of them
      // was kept.
      e.time = static_cast<std::int64_t>(i);
      in.push_back(e);
    }
    std::deque<E> merged = in;
    compact_realtime_events(merged);
    ASSERT_EQ(merged, merged_by_the_rules(in)) << "round " << round;
    // Merging what is already merged changes nothing.
    std::deque<E> again = merged;
    compact_realtime_events(again);
    ASSERT_EQ(again, merged) << "round " << round;
  }
}

// Sets nothing but the size, the one property the grouping cases vary.
libquarn::Gen_Info sized(std::uint64_t size) {
  libquarn::Gen_Info g;
  g.entry.size = size;
  return g;
}

// The rows fix when a group closes: once its sum reaches the limit, with the entry that got it
// there still included. 9 MiB is under the limit, so 2 MiB joins and the group ends at 11. An
// entry that is by itself over the limit never joins others, while one of exactly the limit may.
TEST(Job_Records, BatchGroupsStayBelowTenMebibytes) {
  constexpr std::uint64_t MiB = 1'048'576;
  constexpr std::uint64_t LIMIT = 10 * MiB;
  struct Case {
    const char* name;
    std::vector<std::uint64_t> sizes;
    // Counts of entries per group, in order; they add up to the number of sizes.
    std::vector<std::size_t> groups;
  };
  const std::vector<Case> cases = {
      {"6+6 group, the third alone", {6 * MiB, 6 * MiB, 6 * MiB}, {2, 1}},
      {"exactly the limit first goes alone", {LIMIT, 1}, {1, 1}},
      {"exactly the limit after 1 MiB joins", {MiB, LIMIT, 1}, {2, 1}},
      {"a larger entry ends the group before it", {MiB, MiB, LIMIT + 1, MiB}, {2, 1, 1}},
      {"small files travel together", {1, 2, 3, 4}, {4}},
      {"the entry that passes the limit is the last", {9 * MiB, 2 * MiB, 1}, {2, 1}},
  };
  for (const auto& c : cases) {
    std::vector<libquarn::Gen_Info> entries;
    for (auto s : c.sizes) entries.push_back(sized(s));
    std::vector<std::size_t> groups;
    // `t` is the first entry of the next group and advances by the size of the group just found,
    // hence no step in the loop header.
    for (std::size_t t = 0; t < entries.size();) {
      const std::size_t n = Transfer::group_size(entries, t);
      // Has to stop the test, since a group of zero entries would never advance `t` and the loop
      // would not end.
      ASSERT_GT(n, 0u) << c.name;
      groups.push_back(n);
      t += n;
    }
    EXPECT_EQ(groups, c.groups) << c.name;
  }
}

// A removal is keyed by `path`, other entries by `entry.name`, which is UTF-16 and has to come out
// as the same kind of narrow string for the keys to be comparable.
TEST(Job_Records, FailuresOfRemovalsAreMatchedByTheirPath) {
  libquarn::Gen_Info removal;
  removal.type = libquarn::Gen_Type::remove;
  removal.path = "old/x.txt";
  EXPECT_EQ(Transfer::entry_key(removal), "old/x.txt");
  libquarn::Gen_Info file;
  file.type = libquarn::Gen_Type::update_file;
  file.entry.name = u"sub/y.txt";
  EXPECT_EQ(Transfer::entry_key(file), "sub/y.txt");
}

// The same number means different things on different systems, so the side that failed decides how
// it is read: by the peer's OS for the target, as a code of this machine for the source. 32 is
// thus a file in use from a Windows peer but a broken pipe here.
TEST(Job_Records, FailuresThatCanPassAreToldFromThoseThatPersist) {
  using R = libquarn::Role;
  using F = libquarn::Failure_Code;
  const auto win = libquarn::OS_Type::windows;
  const auto lin = libquarn::OS_Type::linux;
  struct Case {
    const char* name;
    R side;
    F code;
    std::int64_t native;
    libquarn::OS_Type peer;
    bool passes;
  };
  // Rows with a local failure still name a Windows peer, which proves that the peer's OS has no
  // say in them: 28 at the source is a full disk, 28 from a Windows target is not.
  const std::vector<Case> cases = {
      {"the session broke", R::source, F::network_error, 0, win, true},
      {"the session broke on a code", R::target, F::network_error, 104, lin, true},
      {"the session failed otherwise", R::source, F::unknown_failure, 0, win, true},
      {"the peer had the file in use", R::target, F::open_failure, 32, win, true},
      {"the peer's file was locked", R::target, F::write_failure, 33, win, true},
      {"the peer was busy", R::target, F::open_failure, 16 /* EBUSY */, lin, true},
      {"the peer timed out", R::target, F::write_failure, 258, win, true},
      {"the peer denied access", R::target, F::open_failure, 5, win, false},
      {"access denied here", R::source, F::open_failure, 13 /* EACCES */, win, false},
      {"the peer's path is missing", R::target, F::open_failure, 3, win, false},
      {"a folder expected, a file found", R::target, F::open_failure, 20 /* ENOTDIR */, lin, false},
      {"the peer's name exists", R::target, F::rename_failure, 183, win, false},
      {"a local 32 is a broken pipe, not a busy file", R::source, F::read_failure, 32, win, false},
      {"the peer's disk was full", R::target, F::write_failure, 28 /* ENOSPC */, lin, true},
      {"the peer's quota was full", R::target, F::write_failure, 122 /* EDQUOT */, lin, true},
      {"a Windows peer's disk was full", R::target, F::write_failure, 112, win, true},
      {"a Windows peer's disk was full on a handle", R::target, F::write_failure, 39, win, true},
      {"the disk here was full", R::source, F::write_failure, 28 /* ENOSPC */, win, true},
      {"a Linux peer's 112 is a host down, not a full disk", R::target, F::write_failure, 112, lin, false},
      {"a Windows peer's 28 is no full disk", R::target, F::write_failure, 28, win, false},
      {"no failure", R::source, F::no_failure, 0, win, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Transfer::failure_can_pass(c.side, c.code, c.native, c.peer), c.passes) << c.name;
}

TEST(Job_Records, EveryFailureHasAText) {
  using R = libquarn::Role;
  using F = libquarn::Failure_Code;
  // Without a wording of the code, a broken session says the cloud desktop cannot be reached ...
  EXPECT_EQ(Transfer::failure_text(R::source, F::network_error, 0, libquarn::OS_Type::windows), get_errmsg(0));
  // An unknown failure without a code is worded like a broken session, in line with its counting
  // as one that can pass.
  EXPECT_EQ(Transfer::failure_text(R::target, F::unknown_failure, 0, libquarn::OS_Type::windows), get_errmsg(0));
  // ... and any other failure names itself.
  EXPECT_EQ(Transfer::failure_text(R::target, F::write_failure, 987654, libquarn::OS_Type::windows),
            "write_failure (987654)");
  // With a native code of 0 the name stands alone, without a number in brackets.
  EXPECT_EQ(Transfer::failure_text(R::source, F::query_failure, 0, libquarn::OS_Type::linux), "query_failure");
  // A full disk says whose it is, the cloud desktop's (judged by its OS) or this machine's, before
  // the wording of its code.
  struct Case {
    R side;
    std::int64_t native;
    libquarn::OS_Type peer;
    // Only the start of the text is fixed; whatever follows it is left open.
    const char* begins;
  };
  const std::vector<Case> full = {
      {R::target, 28 /* ENOSPC */, libquarn::OS_Type::linux, "The cloud desktop's disk is full"},
      {R::target, 122 /* EDQUOT */, libquarn::OS_Type::linux, "The cloud desktop's disk is full"},
      {R::target, 112, libquarn::OS_Type::windows, "The cloud desktop's disk is full"},
      {R::source, 28 /* ENOSPC */, libquarn::OS_Type::windows, "This machine's disk is full"},
  };
  for (const auto& c : full) {
    const std::string text = Transfer::failure_text(c.side, F::write_failure, c.native, c.peer);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(text.rfind(c.begins, 0), 0u) << text;
    EXPECT_TRUE(Transfer::full_disk(c.side, F::write_failure, c.native, c.peer)) << text;
  }
  // 112 from a Linux peer is a host that is down, 28 from a Windows peer no full disk either.
  for (const auto& [native, peer] : {std::pair{std::int64_t(112), libquarn::OS_Type::linux},
                                     std::pair{std::int64_t(28), libquarn::OS_Type::windows}}) {
    EXPECT_FALSE(Transfer::full_disk(R::target, F::write_failure, native, peer));
    // Looks through the whole text, so neither wording of a full disk may appear anywhere in it.
    EXPECT_EQ(Transfer::failure_text(R::target, F::write_failure, native, peer).find("disk is full"),
              std::string::npos);
  }
}

TEST(Job_Records, ReloadAcceptsTheHostOfEveryCloudDesktopText) {
  // The host is the second comma-separated field, trimmed, or the whole text when it has no comma:
  // "a, b " gives "b" and "x,y,z" gives "y". The blank field of " , " adds no host.
  EXPECT_EQ(Job_Manager::accepted_hosts({"a, b ", "bare", "x,y,z", " , "}), (std::set<std::string>{"b", "bare", "y"}));
}

TEST(Job_Records, ResultNames) {
  EXPECT_STREQ(job_result_name(JOB_FINISH), "finish");
  EXPECT_STREQ(job_result_name(JOB_PATH_NOT_DIR), "path_not_dir");
  // A number without a name still yields a usable string, not a null pointer.
  EXPECT_STREQ(job_result_name(42), "unknown");
}

}  // namespace
