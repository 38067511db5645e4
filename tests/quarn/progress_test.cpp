/*
 * Checks the text and timing of progress lines by reading them back from the captured log. A
 * settable clock replaces the real one, so rates and times come out exact. Clock and samples are
 * shared by the whole process, so the fixture resets both around each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "libquarn/context.h"
#include "libquarn/progress.h"
#include "support/log_capture.h"

using namespace libquarn;

namespace {

std::int64_t g_now = 0;
std::int64_t fake_clock() { return g_now; }
// One second in clock ticks, so a tick is 100 ns.
constexpr std::int64_t SEC = 10000000;

class Progress : public ::testing::Test {
protected:
  void SetUp() override {
    reset_progress_for_testing();
    set_progress_clock_for_testing(&fake_clock);
    g_now = 1000 * SEC;
  }
  void TearDown() override {
    set_progress_clock_for_testing(nullptr);
    reset_progress_for_testing();
  }
  test_support::Log_Capture cap{orvik::log::Severity::debug};
  // Picks lines by the logging function's name; renaming print_progress would leave this list
  // empty.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (auto& r : cap.records())
      if (r.function == "libquarn::print_progress") out.push_back(r.message);
    return out;
  }
};

TEST_F(Progress, FirstReportPrintsAtOnceAndThrottles) {
  Context ctx(Role::source);
  ctx.report_progress(u"a.bin", 0, 1000, false);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0], "\"a.bin\" 0 0% 0.00kB/s remain:   0:00:00");
  g_now += SEC / 2;
  ctx.report_progress(u"a.bin", 10, 1000, false);
  EXPECT_EQ(lines().size(), 1u);
  // Now 1.5 s after the last printed line; the report at 0.5 s was dropped.
  g_now += SEC;
  ctx.report_progress(u"a.bin", 20, 1000, false);
  EXPECT_EQ(lines().size(), 2u);
}

TEST_F(Progress, FinalLineRateAndCost) {
  print_progress_throttled(u"f", 0, 10485760);  // start sample {0, now}
  g_now += 4 * SEC;
  finish_progress(u"f", 10485760);
  auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  // 10485760 bytes in 4 s is 2621440 a second, or 2.50 in units of 1024 * 1024.
  EXPECT_EQ(l[1], "\"f\" 10485760 100% 2.50MB/s cost:   0:00:04");
  // No start sample: 1 ms elapsed.
  finish_progress(u"g", 1024);
  EXPECT_EQ(lines()[2], "\"g\" 1024 100% 1000.00kB/s cost:   0:00:00");
}

TEST_F(Progress, RemainderFromOldestSample) {
  print_progress_throttled(u"r", 952, 1000000);  // ring filled with {952, now}
  g_now += 2 * SEC;
  print_progress_throttled(u"r", 3000, 1000000);  // 2048 bytes in 2 s: 1.00 KiB/s
  // 997 seconds is the 997000 bytes left divided by 1000, and 0.3% is cut down to 0%.
  EXPECT_EQ(lines().back(), "\"r\" 3000 0% 1.00kB/s remain:   0:16:37");
  g_now += SEC / 2;
  print_progress_throttled(u"r", 3100, 1000000);
  EXPECT_EQ(lines().size(), 2u);
}

// A push and a pull in one process report through the one sample set at once; run under
// ThreadSanitizer this fails on unguarded samples.
TEST_F(Progress, ASenderAndAReceiverReportAtOnce) {
  set_progress_clock_for_testing(nullptr);
  std::atomic<int> ready{0};
  auto reporter = [&](const char16_t* name) {
    Context ctx(Role::source);
    // Both reporters wait here for each other, so their loops overlap.
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    for (int i = 0; i < 500; ++i) {
      ctx.report_progress(name, std::uint64_t(i), 500, false);
      ctx.report_progress(name, 500, 500, true);
    }
  };
  std::thread pull(reporter, u"pulled");
  reporter(u"pushed");
  pull.join();
  int finals = 0;
  for (const auto& l : lines()) {
    if (l.find(" cost:") != std::string::npos) {
      ++finals;
      EXPECT_NE(l.find(" 500 100% "), std::string::npos) << l;
    }
  }
  // Final reports are not throttled: two reporters with 500 each. The other lines depend on timing
  // and are not counted.
  EXPECT_EQ(finals, 1000);
}

}  // namespace
