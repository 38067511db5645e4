// What a transfer writes back for an entry sent alone (its result, a stop or a pause in flight) and
// for a group of entries sent as one range (one transaction), its progress and speed figures, a stop
// that comes before it starts, and which relay address it chooses from the manager's answer and the
// configuration.
#include <future>
#include <optional>

#include <SQLiteCpp/SQLiteCpp.h>

#include "error_manager.h"
#include "job_e2e_fixture.h"
#include "job_gate.h"
#include "job_locked_folder.h"
#include "libquarn/file_status.h"
#include "orvik/text.h"

namespace {

using namespace job_test;

// Opens a session the way the push and pull runs do and hands the instance's pending rows to the
// batch step once; the round after a pause sends nothing.
class Probe_Transfer : public Transfer {
public:
  Probe_Transfer(std::int32_t id, const fs::path& root, bool pull)
      : Transfer(id, root.string() + "/", "", File_DB::instance().get_file_manager(id)), pull_(pull) {
    receiving_ = pull;
  }
  ~Probe_Transfer() override { stop(); }

  std::function<void()> before_batch;
  int rounds = 0;
  bool batch_result = false;

  bool choose(std::string& ip, int& port, std::string& key) { return start_sync(ip, port, key); }
  File_Manager& rows() { return *file_manager_; }
  // The session's progress callback, for the row being sent alone.
  void progress(const File_Record& row, std::uint64_t done, bool finished) {
    current_ = row;
    on_progress(done, row.info.entry.size, finished);
  }
  // The peer answered a session call.
  void answered() { peer_answered(); }

protected:
  bool run_i() override {
    if (rounds++ > 0) return true;
    std::string ip, key;
    int port = 0;
    if (!start_sync(ip, port, key) || !open_client(ip, port, key)) return false;
    if (before_batch) before_batch();
    std::vector<File_Record> records;
    if (!file_manager_->get(BATCH_ROWS, records)) return false;
    std::vector<libquarn::Gen_Info> entries;
    for (const auto& r : records) entries.push_back(r.info);
    batch_result = batch_sync(records, entries, pull_);
    return batch_result;
  }

private:
  bool pull_;
};

// A pending row for `name` below `root`; the entry is read from the disk when the file is there.
std::int64_t add_row(File_Manager& fm, const fs::path& root, const std::string& name, std::uint64_t size = 5) {
  File_Record r;
  r.src = (root / name).string();
  r.dst = "D:\\x\\";
  r.info.type = libquarn::Gen_Type::update_file;
  const std::u16string rel = orvik::utf8_to_utf16(name);
  if (!fs::exists(root / name) ||
      !libquarn::fill_directory_entry(orvik::utf8_to_utf16((root / name).string()), rel, r.info.entry)) {
    r.info.entry = {};
    r.info.entry.name = rel;
    r.info.entry.type = libquarn::FT_REGULAR_FILE;
    r.info.entry.size = size;
  }
  EXPECT_TRUE(fm.add(r));
  std::vector<File_Record> all;
  EXPECT_TRUE(fm.get(0, 1000, all));
  return all.empty() ? -1 : all.back().id;
}

std::optional<File_Record> row_of(File_Manager& fm, std::int64_t id) {
  File_Record r;
  if (!fm.get(id, r)) return std::nullopt;
  return r;
}

class Job_Outcomes : public Job_E2E {};

TEST_F(Job_Outcomes, AnEntrySentAloneIsWrittenBackByItsResult) {
  start_all();
  write_file(local() / "push/a.txt", "alpha");
  write_file(remote() / "blocker", "a file where the push needs a folder");
  write_file(remote() / "r.txt", "remote");
  write_file(remote() / "gone.bin", random_bytes(2 * 1048576, 1));
  write_file(remote() / "blk/r.txt", "remote");
  write_file(local() / "pull/gone2.bin", random_bytes(2 * 1048576, 2));
  write_file(local() / "pull/blk", "a file where the pull needs a folder");
  struct Case {
    const char* name;
    bool pull;
    const char* entry;
    std::uint64_t size;  // of an entry that is not on its sending side
    std::optional<File_Status> status;  // none: the row is deleted
    libquarn::Role role = libquarn::Role::source;
  };
  const std::vector<Case> cases = {
      {"sent", false, "a.txt", 0, File_Status::FINISH},
      {"pushed small file gone locally", false, "gone.txt", 5, std::nullopt},
      {"pushed large file gone locally", false, "gone.bin", 2 * 1048576, std::nullopt},
      {"refused by the peer", false, "blocker/x.txt", 0, File_Status::FAIL, libquarn::Role::target},
      {"fetched", true, "r.txt", 0, File_Status::FINISH},
      {"pulled small file gone remotely", true, "nothing.txt", 5, std::nullopt},
      {"pulled large file gone remotely", true, "gone2.bin", 2 * 1048576, std::nullopt},
      {"refused locally", true, "blk/r.txt", 0, File_Status::FAIL, libquarn::Role::source},
  };
  std::int32_t id = 400;
  for (const auto& c : cases) {
    ++id;
    const fs::path root = local() / (c.pull ? "pull" : "push");
    Probe_Transfer t(id, root, c.pull);
    const std::int64_t row = add_row(t.rows(), c.pull ? remote() : root, c.entry, c.size);
    ASSERT_TRUE(t.run_inside()) << c.name;
    EXPECT_TRUE(t.batch_result) << c.name;
    const auto r = row_of(t.rows(), row);
    ASSERT_EQ(r.has_value(), c.status.has_value())
        << c.name << (r ? " status " + std::string(file_status_to_string(r->status)) + " role " +
                              std::to_string(static_cast<int>(r->role)) + " reason " +
                              std::to_string(static_cast<int>(r->failureReason)) + " code " +
                              std::to_string(r->failureCode)
                        : "");
    if (!r) continue;
    EXPECT_EQ(r->status, *c.status) << c.name;
    if (r->status == File_Status::FAIL) {
      EXPECT_EQ(r->role, c.role) << c.name;
      EXPECT_NE(r->failureReason, libquarn::Failure_Code::no_failure) << c.name;
    }
  }
  EXPECT_EQ(read_file(remote() / "a.txt"), "alpha");
  EXPECT_EQ(read_file(local() / "pull/r.txt"), "remote");
}

TEST_F(Job_Outcomes, AGroupIsWrittenBackRowByRowAndRefusedRowsFailTheInstance) {
  start_all();
  // Small files go as one range; the peer refuses those in a folder it cannot write in.
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) write_file(local() / "group" / name, name);
  write_file(local() / "group/locked/x.txt", "x");
  write_file(local() / "group/locked/y.txt", "y");
  Locked_Folder locked(remote() / "locked");
  if (!locked.locked()) GTEST_SKIP() << "this file system cannot make a folder immutable";
  {
    Probe_Transfer t(450, local() / "group", false);
    std::vector<std::int64_t> ok, refused;
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) ok.push_back(add_row(t.rows(), local() / "group", name));
    for (const char* name : {"locked/x.txt", "locked/y.txt"})
      refused.push_back(add_row(t.rows(), local() / "group", name));
    std::vector<File_Record> pending;
    ASSERT_TRUE(t.rows().get(0, 100, pending));
    std::vector<libquarn::Gen_Info> entries;
    for (const auto& r : pending) entries.push_back(r.info);
    ASSERT_EQ(Transfer::group_size(entries, 0), entries.size());  // one range
    ASSERT_TRUE(t.run_inside());
    EXPECT_TRUE(t.batch_result);
    for (const auto id : ok) EXPECT_EQ(row_of(t.rows(), id)->status, File_Status::FINISH) << id;
    for (const auto id : refused) {
      const auto r = row_of(t.rows(), id);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, File_Status::FAIL) << id;
      EXPECT_EQ(r->role, libquarn::Role::target) << id;
      EXPECT_NE(r->failureReason, libquarn::Failure_Code::no_failure) << id;
      EXPECT_FALSE(r->errmsg.empty()) << id;
    }
  }
  // The same as a push instance: it ends in error, never "finished, all done".
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({451, (local() / "group").string(), "D:\\x", "group", PUSH, false, {}}));
  ASSERT_TRUE(jm.start(451));
  ASSERT_TRUE(wait_until([&] { return reported(451, "INSTANCE_ERROR"); })) << nlohmann::json(statuses(451)).dump();
  EXPECT_FALSE(reported(451, "INSTANCE_FINISH"));
  std::vector<File_Record> failed, finished;
  ASSERT_TRUE(File_DB::instance().list_files(451, {File_Status::FAIL}, 100, 0, failed));
  ASSERT_TRUE(File_DB::instance().list_files(451, {File_Status::FINISH}, 100, 0, finished));
  EXPECT_EQ(failed.size(), 2u);
  EXPECT_EQ(finished.size(), 3u);
  for (const auto& r : failed) EXPECT_FALSE(r.errmsg.empty()) << r.src;
  EXPECT_EQ(read_file(remote() / "c.txt"), "c.txt");
  EXPECT_FALSE(fs::exists(remote() / "locked/x.txt"));
}

