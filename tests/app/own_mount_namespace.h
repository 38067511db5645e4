// A test that mounts runs again in a child of its own: the test binary, started anew with the first
// variable below set, enters a mount namespace of its own before anything else runs (77: it cannot);
// with the second naming a folder, it also mounts a small file system there. The child ends with the
// test process that started it.
#pragma once

#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/test_world.h"
#include "app_test_util.h"

namespace app_test {

inline constexpr const char* MOUNT_NAMESPACE_ENV = "VANTOREL_MOUNT_NAMESPACE";
inline constexpr const char* SMALL_DISK_ENV = "VANTOREL_SMALL_DISK";

struct Mount_Namespace_Switch {
  Mount_Namespace_Switch() {
    if (std::getenv(MOUNT_NAMESPACE_ENV) == nullptr) return;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const char* dir = std::getenv(SMALL_DISK_ENV);
    if (!test_support::enter_own_mount_namespace() ||
        (dir != nullptr && ::mount("tmpfs", dir, "tmpfs", 0, "size=1m") != 0))
      std::_Exit(77);
  }
};
inline Mount_Namespace_Switch g_mount_namespace_switch;

// Whether the test goes on in this process: in the parent, the test runs again in a child with a
// mount namespace of its own (`env`: further variables), which this checks, setting `skipped` where
// no namespace can be made (or the child ended with 77, saying why on its standard error). The
// child's world lies in `world`, this one's; what the child left running in its namespace (a FUSE
// daemon, a double), where it was killed, ends here.
inline bool in_own_mount_namespace(const std::filesystem::path& world, bool& skipped,
                                   const std::vector<std::string>& env = {}) {
  if (std::getenv(MOUNT_NAMESPACE_ENV) != nullptr) return true;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> all{std::string(MOUNT_NAMESPACE_ENV) + "=1",
                               std::string(test_support::WORLDS_ENV) + "=" + world.string(),
                               std::string("GTEST_FILTER=") + test->test_suite_name() + "." + test->name()};
  all.insert(all.end(), env.begin(), env.end());
  test_support::Child_Namespace child;
  // Within the time the test runner gives the whole test, so that this one still clears up after it.
  const auto r = run_self(all, (world / "child.txt").string(), std::chrono::seconds(270),
                          [&](pid_t pid) { child.hold(pid); });
  child.clear();
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.ended) << "the child did not end";
  if (r.ended && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 77) {
    skipped = true;
  } else {
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status << slurp((world / "child.txt").string());
  }
  return false;
}

}  // namespace app_test
