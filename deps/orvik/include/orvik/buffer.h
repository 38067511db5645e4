// An aligned, growable byte block into which whole files and whole messages are read.
#pragma once

#include <cstdint>

#include <boost/noncopyable.hpp>

namespace orvik {

// Whole-file reads are done in this size.
constexpr std::uint32_t BYTES_PER_MB = 0x100000;

class Buffer : boost::noncopyable {
public:
  // The largest capacity a buffer grows to (2 GiB less 64 KiB): a count of that many bytes still
  // fits a signed 32-bit read or write count. Larger requests are refused.
  static constexpr std::uint64_t MAX_CAPACITY = 0x7FFF0000;

  // alignment: a power of two (8 in every use). Starts with the allocation granularity as capacity;
  // if that first growth fails the buffer is simply empty.
  explicit Buffer(std::uint8_t alignment = 8);
  virtual ~Buffer();

  // Makes capacity at least n, keeping the whole old usable area; the new bytes are zero.
  // False (buffer unchanged, one error record for a refused size) when n exceeds MAX_CAPACITY or
  // memory runs out. Never touches offset or length.
  bool expand(std::uint64_t n);

  std::uint8_t alignment() const noexcept { return alignment_; }

  // Read and set directly by users: the reader reads capacity bytes at data + offset and sets length.
  std::uint8_t* data = nullptr;
  std::uint64_t offset = 0;
  std::uint32_t capacity = 0;
  std::uint32_t length = 0;

private:
  std::uint8_t alignment_;
  std::uint8_t* block_ = nullptr;
};

}  // namespace orvik
