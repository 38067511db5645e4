/*
 * Exercises a single worker thread, a pool that reuses and retires such workers, and a one-value
 * variable that a waiter blocks on until a deadline. The thread and pool tests share a fixture
 * that shortens the internal waits before each test and resets the hook afterwards. Work runs
 * asynchronously, so a test posts it, polls with a bounded wait until the effect shows, and then
 * asserts. Where idle time matters, the tests move a fake clock forward instead of sleeping
 * through it.
 */
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "orvik/notify_variable.h"
#include "orvik/thread.h"
#include "orvik/thread_pool.h"
#include "support/log_capture.h"

using namespace std::chrono_literals;

namespace {

// Waits (bounded) until cond holds; generous so that a loaded machine does not fail the test.
template <typename F>
bool eventually(F cond, std::chrono::milliseconds limit = 60s) {
  // A steady clock keeps the limit correct if the wall clock is adjusted. The condition is tested
  // before the deadline, so it runs at least once even with a limit of zero.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class Fast_Threads : public ::testing::Test {
protected:
  // These are static settings rather than properties of one thread or pool, so they are made
  // before the test body creates any, and TearDown has to reset them for the next test.
  void SetUp() override {
    orvik::Thread_Test_Hook::set_idle_wait(20ms);
    orvik::Thread_Test_Hook::set_check_slice(1ms);
  }
  void TearDown() override { orvik::Thread_Test_Hook::reset(); }
};

// The callback keeps a pointer to this object, so a log must outlive the thread that reports to
// it. The tests get this by declaring the log before the thread, since locals are destroyed in
// reverse order.
struct State_Log {
  std::mutex m;
  std::vector<orvik::Thread::Thread_State> states;
  orvik::Thread::Callback callback() {
    return [this](std::thread::id, orvik::Thread::Thread_State s) {
      std::lock_guard<std::mutex> l(m);
      // Repeated reports of one state collapse into one entry: idle, idle, running, idle is stored
      // as idle, running, idle.
      if (states.empty() || states.back() != s) states.push_back(s);
    };
  }
  std::vector<orvik::Thread::Thread_State> get() {
    std::lock_guard<std::mutex> l(m);
    return states;
  }
};

}  // namespace

TEST(Thread_State, PrintsItsName) {
  // Taking an int lets the test pass 7, which has no name and must print with its number.
  auto text = [](int s) {
    std::ostringstream o;
    o << static_cast<orvik::Thread::Thread_State>(s);
    return o.str();
  };
  EXPECT_EQ(text(0), "idle");
  EXPECT_EQ(text(1), "running");
  EXPECT_EQ(text(2), "stopped");
  EXPECT_EQ(text(7), "(unknown|7)");
}

using Thread_Test = Fast_Threads;

TEST_F(Thread_Test, RunsItemsInOrderAndReportsStateChanges) {
  State_Log log;
  std::vector<int> ran;
  orvik::Thread t(log.callback());
  EXPECT_EQ(t.idle_seconds(), std::numeric_limits<std::int64_t>::max());  // never started
  EXPECT_EQ(t.get_id(), std::thread::id{});
  ASSERT_TRUE(t.start());
  EXPECT_NE(t.get_id(), std::thread::id{});
  // The index is captured by value because the loop has usually moved on by the time the worker
  // runs the item.
  for (int i = 0; i < 5; ++i) t.post([&ran, i] { ran.push_back(i); });
  ASSERT_TRUE(eventually([&] { return !log.get().empty() && log.get().back() == orvik::Thread::idle && ran.size() == 5; }));
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
  t.stop();
  auto states = log.get();
  // Only a minimum is checked, because the worker may or may not go idle between two posts, which
  // changes how many entries the log holds.
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states.back(), orvik::Thread::stopped);
  EXPECT_EQ(t.idle_seconds(), std::numeric_limits<std::int64_t>::max());
}

TEST_F(Thread_Test, StartIsRefusedTwiceAndAfterStop) {
  test_support::Log_Capture cap;
  orvik::Thread t;
  ASSERT_TRUE(t.start());
  EXPECT_FALSE(t.start());
  EXPECT_TRUE(cap.contains("Failed to start, call more than once"));
  t.stop();
  // Stopping a thread that was never started is allowed, and it still bars a later start, with a
  // different message from that of a double start.
  orvik::Thread stopped;
  stopped.stop();
  EXPECT_FALSE(stopped.start());
  EXPECT_TRUE(cap.contains("Failed to start, thread is stopping"));
}

