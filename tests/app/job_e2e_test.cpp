// The sync jobs end to end on loopback: the manager double answers the client's requests, the
// relay double carries the sessions to a peer sync node serving a folder of its own.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "doubles/double_process.h"
#include "doubles/loopback.h"
#include "file_db.h"
#include "forward_transfer.h"
#include "global_config.h"
#include "instance_manager.h"
#include "job.h"
#include "job_manager.h"
#include "manager_socket.h"
#include "message_dispatcher.h"
#include "pelion/monitor.h"
#include "realtime_worker.h"
#include "transfer.h"
#include "../support/log_capture.h"

namespace {

namespace fs = std::filesystem;
namespace td = test_doubles;
using namespace std::chrono_literals;

constexpr const char* RELAY_KEY = "0123456789abcdef";

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string dump(test_support::Log_Capture& cap) {
  std::string out;
  if (std::getenv("JOB_TEST_DUMP") == nullptr) return out;
  for (auto& r : cap.records()) out += "\n" + r.function + ": " + r.message;
  return out;
}

template <typename F>
bool wait_until(F f, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

class Job_E2E : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string base = ::access("/var/tmp", W_OK) == 0 ? "/var/tmp" : ::testing::TempDir();
    std::string tmpl = base + "/vantorel-jobs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    fs::create_directories(local());
    fs::create_directories(remote());
    write_file(base_ / "c.ini", "[main]\nloginTimeout=5\n[job]\ndbDir=" + (base_ / "db").string() +
                                    "/\nretryTimes=3\nnotifyProgressInterval=1\nmaxRunningJobs=2\nmaxRealtimeJobs=4\n");
    Global_Config::instance().load((base_ / "c.ini").string());
    ASSERT_TRUE(Global_Config::instance().set_user("alice"));
    Transfer::set_waits_for_test({50, 300, 200, 400});
    Job::set_retry_base_for_test(300);
    Job_Manager::set_status_rounds_for_test(20);
    Realtime_Worker::set_timing_for_test({1, 20});
    Forward_Transfer::set_idle_poll_for_test(100);
    pelion::Monitor::set_test_latency_ms(50);
  }

  void TearDown() override {
    Job_Manager::instance().stop_all(true);
    Job_Manager::instance().stop_workers();
    stop_link();
    manager_.stop();
    relay_.stop();
    peer_.stop();
    Transfer::set_waits_for_test({});
    Job::set_retry_base_for_test(0);
    Job_Manager::set_status_rounds_for_test(0);
    Realtime_Worker::set_timing_for_test({});
    Forward_Transfer::set_idle_poll_for_test(0);
    pelion::Monitor::set_test_latency_ms(-1);
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  fs::path local() const { return base_ / "local"; }
  fs::path remote() const { return base_ / "remote"; }
  fs::path record() const { return base_ / "manager.jsonl"; }

  void start_peer(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--root", remote().string(), "--timeout", "10", "--log", "none"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(peer_.start(td::Double_Process::built_double("peer_node"), args));
  }
  void start_relay(std::uint16_t port = 0) {
    ASSERT_TRUE(relay_.start(td::Double_Process::built_double("relay_double"),
                             {"--target", "127.0.0.1:" + std::to_string(peer_.port()), "--key", hex(RELAY_KEY),
                              "--port", std::to_string(port)}));
  }
  // The manager double, the manager connection and the dispatcher; the link is marked up.
  void start_manager(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--relay", "127.0.0.1:" + std::to_string(relay_.port()), "--key", RELAY_KEY,
                                  "--record", record().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(manager_.start(td::Double_Process::built_double("manager_double"), args));
    int fd = td::connect_to("127.0.0.1", manager_.port());
    ASSERT_GE(fd, 0);
    manager_socket.store(fd);
    manager_link_up = true;
    manager_stop = false;
    ASSERT_TRUE(Message_Dispatcher::instance().init());
    recv_stop_ = false;
    recv_thread_ = std::thread([this, fd] { receive(fd); });
    Job_Manager::instance().init();
  }
  void start_all(const std::vector<std::string>& manager_extra = {}) {
    start_peer();
    start_relay();
    start_manager(manager_extra);
  }

  // What the later receive path does: parse frames and hand them to the dispatcher.
  void receive(int fd) {
    Frame_Decoder decoder;
    char buf[4096];
    while (!recv_stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      decoder.feed(buf, static_cast<std::size_t>(n));
      Message m;
      while (decoder.next(m) == 1) Message_Dispatcher::instance().dispatch(m);
    }
  }
  void stop_link() {
    recv_stop_ = true;
    if (recv_thread_.joinable()) recv_thread_.join();
    Message_Dispatcher::instance().stop();
    close_manager_connection();
    manager_link_up = false;
  }

  // The manager double's record: every message of `type`.
  std::vector<nlohmann::json> requests(int type) {
    std::vector<nlohmann::json> out;
    std::ifstream in(record());
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j["type"] == type) out.push_back(j["message"]);
    }
    return out;
  }
  // The statuses reported for an instance, in order.
  std::vector<std::string> statuses(int id) {
    std::vector<std::string> out;
    for (auto& m : requests(66)) {
      auto& s = m["request"]["set_sync"];
      if (s["instance_id"] == id) out.push_back(s["status"].get<std::string>());
    }
    return out;
  }
  bool reported(int id, const std::string& status) {
    auto s = statuses(id);
    return std::find(s.begin(), s.end(), status) != s.end();
  }

  fs::path base_;
  td::Double_Process peer_;
  td::Double_Process relay_;
  td::Double_Process manager_;
  std::thread recv_thread_;
  std::atomic<bool> recv_stop_{false};
};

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
  EXPECT_TRUE(wait_until([&] { return !jm.has_job(101); }, 5s));
  // Its rows name the remote folder under the source's own name.
  std::vector<File_Record> rows;
  ASSERT_TRUE(File_DB::instance().list_files(101, {File_Status::FINISH}, 100, 0, rows));
  ASSERT_FALSE(rows.empty());
  for (const auto& r : rows) EXPECT_EQ(r.dst.rfind("D:\\x\\data\\", 0), 0u) << r.dst;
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
  test_support::Log_Capture cap;
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({103, root.string() + "/", "D:\\live", "rt", PUSH, true, true}));
  EXPECT_EQ(jm.get_realtime_count(), 1);
  // The first listing is sent.
  ASSERT_TRUE(wait_until([&] { return read_file(remote() / "old.txt") == "renamed" && fs::exists(remote() / "gone.txt"); }));
  // The folder's watch is set up by the monitor's first pass: probe until a change comes through.
  bool watched = false;
  for (int i = 0; i < 20 && !watched; ++i) {
    const std::string probe = "probe" + std::to_string(i);
    write_file(root / probe, "p");
    watched = wait_until([&] { return fs::exists(remote() / probe); }, 3s);
  }
  ASSERT_TRUE(watched);

  write_file(root / "new.txt", "created");
  write_file(root / "keep.txt", "changed");
  fs::rename(root / "old.txt", root / "moved.txt");
  fs::remove(root / "gone.txt");

  EXPECT_TRUE(wait_until([&] {
    return read_file(remote() / "new.txt") == "created" && read_file(remote() / "keep.txt") == "changed" &&
           read_file(remote() / "moved.txt") == "renamed" && !fs::exists(remote() / "old.txt") &&
           !fs::exists(remote() / "gone.txt");
  })) << "new=" << read_file(remote() / "new.txt") << " keep=" << read_file(remote() / "keep.txt")
      << " moved=" << read_file(remote() / "moved.txt") << " old=" << fs::exists(remote() / "old.txt")
      << " gone=" << fs::exists(remote() / "gone.txt") << dump(cap);
  EXPECT_TRUE(wait_until([&] { return reported(103, "INSTANCE_FINISH"); }));
  ASSERT_TRUE(jm.stop(103, true));
  EXPECT_EQ(jm.get_realtime_count(), 0);
}

