/*
 * Checks how rate limits turn byte counts into waits, first on Rate_Limiter alone, then through
 * Rate_Control_Connection and a Rate_Group shared by two connections. The fixture installs a fake
 * clock whose sleeps advance time at once and record their length, so exact waits can be asserted
 * without real delay. The tests move bytes with consume, send_n or recv_n and then read the
 * recorded slices. Time of day is set by hand and does not follow the sleeps, so a chosen window
 * stays current through a long wait.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "libquarn/rate_control_connection.h"
#include "quarn/connection_fakes.h"

using namespace libquarn;
using quarn_test::Fake_Connection;

namespace {

constexpr std::int64_t TICKS_PER_S = 10000000;

// A clock that only moves when someone sleeps on it.
class Fake_Clock : public Rate_Clock {
public:
  std::int64_t now_100ns() override { return now; }
  std::uint32_t seconds_since_midnight() override { return time_of_day; }
  void sleep_ms(int ms) override {
    slices.push_back(ms);
    // One millisecond is 10000 ticks of 100 ns, so a 100 ms slice adds 1000000 ticks.
    now += std::int64_t(ms) * 10000;
    // Runs after the slice is recorded and time has moved, so a hook that checks slices.size()
    // counts the current slice too.
    if (on_sleep) on_sleep();
  }

  std::int64_t now = 1000 * TICKS_PER_S;
  std::uint32_t time_of_day = 0;
  std::vector<int> slices;
  std::function<void()> on_sleep;
  int slept_ms() const {
    int s = 0;
    for (int x : slices) s += x;
    return s;
  }
};

class Rate_Control_Test : public ::testing::Test {
protected:
  // Installed before the test body runs, so limiters built there take their creation time from
  // this clock.
  void SetUp() override { set_rate_clock_for_testing(&clock); }
  void TearDown() override { set_rate_clock_for_testing(nullptr); }
  Fake_Clock clock;
};

}  // namespace

TEST_F(Rate_Control_Test, WindowsAreNormalised) {
  // A window whose start equals its end covers the whole day and replaces the default of 7. The
  // one from 79200 to 21600 crosses midnight and is split in two, and an end of 0 becomes 86400.
  // The result is sorted by start.
  Rate_Limiter l(7, {{3600, 3600, 500000}, {79200, 21600, 9}, {43200, 0, 5}, {100, 200, 3}});
  EXPECT_EQ(l.default_rate(), 500000u);
  std::vector<Rate_Window> want{{0, 21600, 9}, {100, 200, 3}, {43200, 86400, 5}, {79200, 86400, 9}};
  EXPECT_EQ(l.windows(), want);
}

TEST_F(Rate_Control_Test, ExactlyOneSecondOfBytesIsDueOneSecondAfterCreation) {
  {
    Rate_Limiter l(1000000);
    // One byte short of a full second's worth, so nothing is slept yet.
    l.consume(999999);
    EXPECT_TRUE(clock.slices.empty());
  }
  {
    Rate_Limiter l(1000000);
    std::int64_t made = clock.now;
    l.consume(1000000);
    EXPECT_EQ(clock.slept_ms(), 1000);
    EXPECT_EQ(clock.slices.size(), 10u);  // 100 ms steps
    EXPECT_EQ(l.deadline(), made + TICKS_PER_S);
  }
  clock.slices.clear();
  {
    Rate_Limiter l(1000000);
    clock.now += 2 * TICKS_PER_S;  // the limiter is older than the bytes' due time
    l.consume(1000000);
    EXPECT_TRUE(clock.slices.empty());
    EXPECT_EQ(l.deadline(), clock.now);  // no credit saved up
  }
}

TEST_F(Rate_Control_Test, WindowRateAppliesOnlyInsideItsWindow) {
  struct Case {
    std::uint32_t time_of_day;
    int expected_sleep_ms;
  };
  // Default 1000 B/s; 10:00-11:00 at 100 B/s. 1000 bytes take 1 s by default, 10 s in the window.
  for (Case c : {Case{9 * 3600, 1000}, Case{10 * 3600, 10000}, Case{11 * 3600 - 1, 10000}, Case{11 * 3600, 1000}}) {
    clock.slices.clear();
    clock.time_of_day = c.time_of_day;
    Rate_Limiter l(1000, {{10 * 3600, 11 * 3600, 100}});
    l.consume(1000);
    EXPECT_EQ(clock.slept_ms(), c.expected_sleep_ms) << c.time_of_day;
  }
  // No default and no matching window: no limit.
  clock.slices.clear();
  // Second 5 lies before the window that starts at 10, and the default rate is 0.
  clock.time_of_day = 5;
  Rate_Limiter l(0, {{10, 20, 100}});
  l.consume(1 << 30);
  EXPECT_TRUE(clock.slices.empty());
}

TEST_F(Rate_Control_Test, NewDayRestartsTheWindowSearch) {
  Rate_Limiter l(0, {{0, 100, 100}, {200, 300, 100}});
  clock.time_of_day = 250;
  l.consume(100);  // in the second window: 1 s
  EXPECT_EQ(clock.slept_ms(), 1000);
  clock.slices.clear();
  // Time of day goes backwards here, so a search that only moved forward from the second window
  // would find no limit and not sleep.
  clock.time_of_day = 50;  // after midnight: the first window again
  l.consume(100);
  EXPECT_EQ(clock.slept_ms(), 1000);
}

TEST_F(Rate_Control_Test, ConnectionCountsAfterTheBytesMovedAndPassesFailuresThrough) {
  auto inner = std::make_shared<Fake_Connection>();
  Rate_Control_Connection c(inner, Rate_Limiter(100), nullptr);
  ASSERT_TRUE(c.connect("127.0.0.1", 1, 1));
  EXPECT_EQ(inner->connects, 1);
  std::vector<std::uint8_t> data(100, 1);
  EXPECT_EQ(c.send_n(data.data(), 100), 100);
  EXPECT_EQ(inner->sent.size(), 100u);
  EXPECT_EQ(clock.slept_ms(), 1000);
  inner->feed(std::vector<std::uint8_t>(50, 2));
  EXPECT_EQ(c.recv_n(data.data(), 50), 50);
  // Had this counted 50 bytes, they would complete 100 with the 50 just received, and the total
  // below would already be 2000 ms.
  EXPECT_EQ(c.recv_n(data.data(), 50), -1);  // dry: failure passes through, nothing counted
  EXPECT_EQ(clock.slept_ms(), 1000);
  inner->feed(std::vector<std::uint8_t>(50, 2));
  EXPECT_EQ(c.recv_n(data.data(), 50), 50);
  EXPECT_EQ(clock.slept_ms(), 2000);
}

TEST_F(Rate_Control_Test, DisconnectEndsASleepingSendWithinOneSlice) {
  auto inner = std::make_shared<Fake_Connection>();
  Rate_Control_Connection c(inner, Rate_Limiter(10), nullptr);
  ASSERT_TRUE(c.connect("127.0.0.1", 1, 1));
  // The hook runs inside the sleep on the sending thread, so disconnect is entered while send_n is
  // still waiting.
  clock.on_sleep = [&] {
    if (clock.slices.size() == 3) c.disconnect();  // as another thread would
  };
  std::vector<std::uint8_t> data(1000, 1);  // 100 s due
  // The full count is returned although the wait was cut short, because the bytes had already gone
  // to the inner connection.
  EXPECT_EQ(c.send_n(data.data(), 1000), 1000);
  EXPECT_EQ(clock.slices.size(), 3u);
  EXPECT_EQ(inner->disconnects, 1);
  // A new connect resumes limiting.
  clock.on_sleep = nullptr;
  clock.slices.clear();
  ASSERT_TRUE(c.connect("127.0.0.1", 1, 1));
  EXPECT_EQ(c.send_n(data.data(), 10), 10);
  EXPECT_FALSE(clock.slices.empty());
}

TEST_F(Rate_Control_Test, GroupLimitsTheTotalAndReleaseEndsAMembersSleep) {
  auto group = std::make_shared<Rate_Group>(100);
  auto a_inner = std::make_shared<Fake_Connection>();
  auto b_inner = std::make_shared<Fake_Connection>();
  // Both members have a limiter without a rate of its own, so the waits below come from the group.
  Rate_Control_Connection a(a_inner, Rate_Limiter(), group);
  Rate_Control_Connection b(b_inner, Rate_Limiter(), group);
  ASSERT_TRUE(a.connect("127.0.0.1", 1, 1));
  ASSERT_TRUE(b.connect("127.0.0.1", 1, 1));
  std::vector<std::uint8_t> data(100, 1);
  EXPECT_EQ(a.send_n(data.data(), 60), 60);
  EXPECT_TRUE(clock.slices.empty());
  EXPECT_EQ(b.send_n(data.data(), 60), 60);  // 120 of 100 B/s together: 1.2 s
  EXPECT_EQ(clock.slept_ms(), 1200);

  // The hook below compares the number of slices with 2, so the 12 slices of the previous wait
  // must go first.
  clock.slices.clear();
  clock.on_sleep = [&] {
    if (clock.slices.size() == 2) b.disconnect();
  };
  std::vector<std::uint8_t> big(10000, 1);
  EXPECT_EQ(b.send_n(big.data(), 10000), 10000);  // 100 s due; leaves the group after 2 slices
  EXPECT_EQ(clock.slices.size(), 2u);
}
