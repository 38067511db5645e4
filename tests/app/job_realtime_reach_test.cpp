// What real time must reach besides the change it was told of: a folder it could not read at first,
// once it can (its mode changed, a round that retries failed rows, a start again, a restart), and
// each name of a file with more than one name when the file is written through one of them. Beside
// them the flows they border on: a push of a folder made readable later, a file with one name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../support/permission_checks.h"
#include "job_e2e_fixture.h"

namespace {

using namespace job_test;

class Job_Realtime_Reach : public Job_E2E {
protected:
  static std::string root_of(const fs::path& p) { return p.string() + "/"; }

  static void append(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::app) << text;
  }

  // What the first pass shows for a folder that it could not list.
  static std::string unread_text() {
    return Transfer::failure_text(libquarn::Role::source, libquarn::Failure_Code::query_failure, EACCES,
                                  libquarn::OS_Type::unknown);
  }

  // The items of a folder that cannot be read at first: two files, one a level down.
  static void write_locked(const fs::path& locked, const std::string& p, fs::perms closed = fs::perms::none) {
    write_file(locked / (p + "in.txt"), "in");
    write_file(locked / "deep" / (p + "d.txt"), "d");
    fs::permissions(locked, closed);
  }
  bool peer_holds_locked(const std::string& p) {
    return read_file(remote() / (p + "locked") / (p + "in.txt")) == "in" &&
           read_file(remote() / (p + "locked") / "deep" / (p + "d.txt")) == "d";
  }

