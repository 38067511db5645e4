#include "libquarn/recursive_rename.h"

#include <boost/filesystem.hpp>

#include <atomic>
#include <cerrno>
#include <optional>
#include <vector>

#include "libquarn/confined_fs.h"
#include "libquarn/copy_take_back.h"
#include "libquarn/file_access.h"
#include "libquarn/file_handler.h"
#include "libquarn/file_status.h"
#include "libquarn/remove.h"
#include "libquarn/rename_leftovers.h"
#include "libquarn/temporary_name.h"
#include "libquarn/test_hook.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"

namespace libquarn {

namespace {
constexpr const char* COMPONENT = "deps/quarn/libquarn/recursive_rename";
namespace fs = boost::filesystem;
namespace fa = file_access;

std::string qp(const std::u16string& p) { return orvik::quoted(orvik::utf16_to_utf8(p)); }

Test_Hook<> moved;
Test_Hook<> judged;
Test_Hook<> removing;

std::u16string trimmed(std::u16string p) {
  while (p.size() > 1 && p.back() == u'/') p.pop_back();
  return p;
}

std::u16string parent_of(const std::u16string& p) {
  const auto slash = p.rfind(u'/');
  return slash == std::u16string::npos || slash == 0 ? std::u16string() : p.substr(0, slash);
}

// p lies strictly below folder (whole names compared, letter case counts: these are local names).
bool lies_below(const std::u16string& p, const std::u16string& folder) {
  return p.size() > folder.size() && p.compare(0, folder.size(), folder) == 0 && p[folder.size()] == u'/';
}

// The folder that will hold `path` once the folders missing on its way are made: the nearest folder
// of its way that exists now, found as making them finds it (beneath the root when one is given,
// links on the way followed while they stay beneath it). -1 with errno set where it cannot be found.
int open_nearest_folder(const std::u16string& root, const std::u16string& path) {
  std::string top, native;
  std::vector<std::string> parts;
  if (!to_native_root(root, top) || !to_native_path(path, native)) return -1;
  const std::string base = top.empty() ? "/" : top;
  if (!fa::components_beneath(base, native, parts)) {
    errno = EXDEV;
    return -1;
  }
  for (; !parts.empty(); parts.pop_back()) {
    std::string way = base;
    for (const auto& part : parts) way += (way.back() == '/' ? "" : "/") + part;
    fa::Location loc;
    if (!fa::locate(top, way, loc)) {
      if (errno != ENOENT) return -1;
      continue;
    }
    const int fd = fa::open_folder_at(loc.parent.get(), loc.leaf, false);
    if (fd >= 0 || errno != ENOENT) return fd;
  }
  return fa::open_root(base);
}

// Resolves the folder holding `path` (beneath root when one is given) and the item's name in it.
bool locate(const std::u16string& root, const std::u16string& path, fa::Location& out) {
  std::string native_root, native;
  return to_native_root(root, native_root) && to_native_path(path, native) && fa::locate(native_root, native, out);
}

// One side of a move: the open folder that holds the item and the item's name there; `path` names
// it in log records only.
struct Place {
  int dir;
  std::string name;
  std::string path;

