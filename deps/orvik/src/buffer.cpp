#include "orvik/buffer.h"

#include <cstring>
#include <new>

#include "orvik/log.h"
#include "orvik_os/system.h"

namespace orvik {

Buffer::Buffer(std::uint8_t alignment) : alignment_(alignment) {
  // A non-power of two cannot be an alignment; fall back on byte alignment.
  if (alignment_ == 0 || (alignment_ & (alignment_ - 1)) != 0) alignment_ = 1;
  expand(orvik_os::allocation_granularity());
}

Buffer::~Buffer() { delete[] block_; }

bool Buffer::expand(std::uint64_t n) {
  if (capacity >= n) return true;
  if (n > MAX_CAPACITY) {
    LOGE << "Failed to expand, size=" << n << " is too large";
    return false;
  }
  // 64-bit arithmetic: n is at most MAX_CAPACITY here, so nothing can wrap.
  const std::uint64_t page = orvik_os::page_size();
  const std::uint64_t size = (n + page - 1) / page * page + alignment_;
  auto* block = new (std::nothrow) std::uint8_t[size];
  if (!block) return false;
  std::memset(block, 0, size);
  const auto addr = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t aligned = (addr + alignment_ - 1) & ~static_cast<std::uintptr_t>(alignment_ - 1);
  auto* new_data = block + (aligned - addr);
  if (block_) std::memcpy(new_data, data, capacity);
  const std::uint64_t usable = size - (aligned - addr);
  capacity = static_cast<std::uint32_t>(usable > MAX_CAPACITY ? MAX_CAPACITY : usable);
  delete[] block_;
  block_ = block;
  data = new_data;
  return true;
}

}  // namespace orvik
