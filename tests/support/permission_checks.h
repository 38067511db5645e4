// Root's capabilities set aside for a while, for what a user is refused.
#pragma once

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace test_support {

// While it lives, the thread that made it, and every thread that thread starts meanwhile, works
// without the capabilities of `mask` (1 << CAP_..., each below 32) in its effective set; they come
// back at the end.
class Dropped_Capabilities {
public:
  explicit Dropped_Capabilities(unsigned mask) {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (::syscall(SYS_capget, &header_, saved_) == 0) {
      __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
      reduced[0].effective &= ~mask;
      dropped_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    }
  }
  ~Dropped_Capabilities() {
    if (dropped_) ::syscall(SYS_capset, &header_, saved_);
  }
  Dropped_Capabilities(const Dropped_Capabilities&) = delete;
  Dropped_Capabilities& operator=(const Dropped_Capabilities&) = delete;

  bool dropped() const { return dropped_; }

private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
};

// Root passes every file permission check. While a Permission_Checks lives, the thread that made it,
// and every thread that thread starts meanwhile, is held to permissions as any user is: root's
// CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH leave the thread's effective set, and come back at the
// end. A process without them is left as it is.
class Permission_Checks {
public:
  Permission_Checks()
      : dropped_((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH)),
        applies_(denied_a_folder_without_permissions()) {}

  // True when this thread is now refused what permissions refuse.
  bool apply() const { return applies_; }

private:
  static bool denied_a_folder_without_permissions() {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/vantorel-perm-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) return false;
    ::chmod(dir.c_str(), 0);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool denied = fd < 0 && errno == EACCES;
    if (fd >= 0) ::close(fd);
    ::chmod(dir.c_str(), 0700);
    ::rmdir(dir.c_str());
    return denied;
  }

  Dropped_Capabilities dropped_;
  bool applies_ = false;
};

}  // namespace test_support
