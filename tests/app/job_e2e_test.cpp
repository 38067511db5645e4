// The sync jobs end to end on loopback: the manager double answers the client's requests, the
// relay double carries the sessions to a peer sync node serving a folder of its own.
#include <future>
#include <map>

#include "error_manager.h"
#include "job_e2e_fixture.h"
#include "job_gate.h"
#include "libquarn/temporary_name.h"
#include "support/moved_ancestor.h"
#include "support/permission_checks.h"

namespace {

using namespace job_test;

TEST_F(Job_E2E, PushSyncsATreeAndReportsRunningThenFinishWithProgress) {
  start_all();
  const fs::path src = local() / "data";
  write_file(src / "a.txt", "alpha");
  write_file(src / "sub/b.txt", std::string(5000, 'b'));
  write_file(src / "sub/deep/big.bin", random_bytes(11 * 1048576, 3));  // above the group limit: sent alone
  fs::create_directories(src / "empty");

  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({101, src.string(), "D:\\x", "push", PUSH, false, {}}));
  EXPECT_FALSE(jm.add({101, src.string(), "D:\\x", "push", PUSH, false, {}}));  // already there
  ASSERT_TRUE(jm.start(101));
  ASSERT_TRUE(wait_until([&] { return reported(101, "INSTANCE_FINISH"); }));

  const auto st = statuses(101);
  ASSERT_GE(st.size(), 2u);
  EXPECT_EQ(st.front(), "INSTANCE_RUNNING");
  EXPECT_EQ(st.back(), "INSTANCE_FINISH");
  EXPECT_EQ(read_file(remote() / "a.txt"), "alpha");
  EXPECT_EQ(read_file(remote() / "sub/b.txt"), std::string(5000, 'b'));
  EXPECT_EQ(read_file(remote() / "sub/deep/big.bin"), random_bytes(11 * 1048576, 3));
  EXPECT_TRUE(fs::is_directory(remote() / "empty"));

  bool progress = false;
  for (auto& m : requests(67))
    if (m["notification"]["sync_progress"]["instance_id"] == 101) progress = true;
  EXPECT_TRUE(progress);
  // A finished job whose report was accepted leaves the table.
  EXPECT_TRUE(wait_until([&] { return !jm.has_job(101); }));
  // Its rows name the remote folder under the source's own name.
  std::vector<File_Record> rows;
  ASSERT_TRUE(File_DB::instance().list_files(101, {File_Status::FINISH}, 100, 0, rows));
  ASSERT_FALSE(rows.empty());
  for (const auto& r : rows) EXPECT_EQ(r.dst.rfind("D:\\x\\data\\", 0), 0u) << r.dst;
}

// The speed a push reports is what went through: bytes the cloud desktop has, over the time they
// took. Through a relay that passes 4 MiB a second, no report is above that (the bytes that wait in
// the buffers on the way, megabytes on loopback, count once the peer answered for them), whatever
// the machine's load, which can only make the transfer slower.
TEST_F(Job_E2E, APushReportsNoSpeedAboveWhatTheRelayPasses) {
  constexpr std::uint64_t rate = 4 * 1048576;
  start_peer();
  start_relay(0, {"--rate", std::to_string(rate)});
  start_manager();
  const fs::path src = local() / "rate";
  for (unsigned i = 0; i < 3; ++i) write_file(src / ("part" + std::to_string(i) + ".bin"), random_bytes(2 * 1048576, i));
  write_file(src / "whole.bin", random_bytes(Transfer::GROUP_LIMIT + 1, 9));  // sent alone

  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({131, src.string(), "D:\\x", "rate", PUSH, false, {}}));
  ASSERT_TRUE(jm.start(131));
  ASSERT_TRUE(wait_until([&] { return reported(131, "INSTANCE_FINISH"); }));
  EXPECT_EQ(read_file(remote() / "whole.bin"), random_bytes(Transfer::GROUP_LIMIT + 1, 9));

  std::vector<std::uint64_t> speeds;
  for (auto& m : requests(67)) {
    const auto& p = m["notification"]["sync_progress"];
    if (p["instance_id"] == 131) speeds.push_back(std::stoull(p.value("speed", std::string("0"))));
  }
  EXPECT_TRUE(std::any_of(speeds.begin(), speeds.end(), [](std::uint64_t v) { return v > 0; })) << ::testing::PrintToString(speeds);
  // The relay passes one piece of 16 KiB ahead of its pace.
  for (const auto v : speeds) EXPECT_LE(v, rate + 16384) << "reported speeds:" << ::testing::PrintToString(speeds);
}

