// The folders a recursive rename keeps under names of its own while it works, and what a rename cut
// short (its process killed) leaves of them, found again.
#pragma once

#include <string>
#include <string_view>

namespace libquarn {

// The kinds of name a recursive rename gives the folders it keeps while it works (after the
// temporary-name prefix, and before a number): a source set aside in the folder it merges into, and
// a folder beside the destination that a file or a link is copied into. The rename holds each of them
// locked (file_access::lock_folder) for as long as it lives.
inline constexpr std::string_view SET_ASIDE_KIND = "move-";
inline constexpr std::string_view COPY_KIND = "copy-";

// Takes up what renames cut short left in the open folder `folder` (`path` names it in log records):
// each folder of those kinds that no rename that lives holds, while it is the folder looked at and no
// mount point. A copy's folder goes with what the copy left in it, one file or link at most and the
// writers' own items (a rename removes its source only once that folder is gone, so the source is
// whole); holding anything else, it stays. A source set aside gives back what it holds, each item
// under its own name in `folder` or, where that is taken, under its conflict name beside it, and goes
// once empty; the writers' own items in it stay, and so does it then. Costs one listing of `folder`.
void take_up_leftovers(int folder, const std::string& path);

}  // namespace libquarn
