// The sync-job tests' fixture on loopback: the manager double (as a process, or in-process where a
// test needs per-request answers) answers the client's requests, the relay double carries the
// sessions to a peer sync node serving a folder of its own.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/log_capture.h"
#include "../support/test_world.h"
#include "doubles/double_process.h"
#include "doubles/loopback.h"
#include "doubles/manager_double_core.h"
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

namespace job_test {

namespace fs = std::filesystem;
namespace td = test_doubles;
using namespace std::chrono_literals;

inline constexpr const char* RELAY_KEY = "0123456789abcdef";

inline std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

inline void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every file, folder and link below `top` by relative path: a file's content, "<dir>" for a folder,
// "-> target" for a link.
inline std::map<std::string, std::string> tree_of(const fs::path& top) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), top).string();
    const auto st = it->symlink_status();
    out[rel] = fs::is_symlink(st) ? "-> " + fs::read_symlink(it->path()).string()
               : fs::is_directory(st) ? std::string("<dir>")
                                      : read_file(it->path());
  }
  return out;
}

// Access and modification time of the item itself.
inline void set_mtime(const fs::path& p, std::int64_t sec, long nsec) {
  const timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

inline std::string dump(test_support::Log_Capture& cap) {
  std::string out;
  if (std::getenv("JOB_TEST_DUMP") == nullptr) return out;
  for (auto& r : cap.records()) out += "\n" + r.function + ": " + r.message;
  return out;
}

inline int count_lines(test_support::Log_Capture& cap, const std::string& needle) {
  int n = 0;
  for (auto& r : cap.records())
    if (r.message.find(needle) != std::string::npos) ++n;
  return n;
}

template <typename F>
bool wait_until(F f, std::chrono::milliseconds limit = 120s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// Sets the real-time worker's test hooks while it lives.
struct Hooked {
  explicit Hooked(Realtime_Worker::Hooks hooks) { Realtime_Worker::set_hooks_for_test(std::move(hooks)); }
  ~Hooked() { Realtime_Worker::set_hooks_for_test({}); }
  Hooked(const Hooked&) = delete;
};

// The manager's start-sync answer naming the relay double on `relay_port`.
inline Message start_sync_reply(const Message& request, std::uint16_t relay_port) {
  Message reply = td::Manager_Double::make_reply(request, true);
  auto* sr = reply.mutable_response()->mutable_start_rsync();
  sr->set_enable_proxy(true);
  sr->mutable_proxy()->set_ip("127.0.0.1");
  sr->mutable_proxy()->set_port(relay_port);
  sr->mutable_proxy()->set_secret_key(RELAY_KEY);
  return reply;
}

class Job_E2E : public ::testing::Test {
protected:
  void SetUp() override {
    base_ = test_support::make_world("vantorel-jobs");
    ASSERT_FALSE(base_.empty()) << std::strerror(errno);
    fs::create_directories(local());
    fs::create_directories(remote());
    configure();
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
    if (in_process_) in_process_->stop();
    relay_.stop();
    peer_.stop();
    Transfer::set_waits_for_test({});
    Job::set_retry_base_for_test(0);
    Job_Manager::set_status_rounds_for_test(0);
    Realtime_Worker::set_timing_for_test({});
    Forward_Transfer::set_idle_poll_for_test(0);
    pelion::Monitor::set_test_latency_ms(-1);
    Global_Config::instance().clear_private_line_addresses();
    // The registry keeps each instance's database open: a later test (or a repeat) with the same
    // id must start from an empty one.
    for (std::int32_t id = 1; id < 1000; ++id) File_DB::instance().remove_file_manager(id);
    test_support::remove_world(base_, HasFailure());
  }

  // (Re)loads the configuration; `job_extra` holds further lines of the [job] section.
  void configure(const std::string& job_extra = "", int retry_times = 3, int max_running_jobs = 2) {
    write_file(base_ / "c.ini", "[main]\nloginTimeout=5\n[job]\ndbDir=" + (base_ / "db").string() +
                                    "/\nretryTimes=" + std::to_string(retry_times) +
                                    "\nnotifyProgressInterval=1\nmaxRunningJobs=" + std::to_string(max_running_jobs) +
                                    "\nmaxRealtimeJobs=4\n" + job_extra);
    Global_Config::instance().load((base_ / "c.ini").string());
    Global_Config::instance().set_user("alice");
    ASSERT_TRUE(fs::is_directory(base_ / "db" / "alice"));
  }

  fs::path local() const { return base_ / "local"; }
  fs::path remote() const { return base_ / "remote"; }
  fs::path record() const { return base_ / "manager.jsonl"; }

  void start_peer(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--root", remote().string(), "--timeout", "10", "--log", "none"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(peer_.start(td::Double_Process::built_double("peer_node"), args));
  }
  static constexpr uid_t NOBODY = 65534;
  // The peer node as an unprivileged user, so that permissions hold for it: the test's folder becomes
  // reachable for it, and it gets a state folder of its own (a copy of the suite running beside this
  // one has another). False where that cannot be had.
  bool start_peer_as_nobody() {
    std::error_code ec;
    fs::permissions(base_, fs::perms::owner_all | fs::perms::others_exec, ec);
    const fs::path state = base_ / "peer-state";
    fs::create_directories(state);
    return !ec && ::chown(state.c_str(), NOBODY, NOBODY) == 0 &&
           peer_.start("/usr/bin/setpriv", {"--reuid=" + std::to_string(NOBODY), "--regid=" + std::to_string(NOBODY),
                                            "--clear-groups", td::Double_Process::built_double("peer_node"), "--root",
                                            remote().string(), "--state", state.string(), "--timeout", "10",
                                            "--log", "none"});
  }
  void start_relay(std::uint16_t port = 0, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--target", "127.0.0.1:" + std::to_string(peer_.port()), "--key", hex(RELAY_KEY),
                                  "--port", std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(relay_.start(td::Double_Process::built_double("relay_double"), args));
  }
  // The manager double as a process, the manager connection and the dispatcher; the link is
  // marked up.
  void start_manager(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--relay", "127.0.0.1:" + std::to_string(relay_.port()), "--key", RELAY_KEY,
                                  "--record", record().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(manager_.start(td::Double_Process::built_double("manager_double"), args));
    connect_link(manager_.port());
  }
  // The same with the double in this process: `rules` without a relay get the relay double's
  // address, and responders can be set on `in_process()`. Messages are recorded as the process
  // double records them.
  void start_manager_in_process(td::Manager_Rules rules = {}) {
    if (rules.relay_port == 0) rules.relay_port = relay_.port();
    if (rules.relay_key.empty()) rules.relay_key = RELAY_KEY;
    in_process_ = std::make_unique<td::Manager_Double>(std::move(rules));
    const fs::path path = record();
    in_process_->set_recorder([this, path](const Message& m) {
      std::string json;
      google::protobuf::util::JsonPrintOptions o;
      o.preserve_proto_field_names = true;
      o.always_print_primitive_fields = true;
      (void)google::protobuf::util::MessageToJsonString(m, &json, o);
      std::lock_guard l(record_mutex_);
      std::ofstream(path, std::ios::app) << "{\"type\":" << m.msg_type() << ",\"message\":" << json << "}\n";
    });
    ASSERT_TRUE(in_process_->start());
    connect_link(in_process_->port());
  }
  td::Manager_Double& in_process() { return *in_process_; }

  void connect_link(std::uint16_t port) {
    int fd = td::connect_to("127.0.0.1", port);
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
  // The link broken under the client before it noticed: whatever it writes on it fails.
  void break_link() { ::shutdown(manager_socket.load(), SHUT_RDWR); }
  // What the session does once it noticed, up to the login: a new connection to the manager on
  // `port`, the link usable again.
  void reconnect_link(std::uint16_t port) {
    recv_stop_ = true;
    if (recv_thread_.joinable()) recv_thread_.join();
    close_manager_connection();
    const int fd = td::connect_to("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    manager_socket.store(fd);
    manager_link_up = true;
    recv_stop_ = false;
    recv_thread_ = std::thread([this, fd] { receive(fd); });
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
    std::lock_guard l(record_mutex_);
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
    const auto s = statuses(id);
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), status));
  }

  // A real-time instance's folder `root` is watched once a file written in it comes through to the
  // peer's folder (its watch is set up by the monitor's first pass): probes until one does.
  bool wait_watched(const fs::path& root) {
    for (int i = 0; i < 20; ++i) {
      const std::string probe = "probe" + std::to_string(i);
      write_file(root / probe, "p");
      if (wait_until([&] { return fs::exists(remote() / probe); }, 3s)) return true;
    }
    return false;
  }

  // The instance's file page as the front-end reads it (getInstanceFiles), of the rows of `statuses`
  // (none: every row): src -> errmsg of each row shown; the page's count agrees with its rows.
  static std::map<std::string, std::string> page(std::int32_t id, const std::set<File_Status>& statuses = {}) {
    std::vector<File_Record> rows;
    EXPECT_TRUE(File_DB::instance().list_files(id, statuses, 100'000, 0, rows));
    Paginator_Info pager;
    EXPECT_TRUE(File_DB::instance().get_paginator(id, statuses, 1, 100'000, pager));
    EXPECT_EQ(pager.items, static_cast<std::int64_t>(rows.size()));
    std::map<std::string, std::string> out;
    for (const auto& r : rows) out[r.src] = r.errmsg;
    return out;
  }
  static std::map<std::string, std::string> failed_page(std::int32_t id) { return page(id, {File_Status::FAIL}); }

  fs::path base_;
  td::Double_Process peer_;
  td::Double_Process relay_;
  td::Double_Process manager_;
  std::unique_ptr<td::Manager_Double> in_process_;
  std::mutex record_mutex_;
  std::thread recv_thread_;
  std::atomic<bool> recv_stop_{false};
};

}  // namespace job_test
