// Moving a tree within the local file system, item by item where a whole move is refused, with a
// local sync as the last resort; and the local sync itself.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "libquarn/connection.h"
#include "libquarn/file_access.h"

namespace libquarn {

// Moves source to destination; false only when a step that should not fail failed. With a root
// (both paths lie beneath it), both are found beneath it once, and every later step (the moves, a
// merge's walk, the copy of what cannot be moved, the final removal) works from the descriptors
// found then, never from the paths again. Folders missing above the destination are made. A rename
// onto itself keeps the item; one into its own subtree is refused. One that a single rename cannot
// make (to another file system, or a merge into a folder there) is refused before anything moves
// where it would go through a mount point in the source or in the folder it merges into (a mount that
// a rename of a folder holding it takes along is no hindrance). What renames cut short left in the
// folders of the source and of the destination, as the journal of the renames in flight names it, is
// taken up first (take_up_leftovers_in).
bool recursive_rename(const std::u16string& src, const std::u16string& dst, const std::u16string& root = {});
// Moves one item; sets has_failure when it cannot be moved.
bool recursive_rename(const std::u16string& src, const std::u16string& dst, bool& has_failure);

// Test-only: called on the renaming thread after each item a rename has moved (none: nothing).
void set_moved_hook_for_testing(std::function<void()> hook);
// Test-only: called once a rename has judged where its destination leads, before it makes the folders
// on the destination's way (none: nothing).
void set_judged_hook_for_testing(std::function<void()> hook);
// Test-only: called once everything has moved or been copied, right before what is left of the source
// is removed (none: nothing).
void set_removing_hook_for_testing(std::function<void()> hook);
// Test-only: called on the copying side of a local sync each time it reports progress on an item
// (none: nothing).
void set_copying_hook_for_testing(std::function<void()> hook);

// Makes folder and every folder missing above it (beneath root when one is given); logs a failure.
bool make_folder(const std::u16string& folder, const std::u16string& root = {});

// A complete sync session inside the process: source tree onto destination over the in-memory
// pipe. True when every step succeeded and no failure was recorded on either side. A destination
// that does not exist yet is made first (beneath root when one is given), with its parents.
bool local_sync(const std::u16string& src, const std::u16string& dst, const std::u16string& root = {});

// The source of a local sync held open: a folder, or with `item`, the item of that name in it.
struct Held_Source {
  file_access::Unique_Fd folder;
  std::string item;
  // The names of files that have more than one name in the folder, relative to it, as a survey of it
  // found them (Tree_Survey::linked).
  file_access::Tree_Survey::Linked linked;
};
// The same between trees held open, as the copy that stands in for a rename: the source as it is
// found beneath its folder (a link is copied as a link, never entered) onto the folder `destination`;
// neither is named by a path again, neither side is read or written through a mount point beneath it,
// whenever it became one, and what the copy makes keeps its source's permission bits and owner
// (Kept_Modes) and the names of one file in `linked` as names of one file (Kept_Links). With `recorded`,
// the destination is a folder the copy made, whose record in the journal of the renames in flight covers
// what its writers make under names of their own; else each is recorded (file_access::Own_File).
bool local_sync(Held_Source source, file_access::Unique_Fd destination, bool recorded = false);

}  // namespace libquarn
