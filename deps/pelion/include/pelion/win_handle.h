// Owners of a native handle and of a native error, as the directory-change monitor uses them.
// On this platform a handle is a file descriptor and an error is an errno value.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace pelion {

using Native_Handle = int;
constexpr Native_Handle INVALID_HANDLE_VALUE = -1;

class Win_Handle {
public:
  Win_Handle() = default;
  explicit Win_Handle(Native_Handle h) : h_(h) {}
  Win_Handle(const Win_Handle&) = delete;
  Win_Handle& operator=(const Win_Handle&) = delete;
  Win_Handle(Win_Handle&& o) noexcept : h_(o.h_) { o.h_ = INVALID_HANDLE_VALUE; }
  Win_Handle& operator=(Win_Handle&& o) noexcept;
  Win_Handle& operator=(Native_Handle h) noexcept;
  // Closes a valid handle, with the debug record "Closing handle:<value>".
  virtual ~Win_Handle();

  bool is_valid() const { return h_ >= 0; }
  Native_Handle get() const { return h_; }

private:
  void close_quietly() noexcept;
  Native_Handle h_ = INVALID_HANDLE_VALUE;
};

class Win_Error {
public:
  // Takes the thread's last error.
  Win_Error();
  explicit Win_Error(std::uint32_t code) : code_(code) {}

  std::uint32_t code() const { return code_; }
  // The system's text for the code, formatted on first use.
  const std::u16string& message();

private:
  bool formatted_ = false;
  std::u16string message_;
  std::uint32_t code_;
};

// Writes the error's message.
std::ostream& write_win_error(std::ostream& out, Win_Error& error);

}  // namespace pelion