TEST_F(Thread_Test, ThrowingItemDoesNotEndTheWorker) {
  test_support::Log_Capture cap;
  orvik::Thread t;
  ASSERT_TRUE(t.start());
  std::atomic<bool> after{false};
  // One item throws a standard exception, whose text reaches the log, and one throws an int, which
  // carries no text. The third item can run only if the worker survived both.
  t.post([] { throw std::runtime_error("boom"); });
  t.post([] { throw 42; });
  t.post([&] { after = true; });
  ASSERT_TRUE(eventually([&] { return after.load(); }));
  EXPECT_TRUE(cap.contains("Exception catch, err=boom"));
  EXPECT_TRUE(cap.contains("Exception catch"));
}

TEST_F(Thread_Test, StopWaitsForTheRunningItemAndDropsQueuedOnes) {
  orvik::Thread t;
  ASSERT_TRUE(t.start());
  std::atomic<bool> started{false}, finished{false}, queued_ran{false};
  t.post([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  t.post([&] { queued_ran = true; });
  // Without this wait, stop() could arrive before the first item began and drop it as well,
  // leaving finished false.
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  t.stop();
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(queued_ran.load());
}

TEST_F(Thread_Test, IdleSecondsFollowTheClock) {
  orvik::Thread_Test_Hook::set_now(1000);
  State_Log log;
  orvik::Thread t(log.callback());
  ASSERT_TRUE(t.start());
  // The thread must have gone idle while the clock still read 1000, so that moving it to 1007
  // gives exactly 7 seconds.
  ASSERT_TRUE(eventually([&] { return !log.get().empty() && log.get().back() == orvik::Thread::idle; }));
  orvik::Thread_Test_Hook::set_now(1007);
  EXPECT_EQ(t.idle_seconds(), 7);
}

using Thread_Pool_Test = Fast_Threads;

TEST_F(Thread_Pool_Test, PostBeforeStartAndAfterStopAreRefused) {
  test_support::Log_Capture cap;
  orvik::Thread_Pool pool(0, 1);
  EXPECT_FALSE(pool.post_work([] {}));
  EXPECT_TRUE(cap.contains("Failed to post_work, must start first"));
  ASSERT_TRUE(pool.start());
  EXPECT_FALSE(pool.start());
  EXPECT_TRUE(cap.contains("Failed to start, call more than once"));
  pool.stop();
  // The capture accumulates records, so the refusal's silence is shown by an unchanged count.
  const auto before = cap.records().size();
  EXPECT_FALSE(pool.post_work([] {}));
  EXPECT_EQ(cap.records().size(), before);  // no record after stop
  pool.stop();                               // a second stop finds nothing to do
}

TEST_F(Thread_Pool_Test, IdleThreadIsReusedAndBusyOneIsNot) {
  orvik::Thread_Pool pool(0, 1);
  ASSERT_TRUE(pool.start());
  std::mutex m;
  std::vector<std::thread::id> ids;
  auto record = [&] {
    std::lock_guard<std::mutex> l(m);
    ids.push_back(std::this_thread::get_id());
  };
  ASSERT_TRUE(pool.post_work(record));
  ASSERT_TRUE(eventually([&] { return pool.idle_count() == 1 && pool.running_count() == 0; }));
  ASSERT_TRUE(pool.post_work(record));  // reuses the idle thread
  ASSERT_TRUE(eventually([&] { return pool.idle_count() == 1 && pool.running_count() == 0; }));
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], ids[1]);

  // This item holds its worker until release is set. That has to happen before pool.stop(), which
  // would otherwise wait for the item to reach its own 60 s limit.
  std::atomic<bool> release{false};
  ASSERT_TRUE(pool.post_work([&] { eventually([&] { return release.load(); }); }));
  ASSERT_TRUE(pool.post_work(record));  // the only thread is busy: a second one is made
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> l(m);
    return ids.size() == 3;
  }));
  // The sum is compared because the second worker may be counted as running or already as idle at
  // this moment.
  EXPECT_EQ(pool.idle_count() + pool.running_count(), 2u);
  release = true;
  pool.stop();
  EXPECT_EQ(pool.idle_count() + pool.running_count(), 0u);
}