TEST_F(Job_Outcomes, AStopOfTheOwnerBeforeTheRunStartsEndsItBeforeAnySession) {
  start_all();
  write_file(local() / "early/a.txt", "a");
  for (const bool stopped : {true, false}) {
    Probe_Transfer t(stopped ? 452 : 453, local() / "early", false);
    add_row(t.rows(), local() / "early", "a.txt");
    // The owner's stop came after its own check and before the transfer cleared its flags.
    std::atomic<bool> owner_stopping{stopped};
    EXPECT_TRUE(t.run_inside(&owner_stopping)) << stopped;
    EXPECT_EQ(t.rounds, stopped ? 0 : 1) << stopped;
  }
  EXPECT_EQ(requests(22).size(), 1u);  // only the run that was not stopped asked for a relay
}

TEST_F(Job_Outcomes, ProgressFiguresFollowTheSessionsCallbacks) {
  start_all();
  write_file(local() / "prog/big.bin", std::string(4000, 'p'));
  // A pull: what is reported has come through, and makes the speed as it comes.
  {
    Probe_Transfer t(456, local() / "prog", true);
    const std::int64_t id = add_row(t.rows(), local() / "prog", "big.bin");
    const File_Record row = *row_of(t.rows(), id);
    // The first callback of a run only takes the base.
    t.progress(row, 1000, false);
    EXPECT_EQ(t.speed(), 0);
    EXPECT_EQ(row_of(t.rows(), id)->current, 0);
    // The next one (the first run's gate is open) gives the speed over at least one second and
    // writes the row's progress.
    t.progress(row, 3000, false);
    EXPECT_EQ(t.speed(), 2000);
    EXPECT_EQ(row_of(t.rows(), id)->current, 3000);
    EXPECT_EQ(row_of(t.rows(), id)->speed, 2000);
    // A finished file always counts; its row is not written again within two seconds.
    t.progress(row, 4000, true);
    EXPECT_EQ(t.speed(), 3000);
    EXPECT_EQ(row_of(t.rows(), id)->current, 3000);
  }
  // A push: what it handed over may still wait on the way, so it makes the speed once the peer has
  // answered for it. The row's progress is written as in a pull.
  Probe_Transfer t(454, local() / "prog", false);
  const std::int64_t id = add_row(t.rows(), local() / "prog", "big.bin");
  const File_Record row = *row_of(t.rows(), id);
  t.progress(row, 1000, false);
  t.progress(row, 3000, false);
  EXPECT_EQ(t.speed(), 0);
  EXPECT_EQ(row_of(t.rows(), id)->current, 3000);
  t.progress(row, 4000, true);
  EXPECT_EQ(t.speed(), 0);
  t.answered();
  EXPECT_EQ(t.speed(), 3000);

  // A whole push: the job's figures are the sizes of its files, all of them done.
  write_file(local() / "prog/small.txt", std::string(700, 's'));
  auto job = std::make_shared<Forward_Job>(455, (local() / "prog").string(), "D:\\x");
  ASSERT_TRUE(job->start());
  EXPECT_EQ(job->run(), JOB_FINISH);
  job->set_running(false);
  std::int64_t total = 0, current = 0;
  std::string speed;
  job->read_progress(total, current, speed);
  EXPECT_EQ(total, 4700);
  EXPECT_EQ(current, 4700);
  EXPECT_FALSE(speed.empty());
  EXPECT_EQ(speed.find_first_not_of("0123456789"), std::string::npos) << speed;
}