  Place child(int child_dir, const std::string& n) const { return Place{child_dir, n, path + "/" + n}; }
};

Place place_of(const fa::Location& loc, const std::u16string& path) {
  return Place{loc.parent.get(), loc.leaf, orvik::utf16_to_utf8(path)};
}

// What a move left undone.
struct Undone {
  bool copy = false;      // something could not be moved: the copy takes it over
  bool vanished = false;  // something was gone before it could be moved: the rename fails
  // A folder to be entered, in the source or where it goes, is a mount point (whenever it became
  // one): the move stops there, and nothing is copied or removed; the rename fails.
  bool met = false;
  // The source's tree and the folder it goes into, as found at the start: every folder entered is
  // judged against them, on the descriptor it was entered by.
  fa::Item_Status source;
  fa::Item_Status destination;
};

// Whether the folder `entered` (its status read from the descriptor it was entered by) lies on
// another mount than its tree; logs it.
bool meets_a_mount(const fa::Item_Status& entered, const fa::Item_Status& tree, const std::string& path,
                   Undone& undone) {
  if (!fa::on_another_mount(entered, tree)) return false;
  LOGE << "Failed to rename into or out of " << orvik::quoted(path) << ", it is a mount point; the rename stops there";
  undone.met = true;
  return true;
}

// Puts the source over an item of the other kind (a folder over a file or a link; a file or a link
// over an empty folder), which rename cannot replace: the two are exchanged in one step, and what
// was at the destination, now at the source's name, is removed while it is still that item. What
// cannot be removed (a folder filled meanwhile) is exchanged back. False when nothing moved.
bool exchange_over(const Place& from, const Place& to) {
  orvik_os::Last_Error_Guard guard;
  fa::Item_Status source, there;
  if (!fa::stat_at(from.dir, from.name, source) || !fa::stat_at(to.dir, to.name, there)) return false;
  const bool folder_there = there.kind == fa::Kind::directory;
  if ((source.kind == fa::Kind::directory) == folder_there) return false;
  if (folder_there && !fa::is_empty_folder(to.dir, to.name)) return false;
  if (!fa::exchange_at(from.dir, from.name, to.dir, to.name)) return false;
  fa::Item_Status displaced;
  if (fa::stat_at(from.dir, from.name, displaced) && fa::same_item(displaced, there) &&
      fa::remove_at(from.dir, from.name, folder_there))
    return true;
  if (!fa::exchange_at(from.dir, from.name, to.dir, to.name)) {
    LOGW << "Failed to put " << orvik::quoted(to.path) << " back after an exchange with " << orvik::quoted(from.path)
         << ", err=" << orvik_os::error_text(errno) << "; it is left at the source's place";
  }
  return false;
}

// Moves one item whole by its folders' descriptors, in one step: a rename, or an exchange over an
// item of the other kind. False when it did not move.
bool move_whole(const Place& from, const Place& to) {
  if (fa::rename_at(from.dir, from.name, to.dir, to.name, false)) {
    moved();
    return true;
  }
  const int err = errno;
  LOGV << "Failed to rename " << orvik::quoted(from.path) << " to " << orvik::quoted(to.path)
       << ", err=" << orvik_os::error_text(err);
  if ((err == ENOTDIR || err == EISDIR) && exchange_over(from, to)) {
    moved();
    return true;
  }
  return false;
}

// Where the folder `from` did not move whole onto the folder `to`: opens both to merge the one into
// the other, each judged on the descriptor it is opened by (a link is never entered). False where
// they are not merged: the source is gone (`vanished`), they are not two folders that can be read
// (left to the copy), or one is a mount point (`met`).
bool open_to_merge(const Place& from, const Place& to, Undone& undone, fa::Unique_Fd& source, fa::Item_Status& in,
                   fa::Unique_Fd& target, fa::Item_Status& into) {
  fa::Item_Status st;
  if (!fa::stat_at(from.dir, from.name, st) && errno == ENOENT) {
    undone.vanished = true;
    return false;
  }
  target.reset(fa::open_folder_at(to.dir, to.name, false));
  source.reset(target.valid() ? fa::open_folder_at(from.dir, from.name, true) : -1);
  if (!source.valid() || !fa::stat_fd(source.get(), in) || !fa::stat_fd(target.get(), into)) {
    undone.copy = true;
    return false;
  }
  return !meets_a_mount(in, undone.source, from.path, undone) &&
         !meets_a_mount(into, undone.destination, to.path, undone);
}

// One level of a merge: the names of a source folder, read whole as it is entered (the folder
// changes while its items move), and where they go.
struct Merge_Level {
  std::vector<std::string> names;
  std::size_t next = 0;
  std::string from_path;
  std::string to_path;
};

// Moves the children of the folder `from`, open as `source` (status `in`), one by one into the folder
// `to`, open as `target` (status `into`): each by one rename where it can, a folder onto a folder by
// merging it in turn, its emptied source folder removed once its children have moved (what is left
// keeps it). However deep the merge goes, only a few folders of either side stay open (Folder_Chain);
// a level closed meanwhile is opened again by its name only while it is the very folder it was, else
// the merge fails there. Notes in `undone` what was not moved; false when a step that should not fail
// failed.
bool merge_children(fa::Unique_Fd source, const fa::Item_Status& in, fa::Unique_Fd target,
                    const fa::Item_Status& into, const Place& from, const Place& to, Undone& undone) {
  fa::Folder_Chain sources(std::move(source), in), targets(std::move(target), into);
  std::vector<Merge_Level> levels(1);
  levels.back().from_path = from.path;
  levels.back().to_path = to.path;
  if (!fa::list_names(sources.last(), levels.back().names)) undone.copy = true;  // what was not listed stays
  while (!undone.met) {
    const int source_dir = sources.last(), target_dir = targets.last();
    if (source_dir < 0 || target_dir < 0) {
      const int err = errno;
      LOGE << "Failed to open " << orvik::quoted(levels.back().from_path) << " or "
           << orvik::quoted(levels.back().to_path) << " again, err=" << orvik_os::error_text(err);
      ORVIK_CHECK_FAILED(COMPONENT, " recursive_rename( src / i.name, dst / i.name, has_failure) != true");
      return false;
    }
    Merge_Level& level = levels.back();
    if (level.next == level.names.size()) {
      levels.pop_back();
      if (levels.empty()) break;
      sources.pop();
      targets.pop();
      const int above = sources.last();
      orvik_os::Last_Error_Guard guard;
      if (above >= 0) fa::remove_at(above, levels.back().names[levels.back().next - 1], true);
      continue;  // a level that cannot be opened again fails above
    }
    const std::string& name = level.names[level.next++];
    const Place child_from{source_dir, name, level.from_path + "/" + name};
    const Place child_to{target_dir, name, level.to_path + "/" + name};
    if (move_whole(child_from, child_to)) continue;
    fa::Unique_Fd child_source, child_target;
    fa::Item_Status child_in, child_into;
    if (!open_to_merge(child_from, child_to, undone, child_source, child_in, child_target, child_into)) continue;
    sources.push(name, std::move(child_source), child_in);
    targets.push(name, std::move(child_target), child_into);
    Merge_Level next;
    next.from_path = child_from.path;
    next.to_path = child_to.path;
    if (!fa::list_names(sources.last(), next.names)) undone.copy = true;
    levels.push_back(std::move(next));
  }
  return true;
}

// Moves one item by its folders' descriptors; a folder onto a folder is merged child by child.
// What lies at the destination is replaced by the move itself, never removed before it, so a
// source that is gone by then leaves it as it was. Notes in `undone` what was not moved; false
// when a step that should not fail failed.
bool move_one(const Place& from, const Place& to, Undone& undone);

// What move_one does once the item did not move whole.
bool move_rest(const Place& from, const Place& to, Undone& undone) {
  fa::Unique_Fd source, target;
  fa::Item_Status in, into;
  if (!open_to_merge(from, to, undone, source, in, target, into)) return true;
  if (!merge_children(std::move(source), in, std::move(target), into, from, to, undone)) return false;
  if (undone.met) return true;
  orvik_os::Last_Error_Guard guard;
  fa::remove_at(from.dir, from.name, true);  // the emptied source folder; what is left keeps it
  return true;
}

bool move_one(const Place& from, const Place& to, Undone& undone) {
  return move_whole(from, to) || move_rest(from, to, undone);
}

// Takes a free name of ours (`kind` after the prefix, rename_leftovers.h) in the open folder `folder`
// by `take`, which fails with EEXIST or ENOTEMPTY where the name is taken.
bool take_own_name(int folder, const std::string& folder_path, std::string_view kind,
                   const std::function<bool(const std::string&)>& take, Place& out) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    out = Place{folder, own_name_prefix() + std::string(kind) + std::to_string(counter++), {}};
    out.path = folder_path + "/" + out.name;
    if (take(out.name)) return true;
    if (errno != EEXIST && errno != ENOTEMPTY) break;
  }
  return false;
}

