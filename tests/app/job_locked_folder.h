// A folder of the peer that refuses every write inside it, whoever asks (root included): it is made
// immutable for the test's duration. Where the file system cannot do that, `locked()` is false.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace job_test {

class Locked_Folder {
public:
  explicit Locked_Folder(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    locked_ = set(true);
  }
  ~Locked_Folder() {
    if (locked_) set(false);
  }
  Locked_Folder(const Locked_Folder&) = delete;
  Locked_Folder& operator=(const Locked_Folder&) = delete;
  bool locked() const { return locked_; }

private:
  bool set(bool on) {
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
  }
  std::filesystem::path dir_;
  bool locked_ = false;
};

}  // namespace job_test
