// What a real-time instance could not read, and must look at again: each item by its path relative to
// the watched folder ("" the folder itself), with why (its errno). An item stays until it can be read,
// when it is sent as it then is, or until it is gone. It is looked at again when the mode of it or of
// a folder above it changes, at the rounds that retry failed rows, when the instance starts again
// and at a restart. Nothing at or below one counts as sent.
//
// A failed row stands for each: a row of its own (of no entry kind), or the item's own row that failed
// as it was read (a folder that could not be listed, a file that could not be opened, a removal whose
// item could not be looked at).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "file_manager.h"
#include "file_record.h"
#include "libquarn/generator.h"

class Unread_Items {
public:
  // Of the watched folder `root` (ending with '/'), whose rows `rows` holds.
  Unread_Items(std::string root, std::shared_ptr<File_Manager> rows) : root_(std::move(root)), rows_(std::move(rows)) {}

  struct Item {
    int error = 0;
    // A listed folder's row failed for it (not a row of its own): at a start again it must be failed
    // anew with what lies below it, as it goes back to pending with every failed row.
    bool folder_row = false;
  };

  // Whether what could not be read for `error` may be read later: not what is gone, not a name that
  // is not UTF-8 (its failed row stands until the item is renamed), not a folder's copy that a rename
  // cut short left (the rename journal takes it up).
  static bool may_be_read_later(int error);
  // Whether a row failed as its item could not be read here, for what may pass.
  static bool failed_reading(const File_Record& row);
  // Whether a failed row is looked at again here, and so left alone by the transfer's rounds that retry
  // failed rows: a folder's (sent again on its own it would be made empty on the peer, and finish while
  // what it holds was never read).
  static bool owned(const File_Record& row);
  // Whether a failed row is taken up here when the mode of a folder at or above it changes: one that
  // failed reading for what does not pass by itself (access denied, say), which no round of the
  // transfer sends again, and the owned ones.
  static bool taken_up(const File_Record& row);

  // `rel` could not be read for `error`: true when it was not known yet.
  bool note(const std::string& rel, int error, bool folder_row = false);
  // What the rows say was sent at `rel` (a folder when `dir`), which a start could not look at (its rows
  // are kept): once what holds it is read, what is no longer there as it was is told (Look::missing).
  void note_sent(const std::string& rel, bool dir) { sent_[rel] = dir; }
  const std::map<std::string, bool>& sent() const { return sent_; }
  // What was noted sent where nothing noted could not be read (its listing could read it after all):
  // forgotten here, and given to the caller to judge.
  std::map<std::string, bool> take_sent_in_sight();
  bool empty() const { return items_.empty(); }
  bool has(const std::string& rel) const { return items_.count(rel) != 0; }
  // Whether something at or below `rel` could not be read.
  bool at_or_below(const std::string& rel) const;
  // The outermost item at or above `rel` that could not be read; none when there is none.
  std::optional<std::string> above(const std::string& rel) const;
  const std::map<std::string, Item>& items() const { return items_; }
  void clear() {
    items_.clear();
    sent_.clear();
  }

  // One look at what could not be read at or below a folder.
  struct Look {
    // The items read now and those gone, each forgotten with everything known below it.
    std::vector<std::string> read, gone;
    // What the items read now hold, as the walk yielded it (each item first, then what lies below
    // it), but what lies at or below `failed`.
    std::vector<libquarn::Gen_Info> found;
    // What could not be read below the items read now (a name that is not UTF-8 among them): not
    // known here yet, the caller notes what it keeps.
    std::vector<libquarn::Read_Failure> failed;
    // What was noted sent at or below the items read now and is no longer there as it was (gone, or of
    // another kind now), and what was noted sent itself and is gone: the outermost of each, in order.
    // Forgotten here (and what was noted below what is gone); what lies below what still cannot be read
    // stays noted.
    std::vector<std::string> missing;
  };
  // Looks at each item at or below `scope` ("" all), outer items first: one that still cannot be read
  // stays, and what lies below it is not looked at. The sync library's own temporary items are passed
  // over. False, nothing taken, when `stop` came first.
  bool look(const std::string& scope, const std::atomic<bool>& stop, Look& out);

  // `rel` was read by a look at `now` (seconds). The monitor tells of what a folder made readable holds
  // as made, item by item, and may do so after the look: a change at or below `rel` told until the
  // reads are forgotten is compared with the cloud desktop before it goes.
  void read_at(const std::string& rel, std::int64_t now) { read_[rel] = now; }
  bool read_lately(const std::string& rel) const;
  // The reads made before `before` (seconds) are forgotten.
  void forget_reads(std::int64_t before);

  // The failed rows looked at again here are taken as what could not be read: the owned ones and the
  // removals that failed as their item could not be looked at; with `mode` (the mode or owner of the
  // folder `scope` changed), every other row at or below `scope` that failed reading for what does not
  // pass by itself. False, logged, when the rows cannot be read.
  bool take_failed_rows(const std::string& scope = "", bool mode = false);
  // What was read or is gone at or below `rel` settles its rows that failed reading: a removal goes
  // again (it is judged anew as it goes), any other such row goes (what was read stands in its place).
  void settle_failed_rows(const std::string& rel);
  // The failed rows of items gone now (removed where removals are not followed, say) go, with what is
  // known unread of them: their failure ended. Not those the transfer sends again, the owned ones,
  // removals, what was noted sent (a look judges it), nor what lies where `out_of_sight` says (its file
  // system may be away). How many went.
  std::size_t end_failures_of_gone(const std::function<bool(const std::string& rel)>& out_of_sight);

private:
  // `rel`, and what is known below it, is forgotten.
  void forget_at_or_below(const std::string& rel);
  void forget_sent_at_or_below(const std::string& rel);
  // What was noted sent at or below `rel`, which was read now and holds `found`: each joins `judged`
  // (to be forgotten), and where it is no longer there as it was, `missing` (but below one there
  // already); what lies at or below `still` (what still cannot be read) stays noted.
  void judge_sent(const std::string& rel, const std::vector<libquarn::Gen_Info>& found,
                  const std::set<std::string>& still, std::vector<std::string>& missing,
                  std::vector<std::string>& judged) const;

  std::string root_;
  std::shared_ptr<File_Manager> rows_;
  std::map<std::string, Item> items_;  // ordered: a folder comes before what lies below it
  std::map<std::string, bool> sent_;   // noted sent: whether a folder
  std::map<std::string, std::int64_t> read_;  // what looks read lately, and when
};