// A push whose walk could not read a folder (the walk, below the levels it keeps open, found a folder
// above it moved away and not yet back) has not sent what that folder holds: its row fails with the
// errno and the run does not finish; the next run walks again and sends it. What the sync library of
// this process is making is never sent; a user's items whose names begin like its own are, as any.
TEST_F(Job_E2E, APushWhoseWalkCouldNotReadAFolderDoesNotFinishAndWalksAgain) {
  using test_support::Moved_Ancestor;
  configure("", 2);  // a single attempt per run
  start_all();
  const fs::path src = local() / "walk";
  Moved_Ancestor::make_tree(src);
  const std::string ours = libquarn::own_name_prefix();
  write_file(src / (ours + "1"), "being received");
  write_file(src / "c" / (ours + "move-2/x.txt"), "set aside");
  const std::map<std::string, std::string> users = {{".quarn-9-1", "the user's"},
                                                    {"c/.quarn-move-2/x.txt", "the user's"},
                                                    {".quarn-copy-12/notes.txt", "notes"},
                                                    {".quarn-notes/n.txt", "n"}};
  for (const auto& [rel, content] : users) write_file(src / rel, content);
  auto job = std::make_shared<Forward_Job>(112, src.string(), "D:\\x");
  Job_Result first = JOB_FINISH;
  {
    Moved_Ancestor moved(src, Moved_Ancestor::Move::away_and_back);
    ASSERT_TRUE(job->start());
    first = job->run();
    job->set_running(false);
    EXPECT_EQ(moved.reopens(), 2);
  }
  EXPECT_EQ(first, JOB_ERROR);
  std::vector<File_Record> rows;
  ASSERT_TRUE(File_DB::instance().get_file_manager(112)->rows(0, 1000, std::nullopt, rows));
  const File_Record* unread = nullptr;
  for (const auto& r : rows)
    if (r.src == (src / "c/b").string() + "/") unread = &r;
  ASSERT_NE(unread, nullptr);
  EXPECT_EQ(unread->status, File_Status::FAIL);
  EXPECT_EQ(unread->failureCode, ENOENT);
  EXPECT_EQ(read_file(remote() / "c/e/e.txt"), "e");
  EXPECT_FALSE(fs::exists(remote() / "c/b/b.txt"));

  ASSERT_TRUE(job->start());
  EXPECT_EQ(job->run(), JOB_FINISH);
  job->set_running(false);
  EXPECT_EQ(read_file(remote() / "c/b/b.txt"), "b");
  EXPECT_TRUE(fs::is_directory(remote() / Moved_Ancestor::chain_end()));
  EXPECT_FALSE(fs::exists(remote() / (ours + "1")));
  EXPECT_FALSE(fs::exists(remote() / "c" / (ours + "move-2")));
  for (const auto& [rel, content] : users) EXPECT_EQ(read_file(remote() / rel), content) << rel;
}

