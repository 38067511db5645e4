// Real-time instances on a bad day and at their edges: a relay that dies mid-file, failed rows sent
// again as their items are now, a full disk on the peer, a stop during the first listing, the
// watched folder deleted and brought back, changes the monitor lost, what a rescan could not read,
// a file written as the instance starts, the idle report, a missing folder, the limits of adding
// work, and a logout while one runs.
#include <sched.h>
#include <sys/mount.h>

#include <future>

#include "../support/permission_checks.h"
#include "app_test_util.h"
#include "error_manager.h"
#include "job_e2e_fixture.h"
#include "job_gate.h"
#include "job_locked_folder.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"

namespace {

using namespace job_test;

// Run again as a child with this variable naming a folder, the test binary mounts a small file
// system there, in a mount namespace of its own, before anything else runs (77: it cannot).
constexpr const char* SMALL_DISK_ENV = "VANTOREL_SMALL_DISK";

struct Small_Disk_Switch {
  Small_Disk_Switch() {
    const char* dir = std::getenv(SMALL_DISK_ENV);
    if (dir == nullptr) return;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir, "tmpfs", 0, "size=1m") != 0)
      std::_Exit(77);
  }
} g_small_disk_switch;

class Job_Realtime : public Job_E2E {
protected:
  // The texts reported with `status` for an instance, in order.
  std::vector<std::string> reported_texts(int id, const std::string& status) {
    std::vector<std::string> out;
    for (auto& m : requests(66)) {
      auto& s = m["request"]["set_sync"];
      if (s["instance_id"] == id && s["status"] == status) out.push_back(s.value("errmsg", ""));
    }
    return out;
  }
  std::size_t count_reported(int id, const std::string& status) {
    auto s = statuses(id);
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), status));
  }
  // Every row of an instance, oldest first.
  static std::vector<File_Record> all_rows(std::int32_t id) {
    std::vector<File_Record> out, page;
    auto fm = File_DB::instance().get_file_manager(id);
    for (std::int64_t after = 0; fm && fm->rows(after, 1000, std::nullopt, page) && !page.empty();
         after = page.back().id)
      out.insert(out.end(), page.begin(), page.end());
    return out;
  }
  // The latest row of the item `rel` below `root`.
  static std::optional<File_Record> latest(std::int32_t id, const fs::path& root, const std::string& rel) {
    std::optional<File_Record> found;
    const std::string src = (root / rel).string();
    for (auto& r : all_rows(id))
      if (r.src == src || r.src == src + "/") found = r;
    return found;
  }
  static std::string root_of(const fs::path& p) { return p.string() + "/"; }
};

