/*
 * Grows an aligned byte block and computes a checksum that does not depend on alignment. Growth
 * builds a new zeroed block, copies the old bytes to its aligned start and only then frees the old
 * one, so a failed allocation changes nothing. Pointers taken from addr() before a growth are
 * invalid after it.
 */
#include "libquarn/buffer.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <new>

#include "libquarn/system.h"

namespace libquarn {
namespace {

std::atomic<bool> g_fail_allocations{false};

}  // namespace

std::uint32_t system_page_size() noexcept {
  static const std::uint32_t v = sys::query_page_size();
  return v;
}

std::uint32_t system_allocation_granularity() noexcept {
  static const std::uint32_t v = [] {
    std::uint32_t g = sys::query_allocation_granularity();
    return g & (~g + 1);  // lowest set bit
  }();
  return v;
}

void Buffer::fail_allocations_for_testing(bool fail) noexcept { g_fail_allocations = fail; }

// Zero or a value that is no power of two falls back to 8, because the rounding mask in expand()
// works only for powers of two.
Buffer::Buffer(std::uint8_t alignment) : alignment_(alignment && std::has_single_bit(alignment) ? alignment : 8) {
  (void)expand(system_allocation_granularity());
}

Buffer::~Buffer() { delete[] raw_; }

bool Buffer::expand(std::uint32_t n) {
  if (capacity_ >= n) return true;
  const std::size_t page = system_page_size();
  // Whole pages plus slack for moving the start: with 4096-byte pages and alignment 8, n = 5000
  // requests 8192 + 8 = 8200 bytes, and aligning uses up at most 7 of them.
  const std::size_t request = (std::size_t(n) + page - 1) / page * page + alignment_;
  if (g_fail_allocations) return false;
  auto* block = new (std::nothrow) std::uint8_t[request];
  if (!block) return false;
  std::memset(block, 0, request);
  const auto base = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t aligned = (base + alignment_ - 1) & ~std::uintptr_t(alignment_ - 1);
  auto* data = block + (aligned - base);
  if (raw_ && capacity_) std::memcpy(data, data_, capacity_);
  const std::size_t cap = request - (aligned - base);
  delete[] raw_;
  raw_ = block;
  data_ = data;
  capacity_ = cap > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(cap);
  return true;
}

namespace msg {

std::uint32_t xor_checksum(const void* data, std::size_t n) noexcept {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint32_t sum = 0;
  std::size_t i = 0;
  // Leading bytes up to a 4-byte boundary.
  while (i < n && (reinterpret_cast<std::uintptr_t>(p + i) & 3u) != 0) {
    sum ^= std::uint32_t(p[i]) << (8 * (i & 3u));
    ++i;
  }
  // Aligned words: byte i lands in position i mod 4, so rotate by the start's residue.
  const unsigned shift = 8 * (i & 3u);
  std::uint32_t words = 0;
  for (; i + 4 <= n; i += 4) {
    std::uint32_t w;
    std::memcpy(&w, p + i, 4);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
    words ^= w;
  }
  // Example: with one leading byte, a word's first byte belongs in bits 8 to 15, so the result
  // turns left by 8 and its top byte wraps to position 0.
  sum ^= std::rotl(words, static_cast<int>(shift));
  for (; i < n; ++i) sum ^= std::uint32_t(p[i]) << (8 * (i & 3u));
  return sum;
}

}  // namespace msg
}  // namespace libquarn
