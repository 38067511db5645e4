// Linux side of the sync library's file-access seam.
#include "libquarn/file_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "libquarn/rename_leftovers.h"
#include "libquarn/temporary_name.h"
#include "orvik_os/errors.h"

namespace libquarn::file_access {
namespace {

const std::string STREAM_PREFIX = "user.ads.";
constexpr std::size_t XATTR_NAME_LIMIT = 255;

File_Time from_statx(const struct statx_timestamp& t) { return File_Time{t.tv_sec, static_cast<std::int32_t>(t.tv_nsec)}; }

Kind kind_of(unsigned mode) {
  if (S_ISREG(mode)) return Kind::regular;
  if (S_ISDIR(mode)) return Kind::directory;
  if (S_ISLNK(mode)) return Kind::symlink;
  return Kind::other;
}

bool link_leads_to_folder(int dir_fd, const char* name);

bool fill(int dir_fd, const char* name, int flags, Item_Status& out) {
  struct statx sx {};
  if (::statx(dir_fd, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
              STATX_BASIC_STATS | STATX_BTIME | STATX_MNT_ID, &sx) != 0)
    return false;
  Item_Status s;
  s.kind = kind_of(sx.stx_mode);
  s.st_mode = sx.stx_mode;
  s.mode = sx.stx_mode & 07777;
  s.size = sx.stx_size;
  s.atime = from_statx(sx.stx_atime);
  s.mtime = from_statx(sx.stx_mtime);
  s.btime_kept = (sx.stx_mask & STATX_BTIME) != 0;
  s.btime = s.btime_kept ? from_statx(sx.stx_btime) : s.mtime;
  s.owner = sx.stx_uid;
  s.group = sx.stx_gid;
  s.change = from_statx(sx.stx_ctime);
  // Encoded as stat's st_dev is, so that it compares with identities read elsewhere.
  s.device = static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
  s.inode = sx.stx_ino;
  s.mount = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
  s.links = sx.stx_nlink;
  if (s.kind == Kind::symlink && !(flags & AT_EMPTY_PATH)) {
    const int saved = errno;
    s.link_to_directory = link_leads_to_folder(dir_fd, name);
    errno = saved;
  }
  out = s;
  return true;
}

bool is_dots(const std::string& s) { return s == "." || s == ".."; }

std::vector<std::string> split(const std::string& rel) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= rel.size()) {
    std::size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    if (j > i) parts.push_back(rel.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// With no_links, no link is passed at all.
int openat2_beneath(int root_fd, const std::string& rel, int flags, bool on_its_mount = false, bool no_links = false) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (on_its_mount ? RESOLVE_NO_XDEV : 0) |
                (no_links ? RESOLVE_NO_SYMLINKS : 0);
  long r;
  do {
    r = ::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how);
  } while (r < 0 && errno == EAGAIN);
  return static_cast<int>(r);
}

// The walk used where the kernel has no openat2: every folder on the way is opened without
// following a link, so no link at all is passed.
// With `mount`, every folder on the way must lie on that mount (EXDEV otherwise).
int walk_beneath(int root_fd, const std::vector<std::string>& parts, const Item_Status* mount = nullptr) {
  Unique_Fd cur(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!cur.valid()) return -1;
  for (const auto& p : parts) {
    int next = ::openat(cur.get(), p.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    cur.reset(next);
    if (mount && !on_the_mount(cur.get(), *mount)) return -1;
  }
  return cur.release();
}

bool get_list(int fd, const char* path, std::vector<std::string>& names) {
  std::string buf;
  for (int attempt = 0; attempt < 8; ++attempt) {
    ssize_t n = path ? ::llistxattr(path, nullptr, 0) : ::flistxattr(fd, nullptr, 0);
    if (n < 0) return false;
    buf.assign(static_cast<std::size_t>(n) + 1, '\0');
    n = path ? ::llistxattr(path, buf.data(), buf.size()) : ::flistxattr(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == ERANGE) continue;
      return false;
    }
    names.clear();
    for (std::size_t i = 0; i < static_cast<std::size_t>(n);) {
      std::string name(buf.c_str() + i);
      i += name.size() + 1;
      if (name.size() > STREAM_PREFIX.size() && name.compare(0, STREAM_PREFIX.size(), STREAM_PREFIX) == 0)
        names.push_back(name.substr(STREAM_PREFIX.size()));
    }
    return true;
  }
  errno = ERANGE;
  return false;
}

bool get_value(int fd, const char* path, const std::string& name, std::string& value) {
  const std::string key = STREAM_PREFIX + name;
  for (int attempt = 0; attempt < 8; ++attempt) {
    ssize_t n = path ? ::lgetxattr(path, key.c_str(), nullptr, 0) : ::fgetxattr(fd, key.c_str(), nullptr, 0);
    if (n < 0) return false;
    std::string buf(static_cast<std::size_t>(n), '\0');
    n = path ? ::lgetxattr(path, key.c_str(), buf.data(), buf.size())
             : ::fgetxattr(fd, key.c_str(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == ERANGE) continue;
      return false;
    }
    buf.resize(static_cast<std::size_t>(n));
    value = std::move(buf);
    return true;
  }
  errno = ERANGE;
  return false;
}

std::mutex test_mutex;
std::atomic<bool> test_set{false};
Test_Settings test_settings_;

Test_Settings test_settings() {
  if (!test_set.load(std::memory_order_relaxed)) return {};
  std::lock_guard<std::mutex> lock(test_mutex);
  return test_settings_;
}

// Whether the items this thread's Own_Files make under names of their own are covered by a record of the
// folder they are made in (Writers_Items_Covered).
thread_local bool writers_items_covered = false;

// A record for an item an Own_File makes under a name of its own; none where a record of its folder
// covers it.
std::unique_ptr<Rename_Record> writers_record() {
  return writers_items_covered ? nullptr : std::make_unique<Rename_Record>();
}

// A name for a file of our own that no other maker uses (made with O_EXCL all the same).
std::string fresh_own_name() {
  static std::atomic<unsigned> counter{0};
  return own_name_prefix() + std::to_string(counter++);
}

// Whether dir_fd/name leads to the item fd holds (device and inode); ESTALE when it leads elsewhere.
bool leads_to(int dir_fd, const std::string& name, int fd, Item_Status* there = nullptr) {
  Item_Status mine, at;
  if (!stat_fd(fd, mine) || !stat_at(dir_fd, name, at)) return false;
  if (there) *there = at;
  if (same_item(at, mine)) return true;
  errno = ESTALE;
  return false;
}

// Whether dir_fd/name still leads to the item `seen` (its kind, device and inode); ESTALE when it
// leads elsewhere.
bool still_seen(int dir_fd, const std::string& name, const Item_Status& seen) {
  Item_Status now;
  if (!stat_at(dir_fd, name, now)) return false;
  if (now.kind == seen.kind && same_item(now, seen)) return true;
  errno = ESTALE;
  return false;
}

// Makes an item of our own in dir_fd under a fresh name with make(name), which fails with EEXIST
// where the name is taken; the name it took goes to `name`. With `record`, the name is recorded in the
// journal of the renames in flight before the item is made, with the identity of the item `made` holds
// right after.
template <typename Make>
bool make_under_own_name(int dir_fd, std::string& name, Make make, Rename_Record* record = nullptr,
                         const Unique_Fd* made = nullptr) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = fresh_own_name();
    if (record) record->begin(dir_fd, candidate, Rename_Record::Kind::writers_item);
    if (!make(candidate)) {
      if (record) record->end();
      if (errno == EEXIST) continue;
      return false;
    }
    Item_Status st;
    if (record && made && identity_fd(made->get(), st)) record->identify(st);
    name = std::move(candidate);
    if (const auto named = test_settings().named) named(dir_fd, name);
    return true;
  }
  errno = EEXIST;
  return false;
}

