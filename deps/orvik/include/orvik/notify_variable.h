// A value that one thread sets and another waits for until a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orvik {

template <typename T>
class Notify_Variable {
public:
  // Sets the value and wakes one waiter. A notice given before the wait began is kept.
  void notify(T value) {
    {
      std::lock_guard<std::mutex> l(mutex_);
      value_ = std::move(value);
      notified_ = true;
    }
    cond_.notify_one();
  }

  // Waits until notified or the deadline. Notified: out = the value, the notice is consumed,
  // no_timeout. Deadline passed first: out untouched, timeout.
  template <typename Clock, typename Duration>
  std::cv_status wait_until(T& out, const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock<std::mutex> l(mutex_);
    if (!cond_.wait_until(l, deadline, [this] { return notified_; })) return std::cv_status::timeout;
    out = value_;
    notified_ = false;
    return std::cv_status::no_timeout;
  }

private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool notified_ = false;
  T value_{};
};

}  // namespace orvik