// Makes a folder of ours (a copy's) in the open folder `folder`, held open for listing as `held`,
// recorded in the journal by `record` before it is made and identified right after (rename_leftovers.h).
bool make_own_folder(int folder, const std::string& folder_path, Place& out, fa::Unique_Fd& held,
                     Rename_Record& record) {
  const auto make = [&](const std::string& name) {
    record.begin(folder, name, Rename_Record::Kind::copy);
    if (fa::make_folder_at(folder, name)) return true;
    record.end();
    return false;
  };
  if (!take_own_name(folder, folder_path, COPY_KIND, make, out)) return false;
  held.reset(fa::open_folder_at(folder, out.name, true));
  fa::Item_Status st;
  if (held.valid() && fa::stat_fd(held.get(), st)) {
    record.identify(st);
    return true;
  }
  orvik_os::Last_Error_Guard guard;
  fa::remove_at(folder, out.name, true);  // ours, and empty
  record.end();
  return false;
}

// Moves the source folder, still the item `item`, to a free name of ours directly in the open folder
// `folder`, recorded in the journal by `record` before it moves (rename_leftovers.h).
bool move_to_free_name(const Place& from, const fa::Item_Status& item, int folder, const std::string& folder_path,
                       Place& moved_to, Rename_Record& record) {
  const auto rename = [&](const std::string& name) {
    record.begin(folder, name, Rename_Record::Kind::set_aside, &item);
    if (fa::rename_seen(from.dir, from.name, item, folder, name)) return true;
    record.end();
    return false;
  };
  if (take_own_name(folder, folder_path, SET_ASIDE_KIND, rename, moved_to)) return true;
  const int err = errno;
  LOGE << "Failed to rename " << orvik::quoted(from.path) << " to " << orvik::quoted(moved_to.path)
       << ", err=" << orvik_os::error_text(err);
  return false;
}

// The same for the open folder `folder` (`path`), read on a folder of ours made in it for the purpose
// and removed again.
Time_Step time_step_in(int folder, const std::string& path) {
  orvik_os::Last_Error_Guard guard;
  Place probe;
  fa::Unique_Fd own;
  Rename_Record record;
  fa::Item_Status st, now;
  if (!make_own_folder(folder, path, probe, own, record) || !fa::stat_fd(own.get(), st)) return {};
  const Time_Step step = time_step_of(own.get());
  if (fa::stat_at(folder, probe.name, now) && fa::same_item(now, st)) fa::remove_at(folder, probe.name, true);
  return step;
}