TEST_F(Job_Realtime, ARelayThatDiesMidFileIsCaughtUpOnceBackWhileLastingFailuresStay) {
  start_peer();
  start_relay();
  Gate gate(relay_.port());
  start_manager({"--relay", "127.0.0.1:" + std::to_string(gate.port())});
  const fs::path root = local() / "rt";
  const std::string big = random_bytes(12 * 1048576, 21);  // sent alone, with its own row status
  write_file(root / "big.bin", big);
  write_file(root / "locked/x.txt", "x");
  Locked_Folder locked(remote() / "locked");  // the peer refuses to write in it
  if (!locked.locked()) GTEST_SKIP() << "this file system cannot make a folder immutable";
  gate.cut_after(4 * 1048576);
  test_support::Log_Capture cap;
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({601, root_of(root), "D:\\rt", "rt", PUSH, true, true}));

  // The session dies in the middle of the file and the way stays down: the row fails with a text.
  ASSERT_TRUE(wait_until([&] {
    auto r = latest(601, root, "big.bin");
    return gate.is_down() && r && r->status == File_Status::FAIL;
  })) << dump(cap);
  const auto failed = *latest(601, root, "big.bin");
  EXPECT_EQ(failed.failureReason, libquarn::Failure_Code::network_error);
  EXPECT_FALSE(failed.errmsg.empty());
  EXPECT_NE(read_file(remote() / "big.bin"), big);

  // Back again: the file is sent once more, without a change or a restart, and arrives whole.
  gate.heal();
  ASSERT_TRUE(wait_until([&] { return read_file(remote() / "big.bin") == big; }, 60s)) << dump(cap);
  ASSERT_TRUE(wait_until([&] { return latest(601, root, "big.bin")->status == File_Status::FINISH; }));
  // Refusals of the peer persist: they keep their failed rows with their texts, never sent again.
  ASSERT_TRUE(wait_until([&] {
    auto r = latest(601, root, "locked/x.txt");
    return r && r->status == File_Status::FAIL;
  }));
  const auto refused = *latest(601, root, "locked/x.txt");
  EXPECT_EQ(refused.role, libquarn::Role::target);
  EXPECT_FALSE(refused.errmsg.empty());
  // A later change goes through while the refused row stays as it is.
  write_file(root / "later.txt", "later");
  ASSERT_TRUE(wait_until([&] { return read_file(remote() / "later.txt") == "later"; }));
  EXPECT_EQ(latest(601, root, "locked/x.txt")->status, File_Status::FAIL);
  EXPECT_EQ(count_lines(cap, "sending again"), 1) << dump(cap);
  EXPECT_TRUE(cap.contains("Transfer: 601, sending again 1 row(s)")) << dump(cap);
  EXPECT_TRUE(wait_until([&] { return reported(601, "INSTANCE_ERROR"); }));
}

