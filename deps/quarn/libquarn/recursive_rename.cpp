#include "libquarn/recursive_rename.h"

#include <boost/filesystem.hpp>

#include <atomic>
#include <cerrno>
#include <optional>
#include <random>
#include <vector>

#include "libquarn/confined_fs.h"
#include "libquarn/file_access.h"
#include "libquarn/file_status.h"
#include "libquarn/remove.h"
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
  // Something that holds a mount point below it could not be moved whole: it stays, and nothing is
  // copied or removed, so nothing goes through the mount point; the rename fails.
  bool held = false;
  const fa::Tree_Survey* tree = nullptr;  // what the walk of the source found, where it was walked
};

bool move_one(const Place& from, const Place& to, Undone& undone);

// Moves the children of the folder `from`, open as `source`, one by one from its descriptor into
// the open folder `target` (the folder `to`).
bool move_children(fa::Dir_Stream& source, const Place& from, const Place& to, int target, Undone& undone) {
  std::vector<std::string> names;  // read whole first: the folder changes while its items move
  std::string name;
  while (source.next(name)) names.push_back(name);
  if (errno != 0) undone.copy = true;  // what was not listed stays for the copy
  for (const auto& n : names) {
    if (!move_one(from.child(source.fd(), n), to.child(target, n), undone)) {
      ORVIK_CHECK_FAILED(COMPONENT, " recursive_rename( src / i.name, dst / i.name, has_failure) != true");
      return false;
    }
  }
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

bool move_rest(const Place& from, const Place& to, Undone& undone);

// Moves one item by its folders' descriptors; a folder onto a folder is merged child by child.
// What lies at the destination is replaced by the move itself, never removed before it, so a
// source that is gone by then leaves it as it was. Notes in `undone` what was not moved; false
// when a step that should not fail failed.
bool move_one(const Place& from, const Place& to, Undone& undone) {
  return move_whole(from, to) || move_rest(from, to, undone);
}

// What move_one does once the item did not move whole.
bool move_rest(const Place& from, const Place& to, Undone& undone) {
  fa::Item_Status source;
  if (!fa::stat_at(from.dir, from.name, source) && errno == ENOENT) {
    undone.vanished = true;
    return true;
  }
  if (undone.tree && undone.tree->carries(source)) {
    LOGE << "Failed to rename " << orvik::quoted(from.path) << " to " << orvik::quoted(to.path)
         << ", it holds a mount point and cannot be moved whole";
    undone.held = true;
    return true;
  }

  // Both real folders (a link is never entered): the source's children are moved one by one from
  // its own descriptor into the destination's.
  fa::Dir_Stream listing;
  fa::Unique_Fd target(fa::open_folder_at(to.dir, to.name, false));
  if (!target.valid() || !listing.open_at(from.dir, from.name)) {
    undone.copy = true;
    return true;
  }
  if (!move_children(listing, from, to, target.get(), undone)) return false;
  orvik_os::Last_Error_Guard guard;
  fa::remove_at(from.dir, from.name, true);  // the emptied source folder; what is left keeps it
  return true;
}

// Moves the source to a free name directly in the open folder `folder`.
bool move_to_free_name(const Place& from, int folder, const std::string& folder_path, Place& moved_to) {
  static std::atomic<unsigned> counter{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    moved_to = Place{folder, std::string(TEMPORARY_NAME_PREFIX) + "move-" + std::to_string(counter++), {}};
    moved_to.path = folder_path + "/" + moved_to.name;
    if (fa::rename_at(from.dir, from.name, folder, moved_to.name, true)) return true;
    if (errno != EEXIST && errno != ENOTEMPTY) break;
  }
  const int err = errno;
  LOGE << "Failed to rename " << orvik::quoted(from.path) << " to " << orvik::quoted(moved_to.path)
       << ", err=" << orvik_os::error_text(err);
  return false;
}

// Local sync of what is left of the source onto the destination, from descriptors opened here
// beneath the folders found at the start: the source folder itself (never through a link), or for
// any other item its folder and its name there, so the copy takes the item as it is found then
// (a link as a link) and nothing renamed or swapped above them meanwhile changes where it reads or
// writes.
bool copy_rest(const Place& from, const fa::Item_Status& item, const std::u16string& dst, const Place& to,
               const std::u16string& root) {
  if (!make_folder(dst, root)) return false;
  fa::Unique_Fd target(fa::open_folder_at(to.dir, to.name, false));
  Held_Source source;
  if (item.kind == fa::Kind::directory) {
    source.folder.reset(fa::open_folder_at(from.dir, from.name, false));
  } else {
    source.folder.reset(fa::duplicate_fd(from.dir));
    source.item = from.name;
  }
  if (!target.valid() || !source.folder.valid()) {
    const int err = errno;
    LOGE << "Failed to open " << orvik::quoted(from.path) << " or " << qp(dst) << ", err=" << orvik_os::error_text(err);
    return false;
  }
  LOGI << "Copying what is left of " << orvik::quoted(from.path) << " onto " << qp(dst);
  return local_sync(std::move(source), std::move(target));
}

}  // namespace