// Takes back what a copy that could not be whole made at the destination `to` from `from` (the
// item `item`): the destination itself where it was not there before (`made`: the folder made for the
// copy), else the items the destination lacked before (`absent`, relative to it), each only as far as
// it is still what the copy made (take_back).
void take_back_copy(const Place& from, const fa::Item_Status& item, const Place& to, const fa::Item_Status* made,
                    const std::vector<std::string>& absent) {
  orvik_os::Last_Error_Guard guard;
  if (item.kind != fa::Kind::directory) {
    // The copy put the item into a folder of its own (`to`, made as `made`), or into the folder at
    // the destination's name that lacked it (`absent`).
    fa::Unique_Fd folder(fa::open_folder_at(to.dir, to.name, false));
    fa::Item_Status st;
    if (!folder.valid() || !fa::stat_fd(folder.get(), st) || (made ? !fa::same_item(st, *made) : absent.empty()))
      return;
    take_back(folder.get(), from.name, from.dir, from.name, to.path + "/" + from.name,
              made ? time_step_of(folder.get()) : time_step_in(folder.get(), to.path));
    fa::Item_Status now;
    if (made && fa::stat_at(to.dir, to.name, now) && fa::same_item(now, *made)) fa::remove_at(to.dir, to.name, true);
    return;
  }
  fa::Unique_Fd top(fa::open_folder_at(to.dir, to.name, false));
  fa::Item_Status st;
  if (made) {
    const bool own = top.valid() && fa::stat_fd(top.get(), st) && fa::same_item(st, *made);
    Take_Back_Way way;
    way.made = made;
    take_back(to.dir, to.name, from.dir, from.name, to.path, own ? time_step_of(top.get()) : Time_Step{}, way);
    return;
  }
  const Time_Step step = top.valid() ? time_step_in(top.get(), to.path) : Time_Step{};
  fa::Unique_Fd source_top(fa::open_folder_at(from.dir, from.name, false));
  for (const auto& rel : absent) {
    const std::size_t slash = rel.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : rel.substr(0, slash);
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    fa::Unique_Fd dir(top.valid() ? fa::open_folder_on_its_mount(top.get(), folder) : -1);
    fa::Unique_Fd source_dir(dir.valid() && source_top.valid() ? fa::open_folder_on_its_mount(source_top.get(), folder)
                                                                : -1);
    if (!dir.valid() || !source_dir.valid()) {
      LOGW << "Left the copy at " << orvik::quoted(to.path + "/" + rel) << ", its folder cannot be opened again, err="
           << orvik_os::error_text(errno);
      continue;
    }
    take_back(dir.get(), name, source_dir.get(), name, to.path + "/" + rel, step);
  }
}

// Whether the open folder `target` is one the copy may go into, judged on its descriptor: the folder
// `there` looked at before, where there was one (ESTALE where it is another by now), else one made on
// the mount of the open folder `holder` (EXDEV where it lies on another), its status then in `made`.
bool fit_to_copy_into(int target, const fa::Item_Status* there, int holder, fa::Item_Status& made) {
  fa::Item_Status st, above;
  if (!fa::stat_fd(target, st) || (!there && !fa::stat_fd(holder, above))) return false;
  if (there ? !fa::same_item(st, *there) || fa::on_another_mount(st, *there) : fa::on_another_mount(st, above)) {
    errno = there ? ESTALE : EXDEV;
    return false;
  }
  made = st;
  return true;
}

// A file or a link left to copy is written into a folder of the copy's own beside the destination,
// recorded in the journal while the copy lives, then takes the destination's name from there once
// complete (a file there is replaced, as by a rename) and the folder goes. Where it cannot go, the rename
// stops with its source whole: a copy's folder found later always has its source whole beside it. What
// cannot be made whole is taken back, with the folder.
bool copy_item(const Place& from, const fa::Item_Status& item, const std::u16string& dst, const Place& to) {
  const std::string holder =
      to.path.size() > to.name.size() ? to.path.substr(0, to.path.size() - to.name.size() - 1) : to.path;
  Place own;
  fa::Unique_Fd held;  // the copy's folder
  Rename_Record record;
  if (!make_own_folder(to.dir, holder, own, held, record)) {
    const int err = errno;
    LOGE << "Failed to create a folder beside " << qp(dst) << " to copy " << orvik::quoted(from.path)
         << " into, err=" << orvik_os::error_text(err);
    return false;
  }
  fa::Unique_Fd target(fa::duplicate_fd(held.get()));
  fa::Item_Status made;
  Held_Source source;
  source.folder.reset(fa::duplicate_fd(from.dir));
  source.item = from.name;
  if (!target.valid() || !fit_to_copy_into(held.get(), nullptr, to.dir, made) || !source.folder.valid()) {
    const int err = errno;
    LOGE << "Failed to open " << orvik::quoted(from.path) << " or " << orvik::quoted(own.path)
         << ", err=" << orvik_os::error_text(err);
    orvik_os::Last_Error_Guard guard;
    fa::remove_at(own.dir, own.name, true);  // ours, and empty
    return false;
  }
  LOGI << "Copying what is left of " << orvik::quoted(from.path) << " onto " << qp(dst);
  bool whole = local_sync(std::move(source), std::move(target), record.in_journal());
  if (whole && !fa::rename_at(held.get(), from.name, to.dir, to.name, false)) {
    const int err = errno;
    LOGE << "Failed to rename " << orvik::quoted(own.path + "/" + from.name) << " to " << qp(dst)
         << ", err=" << orvik_os::error_text(err);
    whole = false;
  }
  if (!whole) {
    take_back_copy(from, item, own, &made, {});
    return false;
  }
  fa::Item_Status now;
  const bool there = fa::stat_at(own.dir, own.name, now);
  if ((!there && errno == ENOENT) || (there && (!fa::same_item(now, made) || fa::remove_at(own.dir, own.name, true))))
    return true;
  const int err = errno;
  LOGE << "Failed to remove " << orvik::quoted(own.path) << ", err=" << orvik_os::error_text(err)
       << "; the copy is at " << qp(dst) << " and its source stays";
  return false;
}