// A failed row is looked at again before it goes once more: an item gone is not made again on the
// peer, an item of another kind goes as it is now, a removal of an item that is back again does not
// remove it on the peer, and an item that cannot be looked at fails with that. A lasting failure
// does not go again.
TEST_F(Job_Realtime, FailedRowsGoAgainAsTheirItemsAreNow) {
  using F = libquarn::Failure_Code;
  using G = libquarn::Gen_Type;
  start_all();
  const std::int32_t id = 630;
  const fs::path root = local() / "again";
  write_file(root / "became_dir/inner.txt", "inner");
  write_file(root / "became_file", "now a file");
  write_file(root / "same.txt", "same");
  write_file(root / "back.txt", "back");
  write_file(root / "lasting.txt", "lasting");
  fs::create_symlink("loop", root / "loop");  // nothing below it can be looked at
  write_file(remote() / "gone.txt", "the peer's copy");
  write_file(remote() / "back.txt", "back");
  write_file(remote() / "old.txt", "old");
  struct Case {
    const char* rel;
    G type;  // of the row as it was stored
    std::int32_t file_type;
    F reason = F::network_error;
    libquarn::Role side = libquarn::Role::source;
  };
  const std::vector<Case> cases = {
      {"gone_dir", G::create_dir, libquarn::FT_DIRECTORY},
      {"gone.txt", G::update_file, libquarn::FT_REGULAR_FILE},
      {"became_dir", G::update_file, libquarn::FT_REGULAR_FILE},
      {"became_file", G::create_dir, libquarn::FT_DIRECTORY},
      {"same.txt", G::update_file, libquarn::FT_REGULAR_FILE},
      {"back.txt", G::remove, libquarn::FT_UNKNOWN},
      {"old.txt", G::remove, libquarn::FT_UNKNOWN},
      {"loop/x.txt", G::update_file, libquarn::FT_REGULAR_FILE},
      {"lasting.txt", G::update_file, libquarn::FT_REGULAR_FILE, F::path_not_found, libquarn::Role::target},
  };
  auto fm = File_DB::instance().get_file_manager(id);
  ASSERT_TRUE(fm);
  for (const auto& c : cases) {
    File_Record r;
    const bool dir = c.file_type == libquarn::FT_DIRECTORY;
    r.src = (root / c.rel).string() + (dir ? "/" : "");
    r.dst = "D:\\again\\";
    r.info.type = c.type;
    if (c.type == G::remove) {
      r.info.path = c.rel;
    } else {
      r.info.entry.name = orvik::utf8_to_utf16(c.rel);
      r.info.entry.type = c.file_type;
      r.info.entry.size = dir ? 0 : 5;
    }
    ASSERT_TRUE(fm->add(r));
    const auto stored = latest(id, root, c.rel);
    ASSERT_TRUE(stored) << c.rel;
    ASSERT_TRUE(fm->update_error(stored->id, c.side, c.reason, 0, "failed before")) << c.rel;
  }

  Forward_Transfer transfer(id, root_of(root), "D:\\again", fm);
  transfer.set_realtime();
  ASSERT_TRUE(transfer.start());
  ASSERT_TRUE(wait_until([&] {
    return read_file(remote() / "same.txt") == "same" && !fm->has({File_Status::PENDING, File_Status::START});
  })) << nlohmann::json(statuses(id)).dump();
  transfer.stop();

  // Gone: the rows are dropped and nothing is made again; the peer's copy is left to a removal.
  EXPECT_FALSE(latest(id, root, "gone_dir"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(remote() / "gone_dir")));
  EXPECT_FALSE(latest(id, root, "gone.txt"));
  EXPECT_EQ(read_file(remote() / "gone.txt"), "the peer's copy");
  // Of another kind now: sent as they are.
  auto finished_as = [&](const char* rel, G type) {
    const auto r = latest(id, root, rel);
    ASSERT_TRUE(r) << rel;
    EXPECT_EQ(r->status, File_Status::FINISH) << rel << " " << r->errmsg;
    EXPECT_EQ(r->info.type, type) << rel;
  };
  finished_as("became_dir", G::create_dir);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(remote() / "became_dir")));
  finished_as("became_file", G::update_file);
  EXPECT_EQ(read_file(remote() / "became_file"), "now a file");
  finished_as("same.txt", G::update_file);
  // Back again after its removal failed: it stays on the peer.
  finished_as("back.txt", G::update_file);
  EXPECT_EQ(read_file(remote() / "back.txt"), "back");
  // Still gone: the removal goes.
  EXPECT_FALSE(fs::exists(remote() / "old.txt"));
  // Cannot be looked at: failed with that, here.
  const auto unreadable = latest(id, root, "loop/x.txt");
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->status, File_Status::FAIL);
  EXPECT_EQ(unreadable->role, libquarn::Role::source);
  EXPECT_EQ(unreadable->storedFailure, F::query_failure);
  EXPECT_EQ(unreadable->failureCode, ELOOP);
  // A lasting failure stays as it was.
  const auto lasting = latest(id, root, "lasting.txt");
  ASSERT_TRUE(lasting);
  EXPECT_EQ(lasting->status, File_Status::FAIL);
  EXPECT_EQ(lasting->storedFailure, F::path_not_found);
  EXPECT_EQ(lasting->errmsg, "failed before");
  EXPECT_FALSE(fs::exists(remote() / "lasting.txt"));
}

