// The README's demo, run as a newcomer runs it: it ends well, shows its real-time instance finished,
// and leaves nothing behind in the temporary folder it was given.
#include <sys/wait.h>

#include <vector>

#include "support/child_process.h"
#include "system_fixture.h"

namespace system_test {
namespace {

class System_Demo : public System_Test {
protected:
  // Runs the demo with `args`, its TMPDIR `tmp`, its output in `out`; its exit status, or -1000 when it
  // did not end within `limit`.
  static int run_demo(const std::vector<std::string>& args, const fs::path& tmp, const fs::path& out,
                      std::chrono::seconds limit) {
    std::vector<std::string> all{"--bin", std::string(VANTOREL_BIN_DIR) + "/vantorel"};
    all.insert(all.end(), args.begin(), args.end());
    pid_t pid = -1;
    if (const int spawned = test_support::spawn_child(pid, std::string(DOUBLES_DIR) + "/demo", all,
                                                      {"TMPDIR=" + tmp.string()}, out, "");
        spawned != 0)
      return -spawned;
    int status = 0;
    const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, &status, 0);
      return -1000;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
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
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(tmp)) left.push_back(e.path().string());
  EXPECT_TRUE(left.empty()) << "left in TMPDIR: " << testing::PrintToString(left);
}

}  // namespace
}  // namespace system_test