// A file or folder whose name is not UTF-8 cannot go to the peer (its names are UTF-16): a push fails
// its row with a reason the user can read, under the name shown with U+FFFD, on the file page, sends
// the rest and ends in error after one run: no new run would change it, so none is made, whatever
// the retries allow. Renamed, it is sent when the instance is started again. A pull fails the row of
// such a name on the cloud desktop the same way.
TEST_F(Job_E2E, ANameThatIsNotUtf8FailsItsRowVisiblyInAPushAndInAPull) {
  configure("", 10);  // retries that would take a minute
  start_all();
  const fs::path src = local() / "names";
  write_file(src / "a.txt", "a");
  write_file(src / "caf\xE9.txt", "latin-1");
  write_file(src / "d\xFF/in.txt", "in");
  write_file(remote() / "pull/r.txt", "r");
  write_file(remote() / "pull/caf\xE9.txt", "latin-1");
  // Ended, once run.
  const auto ended_in_error_once = [&](std::int32_t id) {
    EXPECT_TRUE(wait_until([&] { return reported(id, "INSTANCE_ERROR"); }));
    return statuses(id) == std::vector<std::string>{"INSTANCE_RUNNING", "INSTANCE_ERROR"};
  };
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({121, src.string(), "D:\\x", "push", PUSH, false, {}}));
  ASSERT_TRUE(jm.start(121));
  EXPECT_TRUE(ended_in_error_once(121)) << nlohmann::json(statuses(121)).dump();
  const std::string not_sent = Transfer::unread_text(EILSEQ);
  EXPECT_NE(not_sent.find("not valid UTF-8"), std::string::npos) << not_sent;
  const std::map<std::string, std::string> push_failed = {{(src / "caf\uFFFD.txt").string(), not_sent},
                                                          {(src / "d\uFFFD").string(), not_sent}};
  EXPECT_EQ(failed_page(121), push_failed);
  EXPECT_EQ(read_file(remote() / "a.txt"), "a");
  EXPECT_FALSE(fs::exists(remote() / "caf\uFFFD.txt"));
  EXPECT_FALSE(fs::exists(remote() / "d\uFFFD"));
  // Renamed, they go at the next run.
  fs::rename(src / "caf\xE9.txt", src / "cafe.txt");
  fs::rename(src / "d\xFF", src / "d");
  const auto finishes = statuses(121).size();
  ASSERT_TRUE(jm.start(121));
  ASSERT_TRUE(wait_until([&] { return statuses(121).size() > finishes && reported(121, "INSTANCE_FINISH"); }));
  EXPECT_TRUE(failed_page(121).empty());
  EXPECT_EQ(read_file(remote() / "cafe.txt"), "latin-1");
  EXPECT_EQ(read_file(remote() / "d/in.txt"), "in");

  const fs::path dst = local() / "pulled";
  // The peer serves its folder as /home/u/data/, which lands in a local folder of its name.
  ASSERT_TRUE(jm.add({122, dst.string(), "/home/u/data/", "pull", PULL, false, {}}));
  ASSERT_TRUE(jm.start(122));
  EXPECT_TRUE(ended_in_error_once(122)) << nlohmann::json(statuses(122)).dump();
  EXPECT_EQ(read_file(dst / "data/pull/r.txt"), "r");
  const auto pull_failed = failed_page(122);
  ASSERT_EQ(pull_failed.size(), 1u);
  EXPECT_EQ(pull_failed.begin()->first, (dst / "data/pull/caf\uFFFD.txt").string());
  EXPECT_NE(pull_failed.begin()->second.find("not valid UTF-8"), std::string::npos) << pull_failed.begin()->second;
}

// A folder this machine may not read is unknown, not empty: a push and a first pass in real time fail
// its row, on the file page, with the reason, and send the rest. It may be readable later: the push is
// tried again as its retries say and ends in error with the row shown; the first pass reports the error.
TEST_F(Job_E2E, AFolderThatCannotBeReadHasItsFailedRowOnThePageInAPushAndInAFirstPass) {
  // The job workers and the real-time worker start from this thread and are held to permissions as it is.
  test_support::Permission_Checks checks;
  if (!checks.apply()) GTEST_SKIP() << "permissions do not apply here: root could not leave CAP_DAC_OVERRIDE";
  configure("", 3);  // two attempts
  start_all();
  struct Case {
    const char* name;  // also the prefix of its items
    std::int32_t id;
    bool realtime;
  };
  // The text of the folder's row, in both: the walk could not list it (nothing of it is sent).
  const std::string why = Transfer::failure_text(libquarn::Role::source, libquarn::Failure_Code::query_failure,
                                                 EACCES, libquarn::OS_Type::unknown);
  auto& jm = Job_Manager::instance();
  for (const Case& c : {Case{"push", 131, false}, Case{"first", 132, true}}) {
    SCOPED_TRACE(c.name);
    const std::string p = c.name;
    const fs::path src = local() / p;
    write_file(src / (p + "a.txt"), "a");
    write_file(src / (p + "sub/b.txt"), "b");
    write_file(src / (p + "locked/in.txt"), "in");
    fs::permissions(src / (p + "locked"), fs::perms::none);
    ASSERT_TRUE(jm.add({c.id, src.string() + (c.realtime ? "/" : ""), "D:\\x", p, PUSH, c.realtime, true}));
    if (!c.realtime) {
      ASSERT_TRUE(jm.start(c.id));
    }
    const bool ended = wait_until([&] { return reported(c.id, "INSTANCE_ERROR"); });
    const auto shown = failed_page(c.id);
    const bool sent_locked = fs::exists(remote() / (p + "locked/in.txt"));
    fs::permissions(src / (p + "locked"), fs::perms::owner_all);
    ASSERT_TRUE(ended) << nlohmann::json(statuses(c.id)).dump();
    EXPECT_EQ(shown, (std::map<std::string, std::string>{{(src / (p + "locked")).string() + "/", why}}));
    EXPECT_EQ(read_file(remote() / (p + "a.txt")), "a");
    EXPECT_EQ(read_file(remote() / (p + "sub/b.txt")), "b");
    EXPECT_FALSE(sent_locked);
    if (c.realtime) {
      ASSERT_TRUE(jm.stop(c.id, true));
    } else {
      EXPECT_EQ(count_reported(c.id, "INSTANCE_RUNNING"), 2u);  // tried again as the retries say
    }
  }
}

