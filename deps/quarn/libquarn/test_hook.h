// A function a test may set for the library to call at one point of its work. While none is set,
// a call costs one load of a flag.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

namespace libquarn {

template <typename... Args>
class Test_Hook {
public:
  void set(std::function<void(Args...)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
    set_ = static_cast<bool>(hook_);
  }

  void operator()(Args... args) const {
    if (!set_.load(std::memory_order_relaxed)) return;
    std::function<void(Args...)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hook = hook_;
    }
    if (hook) hook(args...);
  }

private:
  mutable std::mutex mutex_;
  std::function<void(Args...)> hook_;
  std::atomic<bool> set_{false};
};

}  // namespace libquarn
