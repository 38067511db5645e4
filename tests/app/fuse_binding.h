// A FUSE file system that may stop answering (bindfs, its daemon stopped as a network mount whose
// server is gone), in a mount namespace of a child of the test's own (test_support::in_own_mount_namespace).
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "support/test_world.h"

namespace app_test {

using test_support::CHILD_SKIP;

// Whether bindfs can be run here (FUSE and the program).
inline bool have_bindfs() {
  return ::access("/dev/fuse", R_OK | W_OK) == 0 && std::system("command -v bindfs >/dev/null 2>&1") == 0;
}

// The folder `real` mounted at `at` by bindfs (over what `at` holds) with the mount options `options`,
// its daemon a child of this process; unmounted, and the daemon ended, as this goes (let go on first
// where it was stopped). With UNCACHED, every look at a name asks the daemon.
class Fuse_Binding {
public:
  static constexpr const char* UNCACHED = "nonempty,attr_timeout=0,entry_timeout=0,negative_timeout=0";

  Fuse_Binding(const std::string& real, const std::string& at, const std::string& options = "nonempty") : at_(at) {
    struct stat below {};
    ::stat(at.c_str(), &below);
    daemon_ = ::fork();
    if (daemon_ == 0) {
      ::execlp("bindfs", "bindfs", "-f", "-o", options.c_str(), real.c_str(), at.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    struct stat mounted {};
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         daemon_ > 0 && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
      if (::stat(at.c_str(), &mounted) == 0 && mounted.st_dev != below.st_dev) {
        mounted_ = true;
        break;
      }
      if (::waitpid(daemon_, nullptr, WNOHANG) == daemon_) {
        daemon_ = -1;  // it would not mount
        break;
      }
    }
  }
  ~Fuse_Binding() {
    if (daemon_ <= 0) return;
    ::kill(daemon_, SIGCONT);
    ::umount2(at_.c_str(), MNT_DETACH);
    ::kill(daemon_, SIGTERM);
    ::waitpid(daemon_, nullptr, 0);
  }
  Fuse_Binding(const Fuse_Binding&) = delete;
  Fuse_Binding& operator=(const Fuse_Binding&) = delete;

  bool mounted() const { return mounted_; }
  // The daemon stops answering, or answers again.
  void stop() { ::kill(daemon_, SIGSTOP); }
  void go_on() { ::kill(daemon_, SIGCONT); }

private:
  std::string at_;
  pid_t daemon_ = -1;
  bool mounted_ = false;
};

}  // namespace app_test