// A pull meets what the cloud desktop may not read: a folder of it fails its row on the file page with
// the peer's reason, and the rest arrives; the pull is tried as its retries say and ends in error. A
// folder it may not read at all can have no row: the error report says so.
TEST_F(Job_E2E, WhatTheCloudDesktopCannotReadIsToldOnThePageOrInTheReportOfAPull) {
  write_file(remote() / "a.txt", "a");
  write_file(remote() / "locked/in.txt", "in");
  fs::permissions(remote() / "locked", fs::perms::none);
  if (!start_peer_as_nobody()) GTEST_SKIP() << "no unprivileged user to run the peer node as (setpriv as nobody)";
  configure("", 3);  // two attempts
  start_relay();
  start_manager();
  auto& jm = Job_Manager::instance();
  const fs::path dst = local() / "pulled";
  ASSERT_TRUE(jm.add({141, dst.string(), "/home/u/data/", "pull", PULL, false, {}}));
  ASSERT_TRUE(jm.start(141));
  ASSERT_TRUE(wait_until([&] { return reported(141, "INSTANCE_ERROR"); }));
  EXPECT_EQ(count_reported(141, "INSTANCE_RUNNING"), 2u);
  const auto shown = failed_page(141);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown.begin()->first, (dst / "data/locked").string() + "/");
  EXPECT_EQ(shown.begin()->second,
            "The cloud desktop could not read this item as it listed it: what it holds is unknown");
  EXPECT_EQ(read_file(dst / "data/a.txt"), "a");
  EXPECT_FALSE(fs::exists(dst / "data/locked/in.txt"));

  fs::permissions(remote(), fs::perms::none);
  ASSERT_TRUE(jm.add({142, (local() / "none").string(), "/home/u/data/", "pull", PULL, false, {}}));
  ASSERT_TRUE(jm.start(142));
  const bool ended = wait_until([&] { return reported(142, "INSTANCE_ERROR"); });
  fs::permissions(remote(), fs::perms::owner_all);
  fs::permissions(remote() / "locked", fs::perms::owner_all);
  ASSERT_TRUE(ended);
  EXPECT_EQ(count_reported(142, "INSTANCE_RUNNING"), 2u);
  EXPECT_EQ(reported_texts(142, "INSTANCE_ERROR"), std::vector<std::string>{get_errmsg(15, "/home/u/data/")});
  EXPECT_TRUE(page(142).empty());
}

