// The crash handler runs in a child process: the test binary re-runs itself with a scenario named
// in the environment, before the test framework starts.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <sys/wait.h>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "app_test_util.h"
#include "crash_handler.h"
#include "libquarn/buffer.h"
#include "libquarn/content_pipeline.h"
#include "log_setup.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik/thread.h"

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

// Frees a block twice while another thread exists, so the allocator takes its arena lock and
// aborts from inside with the lock held: the handler must get its records out without it.
__attribute__((noinline)) void abort_inside_the_allocator() {
  std::thread t([] {});
  t.join();
  void* volatile block = std::malloc(4000);
  std::free(block);
  std::free(block);
}

// Frees a small block and then writes into it as if it were still in use: the allocator's free
// list now leads to an unmapped address, so taking that size twice more faults inside malloc with
// the arena's lock held (without a per-thread cache every allocation takes that lock).
__attribute__((noinline)) void fault_inside_the_allocator() {
  void* (*volatile allocate)(std::size_t) = std::malloc;
  void (*volatile release)(void*) = std::free;
  auto* block = static_cast<std::uintptr_t*>(allocate(24));
  release(block);
  // The link is kept mangled with its own address (glibc's safe-linking): it unmangles to 0x10.
  block[0] = (reinterpret_cast<std::uintptr_t>(block) >> 12) ^ 0x10;
  [[maybe_unused]] void* volatile taken = allocate(24);
  taken = allocate(24);  // kept, so the frame stays on the stack
}

// Runs `fault` on the thread that writes a record holding `text`, after the record is written.
class Fault_Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
  Fault_Sink(std::string text, void (*fault)()) : text_(std::move(text)), fault_(fault) {}

protected:
  void sink_it_(const spdlog::details::log_msg& m) override {
    if (std::string_view(m.payload.data(), m.payload.size()).find(text_) != std::string_view::npos) fault_();
  }
  void flush_() override {}

private:
  std::string text_;
  void (*fault_)();
};

// A read-ahead worker of the sync library meets the fault: reading /proc/version, which is empty
// to stat and has content to read, it logs the size change.
[[noreturn]] void fault_on_a_read_ahead_worker(void (*fault)()) {
  orvik::log::logger()->sinks().push_back(std::make_shared<Fault_Sink>("size change", fault));
  libquarn::Content_Pipeline pipeline(u"/proc", 1);
  libquarn::Gen_Info version;
  version.type = libquarn::Gen_Type::create_file;
  version.entry.name = u"version";
  version.entry.type = libquarn::FT_REGULAR_FILE;
  libquarn::Context settings(libquarn::Role::source);
  settings.set_peer_os(libquarn::OS_Type::linux);
  libquarn::Buffer buf(8);
  pipeline.prefetch({&version}, 0, buf.size(), settings);
  for (;;) ::pause();  // the fault ends the process; a handler that hangs is killed at the deadline
}

void overflow_the_stack() { recurse_forever(0); }

[[noreturn]] void run_child_scenario(const char* scenario, const char* log) {
  setup_logging(orvik::utf8_to_utf16(log), 10485760, 2, 4);
  install_crash_handler();
  LOGI << "child ready";
  std::string s = scenario;
  if (s == "segv") crash_by_null_write();
  if (s == "overflow") recurse_forever(0);
  if (s == "abort") std::abort();
  if (s == "abort_in_allocator") abort_inside_the_allocator();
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
  if (s == "read_ahead_allocator_fault") fault_on_a_read_ahead_worker(fault_inside_the_allocator);
  if (s == "read_ahead_overflow") fault_on_a_read_ahead_worker(overflow_the_stack);
  if (s == "plain_thread_allocator_fault") {
    // A thread started with no preparation at all.
    std::thread t(fault_inside_the_allocator);
    t.join();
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
  std::string err;
};

// The child must end by itself: a hung handler is killed at the deadline and fails the test.
Child_Result run_child(const std::string& scenario, const app_test::Temp_Dir& dir,
                       std::vector<std::string> env = {}) {
  const std::string log = dir / "crash.log";
  env.push_back("VANTOREL_CRASH_SCENARIO=" + scenario);
  env.push_back("VANTOREL_CRASH_LOG=" + log);
  const auto r = app_test::run_self(env, dir / "stderr.txt", std::chrono::seconds(60));
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.ended) << scenario << ": the crashed process did not end";
  Child_Result out;
  out.status = r.status;
  out.log = app_test::slurp(log);
  out.err = app_test::slurp(dir / "stderr.txt");
  // The fixed message ends the standard error (the allocator may have written its own before).
  const std::string message = std::string(CRASH_MESSAGE) + "\n";
  EXPECT_TRUE(out.err.size() >= message.size() && out.err.compare(out.err.size() - message.size(), message.size(), message) == 0)
      << out.err;
  return out;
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

// A crash raised while the allocator's lock is held: the records are written and the process
// ends (the handler allocates nothing, so it cannot wait for that lock).
TEST(Crash_Handler, CrashInsideTheAllocatorStillWritesTheRecordsAndEnds) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reports the double free before the allocator can abort";
#else
  app_test::Temp_Dir dir;
  // No per-thread cache: every allocation, the handler's included, would need the arena's lock.
  auto r = run_child("abort_in_allocator", dir, {"GLIBC_TUNABLES=glibc.malloc.tcache_count=0"});
  ASSERT_TRUE(WIFSIGNALED(r.status)) << "status " << r.status;
  EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
  EXPECT_NE(r.log.find("] Signal 6 (SIGABRT), fault address "), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("abort_inside_the_allocator"), std::string::npos) << r.log;
  EXPECT_EQ(r.log.substr(r.log.size() - 2), "\r\n");
#endif
}

// Worker threads: a fault inside the allocator (its lock held) on a read-ahead worker of the sync
// library and on a thread nobody prepared, and a stack overflow on a read-ahead worker, are each
// reported, and the process ends.
TEST(Crash_Handler, FaultsOnWorkerThreadsAreReported) {
  struct Case {
    std::string scenario;
    std::vector<std::string> env;
    std::vector<std::string> records;
  };
  // No per-thread cache: every allocation, the handler's included, would need the arena's lock.
  const std::string no_cache = "GLIBC_TUNABLES=glibc.malloc.tcache_count=0";
  const std::vector<std::string> fault = {"] Signal 11 (SIGSEGV), fault address ", "fault_inside_the_allocator"};
  std::vector<Case> cases = {{"read_ahead_overflow", {}, {"] EXCEPTION_STACK_OVERFLOW\r\n"}}};
#if !defined(__SANITIZE_ADDRESS__)
  // (The address sanitizer reports the use after free before the allocator can fault.)
  cases.push_back({"read_ahead_allocator_fault", {no_cache}, fault});
  cases.push_back({"plain_thread_allocator_fault", {no_cache}, fault});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    app_test::Temp_Dir dir;
    auto r = run_child(c.scenario, dir, c.env);
    ASSERT_TRUE(WIFSIGNALED(r.status)) << "status " << r.status;
    EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
    for (const auto& record : c.records) EXPECT_NE(r.log.find(record), std::string::npos) << r.log;
  }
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
