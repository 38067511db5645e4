// Owners of native handles (file descriptors on this platform).
#pragma once

#include <utility>

namespace orvik_os {

using native_handle_t = int;
// The value that means "no handle held".
constexpr native_handle_t INVALID_HANDLE_VALUE = -1;

// Closes h, keeping the caller's last error: 0 when closed or when h is INVALID_HANDLE_VALUE
// (nothing done); -1 when the close failed (one error record, and the thread's last error is then
// the close's error).
int close(native_handle_t h);

// Owns one native handle; closes it when destroyed. Movable, not copyable.
class Handle {
public:
  Handle() noexcept = default;
  explicit Handle(native_handle_t h) noexcept : h_(h) {}
  ~Handle() { close(h_); }
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(std::exchange(o.h_, INVALID_HANDLE_VALUE));
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  bool is_invalid() const noexcept { return h_ == INVALID_HANDLE_VALUE; }
  native_handle_t get() const noexcept { return h_; }
  // Closes the held handle unless it is the same value, then holds h.
  void reset(native_handle_t h = INVALID_HANDLE_VALUE) {
    if (h != h_) close(h_);
    h_ = h;
  }
  // Gives the handle up without closing it.
  native_handle_t release() noexcept { return std::exchange(h_, INVALID_HANDLE_VALUE); }

private:
  native_handle_t h_ = INVALID_HANDLE_VALUE;
};

}  // namespace orvik_os