// A full disk on the peer passes: once there is room, the files that failed with it are sent
// again with the run's back-off, without a change here. The peer's folder is a small file system
// of its own, made larger while the instance runs.
TEST_F(Job_Realtime, FilesThatFoundThePeersDiskFullAreSentOnceThereIsRoom) {
  const char* small_disk = std::getenv(SMALL_DISK_ENV);
  if (small_disk == nullptr) {
    const fs::path dir = base_ / "small";
    fs::create_directories(dir);
    const auto r = app_test::run_self(
        {std::string(SMALL_DISK_ENV) + "=" + dir.string(),
         "GTEST_FILTER=Job_Realtime.FilesThatFoundThePeersDiskFullAreSentOnceThereIsRoom"},
        (base_ / "child.txt").string(), 300s);
    ASSERT_TRUE(r.started);
    ASSERT_TRUE(r.ended) << "the child did not end";
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    if (WEXITSTATUS(r.status) == 77) GTEST_SKIP() << "no private mount namespace with a small tmpfs here";
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << read_file(base_ / "child.txt");
    return;
  }
  start_peer({"--root", small_disk});
  start_relay();
  start_manager();
  test_support::Log_Capture cap;
  const fs::path root = local() / "full";
  // Each sent alone, with a result of its own.
  const std::string big0 = random_bytes(11 * 1048576, 31), big1 = random_bytes(11 * 1048576, 32);
  write_file(root / "big0.bin", big0);
  write_file(root / "big1.bin", big1);
  ASSERT_TRUE(Job_Manager::instance().add({640, root_of(root), "D:\\full", "full", PUSH, true, true}));
  auto full = [&](const char* name) {
    const auto r = latest(640, root, name);
    return r && r->status == File_Status::FAIL && r->role == libquarn::Role::target &&
           orvik_os::is_disk_full(orvik_os::Os::linux, r->failureCode);
  };
  ASSERT_TRUE(wait_until([&] { return full("big0.bin") || full("big1.bin"); }))
      << nlohmann::json(statuses(640)).dump() << dump(cap);
  ASSERT_EQ(::mount("tmpfs", small_disk, "tmpfs", MS_REMOUNT, "size=64m"), 0) << std::strerror(errno);
  EXPECT_TRUE(wait_until([&] {
    return read_file(fs::path(small_disk) / "big0.bin") == big0 && read_file(fs::path(small_disk) / "big1.bin") == big1;
  }, 60s));
  EXPECT_TRUE(wait_until([&] { return reported(640, "INSTANCE_FINISH"); }, 60s))
      << nlohmann::json(statuses(640)).dump();
}

// A stop while the folder is first listed reaches the manager as a stop.
TEST_F(Job_Realtime, AStopDuringTheFirstListingIsReported) {
  start_peer();
  start_relay();
  td::Manager_Rules rules;
  rules.silent = {Start_Sync_Request};  // the transfer waits for its relay meanwhile
  start_manager_in_process(rules);
  const std::int32_t id = 650;
  const fs::path root = local() / "listing";
  // More items than the listing stores at once: the first of them are stored while it goes on.
  for (int i = 0; i < 10'050; ++i) write_file(root / ("f" + std::to_string(i)), "");
  Realtime_Worker worker(id, root_of(root), "D:\\listing", "listing", true);
  std::atomic<bool> stopped{false};
  // The stop comes as the listing stores its first rows (on the worker's own thread, which holds
  // the worker's lock then).
  File_Manager::set_prepare_hook_for_test([&](const std::string& sql) {
    if (sql.rfind("INSERT", 0) == 0 && !stopped.exchange(true)) worker.abort();
  });
  struct Unhook {
    ~Unhook() { File_Manager::set_prepare_hook_for_test({}); }
  } unhook;
  ASSERT_TRUE(worker.start());
  EXPECT_TRUE(wait_until([&] { return reported(id, "INSTANCE_STOP"); }, 30s))
      << nlohmann::json(statuses(id)).dump();
  EXPECT_TRUE(stopped.load());
  worker.stop();
}

TEST_F(Job_Realtime, TheWatchedFolderDeletedIsReportedMissingAndWhatItHoldsWhenBackIsSent) {
  start_all();
  const fs::path root = local() / "gone";
  write_file(root / "a.txt", "a");
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({602, root_of(root), "D:\\gone", "gone", PUSH, true, true}));
  ASSERT_TRUE(wait_until([&] { return reported(602, "INSTANCE_FINISH"); }));

  fs::remove_all(root);
  ASSERT_TRUE(wait_until([&] { return !reported_texts(602, "INSTANCE_ERROR").empty(); }));
  EXPECT_EQ(reported_texts(602, "INSTANCE_ERROR").front(), get_errmsg(2, root_of(root).c_str()));
  // Nothing asks the peer to remove its folder.
  for (const auto& r : all_rows(602))
    EXPECT_FALSE(r.info.type == libquarn::Gen_Type::remove && r.info.path.empty()) << r.src;
  EXPECT_TRUE(fs::is_directory(remote()));

  // The folder comes back whole (moved into place): what it holds is found and sent.
  write_file(local() / "staging/b.txt", "b");
  write_file(local() / "staging/c/d.txt", "d");
  fs::rename(local() / "staging", root);
  ASSERT_TRUE(wait_until([&] { return read_file(remote() / "b.txt") == "b" && read_file(remote() / "c/d.txt") == "d"; }))
      << nlohmann::json(statuses(602)).dump();
  EXPECT_TRUE(wait_until([&] { return count_reported(602, "INSTANCE_FINISH") == 2; }))
      << nlohmann::json(statuses(602)).dump();
}

