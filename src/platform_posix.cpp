/*
 * Implements the operating-system seam with direct POSIX and Linux calls, turning errno into
 * return values or an err argument. Folder work goes through open descriptors and the *at calls,
 * so a name is looked up in the folder already opened and not along its whole path again. The
 * mount list read by mounts() is handed by callers to is_mount_point and remove_tree, which use it
 * beside device numbers to find borders between file systems. State that outlives a call is small:
 * the stop callback, the watched mount table and the descriptor of a lock file.
 */
#include "platform.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <limits.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "orvik_os/files.h"

namespace app_os {

namespace {
// A signal handler receives no user argument, so the callback reaches it through this global; null
// means that signals are swallowed.
void (*g_on_stop)() = nullptr;
extern "C" void stop_signal_handler(int) {
  if (g_on_stop) g_on_stop();
}

// Unescapes the octal escapes (\040 for a blank ...) of /proc/self/mounts fields.
std::string unescape_mount_field(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // All three octal digits must be present, otherwise the backslash is copied as it stands. For
    // \040 the sum is 0 * 64 + 4 * 8 + 0 = 32, a blank.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7' && s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' &&
        s[i + 3] <= '7') {
      out.push_back(static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}
}  // namespace

void clear_locale_environment() noexcept {
  ::unsetenv("LC_ALL");
  ::unsetenv("LANG");
  ::unsetenv("LC_CTYPE");
}

void ignore_broken_pipe() noexcept {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

void install_stop_signals(void (*on_stop)()) noexcept {
  // Stored before the handlers are installed, so a signal that arrives at once already finds the
  // callback.
  g_on_stop = on_stop;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = stop_signal_handler;
  sigemptyset(&sa.sa_mask);
  // With SA_RESTART, restartable system calls resume after the handler instead of failing with
  // EINTR.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

std::string executable_path(int& err) {
  std::string buf(PATH_MAX + 1, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) {
    err = errno;
    return {};
  }
  // readlink writes no terminator, so its count gives the length of the text.
  buf.resize(static_cast<size_t>(n));
  err = 0;
  return buf;
}

int change_directory(const std::string& path) noexcept { return ::chdir(path.c_str()) == 0 ? 0 : errno; }

std::string current_directory(int& err) {
  std::string buf(PATH_MAX + 1, '\0');
  if (!::getcwd(buf.data(), buf.size())) {
    err = errno;
    return {};
  }
  buf.resize(std::strlen(buf.c_str()));
  err = 0;
  return buf;
}

bool host_name(std::string& out, int& err) {
  char buf[128] = {};
  // The zeroed buffer keeps its last byte out of the call, so the name stays terminated even when
  // it is cut short.
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    err = errno;
    return false;
  }
  out = buf;
  err = 0;
  return true;
}

std::string home_directory() {
  std::string h = env("HOME");
  if (!h.empty() && h[0] == '/') return h;
  struct passwd pw;
  struct passwd* res = nullptr;
  char buf[4096];
  // A user without an entry gives 0 with a null result, so both are tested. The entry's strings
  // point into buf and are copied into the returned string before buf goes away.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir && res->pw_dir[0] == '/')
    return res->pw_dir;
  return {};
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool file_system_type(const std::string& path, std::int64_t& type, int& err) noexcept {
  struct statfs st;
  if (::statfs(path.c_str(), &st) != 0) {
    err = errno;
    return false;
  }
  type = static_cast<std::int64_t>(st.f_type);
  err = 0;
  return true;
}

bool is_network_file_system_type(std::int64_t type) noexcept {
  // Comparing the low 32 bits makes a magic with its top bit set, such as 0xFF534D42, match even
  // if it arrived sign-extended as a negative 64-bit number.
  switch (static_cast<std::uint32_t>(type)) {
    case 0x6969u:      // NFS
    case 0x517Bu:      // SMB
    case 0xFF534D42u:  // CIFS
    case 0xFE534D42u:  // SMB2
    case 0x564Cu:      // NCP
    case 0x73757245u:  // CODA
    case 0x5346414Fu:  // AFS
    case 0x6B414653u:  // kAFS
    case 0x01021997u:  // 9P
    case 0x00C36400u:  // CEPH
    case 0x47504653u:  // GPFS
      return true;
    default:
      return false;
  }
}

std::vector<Mount> mounts() {
  std::vector<Mount> out;
  // id parent major:minor root mount-point options [optional fields...] - type source super-options
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    Mount m;
    std::string device, root, options, field;
    unsigned major = 0, minor = 0;
    char colon = 0;
    if (!(ls >> m.id >> m.parent >> device >> root >> m.target >> options)) continue;
    std::istringstream ds(device);
    if (!(ds >> major >> colon >> minor) || colon != ':') continue;
    // The number of optional fields varies from line to line, so they are skipped up to the lone
    // "-". If the line ends first, the test below drops it.
    while (ls >> field && field != "-") {
    }
    if (field != "-" || !(ls >> m.type >> m.source)) continue;
    ls >> m.options;
    m.device = static_cast<std::uint64_t>(makedev(major, minor));
    // Unescaping comes after the split: a decoded blank inside a folder name would otherwise break
    // the field in two.
    m.source = unescape_mount_field(m.source);
    m.target = unescape_mount_field(m.target);
    m.options = unescape_mount_field(m.options);
    out.push_back(std::move(m));
  }
  return out;
}

bool is_folder_or_unseen(const std::string& path) noexcept {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode);
}

// The kernel marks the mount table's descriptor with POLLPRI (and POLLERR) once per change of the
// mount namespace; the poll itself takes the mark.
Mount_Table_Watch::Mount_Table_Watch() : table_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {}

bool Mount_Table_Watch::changed() noexcept {
  if (table_.is_invalid()) return true;
  pollfd p{table_.get(), POLLPRI, 0};
  // A timeout of 0 makes this a pure query. A failed poll gives -1 and so also counts as a change,
  // which makes the caller look again rather than miss one.
  return ::poll(&p, 1, 0) != 0;
}

std::string resolved_path(const std::string& path, int& err) {
  // Given a null buffer, realpath allocates the result itself, which has to be freed after
  // copying.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    err = errno;
    return {};
  }
  std::string out(resolved);
  std::free(resolved);
  return out;
}

bool is_mount_point(const std::string& path, const std::vector<Mount>& table) {
  // The table comes first because a bind mount within one file system has the same device as its
  // parent, and the device comparison below cannot see it.
  for (const auto& m : table)
    if (m.target == path) return true;
  if (path == "/") return true;
  struct stat self {}, parent {};
  if (::lstat(path.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) return false;
  const size_t slash = path.rfind('/');
  // For "/data" the slash is at 0 and the parent is "/"; for "/data/x" it is "/data".
  const std::string up = slash == 0 ? std::string("/") : path.substr(0, slash);
  if (::stat(up.c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev;
}

namespace {

// One open folder on the way from the start to the current place; its stream is closed when the
// folder has been read to its end.
struct Walk_Frame {
  DIR* dir = nullptr;
  std::string path;
  bool keep = false;  // something below stays, so this folder stays too
};

void note_failure(Tree_Removal& out, int err, const std::string& item) {
  // Later failures leave the first one in place, while the walk goes on with the remaining items.
  if (out.error != 0) return;
  out.error = err;
  out.failed = item;
}

bool listed_mount(const std::vector<Mount>& table, const std::string& path) {
  for (const auto& m : table)
    if (m.target == path) return true;
  return false;
}

}  // namespace

// Works depth first with an explicit stack: a folder is pushed when met, its entries are removed
// while it is on top, and it is removed itself once it is read to its end and nothing in it had to
// stay. Each level of depth holds one open descriptor. An item that vanishes meanwhile (ENOENT)
// counts neither as removed nor as a failure.
void remove_tree(const std::string& path, const std::vector<Mount>& table, Tree_Removal& out) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) note_failure(out, errno, path);
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) == 0)
      ++out.removed;
    else if (errno != ENOENT)
      note_failure(out, errno, path);
    return;
  }
  const dev_t device = st.st_dev;
  std::vector<Walk_Frame> stack;
  auto open_folder = [&](int at, const char* name, const std::string& full) -> bool {
    // O_NOFOLLOW makes the open fail if the folder was replaced by a link after it was examined,
    // so the walk does not leave the tree that way.
    int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!d) {
      // The failure is noted before the close, which could overwrite errno.
      note_failure(out, errno, full);
      if (fd >= 0) ::close(fd);
      return false;
    }
    stack.push_back(Walk_Frame{d, full, false});
    return true;
  };
  if (!open_folder(AT_FDCWD, path.c_str(), path)) return;
  while (!stack.empty()) {
    Walk_Frame& top = stack.back();
    const int dir_fd = ::dirfd(top.dir);
    // readdir returns null both at the end and on an error; a cleared errno tells the two apart.
    errno = 0;
    dirent* e = ::readdir(top.dir);
    if (!e) {
      if (errno != 0) {
        note_failure(out, errno, top.path);
        top.keep = true;
      }
      // Both values are copied because pop_back destroys the frame that top refers to.
      const bool keep = top.keep;
      const std::string done = top.path;
      ::closedir(top.dir);
      stack.pop_back();
      if (keep) {
        // The mark moves up one level at a time: if /a/b/c stays, /a/b is marked, then /a, and
        // neither is tried for removal.
        if (!stack.empty()) stack.back().keep = true;
        continue;
      }
      // A nested folder is removed by its bare name through the parent's descriptor; the starting
      // folder has no parent on the stack and uses its full path.
      const int at = stack.empty() ? AT_FDCWD : ::dirfd(stack.back().dir);
      const std::string name = stack.empty() ? done : done.substr(done.rfind('/') + 1);
      if (::unlinkat(at, name.c_str(), AT_REMOVEDIR) == 0) {
        ++out.removed;
      } else if (errno != ENOENT) {
        note_failure(out, errno, done);
        if (!stack.empty()) stack.back().keep = true;
      }
      continue;
    }
    const char* name = e->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    const std::string child = top.path == "/" ? "/" + std::string(name) : top.path + "/" + name;
    struct stat cst {};
    if (::fstatat(dir_fd, name, &cst, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) {
        note_failure(out, errno, child);
        top.keep = true;
      }
      continue;
    }
    if (S_ISDIR(cst.st_mode)) {
      // The device number finds other file systems, and the table finds mounts of the same one,
      // such as a bind mount whose content would otherwise be deleted through it.
      if (cst.st_dev != device || listed_mount(table, child)) {
        out.kept.push_back(child);
        top.keep = true;
        continue;
      }
      // A successful open pushes a frame and may move the stack's storage, leaving top dangling.
      // It is used afterwards just when the open failed and nothing was pushed.
      if (!open_folder(dir_fd, name, child)) top.keep = true;
      continue;
    }
    if (::unlinkat(dir_fd, name, 0) == 0) {
      ++out.removed;
    } else if (errno != ENOENT) {
      note_failure(out, errno, child);
      top.keep = true;
    }
  }
}

