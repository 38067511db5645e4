// A test's world: a folder of its own on a disk-backed file system, a mount namespace of its own where
// it mounts, and what takes all of it away again once the test ended (also where it failed, or where
// a child of it that ran in a mount namespace of its own was killed). Nothing is removed through a
// mount that is still there.
#pragma once

#include <fcntl.h>
#include <mntent.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/loop.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace test_support {

namespace world_fs = std::filesystem;

// Whether `done` came true within `limit`, asked again every 20 ms.
template <typename F>
bool wait_until(F done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Where worlds are made, where set: a child run of a test keeps its world in its parent's, which goes
// with the parent's.
inline constexpr const char* WORLDS_ENV = "VANTOREL_TEST_WORLDS";
// Set, a failed test's world is kept (and named on standard error) to be looked at.
inline constexpr const char* KEEP_WORLDS_ENV = "VANTOREL_KEEP_WORLDS";

// A new folder named `prefix`-XXXXXX where worlds go: $VANTOREL_TEST_WORLDS, else /var/tmp (disk-backed
// on Debian, keeping user xattrs, where /tmp may be tmpfs), else the temporary folder. Empty where
// none could be made.
inline world_fs::path make_world(const std::string& prefix) {
  const char* set = std::getenv(WORLDS_ENV);
  std::string base = set != nullptr && *set != '\0' ? set : "/var/tmp";
  if (::access(base.c_str(), W_OK) != 0) base = world_fs::temp_directory_path().string();
  std::string tmpl = base + "/" + prefix + "-XXXXXX";
  return ::mkdtemp(tmpl.data()) != nullptr ? world_fs::path(tmpl) : world_fs::path();
}

// Whether `path` is `dir` or lies below it (both absolute, neither ending in a separator).
inline bool at_or_below(const std::string& path, const std::string& dir) {
  return path.compare(0, dir.size(), dir) == 0 && (path.size() == dir.size() || path[dir.size()] == '/');
}

struct Mounted {
  std::string at, type;
};

// The mounts at or below `dir` in this process's mount namespace, the latest first.
inline std::vector<Mounted> mounts_below(const world_fs::path& dir) {
  std::vector<Mounted> out;
  FILE* table = ::setmntent("/proc/self/mounts", "r");
  if (table == nullptr) return out;
  mntent entry{};
  char buf[8192];
  while (::getmntent_r(table, &entry, buf, sizeof buf) != nullptr)
    if (at_or_below(entry.mnt_dir, dir.string())) out.push_back({entry.mnt_dir, entry.mnt_type});
  ::endmntent(table);
  std::reverse(out.begin(), out.end());
  return out;
}

// Takes every mount at or below `dir` away, the latest first, lazily where it is busy, and a FUSE
// file system always lazily (its daemon may not answer); whether none is left.
inline bool unmount_below(const world_fs::path& dir) {
  for (const auto& m : mounts_below(dir)) {
    const bool fuse = m.type.rfind("fuse", 0) == 0;
    if (fuse || (::umount2(m.at.c_str(), 0) != 0 && errno == EBUSY)) ::umount2(m.at.c_str(), MNT_DETACH);
  }
  return mounts_below(dir).empty();
}

// Lets go of each loop device whose backing file lies in `dir`: a device attached there and left by a
// child that was killed. Another's device is never touched: worlds are each test's own. One still
// held (a mount in a namespace about to go, a daemon ending) goes once its last holder let go.
inline void detach_loops_of(const world_fs::path& dir) {
  std::error_code ec;
  for (const auto& e : world_fs::directory_iterator("/sys/block", ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("loop", 0) != 0) continue;
    std::ifstream in(e.path() / "loop/backing_file");
    std::string backing;
    if (!std::getline(in, backing) || !at_or_below(backing, dir.string())) continue;
    const int fd = ::open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::ioctl(fd, LOOP_CLR_FD, 0);
    ::close(fd);
  }
}

// The mount namespace of process `pid` (0: this one), as the kernel names it ("mnt:[4026532...]").
inline std::string mount_namespace_id(pid_t pid = 0) {
  const std::string of = pid == 0 ? "/proc/self/ns/mnt" : "/proc/" + std::to_string(pid) + "/ns/mnt";
  char link[64] = {};
  const ssize_t n = ::readlink(of.c_str(), link, sizeof link - 1);
  return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
}

// Enters a mount namespace of this process's own whose mounts reach no other; false where it cannot.
inline bool enter_own_mount_namespace() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// The mount namespace a child of the test makes for itself, held from the moment the child is in it:
// while held, its name is no other namespace's. Once the child ended, every process left in it (a FUSE
// daemon, a double the child started, where the child was killed) is ended, and the namespace goes
// with what is mounted in it.
class Child_Namespace {
public:
  Child_Namespace() = default;
  Child_Namespace(const Child_Namespace&) = delete;
  Child_Namespace& operator=(const Child_Namespace&) = delete;
  ~Child_Namespace() { clear(); }

  // Holds the namespace of the child `pid` (not reaped yet) once it is another than this process's.
  void hold(pid_t pid) {
    if (fd_ >= 0) return;
    const std::string id = mount_namespace_id(pid);
    if (id.empty() || id == mount_namespace_id()) return;
    fd_ = ::open(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
    id_ = fd_ >= 0 ? mount_namespace_id(pid) : std::string();
    if (id_ != id) clear();
  }

  // Ends what is left running in the namespace, waits until it is gone, and lets go of it.
  void clear() {
    if (fd_ < 0) return;
    wait_until([&] {
      const auto left = processes();
      for (const pid_t pid : left) ::kill(pid, SIGKILL);
      return left.empty();
    });
    ::close(fd_);
    fd_ = -1;
    id_.clear();
  }

private:
  std::vector<pid_t> processes() const {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : world_fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") == std::string::npos && mount_namespace_id(std::stoi(name)) == id_)
        out.push_back(std::stoi(name));
    }
    return out;
  }

  int fd_ = -1;
  std::string id_;
};

// What a child that cannot do what it needs here (no mount namespace of its own, say) ends with.
inline constexpr int CHILD_SKIP = 77;

// Runs `body` in a child process with a mount namespace of its own, private to it: the child's exit
// code is what body returns (1 where it returned 0 with a failure of its own; 128 and the signal's
// number where a signal ended it), CHILD_SKIP where no such namespace can be made; none where it has
// not ended within `limit` (it is killed then). What the child left running in its namespace ends with
// it.
inline std::optional<int> in_own_mount_namespace(const std::function<int()>& body,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  std::fflush(stdout);
  const bool failed_before = ::testing::Test::HasFailure();  // only the child's own failures count
  // The child goes on once its namespace is held here.
  int entered[2] = {-1, -1}, held[2] = {-1, -1};
  if (::pipe2(entered, O_CLOEXEC) != 0 || ::pipe2(held, O_CLOEXEC) != 0) {
    std::cerr << "no pipe: " << std::strerror(errno) << "\n";
    return std::nullopt;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::cerr << "no child: " << std::strerror(errno) << "\n";
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(entered[0]);
    ::close(held[1]);
    const char in = enter_own_mount_namespace() ? 1 : 0;
    char go = 0;
    if (::write(entered[1], &in, 1) != 1 || ::read(held[0], &go, 1) < 0 || in == 0) ::_exit(CHILD_SKIP);
    try {
      const int r = body();
      ::_exit(r == 0 && !failed_before && ::testing::Test::HasFailure() ? 1 : r);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "exception in the child: %s\n", e.what());
      ::_exit(1);
    }
  }
  Child_Namespace child;
  char in = 0;
  ::close(entered[1]);
  ::close(held[0]);
  if (::read(entered[0], &in, 1) == 1 && in != 0) child.hold(pid);
  ::close(entered[0]);
  ::close(held[1]);
  int status = 0;
  if (!wait_until([&] { return ::waitpid(pid, &status, WNOHANG) != 0; }, limit)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs `body` (it returns CHILD_SKIP where the child cannot do what it needs) in a child with a mount
// namespace of its own and ends the test as the child did: its failures are reported above, and where
// it cannot have such a namespace or returned CHILD_SKIP the test is skipped for `skip_why`.
#define EXPECT_PASSES_IN_OWN_MOUNT_NAMESPACE(body, skip_why)                                  \
  do {                                                                                       \
    const auto code_ = ::test_support::in_own_mount_namespace(body);                         \
    ASSERT_TRUE(code_.has_value()) << "the child did not end";                               \
    if (*code_ == ::test_support::CHILD_SKIP) GTEST_SKIP() << skip_why;                      \
    EXPECT_EQ(*code_, 0) << "the child's failures are above";                                \
  } while (0)

// Removes a test's world: what is mounted in it goes first, and the loop devices over its files; where
// a mount stays, nothing is removed (said on standard error). Kept where the test failed and
// $VANTOREL_KEEP_WORLDS is set.
inline void remove_world(const world_fs::path& dir, bool failed = false) {
  if (dir.empty()) return;
  if (failed && std::getenv(KEEP_WORLDS_ENV) != nullptr) {
    std::cerr << "kept " << dir.string() << "\n";
    return;
  }
  if (!unmount_below(dir)) {
    std::cerr << "not removed, a mount stays in it: " << dir.string() << "\n";
    return;
  }
  detach_loops_of(dir);
  std::error_code ec;
  world_fs::remove_all(dir, ec);
  if (ec) std::cerr << "not removed whole: " << dir.string() << ": " << ec.message() << "\n";
}

}  // namespace test_support
