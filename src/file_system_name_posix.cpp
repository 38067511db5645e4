#include "file_system_name.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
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
      if (!has_option(super_options, "uuid=on")) rule.name = Identity_Rule::Name::top_layer;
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

namespace {

std::atomic<bool> g_unique_mount_ids{true};

// How far names lead through layers and sources to another file system (an overlay on an overlay, a
// FUSE file system of an image on another): no further.
constexpr int MAX_DEPTH = 4;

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
  const std::string head = "mount:" + boot_id() + ":";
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

int read_identity(int fd, bool folder, Folder_Id& out, int depth);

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

// The item `path` names, looked at from outside the mount `within`: never the mount itself (a FUSE
// file system mounted over its own source, a layer found below its overlay). -1 where it cannot be
// found so; `mode` gets its type.
int open_outside(const std::string& path, const Mount& within, dev_t within_device, mode_t& mode) {
  if (path.empty() || path[0] != '/') return -1;
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return -1;
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MNT_ID, &sx) != 0 ||
      makedev(sx.stx_dev_major, sx.stx_dev_minor) == within_device ||
      ((sx.stx_mask & STATX_MNT_ID) != 0 && sx.stx_mnt_id == within.id)) {
    ::close(fd);
    return -1;
  }
  mode = sx.stx_mode;
  return fd;
}

// A file or folder open at `fd` named by its own identity, behind `head`; empty where it is neither or
// cannot be read, or (where `file_system` is given) lies on another file system.
std::string item_name(const std::string& head, int fd, mode_t mode, int depth, bool& distinct,
                      const std::uint64_t* file_system = nullptr) {
  Folder_Id id;
  if (fd < 0 || !(S_ISDIR(mode) || S_ISREG(mode)) || depth >= MAX_DEPTH ||
      read_identity(fd, S_ISDIR(mode), id, depth + 1) != 0)
    return {};
  if (file_system != nullptr && id.file_system != *file_system) return {};
  distinct = id.distinct;
  return head + item_text(id);
}

// A FUSE file system by what its source names, where that lasts: a block device by its file
// system's UUID, a local file or folder (bindfs, gocryptfs, an image) by its own identity, a
// network address by itself. Any other (a daemon's own name) names nothing: each mount is another.
std::string fuse_name(int fd, const Mount& mount, dev_t device, int depth, bool& distinct) {
  distinct = false;
  switch (fuse_source_form(mount.source)) {
    case Fuse_Source::network:
      distinct = true;
      return "source:" + mount.type + ":" + mount.source;
    case Fuse_Source::local: {
      mode_t mode = 0;
      const orvik_os::Handle source(open_outside(mount.source, mount, device, mode));
      struct stat st {};
      if (source.get() >= 0 && S_ISBLK(mode) && ::fstat(source.get(), &st) == 0) {
        std::string name = device_file_system_name(st.st_rdev);
        distinct = !name.empty();
        if (distinct) return name;
        break;
      }
      std::string name = item_name("item:" + mount.type + ":", source.get(), mode, depth, distinct);
      if (!name.empty()) return name;
      break;
    }
    case Fuse_Source::nothing:
      break;
  }
  return mount_name(fd, mount, device, true, distinct);
}

// An overlay without an id of its own gives its top layer's file system's: the upper layer, else
// the topmost lower one. It is named by that layer's folder, found at the path its mount names and
// on that file system; where it is not found so, each mount is another.
std::string overlay_name(int fd, const Mount& overlay, std::uint64_t file_system, dev_t device, int depth,
                         bool& distinct) {
  const std::vector<std::string> layers = overlay_layers(overlay.options);
  std::string name;
  if (!layers.empty()) {
    mode_t mode = 0;
    const orvik_os::Handle layer(open_outside(layers.front(), overlay, device, mode));
    name = item_name("layer:", layer.get(), mode, depth, distinct, &file_system);
  }
  return name.empty() ? mount_name(fd, overlay, device, false, distinct) : name;
}

int read_identity(int fd, bool folder, Folder_Id& out, int depth) {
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
  out.distinct = false;
  switch (rule.name) {
    case Identity_Rule::Name::file_system_id:
      out.distinct = id != 0;
      break;
    case Identity_Rule::Name::uuid:
      // A FUSE daemon would be asked in the kernel's place: its device answers for it.
      if (type != FUSE_TYPE) out.name = kernel_file_system_name(fd, folder);
      if (out.name.empty()) out.name = device_file_system_name(device);
      out.distinct = !out.name.empty();
      break;
    case Identity_Rule::Name::source:
      if (mount) out.name = "source:" + mount->type + ":" + mount->source;
      out.distinct = mount.has_value();
      break;
    case Identity_Rule::Name::fuse_source:
      if (mount) out.name = fuse_name(fd, *mount, device, depth, out.distinct);
      break;
    case Identity_Rule::Name::top_layer:
      if (mount) out.name = overlay_name(fd, *mount, out.file_system, device, depth, out.distinct);
      break;
  }
  out.inode.reset();
  if (rule.inode) out.inode = static_cast<std::uint64_t>(sx.stx_ino);
  out.birth.reset();
  if ((sx.stx_mask & STATX_BTIME) != 0 && rule.birth)
    out.birth = sx.stx_btime.tv_sec * 1'000'000'000LL + sx.stx_btime.tv_nsec;
  return 0;
}

}  // namespace

int folder_identity(const std::string& path, Folder_Id& out) noexcept {
  try {
    // One descriptor for every question; a folder that cannot be read still answers them.
    const orvik_os::Handle folder(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.is_invalid()) return errno;
    return read_identity(folder.get(), true, out, 0);
  } catch (const std::exception&) {
    return ENOMEM;
  }
}

void set_unique_mount_ids_for_testing(bool on) { g_unique_mount_ids = on; }

}  // namespace app_os
