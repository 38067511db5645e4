// The journal of the renames in flight as the client keeps it: its folders reached only by a way that
// never waits on a FUSE or network file system.
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "app_test_util.h"
#include "file_system_name.h"
#include "libquarn/recursive_rename.h"
#include "libquarn/rename_leftovers.h"
#include "orvik/text.h"
#include "stale_rename_entries.h"
#include "../support/permission_checks.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int CHILD_SKIP = 77;

// Runs `body` in a child with a mount namespace of its own; its exit code (CHILD_SKIP where no such
// namespace can be made), none where it has not ended within two minutes (it is killed then).
std::optional<int> in_own_mount_namespace(const std::function<int()>& body) {
  std::fflush(stdout);
  const bool failed_before = ::testing::Test::HasFailure();  // the child's own failures count
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      std::_Exit(CHILD_SKIP);
    const int r = body();
    std::_Exit(r == 0 && !failed_before && ::testing::Test::HasFailure() ? 1 : r);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (pid < 0) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whether `step`, run on a thread of its own, ends within `limit` (a step that does not is left to
// itself); its answer in `answer`.
bool ends_within(std::chrono::seconds limit, const std::function<bool()>& step, bool& answer) {
  auto done = std::make_shared<std::promise<bool>>();
  auto ended = done->get_future();
  std::thread([done, step] { done->set_value(step()); }).detach();
  if (ended.wait_for(limit) != std::future_status::ready) return false;
  answer = ended.get();
  return true;
}

bool have_bindfs() {
  return ::access("/dev/fuse", R_OK | W_OK) == 0 && std::system("command -v bindfs >/dev/null 2>&1") == 0;
}

// bindfs serving the folder `real` at the folder `at`, in a child of its own: its pid once it is
// mounted; -1 where it would not mount.
pid_t serve_with_bindfs(const std::string& real, const std::string& at) {
  struct stat below {}, mounted {};
  if (::stat(at.c_str(), &below) != 0) return -1;
  const pid_t daemon = ::fork();
  if (daemon == 0) {
    ::execlp("bindfs", "bindfs", "-f", real.c_str(), at.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  for (const auto end = std::chrono::steady_clock::now() + 30s;
       (::stat(at.c_str(), &mounted) != 0 || mounted.st_dev == below.st_dev) && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  if (mounted.st_dev != below.st_dev) return daemon;
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  return -1;
}

// At its end: the daemon (where there is one), stopped or not, goes on; what it serves at
// `mount_point` (where given) is unmounted, and it ends.
struct Go_On {
  pid_t daemon;
  std::string mount_point;
  ~Go_On() {
    if (daemon < 0) return;
    ::kill(daemon, SIGCONT);
    if (!mount_point.empty()) ::umount2(mount_point.c_str(), MNT_DETACH);
    ::kill(daemon, SIGTERM);
    ::waitpid(daemon, nullptr, 0);
  }
};

// Makes the folder `jail` this process's root, with the system's /proc bound in, as a package build's
// chroot has it: where `jail` is no mount point of its own, the mount table lists no mount for the
// root (its mount point lies outside it).
bool enter_chroot(const std::string& jail) {
  fs::create_directories(jail + "/proc");
  return ::mount("/proc", (jail + "/proc").c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
         ::chroot(jail.c_str()) == 0 && ::chdir("/") == 0;
}

bool root_listed() {
  const auto table = app_os::mounts();
  return std::any_of(table.begin(), table.end(), [](const app_os::Mount& m) { return m.target == "/"; });
}

// Whether the kernel tells a mount's type by its number alone (statmount, Linux 6.8 on).
bool kernel_tells_mount_types() {
  utsname u{};
  int major = 0, minor = 0;
  return ::uname(&u) == 0 && std::sscanf(u.release, "%d.%d", &major, &minor) == 2 &&
         (major > 6 || (major == 6 && minor >= 8));
}

// The folder at `path`, reached as the journal reaches its folders: 0, else the error.
int reach(const std::string& path) {
  const int fd = app_os::open_folder_without_waiting(path);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

std::map<std::string, std::string> tree(const std::string& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    out[it->path().lexically_relative(folder).string()] = it->is_directory() ? "/" : app_test::slurp(it->path());
  return out;
}

bool journal_empty(const std::string& state) {
  for (const auto& e : fs::recursive_directory_iterator(state))
    if (!e.is_directory()) return false;
  return true;
}

// A merge cut short on a FUSE file system leaves its entry; its daemon then stops answering (as a
// network mount whose server is gone). The next start returns at once, its take-up ends without asking
// that file system, and a rename elsewhere goes through; the entry stays for later. Once the daemon
// answers again, a rename in that folder takes up what was left there.
TEST(Rename_Journal, AStartAndARenameNeverWaitOnAFileSystemThatDoesNotAnswer) {
  if (!have_bindfs()) GTEST_SKIP() << "no /dev/fuse or bindfs here";
  app_test::Temp_Dir dir;
  const std::string real = dir / "real", at = dir / "fuse", state = dir / "state", other = dir / "other";
  const std::string p = at + "/p", q = p + "/q";
  for (const auto& f : {real, at, state, other}) fs::create_directories(f);
  const auto code = in_own_mount_namespace([&] {
    const pid_t daemon = serve_with_bindfs(real, at);
    if (daemon < 0) return CHILD_SKIP;
    const auto rename = [](const std::string& from, const std::string& to) {
      return libquarn::recursive_rename(orvik::utf8_to_utf16(from), orvik::utf8_to_utf16(to));
    };
    fs::create_directories(q + "/u");
    app_test::spit(p + "/keep.txt", "keep");
    app_test::spit(q + "/one.txt", "one");
    app_test::spit(q + "/u/in_u.txt", "u");
    app_test::spit(other + "/a.txt", "a");
    EXPECT_TRUE(libquarn::set_state_folder(state, app_os::open_folder_without_waiting));
    // The merge of q into p, killed once its first item moved: q's items are set aside in p.
    const pid_t merge = ::fork();
    if (merge == 0) {
      libquarn::set_moved_hook_for_testing([] { ::kill(::getpid(), SIGKILL); });
      rename(q, p);
      std::_Exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(merge, &status, 0), merge);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the merge was not cut short";
    EXPECT_FALSE(journal_empty(state));

    ::kill(daemon, SIGSTOP);
    const Go_On go_on{daemon, at};
    bool answer = false;
    EXPECT_TRUE(ends_within(30s, [&] { return libquarn::set_state_folder(state, app_os::open_folder_without_waiting); },
                            answer))
        << "the start waits on the file system that does not answer";
    EXPECT_TRUE(answer);
    EXPECT_TRUE(libquarn::wait_for_take_up(30s)) << "the take-up at the start waits";
    EXPECT_TRUE(ends_within(30s, [&] { return rename(other + "/a.txt", other + "/b.txt"); }, answer))
        << "a rename elsewhere waits";
    EXPECT_TRUE(answer);
    EXPECT_EQ(tree(other), (std::map<std::string, std::string>{{"b.txt", "a"}}));
    EXPECT_FALSE(journal_empty(state)) << "the entry went while its folder could not be reached";

    ::kill(daemon, SIGCONT);
    EXPECT_TRUE(ends_within(30s, [&] { return rename(p + "/keep.txt", p + "/kept.txt"); }, answer));
    EXPECT_TRUE(answer);
    EXPECT_EQ(tree(p), (std::map<std::string, std::string>{
                           {"kept.txt", "keep"}, {"one.txt", "one"}, {"u", "/"}, {"u/in_u.txt", "u"}}));
    EXPECT_TRUE(journal_empty(state));
    libquarn::set_state_folder({});
    return 0;
  });
  ASSERT_TRUE(code.has_value()) << "the child did not end";
  if (*code == CHILD_SKIP) GTEST_SKIP() << "no mount namespace of its own, or bindfs would not mount";
  EXPECT_EQ(*code, 0) << "the child's failures are above";
}

// The take-up at a start, stopped part way (the process ends): it stops after the entry it is at, and
// what it did not reach stays whole for the next start, which lets go of every entry.
TEST(Rename_Journal, ATakeUpStoppedPartWayIsMadeWholeAtTheNextStart) {
  constexpr int ENTRIES = 1000;
  app_test::Temp_Dir dir;
  const std::string state = dir / "state";
  app_test::leave_stale_rename_entries(state, dir / "stale", dir / "stale-moved", ENTRIES);
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(libquarn::set_state_folder(state, app_os::open_folder_without_waiting));
  EXPECT_FALSE(libquarn::end_take_up(0ms)) << "the take-up ended before it could be stopped";
  const long left = app_test::rename_entries(state);
  EXPECT_GT(left, 0) << "the take-up went on to the end";
  EXPECT_TRUE(libquarn::set_state_folder(state, app_os::open_folder_without_waiting));
  EXPECT_TRUE(libquarn::wait_for_take_up(60s));
  EXPECT_EQ(app_test::rename_entries(state), 0);
  libquarn::set_state_folder({});
}

// A chroot into a folder, as a package build runs the tests in: the mount table lists no mount for the
// root. Its folders are reached all the same, and what is mounted below them, judged by what the kernel
// keeps with the root's mount, else (to a process that may not look at mounts outside its root, as a
// user's) by what the root's file system says of itself; a start takes up every entry there.
TEST(Rename_Journal, AStartInAChrootIntoAFolderTakesUpItsEntries) {
  constexpr int ENTRIES = 100;
  app_test::Temp_Dir dir;
  const std::string jail = dir / "jail";
  const auto code = in_own_mount_namespace([&] {
    fs::create_directories(jail + "/inner");
    if (::mount("tmpfs", (jail + "/inner").c_str(), "tmpfs", 0, "size=1m") != 0 || !enter_chroot(jail))
      return CHILD_SKIP;
    EXPECT_FALSE(root_listed()) << "the root is a mount point of its own";
    for (const auto& f : {"/plain/f", "/inner/f"}) fs::create_directories(f);
    for (const bool root : {true, false}) {
      SCOPED_TRACE(root ? "as root" : "without CAP_SYS_ADMIN");
      const test_support::Dropped_Capabilities user(root ? 0 : 1u << CAP_SYS_ADMIN);
      EXPECT_TRUE(user.dropped());
      for (const auto& path : {"/", "/plain/f", "/inner", "/inner/f"}) EXPECT_EQ(reach(path), 0) << path;
      EXPECT_EQ(reach("/plain/none"), ENOENT);
      app_test::leave_stale_rename_entries("/state", "/stale", "/stale-moved", ENTRIES);
      EXPECT_TRUE(libquarn::set_state_folder("/state", app_os::open_folder_without_waiting));
      EXPECT_TRUE(libquarn::wait_for_take_up(60s));
      EXPECT_EQ(app_test::rename_entries("/state"), 0) << "entries kept for later";
      libquarn::set_state_folder({});
      fs::remove_all("/stale-moved");
    }
    return 0;
  });
  ASSERT_TRUE(code.has_value()) << "the child did not end";
  if (*code == CHILD_SKIP) GTEST_SKIP() << "no mount namespace of its own, or no chroot (not root?)";
  EXPECT_EQ(*code, 0) << "the child's failures are above";
}

// A chroot into a folder of a FUSE file system, or of an overlay (whose layers are not known from
// inside the root): the root's mount, not in the table, is judged so, and nothing below the root is
// reached; where the kernel tells the mount's type, the answer comes without asking a daemon that does
// not answer.
TEST(Rename_Journal, AChrootOnAFileSystemThatMayWaitReachesNothingThere) {
  app_test::Temp_Dir dir;
  const std::string real = dir / "real", at = dir / "at", upper = dir / "upper", work = dir / "work";
  fs::create_directories(real + "/jail/f");
  for (const auto& f : {at, upper, work}) fs::create_directories(f);
  int ran = 0;
  for (const bool fuse : {true, false}) {
    SCOPED_TRACE(fuse ? "bindfs" : "overlay");
    if (fuse && !have_bindfs()) continue;
    const auto code = in_own_mount_namespace([&] {
      const std::string layers = "lowerdir=" + real + ",upperdir=" + upper + ",workdir=" + work;
      const pid_t daemon = fuse ? serve_with_bindfs(real, at) : -1;
      const Go_On go_on{daemon, {}};
      if (fuse ? daemon < 0 : ::mount("overlay", at.c_str(), "overlay", 0, layers.c_str()) != 0) return CHILD_SKIP;
      if (!enter_chroot(at + "/jail")) return CHILD_SKIP;
      EXPECT_FALSE(root_listed()) << "the root is a mount point of its own";
      for (const bool root : {true, false}) {
        SCOPED_TRACE(root ? "as root" : "without CAP_SYS_ADMIN");
        const test_support::Dropped_Capabilities user(root ? 0 : 1u << CAP_SYS_ADMIN);
        for (const auto& path : {"/", "/f", "/none"}) EXPECT_EQ(reach(path), EWOULDBLOCK) << path;
      }
      if (!fuse || !kernel_tells_mount_types()) return 0;
      ::kill(daemon, SIGSTOP);
      bool answer = false;
      EXPECT_TRUE(ends_within(30s, [] { return reach("/f") == EWOULDBLOCK; }, answer)) << "it waits on the daemon";
      EXPECT_TRUE(answer);
      return 0;
    });
    ASSERT_TRUE(code.has_value()) << "the child did not end";
    if (*code != CHILD_SKIP) ++ran;
    EXPECT_TRUE(*code == 0 || *code == CHILD_SKIP) << "the child's failures are above";
  }
  if (ran == 0) GTEST_SKIP() << "no mount namespace of its own with bindfs or an overlay";
}

}  // namespace