// An item of our own made in dir_fd under a fresh name (set in `name`) by make(name), a system call's
// answer, and held by `fd`, opened with `flags` right after it is made (before anyone hears of its name);
// recorded by `record` where one is given.
template <typename Make>
bool make_held_under_own_name(int dir_fd, std::string& name, Make make, int flags, Unique_Fd& fd,
                              Rename_Record* record) {
  return make_under_own_name(
      dir_fd, name,
      [&](const std::string& n) {
        if (make(n) != 0) return false;
        fd.reset(::openat(dir_fd, n.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
        return true;
      },
      record, &fd);
}

// A new regular file of our own in dir_fd under a fresh name (set in `name`), open for reading and
// writing, recorded by `record` where one is given. -1 on failure.
int open_own_named(int dir_fd, std::string& name, Rename_Record* record = nullptr) {
  Unique_Fd fd;
  make_under_own_name(
      dir_fd, name,
      [&](const std::string& n) {
        fd.reset(::openat(dir_fd, n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        return fd.valid();
      },
      record, &fd);
  return fd.release();
}

// Removes dir_fd/name, a name of our own for the item fd holds, while it still leads to that item
// (there is no removal by descriptor: the look comes right before the removal). An item put there
// meanwhile is left as it is. True when the name no longer leads to the item.
bool remove_own_name(int dir_fd, const std::string& name, int fd) {
  Item_Status st;
  if (!leads_to(dir_fd, name, fd, &st)) return errno == ENOENT || errno == ESTALE;
  return ::unlinkat(dir_fd, name.c_str(), st.kind == Kind::directory ? AT_REMOVEDIR : 0) == 0 || errno == ENOENT;
}

// An unnamed regular file in dir_fd; -1 with errno EOPNOTSUPP where the file system has none.
int open_tmpfile(int dir_fd) {
  if (test_settings().no_unnamed_files) {
    errno = EOPNOTSUPP;
    return -1;
  }
  // Out of reach while unnamed; once named it has the mode any new file gets.
  const int fd = ::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0 && (errno == EISDIR || errno == EINVAL)) errno = EOPNOTSUPP;
  return fd;
}

}  // namespace

void set_test_settings_for_testing(Test_Settings settings) {
  std::lock_guard<std::mutex> lock(test_mutex);
  const bool any = settings.no_unnamed_files || settings.no_exchange || settings.no_hard_links || settings.named ||
                   settings.opening_to_write || settings.taking_out || settings.taken_out ||
                   settings.taking_free_name || settings.lock_busy || settings.lock_wait.count() >= 0;
  test_settings_ = std::move(settings);
  test_set.store(any, std::memory_order_relaxed);
}

void Unique_Fd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) {
    int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

bool stat_item(const std::string& path, Item_Status& out) { return fill(AT_FDCWD, path.c_str(), 0, out); }
bool stat_at(int dir_fd, const std::string& name, Item_Status& out) { return fill(dir_fd, name.c_str(), 0, out); }
bool stat_fd(int fd, Item_Status& out) { return fill(fd, "", AT_EMPTY_PATH, out); }
bool identity_fd(int fd, Item_Status& out) { return fill(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, out); }


Dir_Stream::~Dir_Stream() {
  if (dir_) {
    int saved = errno;
    ::closedir(static_cast<DIR*>(dir_));
    errno = saved;
  }
}

bool Dir_Stream::open(const std::string& path) { return open_at(AT_FDCWD, path); }

bool Dir_Stream::open_at(int dir_fd, const std::string& name) {
  if (dir_) {
    ::closedir(static_cast<DIR*>(dir_));
    dir_ = nullptr;
  }
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return false;
  }
  dir_ = d;
  return true;
}

bool Dir_Stream::next(std::string& name) {
  if (!dir_) {
    errno = EBADF;
    return false;
  }
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(static_cast<DIR*>(dir_));
    if (!e) return false;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    name = e->d_name;
    return true;
  }
}

int Dir_Stream::fd() const noexcept { return dir_ ? ::dirfd(static_cast<DIR*>(dir_)) : -1; }

bool components_beneath(const std::string& root, const std::string& path, std::vector<std::string>& parts) {
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (r.empty() || path.empty()) return false;
  std::string rel;
  if (r == "/") {
    if (path[0] != '/') return false;
    rel = path.substr(1);
  } else {
    if (path.compare(0, r.size(), r) != 0) return false;
    if (path.size() > r.size()) {
      if (path[r.size()] != '/') return false;
      rel = path.substr(r.size() + 1);
    }
  }
  parts = split(rel);
  for (const auto& p : parts)
    if (is_dots(p)) return false;
  return true;
}

// ---- held roots ----

struct Held_Root::State {
  struct Kept {
    std::string rel;  // beneath the root, '/' between components
    std::shared_ptr<const Unique_Fd> fd;
  };
  static constexpr std::size_t KEPT_LIMIT = 8;

  std::string root;
  std::shared_ptr<const Unique_Fd> root_fd;
  std::vector<Kept> kept;  // most recent first
  State* outer = nullptr;
  bool by_path = true;  // false: held by a descriptor given, the name never opened
  // Nothing is resolved or opened through a mount point: every item reached lies on the root's mount
  // (root_st, read when the root was opened).
  bool on_its_mount = false;
  Item_Status root_st;

  // Whether st, an item reached beneath the root, lies on another mount where that is refused.
  bool off_the_mount(const Item_Status& st) const { return on_its_mount && on_another_mount(st, root_st); }

  // The root's descriptor; opened by its path only when a scope named by path began without one
  // (the root could not be opened then).
  const std::shared_ptr<const Unique_Fd>& open_root() {
    if (!root_fd && !by_path) errno = EBADF;
    if (!root_fd && by_path) {
      const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) root_fd = std::make_shared<const Unique_Fd>(fd);
    }
    return root_fd;
  }

  // The folder root/parts, resolved beneath the held root; null with errno set when it cannot be.
  std::shared_ptr<const Unique_Fd> folder(const std::vector<std::string>& parts) {
    const std::shared_ptr<const Unique_Fd> base = open_root();
    if (!base || parts.empty()) return base;
    std::string rel;
    for (const auto& p : parts) rel += (rel.empty() ? "" : "/") + p;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (kept[i].rel != rel) continue;
      if (i > 0) std::rotate(kept.begin(), kept.begin() + long(i), kept.begin() + long(i) + 1);
      return kept.front().fd;
    }
    int fd = openat2_beneath(base->get(), rel, O_PATH | O_DIRECTORY | O_CLOEXEC, on_its_mount);
    if (fd < 0 && errno == ENOSYS) fd = walk_beneath(base->get(), parts, on_its_mount ? &root_st : nullptr);
    if (fd < 0) return nullptr;
    auto held = std::make_shared<const Unique_Fd>(fd);
    kept.insert(kept.begin(), Kept{std::move(rel), held});
    if (kept.size() > KEPT_LIMIT) kept.pop_back();
    return held;
  }

  // Drops the kept folders at or beneath rel (all of them for an empty rel).
  void drop(const std::string& rel) {
    if (rel.empty()) {
      kept.clear();
      return;
    }
    kept.erase(std::remove_if(kept.begin(), kept.end(),
                              [&](const Kept& k) {
                                return k.rel.compare(0, rel.size(), rel) == 0 &&
                                       (k.rel.size() == rel.size() || k.rel[rel.size()] == '/');
                              }),
               kept.end());
  }
};