TEST_F(Job_Outcomes, AStopOrAPauseWhileAnEntryIsInFlightDecidesItsRow) {
  start_peer();
  start_relay();
  Gate gate(relay_.port());
  start_manager({"--relay", "127.0.0.1:" + std::to_string(gate.port())});
  write_file(local() / "push/a.txt", "alpha");
  enum class Action { stop, pause_other, pause_this };
  struct Case {
    const char* name;
    Action action;
    File_Status in_flight;  // the row sent when the action came
    File_Status other;      // a failed row of the same instance that is not in the batch
  };
  const std::vector<Case> cases = {
      {"stop", Action::stop, File_Status::STOP, File_Status::FAIL},
      {"pause of another file", Action::pause_other, File_Status::PENDING, File_Status::STOP},
      {"pause of this file", Action::pause_this, File_Status::STOP, File_Status::FAIL},
  };
  std::int32_t id = 420;
  for (const auto& c : cases) {
    test_support::Log_Capture cap;
    ++id;
    const fs::path root = local() / "push";
    Probe_Transfer t(id, root, false);
    const std::int64_t row = add_row(t.rows(), root, "a.txt");
    const std::int64_t other = add_row(t.rows(), root, "b.txt");
    ASSERT_TRUE(t.rows().update_error(other, libquarn::Role::source, libquarn::Failure_Code::open_failure, 2, ""));
    t.before_batch = [&gate] { gate.freeze(); };
    auto run = std::async(std::launch::async, [&t] { return t.run_inside(); });
    ASSERT_TRUE(wait_until([&] { return row_of(t.rows(), row)->status == File_Status::START; }))
        << c.name << dump(cap);
    switch (c.action) {
      case Action::stop: t.abort(); break;
      case Action::pause_other: t.pause(other); break;
      case Action::pause_this: t.pause(row); break;
    }
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready) << c.name;
    EXPECT_TRUE(run.get()) << c.name;
    EXPECT_EQ(row_of(t.rows(), row)->status, c.in_flight) << c.name;
    EXPECT_EQ(row_of(t.rows(), other)->status, c.other) << c.name;
    // A pause restarts the run at once; a stop ends it.
    EXPECT_EQ(t.rounds, c.action == Action::stop ? 1 : 2) << c.name;
    EXPECT_EQ(cap.contains(", result: pausing"), c.action != Action::stop) << c.name << dump(cap);
    gate.thaw();
  }
}

