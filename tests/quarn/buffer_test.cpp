/*
 * Exercises buffer growth and the XOR checksum. The growth tests compare address, capacity, used
 * size and bytes before and after `expand`, both when it succeeds and when allocation is made to
 * fail. The checksum tests use fixed values first, then a bytewise reference at shifted addresses.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "libquarn/buffer.h"

using namespace libquarn;

namespace {

TEST(Buffer, StartsWithGranularityAndAlignment) {
  Buffer b(8);
  EXPECT_GE(b.size(), 65536u);
  EXPECT_EQ(b.used_size(), 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.addr()) % 8, 0u);
}

TEST(Buffer, ExpandKeepsContentAndZeroFills) {
  Buffer b(8);
  const std::uint32_t cap = b.size();
  auto* before = b.addr();
  EXPECT_TRUE(b.expand(0));
  EXPECT_TRUE(b.expand(cap));
  EXPECT_EQ(b.addr(), before);
  // The pattern fills the whole capacity while the used size is set to just 10, so growth must
  // carry over every old byte, not only the used ones.
  for (std::uint32_t i = 0; i < cap; ++i) b.addr()[i] = std::uint8_t(i * 7 + 1);
  b.set_used_size(10);
  ASSERT_TRUE(b.expand(cap + 1));
  const std::uint32_t page = system_page_size();
  // Rounds up to whole pages: with cap 65536 and 4096-byte pages, 65537 needs 17 pages, 69632
  // bytes.
  EXPECT_GE(b.size(), (cap + 1 + page - 1) / page * page);
  EXPECT_EQ(b.used_size(), 10u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.addr()) % 8, 0u);
  for (std::uint32_t i = 0; i < cap; ++i) ASSERT_EQ(b.addr()[i], std::uint8_t(i * 7 + 1)) << i;
  for (std::uint32_t i = cap; i < b.size(); ++i) ASSERT_EQ(b.addr()[i], 0) << i;
}

TEST(Buffer, FailedGrowthChangesNothing) {
  Buffer b(8);
  b.addr()[0] = 42;
  b.set_used_size(1);
  auto* addr = b.addr();
  const auto cap = b.size();
  // The switch is static, so it outlives this buffer; the non-fatal EXPECT below ensures the reset
  // is reached even if the check fails.
  Buffer::fail_allocations_for_testing(true);
  EXPECT_FALSE(b.expand(cap + 1));
  Buffer::fail_allocations_for_testing(false);
  EXPECT_EQ(b.addr(), addr);
  EXPECT_EQ(b.size(), cap);
  EXPECT_EQ(b.used_size(), 1u);
  EXPECT_EQ(b.addr()[0], 42);
}

TEST(Xor_Checksum, KnownValues) {
  const std::uint8_t five[] = {1, 2, 3, 4, 5};
  // The fifth byte wraps to the lowest lane: 0x04030201 ^ 0x05 = 0x04030204.
  EXPECT_EQ(msg::xor_checksum(five, 5), 0x04030204u);
  EXPECT_EQ(msg::xor_checksum(five, 4), 0x04030201u);
  EXPECT_EQ(msg::xor_checksum(five, 0), 0u);
}

TEST(Xor_Checksum, IndependentOfAlignment) {
  std::vector<std::uint8_t> data(203);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 31 + 17);
  // Reference: the byte-by-byte definition.
  auto reference = [](const std::uint8_t* p, std::size_t n) {
    std::uint32_t s = 0;
    for (std::size_t i = 0; i < n; ++i) s ^= std::uint32_t(p[i]) << (8 * (i % 4));
    return s;
  };
  // With the base aligned to 8, `shift` is exactly the address modulo 8; the largest case needs 7
  // + 203 = 210 bytes.
  alignas(8) std::uint8_t area[256];
  for (std::size_t shift = 0; shift < 8; ++shift) {
    for (std::size_t n : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 9u, 64u, 203u}) {
      std::memcpy(area + shift, data.data(), n);
      EXPECT_EQ(msg::xor_checksum(area + shift, n), reference(data.data(), n)) << shift << " " << n;
    }
  }
}

}  // namespace
