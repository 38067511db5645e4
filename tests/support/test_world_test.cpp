// The tests' own worlds, loop devices and mount namespaces, as the mount cases rely on them beside
// other runs of the suite: a world goes whole with what is mounted in it, never through a mount; a
// loop device is the test's own, another's is never touched, and it goes with its last holder, also
// where the test is killed; what a child left running in its mount namespace ends with it.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/loop_device.h"
#include "support/test_world.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::wait_until;

void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Test_World : public ::testing::Test {
protected:
  void SetUp() override {
    outside_ = test_support::make_world("vantorel-support");
    ASSERT_FALSE(outside_.empty()) << std::strerror(errno);
  }
  void TearDown() override { test_support::remove_world(outside_); }
  fs::path outside_;  // beside the world under test
};

// A world with a file system mounted in it (busy, too) is removed whole once the test ended, and
// nothing is removed through a mount: a file system bound in from outside keeps what it holds.
TEST_F(Test_World, AWorldGoesWholeAndNothingIsRemovedThroughItsMounts) {
  const auto run = [&] {
    const fs::path shared = outside_ / "shared", world = outside_ / "world";
    fs::create_directories(shared);
    if (::mount("tmpfs", shared.c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
    write_file(shared / "kept.txt", "kept");
    fs::create_directories(world / "bound");
    fs::create_directories(world / "own/deep");
    if (::mount(shared.c_str(), (world / "bound").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount("tmpfs", (world / "own").c_str(), "tmpfs", 0, "size=1m") != 0)
      return 77;
    write_file(world / "own/busy.txt", "busy");
    write_file(world / "plain.txt", "plain");
    const int busy = ::open((world / "own/busy.txt").c_str(), O_RDONLY | O_CLOEXEC);  // plain umount: EBUSY
    test_support::remove_world(world);
    EXPECT_FALSE(fs::exists(world));
    EXPECT_TRUE(test_support::mounts_below(world).empty());
    EXPECT_EQ(read_file(shared / "kept.txt"), "kept");
    if (busy >= 0) ::close(busy);
    return 0;
  };
  EXPECT_PASSES_IN_OWN_MOUNT_NAMESPACE(run, "no mount namespace of its own with tmpfs mounts");
}

// A failed test's world stays where it is asked for, named on standard error.
TEST_F(Test_World, AFailedTestsWorldIsKeptOnlyWhereAskedFor) {
  const fs::path world = test_support::make_world("vantorel-support");
  ASSERT_FALSE(world.empty());
  write_file(world / "f.txt", "f");
  ::setenv(test_support::KEEP_WORLDS_ENV, "1", 1);
  test_support::remove_world(world, false);
  EXPECT_FALSE(fs::exists(world)) << "a passed test's world is kept";
  const fs::path failed = test_support::make_world("vantorel-support");
  test_support::remove_world(failed, true);
  ::unsetenv(test_support::KEEP_WORLDS_ENV);
  EXPECT_TRUE(fs::exists(failed));
  test_support::remove_world(failed, true);
  EXPECT_FALSE(fs::exists(failed));
}

bool loop_devices_here() { return ::access("/dev/loop-control", R_OK | W_OK) == 0; }

fs::path image_in(const fs::path& dir, const std::string& name) {
  const fs::path p = dir / name;
  std::ofstream(p, std::ios::binary).seekp(1 << 20) << '\0';
  return p;
}

// A device let go of stays while something holds it (a mount, a daemon), and goes once that let go;
// a device of a process that was killed goes too. Another image bound to the same node since is
// another's: not taken for the test's own.
TEST_F(Test_World, ALoopDeviceGoesWithItsLastHolderAndIsNeverTakenForAnothers) {
  if (!loop_devices_here()) GTEST_SKIP() << "no loop devices here";
  const fs::path ours = image_in(outside_, "ours"), theirs = image_in(outside_, "theirs");
  test_support::Loop_Device device;
  ASSERT_TRUE(device.attach(ours.string())) << std::strerror(errno);
  const std::string node = device.path();
  const int holder = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  device.release();
  EXPECT_TRUE(test_support::Loop_Device::bound_to(node, ours.string())) << "gone while held";
  ::close(holder);
  EXPECT_TRUE(wait_until([&] { return !test_support::Loop_Device::bound_to(node, ours.string()); }))
      << "stays once nothing holds it";
  // Another's image on the node since (where no one else took it meanwhile).
  const int other = ::open(node.c_str(), O_RDWR | O_CLOEXEC), file = ::open(theirs.c_str(), O_RDWR | O_CLOEXEC);
  loop_config config{};
  config.fd = static_cast<std::uint32_t>(file);
  config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
  if (other >= 0 && file >= 0 && ::ioctl(other, LOOP_CONFIGURE, &config) == 0) {
    EXPECT_FALSE(test_support::Loop_Device::bound_to(node, ours.string())) << "another's device taken for ours";
    EXPECT_TRUE(test_support::Loop_Device::bound_to(node, theirs.string()));
  } else {
    std::printf("passed over another's image on %s: %s\n", node.c_str(), std::strerror(errno));
  }
  if (file >= 0) ::close(file);
  if (other >= 0) ::close(other);

  // Attached by a process killed before it let go.
  int fds[2] = {-1, -1};
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    test_support::Loop_Device own;
    const std::string path = own.attach(ours.string()) ? own.path() : std::string();
    (void)!::write(fds[1], path.c_str(), path.size() + 1);
    ::pause();
    ::_exit(0);
  }
  ::close(fds[1]);
  char got[64] = {};
  ASSERT_GT(::read(fds[0], got, sizeof got - 1), 1) << "the child attached nothing";
  ::close(fds[0]);
  EXPECT_TRUE(test_support::Loop_Device::bound_to(got, ours.string()));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(wait_until([&] { return !test_support::Loop_Device::bound_to(got, ours.string()); }))
      << got << " stays after its process was killed";
}

// A child that ended (or was killed) leaving a daemon of its own behind in its mount namespace: the
// daemon ends, the namespace goes with what is mounted in it; a process of this namespace stays.
TEST_F(Test_World, WhatAChildLeftRunningInItsNamespaceEndsWithIt) {
  const fs::path pid_file = outside_ / "daemon.pid";
  const pid_t beside = ::fork();
  if (beside == 0) {
    ::pause();
    ::_exit(0);
  }
  const auto code = test_support::in_own_mount_namespace([&] {
    // A daemon as FUSE daemons are: its own session, a child of nobody here.
    if (::fork() == 0) {
      ::setsid();
      if (::fork() == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        write_file(pid_file, std::to_string(::getpid()));
        ::pause();
      }
      ::_exit(0);
    }
    return wait_until([&] { return !read_file(pid_file).empty(); }) ? 0 : 1;
  });
  ASSERT_TRUE(code.has_value());
  if (*code == 77) {
    ::kill(beside, SIGKILL);
    ::waitpid(beside, nullptr, 0);
    GTEST_SKIP() << "no mount namespace of its own";
  }
  EXPECT_EQ(*code, 0);
  const pid_t daemon = std::stoi(read_file(pid_file));
  EXPECT_TRUE(::kill(daemon, 0) != 0 || test_support::mount_namespace_id(daemon).empty()) << "the daemon runs on";
  EXPECT_EQ(::waitpid(beside, nullptr, WNOHANG), 0) << "a process beside it ended";
  ::kill(beside, SIGKILL);
  ::waitpid(beside, nullptr, 0);
}

}  // namespace
