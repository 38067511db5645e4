// A small disk image of a test's own, mounted through loop devices of its own.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/loop_device.h"
#include "../support/test_world.h"
#include "app_test_util.h"

namespace app_test {

namespace fs = std::filesystem;

// Whether the kernel has the file system.
inline bool has_file_system(const std::string& type) {
  return slurp("/proc/filesystems").find("\t" + type + "\n") != std::string::npos;
}

// A small disk image of its own (mkfs.<kind>: ext4, xfs), made for a test and mounted through loop
// devices of its own. Each mount_at attaches it to another device while the devices before stay
// attached (a disk plugged into another port, volumes numbered anew at boot); the devices go with the
// image, each once nothing holds it any more. ext4 is made with inodes of 256 bytes, which keep birth
// times, and gives a deleted folder's inode number to the next folder made.
struct Loop_Image {
  static constexpr const char* TOOLS = "PATH=$PATH:/usr/sbin:/sbin ";
  // How long a device or a daemon may take to let go of the disk.
  static constexpr std::chrono::seconds LOOP_WAIT{120};
  std::string kind;
  fs::path image;
  std::vector<std::string> devices;  // the nodes of `held`, as /dev/loopN

  Loop_Image(std::string k, fs::path i) : kind(std::move(k)), image(std::move(i)) {}
  Loop_Image(const Loop_Image&) = delete;
  // Whether one can be made here: its mkfs, the file system and the loop devices.
  static bool possible(const std::string& kind) {
    return run("command -v mkfs." + kind) && has_file_system(kind) &&
           ::access("/dev/loop-control", R_OK | W_OK) == 0;
  }
  bool make() const {
    const std::string size = kind == "xfs" ? "300M" : kind == "ntfs" ? "256M" : "16M";  // XFS's smallest
    const std::string options = kind == "xfs" ? "-q -f" : kind == "ntfs" ? "-q -F -Q" : "-q -F -I 256";
    fs::create_directories(image.parent_path());
    return run("truncate -s " + size + " '" + image.string() + "'") &&
           run("mkfs." + kind + " " + options + " '" + image.string() + "'");
  }
  // Attaches the image to a loop device of its own and mounts that at `at`.
  bool mount_at(const fs::path& at) { return attach() && mount_device_at(at); }
  // Mounts the device it was attached to last at `at`, once the disk is let go of where it was
  // mounted before (XFS refuses a second mount of a disk until then).
  bool mount_device_at(const fs::path& at) const {
    fs::create_directories(at);
    int err = 0;
    const bool mounted = !devices.empty() && test_support::wait_until([&] {
      err = ::mount(devices.back().c_str(), at.c_str(), kind.c_str(), 0, nullptr) == 0 ? 0 : errno;
      return err != EINVAL && err != EBUSY;
    }, LOOP_WAIT) && err == 0;
    errno = err;
    return mounted;
  }
  // Attaches the image to a loop device of its own and has fuse2fs mount the device at `at`.
  bool fuse_at(const fs::path& at) { return attach() && fuse_device_at(at); }
  // Attaches the image to a free loop device of its own.
  bool attach() {
    test_support::Loop_Device device;
    if (!device.attach(image.string())) return false;
    devices.push_back(device.path());
    held.push_back(std::move(device));
    return true;
  }
  // Has fuse2fs mount the device it was attached to last at `at`, once the daemon of an earlier
  // mount of it, which holds it to the end, let go of it.
  bool fuse_device_at(const fs::path& at) const {
    fs::create_directories(at);
    return !devices.empty() && test_support::wait_until([&] { return run("fuse2fs '" + devices.back() + "' '" + at.string() + "'"); }, LOOP_WAIT);
  }
  // Writes the disk in the image file `other` over the one on the device it was attached to last
  // (another disk in the same port), once the daemon of an earlier mount of it let go of it.
  bool put_on_last_device(const fs::path& other) const {
    if (devices.empty()) return false;
    int fd = -1;
    test_support::wait_until([&] {
      fd = ::open(devices.back().c_str(), O_WRONLY | O_EXCL | O_CLOEXEC);
      return fd >= 0 || errno != EBUSY;
    }, LOOP_WAIT);
    if (fd < 0) return false;
    ::close(fd);
    return run("dd if='" + other.string() + "' of='" + devices.back() + "' bs=1M conv=fsync");
  }
  // An NTFS disk: made with mkfs.ntfs, attached to a loop device of its own and mounted by ntfs-3g
  // (fuseblk) at `at`.
  static bool ntfs_possible() {
    return run("command -v mkfs.ntfs") && run("command -v ntfs-3g") && ::access("/dev/loop-control", R_OK | W_OK) == 0;
  }
  bool ntfs_at(const fs::path& at) {
    fs::create_directories(at);
    return attach() && run("ntfs-3g '" + devices.back() + "' '" + at.string() + "'");
  }
  // Lets go of the device it was attached to last and waits until nothing holds it.
  bool detach_last() {
    if (devices.empty()) return false;
    const std::string d = devices.back();
    devices.pop_back();
    held.pop_back();
    return test_support::wait_until([&] { return !test_support::Loop_Device::bound_to(d, image.string()); }, LOOP_WAIT);
  }
  // What it prints goes to `out`.
  static bool run(const std::string& command, const std::string& out = "/dev/null") {
    return std::system((TOOLS + command + " >'" + out + "' 2>/dev/null").c_str()) == 0;
  }

private:
  std::vector<test_support::Loop_Device> held;
};

}  // namespace app_test
