// The sync library's growable byte buffer and the protocol's XOR checksum.
#pragma once

#include <cstddef>
#include <cstdint>

namespace libquarn {

// A byte buffer whose data start is aligned; it grows in whole pages, zero-fills new memory, keeps
// its content on growth and never shrinks. Not synchronised.
class Buffer {
public:
  // Starts with a capacity of the system's allocation granularity (64 KiB); a failure of that first
  // growth leaves capacity 0, and the next expand() retries.
  explicit Buffer(std::uint8_t alignment = 8);
  virtual ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Makes the capacity at least n bytes. False (and the buffer unchanged) when allocation fails.
  bool expand(std::uint32_t n);

  std::uint8_t* addr() noexcept { return data_; }
  const std::uint8_t* addr() const noexcept { return data_; }
  std::uint32_t size() const noexcept { return capacity_; }
  std::uint32_t used_size() const noexcept { return used_; }
  void set_used_size(std::uint32_t n) noexcept { used_ = n; }

  // Test hook: while set, every allocation fails.
  static void fail_allocations_for_testing(bool fail) noexcept;

private:
  std::uint8_t alignment_;
  std::uint8_t* raw_ = nullptr;
  std::uint8_t* data_ = nullptr;
  std::uint32_t capacity_ = 0;
  std::uint32_t used_ = 0;
};

// The system's page size and allocation granularity, each queried once.
std::uint32_t system_page_size() noexcept;
std::uint32_t system_allocation_granularity() noexcept;

namespace msg {
// XOR of byte i shifted left by 8 * (i mod 4), over n bytes; independent of alignment.
std::uint32_t xor_checksum(const void* data, std::size_t n) noexcept;
}  // namespace msg

}  // namespace libquarn
