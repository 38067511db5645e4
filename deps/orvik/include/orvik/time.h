// File times and the short local-time texts users see.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvik {

// The form of every file time: seconds since 1970-01-01 00:00:00 UTC and nanoseconds within that second.
struct timespec {
  std::int64_t tv_sec = 0;
  std::int32_t tv_nsec = 0;  // 0 .. 999,999,999

  friend bool operator==(const timespec&, const timespec&) = default;
};

// A Windows FILETIME: 100-nanosecond intervals since 1601-01-01 00:00:00 UTC, in two 32-bit halves.
struct Filetime {
  std::uint32_t low = 0;
  std::uint32_t high = 0;

  std::uint64_t value() const noexcept { return (static_cast<std::uint64_t>(high) << 32) | low; }
  static Filetime from_value(std::uint64_t v) noexcept {
    return {static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(v >> 32)};
  }
};

// Seconds between 1601-01-01 and 1970-01-01.
constexpr std::int64_t EPOCH_DIFFERENCE_SECONDS = 11'644'473'600;
constexpr std::int64_t FILETIME_TICKS_PER_SECOND = 10'000'000;

// The same instant as a timespec.
timespec filetime_to_timespec(Filetime ft) noexcept;
timespec filetime_to_timespec(std::uint64_t ft) noexcept;
// The same instant as a FILETIME count (nanoseconds below 100 are dropped); nothing when the
// instant lies before 1601 or beyond the range a FILETIME can name (its top bit is reserved).
std::optional<std::uint64_t> timespec_to_filetime(const timespec& t) noexcept;

// Local date and time to the minute, "2024/3/5 07:09"; empty (and one warning) on failure.
std::string local_time_t(const timespec& t);
// Local date, "2024-03-05"; empty (and one warning) on failure.
std::string local_time_t_date(const timespec& t);

// The modify-time column of folder listings: the text of local_time_t.
std::string to_local_time_text(const timespec& t);
// The text of local_time_t_date for that second since 1970.
std::string to_local_date_text(std::uint64_t seconds);

}  // namespace orvik
