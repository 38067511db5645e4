// System facts and clock services of the platform layer.
#pragma once

#include <cstdint>

namespace orvik_os {

// The memory page size (read once per process).
std::uint32_t page_size() noexcept;
// The granularity in which whole buffers start: 64 KiB, as on the system the design came from
// (Linux has no separate allocation granularity).
std::uint32_t allocation_granularity() noexcept;

// Local calendar time of one second since 1970, the offset in force on that date applied.
struct Local_Time {
  int year = 0;
  int month = 0;  // 1-12
  int day = 0;    // 1-31
  int hour = 0;   // 0-23
  int minute = 0;
  int second = 0;
};
// 0, or the native error when the system cannot break the time down.
int to_local_time(std::int64_t seconds_since_1970, Local_Time& out) noexcept;

}  // namespace orvik_os
