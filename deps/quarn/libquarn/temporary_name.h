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

}  // namespace libquarn
