// The executable as a process: a copy of the bin folder in a temporary folder, its configuration
// folder pointed there through XDG_CONFIG_HOME.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app_test_util.h"
#include "fuse_binding.h"
#include "stale_rename_entries.h"
#include "support/child_process.h"
#include "support/cut_short_rename.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Program : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(dir / "bin");
    fs::copy_file(std::string(VANTOREL_BIN_DIR) + "/vantorel", dir / "bin/vantorel");
    fs::copy(std::string(VANTOREL_BIN_DIR) + "/locales", dir / "bin/locales", fs::copy_options::recursive);
    write_config("[log]\nmaxServerity=D\n");
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void write_config(const std::string& text) { app_test::spit(dir / "bin/config.ini", text); }
  std::string log_path() const { return dir / "cfg/dorvane/logs/vantorel.log"; }
  std::string uuid_path() const { return dir / "cfg/dorvane/sdk/client_uuid"; }
  std::string log() const { return app_test::slurp(log_path()); }

  void start(const std::vector<std::string>& args) {
    ASSERT_EQ(test_support::spawn_child(pid_, dir / "bin/vantorel", args, {"XDG_CONFIG_HOME=" + (dir / "cfg")},
                                        dir / "stdout.txt", dir / "stderr.txt"),
              0);
  }

  // The exit status once the process ended, or -1000 after the time-out.
  int wait_exit(std::chrono::milliseconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1000;
  }

  bool wait_log(const std::string& text, std::chrono::milliseconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  bool running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

  int run(const std::vector<std::string>& args) {
    start(args);
    return wait_exit();
  }

  // Stops a running program the way a service manager does; it shuts down in order.
  int stop() {
    kill(pid_, SIGTERM);
    return wait_exit();
  }

  app_test::Temp_Dir dir;
  pid_t pid_ = -1;
};

TEST_F(Program, NoArgumentLogsAfterTheVersionLineAndExits255) {
  EXPECT_EQ(run({}), 255);
  std::string l = log();
  ASSERT_EQ(l.substr(0, 3), "\xEF\xBB\xBF");
  std::regex re(R"(^\xEF\xBB\xBF\S+ \S+ INFO  \[\d+\] \[main@\d+\] version: 2\.5\.4\.745 commit: [0-9a-f]{7}, proto: 3\.3\.3, )"
                R"(orvik_version: 2\.2\.1\.46 commit: [0-9a-f]{7}, libquarn_version: version: 3\.1\.0\.371 commit: [0-9a-f]{7}, )"
                R"(locale: [^,]*, hostname: [^,]+, patch_host: \r\n)"
                R"(\S+ \S+ ERROR \[\d+\] \[main@\d+\] Invalid argument argc < 2\r\n$)");
  EXPECT_TRUE(std::regex_match(l, re)) << l;
  EXPECT_FALSE(fs::exists(uuid_path()));
}

TEST_F(Program, FirstRunWritesTheClientIdAndLaterRunsKeepIt) {
  start({R"({"ip": "127.0.0.1", "port": true})", "ignored"});
  ASSERT_TRUE(wait_log("websocket: 127.0.0.1:1\r\n"));
  EXPECT_TRUE(running());
  EXPECT_EQ(stop(), 0);
  std::string id = app_test::slurp(uuid_path());
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << id;
  std::string l = log();
  EXPECT_NE(l.find("generate client_uuid: " + id + "\r\n"), std::string::npos);
  EXPECT_NE(l.find("max_running_jobs: "), std::string::npos);
  EXPECT_NE(l.find("] normal exit\r\n"), std::string::npos);

  // A second run takes the id unchanged; an empty file gives a new one.
  fs::remove(log_path());
  start({R"({"ip": "h", "port": 2})"});
  ASSERT_TRUE(wait_log("websocket: h:2"));
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(log().find("generate client_uuid"), std::string::npos);
  EXPECT_EQ(app_test::slurp(uuid_path()), id);

  app_test::spit(uuid_path(), "");
  fs::remove(log_path());
  start({R"({"ip": "h", "port": 2})"});
  ASSERT_TRUE(wait_log("websocket: h:2"));
  EXPECT_EQ(stop(), 0);
  std::string fresh = app_test::slurp(uuid_path());
  EXPECT_EQ(fresh.size(), 36u);
  EXPECT_NE(fresh, id);
}

