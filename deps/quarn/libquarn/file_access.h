// The sync library's seam to the operating system's file calls.
//
// Everything above this header speaks in items, named streams and times; the calls behind it
// (lstat/statx, openat2, xattrs, utimensat, unlinkat, symlinkat) live in file_access_posix.cpp.
// Paths here are UTF-8. Every function leaves errno set to the deciding error when it fails.
// Nothing here follows a symbolic link at the last component of a path.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libquarn/context.h"

namespace libquarn {
class Rename_Record;
}  // namespace libquarn

namespace libquarn::file_access {

// An owned file descriptor; -1 when none.
class Unique_Fd {
public:
  Unique_Fd() noexcept = default;
  explicit Unique_Fd(int fd) noexcept : fd_(fd) {}
  ~Unique_Fd() { reset(); }
  Unique_Fd(Unique_Fd&& o) noexcept : fd_(o.release()) {}
  Unique_Fd& operator=(Unique_Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Unique_Fd(const Unique_Fd&) = delete;
  Unique_Fd& operator=(const Unique_Fd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes a held descriptor (errno is kept) and holds `fd`.
  void reset(int fd = -1) noexcept;

private:
  int fd_ = -1;
};

enum class Kind { missing, regular, directory, symlink, other };

// What lstat/statx say about one item (never following a link).
struct Item_Status {
  Kind kind = Kind::missing;
  std::uint32_t st_mode = 0;  // type and permission bits as lstat gives them
  std::uint32_t mode = 0;     // permission bits (07777)
  std::uint64_t size = 0;
  File_Time atime;
  File_Time mtime;
  File_Time btime;            // creation time; mtime when the file system keeps none
  bool btime_kept = false;    // the file system told the creation time
  File_Time change;           // last change of content or status (st_ctime)
  bool link_to_directory = false;  // a symlink whose target is a directory
  std::uint32_t owner = 0;         // user id
  std::uint32_t group = 0;         // group id
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t mount = 0;  // the mount it was reached through; 0 where the kernel does not tell
  std::uint32_t links = 0;  // how many names it has (its link count)
};

bool stat_item(const std::string& path, Item_Status& out);
// The same for a path strictly below root, resolved beneath it as locate does (an empty root: as
// above).
bool stat_item(const std::string& root, const std::string& path, Item_Status& out);
bool stat_at(int dir_fd, const std::string& name, Item_Status& out);
bool stat_fd(int fd, Item_Status& out);
// The same as far as it tells the item again (its kind, device, inode, mount and birth), from what the
// kernel holds of it where it can: a FUSE or network file system is not asked again; sizes and times
// may be behind.
bool identity_fd(int fd, Item_Status& out);
// Whether two statuses (of any kind that tells device and inode) are of one item, whatever its
// names.
template <typename A, typename B>
bool same_item(const A& a, const B& b) noexcept {
  return a.device == b.device && a.inode == b.inode;
}

// Names in one folder ("." and ".." left out), in the order the file system lists them.
// A name is read with its kind from the folder (d_type) when the file system gives it.
class Dir_Stream {
public:
  Dir_Stream() = default;
  ~Dir_Stream();
  Dir_Stream(const Dir_Stream&) = delete;
  Dir_Stream& operator=(const Dir_Stream&) = delete;
  bool open(const std::string& path);
  // Opens the folder `name` inside dir_fd (not following a link).
  bool open_at(int dir_fd, const std::string& name);
  // False at the end (errno 0) or on a failure (errno set).
  bool next(std::string& name);
  int fd() const noexcept;

private:
  void* dir_ = nullptr;
};

// A descriptor owned alone, or shared with the folders a Held_Root keeps for the current entry.
class Shared_Fd {
public:
  int get() const noexcept { return fd_ ? fd_->get() : -1; }
  bool valid() const noexcept { return get() >= 0; }
  // Owns fd alone (-1: none).
  void reset(int fd = -1) { fd_ = fd >= 0 ? std::make_shared<Unique_Fd>(fd) : nullptr; }
  void share(std::shared_ptr<const Unique_Fd> fd) noexcept { fd_ = std::move(fd); }

private:
  std::shared_ptr<const Unique_Fd> fd_;
};

// Where a path leads: its parent folder, opened, and the last component's name.
struct Location {
  Shared_Fd parent;
  std::string leaf;
};

// The components of `path` below `root` (trailing '/' on root ignored). False when path is not
// textually root or below it, or when a component is "." or "..". The root itself gives no parts.
bool components_beneath(const std::string& root, const std::string& path, std::vector<std::string>& parts);

// Resolves the parent of `path`. With a non-empty `root` the path must lie strictly below it and is
// resolved beneath it (openat2 RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS, or a component walk with
// O_NOFOLLOW where the kernel has no openat2): no "..", no absolute detour, no link out of the root.
// Refusals give EXDEV. The leaf is never ".", ".." or empty.
bool locate(const std::string& root, const std::string& path, Location& out);

// Keeps a session root's folder open for the calling thread while it lives. Every locate beneath
// that root on this thread then resolves from the held descriptor (openat2 RESOLVE_BENEATH |
// RESOLVE_NO_MAGICLINKS, as always) instead of opening the root again, and the parent folders
// resolved for the current entry are kept for its later steps: until next_entry(), or until
// something at or above them is renamed or removed on this thread (forget). Held folders are
// never trusted across entries, so a folder moved away or replaced by a link between two entries
// is resolved afresh and refused like any other. Scopes nest; the innermost matching one is used.
class Held_Root {
public:
  // Opens root now, once: whatever is put at its path later changes nothing here. Inside a scope
  // of the same root on this thread, that scope's descriptor is held instead. On its mount (or
  // inside a scope of the same root that is), nothing beneath it is reached through a mount point:
  // a folder on the way, or the item itself that a status or a read reaches, on another mount than
  // the root fails with EXDEV.
  explicit Held_Root(const std::string& root, bool on_its_mount = false);
  // Holds the folder fd already open (a duplicate of another thread's root, or a folder opened
  // beneath one) as the root named `root`; that name only tells which paths lie beneath it and is
  // never opened.
  Held_Root(const std::string& root, Unique_Fd fd, bool on_its_mount = false);
  ~Held_Root();
  Held_Root(const Held_Root&) = delete;
  Held_Root& operator=(const Held_Root&) = delete;

  // The next entry begins: the kept parent folders are dropped (the root stays open).
  void next_entry() noexcept;

  struct State;

private:
  std::unique_ptr<State> state_;
};

// A new descriptor of the root held on this thread, for another thread to hold (Held_Root); -1
// (errno ENOENT) when none is held here.
int duplicate_held_root(const std::string& root);
// A descriptor of root: a duplicate of the one held on this thread, else root opened by its path.
int open_root(const std::string& root);
// Whether the item `st`, reached beneath root, may be used there: false (errno EXDEV) where this
// thread holds root on its mount (Held_Root) and st lies on another mount; true everywhere else.
bool within_held_mount(const std::string& root, const Item_Status& st);

// The item loc (its located parent and name) was renamed or removed on this thread: the folders
// kept at or beneath it are dropped (all of them when its parent is not one of them).
void forget(const Location& loc) noexcept;
// Every folder kept for the current entry is dropped (the roots stay open): what follows resolves
// afresh, as after waiting for the peer, when the tree may have changed meanwhile.
void forget_all() noexcept;

enum class Open_Mode {
  create_new,      // a new regular file for writing (fails when something is there)
  write,           // an existing regular file for writing
  write_truncate,  // the same, emptied
  read,            // an existing regular file for reading
  update,          // an existing regular file for reading and writing
  directory,       // an existing folder (for its listing, streams and times)
  link_itself,     // the item itself without opening it (a link stays a link)
};
// Opens parent/leaf without following a link at the leaf; -1 on failure. Writing and reading
// opens never block on a FIFO.
int open_at(const Location& loc, Open_Mode mode);
// The same for dir_fd/name.
int open_at(int dir_fd, const std::string& name, Open_Mode mode);
// Opens loc as open_at does, when it is still the item `seen` (its status, looked at before): what
// was opened must be of seen's kind, device and inode, else it is closed again unused (ENXIO:
// something else was put there meanwhile). -1 on failure.
int open_seen(const Location& loc, const Item_Status& seen, Open_Mode mode);
// The folder `name` inside dir_fd, never through a link at name (anything but a real folder gives
// ELOOP or ENOTDIR): open for listing, or only as the base of other calls on the items in it.
int open_folder_at(int dir_fd, const std::string& name, bool for_listing);
// The folder `path`, the root itself or a folder beneath it, open for listing and resolved beneath
// the root's descriptor (the held one on this thread, see Held_Root): no "..", no absolute detour, no
// link out of the root (EXDEV). Links on the way, and with follow the one at the end, are followed
// while they stay beneath the root (one absolute link among them too, when its target names a place
// beneath the root); without follow, a link at the end is not (ENOTDIR). -1 on failure.
int open_folder_beneath(const std::string& root, const std::string& path, bool follow);
// The link itself, not its target.
int open_link(const std::string& path);
// The same for a path strictly below root, resolved beneath it (an empty root: as above).
int open_link(const std::string& root, const std::string& path);
int duplicate_fd(int fd);
// Opens an existing regular file or folder for reading without following a link and without ever
// opening anything else (FIFOs, sockets and devices give ENXIO). -1 on failure.
int open_for_read(const std::string& path, Kind* kind = nullptr);
// The same for a path strictly below root, resolved beneath it as locate does (an empty root: as
// above).
int open_for_read(const std::string& root, const std::string& path, Kind* kind = nullptr);

// Named data streams: xattrs "user.ads.<name>".
bool is_valid_stream_name(const std::string& name);
// Names of the item's named streams (the part after "user.ads.").
bool list_streams(int fd, std::vector<std::string>& names);
bool list_streams_path(const std::string& path, std::vector<std::string>& names);
bool read_stream(int fd, const std::string& name, std::string& value);
bool read_stream_path(const std::string& path, const std::string& name, std::string& value);
// The same for a path strictly below root: the item is opened beneath it as open_for_read does
// (an empty root: as above).
bool list_streams_path(const std::string& root, const std::string& path, std::vector<std::string>& names);
bool read_stream_path(const std::string& root, const std::string& path, const std::string& name,
                      std::string& value);
bool write_stream(int fd, const std::string& name, const std::string& value);
bool remove_stream(int fd, const std::string& name);
// The largest value a named stream may hold on any file system (the kernel's xattr bound).
constexpr std::size_t MAX_STREAM_SIZE = 65536;

// Times of the item itself (a link is not followed). Creation time cannot be set here.
bool set_times(const std::string& path, const File_Time& atime, const File_Time& mtime);

bool read_link(const std::string& path, std::string& target);
// The same for a path strictly below root, its folder resolved beneath it (an empty root: as above).
bool read_link(const std::string& root, const std::string& path, std::string& target);
// dir_fd/name; an empty name reads the link that dir_fd itself holds (opened by open_link).
bool read_link_at(int dir_fd, const std::string& name, std::string& target);
// Puts a symbolic link to `target` at parent/leaf: made under a temporary name and renamed over
// what is there (an empty folder is removed first). `expected` names the item that may be replaced
// (device/inode); anything else at that place fails with EEXIST.
bool replace_with_symlink(const Location& loc, const std::string& target, const Item_Status* expected);

// unlinkat(dir_fd, name, AT_REMOVEDIR when `directory`).
bool remove_at(int dir_fd, const std::string& name, bool directory);
// A new folder `name` in dir_fd, for this process alone (0700); EEXIST where the name is taken.
bool make_folder_at(int dir_fd, const std::string& name);
// Renames the item from_dir/from to to_dir/to (an existing file there is replaced; with no_replace
// nothing may be there: EEXIST). Where the file system refuses RENAME_NOREPLACE, a file or a link takes
// the name by a hard link (which fails where it is taken) and then leaves its own; a folder, or an item
// where hard links are refused too, takes it after a look, so that a name taken in between is replaced.
bool rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to, bool no_replace);
// Renames from_dir/from to to_dir/to as rename_at with no_replace does, when it is still the item
// `seen` (its kind, device and inode, looked at again right before). What the rename moved is looked
// at after it too: an item put at `from` in between goes back there, where that name is still
// free, and the call fails with ESTALE.
bool rename_seen(int from_dir, const std::string& from, const Item_Status& seen, int to_dir, const std::string& to);
// Swaps the items a_dir/a and b_dir/b in one step (both must exist; EINVAL where the file system
// cannot).
bool exchange_at(int a_dir, const std::string& a, int b_dir, const std::string& b);
// Whether the item `st` lies on another mount than the folder `holder` it is in (by device where the
// kernel tells no mount).
bool on_another_mount(const Item_Status& st, const Item_Status& holder);
// Whether the open item fd lies on the mount of `mount` (a status read before); false with errno set
// where it cannot be looked at, or EXDEV where it lies on another.
bool on_the_mount(int fd, const Item_Status& mount);
// The names in the open folder fd ("." and ".." left out), read whole from its start; fd itself is
// left as it was.
bool list_names(int fd, std::vector<std::string>& names);

// The folder `name` in the open folder dir_fd opened again (never through a link, for use as the base
// of other calls), only while that name still leads to the very folder `st` describes, on the same
// mount; -1 with errno set (ESTALE where it leads elsewhere).
int open_folder_again(int dir_fd, const std::string& name, const Item_Status& st);
// The folder `rel` (names joined by '/') beneath the open folder dir_fd, entered name by name, never
// through a link nor onto another mount than dir_fd's (EXDEV); -1 with errno set where it cannot be.
int open_folder_on_its_mount(int dir_fd, const std::string& rel);
// The status of the item `rel` beneath the open folder dir_fd, found as open_folder_on_its_mount
// finds a folder; an item that is itself on another mount than dir_fd gives EXDEV.
bool stat_on_its_mount(int dir_fd, const std::string& rel, Item_Status& out);
// The status of the item `rel` (names joined by '/') beneath the open folder dir_fd as it lies on
// dir_fd's mount, found without entering anything mounted on the way or at the item (EXDEV) and
// without following a link (one on the way gives ELOOP; one at the end gives its own status,
// link_to_directory untold): nothing is asked of another file system.
bool stat_here(int dir_fd, const std::string& rel, Item_Status& out);
// The folder `rel` beneath the open folder dir_fd, found as stat_here finds an item (a link at the end
// gives ELOOP): open for listing, or only as the base of other calls.
int open_folder_here(int dir_fd, const std::string& rel, bool for_listing);

// The folders of one way down a tree, from its top, each entered by its name beneath the one above:
// however deep it goes, only the top and the last few stay open. A level closed meanwhile is opened
// again from the nearest open one above it, name by name (open_folder_again).
class Folder_Chain {
public:
  Folder_Chain(Unique_Fd top, const Item_Status& st);
  // The folder `name` in the last level, held by fd, with status st, becomes the last level.
  void push(const std::string& name, Unique_Fd fd, const Item_Status& st);
  // The last level goes (never the top).
  void pop();
  std::size_t depth() const noexcept { return levels_.size(); }
  const Item_Status& status() const noexcept { return levels_.back().st; }
  // The last level's descriptor, opened again where it was closed; -1 with errno set where it cannot
  // be.
  int last();

