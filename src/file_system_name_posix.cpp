#include "file_system_name.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <blkid/blkid.h>
#include <libudev.h>

#include "orvik_os/handle.h"
#include "platform.h"

namespace app_os {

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
constexpr std::uint32_t AUTOFS_TYPE = 0x0187u;
constexpr std::uint32_t SMB_TYPES[] = {0x517Bu, 0xFF534D42u, 0xFE534D42u};
constexpr std::string_view MOUNT_NAME = "mount:";

// Whether the comma-separated `options` hold `option` whole.
bool has_option(const std::string& options, const std::string& option) {
  return ("," + options + ",").find("," + option + ",") != std::string::npos;
}

}  // namespace

bool names_a_mount_only(const std::string& name) noexcept { return std::string_view(name).starts_with(MOUNT_NAME); }

Identity_Rule identity_rule(std::int64_t type, const std::string& mount_type, const std::string& super_options,
                            bool layers_on_one_file_system, bool xino_by_default, bool own_id) noexcept {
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
      // No id: a block device's file system by its UUID, any other by what its source names. The
      // daemon may give a folder a new inode number at each look-up.
      rule.name = mount_type == "fuseblk" ? Identity_Rule::Name::uuid : Identity_Rule::Name::fuse_source;
      rule.inode = false;
      return rule;
    case OVERLAY_TYPE: {
      // Its id is the upper layer's, or one of its own. On layers of several file systems a folder's
      // inode number lasts only with xino, else it is handed out as folders are looked up.
      const bool xino = has_option(super_options, "xino=on") || has_option(super_options, "xino=auto") ||
                        (xino_by_default && !has_option(super_options, "xino=off"));
      rule.inode = layers_on_one_file_system || xino;
      // The kernel shows `uuid=on` only at the first mount of an upper layer; later mounts keep the
      // id stored with it and show nothing: whether the id is its own is told by the id itself.
      if (!own_id) rule.name = Identity_Rule::Name::top_layer;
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

// The kernel's word, asked through the folder or file held at `fd` (reopened for reading: the same
// item, never waited on).
std::string kernel_file_system_name(int fd, bool folder) {
  const orvik_os::Handle rfd(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                                   O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (folder ? O_DIRECTORY : 0)));
  Fs_Uuid u{};
  if (rfd.is_invalid() || ::ioctl(rfd.get(), GET_FS_UUID, &u) != 0 || u.len == 0 || u.len > sizeof u.uuid) return {};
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

// The UUID or serial of the one file system the probe `pr`, set on a device or image, finds there;
// empty where it finds none that libblkid knows, or more than one. The probe is freed.
std::string probed_uuid(blkid_probe pr) {
  if (pr == nullptr) return {};
  std::string name;
  const char* v = nullptr;
  ::blkid_probe_enable_superblocks(pr, 1);
  ::blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_UUID);
  if (::blkid_do_safeprobe(pr) == 0 && ::blkid_probe_lookup_value(pr, "UUID", &v, nullptr) == 0 && v != nullptr)
    name = uuid_name(v);
  ::blkid_free_probe(pr);
  return name;
}

std::string blkid_file_system_name(dev_t device) {
  char* devname = ::blkid_devno_to_devname(device);
  if (devname == nullptr) return {};
  std::string name = probed_uuid(::blkid_new_probe_from_filename(devname));
  std::free(devname);
  return name;
}

// The file system in the image file or block device held open (O_PATH) at `fd`: its UUID or serial
// as libblkid reads it from that very item, reopened for reading (never its path again); empty
// where it holds none that libblkid knows, or more than one.
std::string probed_file_system_name(int fd) {
  const orvik_os::Handle rfd(
      ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (rfd.is_invalid()) return {};
  blkid_probe pr = ::blkid_new_probe();
  if (pr != nullptr && ::blkid_probe_set_device(pr, rfd.get(), 0, 0) != 0) {
    ::blkid_free_probe(pr);
    return {};
  }
  return probed_uuid(pr);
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

Fuse_Source fuse_source_form(const std::string& source) noexcept {
  if (!source.empty() && source[0] == '/') return Fuse_Source::local;
  // host:path, user@host:path, remote:path, scheme://host/path: something before the first colon
  // that is no path of its own.
  const auto colon = source.find(':');
  if (colon == std::string::npos || colon == 0) return Fuse_Source::nothing;
  const auto head = std::string_view(source).substr(0, colon);
  const bool word = std::none_of(head.begin(), head.end(), [](char ch) {
    return ch == '/' || std::isspace(static_cast<unsigned char>(ch)) != 0;
  });
  return word ? Fuse_Source::network : Fuse_Source::nothing;
}

bool waits_on_another_type(const std::string& mount_type) noexcept {
  // FUSE daemons (and virtiofs, a FUSE file system served by the host), the automounter's daemon,
  // and servers over the network.
  if (mount_type == "fuse" || mount_type == "fuseblk" || mount_type.rfind("fuse.", 0) == 0 ||
      mount_type == "virtiofs" || mount_type == "autofs")
    return true;
  static constexpr std::string_view NETWORK[] = {"nfs",   "nfs4",  "cifs",   "smb3",      "smbfs",   "ncpfs",
                                                 "ncp",   "coda",  "afs",    "9p",        "ceph",    "gpfs",
                                                 "lustre", "glusterfs", "orangefs", "pvfs2", "beegfs", "davfs"};
  return std::find(std::begin(NETWORK), std::end(NETWORK), mount_type) != std::end(NETWORK);
}

namespace {

std::atomic<bool> g_unique_mount_ids{true};

// How far names lead through layers and sources to another file system (an overlay on an overlay, a
// FUSE file system of an image on another): no further.
constexpr int MAX_DEPTH = 4;

using Table = std::vector<Mount>;

Table mounts_with_root();

// The mount table, read once for one reading of a name, and only where it is needed.
class Lazy_Table {
public:
  const Table& get() {
    if (!table_) table_ = mounts_with_root();
    return *table_;
  }

private:
  std::optional<Table> table_;
};

// The components of an absolute path; false where it is not absolute or holds "." or "..", which
// the table cannot follow.
bool components(const std::string& path, std::vector<std::string>& out) {
  out.clear();
  if (path.empty() || path[0] != '/') return false;
  std::istringstream in(path);
  for (std::string part; std::getline(in, part, '/');) {
    if (part == "." || part == "..") return false;
    if (!part.empty()) out.push_back(std::move(part));
  }
  return true;
}

const Mount* mount_by_id(const Table& table, std::uint64_t id) {
  const auto it = std::find_if(table.begin(), table.end(), [id](const Mount& m) { return m.id == id; });
  return it == table.end() ? nullptr : &*it;
}

// The mount seen at `target` when reached on the mount `parent`: of those stacked there, the
// topmost. None where nothing is mounted there.
const Mount* mount_at(const Table& table, const std::string& target, std::uint64_t parent) {
  const Mount* found = nullptr;
  for (const auto& m : table)
    if (m.target == target && m.parent == parent) found = &m;
  for (std::size_t n = 0; found != nullptr && n < table.size(); ++n) {
    const auto above = std::find_if(table.begin(), table.end(), [&](const Mount& m) {
      return m.target == target && m.parent == found->id && m.id != found->id;
    });
    if (above == table.end()) break;
    found = &*above;
  }
  return found;
}

// The root as the table shows it: the topmost mount at "/".
const Mount* root_mount(const Table& table) {
  const Mount* root = nullptr;
  for (const auto& m : table)
    if (m.target == "/" && std::none_of(table.begin(), table.end(), [&m](const Mount& o) {
          return o.target == "/" && o.parent == m.id && o.id != m.id;
        }))
      root = &m;
  return root;
}

bool path_waits(const std::string& path, const Table& table, int depth);

// Whether anything read from the mount may wait on another process or machine: its type, or for an
// overlay any of its layers (one named by a relative path, or none known, cannot be told).
bool mount_waits(const Mount& mount, const Table& table, int depth) {
  if (waits_on_another_type(mount.type)) return true;
  if (mount.type != "overlay") return false;
  const std::vector<std::string> layers = overlay_layers(mount.options);
  if (depth >= MAX_DEPTH || layers.empty()) return true;
  for (const auto& layer : layers)
    if (path_waits(layer, table, depth + 1)) return true;
  return false;
}

bool path_waits(const std::string& path, const Table& table, int depth) {
  std::vector<std::string> parts;
  const Mount* on = root_mount(table);
  if (!components(path, parts) || on == nullptr || mount_waits(*on, table, depth)) return true;
  std::string prefix;
  for (const auto& part : parts) {
    prefix += "/" + part;
    if (const Mount* m = mount_at(table, prefix, on->id)) {
      on = m;
      if (mount_waits(*on, table, depth)) return true;
    }
  }
  return false;
}

// Whether a file system of this statfs type may wait on another process or machine (as
// waits_on_another_type), or is an overlay, whose layers it does not tell.
bool waits_by_statfs_type(std::int64_t type) {
  const auto t = static_cast<std::uint32_t>(type);
  return t == FUSE_TYPE || t == OVERLAY_TYPE || t == AUTOFS_TYPE || is_network_file_system_type(type);
}

// The mount an open descriptor lies on, as the kernel tells it in the descriptor's own record
// (/proc/self/fdinfo): nothing is asked of the file system itself.
std::optional<std::uint64_t> fd_mount_id(int fd) {
  const orvik_os::Handle info(::open(("/proc/self/fdinfo/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC));
  if (info.is_invalid()) return std::nullopt;
  char text[512];
  const ssize_t n = ::read(info.get(), text, sizeof text - 1);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  const char* at = std::strstr(text, "\nmnt_id:");
  if (at == nullptr) return std::nullopt;
  char* end = nullptr;
  const unsigned long long id = std::strtoull(at + 8, &end, 10);
  if (end == at + 8) return std::nullopt;
  return static_cast<std::uint64_t>(id);
}

// statmount (Linux 6.8), which older headers lack: its number (the same on every architecture but
// alpha), and the parts of its request and answer read here.
constexpr long STATMOUNT_CALL = 457;
constexpr unsigned STATX_UNIQUE_MOUNT_ID = 0x4000;  // STATX_MNT_ID_UNIQUE
constexpr std::uint64_t STATMOUNT_FS_TYPE = 0x20;
struct Mount_Id_Request {
  std::uint32_t size = sizeof(Mount_Id_Request);
  std::uint32_t spare = 0;
  std::uint64_t mnt_id = 0;
  std::uint64_t param = 0;
};
struct Mount_Status {
  std::uint32_t size;  // written, with the strings
  std::uint32_t spare1;
  std::uint64_t mask;
  std::uint32_t sb_dev_major, sb_dev_minor;
  std::uint64_t sb_magic;
  std::uint32_t sb_flags;
  std::uint32_t fs_type;  // where its string starts in `str`
  std::uint64_t mnt_id, mnt_parent_id;
  std::uint32_t mnt_id_old, mnt_parent_id_old;
  std::uint64_t mnt_attr, mnt_propagation, mnt_peer_group, mnt_master, propagate_from;
  std::uint32_t mnt_root, mnt_point;
  std::uint64_t spare2[50];
  char str[256];
};
static_assert(offsetof(Mount_Status, str) == 512);

// The type of the mount the descriptor lies on, as the kernel keeps it with the mount (statmount):
// nothing is asked of the file system. Empty where the kernel does not tell (before Linux 6.8, or
// the mount lies outside the root and the process may not look at such mounts).
std::string kernel_mount_type(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_UNIQUE_MOUNT_ID, &sx) != 0 ||
      (sx.stx_mask & STATX_UNIQUE_MOUNT_ID) == 0)
    return {};
  Mount_Id_Request request;
  request.mnt_id = sx.stx_mnt_id;
  request.param = STATMOUNT_FS_TYPE;
  Mount_Status status{};
  if (::syscall(STATMOUNT_CALL, &request, &status, sizeof status, 0) != 0 || (status.mask & STATMOUNT_FS_TYPE) == 0)
    return {};
  if (status.size <= offsetof(Mount_Status, str)) return {};
  const std::size_t written = std::min<std::size_t>(status.size, sizeof status) - offsetof(Mount_Status, str);
  if (status.fs_type >= written) return {};
  return std::string(status.str + status.fs_type, ::strnlen(status.str + status.fs_type, written - status.fs_type));
}

// The mount the process's root lies on where the table lists none for it: the root of a chroot into
// a folder that is no mount point of its own (the table shows no mount whose mount point lies outside
// the root). Judged by its type, as the kernel keeps it with the mount, else as the root's file
// system, held open, gives it (statfs); its options, and so an overlay's layers, are not known.
// Nothing where it may wait on another.
std::optional<Mount> unlisted_root(int root, std::uint64_t id) {
  Mount m;
  m.id = id;
  m.target = "/";
  m.type = kernel_mount_type(root);
  struct statfs fs {};
  if (m.type.empty() ? ::fstatfs(root, &fs) != 0 || waits_by_statfs_type(fs.f_type) : mount_waits(m, {}, 0))
    return std::nullopt;
  struct stat st {};
  if (::fstat(root, &st) == 0) m.device = static_cast<std::uint64_t>(st.st_dev);
  return m;
}

// The mount table, with the mount the root lies on where it lists none for it and it does not wait
// (unlisted_root).
Table mounts_with_root() {
  Table table = mounts();
  if (root_mount(table) != nullptr) return table;
  const orvik_os::Handle root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  const auto id = root.is_invalid() ? std::nullopt : fd_mount_id(root.get());
  if (id && mount_by_id(table, *id) == nullptr)
    if (auto m = unlisted_root(root.get(), *id)) table.push_back(std::move(*m));
  return table;
}

// `rel` opened (O_PATH) below the folder `dir` following no link; within the folder's mount only,
// or (`cross`) into what is mounted at `rel`.
int open_below(int dir, const std::string& rel, bool cross) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | (cross ? 0 : RESOLVE_NO_XDEV);
  return static_cast<int>(::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how));
}

// The item at the absolute `path`, opened (O_PATH) without a call into a file system that may wait
// on another: each mount on the way is known from the table and judged before anything is looked up
// on it, each step stays on the mount it is judged on (or is found to be the one mounted there), and
// no link is followed, so nothing is reached through a path not checked. -1 where it cannot be
// reached so; `on` gets the mount it lies on.
int open_without_waiting(const std::string& path, const Table& table, int depth, const Mount*& on) {
  on = nullptr;
  std::vector<std::string> parts;
  // EWOULDBLOCK where the way cannot be told, or would go through a file system that may wait.
  const auto cannot_tell = [] {
    errno = EWOULDBLOCK;
    return -1;
  };
  if (!components(path, parts)) return cannot_tell();
  orvik_os::Handle fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.is_invalid()) return -1;
  const auto root_id = fd_mount_id(fd.get());
  const Mount* here = root_id ? mount_by_id(table, *root_id) : nullptr;
  if (here == nullptr || mount_waits(*here, table, depth)) return cannot_tell();
  const auto step = [&fd](const std::string& rel, bool cross) {
    orvik_os::Handle next(open_below(fd.get(), rel, cross));
    if (next.is_invalid()) return false;
    fd = std::move(next);
    return true;
  };
  std::string prefix, run;  // run: the components left to open, all on `here`
  for (const auto& part : parts) {
    prefix += "/" + part;
    const Mount* m = mount_at(table, prefix, here->id);
    if (m == nullptr) {
      run += (run.empty() ? "" : "/") + part;
      continue;
    }
    if (mount_waits(*m, table, depth)) return cannot_tell();
    if ((!run.empty() && !step(run, false)) || !step(part, true)) return errno == EXDEV ? cannot_tell() : -1;
    run.clear();
    if (fd_mount_id(fd.get()) != m->id) return cannot_tell();  // the table changed meanwhile
    here = m;
  }
  if (!run.empty() && !step(run, false)) return errno == EXDEV ? cannot_tell() : -1;  // a mount the table lacks
  on = here;
  return fd.release();
}

// This boot's id: mount numbers are handed out anew at each boot.
const std::string& boot_id() {
  static const std::string id = [] {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string text;
    in >> text;
    return text;
  }();
  return id;
}

// A file system that nothing lasting names is a file system of its own at each mount: named by the
// mount itself. The kernel numbers mounts for good from Linux 6.8; before, a FUSE mount's connection
// folder in the FUSE control file system is made anew for each mount, with an inode number not
// handed out again. Else only the mount's and device's numbers are left, which the kernel hands out
// again once they are free: such a name does not tell a mount from a later one.
std::string mount_name(int fd, const Mount& mount, dev_t device, bool fuse, bool& distinct) {
  distinct = false;
  if (boot_id().empty()) return {};
  const std::string head = std::string(MOUNT_NAME) + boot_id() + ":";
  constexpr unsigned MNT_ID_UNIQUE = 0x4000;  // STATX_MNT_ID_UNIQUE, which older headers lack
  struct statx sx {};
  if (g_unique_mount_ids.load() && ::statx(fd, "", AT_EMPTY_PATH, MNT_ID_UNIQUE, &sx) == 0 &&
      (sx.stx_mask & MNT_ID_UNIQUE) != 0) {
    distinct = true;
    return head + std::to_string(sx.stx_mnt_id);
  }
  struct stat conn {};
  // The control file system names a connection by the kernel's own form of the device number.
  const auto kernel_dev = (static_cast<std::uint64_t>(major(device)) << 20) | minor(device);
  if (fuse && ::lstat(("/sys/fs/fuse/connections/" + std::to_string(kernel_dev)).c_str(), &conn) == 0 &&
      S_ISDIR(conn.st_mode)) {
    distinct = true;
    return head + "connection:" + std::to_string(conn.st_ino) + ":" + std::to_string(conn.st_ctim.tv_sec) + "." +
           std::to_string(conn.st_ctim.tv_nsec);
  }
  return head + std::to_string(mount.id) + ":" + std::to_string(static_cast<std::uint64_t>(device));
}

int read_identity(int fd, bool folder, Folder_Id& out, int depth, Lazy_Table& table);

// What an item's identity says, whole: its file system and, where kept, its inode number and birth.
std::string item_text(const Folder_Id& id) {
  std::ostringstream text;
  if (id.name.empty())
    text << "fsid=" << std::hex << id.file_system << std::dec;
  else
    text << id.name;
  text << ";ino=";
  if (id.inode) text << *id.inode;
  text << ";birth=";
  if (id.birth) text << *id.birth;
  return text.str();
}

// The item `path` names (a mount's source or layer), looked at from outside the mount `within` and
// without waiting (open_without_waiting): never the mount itself (a FUSE file system mounted over its
// own source, a layer found below its overlay). -1 where it cannot be found so; `sx` gets its type
// and device.
int open_outside(const std::string& path, const Mount& within, dev_t within_device, Lazy_Table& table, int depth,
                 struct statx& sx) {
  const Mount* on = nullptr;
  orvik_os::Handle fd(open_without_waiting(path, table.get(), depth, on));
  if (fd.is_invalid() || on->id == within.id || ::statx(fd.get(), "", AT_EMPTY_PATH, STATX_TYPE, &sx) != 0 ||
      makedev(sx.stx_dev_major, sx.stx_dev_minor) == within_device)
    return -1;
  return fd.release();
}

// A folder open at `fd` named by its own identity, behind `head`: only where its file system tells
// itself from every other of its kind and keeps the folder's inode number (and its birth time, where
// it keeps one), so that the name is the folder's alone and for its whole life. Empty where not, or
// where (`file_system` given) it lies on another file system.
std::string folder_name(const std::string& head, int fd, int depth, Lazy_Table& table,
                        const std::uint64_t* file_system = nullptr) {
  Folder_Id id;
  if (fd < 0 || depth >= MAX_DEPTH || read_identity(fd, true, id, depth + 1, table) != 0 || !id.distinct ||
      !id.inode || (file_system != nullptr && id.file_system != *file_system))
    return {};
  return head + item_text(id);
}

// Whether the block device is a loop device over a file that lies (as the table shows its path) on a
// file system that may wait on another: nothing of it is read then.
bool device_waits(dev_t device, Lazy_Table& table, int depth) {
  std::ifstream in("/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)) +
                   "/loop/backing_file");
  std::string file;
  if (!in || !std::getline(in, file)) return false;  // no loop device, or none attached
  constexpr std::string_view DELETED = " (deleted)";
  if (file.size() > DELETED.size() && file.compare(file.size() - DELETED.size(), DELETED.size(), DELETED) == 0)
    file.resize(file.size() - DELETED.size());
  return path_waits(file, table.get(), depth + 1);
}

// A FUSE file system by what its source names, where each part of that lasts and tells it apart: a
// block device or an image by the UUID or serial of the file system in it, a local folder (bindfs,
// gocryptfs) by its own identity where its file system keeps one for it, a network address by itself.
// Any other (a daemon's own name, a relative path, a source on a file system that may wait on
// another) names nothing: each mount is another.
std::string fuse_name(int fd, const Mount& mount, dev_t device, int depth, Lazy_Table& table, bool& distinct) {
  distinct = false;
  std::string name;
  switch (fuse_source_form(mount.source)) {
    case Fuse_Source::network:
      distinct = true;
      return "source:" + mount.type + ":" + mount.source;
    case Fuse_Source::local: {
      struct statx sx {};
      const orvik_os::Handle source(open_outside(mount.source, mount, device, table, depth, sx));
      if (source.is_invalid()) break;
      if (S_ISBLK(sx.stx_mode)) {
        const dev_t node = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
        if (!device_waits(node, table, depth)) {
          name = udev_file_system_name(node);
          if (name.empty()) name = probed_file_system_name(source.get());
        }
      } else if (S_ISREG(sx.stx_mode)) {
        name = probed_file_system_name(source.get());
      } else if (S_ISDIR(sx.stx_mode)) {
        name = folder_name("item:" + mount.type + ":", source.get(), depth, table);
      }
      break;
    }
    case Fuse_Source::nothing:
      break;
  }
  if (!name.empty()) {
    distinct = true;
    return name;
  }
  return mount_name(fd, mount, device, true, distinct);
}

// An overlay's layers as they are found outside it, without waiting: its top one (the upper layer,
// else the topmost lower one), whether they all lie on one file system, and whether its statfs id is
// its own.
struct Overlay_Layers {
  orvik_os::Handle top;
  bool one_file_system = false;
  bool own_id = false;
};

Overlay_Layers look_at_layers(int fd, bool folder, const Mount& overlay, std::uint64_t id, dev_t device, int depth,
                              Lazy_Table& table) {
  Overlay_Layers out;
  const std::vector<std::string> layers = overlay_layers(overlay.options);
  std::optional<dev_t> on;
  out.one_file_system = !layers.empty() && depth < MAX_DEPTH;
  for (std::size_t i = 0; i < layers.size() && (i == 0 || out.one_file_system) && depth < MAX_DEPTH; ++i) {
    struct statx sx {};
    orvik_os::Handle layer(open_outside(layers[i], overlay, device, table, depth, sx));
    const dev_t d = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    if (layer.is_invalid() || (on && *on != d)) out.one_file_system = false;
    on = d;
    if (i == 0) out.top = std::move(layer);
  }
  // Its own id is another than its top layer's file system's (that file system's id where the overlay
  // has none of its own); with that layer out of reach, the kernel says whether it keeps a UUID of the
  // overlay's own.
  struct statfs fs {};
  std::uint64_t layer_id = 0;
  const bool layer_read = !out.top.is_invalid() && ::fstatfs(out.top.get(), &fs) == 0;
  if (layer_read) std::memcpy(&layer_id, &fs.f_fsid, sizeof layer_id);
  out.own_id = id != 0 && (has_option(overlay.options, "uuid=on") ||
                           (layer_read ? layer_id != id : !kernel_file_system_name(fd, folder).empty()));
  return out;
}

int read_identity(int fd, bool folder, Folder_Id& out, int depth, Lazy_Table& table) {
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
  const Mount* mount = nullptr;
  if (type == FUSE_TYPE || type == OVERLAY_TYPE || is_network_file_system_type(fs.f_type)) {
    for (const auto& m : table.get()) {
      if ((sx.stx_mask & STATX_MNT_ID) != 0 ? m.id == sx.stx_mnt_id : m.device == device) {
        mount = &m;
        break;
      }
    }
  }
  Overlay_Layers layers;
  if (type == OVERLAY_TYPE && mount != nullptr) layers = look_at_layers(fd, folder, *mount, id, device, depth, table);
  const Identity_Rule rule = identity_rule(fs.f_type, mount ? mount->type : std::string(),
                                           mount ? mount->options : std::string(), layers.one_file_system,
                                           type == OVERLAY_TYPE && overlay_xino_by_default(), layers.own_id);
  out.name.clear();
  out.distinct = false;
  switch (rule.name) {
    case Identity_Rule::Name::file_system_id:
      out.distinct = id != 0;
      break;
    case Identity_Rule::Name::uuid:
      // A FUSE daemon would be asked in the kernel's place: its device answers for it, unless that is
      // a loop device over a file on a file system that may wait on another.
      if (type != FUSE_TYPE) out.name = kernel_file_system_name(fd, folder);
      if (out.name.empty() && (type != FUSE_TYPE || !device_waits(device, table, depth)))
        out.name = device_file_system_name(device);
      out.distinct = !out.name.empty();
      break;
    case Identity_Rule::Name::source:
      if (mount) out.name = "source:" + mount->type + ":" + mount->source;
      out.distinct = mount != nullptr;
      break;
    case Identity_Rule::Name::fuse_source:
      if (mount) out.name = fuse_name(fd, *mount, device, depth, table, out.distinct);
      break;
    case Identity_Rule::Name::top_layer:
      // Named by the top layer's folder, found at the path its mount names and on the file system whose
      // id the overlay gives; where it is not found so, each mount is another.
      if (mount) {
        out.name = folder_name("layer:", layers.top.get(), depth, table, &out.file_system);
        if (out.name.empty()) out.name = mount_name(fd, *mount, device, false, out.distinct);
        else out.distinct = true;
      }
      break;
  }
  out.inode.reset();
  if (rule.inode) out.inode = static_cast<std::uint64_t>(sx.stx_ino);
  out.birth.reset();
  if ((sx.stx_mask & STATX_BTIME) != 0 && rule.birth)
    out.birth = sx.stx_btime.tv_sec * 1'000'000'000LL + sx.stx_btime.tv_nsec;
  out.mount_root.reset();
  if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
    out.mount_root = (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return 0;
}

}  // namespace

bool path_waits_on_another(const std::string& path, const std::vector<Mount>& table) {
  try {
    return path_waits(path, table, 0);
  } catch (const std::exception&) {
    return true;
  }
}

int folder_identity(const std::string& path, Folder_Id& out) noexcept {
  try {
    // One descriptor for every question; a folder that cannot be read still answers them.
    const orvik_os::Handle folder(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.is_invalid()) return errno;
    Lazy_Table table;
    return read_identity(folder.get(), true, out, 0, table);
  } catch (const std::exception&) {
    return ENOMEM;
  }
}

int open_folder_without_waiting(const std::string& path) noexcept {
  try {
    const Table table = mounts_with_root();
    const Mount* on = nullptr;
    orvik_os::Handle fd(open_without_waiting(path, table, 0, on));
    if (fd.is_invalid()) return -1;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    return fd.release();
  } catch (const std::exception&) {
    errno = ENOMEM;
    return -1;
  }
}

void set_unique_mount_ids_for_testing(bool on) { g_unique_mount_ids = on; }

}  // namespace app_os