// A group's outcomes are written as one transaction: when the database takes back the last one,
// the earlier ones go with it, and the counters follow the table.
TEST_F(Job_Outcomes, AGroupsOutcomesAreOneTransaction) {
  test_support::Log_Capture cap;
  start_all();
  const fs::path root = local() / "push";
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) write_file(root / name, name);
  const std::int32_t id = 440;
  Probe_Transfer t(id, root, false);
  std::int64_t last = 0;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) last = add_row(t.rows(), root, name);
  {
    SQLite::Database db(orvik::utf16_to_utf8(File_DB::instance().db_path(id)), SQLite::OPEN_READWRITE);
    db.exec("CREATE TRIGGER undo BEFORE UPDATE OF status ON file WHEN NEW.id=" + std::to_string(last) +
            " AND NEW.status='FINISH' BEGIN SELECT RAISE(ROLLBACK, 'undone'); END;");
  }
  ASSERT_TRUE(t.run_inside());
  EXPECT_TRUE(t.batch_result);
  EXPECT_EQ(read_file(remote() / "c.txt"), "c.txt");  // the group was sent
  EXPECT_TRUE(cap.contains("undone"));
  for (std::int64_t row = last - 2; row <= last; ++row) EXPECT_EQ(row_of(t.rows(), row)->status, File_Status::PENDING);
  EXPECT_EQ(t.rows().finish_files(true), 0);
}

