// Native error codes and the named tests on them.
//
// Local failures carry errno. Codes that a peer reports are that peer's OS codes, so every test of
// a specific code names the OS that produced it: errno values collide with Windows numbers
// (5 is EIO here and "access denied" there), and raw numbers are never compared across systems.
#pragma once

#include <cstdint>
#include <string>

namespace orvik_os {

// The operating systems a sync peer may report (the values of the protocol's OS type).
enum class Os : std::uint8_t { unknown = 0, windows = 1, linux = 2, macos = 3, android = 4, ios = 5 };

// This process runs on Linux.
constexpr Os LOCAL_OS = Os::linux;
// The local path separator.
constexpr char LOCAL_SEPARATOR = '/';

// The thread's last native error (errno) and its setter.
int last_error() noexcept;
void set_last_error(int code) noexcept;

// The code in decimal, ", " and the system's message text for it (strerror for local codes).
std::string error_text(std::int64_t code);

// Named tests of native codes produced on `os`.
bool is_disk_full(Os os, std::int64_t code) noexcept;
bool is_not_found(Os os, std::int64_t code) noexcept;        // file or path not found, bad name
bool is_access_denied(Os os, std::int64_t code) noexcept;
bool is_sharing_violation(Os os, std::int64_t code) noexcept;  // in use by another process / busy
bool is_not_supported(Os os, std::int64_t code) noexcept;
bool is_would_block(Os os, std::int64_t code) noexcept;
bool is_already_exists(Os os, std::int64_t code) noexcept;
bool is_dir_not_empty(Os os, std::int64_t code) noexcept;
bool is_timed_out(Os os, std::int64_t code) noexcept;
bool is_not_unicode(Os os, std::int64_t code) noexcept;  // a name (or text) with no Unicode form

// Keeps the thread's last error across clean-up code: made, it reads errno; destroyed, restores it.
class Last_Error_Guard {
public:
  Last_Error_Guard() noexcept : code_(last_error()) {}
  ~Last_Error_Guard() { set_last_error(code_); }
  Last_Error_Guard(const Last_Error_Guard&) = delete;
  Last_Error_Guard& operator=(const Last_Error_Guard&) = delete;
  int get() const noexcept { return code_; }
  void set(int code) noexcept { code_ = code; }

private:
  int code_;
};

}  // namespace orvik_os