TEST_F(Job_E2E, StopDuringATransferEndsTheRunAsStopped) {
  start_all({"--silent", "22"});  // the start-sync round trip never ends on its own
  write_file(local() / "s/a.txt", "a");
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({104, (local() / "s").string(), "D:\\x", "stop", PUSH, false, {}}));
  ASSERT_TRUE(jm.start(104));
  ASSERT_TRUE(wait_until([&] { return !requests(22).empty(); }));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(jm.stop(104, false));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  ASSERT_TRUE(wait_until([&] { return reported(104, "INSTANCE_STOP"); }));
  std::vector<File_Record> rows;
  ASSERT_TRUE(File_DB::instance().list_files(104, {File_Status::STOP}, 10, 0, rows));
  EXPECT_EQ(rows.size(), 1u);
}

TEST_F(Job_E2E, AStopBeforeTheTransferStartsIsNotLost) {
  start_all({"--silent", "22"});
  auto job = std::make_shared<Forward_Job>(110, (local() / "none").string(), "D:\\x");
  write_file(local() / "none/a.txt", "a");
  ASSERT_TRUE(job->start());
  // The stop flag is set and the transfer not yet running: the run must not start a session.
  std::thread stopper([&] { job->stop(false); });
  std::this_thread::sleep_for(100ms);
  const auto t0 = std::chrono::steady_clock::now();
  const Job_Result r = job->run();
  job->set_running(false);
  stopper.join();
  EXPECT_EQ(r, JOB_STOPPED);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(Job_E2E, ASessionThatDiesMidFileIsRetriedWithBackOffThenSucceeds) {
  start_peer({"--script", "close-after", "--bytes", "150000"});
  start_relay();
  start_manager();
  write_file(remote() / "big.bin", random_bytes(3 * 1048576, 9));
  test_support::Log_Capture cap;
  auto& jm = Job_Manager::instance();
  const fs::path dst = local() / "p";
  ASSERT_TRUE(jm.add({105, dst.string(), "/srv/big.bin", "retry", PULL, false, {}}));
  ASSERT_TRUE(jm.start(105));
  ASSERT_TRUE(wait_until([&] { return cap.contains("Transfer: 105 ") && cap.contains(", result: error"); }));
  // The relay now reaches a healthy node on the same port while the job waits to retry.
  const std::uint16_t port = relay_.port();
  relay_.stop();
  peer_.stop();
  start_peer();
  start_relay(port);
  ASSERT_TRUE(wait_until([&] { return reported(105, "INSTANCE_FINISH"); }));
  EXPECT_EQ(read_file(dst / "big.bin"), random_bytes(3 * 1048576, 9));
  EXPECT_FALSE(reported(105, "INSTANCE_ERROR"));
}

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
