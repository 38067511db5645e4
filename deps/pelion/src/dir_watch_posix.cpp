// inotify stand-in for the Windows directory-change notifications.
#include "pelion/dir_watch.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <system_error>
#include <unordered_map>
#include <dirent.h>

#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"
#include "pelion/event.h"
#include "orvik_os/thread_hook.h"

namespace pelion {
namespace {

constexpr std::uint32_t WATCH_MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// The kernel queues the two halves of a rename together; a move-from still alone after this long
// was a move out of the tree.
constexpr int PAIR_WAIT_MS = 20;

std::string join(const std::string& dir, const char* name) { return dir.empty() ? name : dir + "/" + name; }

bool under(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

}  // namespace

struct Dir_Watch::Impl {
  std::string root;
  Win_Handle dir;
  Win_Handle inotify;
  Win_Handle wake;
  bool subtree = false;
  std::size_t capacity = 0;
  std::thread reader;
  std::atomic<bool> quit{false};
  // Catch-up requests (Dir_Watch::catch_up): asked and served so far, and whether the reader ended.
  std::mutex sync_mutex;
  std::condition_variable sync_cv;
  std::uint64_t sync_asked = 0;
  std::uint64_t sync_served = 0;
  bool reader_ended = false;

  // Owned by the reader thread once it runs.
  int root_wd = -1;
  std::unordered_map<int, std::string> folders;  // watch descriptor -> folder relative to the root
  // The folders below the root that could not be watched, or watched but not listed (what they hold
  // is not watched): tried again once the mode of one of them, or of a folder above, changes.
  std::set<std::string> unwatched;
  struct Pending_Move {
    std::uint32_t cookie;
    std::string name;
    bool is_dir;
  };
  std::optional<Pending_Move> move;
  bool limit_reported = false;

  // Shared with the monitor thread.
  std::mutex mutex;
  std::vector<Change_Record> records;
  std::size_t bytes = 0;
  bool overflow = false;
  bool lost = false;
  int failure = 0;

  std::string full(const std::string& rel) const {
    if (rel.empty()) return root;
    return root.back() == '/' ? root + rel : root + "/" + rel;
  }

  void push(std::uint32_t action, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    if (overflow) return;  // the user rescans the root anyway
    if (action == ACTION_MODIFIED && !records.empty() && records.back().action == ACTION_MODIFIED &&
        records.back().name == name)
      return;  // a run of writes to one file is one change
    const auto size = record_bytes(name);
    if (bytes + size > capacity) {
      overflow = true;
      return;
    }
    records.push_back({action, name});
    bytes += size;
  }

  // The two halves of a rename go into one batch together, or not at all.
  void push_rename(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> lock(mutex);
    if (overflow) return;
    const auto size = record_bytes(from) + record_bytes(to);
    if (bytes + size > capacity) {
      overflow = true;
      return;
    }
    records.push_back({ACTION_RENAMED_OLD_NAME, from});
    records.push_back({ACTION_RENAMED_NEW_NAME, to});
    bytes += size;
  }

  void mark_overflow() {
    std::lock_guard<std::mutex> lock(mutex);
    overflow = true;
  }

  int add_watch(const std::string& rel) {
    const auto path = full(rel);
    const int wd = ::inotify_add_watch(inotify.get(), path.c_str(), WATCH_MASK);
    if (wd >= 0) {
      folders[wd] = rel;
      return wd;
    }
    const int err = errno;
    if (!rel.empty() && !orvik_os::is_not_found(orvik_os::LOCAL_OS, err)) unwatched.insert(rel);
    if (err == ENOSPC) {
      if (!limit_reported) {
        LOGE << "Failed to watch " << orvik::quoted(path)
             << ": the inotify watch limit (fs.inotify.max_user_watches) is reached; changes below this folder "
                "are not reported until the limit is raised";
        limit_reported = true;
      } else {
        LOGD << "Watch limit reached, not watching " << orvik::quoted(path);
      }
    } else if (!orvik_os::is_not_found(orvik_os::LOCAL_OS, err)) {
      LOGW << "Failed to watch " << orvik::quoted(path) << ", err=" << orvik_os::error_text(err);
    }
    errno = err;
    return -1;
  }

