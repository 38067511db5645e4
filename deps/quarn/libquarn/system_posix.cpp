#include "libquarn/system.h"

#include <chrono>
#include <thread>

#include <unistd.h>

namespace libquarn::sys {

std::uint32_t query_page_size() noexcept {
  long v = ::sysconf(_SC_PAGESIZE);
  return v > 0 ? static_cast<std::uint32_t>(v) : 4096u;
}

// Linux maps memory page by page; the buffers keep the 64 KiB starting size of the design.
std::uint32_t query_allocation_granularity() noexcept {
  std::uint32_t page = query_page_size();
  return page > 65536u ? page : 65536u;
}

std::int64_t now_100ns() noexcept {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
}

void sleep_ms(int ms) noexcept { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace libquarn::sys