TEST_F(Thread_Pool_Test, ReapsOnlyThreadsIdleLongerThanTheTimeout) {
  test_support::Log_Capture cap;
  // Set before the pool starts, so the worker's idle time is counted from 5000.
  orvik::Thread_Test_Hook::set_now(5000);
  orvik::Thread_Pool pool(5, 1);
  ASSERT_TRUE(pool.start());
  ASSERT_TRUE(pool.post_work([] {}));
  ASSERT_TRUE(eventually([&] { return pool.idle_count() == 1; }));
  orvik::Thread_Test_Hook::set_now(5005);  // idle exactly 5 s: kept
  std::this_thread::sleep_for(100ms);      // several maintenance passes (20 ms each)
  EXPECT_EQ(pool.idle_count(), 1u);
  orvik::Thread_Test_Hook::set_now(5006);  // idle 6 s: reaped in the next pass
  ASSERT_TRUE(eventually([&] { return pool.idle_count() == 0; }));
  EXPECT_TRUE(cap.contains("Erase idle thread: "));
  EXPECT_EQ(pool.running_count(), 0u);
}

TEST_F(Thread_Pool_Test, ZeroTimeoutNeverReaps) {
  orvik::Thread_Test_Hook::set_now(5000);
  orvik::Thread_Pool pool(0, 1);
  ASSERT_TRUE(pool.start());
  ASSERT_TRUE(pool.post_work([] {}));
  ASSERT_TRUE(eventually([&] { return pool.idle_count() == 1; }));
  orvik::Thread_Test_Hook::set_now(5000 + 1000000);
  // Gives the maintenance passes time to run; checking at once would prove nothing about a timeout
  // of 0.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pool.idle_count(), 1u);
}

TEST_F(Thread_Pool_Test, DestructionWaitsForRunningItems) {
  // The counters live outside the inner scope because the items still write to them while the pool
  // is being destroyed.
  std::atomic<int> started{0}, done{0};
  {
    orvik::Thread_Pool pool(0, 600);
    ASSERT_TRUE(pool.start());
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(pool.post_work([&] {
        ++started;
        std::this_thread::sleep_for(30ms);
        ++done;
      }));
    // Items still queued may be dropped on shutdown, so all four must have started before the
    // scope ends for done to reach 4.
    ASSERT_TRUE(eventually([&] { return started.load() == 4; }));
  }
  EXPECT_EQ(done.load(), 4);
}

TEST(Notify_Variable, PastDeadlineWithoutNoticeTimesOutAtOnce) {
  orvik::Notify_Variable<bool> v;
  // Starts as true so that overwriting it with a default false would be noticed.
  bool out = true;
  EXPECT_EQ(v.wait_until(out, std::chrono::system_clock::now() - 1s), std::cv_status::timeout);
  EXPECT_TRUE(out);  // untouched
}

TEST(Notify_Variable, EarlierNoticeIsKeptAndConsumedOnce) {
  orvik::Notify_Variable<bool> v;
  v.notify(false);
  bool out = true;
  // The stored value wins over a deadline that has already passed. Taking it empties the variable,
  // so the next wait times out.
  EXPECT_EQ(v.wait_until(out, std::chrono::system_clock::now() - 1s), std::cv_status::no_timeout);
  EXPECT_FALSE(out);
  EXPECT_EQ(v.wait_until(out, std::chrono::system_clock::now() + 10ms), std::cv_status::timeout);
}

TEST(Notify_Variable, WakesAWaiterBeforeItsDeadline) {
  orvik::Notify_Variable<bool> v;
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    v.notify(true);
  });
  bool out = false;
  EXPECT_EQ(v.wait_until(out, std::chrono::system_clock::now() + 30s), std::cv_status::no_timeout);
  EXPECT_TRUE(out);
  // The setter uses v, and destroying a thread that is still joinable would terminate the program.
  setter.join();
}