TEST_F(Job_Realtime, ChangesTheMonitorLostStillArrive) {
  Realtime_Worker::set_timing_for_test({1, 20, 8});  // a change buffer of 128 bytes: a few records
  start_all();
  const fs::path root = local() / "many";
  fs::create_directories(root);
  test_support::Log_Capture cap(orvik::log::Severity::info);
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({603, root_of(root), "D:\\many", "many", PUSH, true, true}));
  ASSERT_TRUE(wait_until([&] { return reported(603, "INSTANCE_FINISH"); }));
  constexpr int N = 60;
  for (int i = 0; i < N; ++i) write_file(root / ("f" + std::to_string(i) + ".txt"), std::to_string(i));
  EXPECT_TRUE(wait_until(
      [&] {
        for (int i = 0; i < N; ++i)
          if (read_file(remote() / ("f" + std::to_string(i) + ".txt")) != std::to_string(i)) return false;
        return true;
      },
      60s));
  EXPECT_TRUE(cap.contains("Event queue overflow."));  // the changes were indeed lost on the way
}

// Removals the monitor lost: the rescan after its overflow removes on the peer what is gone here
// when the instance follows deletions, and nothing when it does not. Followed, an item that changed
// its kind (a folder now a file, a file now a folder) is removed before the new one is sent, so the
// peer keeps no conflict copy of it.
TEST_F(Job_Realtime, RemovalsTheMonitorLostFollowTheInstanceSetting) {
  Realtime_Worker::set_timing_for_test({1, 20, 8});  // a change buffer of 128 bytes: a few records
  start_all();
  struct Case {
    const char* name;  // also the prefix of its items: the peer keeps every instance's in one folder
    std::int32_t id;
    bool follow_delete;
  };
  for (const Case& c : {Case{"on", 620, true}, Case{"off", 621, false}}) {
    SCOPED_TRACE(c.name);
    const fs::path root = local() / c.name;
    const std::string dir = std::string(c.name) + "dir";
    const std::string to_file = std::string(c.name) + "tofile", to_dir = std::string(c.name) + "todir";
    auto item = [&](int i) { return std::string(c.name) + std::to_string(i) + ".txt"; };
    auto on_peer = [&](int i) { return fs::exists(remote() / item(i)); };
    constexpr int N = 40;  // the odd ones are deleted, with a folder and what it holds
    for (int i = 0; i < N; ++i) write_file(root / item(i), item(i));
    for (int i = 0; i < 4; ++i) write_file(root / dir / item(i), item(i));
    write_file(root / to_file / "sub/a.txt", "a");
    write_file(root / to_dir, "a file");
    auto& jm = Job_Manager::instance();
    ASSERT_TRUE(jm.add({c.id, root_of(root), std::string("D:\\") + c.name, c.name, PUSH, true, c.follow_delete}));
    ASSERT_TRUE(wait_until([&] {
      return reported(c.id, "INSTANCE_FINISH") && fs::exists(remote() / dir / item(3)) && on_peer(N - 1) &&
             fs::exists(remote() / to_file / "sub/a.txt") && fs::exists(remote() / to_dir);
    }));

    test_support::Log_Capture cap(orvik::log::Severity::info);
    for (int i = 1; i < N; i += 2) fs::remove(root / item(i));
    fs::remove_all(root / dir);
    if (c.follow_delete) {  // not followed, the peer keeps the old kind aside
      fs::remove_all(root / to_file);
      write_file(root / to_file, "now a file");
      fs::remove(root / to_dir);
      write_file(root / to_dir / "b.txt", "now in a folder");
    }
    ASSERT_TRUE(wait_until([&] { return cap.contains("Rescanned " + root_of(root)); })) << dump(cap);
    EXPECT_TRUE(cap.contains("Event queue overflow."));  // the removals were indeed lost on the way
    if (c.follow_delete) {
      ASSERT_TRUE(wait_until([&] {
        for (int i = 1; i < N; i += 2)
          if (on_peer(i)) return false;
        return !fs::exists(remote() / dir) && read_file(remote() / to_file) == "now a file" &&
               read_file(remote() / to_dir / "b.txt") == "now in a folder";
      })) << dump(cap);
    }
    // A later change, sent after what the rescan queued: the instance is idle again after it.
    const auto finished = count_reported(c.id, "INSTANCE_FINISH"), failed = count_reported(c.id, "INSTANCE_ERROR");
    const std::string later = std::string(c.name) + "later.txt";
    write_file(root / later, later);
    ASSERT_TRUE(wait_until([&] {
      return read_file(remote() / later) == later && (count_reported(c.id, "INSTANCE_FINISH") > finished ||
                                                      count_reported(c.id, "INSTANCE_ERROR") > failed);
    })) << dump(cap);
    for (int i = 0; i < N; i += 2) EXPECT_TRUE(on_peer(i)) << item(i);
    if (!c.follow_delete) {
      for (int i = 1; i < N; i += 2) EXPECT_TRUE(on_peer(i)) << item(i);
      EXPECT_TRUE(fs::exists(remote() / dir / item(3)));
    }
    for (const auto& e : fs::directory_iterator(remote()))
      EXPECT_EQ(e.path().filename().string().find('('), std::string::npos) << e.path() << " is a conflict copy";
    EXPECT_FALSE(reported(c.id, "INSTANCE_ERROR")) << nlohmann::json(statuses(c.id)).dump();
  }
}