void set_moved_hook_for_testing(std::function<void()> hook) { moved.set(std::move(hook)); }
void set_judged_hook_for_testing(std::function<void()> hook) { judged.set(std::move(hook)); }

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
  const std::u16string src = trimmed(source);
  const std::u16string dst = trimmed(destination);
  if (src == dst) return true;  // the item itself: kept as it is, never copied onto itself or removed
  const auto into_itself = [&] {
    // The final removal of the source would take the destination with it.
    LOGE << "Failed to rename " << qp(src) << " to " << qp(dst) << ", the destination lies inside the source";
    return false;
  };
  if (lies_below(dst, src)) return into_itself();

  // The source is found once, beneath the root; every later step works from the descriptors opened
  // now, so a folder on its way renamed or swapped for a link meanwhile changes nothing elsewhere.
  fa::Location from_loc;
  fa::Item_Status item;
  const auto failed = [&] {
    const int err = errno;
    LOGE << "Failed to rename " << qp(src) << " to " << qp(dst) << ", err=" << orvik_os::error_text(err);
    return false;
  };
  if (!locate(root, src, from_loc) || !fa::stat_at(from_loc.parent.get(), from_loc.leaf, item)) return failed();
  // Where the names lead, not how they read, tells whether one lies inside the other: a link on the
  // destination's way may lead back into the source, and so may a binding of one of its folders.
  // Judged before any folder is made on that way, by the folders' identities up to the root (and
  // by those of the source's folders where the destination's folder lies on another mount).
  fa::Unique_Fd top;  // the root's folder (none without a root: the walks go up to the top)
  if (!root.empty()) {
    std::string native_root;
    if (to_native_root(root, native_root)) top.reset(fa::open_root(native_root));
    if (!top.valid()) return failed();
  }
  // The source's tree is walked once, where it is needed: where a folder of the destination lies on
  // another mount (the walk up from it is not exact, and no rename reaches it), and before a folder
  // that one rename cannot move goes any other way. The walk goes alongside the folder the source is
  // merged into, as found then (`paired`), so that neither side is gone through at a mount point.
  std::optional<fa::Tree_Survey> tree;
  fa::Item_Status paired;  // missing: none
  bool across = false;     // walked for a folder on another mount: nothing moves by a rename
  const auto survey = [&](int merged) {
    if (tree) return true;
    tree.emplace();
    return (merged < 0 || fa::stat_fd(merged, paired)) &&
           fa::survey_tree(from_loc.parent.get(), from_loc.leaf, item, merged, *tree);
  };
  // The destination as a folder to merge into, where it is one now (-1: none).
  const auto destination_folder = [&] {
    fa::Location at;
    return locate(root, dst, at) ? fa::open_folder_at(at.parent.get(), at.leaf, false) : -1;
  };
  const auto leads_into_source = [&](int folder, int merged, bool& inside) {
    inside = false;
    if (item.kind != fa::Kind::directory) return true;
    fa::Item_Status here;
    if (!fa::folder_within(folder, item, top.get(), inside, tree ? &*tree : nullptr, &here)) return false;
    if (inside || tree || (here.mount != 0 && here.mount == item.mount)) return true;
    fa::Unique_Fd merged_now(merged >= 0 ? fa::duplicate_fd(merged) : destination_folder());
    across = true;
    return survey(merged_now.get()) && fa::folder_within(folder, item, top.get(), inside, &*tree);
  };
  // Whether the move would have to go through a mount point: one met where the source merges (or the
  // source itself), or, where nothing moves by a rename or the source itself did not, one below it.
  const auto through_a_mount = [&] {
    if (!tree) return false;
    const std::string& at = !tree->met.empty() ? tree->met : tree->carried;
    if (tree->met.empty() && (tree->carrying.empty() || !(across || tree->carries(item)))) return false;
    LOGE << "Failed to rename " << qp(src) << " to " << qp(dst) << ", it would go through "
         << orvik::quoted(at) << ", a mount point (or a folder that cannot be read) in the source or in the"
         << " folder it merges into";
    return true;
  };
  bool inside = false;
  if (item.kind == fa::Kind::directory) {
    fa::Unique_Fd holder(open_nearest_folder(root, parent_of(dst)));
    if (!holder.valid() || !leads_into_source(holder.get(), -1, inside)) return failed();
    if (inside) return into_itself();
    if (through_a_mount()) return false;
  }
  judged();
  if (!make_folder(parent_of(dst), root)) return false;
  fa::Location to_loc;
  if (!locate(root, dst, to_loc)) return failed();
  // The destination's folder was found anew: the one the move uses is judged too, so that a link
  // swapped in on its way meanwhile leads nothing into the source.
  if (!leads_into_source(to_loc.parent.get(), -1, inside)) return failed();
  if (inside) return into_itself();
  if (through_a_mount()) return false;
  Place from = place_of(from_loc, src);
  const Place to = place_of(to_loc, dst);
  fa::Item_Status there;
  const bool exists = fa::stat_at(to.dir, to.name, there);
  if (exists && fa::same_item(there, item)) {
    // The same item under another spelling (a file system that ignores letter case, or a second
    // link to one file): renamed directly, never copied onto itself or removed.
    return fa::rename_at(from.dir, from.name, to.dir, to.name, false) || failed();
  }
  const bool onto_folder = exists && there.kind == fa::Kind::directory && item.kind == fa::Kind::directory;
  fa::Unique_Fd merged;  // the folder there, merged into or copied onto
  if (onto_folder) {
    // It may itself be a binding of a folder of the source.
    merged.reset(fa::open_folder_at(to.dir, to.name, false));
    if (!merged.valid() || !leads_into_source(merged.get(), merged.get(), inside)) return failed();
    if (inside) return into_itself();
  }
  if (tree && (onto_folder ? !fa::same_item(paired, there) || paired.kind != fa::Kind::directory
                           : paired.kind != fa::Kind::missing)) {
    // The source's tree was walked alongside another folder than the one there now.
    errno = ESTALE;
    return failed();
  }
  if (through_a_mount()) return false;
  bool above = lies_below(src, dst);  // a folder above the source, by its name or where it leads
  if (!above && onto_folder && !fa::folder_within(from.dir, there, top.get(), above)) return failed();
  Undone undone;
  fa::Unique_Fd into;  // the destination folder when the source lies below it

  if (above && item.kind == fa::Kind::directory) {
    // Into a folder above it: the source first moves to a free name directly in that folder, so no
    // child of the source can meet the source itself there (p/q into p while p/q holds a q), and the
    // final removal takes only what is left of the source.
    into.reset(fa::open_folder_at(to.dir, to.name, false));
    if (!into.valid() || !survey(into.get())) return failed();
    if (through_a_mount()) return false;
    undone.tree = &*tree;
    Place moved_to;
    if (!move_to_free_name(from, into.get(), to.path, moved_to)) return false;
    from = moved_to;
    fa::Dir_Stream source;
    if (!source.open_at(from.dir, from.name))
      undone.copy = true;
    else if (!move_children(source, from, to, into.get(), undone))
      return false;
  } else if (!move_whole(from, to)) {
    // One rename cannot make it: the source's tree is walked before anything else moves.
    if (item.kind == fa::Kind::directory) {
      if (!survey(merged.get())) return failed();
      if (through_a_mount()) return false;
      undone.tree = &*tree;
    }
    if (!move_rest(from, to, undone)) {
      ORVIK_CHECK_FAILED(COMPONENT, " recursive_rename(src, dst, has_failure) != true");
      return false;
    }
  }
  if (undone.held) return false;
  if (undone.copy && !copy_rest(from, item, dst, to, root)) {
    ORVIK_CHECK_FAILED(COMPONENT, " local_sync(src, dst) != true");
    return false;
  }

  // What is left of the source goes, where it was found and only while it is the same item: once it
  // has moved whole, anything new at its old name is someone else's.
  fa::Item_Status left;
  if (fa::stat_at(from.dir, from.name, left) && fa::same_item(left, item)) {
    fa::Location rest;
    rest.parent.reset(fa::duplicate_fd(from.dir));
    rest.leaf = from.name;
    if (!remove_all(rest, from.path)) {
      const int err = errno;
      LOGW << "Failed to remove_all " << orvik::quoted(from.path) << ", err=" << orvik_os::error_text(err);
    }
  }
  if (undone.vanished) {
    LOGE << "Failed to rename " << qp(src) << " to " << qp(dst) << ", a part of the source was gone before it moved";
    return false;
  }
  return true;
}

}  // namespace libquarn