namespace {

thread_local Held_Root::State* t_held = nullptr;

std::string trimmed_root(const std::string& root) {
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

Held_Root::State* held_for(const std::string& root) {
  if (!t_held) return nullptr;
  const std::string r = trimmed_root(root);
  for (Held_Root::State* h = t_held; h; h = h->outer)
    if (h->root == r) return h;
  return nullptr;
}

}  // namespace

namespace {
// A scope that keeps to its root's mount knows that mount (a scope inside one that keeps to it keeps
// to it too).
void keep_to_mount(Held_Root::State& state, bool on_its_mount, const Held_Root::State* outer) {
  if (outer && outer->on_its_mount) {
    state.on_its_mount = true;
    state.root_st = outer->root_st;
  } else if (on_its_mount) {
    state.on_its_mount = true;
    // Where the root cannot be looked at, nothing lies on its mount.
    if (!state.root_fd || !stat_fd(state.root_fd->get(), state.root_st)) state.root_st.mount = ~std::uint64_t(0);
  }
}
}  // namespace

Held_Root::Held_Root(const std::string& root, bool on_its_mount) : state_(std::make_unique<State>()) {
  state_->root = trimmed_root(root);
  // A scope inside one of the same root holds the same descriptor: the path is opened only once.
  Held_Root::State* outer = held_for(root);
  if (outer) {
    state_->root_fd = outer->open_root();
    state_->by_path = outer->by_path;
  } else {
    state_->open_root();
  }
  keep_to_mount(*state_, on_its_mount, outer);
  state_->outer = t_held;
  t_held = state_.get();
}

Held_Root::Held_Root(const std::string& root, Unique_Fd fd, bool on_its_mount) : state_(std::make_unique<State>()) {
  state_->root = trimmed_root(root);
  state_->by_path = false;
  if (fd.valid()) state_->root_fd = std::make_shared<const Unique_Fd>(fd.release());
  keep_to_mount(*state_, on_its_mount, nullptr);
  state_->outer = t_held;
  t_held = state_.get();
}

Held_Root::~Held_Root() {
  // Scopes end in the reverse order of their start on one thread.
  if (t_held == state_.get()) t_held = state_->outer;
}

void Held_Root::next_entry() noexcept { state_->kept.clear(); }

int duplicate_held_root(const std::string& root) {
  Held_Root::State* h = held_for(root);
  const std::shared_ptr<const Unique_Fd> fd = h ? h->open_root() : nullptr;
  if (!fd) {
    if (!h) errno = ENOENT;
    return -1;
  }
  return duplicate_fd(fd->get());
}

int open_root(const std::string& root) {
  if (held_for(root)) return duplicate_held_root(root);
  return ::open(trimmed_root(root).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

bool within_held_mount(const std::string& root, const Item_Status& st) {
  const Held_Root::State* held = held_for(root);
  if (!held || !held->off_the_mount(st)) return true;
  errno = EXDEV;
  return false;
}

void forget(const Location& loc) noexcept {
  for (Held_Root::State* h = t_held; h; h = h->outer) {
    const int parent = loc.parent.get();
    std::string rel;
    bool known = h->root_fd && h->root_fd->get() == parent;
    for (std::size_t i = 0; !known && i < h->kept.size(); ++i) {
      if (h->kept[i].fd->get() != parent) continue;
      rel = h->kept[i].rel + "/";
      known = true;
    }
    h->drop(known ? rel + loc.leaf : std::string());
  }
}

void forget_all() noexcept {
  for (Held_Root::State* h = t_held; h; h = h->outer) h->kept.clear();
}

bool locate(const std::string& root, const std::string& path, Location& out) {
  if (root.empty()) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p.empty() || p == "/") {
      errno = EINVAL;
      return false;
    }
    std::size_t slash = p.rfind('/');
    std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    std::string leaf = slash == std::string::npos ? p : p.substr(slash + 1);
    if (is_dots(leaf)) {
      errno = EINVAL;
      return false;
    }
    int fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    out.parent.reset(fd);
    out.leaf = leaf;
    return true;
  }

  std::vector<std::string> parts;
  if (!components_beneath(root, path, parts) || parts.empty()) {  // the root itself is never a target
    errno = EXDEV;
    return false;
  }
  std::string leaf = parts.back();
  parts.pop_back();

  if (Held_Root::State* held = held_for(root)) {
    std::shared_ptr<const Unique_Fd> fd = held->folder(parts);
    if (!fd) return false;
    out.parent.share(std::move(fd));
    out.leaf = leaf;
    return true;
  }

  Unique_Fd root_fd(open_root(root));
  if (!root_fd.valid()) return false;
  int fd;
  if (parts.empty()) {
    fd = root_fd.release();
  } else {
    std::string parent_rel;
    for (const auto& p : parts) parent_rel += (parent_rel.empty() ? "" : "/") + p;
    fd = openat2_beneath(root_fd.get(), parent_rel, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOSYS) fd = walk_beneath(root_fd.get(), parts);
  }
  if (fd < 0) return false;
  out.parent.reset(fd);
  out.leaf = leaf;
  return true;
}

namespace {

std::string joined(std::vector<std::string>::const_iterator from, std::vector<std::string>::const_iterator to) {
  std::string rel;
  for (auto it = from; it != to; ++it) rel += (rel.empty() ? "" : "/") + *it;
  return rel;
}

// `target` (an absolute link target) as a path relative to the root: beneath the root's real path
// now (read from its descriptor) or beneath the root as it was named. False when beneath neither.
bool relative_to_root(int root_fd, const std::string& root, const std::string& target, std::string& rel) {
  std::string real;
  std::vector<std::string> parts;
  if (!(read_link(descriptor_path(root_fd), real) && components_beneath(real, target, parts)) &&
      !components_beneath(root, target, parts))
    return false;
  rel = parts.empty() ? "." : joined(parts.begin(), parts.end());
  return true;
}

// RESOLVE_BENEATH refuses every absolute link, even one that leads to a place inside the root. The
// first such link on the way (the last component too when `follow`) is read through a descriptor of
// the link itself, its target made relative to the root, and the rest opened beneath the root again:
// the kernel still keeps the open inside the root, whatever the target says. One link is translated;
// a second absolute link on the new way is refused.
int open_through_absolute_link(int base, const std::string& root, const std::vector<std::string>& parts, int flags,
                               bool follow) {
  const std::size_t last = follow ? parts.size() : parts.size() - 1;
  for (std::size_t i = 0; i < last; ++i) {
    Unique_Fd item(openat2_beneath(base, joined(parts.begin(), parts.begin() + long(i) + 1),
                                   O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!item.valid()) return -1;
    Item_Status st;
    if (!stat_fd(item.get(), st)) return -1;
    if (st.kind != Kind::symlink) continue;
    std::string target, rel;
    if (!read_link_at(item.get(), "", target)) return -1;
    if (target.empty() || target[0] != '/') continue;  // a relative link leads out on its own, if at all
    if (!relative_to_root(base, root, target, rel)) break;
    const std::string rest = joined(parts.begin() + long(i) + 1, parts.end());
    return openat2_beneath(base, rest.empty() ? rel : rel + "/" + rest, flags);
  }
  errno = EXDEV;
  return -1;
}

// Whether the link dir_fd/name leads to a folder. Where this thread holds a root the link lies
// beneath (the widest such root when scopes nest), its target is resolved beneath that root only,
// so a link that leads out of it is told as one whose target is not found, and nothing outside is
// told or reached. Where no root is held (walks outside any session), the link is followed as it
// is. A status that follows a link never sets off an automount.
bool link_leads_to_folder(int dir_fd, const char* name) {
  struct statx sx {};
  if (!t_held) return ::statx(dir_fd, name, AT_NO_AUTOMOUNT, STATX_TYPE, &sx) == 0 && S_ISDIR(sx.stx_mode);

  // The folder that holds the link, and where it lies: its descriptor's path, read as text only
  // (what is opened below is resolved beneath the root's descriptor by the kernel).
  std::string path = name, leaf = path;
  Unique_Fd parent;
  int dir = dir_fd;
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos || dir_fd == AT_FDCWD) {
    const std::string up = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    parent.reset(::openat(dir_fd, up.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return false;
    dir = parent.get();
  }
  std::string folder;
  if (leaf.empty() || is_dots(leaf) || !read_link(descriptor_path(dir), folder)) return false;

  Held_Root::State* root = nullptr;
  std::vector<std::string> rel, parts;
  for (Held_Root::State* h = t_held; h; h = h->outer) {
    const std::shared_ptr<const Unique_Fd> fd = h->open_root();
    std::string real;
    if (fd && read_link(descriptor_path(fd->get()), real) && components_beneath(real, folder, parts)) {
      root = h;
      rel = parts;
    }
  }
  if (!root) return false;
  rel.push_back(leaf);
  const int base = root->root_fd->get();
  Unique_Fd target(openat2_beneath(base, joined(rel.begin(), rel.end()), O_PATH | O_CLOEXEC));
  if (!target.valid() && errno == EXDEV)
    target.reset(open_through_absolute_link(base, root->root, rel, O_PATH | O_CLOEXEC, true));
  return target.valid() &&
         ::statx(target.get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &sx) == 0 &&
         S_ISDIR(sx.stx_mode);
}

}  // namespace

int open_folder_beneath(const std::string& root, const std::string& path, bool follow) {
  std::vector<std::string> parts;
  if (!components_beneath(root, path, parts)) {
    errno = EXDEV;
    return -1;
  }
  std::shared_ptr<const Unique_Fd> held;
  Unique_Fd own;
  if (Held_Root::State* h = held_for(root))
    held = h->open_root();
  else
    own.reset(open_root(root));
  const int base = held ? held->get() : own.get();
  if (base < 0) return -1;
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  if (parts.empty()) return ::openat(base, ".", flags);
  const std::string rel = joined(parts.begin(), parts.end());
  int fd = openat2_beneath(base, rel, flags);
  if (fd < 0 && errno == EXDEV) fd = open_through_absolute_link(base, root, parts, flags, follow);
  if (fd < 0 && errno == ENOSYS) {
    // Without openat2 no link is passed at all, the last one neither.
    const std::string leaf = parts.back();
    parts.pop_back();
    Unique_Fd parent(walk_beneath(base, parts));
    fd = parent.valid() ? ::openat(parent.get(), leaf.c_str(), flags | O_NOFOLLOW) : -1;
  }
  return fd;
}

int open_folder_at(int dir_fd, const std::string& name, bool for_listing) {
  return ::openat(dir_fd, name.c_str(), (for_listing ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

namespace {

int open_in(int dir_fd, const std::string& name, Open_Mode mode) {
  int flags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  switch (mode) {
    case Open_Mode::create_new: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
    case Open_Mode::write: flags |= O_WRONLY | O_NONBLOCK; break;
    case Open_Mode::write_truncate: flags |= O_WRONLY | O_TRUNC | O_NONBLOCK; break;
    case Open_Mode::read: flags |= O_RDONLY | O_NONBLOCK; break;
    case Open_Mode::update: flags |= O_RDWR | O_NONBLOCK; break;
    case Open_Mode::directory: flags |= O_RDONLY | O_DIRECTORY; break;
    case Open_Mode::link_itself: flags |= O_PATH; break;
  }
  int fd = ::openat(dir_fd, name.c_str(), flags, 0666);
  if (fd >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, 0);  // none of the status flags was asked for
  return fd;
}

int open_seen_at(int dir_fd, const std::string& name, const Item_Status& seen, Open_Mode mode) {
  if (mode == Open_Mode::write || mode == Open_Mode::write_truncate) {
    if (const auto opening = test_settings().opening_to_write) opening(dir_fd, name);
  }
  // A truncating open would cut whatever it met: the cut waits until the item is known.
  const bool cut = mode == Open_Mode::write_truncate;
  Unique_Fd fd(open_in(dir_fd, name, cut ? Open_Mode::write : mode));
  if (!fd.valid()) return -1;
  Item_Status now;
  if (!stat_fd(fd.get(), now)) return -1;
  if (now.kind != seen.kind || !same_item(now, seen)) {
    errno = ENXIO;  // replaced between the look and the open
    return -1;
  }
  if (cut && !truncate_fd(fd.get(), 0)) return -1;
  return fd.release();
}

}  // namespace

int open_at(const Location& loc, Open_Mode mode) { return open_in(loc.parent.get(), loc.leaf, mode); }

int open_at(int dir_fd, const std::string& name, Open_Mode mode) { return open_in(dir_fd, name, mode); }

int open_seen(const Location& loc, const Item_Status& seen, Open_Mode mode) {
  return open_seen_at(loc.parent.get(), loc.leaf, seen, mode);
}

int open_link(const std::string& path) { return ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }

int open_link(const std::string& root, const std::string& path) {
  if (root.empty()) return open_link(path);
  Location loc;
  return locate(root, path, loc) ? open_at(loc, Open_Mode::link_itself) : -1;
}

int duplicate_fd(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

bool skip_fd(int fd, std::uint64_t n) {
  return ::lseek(fd, static_cast<off_t>(n), SEEK_CUR) != static_cast<off_t>(-1);
}

namespace {

// Opens dir_fd/name for reading as open_for_read describes.
int open_for_read_at(int dir_fd, const std::string& name, Kind* kind) {
  Item_Status before;
  if (!stat_at(dir_fd, name, before)) return -1;
  if (kind) *kind = before.kind;
  if (before.kind != Kind::regular && before.kind != Kind::directory) {
    errno = before.kind == Kind::symlink ? ELOOP : ENXIO;
    return -1;
  }
  return open_seen_at(dir_fd, name, before, before.kind == Kind::regular ? Open_Mode::read : Open_Mode::directory);
}

}  // namespace

int open_for_read(const std::string& path, Kind* kind) { return open_for_read_at(AT_FDCWD, path, kind); }

int open_for_read(const std::string& root, const std::string& path, Kind* kind) {
  if (root.empty()) return open_for_read(path, kind);
  Location loc;
  if (!locate(root, path, loc)) return -1;
  Unique_Fd fd(open_for_read_at(loc.parent.get(), loc.leaf, kind));
  // An item bound at the name is another mount's, whatever it holds.
  if (const Held_Root::State* held = held_for(root);
      fd.valid() && held && held->on_its_mount && !on_the_mount(fd.get(), held->root_st))
    return -1;
  return fd.release();
}

bool stat_item(const std::string& root, const std::string& path, Item_Status& out) {
  if (root.empty()) return stat_item(path, out);
  Location loc;
  Item_Status st;
  if (!locate(root, path, loc) || !stat_at(loc.parent.get(), loc.leaf, st) || !within_held_mount(root, st)) return false;
  out = st;
  return true;
}

bool is_valid_stream_name(const std::string& name) {
  return !name.empty() && name.find('\0') == std::string::npos &&
         STREAM_PREFIX.size() + name.size() <= XATTR_NAME_LIMIT;
}

bool list_streams(int fd, std::vector<std::string>& names) { return get_list(fd, nullptr, names); }
bool list_streams_path(const std::string& path, std::vector<std::string>& names) {
  return get_list(-1, path.c_str(), names);
}
bool read_stream(int fd, const std::string& name, std::string& value) { return get_value(fd, nullptr, name, value); }
bool read_stream_path(const std::string& path, const std::string& name, std::string& value) {
  return get_value(-1, path.c_str(), name, value);
}

bool list_streams_path(const std::string& root, const std::string& path, std::vector<std::string>& names) {
  if (root.empty()) return list_streams_path(path, names);
  Unique_Fd fd(open_for_read(root, path));
  return fd.valid() && list_streams(fd.get(), names);
}

bool read_stream_path(const std::string& root, const std::string& path, const std::string& name,
                      std::string& value) {
  if (root.empty()) return read_stream_path(path, name, value);
  Unique_Fd fd(open_for_read(root, path));
  return fd.valid() && read_stream(fd.get(), name, value);
}

bool write_stream(int fd, const std::string& name, const std::string& value) {
  if (!is_valid_stream_name(name)) {
    errno = EINVAL;
    return false;
  }
  if (value.size() > MAX_STREAM_SIZE) {
    errno = E2BIG;
    return false;
  }
  const std::string key = STREAM_PREFIX + name;
  return ::fsetxattr(fd, key.c_str(), value.data(), value.size(), 0) == 0;
}

bool remove_stream(int fd, const std::string& name) {
  const std::string key = STREAM_PREFIX + name;
  return ::fremovexattr(fd, key.c_str()) == 0;
}

bool set_times(const std::string& path, const File_Time& atime, const File_Time& mtime) {
  struct timespec ts[2];
  ts[0].tv_sec = atime.tv_sec;
  ts[0].tv_nsec = atime.tv_nsec;
  ts[1].tv_sec = mtime.tv_sec;
  ts[1].tv_nsec = mtime.tv_nsec;
  return ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0;
}

bool read_link_at(int dir_fd, const std::string& name, std::string& target) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dir_fd, name.c_str(), buf.data(), buf.size());
    if (n < 0) return false;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      target = std::move(buf);
      return true;
    }
    if (buf.size() >= (1u << 20)) {
      errno = ENAMETOOLONG;
      return false;
    }
    buf.resize(buf.size() * 2);
  }
}

bool read_link(const std::string& path, std::string& target) { return read_link_at(AT_FDCWD, path, target); }

bool read_link(const std::string& root, const std::string& path, std::string& target) {
  if (root.empty()) return read_link(path, target);
  Location loc;
  return locate(root, path, loc) && read_link_at(loc.parent.get(), loc.leaf, target);
}

bool replace_with_symlink(const Location& loc, const std::string& target, const Item_Status* expected) {
  const int dir = loc.parent.get();
  Item_Status cur;
  bool exists = stat_at(dir, loc.leaf, cur);
  if (!exists && errno != ENOENT) return false;
  if (exists) {
    if (expected && !same_item(cur, *expected)) {
      errno = EEXIST;
      return false;
    }
    if (cur.kind == Kind::other || (cur.kind == Kind::regular && cur.size != 0)) {
      errno = EEXIST;
      return false;
    }
  }
  const std::string tmp = fresh_own_name();
  if (::symlinkat(target.c_str(), dir, tmp.c_str()) != 0) return false;
  if (exists && cur.kind == Kind::directory && ::unlinkat(dir, loc.leaf.c_str(), AT_REMOVEDIR) != 0) {
    int saved = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    errno = saved;
    return false;
  }
  if (::renameat(dir, tmp.c_str(), dir, loc.leaf.c_str()) != 0) {
    int saved = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    errno = saved;
    return false;
  }
  forget(loc);
  return true;
}

bool remove_at(int dir_fd, const std::string& name, bool directory) {
  return ::unlinkat(dir_fd, name.c_str(), directory ? AT_REMOVEDIR : 0) == 0;
}

bool make_folder_at(int dir_fd, const std::string& name) { return ::mkdirat(dir_fd, name.c_str(), 0700) == 0; }

bool rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to, bool no_replace) {
  if (!no_replace) return ::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0;
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without RENAME_NOREPLACE (FUSE daemons that do not take the flag, NFS, SMB). A file
  // or a link takes the free name by a hard link, which fails where the name is taken, then its own
  // name goes while it still leads to it.
  Item_Status own, st;
  if (!stat_at(from_dir, from, own)) return false;
  const auto free_name = test_settings().taking_free_name;
  const bool by_link = own.kind != Kind::directory;
  if (by_link) {
    if (free_name) free_name(to_dir, to);
    if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) == 0) {
      if (still_seen(from_dir, from, own) && ::unlinkat(from_dir, from.c_str(), 0) != 0 && errno != ENOENT) {
        // Its own name cannot go: the item keeps it, and the new name goes again while it is the item's.
        const int err = errno;
        if (still_seen(to_dir, to, own)) ::unlinkat(to_dir, to.c_str(), 0);
        errno = err;
        return false;
      }
      return true;
    }
    if (errno == EEXIST || (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK && errno != ENOSYS)) return false;
  }
  // A folder, or no hard links either: look first. A name taken between the look and the rename is
  // replaced (a file or a link, or an empty folder by a folder).
  if (stat_at(to_dir, to, st)) {
    errno = EEXIST;
    return false;
  }
  if (free_name && !by_link) free_name(to_dir, to);
  return ::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0;
}