  // Watches `rel` and every folder below it; with `report`, everything found below `rel` is recorded
  // as added (it appeared before its folder was watched). `cancel`, once set, ends it: false.
  bool watch_tree(const std::string& rel, bool report, const std::atomic<bool>* cancel = nullptr) {
    std::vector<std::string> stack{rel};
    while (!stack.empty() && !quit) {
      if (cancel != nullptr && cancel->load()) return false;
      const std::string folder = std::move(stack.back());
      stack.pop_back();
      if (add_watch(folder) < 0) continue;
      const int fd = ::open(full(folder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        // Gone again (its removal is reported by its parent), or not to be listed now.
        if (!folder.empty() && !orvik_os::is_not_found(orvik_os::LOCAL_OS, errno)) unwatched.insert(folder);
        continue;
      }
      DIR* d = ::fdopendir(fd);
      if (!d) {
        ::close(fd);
        continue;
      }
      while (const dirent* ent = ::readdir(d)) {
        const std::string_view n = ent->d_name;
        if (n == "." || n == "..") continue;
        auto child = join(folder, ent->d_name);
        if (report) push(ACTION_ADDED, child);
        bool is_dir = ent->d_type == DT_DIR;
        if (ent->d_type == DT_UNKNOWN) {
          struct stat st;
          is_dir = ::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_dir) stack.push_back(std::move(child));
      }
      ::closedir(d);
    }
    return true;
  }

  void rename_folders(const std::string& from, const std::string& to) {
    for (auto& [wd, path] : folders) {
      if (path == from)
        path = to;
      else if (under(path, from))
        path = to + path.substr(from.size());
    }
    for (auto& path : take_unwatched(from)) unwatched.insert(to + path.substr(from.size()));
  }

  // Takes the folders not watched at or below `folder` out of `unwatched`, in name order.
  std::vector<std::string> take_unwatched(const std::string& folder) {
    std::vector<std::string> taken;
    if (unwatched.erase(folder) != 0) taken.push_back(folder);
    const std::string prefix = folder + "/";
    for (auto it = unwatched.lower_bound(prefix); it != unwatched.end() && it->compare(0, prefix.size(), prefix) == 0;) {
      taken.push_back(*it);
      it = unwatched.erase(it);
    }
    return taken;
  }

  // The mode of `folder` changed: what could not be watched at or below it is watched now where it
  // can be, and what it holds is reported as added (it was never seen).
  void watch_again(const std::string& folder) {
    std::string last;
    for (const auto& f : take_unwatched(folder)) {
      if (!last.empty() && under(f, last)) continue;  // walked with the folder above it
      watch_tree(f, true);
      last = f;
    }
  }

  void drop_folders(const std::string& rel) {
    take_unwatched(rel);
    for (auto it = folders.begin(); it != folders.end();) {
      if (it->second == rel || under(it->second, rel)) {
        ::inotify_rm_watch(inotify.get(), it->first);
        it = folders.erase(it);
      } else {
        ++it;
      }
    }
  }

  // A move-from without its move-to: the item left the tree.
  void flush_move() {
    if (!move) return;
    push(ACTION_REMOVED, move->name);
    if (move->is_dir) drop_folders(move->name);
    move.reset();
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      flush_move();
      mark_overflow();
      // Folders made while events were lost may be unwatched: watch what is there now.
      if (subtree) {
        unwatched.clear();
        watch_tree("", false);
      }
      return;
    }
    const auto it = folders.find(ev.wd);
    if (ev.mask & IN_IGNORED) {
      if (it != folders.end()) folders.erase(it);
      if (ev.wd == root_wd) set_lost();
      return;
    }
    if (it == folders.end()) return;  // a watch already dropped
    if (ev.wd == root_wd && (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT))) {
      flush_move();
      set_lost();
      return;
    }
    if (ev.mask & IN_UNMOUNT) {
      // Every watched folder of that file system says so (each then drops its watch): what they
      // held is out of sight, not removed. Nothing is reported as removed for it.
      flush_move();
      push(ACTION_UNMOUNTED, it->second);
      return;
    }
    if (ev.len == 0 || ev.name[0] == '\0') return;  // a watched folder's own change; its parent reports it
    const std::string name = join(it->second, ev.name);
    const bool is_dir = ev.mask & IN_ISDIR;
    if (move && !((ev.mask & IN_MOVED_TO) && ev.cookie == move->cookie)) flush_move();

