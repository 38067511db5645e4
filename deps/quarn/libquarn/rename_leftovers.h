// The folders a recursive rename keeps under names of its own while it works, the journal that records
// each of them while its rename lives, and what a rename cut short (its process killed) leaves of them,
// found again from that journal alone.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libquarn/file_access.h"

namespace libquarn {

// The kinds of name a recursive rename gives the folders it keeps while it works (after
// own_name_prefix, and before a number): a source set aside in the folder it merges into, and a folder
// beside the destination that a file or a link is copied into (or a folder made to probe its file
// system).
inline constexpr std::string_view SET_ASIDE_KIND = "move-";
inline constexpr std::string_view COPY_KIND = "copy-";

// Sets the folder where the application keeps its own state (never in a tree it syncs): the journal of
// the renames in flight is kept in a folder of its own there, made where missing, and what the journal
// names that no rename that lives holds is taken up at once (take_up_leftovers). Set at start-up; an
// empty `folder` sets none. Without one, or where its file system cannot lock or write, renames work
// all the same, but what a rename cut short leaves is never taken up: it stays in sight as any other
// item (logged once at warning). False where the journal cannot be kept in `folder`.
bool set_state_folder(const std::string& folder);

struct Journal;

// A rename's entry in the journal for one folder it keeps under a name of its own. Written through to
// the disk before the folder is made (or the source moved there), held locked while the record lives,
// so that a take-up passes it by; where the journal cannot be kept, nothing is recorded (logged once)
// and the rename goes on as before.
class Rename_Record {
public:
  enum class Kind { copy, set_aside };

  Rename_Record() = default;
  ~Rename_Record() { end(); }
  Rename_Record(const Rename_Record&) = delete;
  Rename_Record& operator=(const Rename_Record&) = delete;

  // Records the folder `name` in the open folder `holder`, of `kind`, with the item's own identity
  // where it is known already (a source about to be set aside). A record begun before ends first.
  // errno is kept.
  void begin(int holder, const std::string& name, Kind kind, const file_access::Item_Status* item = nullptr);
  // The folder's own identity, recorded as soon as it is known (right after it was made, before anything
  // goes into it).
  void identify(const file_access::Item_Status& item);
  // The rename is done with the folder: the entry goes, unless the folder is still at its name (the
  // rename could neither remove it nor put it back), where it stays for the next take-up. errno is kept.
  void end();

private:
  std::shared_ptr<const Journal> journal_;
  file_access::Unique_Fd entry_;  // held locked
  std::string entry_name_;
  file_access::Unique_Fd holder_;
  std::string name_;
  std::string at_;  // the folder's path, for log records
  std::optional<file_access::Item_Status> item_;
};

// Takes up what renames cut short left, as the journal names it: each entry that no rename holds
// locked (where that cannot be told, it stays). Its folder is looked for where it was left, in the
// folder that held it (found again by its path and checked to be that very folder; one that cannot be
// reached now keeps the entry for later), and is taken up only while it is the very folder recorded (a
// folder whose identity was never recorded only while it is empty). A copy's folder goes with what the
// copy left in it, one file or link at most and the writers' own files (a rename removes its source
// only once that folder is gone, so the source is whole); holding anything else, it is left to the
// user. A source set aside gives back what it holds, each item under its own name in the folder that
// holds it or, where that is taken, under its conflict name beside it, and goes once empty. The entry
// goes once its folder is taken up, left to the user, or no longer where it was left (moved away: it is
// the user's); what could not be done now keeps it. Costs one listing of the journal's folder, which a
// rename leaves empty.
void take_up_leftovers();

}  // namespace libquarn