// Local sync of what is left of the source onto the destination, from descriptors opened here
// beneath the folders found at the start: the source folder itself (never through a link), or for
// any other item its folder and its name there, so the copy takes the item as it is found then
// (a link as a link) and nothing renamed or swapped above them meanwhile changes where it reads or
// writes. The tree it copies is walked first, alongside the destination's folder where there is
// one: a mount point in it refuses the copy before anything is copied (`met`). The copy itself
// enters no mount point either, whenever it became one; where it cannot be whole, what it made is
// taken away again. What it makes keeps the source's permission bits and owner, as the rename it
// stands in for, and the names of one file in the tree stay names of one file (the walk notes them);
// a folder made for it is this process's alone until the copy is whole.
bool copy_rest(const Place& from, const fa::Item_Status& item, const std::u16string& dst, const Place& to,
               bool& met) {
  fa::Item_Status there, holder, now;
  const bool existed = fa::stat_at(to.dir, to.name, there);
  if (!existed && errno != ENOENT) return false;
  std::vector<std::string> absent;
  Held_Source source;
  if (!fa::stat_fd(from.dir, holder) || !fa::stat_at(from.dir, from.name, now)) return false;
  std::string at;
  if (fa::on_another_mount(now, holder)) {
    at = from.path;
  } else if (item.kind == fa::Kind::directory) {
    fa::Unique_Fd paired(existed && there.kind == fa::Kind::directory ? fa::open_folder_at(to.dir, to.name, false)
                                                                      : -1);
    fa::Tree_Survey tree;
    if (!fa::survey_tree(from.dir, from.name, item, paired.get(), tree)) return false;
    if (!tree.met.empty() || !tree.carrying.empty())
      at = from.path + "/" + (!tree.met.empty() ? tree.met : tree.carried);
    absent = std::move(tree.absent);
    source.linked = std::move(tree.linked);
  }
  if (!at.empty()) {
    LOGE << "Failed to copy " << orvik::quoted(from.path) << " to " << qp(dst) << ", it would go through "
         << orvik::quoted(at) << ", a mount point (or a folder that cannot be read)";
    met = true;
    return false;
  }
  // A file or a link onto a folder goes into it, as a copy onto that folder does; elsewhere it takes
  // the destination's name, as the rename it stands in for would have.
  const bool into_folder = existed && there.kind == fa::Kind::directory;
  if (item.kind != fa::Kind::directory && !into_folder) return copy_item(from, item, dst, to);
  if (item.kind != fa::Kind::directory) {
    fa::Unique_Fd folder(fa::open_folder_at(to.dir, to.name, false));
    fa::Item_Status st;
    if (folder.valid() && !fa::stat_at(folder.get(), from.name, st) && errno == ENOENT) absent.push_back(from.name);
  }
  // A folder made for the copy is recorded before it is made: cut short, what the copy wrote there goes
  // while its source is whole.
  Rename_Record record;
  if (!existed && item.kind == fa::Kind::directory) record.begin_copy(to.dir, to.name, from.dir, from.name, item);
  if (!existed && !fa::make_folder_at(to.dir, to.name)) {
    const int err = errno;
    LOGE << "Failed to create directories: " << qp(dst) << ", err=" << orvik_os::error_text(err);
    return false;
  }
  fa::Unique_Fd target(fa::open_folder_at(to.dir, to.name, false));
  fa::Item_Status made;  // the folder made for the copy, where there was none
  if (target.valid() && !fit_to_copy_into(target.get(), existed ? &there : nullptr, to.dir, made)) target.reset();
  if (target.valid() && !existed) record.identify(made);
  fa::Unique_Fd copied(target.valid() ? fa::duplicate_fd(target.get()) : -1);
  if (item.kind == fa::Kind::directory) {
    source.folder.reset(fa::open_folder_at(from.dir, from.name, false));
  } else {
    source.folder.reset(fa::duplicate_fd(from.dir));
    source.item = from.name;
  }
  if (!copied.valid() || !source.folder.valid()) {
    const int err = errno;
    LOGE << "Failed to open " << orvik::quoted(from.path) << " or " << qp(dst) << ", err=" << orvik_os::error_text(err);
    return false;
  }
  LOGI << "Copying what is left of " << orvik::quoted(from.path) << " onto " << qp(dst);
  if (local_sync(std::move(source), std::move(target), record.in_journal())) {
    if (existed || fa::give_owner_and_mode(copied.get(), item)) {
      record.done();
      return true;
    }
    const int err = errno;
    LOGE << "Failed to give " << qp(dst) << " its source's permissions, err=" << orvik_os::error_text(err);
  }
  take_back_copy(from, item, to, existed ? nullptr : &made, absent);
  return false;
}

