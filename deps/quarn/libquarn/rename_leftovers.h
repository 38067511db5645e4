// The folders a recursive rename keeps under names of its own while it works (and the folder its copy
// makes at the destination's name), the journal that records each of them while its rename lives, and
// what a rename cut short (its process killed) leaves of them, found again from that journal alone.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libquarn/file_access.h"

namespace libquarn {

// The kinds of name a recursive rename gives the folders it keeps while it works (after
// own_name_prefix, and before a number): a source set aside in the folder it merges into, and a folder
// beside the destination that a file or a link is copied into (or a folder made to probe its file
// system).
inline constexpr std::string_view SET_ASIDE_KIND = "move-";
inline constexpr std::string_view COPY_KIND = "copy-";

// Opens the folder at an absolute path without a call into a file system that may wait on another
// process or machine (FUSE, a network file system): a descriptor (O_PATH will do), or -1 with errno
// set: ENOENT, ENOTDIR or ELOOP where no folder is at the path (nothing, something else, or a link on
// the way), EWOULDBLOCK where the way goes through such a file system or cannot be told now.
using Folder_Reach = std::function<int(const std::string& path)>;

// Sets the folder where the application keeps its own state (never in a tree it syncs): the journal of
// the renames in flight is kept in a folder of its own there, made where missing, and read whole before
// this returns; what it names that no rename that lives holds is then taken up on a thread beside the
// caller (wait_for_take_up; a caller that must see it done first waits for it), once it has said at
// INFO how many entries of each kind it takes up. Each entry's folder is reached through `reach` alone
// (none: only a rename, a walk or a listing that works in that very folder takes the entry up,
// take_up_leftovers_in): beneath the top of the file system it was recorded on, reached by its path,
// while that file system is the one mounted there; without a step onto another file system. An entry of
// the previous version tells no top: its folder is found beneath the folder above its path, and while
// nothing, or a folder of another file system, is at that path, the entry is kept as one whose file
// system is away. Set at start-up; an empty `folder` sets none.
// Without one, or where its file system cannot lock or write, renames work all the same, but what a
// rename cut short leaves is never taken up: it stays in sight as any other item (logged once at
// warning). False where the journal cannot be kept in `folder`.
bool set_state_folder(const std::string& folder, Folder_Reach reach = {});
// Waits at most `limit` for the take-up that the last set_state_folder began; whether it has ended.
bool wait_for_take_up(std::chrono::milliseconds limit);
// Lets that take-up go on for at most `limit`, then stops it after the entry it is at (what it did not
// reach waits for the next start) and waits a few seconds at most for that; one held up longer is left
// to the end of the process, which must then end without waiting for it (wait_for_take_up tells
// whether it has ended). Whether it ended whole.
bool end_take_up(std::chrono::milliseconds limit);

struct Journal;

// A rename's entry in the journal for one folder it keeps under a name of its own, or for the folder a
// copy makes at the destination's name; and a writer's, for an item it makes under a name of its own
// (file_access::Own_File: a file written where its file system has no unnamed files, a folder or a link
// being made). Written before the item is made (or the source moved there; through to the disk where a
// power cut would leave the user's items under a name of ours, or a folder's copy at the destination's
// name), held locked while the record lives, so that a take-up passes it by; where the journal cannot
// be kept, nothing is recorded (logged once) and the rename or the writer goes on as before.
class Rename_Record {
public:
  enum class Kind { copy, set_aside, folder_copy, writers_item };

  Rename_Record() = default;
  ~Rename_Record() { end(); }
  Rename_Record(const Rename_Record&) = delete;
  Rename_Record& operator=(const Rename_Record&) = delete;