// The rescan after lost changes removes on the peer only what is gone: a folder that cannot be
// listed, and a folder whose items' status cannot be read, are not empty, and their items stay.
TEST_F(Job_Realtime, ARescanRemovesNothingItCouldNotRead) {
  Realtime_Worker::set_timing_for_test({1, 20, 8});  // a change buffer of 128 bytes: a few records
  start_all();
  // The worker's threads start from this one and are held to permissions as it is.
  test_support::Permission_Checks checks;
  if (!checks.apply()) GTEST_SKIP() << "permissions do not apply here: root could not leave CAP_DAC_OVERRIDE";
  const fs::path root = local() / "unread";
  auto item = [](const std::string& dir, int i) { return dir + "/" + dir[0] + std::to_string(i) + ".txt"; };
  const std::vector<std::string> dirs = {"closed", "blind", "deep"};
  for (const auto& d : dirs)
    for (int i = 0; i < 5; ++i) write_file(root / item(d, i), item(d, i));
  write_file(root / "deep/closed/x.txt", "x");
  write_file(root / "gone.txt", "gone");
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({630, root_of(root), "D:\\unread", "unread", PUSH, true, true}));
  ASSERT_TRUE(wait_until([&] {
    return reported(630, "INSTANCE_FINISH") && fs::exists(remote() / "deep/closed/x.txt") &&
           fs::exists(remote() / "gone.txt");
  }));

  test_support::Log_Capture cap(orvik::log::Severity::info);
  struct Mode {
    const char* dir;
    fs::perms perms;
  };
  const Mode modes[] = {
      {"closed", fs::perms::none},        // cannot be listed
      {"blind", fs::perms::owner_read},   // listed, no status of what it holds
      {"deep/closed", fs::perms::none},   // deeper down
  };
  for (const auto& m : modes) fs::permissions(root / m.dir, m.perms);
  fs::remove(root / "gone.txt");
  constexpr int N = 60;  // more changes than the buffer holds
  for (int i = 0; i < N; ++i) write_file(root / ("n" + std::to_string(i) + ".txt"), std::to_string(i));
  const bool rescanned = wait_until([&] { return cap.contains("Rescanned " + root_of(root)); });
  const bool done = rescanned && wait_until([&] {
    for (int i = 0; i < N; ++i)
      if (!fs::exists(remote() / ("n" + std::to_string(i) + ".txt"))) return false;
    return !fs::exists(remote() / "gone.txt");  // what is really gone is still removed
  });
  for (const auto& m : modes) fs::permissions(root / m.dir, fs::perms::owner_all);
  ASSERT_TRUE(rescanned) << dump(cap);
  EXPECT_TRUE(cap.contains("Event queue overflow."));
  EXPECT_TRUE(done) << dump(cap);
  for (const auto& d : dirs)
    for (int i = 0; i < 5; ++i) EXPECT_EQ(read_file(remote() / item(d, i)), item(d, i));
  EXPECT_EQ(read_file(remote() / "deep/closed/x.txt"), "x");
  for (const char* unread : {"closed", "blind/b0.txt", "deep/closed"}) {
    const std::string told = "Failed to read \"" + (root / unread).string() + "\", err=13";
    EXPECT_TRUE(cap.contains(told)) << told << dump(cap);
  }
}

