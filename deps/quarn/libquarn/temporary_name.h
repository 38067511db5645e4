// The names the sync library gives its own temporary and staging items while it writes a folder
// (a file until it is complete, a staging file, an item moved out of the way). Every one of them
// begins with the same prefix, so that a watcher of the folder can pass over them.
#pragma once

#include <string_view>

namespace libquarn {

inline constexpr std::string_view TEMPORARY_NAME_PREFIX = ".quarn-";

// True when `leaf` (one file name, not a path) is such a name.
inline bool is_temporary_name(std::string_view leaf) noexcept {
  return leaf.substr(0, TEMPORARY_NAME_PREFIX.size()) == TEMPORARY_NAME_PREFIX;
}
// The same for a wide name (the prefix is ASCII).
inline bool is_temporary_name(std::u16string_view leaf) noexcept {
  if (leaf.size() < TEMPORARY_NAME_PREFIX.size()) return false;
  for (std::size_t i = 0; i < TEMPORARY_NAME_PREFIX.size(); ++i)
    if (leaf[i] != static_cast<char16_t>(TEMPORARY_NAME_PREFIX[i])) return false;
  return true;
}
// True when a component of the relative path `rel` (names joined by '/') is such a name.
inline bool passes_a_temporary_name(std::u16string_view rel) noexcept {
  for (;;) {
    const std::size_t slash = rel.find(u'/');
    if (is_temporary_name(rel.substr(0, slash))) return true;
    if (slash == std::u16string_view::npos) return false;
    rel.remove_prefix(slash + 1);
  }
}

}  // namespace libquarn
