// The built-in progress reporter: log lines at most about once a second, and a final line per item.
#pragma once

#include <cstdint>
#include <string>

namespace libquarn {

// Called for every report that is not final.
void print_progress_throttled(const std::u16string& name, std::uint64_t done, std::uint64_t total);
// Called for the final report of an item.
void finish_progress(const std::u16string& name, std::uint64_t done);
// Writes one debug line; now is in 100-ns units since 1970.
void print_progress(const std::u16string& name, std::uint64_t done, std::uint64_t total, bool finished,
                    std::int64_t now);

// Test hook: replaces the clock (100-ns units since 1970); nullptr restores the system clock.
// reset_progress_for_testing() clears the sample set.
void set_progress_clock_for_testing(std::int64_t (*clock)());
void reset_progress_for_testing();

}  // namespace libquarn