// A source set aside under a name of its own goes back to its own name when the rename ends, or,
// where that is taken by then, to a visible conflict name beside it; never left under ours. Its entry in
// the journal lives as long (rename_leftovers.h).
class Set_Aside {
public:
  Set_Aside(const Place& own, const fa::Item_Status& item, const std::u16string& path)
      : own_(own), item_(item), path_(path) {}
  Set_Aside(const Set_Aside&) = delete;
  Set_Aside& operator=(const Set_Aside&) = delete;
  ~Set_Aside() {
    if (!aside_) return;
    orvik_os::Last_Error_Guard guard;
    fa::Item_Status left;
    if (!fa::stat_at(aside_->dir, aside_->name, left) || !fa::same_item(left, item_)) return;
    if (fa::rename_seen(aside_->dir, aside_->name, item_, own_.dir, own_.name)) {
      LOGW << "Put " << orvik::quoted(own_.path) << " back under its own name";
      return;
    }
    fa::Location item, at;
    item.parent.reset(fa::duplicate_fd(aside_->dir));
    item.leaf = aside_->name;
    at.parent.reset(fa::duplicate_fd(own_.dir));
    at.leaf = own_.name;
    std::u16string new_name;
    std::error_code ec;
    if (move_aside(item, at, path_, new_name, ec, &item_)) {
      LOGW << "Conflict, rename " << orvik::quoted(aside_->path) << " to " << qp(new_name);
      return;
    }
    LOGE << "Failed to put " << orvik::quoted(own_.path) << " back, it is left at " << orvik::quoted(aside_->path)
         << ", err=" << ec.value() << ", " << ec.message();
  }
  Rename_Record& record() { return record_; }
  void moved_to(const Place& aside) { aside_ = aside; }

private:
  const Place own_;
  const fa::Item_Status item_;
  const std::u16string path_;
  std::optional<Place> aside_;
  Rename_Record record_;  // ends once the source is back, or left where it is
};

// One rename of a tree, in the steps recursive_rename takes one after the other, and what they share.
class Tree_Rename {
public:
  Tree_Rename(std::u16string src, std::u16string dst, const std::u16string& root)
      : src_(std::move(src)), dst_(std::move(dst)), root_(root) {}

  // The item itself: kept as it is, never copied onto itself or removed.
  bool onto_itself() const { return src_ == dst_; }

  // The source is found once, beneath the root; every later step works from the descriptors opened
  // now, so a folder on its way renamed or swapped for a link meanwhile changes nothing elsewhere.
  bool find_source() {
    if (lies_below(dst_, src_)) return into_itself();
    if (!locate(root_, src_, from_loc_)) return failed();
    // What a rename cut short left where this one works is taken up first (a source set aside there).
    take_up_leftovers_in({from_loc_.parent.get()});
    if (!fa::stat_at(from_loc_.parent.get(), from_loc_.leaf, item_)) return failed();
    if (!root_.empty()) {
      std::string native_root;
      if (to_native_root(root_, native_root)) top_.reset(fa::open_root(native_root));
      if (!top_.valid()) return failed();
    }
    return true;
  }

  // Where the names lead, not how they read, tells whether one lies inside the other: a link on the
  // destination's way may lead back into the source, and so may a binding of one of its folders.
  // Judged before any folder is made on that way, by the folders' identities up to the root (and by
  // those of the source's folders where the destination's folder lies on another mount); then the
  // folders missing on the way are made and the destination is found.
  bool find_destination() {
    bool inside = false;
    // What a rename cut short left where this one goes (a copy's folder beside the destination, a
    // folder's copy at its name) is taken up before anything there is looked at.
    if (leftovers_known()) {
      fa::Location there;
      if (locate(root_, dst_, there)) take_up_leftovers_in({there.parent.get(), from_loc_.parent.get()});
    }
    if (item_.kind == fa::Kind::directory) {
      fa::Unique_Fd holder(open_nearest_folder(root_, parent_of(dst_)));
      if (!holder.valid() || !leads_into_source(holder.get(), -1, inside)) return failed();
      if (inside) return into_itself();
      if (through_a_mount()) return false;
    }
    judged();
    if (!make_folder(parent_of(dst_), root_)) return false;
    if (!locate(root_, dst_, to_loc_)) return failed();
    // The destination's folder was found anew: the one the move uses is judged too, so that a link
    // swapped in on its way meanwhile leads nothing into the source.
    if (!leads_into_source(to_loc_.parent.get(), -1, inside)) return failed();
    if (inside) return into_itself();
    if (through_a_mount()) return false;
    from_ = place_of(from_loc_, src_);
    to_ = place_of(to_loc_, dst_);
    exists_ = fa::stat_at(to_.dir, to_.name, there_);
    return true;
  }

  // The same item under another spelling (a file system that ignores letter case, or a second link
  // to one file): renamed directly, never copied onto itself or removed.
  bool same_item_there() const { return exists_ && fa::same_item(there_, item_); }
  bool rename_directly() { return fa::rename_at(from_.dir, from_.name, to_.dir, to_.name, false) || failed(); }