// A push or a pull that ended (a finished one leaves the jobs) runs again when it is started: from
// the start, sending what is new, to its end, which it reports. A start of an instance that is not
// known here is refused.
TEST_F(Job_E2E, AnEndedPushOrPullStartedAgainRunsToItsEnd) {
  start_all();
  auto& jm = Job_Manager::instance();
  const fs::path src = local() / "again", dst = local() / "pulled";
  write_file(src / "a.txt", "a");
  const struct {
    std::int32_t id;
    Job_Params params;
    std::function<void()> add_new;
    std::function<bool()> new_there;
  } cases[] = {
      {151, {151, src.string(), "D:\\x", "push", PUSH, false, {}}, [&] { write_file(src / "new.txt", "new"); },
       [&] { return read_file(remote() / "new.txt") == "new"; }},
      {152, {152, dst.string(), "/home/u/data/", "pull", PULL, false, {}},
       [&] { write_file(remote() / "later.txt", "later"); },
       [&] { return read_file(dst / "data/later.txt") == "later"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.name);
    ASSERT_TRUE(jm.add(c.params));
    ASSERT_TRUE(jm.start(c.id));
    ASSERT_TRUE(wait_until([&] { return reported(c.id, "INSTANCE_FINISH") && !jm.has_job(c.id); }));
    c.add_new();
    ASSERT_TRUE(jm.start(c.id));
    EXPECT_TRUE(wait_until([&] { return count_reported(c.id, "INSTANCE_FINISH") == 2; }))
        << nlohmann::json(statuses(c.id)).dump();
    EXPECT_TRUE(c.new_there());
  }
  EXPECT_EQ(read_file(remote() / "a.txt"), "a");
  EXPECT_FALSE(jm.start(159));
  // Deleted, it is not known any more.
  ASSERT_TRUE(jm.stop(151, true));
  EXPECT_FALSE(jm.start(151));
}

TEST_F(Job_E2E, PullFetchesARemoteTree) {
  start_all();
  write_file(remote() / "r1.txt", "one");
  write_file(remote() / "d/r2.bin", random_bytes(200000, 5));
  auto& jm = Job_Manager::instance();
  const fs::path dst = local() / "pulled";
  ASSERT_TRUE(jm.add({102, dst.string(), "/home/u/data/", "pull", PULL, false, {}}));
  ASSERT_TRUE(jm.start(102));
  ASSERT_TRUE(wait_until([&] { return reported(102, "INSTANCE_FINISH"); }));
  // A remote folder lands in a local folder of its name.
  EXPECT_EQ(read_file(dst / "data/r1.txt"), "one");
  EXPECT_EQ(read_file(dst / "data/d/r2.bin"), random_bytes(200000, 5));
}

TEST_F(Job_E2E, RealtimePicksUpCreatedChangedRenamedAndRemovedFiles) {
  start_all();
  const fs::path root = local() / "live";
  write_file(root / "keep.txt", "kept");
  write_file(root / "gone.txt", "gone");
  write_file(root / "old.txt", "renamed");
  constexpr int many = 40;
  for (int i = 0; i < many; ++i) write_file(root / "many" / ("f" + std::to_string(i)), "x");
  test_support::Log_Capture cap;
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({103, root.string() + "/", "D:\\live", "rt", PUSH, true, true}));
  EXPECT_EQ(jm.get_realtime_count(), 1);
  // The first listing is sent.
  ASSERT_TRUE(wait_until([&] { return read_file(remote() / "old.txt") == "renamed" && fs::exists(remote() / "gone.txt"); }));
  ASSERT_TRUE(wait_watched(root));

  write_file(root / "new.txt", "created");
  write_file(root / "keep.txt", "changed");
  fs::rename(root / "old.txt", root / "moved.txt");
  fs::remove(root / "gone.txt");
  for (int i = 0; i < many; ++i) fs::remove(root / "many" / ("f" + std::to_string(i)));

  EXPECT_TRUE(wait_until([&] {
    return read_file(remote() / "new.txt") == "created" && read_file(remote() / "keep.txt") == "changed" &&
           read_file(remote() / "moved.txt") == "renamed" && !fs::exists(remote() / "old.txt") &&
           !fs::exists(remote() / "gone.txt") && fs::is_empty(remote() / "many");
  })) << "new=" << read_file(remote() / "new.txt") << " keep=" << read_file(remote() / "keep.txt")
      << " moved=" << read_file(remote() / "moved.txt") << " old=" << fs::exists(remote() / "old.txt")
      << " gone=" << fs::exists(remote() / "gone.txt") << dump(cap);
  EXPECT_TRUE(wait_until([&] { return reported(103, "INSTANCE_FINISH"); }));
  // The removals are told in a line or a few at info, each item at debug.
  int told = 0, summaries = 0, items = 0;
  for (const auto& r : cap.records()) {
    if (r.message.rfind("send_remove: ", 0) == 0) {
      EXPECT_EQ(r.severity, orvik::log::Severity::debug) << r.message;
      ++items;
    }
    const auto at = r.message.find(" removal(s) sent to the cloud desktop");
    if (at == std::string::npos) continue;
    EXPECT_EQ(r.severity, orvik::log::Severity::info);
    ++summaries;
    told += std::stoi(r.message.substr(r.message.rfind(' ', at - 1) + 1));
  }
  EXPECT_GT(items, many);
  EXPECT_EQ(told, items);
  EXPECT_LT(summaries, many / 4);
  ASSERT_TRUE(jm.stop(103, true));
  EXPECT_EQ(jm.get_realtime_count(), 0);
}

