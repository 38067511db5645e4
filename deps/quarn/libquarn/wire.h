// Little-endian loads and stores at byte offsets, whatever the host order.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace libquarn::wire {

// Reverses the bytes on a big-endian host and returns the value unchanged elsewhere. Reversing
// twice restores the value, which is why load and store can share it.
template <typename T>
inline T swap_if_big(T v) noexcept {
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
    std::uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof v);
    // Swaps outer pairs inwards and stops at the middle; going the full length would swap
    // everything back.
    for (std::size_t i = 0; i < sizeof(T) / 2; ++i) {
      std::uint8_t t = b[i];
      b[i] = b[sizeof(T) - 1 - i];
      b[sizeof(T) - 1 - i] = t;
    }
    std::memcpy(&v, b, sizeof v);
  }
  return v;
}

template <typename T>
inline T load(const std::uint8_t* p) noexcept {
  T v;
  // Copying allows any alignment of p, which a cast pointer would not. The caller must make sure
  // that sizeof(T) bytes are there.
  std::memcpy(&v, p, sizeof v);
  return swap_if_big(v);
}

template <typename T>
inline void store(std::uint8_t* p, T v) noexcept {
  // Swapped before the copy, so 0x1234 as a u16 lands as 34 12 on every host.
  v = swap_if_big(v);
  std::memcpy(p, &v, sizeof v);
}

inline std::uint8_t u8(const std::uint8_t* p) noexcept { return *p; }
inline std::uint16_t u16(const std::uint8_t* p) noexcept { return load<std::uint16_t>(p); }
inline std::uint32_t u32(const std::uint8_t* p) noexcept { return load<std::uint32_t>(p); }
inline std::uint64_t u64(const std::uint8_t* p) noexcept { return load<std::uint64_t>(p); }
inline std::int64_t s64(const std::uint8_t* p) noexcept { return load<std::int64_t>(p); }

inline void put_u8(std::uint8_t* p, std::uint8_t v) noexcept { *p = v; }
// store takes its width from the type of v, so the parameter type here decides how many bytes are
// written.
inline void put_u16(std::uint8_t* p, std::uint16_t v) noexcept { store(p, v); }
inline void put_u32(std::uint8_t* p, std::uint32_t v) noexcept { store(p, v); }
inline void put_u64(std::uint8_t* p, std::uint64_t v) noexcept { store(p, v); }
inline void put_s64(std::uint8_t* p, std::int64_t v) noexcept { store(p, v); }

}  // namespace libquarn::wire
