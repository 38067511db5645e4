/*
 * Tests a monitor's start and stop protocol and its event delivery through a back end that only
 * sleeps between passes, and also the factory that picks a back end. start() blocks its caller
 * while the monitor runs, so the lifecycle tests call it on a second thread and follow it through
 * the back end's atomics. The delivery tests never start the loop and call the notify methods
 * directly. The latency override is static, so the fixture sets it before each test and clears it
 * afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "pelion/monitor.h"
#include "pelion/monitor_factory.h"
#include "pelion/windows_monitor.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using pelion::Event;
using pelion::Event_Flag;

// A back end whose loop only waits for the stop, counting how often it was entered.
class Idle_Monitor : public pelion::Monitor {
public:
  using Monitor::Monitor;
  std::atomic<int> runs{0};
  std::atomic<bool> in_run{false};

protected:
  void run() override {
    ++runs;
    in_run = true;
    // wait_latency() returns false once a stop is requested, which is the only way out of this
    // loop.
    while (wait_latency()) {
    }
    in_run = false;
  }
};

pelion::Event_Callback count_into(std::atomic<int>& calls) {
  // The counter is held by reference, so it must outlive the monitor.
  return [&calls](const std::vector<Event>&, void*) { ++calls; };
}

class Monitor_Test : public ::testing::Test {
protected:
  void SetUp() override { pelion::Monitor::set_test_latency_ms(10); }
  void TearDown() override { pelion::Monitor::set_test_latency_ms(-1); }
};

template <typename F>
bool finishes(F&& f, std::chrono::milliseconds within = 10s) {
  auto fut = std::async(std::launch::async, std::forward<F>(f));
  return fut.wait_for(within) == std::future_status::ready;
}

TEST_F(Monitor_Test, FactoryMakesTheDirectoryChangeMonitorForTypesZeroAndOne) {
  test_support::Log_Capture cap;
  auto cb = [](const std::vector<Event>&, void*) {};
  for (int type : {0, 1}) {
    auto m = pelion::Monitor_Factory::create_monitor(type, {"/tmp"}, cb, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_NE(dynamic_cast<pelion::Windows_Monitor*>(m.get()), nullptr);
    EXPECT_EQ(m->latency_ms(), 10);
  }
  // Checked before type 2 is tried, because the capture keeps every record and that call adds this
  // very message.
  EXPECT_FALSE(cap.contains("Invalid monitor type"));
  EXPECT_EQ(pelion::Monitor_Factory::create_monitor(2, {"/tmp"}, cb, nullptr), nullptr);
  EXPECT_TRUE(cap.contains("Invalid monitor type"));
}

TEST_F(Monitor_Test, DefaultLatencyIsOneSecond) {
  // Removes the fixture's 10 ms override, so the built-in latency of 1000 ms shows.
  pelion::Monitor::set_test_latency_ms(-1);
  std::atomic<int> calls{0};
  Idle_Monitor m({}, count_into(calls), nullptr);
  EXPECT_EQ(m.latency_ms(), 1000);
}

TEST_F(Monitor_Test, StopBeforeStartIsNotLost) {
  std::atomic<int> calls{0};
  Idle_Monitor m({}, count_into(calls), nullptr);
  // The early stop is remembered: the later start() returns without entering run(), so runs stays
  // 0.
  m.stop();
  EXPECT_TRUE(finishes([&] { m.start(); }));
  EXPECT_EQ(m.runs, 0);
  EXPECT_FALSE(m.is_running());
}

TEST_F(Monitor_Test, StopEndsARunningMonitorWithoutWaitingOutTheLatency) {
  pelion::Monitor::set_test_latency_ms(600000);  // a stop must wake the sleep between passes
  std::atomic<int> calls{0};
  Idle_Monitor m({}, count_into(calls), nullptr);
  std::thread t([&] { m.start(); });
  while (!m.in_run) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(m.is_running());
  m.stop();
  m.stop();  // a second stop while the first is pending changes nothing
  // The latency is ten minutes, so ending within 30 s shows that stop() woke the sleep.
  EXPECT_TRUE(finishes([&] { t.join(); }, 30s));
  EXPECT_FALSE(m.is_running());
  EXPECT_EQ(m.runs, 1);
}

TEST_F(Monitor_Test, StartOnARunningMonitorReturnsAtOnce) {
  std::atomic<int> calls{0};
  Idle_Monitor m({}, count_into(calls), nullptr);
  std::thread t([&] { m.start(); });
  while (!m.in_run) std::this_thread::sleep_for(1ms);
  // The first start() is still inside run() on the other thread; the second must return without
  // entering it again.
  EXPECT_TRUE(finishes([&] { m.start(); }));
  EXPECT_EQ(m.runs, 1);
  m.stop();
  t.join();
}

TEST_F(Monitor_Test, NullCallbackIsRefusedAndNeverStarts) {
  test_support::Log_Capture cap;
  // An empty std::function counts as null. Construction logs the error instead of throwing, and
  // leaves a monitor that will not run.
  Idle_Monitor m({}, pelion::Event_Callback(), nullptr);
  EXPECT_TRUE(cap.contains("Callback cannot be null."));
  EXPECT_EQ(m.last_notification(), 0);
  EXPECT_TRUE(finishes([&] { m.start(); }));
  EXPECT_EQ(m.runs, 0);
}

TEST_F(Monitor_Test, BatchesDropEventsWithoutFlagsAndPassTheContext) {
  int ctx = 0;
  std::vector<std::vector<Event>> got;
  void* seen_ctx = nullptr;
  Idle_Monitor m({}, [&](const std::vector<Event>& b, void* c) { got.push_back(b), seen_ctx = c; }, &ctx);
  const auto t = pelion::now_ticks();

  const auto before = m.last_notification();
  // Lets the clock move on, so the strict comparison below can tell a new notification time from
  // the old one. The time advances even though the batch is filtered down to nothing.
  std::this_thread::sleep_for(2ms);
  m.notify_events({Event(u"/r/a", t, {}), Event(u"/r/b", t, {})});
  EXPECT_TRUE(got.empty());  // nothing to deliver: no call at all
  EXPECT_GT(m.last_notification(), before);

  m.notify_events({Event(u"/r/a", t, {}), Event(u"/r/b", t, {Event_Flag::Removed})});
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), 1u);
  EXPECT_EQ(got[0][0].path(), u"/r/b");
  EXPECT_EQ(seen_ctx, &ctx);
}

TEST_F(Monitor_Test, OverflowIsDeliveredAsAnOverflowEventForTheRoot) {
  test_support::Log_Capture cap;
  std::vector<Event> got;
  Idle_Monitor m({}, [&](const std::vector<Event>& b, void*) { got = b; }, nullptr);
  // The root goes in as narrow text and comes out as UTF-16 in a one-event batch, through the
  // ordinary callback.
  m.notify_overflow("/data/root");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path(), u"/data/root");
  EXPECT_EQ(got[0].flags(), std::set<Event_Flag>{Event_Flag::Overflow});
  EXPECT_TRUE(cap.contains("Event queue overflow."));
}

TEST_F(Monitor_Test, ACallbackThatThrowsDoesNotEndTheMonitorThread) {
  test_support::Log_Capture cap;
  Idle_Monitor m({}, [](const std::vector<Event>&, void*) { throw std::runtime_error("boom"); }, nullptr);
  // The callback runs on this thread, so an exception that escaped would fail the test here; its
  // text must be logged instead.
  m.notify_events({Event(u"/r/a", pelion::now_ticks(), {Event_Flag::Created})});
  EXPECT_TRUE(cap.contains("boom"));
}

}  // namespace
