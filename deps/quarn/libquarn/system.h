// The few system values the sync library needs outside its socket and file layers.
#pragma once

#include <cstdint>

namespace libquarn::sys {

// Queried from the system on every call; callers cache.
std::uint32_t query_page_size() noexcept;
std::uint32_t query_allocation_granularity() noexcept;
// The current time in 100-ns units since 1970-01-01 UTC.
std::int64_t now_100ns() noexcept;
// Sleeps the calling thread.
void sleep_ms(int ms) noexcept;
// A random number drawn once per process, never 0, its top bit set (a child made by fork draws its
// own at its first call).
std::uint64_t process_mark();

}  // namespace libquarn::sys