  // What is at the destination: a folder merged into may itself be a binding of a folder of the
  // source, and it must be the folder the source's tree was walked alongside, if it was walked.
  bool judge_what_is_there() {
    bool inside = false;
    onto_folder_ = exists_ && there_.kind == fa::Kind::directory && item_.kind == fa::Kind::directory;
    if (onto_folder_) {
      merged_.reset(fa::open_folder_at(to_.dir, to_.name, false));
      if (!merged_.valid() || !leads_into_source(merged_.get(), merged_.get(), inside)) return failed();
      if (inside) return into_itself();
    }
    if (tree_ && (onto_folder_ ? !fa::same_item(paired_, there_) || paired_.kind != fa::Kind::directory
                               : paired_.kind != fa::Kind::missing)) {
      // The source's tree was walked alongside another folder than the one there now.
      errno = ESTALE;
      return failed();
    }
    if (through_a_mount()) return false;
    above_ = lies_below(src_, dst_);  // a folder above the source, by its name or where it leads
    if (!above_ && onto_folder_ && !fa::folder_within(from_.dir, there_, top_.get(), above_)) return failed();
    undone_.source = item_;
    if (!fa::stat_fd(to_.dir, undone_.destination)) return failed();
    if (onto_folder_) undone_.destination = there_;
    return true;
  }

  // Moves what one rename can move: the source whole, else child by child. Into a folder above it,
  // the source first moves to a free name directly in that folder, so no child of the source can
  // meet the source itself there (p/q into p while p/q holds a q), and the final removal takes only
  // what is left of the source; whatever ends the rename then, what is left of it goes back to its
  // own name.
  bool move() {
    set_aside_.emplace(from_, item_, src_);
    if (above_ && item_.kind == fa::Kind::directory) {
      into_.reset(fa::open_folder_at(to_.dir, to_.name, false));
      if (!into_.valid() || !survey(into_.get(), false)) return failed();
      if (through_a_mount()) return false;
      Place moved_to;
      if (!move_to_free_name(from_, item_, into_.get(), to_.path, moved_to, set_aside_->record())) return false;
      set_aside_->moved_to(moved_to);
      from_ = moved_to;
      fa::Unique_Fd source(fa::open_folder_at(from_.dir, from_.name, true));
      fa::Item_Status in, into_st;
      if (!source.valid() || !fa::stat_fd(source.get(), in) || !fa::stat_fd(into_.get(), into_st))
        undone_.copy = true;
      else if (meets_a_mount(in, undone_.source, from_.path, undone_))
        return false;
      else if (!merge_children(std::move(source), in, fa::Unique_Fd(fa::duplicate_fd(into_.get())), into_st, from_,
                               to_, undone_))
        return false;
    } else if (!move_whole(from_, to_)) {
      // One rename cannot make it: the folders it merges into are walked, alongside their
      // counterparts in the source, before anything else moves.
      if (item_.kind == fa::Kind::directory) {
        if (!survey(merged_.get(), false)) return failed();
        if (through_a_mount()) return false;
      }
      if (!move_rest(from_, to_, undone_)) {
        ORVIK_CHECK_FAILED(COMPONENT, " recursive_rename(src, dst, has_failure) != true");
        return false;
      }
    }
    return !undone_.met;
  }

  // What could not be moved is copied.
  bool copy_what_is_left() {
    bool copy_met = false;
    if (undone_.copy && !copy_rest(from_, item_, dst_, to_, copy_met)) {
      if (!copy_met) {
        ORVIK_CHECK_FAILED(COMPONENT, " local_sync(src, dst) != true");
      }
      return false;
    }
    return true;
  }

  // What is left of the source goes, where it was found and only while it is the same item: once it
  // has moved whole, anything new at its old name is someone else's. A mount point met on the way
  // stays, with the folders above it, and the rename fails.
  bool remove_what_is_left() {
    removing();
    fa::Item_Status left;
    if (fa::stat_at(from_.dir, from_.name, left) && fa::same_item(left, item_)) {
      fa::Location rest;
      rest.parent.reset(fa::duplicate_fd(from_.dir));
      rest.leaf = from_.name;
      if (!remove_all(rest, from_.path)) {
        const int err = errno;
        if (err == EXDEV) {
          LOGE << "Failed to rename " << qp(src_) << " to " << qp(dst_) << ", a mount point in the source stays there";
          return false;
        }
        LOGW << "Failed to remove_all " << orvik::quoted(from_.path) << ", err=" << orvik_os::error_text(err);
      }
    }
    if (undone_.vanished) {
      LOGE << "Failed to rename " << qp(src_) << " to " << qp(dst_) << ", a part of the source was gone before it moved";
      return false;
    }
    return true;
  }

private:
  bool failed() const {
    const int err = errno;
    LOGE << "Failed to rename " << qp(src_) << " to " << qp(dst_) << ", err=" << orvik_os::error_text(err);
    return false;
  }
  // The final removal of the source would take the destination with it.
  bool into_itself() const {
    LOGE << "Failed to rename " << qp(src_) << " to " << qp(dst_) << ", the destination lies inside the source";
    return false;
  }