// A client-id path that is a link or a FIFO is neither followed nor waited on, and the log names
// what it is, with the system's error text.
TEST_F(Program, ClientIdPathThatIsALinkOrFifoIsNamedInTheLog) {
  fs::create_directories(fs::path(uuid_path()).parent_path());
  app_test::spit(dir / "elsewhere", "keep");
  fs::create_symlink(dir / "elsewhere", uuid_path());
  EXPECT_EQ(run({R"({"ip": "h", "port": 2})"}), 255);
  std::string l = log();
  EXPECT_NE(l.find("Failed to read file: \"" + uuid_path() + "\", err=" + std::to_string(ELOOP) + ", "), std::string::npos) << l;
  EXPECT_NE(l.find("it is symlink_file"), std::string::npos) << l;
  EXPECT_EQ(app_test::slurp(dir / "elsewhere"), "keep");

  fs::remove(uuid_path());
  fs::remove(log_path());
  ASSERT_EQ(::mkfifo(uuid_path().c_str(), 0600), 0);
  EXPECT_EQ(run({R"({"ip": "h", "port": 2})"}), 255);
  l = log();
  EXPECT_NE(l.find("Failed to read file: \"" + uuid_path() + "\", err=" + std::to_string(ENXIO) + ", "), std::string::npos) << l;
  EXPECT_NE(l.find("it is fifo_file"), std::string::npos) << l;
}