// A real-time transfer whose runs follow a script: each fails, with a reason of its own or none, some
// after their session went idle with nothing pending. After the script a run holds, its session
// going through (idle) or not, until the transfer stops.
class Scripted_Transfer : public Transfer {
public:
  struct Run {
    bool through = false;
    std::string why;
  };
  Scripted_Transfer(std::vector<Run> script, bool hold_through)
      : Transfer(450, "/", "", nullptr), script_(std::move(script)), hold_through_(hold_through) {}
  ~Scripted_Transfer() override { stop(); }
  bool holding() const { return holding_; }

protected:
  bool run_i() override {
    if (next_ < script_.size()) {
      const Run& r = script_[next_++];
      if (r.through) went_through();
      if (!r.why.empty()) set_run_error(r.why);
      return false;
    }
    if (hold_through_) went_through();
    holding_ = true;
    while (!stopping_) std::this_thread::sleep_for(10ms);
    return true;
  }

private:
  std::vector<Run> script_;
  std::size_t next_ = 0;
  bool hold_through_;
  std::atomic<bool> holding_{false};
};

// Real time's runs that fail in a row: once as many failed as a push's attempts go (its retries but
// the last), the transfer tells why (the last run's reason, else the broken link's); a run that went
// through starts the count anew and takes back what was told.
TEST_F(Job_Outcomes, RealTimeRunsFailedInARowAsOftenAsTheRetriesAllowTellWhy) {
  using Run = Scripted_Transfer::Run;
  const Run fail{}, fail_why{false, "why"}, through_then_fail{true, ""};
  struct Case {
    const char* name;
    int retry_times;
    std::vector<Run> script;
    bool hold_through;
    std::optional<std::string> told;
  };
  const std::vector<Case> cases = {
      {"one failure of two attempts", 3, {fail}, false, std::nullopt},
      {"two failures of two attempts", 3, {fail, fail}, false, get_errmsg(0)},
      {"two failures with a reason", 3, {fail_why, fail_why}, false, "why"},
      {"the last run's reason", 3, {fail_why, fail}, false, get_errmsg(0)},
      {"three failures of four attempts", 5, {fail, fail, fail}, false, std::nullopt},
      {"one attempt", 1, {fail}, false, get_errmsg(0)},
      {"a run through between two failures", 3, {fail, through_then_fail}, false, std::nullopt},
      {"a run through after the retries were spent", 3, {fail, fail}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure("", c.retry_times);
    Scripted_Transfer t(c.script, c.hold_through);
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(wait_until([&] { return t.holding(); }, 30s));
    EXPECT_EQ(t.retries_spent(), c.told);
    t.stop();
    EXPECT_EQ(t.retries_spent(), std::nullopt);
  }
}

}  // namespace