  // The source's tree is walked once, where it is needed: where a folder of the destination lies on
  // another mount (the walk up from it is not exact, and no rename reaches it), and before a folder
  // that one rename cannot move goes any other way. The walk goes alongside the folder the source is
  // merged into, as found then (`paired_`), so that neither side is gone through at a mount point: a
  // whole walk where the rename goes to another mount, else only the folders it merges into.
  bool survey(int merged, bool whole) {
    if (tree_) return true;
    tree_.emplace();
    return (merged < 0 || fa::stat_fd(merged, paired_)) &&
           fa::survey_tree(from_loc_.parent.get(), from_loc_.leaf, item_, merged, *tree_, whole);
  }
  // The destination as a folder to merge into, where it is one now (-1: none).
  int destination_folder() const {
    fa::Location at;
    return locate(root_, dst_, at) ? fa::open_folder_at(at.parent.get(), at.leaf, false) : -1;
  }
  bool leads_into_source(int folder, int merged, bool& inside) {
    inside = false;
    if (item_.kind != fa::Kind::directory) return true;
    fa::Item_Status here;
    const fa::Tree_Survey* whole = tree_ && tree_->whole ? &*tree_ : nullptr;
    if (!fa::folder_within(folder, item_, top_.get(), inside, whole, &here)) return false;
    if (inside || whole || (here.mount != 0 && here.mount == item_.mount)) return true;
    fa::Unique_Fd merged_now(merged >= 0 ? fa::duplicate_fd(merged) : destination_folder());
    across_ = true;
    tree_.reset();
    return survey(merged_now.get(), true) && fa::folder_within(folder, item_, top_.get(), inside, &*tree_);
  }
  // Whether the move would have to go through a mount point: one met where the source merges (or the
  // source itself), or, where nothing moves by a rename or the source itself did not, one below it.
  bool through_a_mount() const {
    if (!tree_) return false;
    const std::string& at = !tree_->met.empty() ? tree_->met : tree_->carried;
    if (tree_->met.empty() && (tree_->carrying.empty() || !(across_ || tree_->carries(item_)))) return false;
    LOGE << "Failed to rename " << qp(src_) << " to " << qp(dst_) << ", it would go through " << orvik::quoted(at)
         << ", a mount point (or a folder that cannot be read) in the source or in the folder it merges into";
    return true;
  }

  const std::u16string src_, dst_, root_;
  fa::Location from_loc_, to_loc_;
  fa::Item_Status item_;
  fa::Unique_Fd top_;  // the root's folder (none without a root: the walks go up to the top)
  std::optional<fa::Tree_Survey> tree_;
  fa::Item_Status paired_;  // missing: none
  bool across_ = false;     // walked for a folder on another mount: nothing moves by a rename
  Place from_{}, to_{};
  fa::Item_Status there_;
  bool exists_ = false;
  bool onto_folder_ = false;
  fa::Unique_Fd merged_;  // the folder there, merged into or copied onto
  bool above_ = false;
  Undone undone_;
  fa::Unique_Fd into_;  // the destination folder when the source lies below it
  std::optional<Set_Aside> set_aside_;  // last: it ends first, while the folders above are still open
};

}  // namespace

void set_moved_hook_for_testing(std::function<void()> hook) { moved.set(std::move(hook)); }
void set_judged_hook_for_testing(std::function<void()> hook) { judged.set(std::move(hook)); }
void set_removing_hook_for_testing(std::function<void()> hook) { removing.set(std::move(hook)); }

bool make_folder(const std::u16string& folder, const std::u16string& root) {
  if (folder.empty() || folder == root) return true;
  if (!root.empty()) {
    std::error_code ec;
    if (confined::make_dirs(root, folder, ec)) return true;
    LOGE << "Failed to create directories: " << qp(folder) << ", err=" << ec.value() << ", " << ec.message();
    return false;
  }
  boost::system::error_code ec;
  fs::create_directories(fs::path(orvik::utf16_to_utf8(folder)), ec);
  if (!ec) return true;
  LOGE << "Failed to create directories: " << qp(folder) << ", err=" << ec.value() << ", " << ec.message();
  return false;
}

bool recursive_rename(const std::u16string& src, const std::u16string& dst, bool& has_failure) {
  fa::Location from, to;
  if (!locate({}, src, from) || !locate({}, dst, to)) {
    has_failure = true;
    return true;
  }
  Undone undone;
  const bool r = move_one(place_of(from, src), place_of(to, dst), undone);
  if (undone.copy || undone.vanished) has_failure = true;
  return r;
}

bool recursive_rename(const std::u16string& source, const std::u16string& destination, const std::u16string& root) {
  Tree_Rename rename(trimmed(source), trimmed(destination), root);
  if (rename.onto_itself()) return true;
  if (!rename.find_source() || !rename.find_destination()) return false;
  if (rename.same_item_there()) return rename.rename_directly();
  return rename.judge_what_is_there() && rename.move() && rename.copy_what_is_left() && rename.remove_what_is_left();
}

}  // namespace libquarn