  // Records the folder `name` in the open folder `holder`, of `kind` (a copy's folder, a source set
  // aside, or a writer's item, which may be a file or a link too), with the item's own identity where it
  // is known already (a source about to be set aside). A record begun before ends first. errno is kept.
  void begin(int holder, const std::string& name, Kind kind, const file_access::Item_Status* item = nullptr);
  // Records the folder that the copy of the folder `source_name` in the open folder `source_holder`
  // (status `source`) makes at `name` in `holder`: cut short, what it wrote there goes while its source
  // is whole beside it (a folder_copy).
  void begin_copy(int holder, const std::string& name, int source_holder, const std::string& source_name,
                  const file_access::Item_Status& source);
  // The item's own identity, recorded as soon as it is known (right after it was made, before anything
  // goes into it).
  void identify(const file_access::Item_Status& item);
  // The rename is done with the item: the entry goes, unless the item is still at its name (the rename
  // or the writer could neither remove it nor put it elsewhere), where it stays for the next take-up.
  // errno is kept.
  void end();
  // Whether the journal holds the record now.
  bool in_journal() const noexcept { return entry_.valid(); }
  // The item is known to have left its name (the copy is whole, the writer's item took the user's
  // name): the entry goes, whatever stands at the name. errno is kept.
  void done();

private:
  void write(int holder, const std::string& name, const std::string& head, bool durable,
             const file_access::Item_Status* item);
  void let_go();

  std::shared_ptr<Journal> journal_;
  file_access::Unique_Fd entry_;  // held locked
  std::string entry_name_;
  file_access::Unique_Fd holder_;
  file_access::Item_Status holder_st_;
  std::string name_;
  std::string at_;  // the folder's path, for log records
  std::optional<file_access::Item_Status> item_;
  std::optional<file_access::Item_Status> source_holder_st_;  // a folder's copy's
  Kind kind_ = Kind::copy;
};

// Takes up what renames cut short left in the open folders `folders` (those a rename, a walk or a
// listing is about to work in), as the journal names it: the entries known to have been left there
// (read at the start, or left by a rename of this process), and those of the folders' copies whose
// source one of them holds (a source reached so where nothing else asks its file system), each only while
// no rename holds it; where a take-up of this process (the start's, another rename's) is at one, it is
// waited for, never passed by.
// Its folder is reached through those descriptors alone, never by a path (the source of a folder's copy
// also through the reach set_state_folder was given, as the start reaches it). It is taken up only
// while it is the very folder recorded; one whose identity was never recorded is left to the user (a
// copy's folder at a name of its writer's own is taken up while empty). A copy's folder goes with what the copy left in
// it, one file or link at most and the writers' own files (a rename removes its source only once that
// folder is gone, so the source is whole); holding anything else, it is left to the user. A folder's
// copy at the destination's name goes with what its copy wrote, writers' files included, while its
// source is the very one recorded and the folder holds nothing else; else (its source gone, it is the
// only one of what it holds) it is left to the user as it is, but for its writers' files. A
// source set aside gives back what it holds, each item under its own name in the folder that holds it
// or, where that is taken, under its conflict name beside it, and goes once empty. A writer's item goes
// while it is the very item recorded (a folder only while empty; one whose identity was never recorded,
// only while empty, as nothing was written into it yet). Nothing is looked at
// through a mount point. The entry goes once its folder is taken up, left to the user, or known to be
// no longer where it was left on the file system it was recorded on (moved away, replaced or gone: it
// is the user's); what could not be done now (that file system not mounted there, a source that cannot
// be reached) keeps it. Costs nothing where the journal knows of nothing left.
void take_up_leftovers_in(std::initializer_list<int> folders);
// An item that an entry still left in a folder names: a listing names it not as it is.
struct Pending_Item {
  std::string name;
  // A folder's copy at its destination's name (the user's name: what it is stays unknown until it is
  // taken up), else an item under a name of ours (never the user's).
  bool users_name = false;
};
// Takes up what renames cut short left in the open folder `folder` as take_up_leftovers_in does, before
// it is listed; the items of what could not be taken up now.
std::vector<Pending_Item> take_up_before_listing(int folder);
// Whether the journal knows of anything left that a rename may meet: take_up_leftovers_in has nothing to
// do otherwise.
bool leftovers_known();

// Test-only: called by a take-up once it holds an entry, before it looks at what the entry names; and
// by one that finds another take-up of this process at the entry it comes to, before it waits for it
// (none: nothing).
void set_taking_up_hook_for_testing(std::function<void()> hook);
void set_waiting_for_take_up_hook_for_testing(std::function<void()> hook);

}  // namespace libquarn