namespace {

// A port on which nothing listens.
std::uint16_t closed_port() {
  std::uint16_t port = 0;
  int fd = td::listen_loopback(0, &port);
  td::close_fd(fd);
  return port;
}

TEST_F(Job_Outcomes, TheRelayAddressComesFromThePrivateLineThenTheProxyThenThePatchHost) {
  start_peer();
  start_relay();
  start_manager_in_process();
  const int relay = relay_.port();
  const int closed = closed_port();
  struct Case {
    const char* name;
    std::vector<std::string> private_hosts;
    bool enable_proxy;
    int proxy_port;
    std::string patch_host;
    std::string chosen;              // empty: no address
    std::vector<std::string> tried;  // the addresses listed when none answers
  };
  const std::string at_relay = "127.0.0.1:" + std::to_string(relay);
  const std::string at_closed = "127.0.0.1:" + std::to_string(closed);
  const std::vector<Case> cases = {
      {"a private line answering", {"127.0.0.1"}, true, closed, "", at_relay, {}},
      // Neither the proxy's own pair nor the patch host is tried while a private line is set.
      {"a private line silent", {"127.0.0.2"}, true, relay, "127.0.0.1", "", {"127.0.0.2:" + std::to_string(relay)}},
      {"the proxy", {}, true, relay, "127.0.0.1", at_relay, {}},
      {"the patch host", {}, true, closed, "127.0.0.1", at_relay, {}},
      {"nothing answers", {}, true, closed, "", "", {at_closed}},
      {"nothing answers, the patch host neither", {}, true, closed, "127.0.0.3", "",
       {at_closed, "127.0.0.3:" + std::to_string(relay)}},
      {"no proxy", {}, false, relay, "", "", {}},
  };
  std::int32_t id = 440;
  for (const auto& c : cases) {
    configure(c.patch_host.empty() ? "" : "patchHost=" + c.patch_host + "\nsyncNodePort=" + std::to_string(relay) + "\n");
    std::vector<Manager_Address> lines;
    for (const auto& h : c.private_hosts) lines.push_back({"", -1, h, 443});
    Global_Config::instance().clear_private_line_addresses();
    Global_Config::instance().set_private_line_addresses(lines);
    in_process().set_responder(22, [&c, relay](const Message& request, Message& reply) {
      reply = td::Manager_Double::make_reply(request, true);
      auto* sr = reply.mutable_response()->mutable_start_rsync();
      sr->set_enable_proxy(c.enable_proxy);
      sr->mutable_proxy()->set_ip("127.0.0.1");
      sr->mutable_proxy()->set_port(c.proxy_port);
      sr->mutable_proxy()->set_special_port(relay);
      sr->mutable_proxy()->set_secret_key(RELAY_KEY);
      return true;
    });
    test_support::Log_Capture cap;
    Probe_Transfer t(++id, local(), false);
    std::string ip, key;
    int port = 0;
    const bool ok = t.choose(ip, port, key);
    EXPECT_EQ(ok, !c.chosen.empty()) << c.name << dump(cap);
    if (ok) {
      EXPECT_EQ(ip + ":" + std::to_string(port), c.chosen) << c.name;
      EXPECT_EQ(key, RELAY_KEY) << c.name;
      EXPECT_TRUE(cap.contains("Transfer: " + std::to_string(id) + ", use address: " + c.chosen)) << c.name;
      continue;
    }
    EXPECT_TRUE(cap.contains("Transfer error, cloud desktop couldn't connect")) << c.name;
    EXPECT_EQ(cap.contains(", all proxy address doesn't connectable"), c.enable_proxy) << c.name;
    std::vector<std::string> listed;
    for (auto& r : cap.records())
      if (r.message.rfind("\t", 0) == 0) listed.push_back(r.message.substr(1));
    // Two tries, each listing what it tried.
    std::vector<std::string> twice = c.tried;
    twice.insert(twice.end(), c.tried.begin(), c.tried.end());
    EXPECT_EQ(listed, twice) << c.name;
  }
}

}  // namespace