  static constexpr std::size_t KEPT_OPEN = 8;

private:
  void keep_bounded() noexcept;

  struct Level {
    std::string name;
    Item_Status st;
    Unique_Fd fd;
  };
  std::vector<Level> levels_;
};

// What one walk of a folder's tree finds, each folder opened from its parent's descriptor and judged
// on the descriptor it was opened by (a link is never entered, a mount point never walked into), with
// a bounded number of folders open (Folder_Chain). The walk may go alongside a paired folder: the
// tree's top is matched with it, and a folder in a matched folder is matched with the folder of the
// same name in its counterpart, where that is a folder on the counterpart's own mount. A mount point
// is an item on another mount than the folder holding it (a mount or a binding, of a folder or a
// file). A whole walk enters every folder of the tree; otherwise only the matched ones are entered
// (the folders a merge goes into), and the items in them are only looked at.
struct Tree_Survey {
  using Identity = std::pair<std::uint64_t, std::uint64_t>;  // device and inode
  bool whole = false;
  std::vector<Identity> folders;  // every folder entered (mount points left out), sorted
  // The first mount point met at a matched place: the top itself, an item in a matched folder, or an
  // item in a matched folder's counterpart whose name the matched folder holds too. Relative to the
  // top (the counterpart's below the paired folder); empty where there is none, and then the walk
  // went on to the end.
  std::string met;
  // In a whole walk, the items of the tree that hold a mount point somewhere below them (or a folder
  // that cannot be listed, which may hold one) and are the top (where it is not paired) or lie in a
  // matched folder without being matched themselves; sorted. `carried` is one such mount point or
  // folder, relative to the top.
  std::vector<Identity> carrying;
  std::string carried;
  // The items of matched folders whose counterpart has nothing of that name, relative to the top, in
  // the order met.
  std::vector<std::string> absent;
  // In a whole walk, each name of a regular file that has two names or more in the tree (hard links),
  // relative to the top, with the file's identity: sorted by identity, each file's names in the order
  // met.
  using Linked = std::vector<std::pair<Identity, std::string>>;
  Linked linked;

