// Bandwidth limiting: a layer that counts what its inner connection moves and makes the calling
// thread sleep when a rate is exceeded. Rates come from a default and time-of-day windows; several
// connections may also share one group limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "libquarn/connection.h"

namespace libquarn {

// Seconds since local midnight; end is exclusive. Bytes per second.
struct Rate_Window {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint64_t rate = 0;
  bool operator==(const Rate_Window&) const = default;
};

// Where the limiter and the group read the time and how they sleep.
class Rate_Clock {
public:
  virtual ~Rate_Clock() = default;
  // System clock in 100-ns ticks.
  virtual std::int64_t now_100ns() = 0;
  virtual std::uint32_t seconds_since_midnight() = 0;
  virtual void sleep_ms(int ms) = 0;
};

// Test hook: replaces the clock of every limiter and group; nullptr restores the system clock.
void set_rate_clock_for_testing(Rate_Clock* clock);

class Rate_Limiter {
public:
  static constexpr std::uint32_t SECONDS_PER_DAY = 86400;
  static constexpr int SLEEP_SLICE_MS = 100;

  Rate_Limiter(std::uint64_t default_rate = 0, const std::vector<Rate_Window>& windows = {});
  Rate_Limiter(const Rate_Limiter& other);
  Rate_Limiter& operator=(const Rate_Limiter& other);

  // Counts n bytes and sleeps until they are due at the current rate.
  void consume(int n);
  // Ends a running sleep at its next slice; no new sleep begins until resume().
  void stop();
  void resume();

  std::uint64_t default_rate() const { return default_rate_; }
  const std::vector<Rate_Window>& windows() const { return windows_; }
  std::int64_t deadline() const { return deadline_; }

private:
  std::uint64_t current_rate();

  std::uint64_t default_rate_;
  std::vector<Rate_Window> windows_;
  std::size_t window_index_ = 0;
  std::uint32_t last_time_of_day_ = 0;
  std::uint64_t counter_ = 0;
  std::int64_t deadline_;
  std::atomic<bool> stop_{false};
};

// A limit shared by several connections.
class Rate_Group {
public:
  explicit Rate_Group(std::uint64_t rate = 0);

  void set_rate(std::uint64_t rate);
  void stop();
  void resume();

  void acquire(const Connection* c);
  void release(const Connection* c);
  void throttle(const Connection* c, int n);

private:
  std::mutex mutex_;
  std::uint64_t rate_;
  std::uint64_t counter_ = 0;
  std::int64_t deadline_;
  bool stop_ = false;
  std::set<const Connection*> members_;
};

using Rate_Group_Ptr = std::shared_ptr<Rate_Group>;

class Rate_Control_Connection : public Connection {
public:
  Rate_Control_Connection(Connection_Ptr inner, const Rate_Limiter& limiter, Rate_Group_Ptr group);

  bool connect(const std::string& host, std::uint16_t port, int timeout) override;
  int send_n(const void* data, int len) override;
  int recv_n(void* data, int len) override;
  bool flush() override;
  bool disconnect() override;

  const Connection_Ptr& inner() const { return conn_; }
  const Rate_Limiter& limiter() const { return limiter_; }
  const Rate_Group_Ptr& group() const { return group_; }

private:
  int counted(int rc);

  Connection_Ptr conn_;
  Rate_Limiter limiter_;
  Rate_Group_Ptr group_;
};

}  // namespace libquarn
