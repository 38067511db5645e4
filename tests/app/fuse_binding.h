// A FUSE file system that may stop answering (bindfs, its daemon stopped as a network mount whose
// server is gone), in a mount namespace of a child of the test's own.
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

#include <gtest/gtest.h>

namespace app_test {

inline constexpr int CHILD_SKIP = 77;

// Runs `body` in a child with a mount namespace of its own; its exit code (CHILD_SKIP where no such
// namespace can be made; 1 where it returned 0 with a failure), none where it has not ended within two
// minutes (it is killed then).
inline std::optional<int> in_own_mount_namespace(const std::function<int()>& body) {
  std::fflush(stdout);
  const bool failed_before = ::testing::Test::HasFailure();  // only the child's own failures count
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      std::_Exit(CHILD_SKIP);
    const int r = body();
    std::_Exit(r == 0 && !failed_before && ::testing::Test::HasFailure() ? 1 : r);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (pid < 0) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs `body` (it returns CHILD_SKIP where the child cannot do what it needs) in a child with a mount
// namespace of its own and ends the test as the child did: its failures are reported above, and where
// it cannot have such a namespace or returned CHILD_SKIP the test is skipped for `skip_why`.
#define APP_EXPECT_PASSES_IN_OWN_MOUNT_NAMESPACE(body, skip_why)                       \
  do {                                                                              \
    const auto code_ = ::app_test::in_own_mount_namespace(body);                    \
    ASSERT_TRUE(code_.has_value()) << "the child did not end";                      \
    if (*code_ == ::app_test::CHILD_SKIP) GTEST_SKIP() << skip_why;                 \
    EXPECT_EQ(*code_, 0) << "the child's failures are above";                       \
  } while (0)

// Whether bindfs can be run here (FUSE and the program).
inline bool have_bindfs() {
  return ::access("/dev/fuse", R_OK | W_OK) == 0 && std::system("command -v bindfs >/dev/null 2>&1") == 0;
}

// The folder `real` mounted at `at` by bindfs (over what `at` holds), its daemon a child of this
// process; unmounted, and the daemon ended, as this goes (let go on first where it was stopped).
class Fuse_Binding {
public:
  Fuse_Binding(const std::string& real, const std::string& at) : at_(at) {
    struct stat below {};
    ::stat(at.c_str(), &below);
    daemon_ = ::fork();
    if (daemon_ == 0) {
      ::execlp("bindfs", "bindfs", "-f", "-o", "nonempty", real.c_str(), at.c_str(), static_cast<char*>(nullptr));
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
