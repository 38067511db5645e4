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
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <blkid/blkid.h>
#include <libudev.h>

#include "orvik_os/files.h"

namespace app_os {

namespace {
void (*g_on_stop)() = nullptr;
extern "C" void stop_signal_handler(int) {
  if (g_on_stop) g_on_stop();
}

// Unescapes the octal escapes (\040 for a blank ...) of /proc/self/mounts fields.
std::string unescape_mount_field(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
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
  g_on_stop = on_stop;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = stop_signal_handler;
  sigemptyset(&sa.sa_mask);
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

bool keeps_birth_for_life(std::int64_t type) noexcept {
  switch (static_cast<std::uint32_t>(type)) {
    case 0xEF53u:      // ext2, ext3, ext4
    case 0x58465342u:  // XFS
    case 0x9123683Eu:  // Btrfs
    case 0xF2F52010u:  // F2FS
    case 0x01021994u:  // tmpfs
    case 0xCA451A4Eu:  // bcachefs
    case 0x2FC12FC1u:  // ZFS
      return true;
    default:
      return false;
  }
}

namespace {

constexpr std::uint32_t OVERLAY_TYPE = 0x794C7630u;
constexpr std::uint32_t FUSE_TYPE = 0x65735546u;
constexpr std::uint32_t SMB_TYPES[] = {0x517Bu, 0xFF534D42u, 0xFE534D42u};

// Whether the comma-separated `options` hold `option` whole.
bool has_option(const std::string& options, const std::string& option) {
  return ("," + options + ",").find("," + option + ",") != std::string::npos;
}

}  // namespace

Identity_Rule identity_rule(std::int64_t type, const std::string& mount_type, const std::string& super_options,
                            bool layers_on_one_file_system, bool xino_by_default) noexcept {
  const auto t = static_cast<std::uint32_t>(type);
  Identity_Rule rule;
  rule.birth = keeps_birth_for_life(type);
  switch (t) {
    // Their statfs id is the device number, which a disk on another port or a volume numbered anew
    // at boot changes.
    case 0x58465342u:  // XFS
    case 0xF2F52010u:  // F2FS
    case 0xE0F5E1E2u:  // EROFS
    case 0x73717368u:  // squashfs
    case 0x9660u:      // ISO 9660
    case 0x15013346u:  // UDF
      rule.name = Identity_Rule::Name::uuid;
      return rule;
    // Likewise, and only the root keeps its inode number across mounts.
    case 0x4D44u:      // FAT
    case 0x2011BAB0u:  // exFAT
      rule.name = Identity_Rule::Name::uuid;
      rule.inode = false;
      return rule;
    case FUSE_TYPE:
      // No id: a block device's file system by its UUID, any other by its source. The daemon may
      // give a folder a new inode number at each look-up.
      rule.name = mount_type == "fuseblk" ? Identity_Rule::Name::uuid : Identity_Rule::Name::source;
      rule.inode = false;
      return rule;
    case OVERLAY_TYPE: {
      // Its id is the upper layer's, or one of its own. On layers of several file systems a folder's
      // inode number lasts only with xino, else it is handed out as folders are looked up.
      const bool xino = has_option(super_options, "xino=on") || has_option(super_options, "xino=auto") ||
                        (xino_by_default && !has_option(super_options, "xino=off"));
      rule.inode = layers_on_one_file_system || xino;
      return rule;
    }
    default:
      break;
  }
  if (is_network_file_system_type(type)) {
    // The server's file id, unless an SMB share is mounted without it.
    rule.name = Identity_Rule::Name::source;
    rule.inode = std::find(std::begin(SMB_TYPES), std::end(SMB_TYPES), t) == std::end(SMB_TYPES) ||
                 !has_option(super_options, "noserverino");
  }
  return rule;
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
    while (ls >> field && field != "-") {
    }
    if (field != "-" || !(ls >> m.type >> m.source)) continue;
    ls >> m.options;
    m.device = static_cast<std::uint64_t>(makedev(major, minor));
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
  return ::poll(&p, 1, 0) != 0;
}

namespace {

// FS_IOC_GETFSUUID (Linux 6.9), which older headers lack.
struct Fs_Uuid {
  std::uint8_t len;
  std::uint8_t uuid[16];
};
constexpr unsigned long GET_FS_UUID = _IOR(0x15, 0, Fs_Uuid);

// A UUID or serial in one form whoever gives it: its hex digits in lower case, nothing else.
std::string uuid_name(const std::string& text) {
  std::string hex;
  for (const char ch : text)
    if (std::isxdigit(static_cast<unsigned char>(ch))) hex.push_back(static_cast<char>(std::tolower(ch)));
  return hex.empty() ? std::string() : "uuid:" + hex;
}

// The kernel's word, asked through the folder held at `fd` (reopened for reading: the same folder).
std::string kernel_file_system_name(int fd) {
  const int rfd = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rfd < 0) return {};
  Fs_Uuid u{};
  const bool ok = ::ioctl(rfd, GET_FS_UUID, &u) == 0 && u.len > 0 && u.len <= sizeof u.uuid;
  ::close(rfd);
  if (!ok) return {};
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t i = 0; i < u.len; ++i) {
    text.push_back(DIGITS[u.uuid[i] >> 4]);
    text.push_back(DIGITS[u.uuid[i] & 0xF]);
  }
  return uuid_name(text);
}

std::string udev_file_system_name(dev_t device) {
  udev* u = ::udev_new();
  if (u == nullptr) return {};
  std::string name;
  if (udev_device* d = ::udev_device_new_from_devnum(u, 'b', device)) {
    if (const char* v = ::udev_device_get_property_value(d, "ID_FS_UUID")) name = uuid_name(v);
    ::udev_device_unref(d);
  }
  ::udev_unref(u);
  return name;
}

std::string blkid_file_system_name(dev_t device) {
  char* devname = ::blkid_devno_to_devname(device);
  if (devname == nullptr) return {};
  std::string name;
  if (blkid_probe pr = ::blkid_new_probe_from_filename(devname)) {
    ::blkid_probe_enable_superblocks(pr, 1);
    ::blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_UUID);
    const char* v = nullptr;
    if (::blkid_do_safeprobe(pr) == 0 && ::blkid_probe_lookup_value(pr, "UUID", &v, nullptr) == 0 && v != nullptr)
      name = uuid_name(v);
    ::blkid_free_probe(pr);
  }
  std::free(devname);
  return name;
}

// The layers an overlay's options name, the upper one first, then the lower ones from the top.
std::vector<std::string> overlay_layers(const std::string& options) {
  std::vector<std::string> layers, lower;
  std::istringstream in(options);
  for (std::string option; std::getline(in, option, ',');) {
    const auto eq = option.find('=');
    const std::string key = option.substr(0, eq), value = eq == std::string::npos ? "" : option.substr(eq + 1);
    if (key == "lowerdir") {
      std::istringstream dirs(value);
      for (std::string dir; std::getline(dirs, dir, ':');) lower.push_back(dir);
    } else if (key == "lowerdir+" || key == "datadir+") {
      lower.push_back(value);
    } else if (key == "upperdir") {
      layers.push_back(value);
    }
  }
  layers.insert(layers.end(), lower.begin(), lower.end());
  return layers;
}

// Whether the layers an overlay's options name (absolute paths only) lie on one file system.
bool layers_on_one_file_system(const std::string& options) {
  const std::vector<std::string> layers = overlay_layers(options);
  std::optional<dev_t> device;
  for (const auto& layer : layers) {
    struct stat st {};
    if (layer.empty() || layer[0] != '/' || ::stat(layer.c_str(), &st) != 0 || (device && *device != st.st_dev))
      return false;
    device = st.st_dev;
  }
  return device.has_value();
}

bool overlay_xino_by_default() {
  std::ifstream in("/sys/module/overlay/parameters/xino_auto");
  char c = 'N';
  return (in >> c) && (c == 'Y' || c == 'y' || c == '1');
}

}  // namespace