  bool holds(const Item_Status& st) const;
  bool carries(const Item_Status& st) const;
};
// Walks the folder `name` in parent_fd, the item `top` (looked at before: a `name` that no longer
// leads to it fails with ESTALE), alongside the folder paired_fd (-1: alone), whole or only where it
// is matched (alone: the top is only judged). An item that cannot be looked at, the top or a matched
// folder that cannot be listed, or a listing that breaks off fails it (errno set).
bool survey_tree(int parent_fd, const std::string& name, const Item_Status& top, int paired_fd, Tree_Survey& out,
                 bool whole = true);
// Whether the folder dir_fd is the item `folder` or lies anywhere below it, as the file system holds
// them now: walks up from dir_fd by ".." comparing identities (same_item) with the folder and, where
// given, with every folder of `tree` (its survey), up to the folder top_fd holds (-1: the top of the
// file system). The walk up is exact only within one mount; `start` tells what dir_fd is (its mount
// among the rest). False with errno set where that cannot be told (a folder on the way cannot be
// opened, or the top is never met).
bool folder_within(int dir_fd, const Item_Status& folder, int top_fd, bool& within, const Tree_Survey* tree = nullptr,
                   Item_Status* start = nullptr);
// A path that leads to the very item the descriptor holds, whatever has been renamed or swapped
// since, for code that takes paths; valid while the descriptor stays open.
std::string descriptor_path(int fd);

// Whether the folder dir_fd/name (never through a link at name; "." is dir_fd itself) has no entries
// as it lists now; false too where it cannot be listed.
bool is_empty_folder(int dir_fd, const std::string& name);

// Gives the owner write and search permission on an open folder (so its entries can be removed).
bool make_owner_writable(int fd, const Item_Status& st);
// Gives the owner write permission on the regular file parent/leaf, when it is still the item `st`
// describes. The item is held open first and its mode changed through that descriptor, so an item
// swapped in after the check (a link above all) is never changed.
bool make_owner_writable_at(const Location& loc, const Item_Status& st);
// Whether this process's user owns the item (and so may change its mode).
bool owned_by_self(const Item_Status& st);
// Gives the open item fd (any descriptor of it, O_PATH included: a link itself) the owner and group of
// `as`, as far as this process may give them (what it may not is no failure), then its permission
// bits (a link keeps its own); a file system that keeps no bits of its own for an item (EPERM) is no
// failure either.
bool give_owner_and_mode(int fd, const Item_Status& as);
// Opens the regular file that fd holds (any descriptor of it, O_PATH included) anew for writing; -1
// on failure. A read-only file of this process's user is opened all the same: its owner's write bit
// is lifted for this open alone, through fd, and given back at once.
int reopen_for_write(int fd);

// Plain descriptor I/O.
long long read_fd(int fd, void* dst, std::size_t n);
long long write_fd(int fd, const void* src, std::size_t n);
long long pwrite_fd(int fd, const void* src, std::size_t n, std::uint64_t offset);
// Reads up to n bytes at offset without moving the position (safe from several threads at once).
long long pread_fd(int fd, void* dst, std::size_t n, std::uint64_t offset);
bool seek_fd(int fd, std::uint64_t offset);
// Moves the position forward by n bytes.
bool skip_fd(int fd, std::uint64_t n);
bool truncate_fd(int fd, std::uint64_t size);

// A new regular file without a name in the folder dir_fd (so on the target's own file system),
// open for reading and writing, with the permissions a new file gets; it is gone once closed,
// whatever happened meanwhile, unless name_unnamed names it. Where the file system has no unnamed
// files it is made under a fresh name of its own and that name is removed again at once, as long as
// it still leads to this file. -1 on failure.
int open_unnamed_in(int dir_fd);
// The same in the system's temporary folder ($TMPDIR when it is an absolute path, else /tmp).
int open_unnamed_in_temp();
// Gives a file from open_unnamed_in the name loc, when nothing is there (EEXIST otherwise); a file
// that cannot be named so (made where the file system has no unnamed files) gives ENOENT.
bool name_unnamed(int fd, const Location& loc);
// Copies n bytes from src (at src_offset) into dst (at dst_offset) inside the kernel where it can,
// sharing blocks on file systems that allow it; across file systems it copies them plainly.
bool copy_range_fd(int src, std::uint64_t src_offset, int dst, std::uint64_t dst_offset, std::uint64_t n);
// Asks the file system for the blocks of [offset, offset + n) without changing the file's size, so
// a later write there cannot run out of space; false with errno ENOSPC when they cannot be had.
// File systems that cannot reserve give true.
bool reserve_fd(int fd, std::uint64_t offset, std::uint64_t n);
// The permission bits of an open item (any descriptor of it, O_PATH included).
bool set_mode_fd(int fd, std::uint32_t mode);
// Last-access and last-write time of an open item (any descriptor of it, O_PATH included: a link
// itself).
bool set_times_fd(int fd, const File_Time& atime, const File_Time& mtime);

// The exclusive advisory lock (flock) of an open file: every writer of this program that changes a
// file in place takes it before its last look at the file and holds it until it is done, so two of
// them never interleave. Another holder (another writer, another process) is waited for, at most
// `wait`; then take fails with EBUSY (in use, as a sharing violation). Where the file system keeps no
// such locks (or none through a descriptor open for reading only, as NFS) the file is taken
// unlocked, as before. Released when this ends.
class File_Lock {
public:
  File_Lock() = default;
  ~File_Lock() { release(); }
  File_Lock(const File_Lock&) = delete;
  File_Lock& operator=(const File_Lock&) = delete;