  // The items the file page shows failed beside another row of theirs: a failure that outlived a
  // later change of its item.
  static std::vector<std::string> failed_beside_another_row(std::int32_t id) {
    std::vector<File_Record> rows;
    EXPECT_TRUE(File_DB::instance().list_files(id, {}, 100'000, 0, rows));
    std::multiset<std::string> shown;
    for (const auto& r : rows) shown.insert(r.src);
    std::vector<std::string> out;
    for (const auto& r : rows)
      if (r.status == File_Status::FAIL && shown.count(r.src) > 1) out.push_back(r.src);
    return out;
  }
  // Runs `command` as root would (a command is given back every capability as it starts).
  static bool as_root(const std::string& command) { return std::system(command.c_str()) == 0; }
  // Whether a folder `rel` (relative to the watched folder) or anything below it: what a hold keeps.
  static bool at_or_below(const std::string& path, const std::string& rel) {
    return path == rel || path.rfind(rel + "/", 0) == 0;
  }
  // The inode of each file below the peer's folder `top`: a file sent again comes under a new one.
  std::map<std::string, ino_t> peer_inodes(const fs::path& top) {
    std::map<std::string, ino_t> out;
    for (const auto& e : fs::recursive_directory_iterator(top)) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
        out[fs::relative(e.path(), remote()).string()] = st.st_ino;
    }
    return out;
  }
};

// A folder this machine may not read, made readable once the instance ended in error: a push started
// again sends it whole; a real-time instance started anew (a restart) lists it as any folder. Each
// ends finished with no failed row left.
TEST_F(Job_Realtime_Reach, AFolderMadeReadableIsSentByAPushStartedAgainAndByARestart) {
  // The job workers and the real-time worker start from this thread and are held to permissions as it is.
  test_support::Permission_Checks checks;
  if (!checks.apply()) GTEST_SKIP() << "permissions do not apply here: root could not leave CAP_DAC_OVERRIDE";
  configure("", 3);  // two attempts
  start_all();
  auto& jm = Job_Manager::instance();
  for (const bool realtime : {false, true}) {
    const std::string p = realtime ? "rt" : "push";
    SCOPED_TRACE(p);
    const std::int32_t id = realtime ? 761 : 760;
    const fs::path src = local() / p;
    write_file(src / (p + "a.txt"), "a");
    write_locked(src / (p + "locked"), p);
    const Job_Params params{id, src.string() + (realtime ? "/" : ""), "D:\\x", p, PUSH, realtime, true};
    ASSERT_TRUE(jm.add(params));
    if (!realtime) {
      ASSERT_TRUE(jm.start(id));
    }
    const bool ended = wait_until([&] { return reported(id, "INSTANCE_ERROR"); });
    const auto shown = failed_page(id);
    fs::permissions(src / (p + "locked"), fs::perms::owner_all);
    ASSERT_TRUE(ended) << nlohmann::json(statuses(id)).dump();
    EXPECT_EQ(shown.count((src / (p + "locked")).string() + "/"), 1u) << nlohmann::json(shown).dump();
    EXPECT_EQ(read_file(remote() / (p + "a.txt")), "a");
    EXPECT_FALSE(peer_holds_locked(p));

    const auto finishes = count_reported(id, "INSTANCE_FINISH");
    if (realtime) {
      ASSERT_TRUE(jm.stop(id, true));
      ASSERT_TRUE(jm.add(params));
    } else {
      ASSERT_TRUE(jm.start(id));
    }
    ASSERT_TRUE(wait_until([&] { return count_reported(id, "INSTANCE_FINISH") > finishes; }))
        << nlohmann::json(statuses(id)).dump();
    EXPECT_TRUE(peer_holds_locked(p));
    EXPECT_TRUE(failed_page(id).empty()) << nlohmann::json(failed_page(id)).dump();
    if (realtime) {
      ASSERT_TRUE(jm.stop(id, true));
    }
  }
}

// Real time writes a change to a file with one name through to the peer, and a restart sends every
// name of a file with more than one.
TEST_F(Job_Realtime_Reach, AnAppendReachesAFileWithOneNameAndARestartEveryNameOfALinkedFile) {
  start_all();
  auto& jm = Job_Manager::instance();
  const fs::path root = local() / "names";
  write_file(root / "single.txt", "single");
  write_file(root / "a/one", std::string(100, 'o'));
  fs::create_directories(root / "b");
  fs::create_hard_link(root / "a/one", root / "a/two");
  fs::create_hard_link(root / "a/one", root / "b/three");
  const Job_Params params{762, root_of(root), "D:\\names", "names", PUSH, true, true};
  ASSERT_TRUE(jm.add(params));
  ASSERT_TRUE(wait_until([&] {
    return read_file(remote() / "single.txt") == "single" && read_file(remote() / "b/three") == std::string(100, 'o');
  }));
  ASSERT_TRUE(wait_watched(root));

  append(root / "single.txt", " and more");
  ASSERT_TRUE(wait_until([&] { return read_file(remote() / "single.txt") == "single and more"; }));

  const std::string now = std::string(100, 'o') + std::string(100, 'x');
  append(root / "a/one", std::string(100, 'x'));
  ASSERT_TRUE(wait_until([&] { return read_file(remote() / "a/one") == now; }));
  ASSERT_TRUE(jm.stop(params.id, true));
  ASSERT_TRUE(jm.add(params));
  EXPECT_TRUE(wait_until([&] {
    return read_file(remote() / "a/two") == now && read_file(remote() / "b/three") == now;
  })) << read_file(remote() / "a/two").size() << " " << read_file(remote() / "b/three").size();
  ASSERT_TRUE(jm.stop(params.id, true));
}

// A folder real time could not read at its first pass fails its row, and is looked at again once
// it may be read: when its mode changes (the folder, and what it holds, are then watched too); when
// the instance is stopped meanwhile and started again (started while it still may not be read, its
// row still fails); and, where the change of its mode is not seen, at a round that retries failed
// rows. So is one moved in while the instance runs, whose row failed as it was sent (at such a
// round). The instance reports itself finished only once the folder and all it holds are on the
// peer, and no failed row is left.
TEST_F(Job_Realtime_Reach, AFolderMadeReadableIsLookedAtAgainInRealTime) {
  test_support::Permission_Checks checks;
  if (!checks.apply()) GTEST_SKIP() << "permissions do not apply here: root could not leave CAP_DAC_OVERRIDE";
  start_all();
  auto& jm = Job_Manager::instance();
  enum class When { mode_changed, started_again, retry_round, moved_in };
  struct Case {
    const char* name;  // also the prefix of its items
    std::int32_t id;
    When when;
  };
  for (const Case& c : {Case{"live", 763, When::mode_changed}, Case{"again", 764, When::started_again},
                        Case{"round", 765, When::retry_round}, Case{"moved", 768, When::moved_in}}) {
    SCOPED_TRACE(c.name);
    const std::string p = c.name;
    const fs::path root = local() / p;
    const fs::path locked = root / (p + "locked");
    const bool moved_in = c.when == When::moved_in;
    write_file(root / (p + "a.txt"), "a");
    // One moved in may not be read, but may be written: a folder is moved to another folder through
    // its ".." entry.
    if (moved_in)
      write_locked(local() / (p + "locked"), p, fs::perms::owner_write | fs::perms::owner_exec);
    else
      write_locked(locked, p);
    // Where the change of its mode or a start again must bring it, the rounds that retry failed rows
    // come too late to.
    const bool rounds = c.when == When::retry_round || moved_in;
    Transfer::set_waits_for_test({50, 300, rounds ? 200u : 600'000u, rounds ? 400u : 600'000u});
    // Where the change of its mode must not be seen, every change at or below the folder stays queued.
    std::optional<Hooked> hooked;
    if (c.when == When::retry_round) {
      const std::string held = p + "locked";
      hooked.emplace(Realtime_Worker::Hooks{[held](std::int32_t, const Realtime_Event& e) {
        return e.path == held || e.path.rfind(held + "/", 0) == 0;
      }});
    }
    ASSERT_TRUE(jm.add({c.id, root_of(root), "D:\\x", p, PUSH, true, true}));
    if (moved_in) {
      ASSERT_TRUE(wait_until([&] { return reported(c.id, "INSTANCE_FINISH"); }));
      ASSERT_TRUE(wait_watched(root));
      fs::rename(local() / (p + "locked"), locked);
    }
    const bool failed = wait_until([&] { return reported(c.id, "INSTANCE_ERROR"); });
    const auto shown = failed_page(c.id);
    if (!failed || c.when != When::started_again) fs::permissions(locked, fs::perms::owner_all);
    ASSERT_TRUE(failed) << nlohmann::json(statuses(c.id)).dump();
    // The walk could not list it; the one moved in could not be opened as it was sent.
    const std::string why = moved_in ? Transfer::failure_text(libquarn::Role::source, libquarn::Failure_Code::open_failure,
                                                              EACCES, libquarn::OS_Type::unknown)
                                     : unread_text();
    EXPECT_EQ(shown, (std::map<std::string, std::string>{{locked.string() + "/", why}}));
    EXPECT_EQ(read_file(remote() / (p + "a.txt")), "a");

    const auto finishes = count_reported(c.id, "INSTANCE_FINISH");
    if (c.when == When::started_again) {
      // Started again while it still may not be read: its row still fails, and nothing of it goes.
      for (const bool readable : {false, true}) {
        const auto stops = count_reported(c.id, "INSTANCE_STOP");
        ASSERT_TRUE(jm.stop(c.id, false));
        ASSERT_TRUE(wait_until([&] { return count_reported(c.id, "INSTANCE_STOP") > stops; }));
        if (readable) fs::permissions(locked, fs::perms::owner_all);
        const auto errors = count_reported(c.id, "INSTANCE_ERROR");
        ASSERT_TRUE(jm.start(c.id));
        if (readable) break;
        ASSERT_TRUE(wait_until([&] { return count_reported(c.id, "INSTANCE_ERROR") > errors; }))
            << nlohmann::json(statuses(c.id)).dump();
        EXPECT_EQ(failed_page(c.id), shown);
        EXPECT_FALSE(fs::exists(remote() / (p + "locked") / (p + "in.txt")));
      }
    }
    ASSERT_TRUE(wait_until([&] { return count_reported(c.id, "INSTANCE_FINISH") > finishes; }))
        << nlohmann::json(statuses(c.id)).dump() << nlohmann::json(failed_page(c.id)).dump();
    // Finished means the peer holds it all.
    EXPECT_TRUE(peer_holds_locked(p));
    EXPECT_TRUE(failed_page(c.id).empty()) << nlohmann::json(failed_page(c.id)).dump();
    if (c.when != When::retry_round) {
      // Watched now: what is written in it afterwards goes too.
      write_file(locked / (p + "later.txt"), "later");
      EXPECT_TRUE(wait_until([&] { return read_file(remote() / (p + "locked") / (p + "later.txt")) == "later"; }));
    }
    hooked.reset();
    ASSERT_TRUE(jm.stop(c.id, true));
  }
}

// A change written through one name of a file reaches each of its names in the watched folder: those
// the first pass listed, one made while the instance runs, one renamed or whose folder was. The file
// with one name beside them is sent as before.
TEST_F(Job_Realtime_Reach, AChangeToAFileReachesEachOfItsNames) {
  start_all();
  auto& jm = Job_Manager::instance();
  const fs::path root = local() / "links";
  write_file(root / "a/one", std::string(100, 'o'));
  fs::create_directories(root / "b");
  fs::create_hard_link(root / "a/one", root / "a/two");
  fs::create_hard_link(root / "a/one", root / "b/three");
  write_file(root / "single.txt", "single");
  ASSERT_TRUE(jm.add({766, root_of(root), "D:\\links", "links", PUSH, true, true}));
  ASSERT_TRUE(wait_until([&] { return read_file(remote() / "b/three") == std::string(100, 'o'); }));
  ASSERT_TRUE(wait_watched(root));
  const auto each_name_holds = [&](const std::string& text, std::vector<std::string> names) {
    return wait_until([&] {
      for (const auto& n : names)
        if (read_file(remote() / n) != text) return false;
      return true;
    });
  };

  std::string now = std::string(100, 'o') + std::string(100, 'x');
  append(root / "a/one", std::string(100, 'x'));
  append(root / "single.txt", " and more");
  EXPECT_TRUE(each_name_holds(now, {"a/one", "a/two", "b/three"}))
      << read_file(remote() / "a/two").size() << " " << read_file(remote() / "b/three").size();
  EXPECT_TRUE(each_name_holds("single and more", {"single.txt"}));

  // A name made while it runs, and a write through another name than the first.
  fs::create_directories(root / "c");
  fs::create_hard_link(root / "a/one", root / "c/four");
  ASSERT_TRUE(each_name_holds(now, {"c/four"}));
  now += "y";
  append(root / "b/three", "y");
  EXPECT_TRUE(each_name_holds(now, {"a/one", "a/two", "b/three", "c/four"}));
  // A folder holding a name renamed, and a name renamed itself: each is followed to where it is now.
  fs::rename(root / "b", root / "b2");
  fs::rename(root / "c/four", root / "c/five");
  ASSERT_TRUE(each_name_holds(now, {"b2/three", "c/five"}));
  now += "z";
  append(root / "a/two", "z");
  EXPECT_TRUE(each_name_holds(now, {"a/one", "a/two", "b2/three", "c/five"}));
  EXPECT_TRUE(wait_until([&] { return reported(766, "INSTANCE_FINISH") && failed_page(766).empty(); }));
  ASSERT_TRUE(jm.stop(766, true));
}

// A name of a written file that cannot be looked at (its folder may not be read now) is not sent:
// its row fails with why; the other names go.
TEST_F(Job_Realtime_Reach, ANameThatCannotBeFollowedSaysSoOnItsRow) {
  test_support::Permission_Checks checks;
  if (!checks.apply()) GTEST_SKIP() << "permissions do not apply here: root could not leave CAP_DAC_OVERRIDE";
  start_all();
  auto& jm = Job_Manager::instance();
  const fs::path root = local() / "closed";
  write_file(root / "a/one", "one");
  fs::create_directories(root / "b");
  fs::create_directories(root / "c");
  fs::create_hard_link(root / "a/one", root / "b/two");
  fs::create_hard_link(root / "a/one", root / "c/three");
  ASSERT_TRUE(jm.add({767, root_of(root), "D:\\closed", "closed", PUSH, true, true}));
  ASSERT_TRUE(wait_until([&] { return read_file(remote() / "c/three") == "one"; }));
  ASSERT_TRUE(wait_watched(root));

  fs::permissions(root / "c", fs::perms::none);
  append(root / "a/one", " more");
  const bool sent = wait_until([&] { return read_file(remote() / "b/two") == "one more"; });
  const bool told = wait_until([&] { return !failed_page(767).empty(); });
  const auto shown = failed_page(767);
  fs::permissions(root / "c", fs::perms::owner_all);
  EXPECT_TRUE(sent);
  ASSERT_TRUE(told);
  EXPECT_EQ(shown, (std::map<std::string, std::string>{{(root / "c/three").string(), unread_text()}}));
  EXPECT_EQ(read_file(remote() / "a/one"), "one more");
  EXPECT_EQ(read_file(remote() / "c/three"), "one");
  ASSERT_TRUE(jm.stop(767, true));
}

}  // namespace