std::string device_file_system_name(std::uint64_t device) {
  std::string name = udev_file_system_name(static_cast<dev_t>(device));
  return name.empty() ? blkid_file_system_name(static_cast<dev_t>(device)) : name;
}

namespace {

// An overlay without an id of its own (its options do not say uuid=on) gives its top layer's: the
// upper one, else the topmost lower one. It is named as that layer's file system is, where the
// layer is found here (absolute, and on the file system whose id the overlay gives).
int identity_at(const std::string& path, Folder_Id& out, int depth);

std::string overlay_name(const Mount& overlay, std::uint64_t file_system, int depth) {
  if (has_option(overlay.options, "uuid=on") || depth > 4) return {};
  const std::vector<std::string> layers = overlay_layers(overlay.options);
  Folder_Id top;
  if (layers.empty() || layers.front().empty() || layers.front()[0] != '/' ||
      identity_at(layers.front(), top, depth + 1) != 0 || top.file_system != file_system)
    return {};
  return top.name;
}

int identity_at(const std::string& path, Folder_Id& out, int depth) {
  try {
    // One descriptor for every question; a folder that cannot be read still answers them.
    const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct statx sx {};
    struct statfs fs {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME | STATX_MNT_ID, &sx) != 0 || ::fstatfs(fd, &fs) != 0)
      return errno;
    std::uint64_t id = 0;
    static_assert(sizeof fs.f_fsid == sizeof id);
    std::memcpy(&id, &fs.f_fsid, sizeof id);
    const dev_t device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    out.file_system = id != 0 ? id : static_cast<std::uint64_t>(device);
    // Only those the type alone does not settle look for their mount.
    const auto type = static_cast<std::uint32_t>(fs.f_type);
    std::optional<Mount> mount;
    if (type == FUSE_TYPE || type == OVERLAY_TYPE || is_network_file_system_type(fs.f_type)) {
      for (auto& m : mounts()) {
        if ((sx.stx_mask & STATX_MNT_ID) != 0 ? m.id == sx.stx_mnt_id : m.device == device) {
          mount = std::move(m);
          break;
        }
      }
    }
    const Identity_Rule rule =
        identity_rule(fs.f_type, mount ? mount->type : std::string(), mount ? mount->options : std::string(),
                      type == OVERLAY_TYPE && mount && layers_on_one_file_system(mount->options),
                      type == OVERLAY_TYPE && overlay_xino_by_default());
    out.name.clear();
    switch (rule.name) {
      case Identity_Rule::Name::file_system_id:
        if (type == OVERLAY_TYPE && mount) out.name = overlay_name(*mount, out.file_system, depth);
        break;
      case Identity_Rule::Name::uuid:
        // A FUSE daemon would be asked in the kernel's place: its device answers for it.
        if (type != FUSE_TYPE) out.name = kernel_file_system_name(fd);
        if (out.name.empty()) out.name = device_file_system_name(device);
        break;
      case Identity_Rule::Name::source:
        if (mount) out.name = "source:" + mount->type + ":" + mount->source;
        break;
    }
    out.inode.reset();
    if (rule.inode) out.inode = static_cast<std::uint64_t>(sx.stx_ino);
    out.birth.reset();
    if ((sx.stx_mask & STATX_BTIME) != 0 && rule.birth)
      out.birth = sx.stx_btime.tv_sec * 1'000'000'000LL + sx.stx_btime.tv_nsec;
    return 0;
  } catch (const std::exception&) {
    return ENOMEM;
  }
}

}  // namespace