  bool take(int fd, std::chrono::milliseconds wait);
  void release() noexcept;

private:
  int fd_ = -1;  // locked through this descriptor (not owned)
};

// The exclusive advisory lock (flock) of the open file or folder fd, taken at once or not at all: false
// with EWOULDBLOCK where another open of it holds it (in this process or another), with another errno
// where the file system keeps no such locks. It goes when the last descriptor of that open is closed,
// however the holder ends.
bool lock_at_once(int fd);
// Writes what the open file or folder fd holds through to the disk (fsync).
bool sync_fd(int fd);

// A new item that only its maker writes, beside the item it will replace: a regular file (without a
// name where the file system allows it, else under a fresh name of this process's own, own_name_prefix,
// made with O_EXCL), or a folder or a symbolic link under such a name. Nothing takes it by name but its maker,
// and then only while the name still leads to it: it takes its place with place() or replace(), and
// discard() (or the destructor) drops it. While such an item holds a name of its own (a file, a folder or
// a link being made; not a further name that takes its place at once), the journal of the renames in
// flight records it (Rename_Record), so that what a writer cut short leaves there is taken up; and what
// renames cut short left in its folder is taken up before the item is made there (take_up_leftovers_in).
class Own_File {
public:
  Own_File();
  ~Own_File();
  Own_File(const Own_File&) = delete;
  Own_File& operator=(const Own_File&) = delete;

