/*
 * Slows a connection down by sleeping after a transfer, once about a second's worth of bytes has
 * gathered. Each send or receive passes through counted(), first to the connection's own limiter
 * and then to the group it may share with others. Both add the time the bytes should have taken to
 * a running deadline and sleep until then, in short slices so that a disconnect can end the wait.
 * connect() must come first: it lets the limiter sleep again and enters the connection in the
 * group, which delays members only.
 */
#include "libquarn/rate_control_connection.h"

#include <algorithm>

#include "libquarn/context.h"
#include "libquarn/system.h"
#include "orvik/log.h"

namespace libquarn {

namespace {

constexpr const char* COMPONENT = "deps/quarn/libquarn/rate_control_connection";
constexpr std::int64_t TICKS_PER_MS = 10000;

class System_Rate_Clock : public Rate_Clock {
public:
  std::int64_t now_100ns() override { return sys::now_100ns(); }
  std::uint32_t seconds_since_midnight() override { return seconds_since_local_midnight(); }
  void sleep_ms(int ms) override { sys::sleep_ms(ms); }
};

System_Rate_Clock g_system_clock;
std::atomic<Rate_Clock*> g_clock{&g_system_clock};

Rate_Clock& clock() { return *g_clock.load(); }

// counter * 1000 / rate milliseconds, as 100-ns ticks.
std::int64_t due_ticks(std::uint64_t counter, std::uint64_t rate) {
  // 128 bits keep the product from overflowing; the rate must not be 0, which both callers rule
  // out. 1,500,000 bytes at 1,000,000 per second give 1500 ms, or 15,000,000 ticks.
  unsigned __int128 ms = (unsigned __int128)counter * 1000 / rate;
  return std::int64_t(ms) * TICKS_PER_MS;
}

// Sleeps the span in slices; `go_on` is asked before each slice.
template <typename F>
void sleep_in_slices(std::int64_t ticks, F go_on) {
  std::int64_t slept = 0;
  while (slept < ticks && go_on()) {
    std::int64_t slice = std::min<std::int64_t>(Rate_Limiter::SLEEP_SLICE_MS * TICKS_PER_MS, ticks - slept);
    // Rounded up to whole milliseconds so the sleep is not cut short: 250.5 ms becomes 100, 100
    // and 51.
    clock().sleep_ms(int((slice + TICKS_PER_MS - 1) / TICKS_PER_MS));
    slept += slice;
  }
}

}  // namespace

// The clock is not owned and must outlive its use. Limiters and groups read it when constructed,
// so set it before making them.
void set_rate_clock_for_testing(Rate_Clock* c) { g_clock = c ? c : &g_system_clock; }

Rate_Limiter::Rate_Limiter(std::uint64_t default_rate, const std::vector<Rate_Window>& windows)
    : default_rate_(default_rate), deadline_(clock().now_100ns()) {
  // Brings the windows into a form where start < end, as the scan in current_rate() needs. Equal
  // ends mean the whole day and replace the default; an end of 0 means midnight. 79200 to 21600
  // (22:00 to 06:00) is split into 79200-86400 and 0-21600.
  for (const auto& w : windows) {
    if (w.start == w.end) {
      default_rate_ = w.rate;
    } else if (w.end == 0) {
      windows_.push_back({w.start, SECONDS_PER_DAY, w.rate});
    } else if (w.end < w.start) {
      windows_.push_back({w.start, SECONDS_PER_DAY, w.rate});
      windows_.push_back({0, w.end, w.rate});
    } else {
      windows_.push_back(w);
    }
  }
  std::sort(windows_.begin(), windows_.end(), [](const Rate_Window& a, const Rate_Window& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
}

// Written out because an atomic cannot be copied. A new field must be added here and in the
// assignment.
Rate_Limiter::Rate_Limiter(const Rate_Limiter& o)
    : default_rate_(o.default_rate_),
      windows_(o.windows_),
      window_index_(o.window_index_),
      last_time_of_day_(o.last_time_of_day_),
      counter_(o.counter_),
      deadline_(o.deadline_),
      stop_(o.stop_.load()) {}

Rate_Limiter& Rate_Limiter::operator=(const Rate_Limiter& o) {
  default_rate_ = o.default_rate_;
  windows_ = o.windows_;
  window_index_ = o.window_index_;
  last_time_of_day_ = o.last_time_of_day_;
  counter_ = o.counter_;
  deadline_ = o.deadline_;
  stop_ = o.stop_.load();
  return *this;
}

void Rate_Limiter::stop() { stop_ = true; }
void Rate_Limiter::resume() { stop_ = false; }

// The index only moves forward during a day, past windows that have ended, which works because
// they are sorted by start. Where windows overlap, the earlier one in that order wins until it
// ends.
std::uint64_t Rate_Limiter::current_rate() {
  if (windows_.empty()) return default_rate_;
  std::uint32_t t = clock().seconds_since_midnight();
  if (t < last_time_of_day_) window_index_ = 0;  // a new day began
  last_time_of_day_ = t;
  while (window_index_ < windows_.size()) {
    const auto& w = windows_[window_index_];
    if (t < w.start) return default_rate_;
    if (t < w.end) return w.rate;
    ++window_index_;
  }
  return default_rate_;
}

// Bytes gather until they reach one second's worth, so small transfers do not each cause a sleep.
// A rate of 0 means no limit and counts nothing.
void Rate_Limiter::consume(int n) {
  if (n < 1) return;
  std::uint64_t rate = current_rate();
  if (rate == 0) return;
  counter_ += std::uint64_t(n);
  if (counter_ < rate) return;
  // Added to the old deadline, not to the present time, so time spent on the transfer itself
  // shortens the sleep.
  deadline_ += due_ticks(counter_, rate);
  counter_ = 0;
  std::int64_t now = clock().now_100ns();
  if (deadline_ <= now) {
    deadline_ = now;  // no credit is saved up
    return;
  }
  sleep_in_slices(deadline_ - now, [this] { return !stop_.load(); });
}

Rate_Group::Rate_Group(std::uint64_t rate) : rate_(rate), deadline_(clock().now_100ns()) {}

void Rate_Group::set_rate(std::uint64_t rate) {
  std::lock_guard<std::mutex> l(mutex_);
  rate_ = rate;
}

void Rate_Group::stop() {
  std::lock_guard<std::mutex> l(mutex_);
  stop_ = true;
}

void Rate_Group::resume() {
  std::lock_guard<std::mutex> l(mutex_);
  stop_ = false;
}

// Members are a set of addresses used only as keys: entering twice has no further effect, and one
// release() removes the entry.
void Rate_Group::acquire(const Connection* c) {
  std::lock_guard<std::mutex> l(mutex_);
  members_.insert(c);
}

void Rate_Group::release(const Connection* c) {
  std::lock_guard<std::mutex> l(mutex_);
  members_.erase(c);
}

// The lock is held for the sums but not during the sleep, so other members can go on counting. At
// 1000 bytes per second, two members that each move 1000 at once wait about 1 and 2 seconds.
void Rate_Group::throttle(const Connection* c, int n) {
  std::int64_t wait = 0;
  {
    std::lock_guard<std::mutex> l(mutex_);
    if (n <= 0 || rate_ == 0) return;
    counter_ += std::uint64_t(n);
    if (counter_ < rate_) return;
    deadline_ += due_ticks(counter_, rate_);
    counter_ = 0;
    std::int64_t now = clock().now_100ns();
    // A wait under one millisecond is dropped, and a deadline in the past is moved up so that idle
    // time earns no later burst.
    if (deadline_ - now < TICKS_PER_MS) {
      deadline_ = now;
      return;
    }
    if (stop_) return;
    wait = deadline_ - now;
  }
  std::int64_t slept = 0;
  while (slept < wait) {
    {
      // Asked before each slice, so release() from another thread ends this member's wait without
      // touching the others.
      std::lock_guard<std::mutex> l(mutex_);
      if (!members_.count(c)) return;
    }
    std::int64_t slice = std::min<std::int64_t>(Rate_Limiter::SLEEP_SLICE_MS * TICKS_PER_MS, wait - slept);
    clock().sleep_ms(int((slice + TICKS_PER_MS - 1) / TICKS_PER_MS));
    slept += slice;
    std::lock_guard<std::mutex> l(mutex_);
    if (stop_) return;
  }
}

// The limiter is copied, so each connection has its own count and deadline; the group is shared.
Rate_Control_Connection::Rate_Control_Connection(Connection_Ptr inner, const Rate_Limiter& limiter,
                                                 Rate_Group_Ptr group)
    : conn_(std::move(inner)), limiter_(limiter), group_(std::move(group)) {}

bool Rate_Control_Connection::connect(const std::string& host, std::uint16_t port, int timeout) {
  if (!conn_) {
    ORVIK_CHECK_FAILED(COMPONENT, " conn_.get() is NULL!");
    return false;
  }
  // Undoes the stop() of an earlier disconnect(), without which the limiter would no longer sleep.
  limiter_.resume();
  if (group_) group_->acquire(conn_.get());
  return conn_->connect(host, port, timeout);
}

bool Rate_Control_Connection::disconnect() {
  if (!conn_) {
    ORVIK_CHECK_FAILED(COMPONENT, " conn_.get() is NULL!");
    return false;
  }
  bool rc = conn_->disconnect();
  // Ends a sleep still running in another thread. The group is only left, not stopped, since
  // others may be using it.
  limiter_.stop();
  if (group_) group_->release(conn_.get());
  return rc;
}

// Errors pass through uncounted. Sent and received bytes draw on the same allowance, and the sleep
// follows the transfer, so it holds back the caller's next step.
int Rate_Control_Connection::counted(int rc) {
  if (rc < 0) return rc;
  limiter_.consume(rc);
  if (group_) group_->throttle(conn_.get(), rc);
  return rc;
}

int Rate_Control_Connection::send_n(const void* data, int len) {
  if (!conn_) {
    ORVIK_CHECK_FAILED(COMPONENT, " conn_.get() is NULL!");
    return -1;
  }
  return counted(conn_->send_n(data, len));
}

int Rate_Control_Connection::recv_n(void* data, int len) {
  if (!conn_) {
    ORVIK_CHECK_FAILED(COMPONENT, " conn_.get() is NULL!");
    return -1;
  }
  return counted(conn_->recv_n(data, len));
}

bool Rate_Control_Connection::flush() {
  if (!conn_) {
    ORVIK_CHECK_FAILED(COMPONENT, " conn_.get() is NULL!");
    return false;
  }
  return conn_->flush();
}

}  // namespace libquarn