namespace {

// The folder opened for *at calls, or -1 with errno.
int open_folder_nofollow(const std::string& folder) {
  // Trailing slashes must go first: "LINK/" makes the system resolve the link in spite of
  // O_NOFOLLOW.
  std::string f = folder;
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  return ::open(f.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

int read_file_in(const std::string& folder, const std::string& name, std::string& out) {
  const int dir = open_folder_nofollow(folder);
  if (dir < 0) return errno;
  const int fd = orvik_os::open_regular_for_read_at(dir, name);
  // Saved here because closing the folder may change errno before it is tested.
  const int open_err = errno;
  ::close(dir);
  if (fd < 0) return open_err;
  out.clear();
  char buf[4096];
  int err = 0;
  for (;;) {
    const std::int64_t n = orvik_os::read_all(fd, buf, sizeof buf);
    if (n < 0) {
      err = errno;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
    // A short count is taken as the end of the file. A file of exactly 4096 bytes needs a second
    // read, which gives 0. After an error, out keeps what was read so far.
    if (n < static_cast<std::int64_t>(sizeof buf)) break;
  }
  ::close(fd);
  return err;
}

int write_file_in(const std::string& folder, const std::string& name, const std::string& data) {
  const int dir = open_folder_nofollow(folder);
  if (dir < 0) return errno;
  const int fd = orvik_os::open_regular_for_write_at(dir, name, true);
  const int open_err = errno;
  ::close(dir);
  if (fd < 0) return open_err;
  int err = orvik_os::write_all(fd, data.data(), data.size()) < 0 ? errno : 0;
  // Some file systems report a failed write no earlier than at close, so its result counts too,
  // but an earlier write error has precedence.
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

int remove_file_in(const std::string& folder, const std::string& name) {
  const int dir = open_folder_nofollow(folder);
  if (dir < 0) return errno;
  const int rc = ::unlinkat(dir, name.c_str(), 0);
  const int err = rc == 0 ? 0 : errno;
  ::close(dir);
  return err;
}

bool identity_of(const std::string& path, File_Id& out) noexcept {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  out = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return true;
}

int identity_no_follow(const std::string& path, File_Id& out, bool& directory) noexcept {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno;
  out = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  directory = S_ISDIR(st.st_mode);
  return 0;
}

// True means that the walk ended properly, either because visit stopped it or because the root was
// passed. A visitor that searches for something must therefore record its own finding.
bool walk_up(int dir_fd, const std::function<bool(const File_Id&)>& visit) {
  // The walk closes each descriptor as it climbs, so it works on a duplicate and leaves the
  // caller's open.
  int fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  for (;;) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) break;
    const File_Id id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    if (visit(id)) {
      ::close(fd);
      return true;
    }
    // O_PATH needs no read permission on the parent, so folders that may be crossed but not listed
    // do not stop the walk.
    const int up = ::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (up < 0) break;
    struct stat ust {};
    if (::fstat(up, &ust) != 0) {
      ::close(up);
      break;
    }
    ::close(fd);
    fd = up;
    if (ust.st_dev == st.st_dev && ust.st_ino == st.st_ino) {
      ::close(fd);
      return true;  // the root: its ".." is itself
    }
  }
  const int err = errno;
  ::close(fd);
  errno = err;
  return false;
}

bool walk_up(const std::string& path, const std::function<bool(const File_Id&)>& visit) {
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = walk_up(fd, visit);
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

int hold_lock_file(const std::string& folder, const std::string& name) {
  const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno;
  const int fd = orvik_os::open_regular_for_write_at(dir, name, false);
  const int open_err = errno;
  ::close(dir);
  if (fd < 0) return open_err;
  int rc;
  // The lock belongs to this one opening of the file, so a second call for the same file in this
  // process gets EWOULDBLOCK as well.
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  return 0;  // the descriptor stays open, and the lock held, until the process ends
}

void write_stderr(const std::string& text) noexcept {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // write may take just part of the text; the rest is sent in the next round.
    p += n;
    left -= static_cast<size_t>(n);
  }
}

long long write_whole_file_nofollow(const std::string& path, const std::string& data, bool& open_failed, int& err) {
  open_failed = false;
  // O_NONBLOCK keeps the open from waiting on a FIFO without a reader: it fails with ENXIO
  // instead.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) {
    err = errno;
    open_failed = true;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    err = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(fd);
    open_failed = true;
    return -1;
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      ::close(fd);
      // The file has been truncated by now, so a failure here leaves it with the bytes written up
      // to this point.
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  err = 0;
  if (::close(fd) != 0) {
    err = errno;
    return -1;
  }
  return static_cast<long long>(done);
}

}  // namespace app_os