  // A new file in the folder that `beside` was located in; a previous item is dropped.
  bool create(const Location& beside);
  // A new folder there, open for its streams and times; a previous item is dropped.
  bool create_folder(const Location& beside);
  // A symbolic link to `target`, held itself, takes the place of the item held now in its folder
  // (that item is dropped).
  bool make_link(const std::string& target);
  int fd() const noexcept { return fd_.get(); }
  // The folder it was made in.
  const Shared_Fd& folder() const noexcept { return own_.parent; }
  // Gives the item the name `to` (any folder of the same file system) by one rename, replacing a
  // file or a link there (a folder replaces an empty folder). Where a rename cannot replace what is
  // there (EISDIR, ENOTDIR, ENOTEMPTY, EEXIST) that stays, and the item keeps a name of its own. The
  // item stays open.
  bool place(const Location& to);
  // Moves the folder with content at `folder`, while it is still the item `seen`, to a name of the
  // user's; true when it did.
  using Set_Aside = std::function<bool(const Location& folder, const Item_Status& seen)>;
  // Gives the item the name `to` whatever is there: as place() does, else as follows. A file or a
  // link there is exchanged with the item in one step and then removed, while it is still the item
  // that was there, as a rename would have replaced it (where that fails, the two are exchanged back
  // and the item keeps a name of its own); where the file system has no exchange, it is removed
  // first. A folder is never exchanged: an empty one is removed by a removal that refuses content,
  // and one with content (filled meanwhile, it may be) goes to set_aside. Once what was there has
  // gone, the item takes the name only while it is free: where something appeared there meanwhile,
  // that stays, the item keeps a name of its own, and a folder stays where set_aside put it.
  bool replace(const Location& to, const Set_Aside& set_aside);
  // Gives the item the name `to` only where nothing is there (EEXIST otherwise), whatever appears there
  // meanwhile. The item stays open.
  bool place_where_free(const Location& to) { return take_name(to, true); }
  // A further name of the regular file `file` (any descriptor of it, O_PATH included), which becomes the
  // item: a hard link to it under a fresh name of its own in the folder that `beside` was located in
  // (EPERM, EMLINK, EOPNOTSUPP or ENOSYS where the file system makes none); a previous item is dropped.
  // It then takes a name as a new file does, and discard() removes that name of its own alone, never the
  // file's other names.
  bool link(Unique_Fd file, const Location& beside);
  // Drops the item: a name of its own is removed while it still leads to it.
  void discard() noexcept;

private:
  // Gives the unnamed file a fresh name of its own in to's folder.
  bool name_beside(const Location& to);
  // place(), or with replace_nothing only where nothing is at `to` (EEXIST otherwise).
  bool take_name(const Location& to, bool replace_nothing);