TEST_F(Job_Realtime, AFileWrittenAsTheInstanceStartsIsSent) {
  // A long poll of the monitor widens the moment between the first listing and the first poll.
  pelion::Monitor::set_test_latency_ms(3000);
  start_all();
  const fs::path root = local() / "early";
  write_file(root / "a.txt", "a");
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({604, root_of(root), "D:\\early", "early", PUSH, true, true}));
  ASSERT_TRUE(wait_until([&] { return latest(604, root, "a.txt").has_value(); }));  // listed
  write_file(root / "late.txt", "late");
  EXPECT_TRUE(wait_until([&] { return read_file(remote() / "late.txt") == "late"; }));
  EXPECT_EQ(read_file(remote() / "a.txt"), "a");
}

TEST_F(Job_Realtime, AnIdleInstanceReportsFinishOnceAndArchivesItsRows) {
  start_all();
  const fs::path root = local() / "idle";
  write_file(root / "a.txt", "a");
  write_file(root / "b.txt", "b");
  test_support::Log_Capture cap;
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({605, root_of(root), "D:\\idle", "idle", PUSH, true, true}));
  ASSERT_TRUE(wait_until([&] { return reported(605, "INSTANCE_FINISH"); }));
  // The finished rows leave the sums and stay in the list.
  std::int64_t files = -1, size = -1, finished = -1;
  ASSERT_TRUE(wait_until([&] {
    return File_DB::instance().get_summary(605, false, files, size, finished) && files == 0;
  }));
  ASSERT_TRUE(File_DB::instance().get_summary(605, true, files, size, finished));
  EXPECT_EQ(files, 2);
  for (const auto& r : all_rows(605)) EXPECT_TRUE(r.archive) << r.src;
  // The worker stays idle for a while (the monitor polls 40 times meanwhile): nothing more is said.
  const int polls = count_lines(cap, "Processing ");
  ASSERT_TRUE(wait_until([&] { return count_lines(cap, "Processing ") >= polls + 40; }));
  EXPECT_EQ(count_reported(605, "INSTANCE_FINISH"), 1u) << nlohmann::json(statuses(605)).dump();

  // A new change is sent and reported once more.
  write_file(root / "c.txt", "c");
  ASSERT_TRUE(wait_until([&] { return read_file(remote() / "c.txt") == "c"; }));
  ASSERT_TRUE(wait_until([&] { return count_reported(605, "INSTANCE_FINISH") == 2; }));
  EXPECT_EQ(count_reported(605, "INSTANCE_FINISH"), 2u) << nlohmann::json(statuses(605)).dump();
  EXPECT_FALSE(reported(605, "INSTANCE_ERROR"));
}

