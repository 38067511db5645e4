/*
 * Checks how a byte buffer grows and how descriptors are closed, both directly and through an
 * owning handle. The buffer tests compare pointer, capacity, offset, length and contents before
 * and after a call to expand. Most handle tests plant a known last error, act on a descriptor for
 * /dev/null, then compare the error with what the call may leave behind. Captured log records show
 * which failures were reported, and how often.
 */
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "orvik/buffer.h"
#include "orvik_os/errors.h"
#include "orvik_os/handle.h"
#include "orvik_os/system.h"
#include "support/log_capture.h"

namespace {

bool all_zero(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// The close-on-exec flag matters here: a later test recognises a still open descriptor by reading
// exactly this flag back.
int open_dev_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

TEST(Buffer, NewBufferIsAlignedAndHoldsTheGranularity) {
  for (std::uint8_t alignment : {1, 8, 64}) {
    orvik::Buffer b(alignment);
    EXPECT_GE(b.capacity, orvik_os::allocation_granularity());
    EXPECT_EQ(b.offset, 0u);
    EXPECT_EQ(b.length, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data) % alignment, 0u) << int(alignment);
    EXPECT_TRUE(all_zero(b.data, b.capacity));
  }
}

TEST(Buffer, ExpandWithinCapacityChangesNothing) {
  orvik::Buffer b(8);
  auto* data = b.data;
  const auto cap = b.capacity;
  EXPECT_TRUE(b.expand(0));
  EXPECT_TRUE(b.expand(cap));
  EXPECT_EQ(b.data, data);
  EXPECT_EQ(b.capacity, cap);
}

TEST(Buffer, GrowthKeepsOldAreaAndZeroFillsTheRest) {
  for (std::uint8_t alignment : {1, 8, 64}) {
    orvik::Buffer b(alignment);
    const auto old_cap = b.capacity;
    // The fill covers the whole capacity, not just the 10 bytes up to offset plus length, so
    // growth has to carry over the entire old area.
    std::memset(b.data, 0xAB, old_cap);
    b.offset = 3;
    b.length = 7;
    ASSERT_TRUE(b.expand(orvik::BYTES_PER_MB + 1));
    EXPECT_GE(b.capacity, orvik::BYTES_PER_MB + 1);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data) % alignment, 0u);
    for (std::uint32_t i = 0; i < old_cap; ++i) ASSERT_EQ(b.data[i], 0xAB) << i;
    EXPECT_TRUE(all_zero(b.data + old_cap, b.capacity - old_cap));
    EXPECT_EQ(b.offset, 3u);
    EXPECT_EQ(b.length, 7u);
  }
}

TEST(Buffer, AbsurdSizesAreRefusedAndLeaveTheBufferAsItWas) {
  const std::uint64_t cases[] = {
      orvik::Buffer::MAX_CAPACITY + 1,
      0xFFFFFFFFull,          // would wrap in 32-bit arithmetic once rounded up to a page
      0xFFFFFFFFull - 4,      // plus alignment would wrap
      0x100000000ull,         // a 64-bit size that a 32-bit cast would make 0
      0xFFFFFFFFFFFFFFFFull,
  };
  // Each size gets its own capture and buffer, so a record or a change from one case cannot
  // satisfy another.
  for (auto n : cases) {
    test_support::Log_Capture cap;
    orvik::Buffer b(8);
    auto* data = b.data;
    const auto capacity = b.capacity;
    EXPECT_FALSE(b.expand(n)) << n;
    EXPECT_EQ(b.data, data);
    EXPECT_EQ(b.capacity, capacity);
    EXPECT_TRUE(cap.contains("Failed to expand, size=" + std::to_string(n)));
  }
}

TEST(Handle, CloseOfInvalidHandleDoesNothingAndKeepsLastError) {
  test_support::Log_Capture cap;
  orvik_os::set_last_error(EEXIST);
  EXPECT_EQ(orvik_os::close(orvik_os::INVALID_HANDLE_VALUE), 0);
  EXPECT_EQ(orvik_os::last_error(), EEXIST);
  EXPECT_TRUE(cap.records().empty());
}

TEST(Handle, SuccessfulCloseKeepsTheCallersLastError) {
  int fd = open_dev_null();
  ASSERT_GE(fd, 0);
  orvik_os::set_last_error(ENOENT);
  EXPECT_EQ(orvik_os::close(fd), 0);
  EXPECT_EQ(orvik_os::last_error(), ENOENT);
}

TEST(Handle, FailedCloseReportsItsErrorOnce) {
  int fd = open_dev_null();
  ASSERT_GE(fd, 0);
  // Closing behind the wrapper's back leaves a stale number, which makes the next close fail with
  // EBADF. Nothing may open a descriptor in between, or the number could be reused and that close
  // would succeed.
  ASSERT_EQ(::close(fd), 0);
  test_support::Log_Capture cap;
  orvik_os::set_last_error(0);
  EXPECT_EQ(orvik_os::close(fd), -1);
  EXPECT_EQ(orvik_os::last_error(), EBADF);
  auto r = cap.records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].function, "orvik_os::close");
  EXPECT_EQ(r[0].message, "Failed to CloseHandle, err=" + orvik_os::error_text(EBADF));
}

TEST(Handle, OwnerClosesOnceAndResetToSameValueKeepsIt) {
  test_support::Log_Capture cap;
  int fd = open_dev_null();
  {
    orvik_os::Handle h(fd);
    EXPECT_FALSE(h.is_invalid());
    h.reset(fd);  // the same value: not closed
    EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);
    orvik_os::Handle moved(std::move(h));
    EXPECT_TRUE(h.is_invalid());
    EXPECT_EQ(moved.get(), fd);
  }
  // A second close of the number, by the emptied source or the moved-to owner, would fail and
  // leave a record, which the next check rules out.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed by its owner
  EXPECT_TRUE(cap.records().empty());   // and only once
  EXPECT_TRUE(orvik_os::Handle().is_invalid());
}

TEST(Handle, LastErrorGuardRestoresOnDestruction) {
  orvik_os::set_last_error(EACCES);
  {
    orvik_os::Last_Error_Guard g;
    EXPECT_EQ(g.get(), EACCES);
    orvik_os::set_last_error(0);
    // The guard took EACCES at construction; set replaces that with ENOSPC, so the 0 written in
    // between is what gets overwritten at the end of the block.
    g.set(ENOSPC);
  }
  EXPECT_EQ(orvik_os::last_error(), ENOSPC);
}
