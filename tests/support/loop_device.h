// A loop device of a test's own over an image file: a free one found and bound in one step (one that
// another process took meanwhile is passed over; never a number guessed, never another's device
// touched), and let go of by the kernel once its last holder closed it (this object, a mount, a FUSE
// daemon), also where the test is killed.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <linux/loop.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

namespace test_support {

class Loop_Device {
public:
  Loop_Device() = default;
  Loop_Device(Loop_Device&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
  Loop_Device& operator=(Loop_Device&& other) noexcept {
    if (this != &other) {
      release();
      fd_ = std::exchange(other.fd_, -1);
      path_ = std::move(other.path_);
    }
    return *this;
  }
  Loop_Device(const Loop_Device&) = delete;
  Loop_Device& operator=(const Loop_Device&) = delete;
  ~Loop_Device() { release(); }

  // Binds a free device to `image`, read-write; false where none could be (errno says why).
  bool attach(const std::string& image) {
    release();
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int file = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    int err = control < 0 || file < 0 ? errno : 0;
    for (int attempt = 0; err == 0 && attempt < 1000; ++attempt) {
      const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
      if (n < 0) {
        err = errno;
        break;
      }
      const std::string device = "/dev/loop" + std::to_string(n);
      const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) {
        // A device just added may show its node a moment later.
        if (errno != ENOENT) err = errno;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      loop_config config{};
      config.fd = static_cast<std::uint32_t>(file);
      config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
      std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), image.c_str(), LO_NAME_SIZE - 1);
      if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
        fd_ = fd;
        path_ = device;
        break;
      }
      // EBUSY: another process bound it between the two steps; the next free one is asked for.
      if (errno != EBUSY) err = errno;
      ::close(fd);
    }
    if (file >= 0) ::close(file);
    if (control >= 0) ::close(control);
    if (fd_ < 0 && err == 0) err = EBUSY;
    errno = err;
    return fd_ >= 0;
  }

  // The device node, as /dev/loopN (empty before attach).
  const std::string& path() const { return path_; }

  // Lets go of it: the kernel frees it once no mount or daemon holds it any more.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Whether `device` is still bound to the file `image` (a device freed, or bound to another's file
  // since, is not).
  static bool bound_to(const std::string& device, const std::string& image) {
    struct stat st {};
    if (::stat(image.c_str(), &st) != 0) return false;
    const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    loop_info64 info{};
    const bool bound = ::ioctl(fd, LOOP_GET_STATUS64, &info) == 0 && info.lo_inode == st.st_ino &&
                       info.lo_device == static_cast<std::uint64_t>(st.st_dev);
    ::close(fd);
    return bound;
  }

private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace test_support