  // The item no longer has the name of its own it had (its record ends); `left` where it is known to
  // have left that name (else the record looks).
  void let_go_of_own_name(bool left) noexcept;

  Unique_Fd fd_;
  Location own_;  // its folder, and its own name while it has one
  std::unique_ptr<Rename_Record> record_;  // of that name, while it has one (none where it is unnamed)
};

// While one lives on the calling thread, the items its Own_Files make under names of their own are not
// recorded one by one: they are made inside a folder whose own record in the journal of the renames in
// flight covers its writers' items (the folder a copy that stands in for a rename makes). Scopes nest.
class Writers_Items_Covered {
public:
  explicit Writers_Items_Covered(bool covered = true);
  ~Writers_Items_Covered();
  Writers_Items_Covered(const Writers_Items_Covered&) = delete;
  Writers_Items_Covered& operator=(const Writers_Items_Covered&) = delete;

private:
  bool was_;
};

// Test hook: own files take the way of a file system without unnamed files (no_unnamed_files), and
// exchanges that of one without them (no_exchange: EINVAL);
// `named` is called with every fresh name a file of our own gets, right after it got it,
// `opening_to_write` just before an item that was looked at is opened for writing (open_seen),
// `taking_out` when Own_File::replace has judged the item in its way at the name dir_fd/name, right
// before it moves or removes it, `taken_out` right after (the item then takes the name, unless an
// exchange gave it the name already), `taking_free_name` where the file system refuses RENAME_NOREPLACE,
// right before the item takes the free name at dir_fd/name the other way (after the look, where it
// looks), and `lock_busy` when a File_Lock finds the lock held elsewhere, before it waits; a lock_wait
// of 0 or more replaces every File_Lock's wait. With no_hard_links, Own_File::link takes the way of a
// file system without hard links (EPERM).
struct Test_Settings {
  bool no_unnamed_files = false;
  bool no_exchange = false;
  bool no_hard_links = false;
  std::function<void(int dir_fd, const std::string& name)> named{};
  std::function<void(int dir_fd, const std::string& name)> opening_to_write{};
  std::function<void(int dir_fd, const std::string& name)> taking_out{};
  std::function<void(int dir_fd, const std::string& name)> taken_out{};
  std::function<void(int dir_fd, const std::string& name)> taking_free_name{};
  std::function<void(int fd)> lock_busy{};
  std::chrono::milliseconds lock_wait{-1};
};
void set_test_settings_for_testing(Test_Settings settings);

// Whether the folder's file system keeps "user." xattrs (tests skip where it does not).
bool supports_streams(const std::string& folder);

}  // namespace libquarn::file_access