bool rename_seen(int from_dir, const std::string& from, const Item_Status& seen, int to_dir, const std::string& to) {
  if (!still_seen(from_dir, from, seen) || !rename_at(from_dir, from, to_dir, to, true)) return false;
  if (still_seen(to_dir, to, seen)) return true;
  const int err = errno;
  if (err == ESTALE) rename_at(to_dir, to, from_dir, from, true);
  errno = err;
  return false;
}

bool exchange_at(int a_dir, const std::string& a, int b_dir, const std::string& b) {
  if (test_settings().no_exchange) {
    errno = EINVAL;
    return false;
  }
  return ::renameat2(a_dir, a.c_str(), b_dir, b.c_str(), RENAME_EXCHANGE) == 0;
}

bool Tree_Survey::holds(const Item_Status& st) const {
  return std::binary_search(folders.begin(), folders.end(), Identity{st.device, st.inode});
}

bool Tree_Survey::carries(const Item_Status& st) const {
  return std::binary_search(carrying.begin(), carrying.end(), Identity{st.device, st.inode});
}

bool on_another_mount(const Item_Status& st, const Item_Status& holder) {
  return st.mount != 0 && holder.mount != 0 ? st.mount != holder.mount : st.device != holder.device;
}

bool on_the_mount(int fd, const Item_Status& mount) {
  Item_Status st;
  if (!stat_fd(fd, st)) return false;
  if (on_another_mount(st, mount)) {
    errno = EXDEV;
    return false;
  }
  return true;
}