// Without a start argument that gives an address of the front-end to connect to there is no front-end
// to wait for: the process says how it is started, in one line on standard error, and ends at once with
// -1 (a bad argument's warning, as it was read, stays in the log). An address names a host (not empty)
// and a port from 1 to 65535; AnArgumentThatNamesAHostAndAPortStartsTheFrontEndLink has those read.
TEST_F(Program, AMissingOrUnreadableArgumentSaysHowTheClientIsStartedAndEnds) {
  struct Case {
    std::vector<std::string> args;
    std::string logged;
  } cases[] = {
      {{}, "] Invalid argument argc < 2\r\n"},
      {{"--help"}, "Invalid config: --help, what: "},
      {{"not json"}, "Invalid config: not json, what: "},
      {{"[1]"}, "Invalid config: [1], what: "},
      {{R"({"ip": "127.0.0.1"})"}, R"(Invalid config: {"ip": "127.0.0.1"}, what: )"},
      {{R"({"ip": "a", "port": "80"})"}, R"(Invalid config: {"ip": "a", "port": "80"}, what: )"},
      {{R"({"port": 8080})"}, R"(Invalid config: {"port": 8080}, what: )"},
      // Read, but naming nothing to connect to.
      {{R"({"ip": "127.0.0.1", "port": 0})"}, R"(Invalid config: {"ip": "127.0.0.1", "port": 0}, what: )"},
      {{R"({"ip": "127.0.0.1", "port": -1})"}, R"(Invalid config: {"ip": "127.0.0.1", "port": -1}, what: )"},
      {{R"({"ip": "127.0.0.1", "port": 99999})"}, R"(Invalid config: {"ip": "127.0.0.1", "port": 99999}, what: )"},
      {{R"({"ip": "127.0.0.1", "port": 65536})"}, R"(Invalid config: {"ip": "127.0.0.1", "port": 65536}, what: )"},
      {{R"({"ip": "127.0.0.1", "port": 4294975376})"}, R"(Invalid config: {"ip": "127.0.0.1", "port": 4294975376}, what: )"},
      {{R"({"ip": "127.0.0.1", "port": 0.5})"}, R"(Invalid config: {"ip": "127.0.0.1", "port": 0.5}, what: )"},
      {{R"({"ip": "127.0.0.1", "port": false})"}, R"(Invalid config: {"ip": "127.0.0.1", "port": false}, what: )"},
      {{R"({"ip": "", "port": 8080})"}, R"(Invalid config: {"ip": "", "port": 8080}, what: )"},
      {{R"({"ip": "\u0000", "port": 8080})"}, R"(Invalid config: {"ip": "\u0000", "port": 8080}, what: )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(no argument)" : c.args[0]);
    fs::remove(log_path());
    const int code = run(c.args);
    EXPECT_EQ(code, 255);
    if (code == -1000) {  // it runs on: it goes before the next case starts
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    const std::string err = app_test::slurp(dir / "stderr.txt");
    EXPECT_TRUE(err.starts_with("usage: vantorel '{\"ip\": \"127.0.0.1\", \"port\": 8080}' ")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(err.ends_with("\n")) << err;
    EXPECT_NE(log().find(c.logged), std::string::npos) << log();
    EXPECT_EQ(log().find("websocket: "), std::string::npos) << "the front-end link was started";
  }
}

// A host, by name or address, and a port from 1 to 65535 (a number, its fraction cut, or true for 1)
// start the front-end link; the process runs until it is stopped.
TEST_F(Program, AnArgumentThatNamesAHostAndAPortStartsTheFrontEndLink) {
  struct Case {
    std::string argument, address;
  } cases[] = {
      {R"({"ip": "localhost", "port": 65535})", "localhost:65535"},
      {R"({"ip": "127.0.0.1", "port": 1})", "127.0.0.1:1"},
      {R"({"ip": "::1", "port": 8080.9})", "::1:8080"},
      {R"({"ip": "h", "port": true, "more": 1} /* a comment */)", "h:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    fs::remove(log_path());
    start({c.argument});
    EXPECT_TRUE(wait_log("websocket: " + c.address + "\r\n")) << log();
    EXPECT_TRUE(running());
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(log().find("Invalid config: "), std::string::npos) << log();
  }
}

// What renames cut short left is taken up as the process starts, before anything else begins (the log
// says so at INFO, and how much, before the start waits), and that take-up ends before the process does,
// however soon it ends: here at once, for want of an argument, with a journal of many entries whose
// folders were moved away since. Every entry is let go.
TEST_F(Program, TheTakeUpBesideTheStartEndsBeforeTheProcessDoes) {
  constexpr int ENTRIES = 1000;
  const std::string state = dir / "cfg/dorvane";
  app_test::leave_stale_rename_entries(state, dir / "stale", dir / "stale-moved", ENTRIES);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(app_test::rename_entries(state), ENTRIES);

  EXPECT_EQ(run({}), 255);
  EXPECT_EQ(app_test::rename_entries(state), 0) << log();
  const std::string l = log();
  const auto taken = l.find("Took up what renames cut short left, 1000 of the rename journal's entries at the start");
  EXPECT_NE(l.find("Let go of the rename journal's entry for "), std::string::npos);
  EXPECT_NE(taken, std::string::npos);
  EXPECT_LT(taken, l.find("Invalid argument argc < 2")) << "the start went on before its take-up ended";
  std::smatch taking;
  EXPECT_TRUE(std::regex_search(l, taking, std::regex(R"( INFO  \[\d+\] \[[^\]]+\] Taking up what renames cut short left )"
                                                     R"(at the start, 1000 of the rename journal's entries )"
                                                     R"(\(1000 sources set aside\)\r\n)")))
      << l;
  EXPECT_LT(taking.position(0), taken) << "said only once the take-up ended";
}

// A folder's copy to another file system cut short, whose source then holds a FUSE file system that
// does not answer (an sshfs mounted at login, the network then gone): the process starts without
// waiting on it, and ends within a few seconds of SIGTERM.
TEST_F(Program, EndsSoonAfterAStopWithWhatRenamesCutShortLeftBesideAFileSystemThatDoesNotAnswer) {
  if (!app_test::have_bindfs()) GTEST_SKIP() << "no /dev/fuse or bindfs here";
  const std::string state = dir / "cfg/dorvane", from = dir / "from", other = dir / "other", real = dir / "real";
  for (const auto& f : {state, other, real}) fs::create_directories(f);
  for (int n = 0; n < 10; ++n) app_test::spit(from + "/d" + std::to_string(n % 2) + "/f" + std::to_string(n), "file");
  const auto run = [&] {
    if (::mount("tmpfs", other.c_str(), "tmpfs", 0, "size=8m") != 0) return app_test::CHILD_SKIP;
    EXPECT_TRUE(test_support::cut_short_folder_move(from, other + "/to", 6, {}, state)) << "the copy was not cut short";
    app_test::Fuse_Binding fuse(real, from + "/d0");
    if (!fuse.mounted()) return app_test::CHILD_SKIP;
    fuse.stop();
    start({R"({"ip": "127.0.0.1", "port": 9})"});  // where no front-end answers
    EXPECT_TRUE(wait_log("websocket: ", 30s)) << log();
    const auto stopped = std::chrono::steady_clock::now();
    kill(pid_, SIGTERM);
    EXPECT_EQ(wait_exit(30s), 0) << log();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 20s);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    return 0;
  };
  EXPECT_PASSES_IN_OWN_MOUNT_NAMESPACE(run, "no mount namespace of its own, or bindfs would not mount");
}

TEST_F(Program, MissingConfigRunsWithDefaultsAndSaysSo) {
  fs::remove(dir / "bin/config.ini");
  EXPECT_EQ(run({}), 255);
  EXPECT_NE(app_test::slurp(dir / "stderr.txt").find("using the built-in defaults"), std::string::npos);
  // Default threshold is debug: the log exists at the default place.
  EXPECT_NE(log().find("Invalid argument argc < 2"), std::string::npos);
}

}  // namespace
