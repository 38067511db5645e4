#include "file_system_name.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <blkid/blkid.h>
#include <libudev.h>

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

}  // namespace app_os
