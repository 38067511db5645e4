#include "libquarn/system.h"

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include <pthread.h>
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

namespace {
std::atomic<std::uint64_t> mark{0};  // 0: not drawn yet
}

std::uint64_t process_mark() {
  // A forked child is another process: it draws again (a store is all the child's handler may do).
  static const int forgotten_in_children = ::pthread_atfork(nullptr, nullptr, [] { mark.store(0); });
  (void)forgotten_in_children;
  std::uint64_t m = mark.load();
  if (m != 0) return m;
  std::random_device random;
  const std::uint64_t drawn = (static_cast<std::uint64_t>(random()) << 32 | random()) | (std::uint64_t{1} << 63);
  return mark.compare_exchange_strong(m, drawn) ? drawn : m;
}

}  // namespace libquarn::sys