TEST_F(Job_E2E, StopDuringATransferEndsTheRunAsStopped) {
  start_all({"--silent", "22"});  // the start-sync round trip never ends on its own
  write_file(local() / "s/a.txt", "a");
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({104, (local() / "s").string(), "D:\\x", "stop", PUSH, false, {}}));
  ASSERT_TRUE(jm.start(104));
  // The walk stores the file's row while the start-sync round trip goes on: the stop comes once both
  // are under way.
  std::vector<File_Record> rows;
  const std::set<File_Status> any{File_Status::PENDING, File_Status::START, File_Status::STOP,
                                  File_Status::FINISH, File_Status::FAIL};
  ASSERT_TRUE(wait_until([&] {
    return !requests(22).empty() && File_DB::instance().list_files(104, any, 10, 0, rows) && rows.size() == 1;
  }));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(jm.stop(104, false));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  ASSERT_TRUE(wait_until([&] { return reported(104, "INSTANCE_STOP"); }));
  ASSERT_TRUE(File_DB::instance().list_files(104, {File_Status::STOP}, 10, 0, rows));
  EXPECT_EQ(rows.size(), 1u);
}

// A relay that takes the client's frames and never answers; it counts the frames it has read.
class Silent_Relay {
public:
  Silent_Relay() {
    listen_fd_ = td::listen_loopback(0, &port_);
    thread_ = std::thread([this] { run(); });
  }
  ~Silent_Relay() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  std::uint16_t port() const { return port_; }
  // The most frames read on one connection.
  int frames() const { return frames_.load(); }

private:
  // Waits until fd is readable or the relay stops; false when it stops.
  bool readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
    for (std::size_t got = 0; got < n;) {
      if (!readable(fd)) return false;
      const ssize_t r = ::recv(fd, out + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  // One connection after another (the client probes the address before its session).
  void run() {
    std::vector<std::uint8_t> payload;
    while (readable(listen_fd_)) {
      const int c = ::accept(listen_fd_, nullptr, nullptr);
      if (c < 0) continue;
      for (int frames = 0;;) {
        std::uint8_t h[14];
        if (!read_exact(c, h, sizeof h)) break;
        const std::uint32_t len =
            (std::uint32_t(h[6]) << 24) | (std::uint32_t(h[7]) << 16) | (std::uint32_t(h[8]) << 8) | h[9];
        payload.resize(len);
        if (len > 0 && !read_exact(c, payload.data(), len)) break;
        frames_ = std::max(frames_.load(), ++frames);
      }
      ::close(c);
    }
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> frames_{0};
  std::thread thread_;
};

TEST_F(Job_E2E, AStopWhileTheRelayStallsTheHandshakeIsPrompt) {
  Silent_Relay relay;
  td::Manager_Rules rules;
  rules.relay_port = relay.port();
  start_manager_in_process(rules);
  write_file(local() / "t/a.txt", "a");
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({105, (local() / "t").string(), "D:\\x", "stall", PUSH, false, {}}));
  ASSERT_TRUE(jm.start(105));
  // The create-channel request, the IV and the handshake have reached the relay: the client now
  // waits for the handshake answer.
  test_support::Log_Capture cap;
  ASSERT_TRUE(wait_until([&] { return relay.frames() >= 3; })) << relay.frames() << dump(cap);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(jm.stop(105, false));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(wait_until([&] { return reported(105, "INSTANCE_STOP"); }));
}

// Start-sync answers held back until `answer` is set.
static void hold_start_sync(td::Manager_Double& m, std::uint16_t relay_port, std::atomic<bool>& answer) {
  m.set_responder(22, [relay_port, &answer](const Message& request, Message& reply) {
    if (!answer) return false;
    reply = start_sync_reply(request, relay_port);
    return true;
  });
}

TEST_F(Job_E2E, StoppingOneFileWhileStartSyncIsPendingDoesNotWaitForTheManager) {
  start_peer();
  start_relay();
  start_manager_in_process();
  std::atomic<bool> answer{false};
  hold_start_sync(in_process(), relay_.port(), answer);
  write_file(local() / "p/a.txt", "a");
  write_file(local() / "p/b.txt", "b");
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({106, (local() / "p").string(), "D:\\x", "pause", PUSH, false, {}}));
  ASSERT_TRUE(jm.start(106));
  ASSERT_TRUE(wait_until([&] { return !requests(22).empty(); }));
  // The start-sync is asked while the walk stores the rows.
  std::vector<File_Record> rows;
  ASSERT_TRUE(wait_until([&] {
    rows.clear();
    return File_DB::instance().list_files(106, {File_Status::PENDING}, 10, 0, rows) && rows.size() == 2u;
  })) << rows.size();
  // Later start-syncs are answered; the one already asked for never is.
  answer = true;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(jm.stop(106, rows[0].id));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_TRUE(wait_until([&] { return fs::exists(remote() / fs::path(rows[1].src).filename()); }))
      << nlohmann::json(statuses(106)).dump();
  File_Record stopped;
  ASSERT_TRUE(File_DB::instance().get_file(106, rows[0].id, stopped));
  EXPECT_EQ(stopped.status, File_Status::STOP);
  jm.stop(106, true);
}

TEST_F(Job_E2E, AStartWhileTheJobIsStillRunningRunsItOnceMore) {
  start_peer();
  start_relay();
  start_manager_in_process();
  // The first start-sync is answered only once a worker has found the job still running.
  std::atomic<int> asked{0};
  std::promise<void> found_running;
  std::shared_future<void> release = found_running.get_future().share();
  const std::uint16_t relay_port = relay_.port();
  in_process().set_responder(22, [relay_port, &asked, release](const Message& request, Message& reply) {
    if (asked++ == 0) release.wait_for(120s);
    reply = start_sync_reply(request, relay_port);
    return true;
  });
  write_file(local() / "r/a.txt", "a");
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({107, (local() / "r").string(), "D:\\x", "rerun", PUSH, false, {}}));
  ASSERT_TRUE(jm.start(107));
  ASSERT_TRUE(wait_until([&] { return asked.load() == 1; }));
  test_support::Log_Capture cap;
  ASSERT_TRUE(jm.start(107));
  const bool found = wait_until([&] { return cap.contains("Job: 107 already running"); });
  found_running.set_value();
  ASSERT_TRUE(found);
  // The second start runs the job once more after the first run: two reports of its end.
  EXPECT_TRUE(wait_until([&] {
    auto s = statuses(107);
    return std::count(s.begin(), s.end(), "INSTANCE_FINISH") == 2;
  }));
  EXPECT_EQ(read_file(remote() / "a.txt"), "a");
}

