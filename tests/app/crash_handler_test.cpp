// The crash handler runs in a child process: the test binary re-runs itself with a scenario named
// in the environment, before the test framework starts.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app_test_util.h"
#include "crash_handler.h"
#include "log_setup.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik/thread.h"

extern char** environ;

namespace {

volatile int* volatile g_null = nullptr;

__attribute__((noinline)) int recurse_forever(int depth) {
  volatile char pad[256];
  pad[0] = static_cast<char>(depth);
  int (*volatile self)(int) = recurse_forever;
  return self(depth + 1) + pad[0];
}

// The fault is the point: keep the undefined-behaviour checker from reporting it first.
__attribute__((noinline, no_sanitize("undefined"))) void crash_by_null_write() { *g_null = 42; }

[[noreturn]] void run_child_scenario(const char* scenario, const char* log) {
  setup_logging(orvik::utf8_to_utf16(log), 10485760, 2, 4);
  install_crash_handler();
  LOGI << "child ready";
  std::string s = scenario;
  if (s == "segv") crash_by_null_write();
  if (s == "overflow") recurse_forever(0);
  if (s == "abort") std::abort();
  if (s == "thread_overflow") {
    std::thread t([] {
      prepare_thread_for_crash_handler();
      recurse_forever(0);
    });
    t.join();
  }
  if (s == "library_thread_overflow") {
    // A thread the utility library starts gets its alternate stack through the start hook.
    orvik::Thread t;
    t.start();
    t.post([] { recurse_forever(0); });
    std::this_thread::sleep_for(std::chrono::seconds(10));
  }
  std::_Exit(3);
}

// Runs before main() of the test binary.
struct Child_Switch {
  Child_Switch() {
    const char* scenario = std::getenv("VANTOREL_CRASH_SCENARIO");
    const char* log = std::getenv("VANTOREL_CRASH_LOG");
    if (scenario && log) run_child_scenario(scenario, log);
  }
} g_child_switch;

struct Child_Result {
  int status = 0;
  std::string log;
};

Child_Result run_child(const std::string& scenario, const app_test::Temp_Dir& dir) {
  std::string log = dir / "crash.log";
  std::string err = dir / "stderr.txt";
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  env_store.push_back("VANTOREL_CRASH_SCENARIO=" + scenario);
  env_store.push_back("VANTOREL_CRASH_LOG=" + log);
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  Child_Result r;
  if (posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv, envp.data()) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    ADD_FAILURE() << "spawn failed";
    return r;
  }
  posix_spawn_file_actions_destroy(&fa);
  waitpid(pid, &r.status, 0);
  r.log = app_test::slurp(log);
  EXPECT_EQ(app_test::slurp(err), std::string(CRASH_MESSAGE) + "\n");
  return r;
}

TEST(Crash_Handler, SegfaultLogsStackRecordsAndEndsAbnormally) {
  app_test::Temp_Dir dir;
  auto r = run_child("segv", dir);
  ASSERT_TRUE(WIFSIGNALED(r.status)) << "status " << r.status;
  EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
  EXPECT_NE(r.log.find("child ready"), std::string::npos);
  EXPECT_NE(r.log.find("ERROR [" ), std::string::npos);
  EXPECT_NE(r.log.find("[StackWalkerToFile::OnOutput@"), std::string::npos) << r.log;
  // The frames name the function that faulted.
  EXPECT_NE(r.log.find("crash_by_null_write"), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("EXCEPTION_STACK_OVERFLOW"), std::string::npos);
}

TEST(Crash_Handler, StackOverflowLogsOneRecordWithoutWalk) {
  app_test::Temp_Dir dir;
  auto r = run_child("overflow", dir);
  ASSERT_TRUE(WIFSIGNALED(r.status)) << "status " << r.status;
  EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
  EXPECT_NE(r.log.find("[CrashHandlerExceptionFilter@"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("] EXCEPTION_STACK_OVERFLOW\r\n"), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("StackWalkerToFile::OnOutput"), std::string::npos);
}

TEST(Crash_Handler, OverflowOnAnotherThreadAndAbort) {
  app_test::Temp_Dir dir;
  auto r = run_child("thread_overflow", dir);
  ASSERT_TRUE(WIFSIGNALED(r.status));
  EXPECT_NE(r.log.find("EXCEPTION_STACK_OVERFLOW"), std::string::npos) << r.log;

  app_test::Temp_Dir dir_library;
  auto l = run_child("library_thread_overflow", dir_library);
  ASSERT_TRUE(WIFSIGNALED(l.status));
  EXPECT_NE(l.log.find("EXCEPTION_STACK_OVERFLOW"), std::string::npos) << l.log;

  app_test::Temp_Dir dir2;
  auto a = run_child("abort", dir2);
  ASSERT_TRUE(WIFSIGNALED(a.status));
  EXPECT_EQ(WTERMSIG(a.status), SIGABRT);
  EXPECT_NE(a.log.find("StackWalkerToFile::OnOutput"), std::string::npos);
}

}  // namespace