bool list_names(int fd, std::vector<std::string>& names) {
  names.clear();
  Dir_Stream listing;  // a stream of its own: fd is left where it was
  if (!listing.open_at(fd, ".")) return false;
  for (std::string name; listing.next(name);) names.push_back(std::move(name));
  return errno == 0;
}

int open_folder_again(int dir_fd, const std::string& name, const Item_Status& st) {
  Unique_Fd fd(::openat(dir_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  Item_Status now;
  if (!fd.valid() || !stat_fd(fd.get(), now)) return -1;
  if (!same_item(now, st) || on_another_mount(now, st)) {
    errno = ESTALE;
    return -1;
  }
  return fd.release();
}

int open_folder_on_its_mount(int dir_fd, const std::string& rel) {
  Item_Status mount;
  if (!stat_fd(dir_fd, mount)) return -1;
  return walk_beneath(dir_fd, split(rel), &mount);
}

bool stat_on_its_mount(int dir_fd, const std::string& rel, Item_Status& out) {
  std::vector<std::string> parts = split(rel);
  Item_Status mount, st;
  if (parts.empty()) errno = EINVAL;
  if (parts.empty() || !stat_fd(dir_fd, mount)) return false;
  const std::string leaf = parts.back();
  parts.pop_back();
  // One resolution where the kernel has openat2.
  Unique_Fd folder(parts.empty() ? duplicate_fd(dir_fd)
                                 : openat2_beneath(dir_fd, joined(parts.begin(), parts.end()),
                                                   O_PATH | O_DIRECTORY | O_CLOEXEC, true, true));
  if (!folder.valid() && errno == ENOSYS) folder.reset(walk_beneath(dir_fd, parts, &mount));
  if (!folder.valid() || !stat_at(folder.get(), leaf, st)) return false;
  if (on_another_mount(st, mount)) {
    errno = EXDEV;
    return false;
  }
  out = st;
  return true;
}

namespace {

// `rel` opened beneath dir_fd with `flags` (O_PATH or O_RDONLY, and more) as stat_here finds it.
int open_here(int dir_fd, const std::string& rel, int flags) {
  std::vector<std::string> parts = split(rel);
  if (parts.empty()) {
    errno = EINVAL;
    return -1;
  }
  const int fd = openat2_beneath(dir_fd, rel, flags | O_NOFOLLOW | O_CLOEXEC, true, true);
  if (fd >= 0 || errno != ENOSYS) return fd;
  // Without openat2 every folder on the way and the item itself are judged once entered.
  Item_Status mount;
  if (!stat_fd(dir_fd, mount)) return -1;
  const std::string leaf = parts.back();
  parts.pop_back();
  Unique_Fd folder(walk_beneath(dir_fd, parts, &mount));
  Unique_Fd item(folder.valid() ? ::openat(folder.get(), leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC) : -1);
  if (!item.valid() || !on_the_mount(item.get(), mount)) return -1;
  return item.release();
}

}  // namespace

bool stat_here(int dir_fd, const std::string& rel, Item_Status& out) {
  const Unique_Fd fd(open_here(dir_fd, rel, O_PATH));
  return fd.valid() && stat_fd(fd.get(), out);
}

int open_folder_here(int dir_fd, const std::string& rel, bool for_listing) {
  return open_here(dir_fd, rel, (for_listing ? O_RDONLY : O_PATH) | O_DIRECTORY);
}

Folder_Chain::Folder_Chain(Unique_Fd top, const Item_Status& st) { levels_.push_back(Level{{}, st, std::move(top)}); }

void Folder_Chain::push(const std::string& name, Unique_Fd fd, const Item_Status& st) {
  levels_.push_back(Level{name, st, std::move(fd)});
  keep_bounded();
}

void Folder_Chain::pop() {
  if (levels_.size() > 1) levels_.pop_back();
}

void Folder_Chain::keep_bounded() noexcept {
  // The top stays open, and the last KEPT_OPEN levels where they are open; the rest are closed.
  if (levels_.size() <= KEPT_OPEN + 1) return;
  for (std::size_t i = levels_.size() - 1 - KEPT_OPEN; i > 0 && levels_[i].fd.valid(); --i) levels_[i].fd.reset();
}

int Folder_Chain::last() {
  std::size_t open = levels_.size() - 1;
  while (!levels_[open].fd.valid()) --open;  // the top is always open
  // The first of the last KEPT_OPEN levels: those above it, the top aside, are closed again as soon as
  // the level below them is open, so however far down the way goes no more than these are open.
  const std::size_t kept = levels_.size() > KEPT_OPEN + 1 ? levels_.size() - KEPT_OPEN : 1;
  for (std::size_t i = open + 1; i < levels_.size(); ++i) {
    levels_[i].fd.reset(open_folder_again(levels_[i - 1].fd.get(), levels_[i].name, levels_[i].st));
    if (!levels_[i].fd.valid()) return -1;
    if (i - 1 > 0 && i - 1 < kept) levels_[i - 1].fd.reset();
  }
  keep_bounded();
  return levels_.back().fd.get();
}

namespace {

// The item `name` in the folder dir_fd: opened where it is a folder (held in `folder`), else only
// looked at; `st` stays missing where nothing is there.
bool look_at(int dir_fd, const std::string& name, Unique_Fd& folder, Item_Status& st) {
  folder.reset(open_folder_at(dir_fd, name, false));
  if (folder.valid()) return stat_fd(folder.get(), st);
  if (errno == ENOENT) return true;
  return (errno == ENOTDIR || errno == ELOOP) && stat_at(dir_fd, name, st);
}

// One walk of survey_tree: depth first, each folder's names read whole as it is entered, with a
// bounded number of folders open (Folder_Chain) on either side.
class Survey {
public:
  Survey(Tree_Survey& out, const Item_Status& top, bool whole) : out_(out), top_(top), whole_(whole) {}

  // Walks the folder `tree` (status st), alongside `paired` (status paired_st) unless that is not
  // valid. False where an item cannot be read (a matched folder that cannot be listed among them); a
  // mount point met ends the walk (true).
  bool run(Unique_Fd tree, const Item_Status& st, Unique_Fd paired, const Item_Status& paired_st) {
    Folder_Chain source(std::move(tree), st);
    std::optional<Folder_Chain> counterpart;
    if (paired.valid()) counterpart.emplace(std::move(paired), paired_st);
    std::vector<Frame> frames;
    if (!enter(frames, source, counterpart, st, "")) return false;
    while (!frames.empty() && out_.met.empty()) {
      Frame& f = frames.back();
      if (f.next == f.names.size()) {
        const bool below = f.below, matched = f.matched;
        const Item_Status fst = f.st;
        frames.pop_back();
        if (frames.empty()) {
          if (below && !matched) out_.carrying.push_back({fst.device, fst.inode});
          break;
        }
        source.pop();
        if (matched) counterpart->pop();
        if (!below) continue;
        frames.back().below = true;
        if (frames.back().matched && !matched) out_.carrying.push_back({fst.device, fst.inode});
        continue;
      }
      const std::string name = f.names[f.next++];
      if (!step(frames, source, counterpart, name)) return false;
    }
    return true;
  }

private:
  struct Frame {
    Item_Status st;
    bool matched = false;
    std::vector<std::string> names;
    std::size_t next = 0;
    bool below = false;  // a mount point (or a folder that cannot be listed) lies somewhere in it
    std::string rel;     // from the top ("" for the top)
  };

  // The folder open as the source chain's last level (and the counterpart's, where matched) begins a
  // frame: its names are read whole.
  bool enter(std::vector<Frame>& frames, Folder_Chain& source, std::optional<Folder_Chain>& counterpart,
             const Item_Status& st, const std::string& rel) {
    Frame f;
    f.st = st;
    f.rel = rel;
    f.matched = counterpart && counterpart->depth() == source.depth();
    out_.folders.push_back({st.device, st.inode});
    const int fd = source.last();
    if (fd < 0 || !list_names(fd, f.names)) return false;
    frames.push_back(std::move(f));
    return true;
  }

  // One name of the last frame's folder.
  bool step(std::vector<Frame>& frames, Folder_Chain& source, std::optional<Folder_Chain>& counterpart,
            const std::string& name) {
    Frame& f = frames.back();
    const std::string child_rel = f.rel.empty() ? name : f.rel + "/" + name;
    const int folder = source.last();
    if (folder < 0) return false;
    Unique_Fd there_fd;
    Item_Status there;
    if (f.matched) {
      const int paired = counterpart->last();
      if (paired < 0 || !look_at(paired, name, there_fd, there)) return false;
      if (there.kind != Kind::missing && on_another_mount(there, counterpart->status())) return meet(child_rel);
      if (there.kind == Kind::missing) out_.absent.push_back(child_rel);
      if (same_item(there, top_)) {
        // The tree itself, in a folder above it: it is gone from there before anything moves there.
        there_fd.reset();
        there = Item_Status{};
      }
    }
    const bool child_matched = there_fd.valid();
    // Where nothing below is walked, the item is only looked at (a mount point at its name shows as
    // an item on another mount); else it is opened, and judged on that descriptor.
    Unique_Fd child;
    Item_Status cst;
    bool listed = false;
    if (whole_ || child_matched) {
      child.reset(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      listed = child.valid();
      if (!listed && errno != ENOTDIR && errno != ELOOP && errno != EACCES) return false;
    }
    if (listed ? !stat_fd(child.get(), cst) : !stat_at(folder, name, cst)) return false;
    if (on_another_mount(cst, f.st)) {
      if (f.matched) return meet(child_rel);
      carry(f.below, child_rel);
      return true;
    }
    if (whole_ && cst.kind == Kind::regular && cst.links > 1)
      out_.linked.push_back({{cst.device, cst.inode}, child_rel});
    if (cst.kind != Kind::directory || !(whole_ || child_matched)) return true;
    if (!listed) {
      // What it holds is not known: it counts as holding a mount point, and cannot be walked
      // alongside its counterpart.
      if (child_matched) return false;
      bool below = false;
      carry(below, child_rel);
      f.below = true;
      if (f.matched) out_.carrying.push_back({cst.device, cst.inode});
      return true;
    }
    source.push(name, std::move(child), cst);
    if (child_matched) counterpart->push(name, std::move(there_fd), there);
    return enter(frames, source, counterpart, cst, child_rel);
  }

  bool meet(const std::string& rel) {
    out_.met = rel;
    return true;
  }

  void carry(bool& below, const std::string& rel) {
    below = true;
    if (out_.carried.empty()) out_.carried = rel;
  }

  Tree_Survey& out_;
  const Item_Status& top_;
  const bool whole_;
};

// Sorts the names of files with more than one name by identity (each file's in the order met) and
// drops the files that have only one of them in the tree.
void keep_linked_within(Tree_Survey::Linked& linked) {
  std::stable_sort(linked.begin(), linked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < linked.size();) {
    std::size_t j = i + 1;
    while (j < linked.size() && linked[j].first == linked[i].first) ++j;
    if (j - i > 1)
      for (std::size_t k = i; k < j; ++k, ++kept)
        if (kept != k) linked[kept] = std::move(linked[k]);
    i = j;
  }
  linked.resize(kept);
}

// folder_within, which also gives what dir_fd is (`start`).
bool climb(int dir_fd, const Item_Status& folder, const Tree_Survey* tree, int top_fd, bool& within,
           Item_Status& start) {
  within = false;
  Item_Status top, st;
  if ((top_fd >= 0 && !stat_fd(top_fd, top)) || !stat_fd(dir_fd, st)) return false;
  start = st;
  Unique_Fd cur;  // the folder st describes, once above dir_fd
  for (;;) {
    if (same_item(st, folder) || (tree && tree->holds(st))) {
      within = true;
      return true;
    }
    if (top_fd >= 0 && same_item(st, top)) return true;
    Unique_Fd up(::openat(cur.valid() ? cur.get() : dir_fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    Item_Status parent;
    if (!up.valid() || !stat_fd(up.get(), parent)) return false;
    if (same_item(parent, st)) {
      // The top of the file system: not below `folder`, but then not below top_fd either.
      if (top_fd < 0) return true;
      errno = EXDEV;
      return false;
    }
    cur = std::move(up);
    st = parent;
  }
}

}  // namespace

bool survey_tree(int parent_fd, const std::string& name, const Item_Status& top, int paired_fd, Tree_Survey& out,
                 bool whole) {
  out = Tree_Survey{};
  out.whole = whole;
  Unique_Fd tree(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  Item_Status st, parent, paired;
  if (!tree.valid() || !stat_fd(tree.get(), st) || !stat_fd(parent_fd, parent)) return false;
  if (!same_item(st, top)) {
    errno = ESTALE;
    return false;
  }
  Unique_Fd pair;
  if (paired_fd >= 0) {
    pair.reset(duplicate_fd(paired_fd));
    if (!pair.valid() || !stat_fd(pair.get(), paired)) return false;
  }
  Survey survey(out, st, whole);
  if (on_another_mount(st, parent)) {
    out.met = ".";
  } else if (whole || pair.valid()) {
    if (!survey.run(std::move(tree), st, std::move(pair), paired)) return false;
  }
  std::sort(out.folders.begin(), out.folders.end());
  std::sort(out.carrying.begin(), out.carrying.end());
  keep_linked_within(out.linked);
  return true;
}

bool folder_within(int dir_fd, const Item_Status& folder, int top_fd, bool& within, const Tree_Survey* tree,
                   Item_Status* start) {
  Item_Status here;
  if (!climb(dir_fd, folder, tree, top_fd, within, here)) return false;
  if (start) *start = here;
  return true;
}

bool is_empty_folder(int dir_fd, const std::string& name) {
  Dir_Stream folder;
  std::string entry;
  return folder.open_at(dir_fd, name) && !folder.next(entry) && errno == 0;
}

std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool make_owner_writable(int fd, const Item_Status& st) {
  return ::fchmod(fd, static_cast<mode_t>(st.mode | S_IWUSR | S_IXUSR)) == 0;
}

bool make_owner_writable_at(const Location& loc, const Item_Status& st) {
  if (st.kind != Kind::regular) {
    errno = ENXIO;
    return false;
  }
  Unique_Fd held(open_seen(loc, st, Open_Mode::link_itself));
  Item_Status now;
  if (!held.valid() || !stat_fd(held.get(), now)) return false;
  return set_mode_fd(held.get(), now.mode | S_IWUSR);
}

bool owned_by_self(const Item_Status& st) { return st.owner == ::geteuid(); }

bool give_owner_and_mode(int fd, const Item_Status& as) {
  Item_Status now;
  if (!stat_fd(fd, now)) return false;
  constexpr int flags = AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW;
  if ((now.owner != as.owner || now.group != as.group) && ::fchownat(fd, "", as.owner, as.group, flags) != 0 &&
      now.group != as.group) {
    // Not the owner: the group where it is one of this process's own.
    ::fchownat(fd, "", static_cast<uid_t>(-1), as.group, flags);
  }
  if (now.kind == Kind::symlink || set_mode_fd(fd, as.mode)) return true;
  return errno == EPERM;
}

int reopen_for_write(int fd) {
  Item_Status st;
  if (!stat_fd(fd, st)) return -1;
  if (st.kind != Kind::regular) {
    errno = st.kind == Kind::directory ? EISDIR : ENXIO;
    return -1;
  }
  // The descriptor's own name in /proc leads to the very item it holds, whatever its path is now.
  const std::string self = descriptor_path(fd);
  constexpr int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY;
  int w = ::open(self.c_str(), flags);
  if (w >= 0 || errno != EACCES || (st.mode & S_IWUSR) || !owned_by_self(st)) return w;
  if (!set_mode_fd(fd, st.mode | S_IWUSR)) return -1;
  w = ::open(self.c_str(), flags);
  const int err = errno;
  set_mode_fd(fd, st.mode);
  errno = err;
  return w;
}

long long read_fd(int fd, void* dst, std::size_t n) {
  ssize_t r;
  do {
    r = ::read(fd, dst, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

long long write_fd(int fd, const void* src, std::size_t n) {
  std::size_t done = 0;
  const char* p = static_cast<const char*>(src);
  while (done < n) {
    ssize_t r = ::write(fd, p + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<std::size_t>(r);
  }
  return static_cast<long long>(done);
}

long long pwrite_fd(int fd, const void* src, std::size_t n, std::uint64_t offset) {
  std::size_t done = 0;
  const char* p = static_cast<const char*>(src);
  while (done < n) {
    ssize_t r = ::pwrite(fd, p + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<std::size_t>(r);
  }
  return static_cast<long long>(done);
}

long long pread_fd(int fd, void* dst, std::size_t n, std::uint64_t offset) {
  ssize_t r;
  do {
    r = ::pread(fd, dst, n, static_cast<off_t>(offset));
  } while (r < 0 && errno == EINTR);
  return r;
}

bool seek_fd(int fd, std::uint64_t offset) {
  return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(-1);
}

bool truncate_fd(int fd, std::uint64_t size) { return ::ftruncate(fd, static_cast<off_t>(size)) == 0; }

int open_unnamed_in(int dir_fd) {
  const int fd = open_tmpfile(dir_fd);
  if (fd >= 0 || errno != EOPNOTSUPP) return fd;
  // File systems without unnamed files: a fresh name of its own, removed again at once.
  std::string name;
  Unique_Fd own(open_own_named(dir_fd, name));
  if (!own.valid() || !remove_own_name(dir_fd, name, own.get())) return -1;
  return own.release();
}

int open_unnamed_in_temp() {
  const char* env = std::getenv("TMPDIR");
  const std::string folder = env && env[0] == '/' ? env : "/tmp";
  Unique_Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return -1;
  return open_unnamed_in(dir.get());
}

bool name_unnamed(int fd, const Location& loc) {
  return ::linkat(AT_FDCWD, descriptor_path(fd).c_str(), loc.parent.get(), loc.leaf.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

Writers_Items_Covered::Writers_Items_Covered(bool covered) : was_(writers_items_covered) {
  writers_items_covered = was_ || covered;
}
Writers_Items_Covered::~Writers_Items_Covered() { writers_items_covered = was_; }

Own_File::Own_File() = default;
Own_File::~Own_File() { discard(); }

bool Own_File::create(const Location& beside) {
  discard();
  own_.parent = beside.parent;
  take_up_leftovers_in({own_.parent.get()});
  int fd = open_tmpfile(own_.parent.get());
  if (fd < 0 && errno == EOPNOTSUPP) {
    auto record = writers_record();
    fd = open_own_named(own_.parent.get(), own_.leaf, record.get());
    if (fd >= 0) record_ = std::move(record);
  }
  if (fd < 0) {
    own_ = Location{};
    return false;
  }
  fd_.reset(fd);
  return true;
}

bool Own_File::create_folder(const Location& beside) {
  discard();
  const int dir = beside.parent.get();
  take_up_leftovers_in({dir});
  Unique_Fd fd;
  std::string name;
  auto record = writers_record();
  if (!make_held_under_own_name(
          dir, name, [&](const std::string& n) { return ::mkdirat(dir, n.c_str(), 0777); }, O_RDONLY | O_DIRECTORY,
          fd, record.get()))
    return false;
  if (!fd.valid()) return false;
  own_.parent = beside.parent;
  own_.leaf = std::move(name);
  fd_ = std::move(fd);
  record_ = std::move(record);
  return true;
}

bool Own_File::make_link(const std::string& target) {
  const Shared_Fd folder = own_.parent;
  const int dir = folder.get();
  if (dir < 0) {
    errno = EBADF;
    return false;
  }
  Unique_Fd fd;
  std::string name;
  auto record = writers_record();
  if (!make_held_under_own_name(
          dir, name, [&](const std::string& n) { return ::symlinkat(target.c_str(), dir, n.c_str()); }, O_PATH, fd,
          record.get()))
    return false;
  std::string there;
  if (!fd.valid() || !read_link_at(fd.get(), "", there)) return false;
  if (there != target) {  // not the link made here: left as it is
    errno = ESTALE;
    return false;
  }
  discard();
  own_.parent = folder;
  own_.leaf = std::move(name);
  fd_ = std::move(fd);
  record_ = std::move(record);
  return true;
}

bool Own_File::name_beside(const Location& to) {
  const std::string self = descriptor_path(fd_.get());
  std::string name;
  if (!make_under_own_name(to.parent.get(), name, [&](const std::string& n) {
        return ::linkat(AT_FDCWD, self.c_str(), to.parent.get(), n.c_str(), AT_SYMLINK_FOLLOW) == 0;
      }))
    return false;
  own_.parent = to.parent;
  own_.leaf = std::move(name);
  return true;
}

bool Own_File::place(const Location& to) { return take_name(to, false); }

bool Own_File::link(Unique_Fd file, const Location& beside) {
  discard();
  if (test_settings().no_hard_links) {
    errno = EPERM;
    return false;
  }
  const std::string self = descriptor_path(file.get());
  const int dir = beside.parent.get();
  std::string name;
  if (!make_under_own_name(dir, name, [&](const std::string& n) {
        return ::linkat(AT_FDCWD, self.c_str(), dir, n.c_str(), AT_SYMLINK_FOLLOW) == 0;
      }))
    return false;
  own_.parent = beside.parent;
  own_.leaf = std::move(name);
  fd_ = std::move(file);
  return true;
}

bool Own_File::take_name(const Location& to, bool replace_nothing) {
  if (!fd_.valid()) {
    errno = EBADF;
    return false;
  }
  if (own_.leaf.empty()) {
    // Where nothing is, the unnamed file takes the name at once.
    if (name_unnamed(fd_.get(), to)) {
      forget(to);
      return true;
    }
    // Something is there: the file gets a name of its own beside it first, and replaces it in one
    // rename.
    if (replace_nothing || errno != EEXIST || !name_beside(to)) return false;
  }
  // Only our own item is renamed: a name that no longer leads to it is left as it is.
  if (!leads_to(own_.parent.get(), own_.leaf, fd_.get())) return false;
  if (!rename_at(own_.parent.get(), own_.leaf, to.parent.get(), to.leaf, replace_nothing)) return false;
  let_go_of_own_name(true);
  forget(to);
  return true;
}

void Own_File::let_go_of_own_name(bool left) noexcept {
  own_.leaf.clear();
  if (record_ && left) record_->done();
  record_.reset();  // its entry goes, unless the item is still at that name
}

namespace {

// Removes the item at `at` while it is still the item `was` (a folder only where it is empty).
bool remove_seen(const Location& at, const Item_Status& was) {
  if (!still_seen(at.parent.get(), at.leaf, was) || !remove_at(at.parent.get(), at.leaf, was.kind == Kind::directory))
    return false;
  forget(at);
  return true;
}

// Tells a test what replace does next (taking_out) or has just done (taken_out) at the name `at`.
void test_step(std::function<void(int, const std::string&)> Test_Settings::*hook, const Location& at) {
  if (const auto step = test_settings().*hook) step(at.parent.get(), at.leaf);
}

}  // namespace

bool Own_File::replace(const Location& to, const Set_Aside& set_aside) {
  if (place(to)) return true;
  if (errno != EISDIR && errno != ENOTDIR && errno != ENOTEMPTY && errno != EEXIST) return false;
  Item_Status there;
  if (own_.leaf.empty() || !stat_at(to.parent.get(), to.leaf, there)) return false;
  if (!leads_to(own_.parent.get(), own_.leaf, fd_.get())) return false;
  if (there.kind == Kind::directory) {
    // A folder is never exchanged, so its content is never under a name of ours. Held from the look
    // to the move, so that no other folder can take its identity meanwhile, it goes by a removal
    // that refuses a folder with content; one that holds something (filled since the look, it may
    // be) goes to a name of the user's instead. Then the item takes the name only while it is still
    // free: whatever appeared there meanwhile stays, and so does the folder where set_aside put it.
    Unique_Fd folder(open_seen(to, there, Open_Mode::link_itself));
    if (!folder.valid()) return false;
    test_step(&Test_Settings::taking_out, to);
    if (!remove_seen(to, there) &&
        ((errno != ENOTEMPTY && errno != EEXIST) || !set_aside || !set_aside(to, there)))
      return false;
    test_step(&Test_Settings::taken_out, to);
    return take_name(to, true);
  }
  // A file or a link in the way is replaced by the item in one step, as its newer version.
  test_step(&Test_Settings::taking_out, to);
  if (!exchange_at(own_.parent.get(), own_.leaf, to.parent.get(), to.leaf)) {
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without exchanges: what is there goes first, then the item takes the name while
    // it is still free.
    if (!remove_seen(to, there)) return false;
    test_step(&Test_Settings::taken_out, to);
    return take_name(to, true);
  }
  // What was there now has our former name.
  const Location displaced = own_;
  own_.leaf.clear();
  forget(to);
  test_step(&Test_Settings::taken_out, to);
  if (remove_seen(displaced, there)) {
    let_go_of_own_name(true);
    return true;
  }
  const int err = errno;
  if (exchange_at(displaced.parent.get(), displaced.leaf, to.parent.get(), to.leaf)) {
    own_ = displaced;  // the item has its name of its own again, as recorded
    forget(to);
  } else {
    let_go_of_own_name(true);  // the item is at `to`, what was there at its former name
  }
  errno = err;
  return false;
}

void Own_File::discard() noexcept {
  bool left = false;
  if (fd_.valid() && !own_.leaf.empty()) {
    const int saved = errno;
    left = remove_own_name(own_.parent.get(), own_.leaf, fd_.get());
    errno = saved;
  }
  fd_.reset();
  let_go_of_own_name(left);
  own_ = Location{};
}

bool copy_range_fd(int src, std::uint64_t src_offset, int dst, std::uint64_t dst_offset, std::uint64_t n) {
  bool in_kernel = true;
  char buf[65536];
  while (n > 0) {
    if (in_kernel) {
      loff_t in = static_cast<loff_t>(src_offset), out = static_cast<loff_t>(dst_offset);
      const ssize_t r = ::copy_file_range(src, &in, dst, &out, n, 0);
      if (r > 0) {
        src_offset += static_cast<std::uint64_t>(r);
        dst_offset += static_cast<std::uint64_t>(r);
        n -= static_cast<std::uint64_t>(r);
        continue;
      }
      if (r == 0) {
        errno = EIO;  // the source ended early
        return false;
      }
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF)
        return false;
      in_kernel = false;
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof buf));
    ssize_t r;
    do {
      r = ::pread(src, buf, want, static_cast<off_t>(src_offset));
    } while (r < 0 && errno == EINTR);
    if (r < 0) return false;
    if (r == 0) {
      errno = EIO;
      return false;
    }
    if (pwrite_fd(dst, buf, static_cast<std::size_t>(r), dst_offset) < 0) return false;
    src_offset += static_cast<std::uint64_t>(r);
    dst_offset += static_cast<std::uint64_t>(r);
    n -= static_cast<std::uint64_t>(r);
  }
  return true;
}

bool reserve_fd(int fd, std::uint64_t offset, std::uint64_t n) {
  if (n == 0) return true;
  int rc;
  do {
    rc = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(n));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  return errno != ENOSPC && errno != EDQUOT && errno != EFBIG;
}

bool File_Lock::take(int fd, std::chrono::milliseconds wait) {
  using namespace std::chrono_literals;
  release();
  const Test_Settings test = test_settings();
  if (test.lock_wait.count() >= 0) wait = test.lock_wait;
  // flock has no timed wait: the holder is asked again at growing intervals until the wait is over.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::chrono::milliseconds pause = 1ms;
  for (bool told = false;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fd_ = fd;
      return true;
    }
    if (errno == EINTR) continue;
    // No such locks here, or not through a descriptor open for reading (NFS): unlocked, as before.
    if (errno == ENOLCK || errno == EBADF || orvik_os::is_not_supported(orvik_os::LOCAL_OS, errno)) return true;
    if (errno != EWOULDBLOCK) return false;
    if (!told && test.lock_busy) test.lock_busy(fd);
    told = true;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= 0ms) {
      errno = EBUSY;
      return false;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, left));
    pause = std::min<std::chrono::milliseconds>(pause * 2, 50ms);
  }
}

void File_Lock::release() noexcept {
  if (fd_ < 0) return;
  const int saved = errno;
  ::flock(fd_, LOCK_UN);
  fd_ = -1;
  errno = saved;
}

bool lock_at_once(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

bool sync_fd(int fd) { return ::fsync(fd) == 0; }

bool set_times_fd(int fd, const File_Time& atime, const File_Time& mtime) {
  const struct timespec ts[2] = {{static_cast<time_t>(atime.tv_sec), atime.tv_nsec},
                                 {static_cast<time_t>(mtime.tv_sec), mtime.tv_nsec}};
  if (::futimens(fd, ts) == 0) return true;
  if (errno != EBADF || fd < 0) return false;
  // A descriptor that only holds the item (O_PATH), a link itself among them.
  return ::utimensat(fd, "", ts, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0;
}

bool set_mode_fd(int fd, std::uint32_t mode) {
  const auto m = static_cast<mode_t>(mode & 07777);
  if (::fchmod(fd, m) == 0) return true;
  if (errno != EBADF || fd < 0) return false;
  // A descriptor that only holds the item (O_PATH): the item through the descriptor's own name.
  return ::chmod(descriptor_path(fd).c_str(), m) == 0;
}

bool supports_streams(const std::string& folder) {
  std::string probe = folder + "/.stream-probe-" + std::to_string(::getpid());
  Unique_Fd fd(::open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return false;
  bool ok = ::fsetxattr(fd.get(), "user.ads.probe", "x", 1, 0) == 0;
  ::unlink(probe.c_str());
  return ok;
}

}  // namespace libquarn::file_access
