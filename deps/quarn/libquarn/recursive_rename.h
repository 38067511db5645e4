// Moving a tree within the local file system, item by item where a whole move is refused, with a
// local sync as the last resort; and the local sync itself.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "libquarn/connection.h"

namespace libquarn {

// Moves source to destination; false only when a step that should not fail failed. With a root
// (both paths lie beneath it), every folder made on the way lies beneath it too. Folders missing
// above the destination are made.
bool recursive_rename(const std::u16string& src, const std::u16string& dst, const std::u16string& root = {});
// Moves one item; sets has_failure when it cannot be moved.
bool recursive_rename(const std::u16string& src, const std::u16string& dst, bool& has_failure);

// Makes folder and every folder missing above it (beneath root when one is given); logs a failure.
bool make_folder(const std::u16string& folder, const std::u16string& root = {});

// A complete sync session inside the process: source tree onto destination over the in-memory
// pipe. True when every step succeeded and no failure was recorded on either side. A destination
// that does not exist yet is made first (beneath root when one is given), with its parents.
bool local_sync(const std::u16string& src, const std::u16string& dst, const std::u16string& root = {});

}  // namespace libquarn