int folder_identity(const std::string& path, Folder_Id& out) noexcept { return identity_at(path, out, 0); }

std::string resolved_path(const std::string& path, int& err) {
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
  for (const auto& m : table)
    if (m.target == path) return true;
  if (path == "/") return true;
  struct stat self {}, parent {};
  if (::lstat(path.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) return false;
  const size_t slash = path.rfind('/');
  const std::string up = slash == 0 ? std::string("/") : path.substr(0, slash);
  if (::stat(up.c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev;
}

namespace {

struct Walk_Frame {
  DIR* dir = nullptr;
  std::string path;
  bool keep = false;  // something below stays, so this folder stays too
};

void note_failure(Tree_Removal& out, int err, const std::string& item) {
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
    int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!d) {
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
    errno = 0;
    dirent* e = ::readdir(top.dir);
    if (!e) {
      if (errno != 0) {
        note_failure(out, errno, top.path);
        top.keep = true;
      }
      const bool keep = top.keep;
      const std::string done = top.path;
      ::closedir(top.dir);
      stack.pop_back();
      if (keep) {
        if (!stack.empty()) stack.back().keep = true;
        continue;
      }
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
      if (cst.st_dev != device || listed_mount(table, child)) {
        out.kept.push_back(child);
        top.keep = true;
        continue;
      }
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
  std::string f = folder;
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  return ::open(f.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

int read_file_in(const std::string& folder, const std::string& name, std::string& out) {
  const int dir = open_folder_nofollow(folder);
  if (dir < 0) return errno;
  const int fd = orvik_os::open_regular_for_read_at(dir, name);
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

bool walk_up(int dir_fd, const std::function<bool(const File_Id&)>& visit) {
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
    p += n;
    left -= static_cast<size_t>(n);
  }
}

long long write_whole_file_nofollow(const std::string& path, const std::string& data, bool& open_failed, int& err) {
  open_failed = false;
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
