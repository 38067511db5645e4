/*
 * Answers memory size questions and splits a Unix time into local calendar fields.
 */
#include "orvik_os/system.h"

#include <cerrno>
#include <ctime>
#include <unistd.h>

namespace orvik_os {

std::uint32_t page_size() noexcept {
  // Asked once and then kept; initialization of a local static is thread-safe.
  static const std::uint32_t size = [] {
    long v = ::sysconf(_SC_PAGESIZE);
    return v > 0 ? static_cast<std::uint32_t>(v) : 4096u;
  }();
  return size;
}

std::uint32_t allocation_granularity() noexcept { return 65536; }

int to_local_time(std::int64_t seconds_since_1970, Local_Time& out) noexcept {
  const std::time_t t = static_cast<std::time_t>(seconds_since_1970);
  std::tm tm{};
  // Cleared so that an old error is not returned. On failure out stays untouched.
  errno = 0;
  if (::localtime_r(&t, &tm) == nullptr) return errno ? errno : EOVERFLOW;
  // tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
  out.year = tm.tm_year + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec;
  return 0;
}

}  // namespace orvik_os