TEST_F(Job_E2E, AStopBeforeTheTransferStartsIsNotLost) {
  start_all({"--silent", "22"});
  auto job = std::make_shared<Forward_Job>(110, (local() / "none").string(), "D:\\x");
  write_file(local() / "none/a.txt", "a");
  ASSERT_TRUE(job->start());
  // The stop flag is set and the transfer not yet running: the run must not start a session.
  test_support::Log_Capture cap;
  std::thread stopper([&] { job->stop(false); });
  // The job's stop has set its flag and stopped the transfer (which logs it); it now waits for the run.
  ASSERT_TRUE(wait_until([&] {
    for (const auto& r : cap.records())
      if (r.function.find("Transfer::stop") != std::string::npos && r.message == "stop: 110") return true;
    return false;
  })) << dump(cap);
  const auto t0 = std::chrono::steady_clock::now();
  const Job_Result r = job->run();
  job->set_running(false);
  stopper.join();
  EXPECT_EQ(r, JOB_STOPPED);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(Job_E2E, ASessionThatDiesMidFileIsRetriedWithBackOffThenSucceeds) {
  // The node breaks its first session off mid-file and serves every later one whole.
  start_peer({"--script", "close-after-first", "--bytes", "150000"});
  start_relay();
  start_manager();
  write_file(remote() / "big.bin", random_bytes(3 * 1048576, 9));
  test_support::Log_Capture cap;
  auto& jm = Job_Manager::instance();
  const fs::path dst = local() / "p";
  ASSERT_TRUE(jm.add({105, dst.string(), "/srv/big.bin", "retry", PULL, false, {}}));
  ASSERT_TRUE(jm.start(105));
  ASSERT_TRUE(wait_until([&] { return reported(105, "INSTANCE_FINISH"); })) << dump(cap);
  // The first attempt ended in an error, a later one finished the file.
  bool failed_attempt = false;
  for (const auto& r : cap.records())
    failed_attempt |= r.message.find("Transfer: 105 ") != std::string::npos && r.message.find(", result: error") != std::string::npos;
  EXPECT_TRUE(failed_attempt) << dump(cap);
  EXPECT_EQ(read_file(dst / "big.bin"), random_bytes(3 * 1048576, 9));
  EXPECT_FALSE(reported(105, "INSTANCE_ERROR"));
}

// A session that never opens: the report says that the cloud desktop cannot be reached, and the
// rows wait.
TEST_F(Job_E2E, AStartSyncRefusedByTheManagerFailsTheJob) {
  start_all({"--refuse", "22:no desktop"});
  test_support::Log_Capture cap;
  write_file(local() / "r/a.txt", "a");
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({106, (local() / "r").string(), "D:\\x", "refused", PUSH, false, {}}));
  ASSERT_TRUE(jm.start(106));
  ASSERT_TRUE(wait_until([&] { return reported(106, "INSTANCE_ERROR"); }));
  EXPECT_TRUE(cap.contains("start_sync result is false, err=no desktop"));
  EXPECT_TRUE(cap.contains("Failed to start_sync"));
  EXPECT_FALSE(fs::exists(remote() / "a.txt"));
  EXPECT_EQ(reported_texts(106, "INSTANCE_ERROR"), std::vector<std::string>{get_errmsg(0)});
}