namespace {

using namespace job_test;

class Job_Realtime_Again : public Job_Realtime_Reach {};

// A folder already sent that this machine may no longer enter (its mode, or another account's folder
// now) while changes come inside it: a file made, one written, one removed. Each fails its row with
// why (unknown, not gone), and the instance reports an error. Once the folder may be entered again each
// change goes as the folder then holds it: when its mode or owner changes, at a round that retries
// failed rows (where the change of its mode is not seen), when the instance is started again, and at a
// restart. The instance then finishes with no failed row left and each item shown once.
TEST_F(Job_Realtime_Again, AChangeInAFolderThatCannotBeEnteredIsSentOnceItCanBe) {
  test_support::Permission_Checks checks;
  if (!checks.apply()) GTEST_SKIP() << "permissions do not apply here: root could not leave CAP_DAC_OVERRIDE";
  start_all();
  auto& jm = Job_Manager::instance();
  enum class When { mode_changed, owner_changed, retry_round, started_again, restarted };
  struct Case {
    const char* name;
    std::int32_t id;
    When when;
  };
  for (const Case& c : {Case{"mode", 770, When::mode_changed}, Case{"owner", 771, When::owner_changed},
                        Case{"round", 772, When::retry_round}, Case{"again", 773, When::started_again},
                        Case{"restart", 774, When::restarted}}) {
    SCOPED_TRACE(c.name);
    const std::string p = c.name;
    const fs::path root = local() / p;
    const std::string held = p + "locked";
    const fs::path locked = root / held;
    write_file(root / "a.txt", "a");
    write_file(locked / "old.txt", "old");
    write_file(locked / "gone.txt", "gone");
    write_file(locked / "keep.txt", "keep");
    const bool rounds = c.when == When::retry_round;
    Transfer::set_waits_for_test({50, 300, rounds ? 200u : 600'000u, rounds ? 400u : 600'000u});
    // 1: every change at or below the folder waits; 2: only the folder's own (its mode, its owner),
    // where what must bring it is not that change.
    std::atomic<int> hold{0};
    Hooked hooked(Realtime_Worker::Hooks{[&hold, held](std::int32_t, const Realtime_Event& e) {
      return (hold == 1 && at_or_below(e.path, held)) || (hold == 2 && e.path == held);
    }});
    const Job_Params params{c.id, root_of(root), "D:\\x", p, PUSH, true, true};
    ASSERT_TRUE(jm.add(params));
    ASSERT_TRUE(wait_until([&] { return reported(c.id, "INSTANCE_FINISH"); }));
    ASSERT_EQ(read_file(remote() / held / "gone.txt"), "gone");
    ASSERT_TRUE(wait_watched(root));

    // The changes are seen only once the folder may not be entered, as when another account makes them.
    hold = 1;
    write_file(locked / "new.txt", "new");
    append(locked / "old.txt", " more");
    fs::remove(locked / "gone.txt");
    if (c.when == When::owner_changed) {
      ASSERT_EQ(::chown(locked.c_str(), NOBODY, NOBODY), 0);
      fs::permissions(locked, fs::perms::owner_all);
    } else {
      fs::permissions(locked, fs::perms::none);
    }
    hold = c.when == When::retry_round || c.when == When::started_again ? 2 : 0;
    const std::string why = unread_text();
    const std::map<std::string, std::string> told{
        {(locked / "new.txt").string(), why}, {(locked / "old.txt").string(), why}, {(locked / "gone.txt").string(), why}};
    const bool failed = wait_until([&] { return reported(c.id, "INSTANCE_ERROR") && failed_page(c.id) == told; });
    const auto shown = failed_page(c.id);
    const auto finishes = count_reported(c.id, "INSTANCE_FINISH");
    const auto open = [&] {
      if (c.when == When::owner_changed) {
        ASSERT_EQ(::chown(locked.c_str(), 0, 0), 0);
      } else {
        fs::permissions(locked, fs::perms::owner_all);
      }
    };
    if (!failed) open();
    ASSERT_TRUE(failed) << nlohmann::json(shown).dump() << nlohmann::json(statuses(c.id)).dump();
    // Nothing of them went, nothing the peer holds went away.
    EXPECT_EQ(read_file(remote() / held / "old.txt"), "old");
    EXPECT_EQ(read_file(remote() / held / "gone.txt"), "gone");
    EXPECT_FALSE(fs::exists(remote() / held / "new.txt"));

    if (c.when == When::started_again) {
      const auto stops = count_reported(c.id, "INSTANCE_STOP");
      ASSERT_TRUE(jm.stop(c.id, false));
      ASSERT_TRUE(wait_until([&] { return count_reported(c.id, "INSTANCE_STOP") > stops; }));
      open();
      ASSERT_TRUE(jm.start(c.id));
    } else if (c.when == When::restarted) {
      ASSERT_TRUE(jm.stop(c.id, true));
      open();
      ASSERT_TRUE(jm.add(params));
    } else {
      open();
    }
    EXPECT_TRUE(wait_until([&] {
      return count_reported(c.id, "INSTANCE_FINISH") > finishes && failed_page(c.id).empty() &&
             read_file(remote() / held / "new.txt") == "new";
    })) << nlohmann::json(failed_page(c.id)).dump() << nlohmann::json(statuses(c.id)).dump();
    EXPECT_EQ(read_file(remote() / held / "old.txt"), "old more");
    EXPECT_FALSE(fs::exists(remote() / held / "gone.txt"));
    EXPECT_EQ(read_file(remote() / held / "keep.txt"), "keep");
    EXPECT_EQ(failed_beside_another_row(c.id), std::vector<std::string>{});
    hold = 0;
    ASSERT_TRUE(jm.stop(c.id, true));
  }
}

// A file that could not be read as its change was sent (written with no mode, or made another
// account's) fails its row with why. Once that passes (its mode given back, or the file removed), the
// next change of it goes, and its failure ends with that: the page shows the file once, and the
// instance finishes. A file still unreadable keeps its failed row, shown once.
TEST_F(Job_Realtime_Again, AFailedRowEndsWithItsItemsLaterChange) {
  test_support::Permission_Checks checks;
  if (!checks.apply()) GTEST_SKIP() << "permissions do not apply here: root could not leave CAP_DAC_OVERRIDE";
  start_all();
  auto& jm = Job_Manager::instance();
  // Where removals are not followed, a file removed is no change sent: its failure ends at a round that
  // retries failed rows, where it is found gone.
  for (const bool follow_delete : {true, false}) {
    SCOPED_TRACE(follow_delete ? "removals followed" : "removals not followed");
    const std::string p = follow_delete ? "later" : "kept";
    const std::int32_t id = follow_delete ? 775 : 778;
    const fs::path root = local() / p;
    write_file(root / "a.txt", "a");
    ASSERT_TRUE(jm.add({id, root_of(root), "D:\\" + p, p, PUSH, true, follow_delete}));
    ASSERT_TRUE(wait_until([&] { return reported(id, "INSTANCE_FINISH"); }));
    ASSERT_TRUE(wait_watched(root));

    // Written with no mode: made so, its one descriptor may write it all the same.
    for (const char* name : {"chmod.txt", "rm.txt", "chown.txt", "stays.txt"}) {
      const int fd = ::open((root / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0);
      ASSERT_GE(fd, 0) << name;
      ASSERT_EQ(::write(fd, name, 4), 4);
      ::close(fd);
    }
    ASSERT_EQ(::chown((root / "chown.txt").c_str(), NOBODY, NOBODY), 0);
    fs::permissions(root / "chown.txt", fs::perms::owner_read | fs::perms::owner_write);
    // Each fails with why (the sender tells how it could not read it).
    const auto failed_names = [&] {
      std::set<std::string> names;
      for (const auto& [src, why] : failed_page(id)) names.insert(why.empty() ? "" : fs::path(src).filename().string());
      return names;
    };
    ASSERT_TRUE(wait_until([&] {
      return reported(id, "INSTANCE_ERROR") &&
             failed_names() == std::set<std::string>{"chmod.txt", "rm.txt", "chown.txt", "stays.txt"};
    })) << nlohmann::json(failed_page(id)).dump();

    const auto finishes = count_reported(id, "INSTANCE_FINISH");
    fs::permissions(root / "chmod.txt", fs::perms::owner_read | fs::perms::owner_write);
    fs::remove(root / "rm.txt");
    ASSERT_EQ(::chown((root / "chown.txt").c_str(), 0, 0), 0);
    // Still an error, for the one still unreadable; then finished once it is gone too.
    EXPECT_TRUE(wait_until([&] {
      return read_file(remote() / "chmod.txt") == "chmo" && read_file(remote() / "chown.txt") == "chow" &&
             failed_names() == std::set<std::string>{"stays.txt"};
    })) << nlohmann::json(failed_page(id)).dump();
    EXPECT_EQ(failed_beside_another_row(id), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(remote() / "rm.txt"));
    EXPECT_EQ(count_reported(id, "INSTANCE_FINISH"), finishes);
    fs::remove(root / "stays.txt");
    EXPECT_TRUE(wait_until([&] { return count_reported(id, "INSTANCE_FINISH") > finishes && failed_page(id).empty(); }))
        << nlohmann::json(failed_page(id)).dump() << nlohmann::json(statuses(id)).dump();
    EXPECT_EQ(failed_beside_another_row(id), std::vector<std::string>{});
    ASSERT_TRUE(jm.stop(id, true));
    fs::remove_all(remote());
    fs::create_directories(remote());
  }
}

// A folder the cloud desktop holds already, that this machine cannot read when real time starts
// (a restart) and can later: what it holds is compared with the cloud desktop as a push's status pass
// compares, and only what differs goes. So also where a round that retries failed rows reads it before
// the monitor's word of what it holds (its items told as made) comes through. The same folder readable
// at the restart costs the same.
TEST_F(Job_Realtime_Again, AFolderReadAgainSendsOnlyWhatDiffers) {
  test_support::Permission_Checks checks;
  if (!checks.apply()) GTEST_SKIP() << "permissions do not apply here: root could not leave CAP_DAC_OVERRIDE";
  start_all();
  auto& jm = Job_Manager::instance();
  enum class Then { readable, mode_changed, round_first };
  struct Case {
    const char* name;
    std::int32_t id;
    Then then;
  };
  for (const Case& c : {Case{"open", 776, Then::readable}, Case{"shut", 777, Then::mode_changed},
                        Case{"round", 784, Then::round_first}}) {
    SCOPED_TRACE(c.name);
    const std::string p = c.name;
    const fs::path root = local() / p;
    const fs::path folder = root / "folder";
    for (int i = 0; i < 20; ++i) write_file(folder / ("f" + std::to_string(i)), random_bytes(65'536, i));
    write_file(folder / "deep/d.txt", "d");
    write_file(root / "a.txt", "a");
    const bool round_first = c.then == Then::round_first;
    Transfer::set_waits_for_test({50, 300, round_first ? 200u : 600'000u, round_first ? 400u : 600'000u});
    // What the monitor tells at or below the folder waits, while held, until the folder was read (its
    // failed row went): it comes right after that read, the transfer still running.
    std::atomic<bool> hold{false};
    Hooked hooked(Realtime_Worker::Hooks{[&hold, id = c.id](std::int32_t, const Realtime_Event& e) {
      return hold && at_or_below(e.path, "folder") && !failed_page(id).empty();
    }});
    const Job_Params params{c.id, root_of(root), "D:\\" + p, p, PUSH, true, true};
    ASSERT_TRUE(jm.add(params));
    ASSERT_TRUE(wait_until([&] { return reported(c.id, "INSTANCE_FINISH"); }));
    ASSERT_EQ(tree_of(remote() / "folder"), tree_of(folder));
    const auto before = peer_inodes(remote() / "folder");
    ASSERT_TRUE(jm.stop(c.id, true));

    // One file differs; the rest is as the peer holds it.
    write_file(folder / "f0", "changed");
    if (c.then != Then::readable) fs::permissions(folder, fs::perms::none);
    const auto finishes = count_reported(c.id, "INSTANCE_FINISH");
    hold = round_first;
    ASSERT_TRUE(jm.add(params));
    if (c.then != Then::readable) {
      const bool failed = wait_until([&] { return reported(c.id, "INSTANCE_ERROR") && !failed_page(c.id).empty(); });
      // Unknown, not gone: the peer keeps all of it.
      const auto held = tree_of(remote() / "folder");
      fs::permissions(folder, fs::perms::owner_all);
      ASSERT_TRUE(failed);
      EXPECT_EQ(held.size(), tree_of(folder).size());
    }
    ASSERT_TRUE(wait_until([&] { return count_reported(c.id, "INSTANCE_FINISH") > finishes && failed_page(c.id).empty(); }))
        << nlohmann::json(failed_page(c.id)).dump();
    EXPECT_EQ(tree_of(remote() / "folder"), tree_of(folder));
    const auto after = peer_inodes(remote() / "folder");
    for (const auto& [rel, ino] : before) {
      if (rel == "folder/f0") continue;
      EXPECT_EQ(after.at(rel), ino) << rel << " was sent again";
    }
    ASSERT_TRUE(jm.stop(c.id, true));
  }
}

// A folder real time cannot read, left so: the instance reports an error once, with the folder's row,
// however many rounds retry failed rows. Removed, moved out or renamed while it cannot be read: what
// was sent of it goes with it, or follows it to its new name once it can be read; no failed row stays.
TEST_F(Job_Realtime_Again, AFolderThatCannotBeReadStaysRemovedMovedOrRenamed) {
  test_support::Permission_Checks checks;
  if (!checks.apply()) GTEST_SKIP() << "permissions do not apply here: root could not leave CAP_DAC_OVERRIDE";
  start_all();
  auto& jm = Job_Manager::instance();
  enum class Then { stays, removed, moved_out, renamed };
  struct Case {
    const char* name;
    std::int32_t id;
    Then then;
  };
  for (const Case& c : {Case{"stays", 780, Then::stays}, Case{"removed", 781, Then::removed},
                        Case{"out", 782, Then::moved_out}, Case{"renamed", 783, Then::renamed}}) {
    SCOPED_TRACE(c.name);
    const std::string p = c.name;
    const fs::path root = local() / p;
    const fs::path locked = root / "locked";
    write_file(root / "a.txt", "a");
    write_file(locked / "in.txt", "in");
    write_file(locked / "deep/d.txt", "d");
    const bool stays = c.then == Then::stays;
    if (stays) fs::permissions(locked, fs::perms::none);
    ASSERT_TRUE(jm.add({c.id, root_of(root), "D:\\" + p, p, PUSH, true, true}));
    if (stays) {
      ASSERT_TRUE(wait_until([&] { return reported(c.id, "INSTANCE_ERROR"); }));
      // Rounds that retry failed rows come every few hundred milliseconds here: none tells it again.
      EXPECT_FALSE(wait_until([&] { return count_reported(c.id, "INSTANCE_ERROR") > 1; }, 3s))
          << nlohmann::json(statuses(c.id)).dump();
      EXPECT_EQ(failed_page(c.id), (std::map<std::string, std::string>{{locked.string() + "/", unread_text()}}));
      fs::permissions(locked, fs::perms::owner_all);
      ASSERT_TRUE(jm.stop(c.id, true));
      fs::remove_all(remote());
      fs::create_directories(remote());
      continue;
    }
    ASSERT_TRUE(wait_until([&] { return reported(c.id, "INSTANCE_FINISH") && read_file(remote() / "locked/deep/d.txt") == "d"; }));
    ASSERT_TRUE(wait_watched(root));
    fs::permissions(locked, fs::perms::none);
    const auto finishes = count_reported(c.id, "INSTANCE_FINISH");
    switch (c.then) {
      case Then::removed:
        ASSERT_TRUE(as_root("rm -rf '" + locked.string() + "'"));
        break;
      case Then::moved_out:
        ASSERT_TRUE(as_root("mv '" + locked.string() + "' '" + (local() / "outside").string() + "'"));
        break;
      default:
        ASSERT_TRUE(as_root("mv '" + locked.string() + "' '" + (root / "renamed").string() + "'"));
        break;
    }
    if (c.then == Then::renamed) {
      // Not read yet: the instance says so, and nothing of it is taken as sent.
      ASSERT_TRUE(wait_until([&] { return reported(c.id, "INSTANCE_ERROR"); })) << nlohmann::json(statuses(c.id)).dump();
      EXPECT_EQ(count_reported(c.id, "INSTANCE_FINISH"), finishes);
      fs::permissions(root / "renamed", fs::perms::owner_all);
    }
    EXPECT_TRUE(wait_until([&] {
      return count_reported(c.id, "INSTANCE_FINISH") > finishes && failed_page(c.id).empty() &&
             !fs::exists(remote() / "locked");
    })) << nlohmann::json(failed_page(c.id)).dump() << nlohmann::json(statuses(c.id)).dump();
    if (c.then == Then::renamed) {
      EXPECT_EQ(read_file(remote() / "renamed/deep/d.txt"), "d");
      EXPECT_EQ(read_file(remote() / "renamed/in.txt"), "in");
    }
    EXPECT_EQ(read_file(remote() / "a.txt"), "a");
    ASSERT_TRUE(jm.stop(c.id, true));
    std::error_code ec;
    fs::permissions(local() / "outside", fs::perms::owner_all, ec);
    fs::remove_all(remote());
    fs::create_directories(remote());
  }
}

// A folder already sent that real time may not enter; a file in it removed or renamed (as another
// account may) while real time runs and sees it, or while it is down; real time started anew (twice
// where it was down) or stopped and started again before the folder may be entered. What it could not
// look at stays on the cloud desktop meanwhile; once the folder may be entered, what was sent from it and
// is no longer there is removed there too, as a start removes it from a folder it can read, and a
// renamed file goes under its new name. The instance then finishes with no failed row.
TEST_F(Job_Realtime_Again, ARemovalInAFolderNotEnteredAtAStartGoesOnceItCanBe) {
  test_support::Permission_Checks checks;
  if (!checks.apply()) GTEST_SKIP() << "permissions do not apply here: root could not leave CAP_DAC_OVERRIDE";
  start_all();
  auto& jm = Job_Manager::instance();
  enum class When { seen_then_restarted, while_down, started_again };
  struct Case {
    const char* name;  // also the prefix of its folder
    std::int32_t id;
    When when;
    bool renamed;
    // How the folder is closed: no mode at all, or one that lets its names be listed but none entered.
    fs::perms closed = fs::perms::none;
    bool whole = false;  // the watched folder itself closed, not the folder in it
  };
  const fs::perms listed = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  for (const Case& c : {Case{"seenrm", 785, When::seen_then_restarted, false},
                        Case{"seenmv", 786, When::seen_then_restarted, true},
                        Case{"downrm", 787, When::while_down, false}, Case{"downmv", 788, When::while_down, true},
                        Case{"listedrm", 791, When::while_down, false, listed},
                        Case{"listedmv", 792, When::while_down, true, listed},
                        Case{"againrm", 789, When::started_again, false},
                        Case{"againmv", 790, When::started_again, true},
                        Case{"wholerm", 811, When::while_down, false, fs::perms::none, true},
                        Case{"wholemv", 812, When::while_down, true, fs::perms::none, true}}) {
    SCOPED_TRACE(c.name);
    const std::string p = c.name;
    const fs::path root = local() / p;
    const std::string held = p + "d";
    const fs::path folder = root / held;
    const fs::path closed = c.whole ? root : folder;
    write_file(root / "a.txt", "a");
    write_file(folder / "c.txt", "c");
    write_file(folder / "keep.txt", "keep");
    const Job_Params params{c.id, root_of(root), "D:\\" + p, p, PUSH, true, true};
    ASSERT_TRUE(jm.add(params));
    ASSERT_TRUE(wait_until([&] { return reported(c.id, "INSTANCE_FINISH"); }));
    ASSERT_EQ(read_file(remote() / held / "c.txt"), "c");
    ASSERT_TRUE(wait_watched(root));
    const std::string change = c.renamed ? "mv '" + (folder / "c.txt").string() + "' '" + (folder / "e.txt").string() + "'"
                                         : "rm '" + (folder / "c.txt").string() + "'";
    // Started (added anew, or started again) with the folder still closed: it fails, and nothing of it
    // goes or goes away.
    const auto start_closed = [&](bool add) {
      const auto errors = count_reported(c.id, "INSTANCE_ERROR");
      ASSERT_TRUE(add ? jm.add(params) : jm.start(c.id));
      ASSERT_TRUE(wait_until([&] { return count_reported(c.id, "INSTANCE_ERROR") > errors; }))
          << nlohmann::json(statuses(c.id)).dump();
      EXPECT_EQ(read_file(remote() / held / "c.txt"), "c");
    };
    switch (c.when) {
      case When::seen_then_restarted:
        fs::permissions(closed, c.closed);
        ASSERT_TRUE(as_root(change));
        // Seen: its removal could not look at the file, and failed saying so.
        ASSERT_TRUE(wait_until([&] { return failed_page(c.id).count((folder / "c.txt").string()) == 1; }))
            << nlohmann::json(failed_page(c.id)).dump();
        ASSERT_TRUE(jm.stop(c.id, true));
        start_closed(true);
        break;
      case When::while_down:
        ASSERT_TRUE(jm.stop(c.id, true));
        fs::permissions(closed, c.closed);
        ASSERT_TRUE(as_root(change));
        start_closed(true);
        ASSERT_TRUE(jm.stop(c.id, true));
        start_closed(true);
        break;
      case When::started_again: {
        const auto stops = count_reported(c.id, "INSTANCE_STOP");
        ASSERT_TRUE(jm.stop(c.id, false));
        ASSERT_TRUE(wait_until([&] { return count_reported(c.id, "INSTANCE_STOP") > stops; }));
        fs::permissions(closed, c.closed);
        ASSERT_TRUE(as_root(change));
        start_closed(false);
        break;
      }
    }
    // (Started again, it may finish before the monitor tells it of the change made meanwhile.)
    const auto finishes = count_reported(c.id, "INSTANCE_FINISH");
    fs::permissions(closed, fs::perms::owner_all);
    EXPECT_TRUE(wait_until([&] {
      return count_reported(c.id, "INSTANCE_FINISH") > finishes && failed_page(c.id).empty() &&
             !fs::exists(remote() / held / "c.txt") && (!c.renamed || read_file(remote() / held / "e.txt") == "c");
    })) << nlohmann::json(failed_page(c.id)).dump() << nlohmann::json(statuses(c.id)).dump() << " c.txt on the peer: "
        << fs::exists(remote() / held / "c.txt");
    EXPECT_EQ(read_file(remote() / held / "keep.txt"), "keep");
    EXPECT_EQ(read_file(remote() / "a.txt"), "a");
    ASSERT_TRUE(jm.stop(c.id, true));
  }
}

// A restart lists the folder again while the transfer starts beside it: what the peer holds already
// of a large tree (more than one batch of the listing) is found alike and not sent again.
TEST_F(Job_Realtime_Again, ARestartSendsNothingOfALargeTreeThePeerHolds) {
  start_all();
  auto& jm = Job_Manager::instance();
  const fs::path root = local() / "large";
  for (int i = 0; i < 12'000; ++i) write_file(root / ("d" + std::to_string(i % 40)) / ("f" + std::to_string(i)), "x");
  const Job_Params params{779, root_of(root), "D:\\large", "large", PUSH, true, true};
  ASSERT_TRUE(jm.add(params));
  ASSERT_TRUE(wait_until([&] { return reported(779, "INSTANCE_FINISH"); }, 300s));
  const auto before = peer_inodes(remote());
  ASSERT_EQ(before.size(), 12'000u);
  ASSERT_TRUE(jm.stop(779, true));
  write_file(root / "d0/f0", "changed");
  const auto finishes = count_reported(779, "INSTANCE_FINISH");
  ASSERT_TRUE(jm.add(params));
  ASSERT_TRUE(wait_until([&] { return count_reported(779, "INSTANCE_FINISH") > finishes; }, 300s));
  const auto after = peer_inodes(remote());
  std::size_t again = 0;
  for (const auto& [rel, ino] : before) again += after.at(rel) != ino ? 1 : 0;
  EXPECT_EQ(again, 1u);  // the file changed alone
  EXPECT_EQ(read_file(remote() / "d0/f0"), "changed");
  ASSERT_TRUE(jm.stop(779, true));
}

}  // namespace
