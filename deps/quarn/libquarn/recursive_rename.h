// Moving a tree within the local file system, item by item where a whole move is refused, with a
// local sync as the last resort; and the local sync itself.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "libquarn/connection.h"

namespace libquarn {

// Moves source to destination; false only when a step that should not fail failed.
bool recursive_rename(const std::u16string& src, const std::u16string& dst);
// Moves one item; sets has_failure when it cannot be moved.
bool recursive_rename(const std::u16string& src, const std::u16string& dst, bool& has_failure);

// A complete sync session inside the process: source tree onto destination over the in-memory
// pipe. True when every step succeeded and no failure was recorded on either side.
bool local_sync(const std::u16string& src, const std::u16string& dst);

}  // namespace libquarn