TEST_F(Job_Realtime, AMissingFolderIsReportedWithItsName) {
  start_all();
  const std::string root = root_of(local() / "nowhere");
  ASSERT_TRUE(Job_Manager::instance().add({606, root, "D:\\nowhere", "nowhere", PUSH, true, true}));
  ASSERT_TRUE(wait_until([&] { return !reported_texts(606, "INSTANCE_ERROR").empty(); }));
  EXPECT_EQ(reported_texts(606, "INSTANCE_ERROR").front(), get_errmsg(2, root.c_str()));
}

TEST_F(Job_Realtime, AddingWorkKeepsItsLimits) {
  start_all();
  auto& jm = Job_Manager::instance();
  auto folder = [&](int i) {
    const fs::path p = local() / ("live" + std::to_string(i));
    fs::create_directories(p);
    return root_of(p);
  };
  struct Case {
    const char* name;
    Job_Params params;
    bool added;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"a real-time pull", {610, folder(0), "D:\\x", "pull", PULL, true, {}}, false,
       "Failed to add realtime work, pull is not support, id=610"},
      {"first", {611, folder(1), "D:\\x", "one", PUSH, true, {}}, true, nullptr},
      {"second", {612, folder(2), "D:\\x", "two", PUSH, true, {}}, true, nullptr},
      {"third", {613, folder(3), "D:\\x", "three", PUSH, true, {}}, true, nullptr},
      {"fourth", {614, folder(4), "D:\\x", "four", PUSH, true, {}}, true, nullptr},
      {"the same again", {614, folder(4), "D:\\x", "four", PUSH, true, {}}, false,
       "Failed to add realtime work, already exist, id=614"},
      {"a fifth", {615, folder(5), "D:\\x", "five", PUSH, true, {}}, false, "Exceeded realtime worker limit, rejected!"},
      {"a push", {616, folder(6), "D:\\x", "push", PUSH, false, {}}, true, nullptr},
      {"the push again", {616, folder(6), "D:\\x", "push", PUSH, false, {}}, false, " exist, running=false"},
  };
  for (const auto& c : cases) {
    test_support::Log_Capture cap;
    EXPECT_EQ(jm.add(c.params), c.added) << c.name;
    if (c.logged) {
      EXPECT_TRUE(cap.contains(c.logged)) << c.name;
    }
  }
  EXPECT_EQ(jm.get_realtime_count(), 4);
}

TEST_F(Job_Realtime, ALogoutWritesNothingOnTheClosedLink) {
  start_all();
  const fs::path root = local() / "out";
  write_file(root / "a.txt", "a");
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({607, root_of(root), "D:\\out", "out", PUSH, true, true}));
  ASSERT_TRUE(wait_until([&] { return reported(607, "INSTANCE_FINISH"); }));
  test_support::Log_Capture cap;
  // A logout ends the link's threads, which close the connection, before it stops the work.
  manager_stop = true;
  close_manager_connection();
  jm.stop_all(true);
  // Everything queued for the manager until now has been handled.
  std::promise<void> drained;
  Message_Dispatcher::instance().push([&drained] { drained.set_value(); });
  ASSERT_EQ(drained.get_future().wait_for(10s), std::future_status::ready);
  manager_stop = false;
  EXPECT_FALSE(cap.contains("send() Failed")) << dump(cap);
  EXPECT_TRUE(cap.contains("No last status report, the manager link is closing, id=607")) << dump(cap);
}

}  // namespace
