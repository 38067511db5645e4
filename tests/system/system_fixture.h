// The fixture of the system tests: a temporary folder, the doubles' world (peer node, relay,
// manager), the front-end double and the client executable started against them.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "doubles/frontend_double.h"
#include "doubles/sync_cloud.h"
#include "support/test_world.h"

namespace system_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_doubles::wait_until;

inline void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Regular files under `root`: relative path → content.
inline std::map<std::string, std::string> contents(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    // By name alone: the item may be gone by now (the client changes the folder meanwhile).
    if (it->is_regular_file(ec)) out[it->path().lexically_relative(root).string()] = read_file(it->path());
  return out;
}

class System_Test : public ::testing::Test {
protected:
  void SetUp() override {
    base_ = test_support::make_world("vantorel-system");
    ASSERT_FALSE(base_.empty()) << std::strerror(errno);
    fs::create_directories(desk());
    fs::create_directories(local());
  }

  void TearDown() override {
    client_.kill_now();
    // Under the sanitizers the client's findings land in its standard error.
    const std::string err = read_file(work() / "stderr.txt");
    for (const char* mark : {"ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer"})
      EXPECT_EQ(err.find(mark), std::string::npos) << "the client's standard error:\n" << err;
    cloud_.stop();
    test_support::remove_world(base_, HasFailure());
  }

  fs::path desk() const { return base_ / "desk"; }    // the cloud desktop's folder
  fs::path local() const { return base_ / "local"; }  // this machine's folders
  fs::path db_dir() const { return base_ / "db"; }
  fs::path work() const { return base_ / "client"; }

  void start_cloud(test_doubles::Sync_Cloud::Options o = {}) {
    o.doubles_dir = DOUBLES_DIR;
    o.peer_root = desk().string();
    std::string error;
    ASSERT_TRUE(cloud_.start(o, &error)) << error;
  }

  void start_client(const std::string& extra_main = {}, const std::string& extra_job = {}) {
    ASSERT_TRUE(client_.start(VANTOREL_BIN_DIR, work().string(), fe_.port(),
                              cloud_.client_config(db_dir().string(), extra_main, extra_job)));
    ASSERT_TRUE(fe_.wait_connected(20s)) << client_.log();
  }

  json ask(const std::string& func, const json& params, std::chrono::milliseconds limit = 20s) {
    auto r = fe_.request(func, params, limit);
    EXPECT_TRUE(r.has_value()) << func << " got no reply";
    return r.value_or(json::object());
  }

  void register_user() {
    json r = ask("register", {{"username", "alice"}, {"serverList", {{{"serverName", "pc,desk-A"}}}}}, 40s);
    ASSERT_EQ(r.value("retcode", ""), "0000") << r.dump() << client_.log();
  }

  // "createSync"; the new instance's id, or 0.
  std::int32_t create(const json& params) {
    const auto before = cloud_.instance_ids().size();
    json p = params;
    if (!p.contains("dstId")) p["dstId"] = "desk-A";
    if (!p.contains("dstDir")) p["dstDir"] = "C:\\Users\\alice\\";
    json r = ask("createSync", p, 30s);
    EXPECT_EQ(r.value("retcode", ""), "0000") << r.dump();
    const auto ids = cloud_.instance_ids();
    return ids.size() > before ? ids.back() : 0;
  }

  // The instance as the front-end sees it in the instance list.
  json listed(std::int32_t id) {
    json list = ask("getInstanceList", nullptr);
    if (!list.contains("params") || !list["params"].is_object()) return json();
    for (const auto& i : list["params"].value("instanceList", json::array()))
      if (i.value("id", 0) == id) return i;
    return json();
  }

  // The instance's database file under the database folder (empty when there is none).
  fs::path find_db(std::int32_t id) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(db_dir(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->path().filename() == std::to_string(id) + ".db") return it->path();
    return {};
  }

  // How many times the client began to watch `folder` (its monitor's first pass sets up the
  // watches; changes made before that are not seen).
  std::size_t watch_count(const fs::path& folder) {
    const std::string line = "Initializing search structures for " + folder.string();
    const std::string log = client_.log();
    std::size_t n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
      const std::size_t end = at + line.size();
      if (end < log.size() && (log[end] == '\r' || log[end] == '\n')) ++n;
    }
    return n;
  }
  bool watching(const fs::path& folder, std::size_t after = 0, std::chrono::milliseconds limit = 30s) {
    return wait_until([&] { return watch_count(folder) > after; }, limit);
  }

  json file_page(std::int32_t id) {
    return ask("getInstanceFiles", {{"instanceId", id}, {"pageIndex", 1}, {"itemsPerPage", 200}})["params"];
  }

  bool finished(std::int32_t id, std::chrono::milliseconds limit = 60s, std::size_t after = 0) {
    return cloud_.wait_status(id, INSTANCE_FINISH, limit, after);
  }

  // Says "exit" with return 0 and expects the process to end with 0.
  void exit_client() {
    json r = ask("exit", {{"return", 0}}, 30s);
    EXPECT_EQ(r.value("retcode", ""), "0000");
    auto code = client_.wait_exit(30s);
    ASSERT_TRUE(code.has_value()) << "the client did not end";
    EXPECT_EQ(*code, 0) << client_.log();
  }

  // Says "exit" as exit_client does; what the client logs from then on is nothing above INFO (the
  // lines above it, else empty), and the websocket library wrote nothing of its own on standard error
  // (its lines go to the log).
  std::string exit_client_logging_above_info() {
    const std::size_t before = client_.log().size();
    exit_client();
    std::string above;
    std::istringstream lines(client_.log().substr(before));
    for (std::string line; std::getline(lines, line);)
      for (const char* level : {" WARN  [", " ERROR [", " FATAL ["})
        if (line.find(level) != std::string::npos) above += line + "\n";
    const std::string err = read_file(work() / "stderr.txt");
    for (const char* mark : {"] I: ", "] N: ", "] W: ", "] E: ", "lws_"})
      EXPECT_EQ(err.find(mark), std::string::npos) << "the client's standard error:\n" << err;
    return above;
  }

  fs::path base_;
  test_doubles::Sync_Cloud cloud_;
  test_doubles::Frontend_Double fe_;
  test_doubles::Vantorel_Process client_;
};

}  // namespace system_test
