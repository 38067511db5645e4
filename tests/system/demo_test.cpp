// The README's demo, run as a newcomer runs it: it ends well, shows its real-time instance finished,
// and leaves nothing behind in the temporary folder it was given.
#include <sys/wait.h>

#include <algorithm>
#include <vector>

#include "support/child_process.h"
#include "system_fixture.h"

namespace system_test {
namespace {

class System_Demo : public System_Test {
protected:
  // Starts the demo with `args`, its TMPDIR `tmp`, its output in `out`, in a process group of its own.
  static pid_t start_demo(const std::vector<std::string>& args, const fs::path& tmp, const fs::path& out) {
    std::vector<std::string> all{"--bin", std::string(VANTOREL_BIN_DIR) + "/vantorel"};
    all.insert(all.end(), args.begin(), args.end());
    pid_t pid = -1;
    const int spawned = test_support::spawn_child(pid, std::string(DOUBLES_DIR) + "/demo", all,
                                                  {"TMPDIR=" + tmp.string()}, out, "", true);
    EXPECT_EQ(spawned, 0);
    return spawned == 0 ? pid : -1;
  }
  // Its exit status (128 and the number of a signal that ended it), or -1000 when it did not end
  // within `limit` (it is then ended).
  static int wait_demo(pid_t pid, std::chrono::seconds limit) {
    int status = 0;
    const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1000;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  static int run_demo(const std::vector<std::string>& args, const fs::path& tmp, const fs::path& out,
                      std::chrono::seconds limit) {
    const pid_t pid = start_demo(args, tmp, out);
    return pid > 0 ? wait_demo(pid, limit) : -1;
  }
  // What is left in `tmp`.
  static std::vector<std::string> left_in(const fs::path& tmp) {
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(tmp)) left.push_back(e.path().string());
    return left;
  }
  // The processes whose command line names something in `tmp` (the client, the peer node).
  static std::vector<std::string> running_in(const fs::path& tmp) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string pid = e.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string line = read_file(e.path() / "cmdline");
      std::replace(line.begin(), line.end(), '\0', ' ');
      if (line.find(tmp.string() + "/") != std::string::npos) found.push_back(pid + ": " + line);
    }
    return found;
  }
};

TEST_F(System_Demo, TheRealtimeDemoEndsWithItsInstanceFinishedAndLeavesNothingInTheTemporaryFolder) {
  const fs::path tmp = base_ / "tmp", out = base_ / "demo.out";
  fs::create_directories(tmp);
  EXPECT_EQ(run_demo({"--realtime"}, tmp, out, 300s), 0) << read_file(out);
  const std::string text = read_file(out);
  // The last state it shows of its instance is finished, with every entry done.
  const auto last = text.rfind("getInstanceList: instance ");
  ASSERT_NE(last, std::string::npos) << text;
  const std::string line = text.substr(last, text.find('\n', last) - last);
  EXPECT_NE(line.find(" finished, 100%"), std::string::npos) << line;
  EXPECT_NE(text.find("The client ended with exit code 0"), std::string::npos) << text;
  EXPECT_TRUE(left_in(tmp).empty()) << "left in TMPDIR: " << testing::PrintToString(left_in(tmp));
}

// Interrupted, as a newcomer interrupts it: Ctrl-C, which reaches the demo with the client and the
// doubles (the terminal's whole process group), or SIGTERM to the demo alone, a few seconds in or as
// it waits for the client. It ends soon, having stopped the client and the doubles and removed all it
// made, as at a normal end.
TEST_F(System_Demo, AnInterruptedDemoStopsWhatItStartedAndLeavesNothingInTheTemporaryFolder) {
  struct Case {
    std::string what;
    int signal;
    bool to_group;
    std::string after;  // what the demo printed before
  } cases[] = {
      {"Ctrl-C while the push runs", SIGINT, true, "getInstanceList: instance "},
      {"SIGTERM while the push runs", SIGTERM, false, "getInstanceList: instance "},
      {"SIGINT as the client starts", SIGINT, false, "Started the management-server double"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path tmp = base_ / ("tmp-" + std::to_string(++n)), out = base_ / ("demo-" + std::to_string(n) + ".out");
    fs::create_directories(tmp);
    const pid_t pid = start_demo({}, tmp, out);
    ASSERT_GT(pid, 0);
    if (!wait_until([&] { return read_file(out).find(c.after) != std::string::npos; }, 120s)) {
      ADD_FAILURE() << "the demo did not get as far: " << read_file(out);
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      continue;
    }
    ::kill(c.to_group ? -pid : pid, c.signal);
    EXPECT_EQ(wait_demo(pid, 30s), 128 + c.signal) << read_file(out);
    const std::string text = read_file(out);
    EXPECT_NE(text.find("The demo was interrupted"), std::string::npos) << text;
    EXPECT_TRUE(running_in(tmp).empty()) << "still running: " << testing::PrintToString(running_in(tmp));
    EXPECT_TRUE(left_in(tmp).empty()) << "left in TMPDIR: " << testing::PrintToString(left_in(tmp)) << "\n" << text;
  }
}

}  // namespace
}  // namespace system_test