    if (ev.mask & IN_MOVED_FROM) {
      move = Pending_Move{ev.cookie, name, is_dir};
    } else if (ev.mask & IN_MOVED_TO) {
      if (move) {
        push_rename(move->name, name);
        if (move->is_dir) rename_folders(move->name, name);
        move.reset();
      } else {  // moved in from outside the tree
        push(ACTION_ADDED, name);
        if (is_dir && subtree) watch_tree(name, true);
      }
    } else if (ev.mask & IN_CREATE) {
      push(ACTION_ADDED, name);
      if (is_dir && subtree) watch_tree(name, true);
    } else if (ev.mask & IN_DELETE) {
      push(ACTION_REMOVED, name);
      if (is_dir) take_unwatched(name);
    } else if (ev.mask & (IN_MODIFY | IN_ATTRIB)) {
      // A folder's own change is its mode's (or owner's, or times'): the user decides what may be
      // read below it.
      push(ACTION_MODIFIED, name);
      if (is_dir && subtree) watch_again(name);
    }
  }

  void set_lost() {
    std::lock_guard<std::mutex> lock(mutex);
    lost = true;
  }

  void set_failure(int err) {
    LOGE << "Failed to read directory changes of " << orvik::quoted(root) << ", err=" << orvik_os::error_text(err);
    std::lock_guard<std::mutex> lock(mutex);
    failure = err ? err : EIO;
  }

  // Reads what the kernel has queued, until nothing is left; false when reading failed.
  bool read_queued() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      const ssize_t len = ::read(inotify.get(), buf, sizeof buf);
      if (len < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return true;
        set_failure(errno);
        return false;
      }
      for (const char* p = buf; p < buf + len;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        handle(*ev);
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }

  void drain() {
    while (!quit) {
      pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      const int n = ::poll(fds, 2, move ? PAIR_WAIT_MS : -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        set_failure(errno);
        return;
      }
      if (quit) return;
      if (fds[1].revents) {
        // A catch-up: everything queued before it was asked is read, and a move-from left alone
        // now has no other half to come.
        std::uint64_t count = 0;
        if (::read(wake.get(), &count, sizeof count) < 0 && errno != EAGAIN) {
          set_failure(errno);
          return;
        }
        std::uint64_t asked = 0;
        {
          std::lock_guard<std::mutex> lock(sync_mutex);
          asked = sync_asked;
        }
        const bool read = read_queued();
        flush_move();
        {
          std::lock_guard<std::mutex> lock(sync_mutex);
          sync_served = asked;
        }
        sync_cv.notify_all();
        if (!read) return;
        continue;
      }
      if (n == 0) {
        flush_move();
        continue;
      }
      if (!read_queued()) return;
    }
  }

  void end_reader() {
    {
      std::lock_guard<std::mutex> lock(sync_mutex);
      reader_ended = true;
    }
    sync_cv.notify_all();
  }
};

Dir_Watch::Dir_Watch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Dir_Watch::~Dir_Watch() {
  if (impl_->reader.joinable()) {
    impl_->quit = true;
    const std::uint64_t one = 1;
    if (::write(impl_->wake.get(), &one, sizeof one) < 0) {
      LOGE << "Failed to wake the change reader";
    }
    impl_->reader.join();
  }
}

std::unique_ptr<Dir_Watch> Dir_Watch::open(const std::string& root, int& error) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->root = root;
  impl->dir = fd;
  return std::unique_ptr<Dir_Watch>(new Dir_Watch(std::move(impl)));
}