TEST_F(Job_E2E, ARelayThatClosesEverySessionFailsTheJobWithWhy) {
  start_peer();
  start_relay();
  Gate gate(relay_.port());
  gate.cut_after(0);  // the first session is cut at its first bytes; every later one is closed
  start_manager({"--relay", "127.0.0.1:" + std::to_string(gate.port())});
  write_file(local() / "c/a.txt", "a");
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({107, (local() / "c").string(), "D:\\x", "closed", PUSH, false, {}}));
  ASSERT_TRUE(jm.start(107));
  ASSERT_TRUE(wait_until([&] { return reported(107, "INSTANCE_ERROR"); }));
  EXPECT_EQ(reported_texts(107, "INSTANCE_ERROR"), std::vector<std::string>{get_errmsg(0)});
  EXPECT_FALSE(fs::exists(remote() / "a.txt"));
}

TEST_F(Job_E2E, ReloadRestartsTheAcceptedInstancesAndADeletionNoticeRemovesOne) {
  start_peer();
  start_relay();
  write_file(local() / "run/a.txt", "run");
  write_file(local() / "stop/b.txt", "stop");
  nlohmann::json list = {{"instances", nlohmann::json::array()}};
  auto inst = [&](int id, const char* status, const std::string& src, const char* host) {
    list["instances"].push_back({{"instance_id", id}, {"status", status}, {"client_dst", host},
                                 {"name", "i" + std::to_string(id)}, {"sync_dirs_src", {src}},
                                 {"sync_dirs_dst", {"D:\\x"}}, {"mode", "PUSH"}});
  };
  inst(201, "INSTANCE_RUNNING", (local() / "run").string(), " desk1 ");
  inst(202, "INSTANCE_STOP", (local() / "stop").string(), "desk1");
  inst(203, "INSTANCE_FINISH", (local() / "stop").string(), "desk1");
  inst(204, "INSTANCE_RUNNING", (local() / "stop").string(), "other");
  write_file(base_ / "instances.json", list.dump());
  start_manager({"--instances", (base_ / "instances.json").string()});

  ASSERT_TRUE(Instance_Manager::instance().refresh({"user,desk1"}));
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(wait_until([&] { return reported(201, "INSTANCE_FINISH"); }));
  EXPECT_EQ(read_file(remote() / "a.txt"), "run");
  EXPECT_TRUE(jm.has_job(202));   // added, not started
  EXPECT_FALSE(jm.has_job(203));  // finished push: nothing to do
  EXPECT_FALSE(jm.has_job(204));  // another cloud desktop
  EXPECT_TRUE(statuses(202).empty());
  EXPECT_TRUE(statuses(204).empty());
  // Started, the finished push runs again; one of another cloud desktop is not known here.
  ASSERT_TRUE(jm.start(203));
  EXPECT_TRUE(wait_until([&] { return reported(203, "INSTANCE_FINISH"); }));
  EXPECT_EQ(read_file(remote() / "b.txt"), "stop");
  EXPECT_FALSE(jm.start(204));
  EXPECT_TRUE(statuses(204).empty());

  // A deletion notice stops the work and deletes the database.
  ASSERT_NE(File_DB::instance().get_file_manager(202), nullptr);
  const fs::path db = File_DB::instance().db_path(202);
  ASSERT_TRUE(fs::exists(db));
  NotifyInstanceDelete notice;
  notice.add_instance_id(202);
  Instance_Manager::instance().remove_instances(notice);
  EXPECT_FALSE(jm.has_job(202));
  EXPECT_FALSE(fs::exists(db));
  EXPECT_EQ(Instance_Manager::instance().cached_ids().count(202), 0u);
  Instance_Manager::instance().clear();
}

}  // namespace