Native_Handle Dir_Watch::handle() const { return impl_->dir.get(); }

bool Dir_Watch::arm(bool subtree, std::size_t capacity_bytes, int& error, const std::atomic<bool>* cancel) {
  auto& w = *impl_;
  if (w.reader.joinable()) return true;
  w.subtree = subtree;
  w.capacity = capacity_bytes;
  w.inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (!w.inotify.is_valid()) {
    error = errno;
    if (error == EMFILE) {
      LOGE << "Failed to watch " << orvik::quoted(w.root)
           << ": the inotify instance limit (fs.inotify.max_user_instances) is reached";
    }
    return false;
  }
  w.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!w.wake.is_valid()) {
    error = errno;
    return false;
  }
  w.root_wd = w.add_watch("");
  if (w.root_wd < 0) {
    error = errno;
    return false;
  }
  if (subtree && !w.watch_tree("", false, cancel)) {
    error = ECANCELED;
    return false;
  }
  try {
    w.reader = std::thread([&w] {
      orvik_os::on_thread_start();
      w.drain();
      w.end_reader();
    });
  } catch (const std::system_error& e) {
    error = e.code().value();
    return false;
  }
  return true;
}

Dir_Watch::Read Dir_Watch::take(std::vector<Change_Record>& records, bool& overflow, std::uint32_t& bytes,
                                int& error) {
  auto& w = *impl_;
  std::lock_guard<std::mutex> lock(w.mutex);
  if (!w.records.empty() || w.overflow) {
    records = std::move(w.records);
    w.records.clear();
    overflow = w.overflow;
    bytes = static_cast<std::uint32_t>(w.bytes);
    w.overflow = false;
    w.bytes = 0;
    return Read::completed;
  }
  if (w.failure) {
    error = w.failure;
    return Read::failed;
  }
  return Read::pending;
}

bool Dir_Watch::probe(int& error) {
  auto& w = *impl_;
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    if (w.lost) {
      error = ENOENT;
      return false;
    }
  }
  struct stat held, now;
  if (::fstat(w.dir.get(), &held) != 0 || ::stat(w.root.c_str(), &now) != 0) {
    error = errno;
    return false;
  }
  if (held.st_dev != now.st_dev || held.st_ino != now.st_ino || held.st_nlink == 0) {
    error = ENOENT;  // the path now names another folder, or none
    return false;
  }
  return true;
}

void Dir_Watch::catch_up() {
  auto& w = *impl_;
  if (!w.reader.joinable()) return;
  std::unique_lock<std::mutex> lock(w.sync_mutex);
  if (w.reader_ended) return;
  const std::uint64_t ticket = ++w.sync_asked;
  const std::uint64_t one = 1;
  if (::write(w.wake.get(), &one, sizeof one) < 0) {
    LOGE << "Failed to wake the change reader of " << orvik::quoted(w.root) << ", err=" << orvik_os::error_text(errno);
    return;
  }
  // The reader only reads a queue that is already there; the bound is for a reader stuck in the
  // kernel, which should not hold the monitor for good.
  if (!w.sync_cv.wait_for(lock, std::chrono::seconds(10),
                          [&w, ticket] { return w.sync_served >= ticket || w.reader_ended; })) {
    LOGW << "The change reader of " << orvik::quoted(w.root) << " did not catch up";
  }
}

std::size_t Dir_Watch::record_bytes(const std::string& name) {
  std::size_t units = 0;
  for (unsigned char c : name)
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  return (12 + 2 * units + 3) & ~std::size_t(3);
}

}  // namespace pelion
