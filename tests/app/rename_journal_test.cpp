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
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app_test_util.h"
#include "file_system_name.h"
#include "fuse_binding.h"
#include "libquarn/generator.h"
#include "libquarn/recursive_rename.h"
#include "libquarn/rename_leftovers.h"
#include "orvik/text.h"
#include "stale_rename_entries.h"
#include "support/cut_short_rename.h"
#include "support/permission_checks.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app_test::CHILD_SKIP;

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

// A tree (tree()) but for the files of the sync library's writers.
std::map<std::string, std::string> but_writers_files(std::map<std::string, std::string> items) {
  std::erase_if(items, [](const auto& item) { return item.first.find(".quarn-") != std::string::npos; });
  return items;
}

// What a listing for the peer of `folder` names (recursively) and what it tells as unread.
std::pair<std::set<std::string>, std::set<std::string>> listed(const std::string& folder) {
  libquarn::Filter_Generator listing(orvik::utf8_to_utf16(folder), true, nullptr);
  std::set<std::string> names, unread;
  for (libquarn::Gen_Info info; listing.gen(info);) names.insert(orvik::utf16_to_utf8(info.entry.name));
  for (const auto& f : listing.failures()) unread.insert(orvik::utf16_to_utf8(f.name));
  return {names, unread};
}

// A merge cut short on a FUSE file system leaves its entry; its daemon then stops answering (as a
// network mount whose server is gone). The next start returns at once, its take-up ends without asking
// that file system, and a rename elsewhere goes through; the entry stays for later. Once the daemon
// answers again, a rename in that folder takes up what was left there.
TEST(Rename_Journal, AStartAndARenameNeverWaitOnAFileSystemThatDoesNotAnswer) {
  if (!app_test::have_bindfs()) GTEST_SKIP() << "no /dev/fuse or bindfs here";
  app_test::Temp_Dir dir;
  const std::string real = dir / "real", at = dir / "fuse", state = dir / "state", other = dir / "other";
  const std::string p = at + "/p", q = p + "/q";
  for (const auto& f : {real, at, state, other}) fs::create_directories(f);
  const auto run = [&] {
    app_test::Fuse_Binding fuse(real, at);
    if (!fuse.mounted()) return CHILD_SKIP;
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

    fuse.stop();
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

    fuse.go_on();
    EXPECT_TRUE(ends_within(30s, [&] { return rename(p + "/keep.txt", p + "/kept.txt"); }, answer));
    EXPECT_TRUE(answer);
    EXPECT_EQ(tree(p), (std::map<std::string, std::string>{
                           {"kept.txt", "keep"}, {"one.txt", "one"}, {"u", "/"}, {"u/in_u.txt", "u"}}));
    EXPECT_TRUE(journal_empty(state));
    libquarn::set_state_folder({});
    return 0;
  };
  EXPECT_PASSES_IN_OWN_MOUNT_NAMESPACE(run, "no mount namespace of its own, or bindfs would not mount");
}

// A folder of files in two levels, d0 and d1.
void make_folder_of_files(const std::string& folder, int files) {
  for (int n = 0; n < files; ++n)
    app_test::spit(folder + "/d" + std::to_string(n % 2) + "/f" + std::to_string(n), std::string(100 + n, 'x'));
}

// A folder's copy to another file system cut short; then a FUSE file system whose daemon does not answer
// (an sshfs mounted at login, the network then gone) is mounted in its source, in what it made, or at
// its name. The take-up at the next start never looks through that mount point: it ends, and what it
// met there is not the copy's (the copy stays as it is but for its writer's files, or where the mount
// stands at its name, the entry stays and the copy is taken up once the mount is gone). The source stays
// whole.
TEST(Rename_Journal, TheTakeUpNeverLooksThroughAMountPointBelowWhatItJudges) {
  if (!app_test::have_bindfs()) GTEST_SKIP() << "no /dev/fuse or bindfs here";
  enum class At { source, copy, name };
  struct Case {
    const char* name;
    At at;
  };
  const Case cases[] = {
      {"a folder of the copy's source", At::source},
      {"a folder the copy made", At::copy},
      {"the copy's own name", At::name},
  };
  app_test::Temp_Dir dir;
  const std::string state = dir / "state", real = dir / "real", other = dir / "other";
  for (const auto& f : {state, real, other}) fs::create_directories(f);
  const auto run = [&] {
    if (::mount("tmpfs", other.c_str(), "tmpfs", 0, "size=8m") != 0) return CHILD_SKIP;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      const std::string from = dir / ("from" + std::to_string(i)), to = other + "/to" + std::to_string(i);
      make_folder_of_files(from, 10);
      const auto source = tree(from);
      EXPECT_TRUE(libquarn::set_state_folder(state));
      EXPECT_TRUE(test_support::cut_short_folder_move(from, to, 6)) << "the copy was not cut short";
      const auto copied = tree(to);
      EXPECT_TRUE(copied.count("d0")) << "the copy made no d0";
      libquarn::set_state_folder({});
      bool ended = false;
      {
        app_test::Fuse_Binding fuse(real, c.at == At::source ? from + "/d0" : c.at == At::copy ? to + "/d0" : to);
        if (!fuse.mounted()) return CHILD_SKIP;
        fuse.stop();
        EXPECT_TRUE(libquarn::set_state_folder(state, app_os::open_folder_without_waiting));
        ended = libquarn::wait_for_take_up(30s);
        EXPECT_TRUE(ended) << "the take-up waits on the mount point";
      }  // the daemon answers again, and the mount goes
      EXPECT_TRUE(libquarn::wait_for_take_up(30s));
      EXPECT_EQ(tree(from), source);
      if (c.at == At::name) {
        EXPECT_EQ(tree(to), copied) << "taken up through the mount point at its name";
        EXPECT_FALSE(journal_empty(state));
        EXPECT_TRUE(libquarn::set_state_folder(state, app_os::open_folder_without_waiting));
        EXPECT_TRUE(libquarn::wait_for_take_up(30s));
        EXPECT_FALSE(fs::exists(to)) << "not taken up once the mount is gone";
      } else {
        EXPECT_EQ(tree(to), but_writers_files(copied)) << "what stands beside a mount point of the source's was taken";
      }
      EXPECT_TRUE(journal_empty(state));
      libquarn::set_state_folder({});
    }
    return 0;
  };
  EXPECT_PASSES_IN_OWN_MOUNT_NAMESPACE(run, "no mount namespace of its own, or bindfs would not mount");
}

// The process's end waits a few seconds at most for the take-up beside the start, whatever it is at
// (here held at an entry): it is stopped, then left to the process's end; once let go it ends, and
// what it did not reach stays for the next start, which lets go of every entry.
TEST(Rename_Journal, EndingTheTakeUpKeepsItsBoundWhateverItIsAt) {
  constexpr int ENTRIES = 20;
  app_test::Temp_Dir dir;
  const std::string state = dir / "state";
  app_test::leave_stale_rename_entries(state, dir / "stale", dir / "stale-moved", ENTRIES);
  ASSERT_FALSE(HasFailure());
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false, let_go = false;
  libquarn::set_taking_up_hook_for_testing([&] {
    std::unique_lock<std::mutex> lock(mutex);
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return let_go; });
  });
  EXPECT_TRUE(libquarn::set_state_folder(state, app_os::open_folder_without_waiting));
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 30s, [&] { return held; })) << "the take-up did not begin";
  }
  bool whole = true;
  EXPECT_TRUE(ends_within(30s, [] { return libquarn::end_take_up(0ms); }, whole)) << "the end waits on the take-up";
  EXPECT_FALSE(whole);
  EXPECT_FALSE(libquarn::wait_for_take_up(0ms)) << "the take-up held at its entry ended";
  {
    std::lock_guard<std::mutex> lock(mutex);
    let_go = true;
  }
  changed.notify_all();
  EXPECT_TRUE(libquarn::wait_for_take_up(30s));
  libquarn::set_taking_up_hook_for_testing({});
  EXPECT_GT(app_test::rename_entries(state), 0) << "the take-up went on to the end";
  EXPECT_TRUE(libquarn::set_state_folder(state, app_os::open_folder_without_waiting));
  EXPECT_TRUE(libquarn::wait_for_take_up(60s));
  EXPECT_EQ(app_test::rename_entries(state), 0);
  libquarn::set_state_folder({});
}

// A folder moved from a FUSE file system (a USB disk through ntfs-3g; bindfs here) to a local one, cut
// short: its source is reached through that file system alone, which neither a start nor a rename that
// does not work in the source's folder asks. The copy stays at the destination's name, beside the whole
// source, told as unknown to a listing of its folder (named by nothing of it), until the same move asked
// again (a rename from the source's folder into the destination's) takes it up, the daemon answering:
// the move is then whole, nothing of the library's left.
TEST(Rename_Journal, AFolderCopyFromAFuseFileSystemCutShortStaysUntilTheSameMoveIsAskedAgain) {
  if (!app_test::have_bindfs()) GTEST_SKIP() << "no /dev/fuse or bindfs here";
  app_test::Temp_Dir dir;
  const std::string state = dir / "state", real = dir / "real", at = dir / "fuse", dst = dir / "dst";
  const std::string from = at + "/from", to = dst + "/to";
  for (const auto& f : {state, real, at, dst}) fs::create_directories(f);
  const auto run = [&] {
    app_test::Fuse_Binding fuse(real, at);
    if (!fuse.mounted()) return CHILD_SKIP;
    make_folder_of_files(from, 10);
    app_test::spit(dst + "/mine.txt", "mine");
    const auto source = tree(from);
    EXPECT_TRUE(libquarn::set_state_folder(state));
    EXPECT_TRUE(test_support::cut_short_folder_move(from, to, 5)) << "the copy was not cut short";
    const auto copied = tree(to);
    EXPECT_FALSE(copied.empty());

    EXPECT_TRUE(libquarn::set_state_folder(state, app_os::open_folder_without_waiting));
    EXPECT_TRUE(libquarn::wait_for_take_up(30s));
    EXPECT_EQ(tree(to), copied) << "taken up at a start";
    EXPECT_EQ(listed(dst), std::make_pair(std::set<std::string>{"mine.txt"}, std::set<std::string>{"to"}));
    EXPECT_TRUE(libquarn::recursive_rename(orvik::utf8_to_utf16(dst + "/mine.txt"), orvik::utf8_to_utf16(dst + "/ours.txt")));
    EXPECT_EQ(tree(to), copied) << "taken up by a rename beside it";
    EXPECT_FALSE(journal_empty(state));

    EXPECT_TRUE(libquarn::recursive_rename(orvik::utf8_to_utf16(from), orvik::utf8_to_utf16(to)));
    EXPECT_EQ(tree(to), source);
    EXPECT_FALSE(fs::exists(from));
    for (const auto& [rel, content] : tree(dir.path()))
      EXPECT_EQ(rel.find(".quarn-"), std::string::npos) << rel;
    EXPECT_TRUE(journal_empty(state));
    libquarn::set_state_folder({});
    return 0;
  };
  EXPECT_PASSES_IN_OWN_MOUNT_NAMESPACE(run, "no mount namespace of its own, or bindfs would not mount");
}

// A folder moved from a FUSE file system to a local one, cut short, whose source the user then removes:
// the copy at the destination's name is the only one of what it holds. Once that is known (a rename,
// a walk or a listing that works in the source's folder, the same move asked again among them: neither
// a start nor a rename elsewhere asks that file system), the entry goes and the copy is left to the user
// as it is, in sight, but for its writer's files; the same where the entry was written by the previous
// version (which recorded no writer's file of its own).
TEST(Rename_Journal, AFolderCopyFromAFuseFileSystemWhoseSourceIsGoneIsLeftToTheUser) {
  if (!app_test::have_bindfs()) GTEST_SKIP() << "no /dev/fuse or bindfs here";
  enum class Then { listing, same_move, rename_beside_source };
  struct Case {
    const char* name;
    Then then;
    bool previous;  // the entry as the previous version wrote it
  };
  const Case cases[] = {
      {"a listing of the source's folder", Then::listing, false},
      {"the same move asked again", Then::same_move, false},
      {"a rename beside where the source was", Then::rename_beside_source, false},
      {"a listing of the source's folder, the entry of the previous version", Then::listing, true},
  };
  app_test::Temp_Dir dir;
  const std::string state = dir / "state", real = dir / "real", at = dir / "fuse", dst = dir / "dst";
  for (const auto& f : {state, real, at, dst}) fs::create_directories(f);
  const auto run = [&] {
    app_test::Fuse_Binding fuse(real, at);
    if (!fuse.mounted()) return CHILD_SKIP;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      const std::string n = std::to_string(i), from = at + "/from" + n, to = dst + "/to" + n;
      make_folder_of_files(from, 10);
      app_test::spit(at + "/beside" + n, "beside");
      EXPECT_TRUE(libquarn::set_state_folder(state));
      EXPECT_TRUE(test_support::cut_short_folder_move(from, to, 5)) << "the copy was not cut short";
      if (c.previous) {
        EXPECT_TRUE(test_support::write_as_the_previous_version(state));
      }
      const auto copied = tree(to), users = but_writers_files(copied);
      EXPECT_NE(users.size(), copied.size()) << "the copy's writer left no file of its own";
      fs::remove_all(from);

      EXPECT_TRUE(libquarn::set_state_folder(state, app_os::open_folder_without_waiting));
      EXPECT_TRUE(libquarn::wait_for_take_up(30s));
      EXPECT_FALSE(journal_empty(state)) << "taken up at a start that does not ask the source's file system";
      EXPECT_EQ(listed(dst).second, std::set<std::string>{"to" + n});
      switch (c.then) {
        case Then::listing: listed(at); break;
        case Then::same_move:
          EXPECT_FALSE(libquarn::recursive_rename(orvik::utf8_to_utf16(from), orvik::utf8_to_utf16(to)));
          break;
        case Then::rename_beside_source:
          EXPECT_TRUE(libquarn::recursive_rename(orvik::utf8_to_utf16(at + "/beside" + n),
                                                 orvik::utf8_to_utf16(at + "/moved" + n)));
          break;
      }
      EXPECT_TRUE(journal_empty(state)) << "the entry stays";
      EXPECT_EQ(tree(to), users);
      const auto [names, unread] = listed(dst);
      EXPECT_TRUE(names.count("to" + n)) << "the copy is not listed";
      EXPECT_EQ(unread, std::set<std::string>{});
      fs::remove_all(to);
      libquarn::set_state_folder({});
    }
    return 0;
  };
  EXPECT_PASSES_IN_OWN_MOUNT_NAMESPACE(run, "no mount namespace of its own, or bindfs would not mount");
}

// A merge into folders on a FUSE file system (bindfs: no unnamed files there), cut short while a file of
// it is written under a name of its writer's own: the start does not ask that file system, so the
// journal's entry for that file stays; a listing of the destination never names the file but takes it
// up, and the same move asked again then makes the destination whole, nothing of the library's left.
TEST(Rename_Journal, AWritersFileLeftOnAFuseFileSystemIsNeverListed) {
  if (!app_test::have_bindfs()) GTEST_SKIP() << "no /dev/fuse or bindfs here";
  app_test::Temp_Dir dir;
  const std::string state = dir / "state", real = dir / "real", at = dir / "fuse", from = dir / "from";
  const std::string to = at + "/to";
  for (const auto& f : {state, real, at}) fs::create_directories(f);
  const auto run = [&] {
    app_test::Fuse_Binding fuse(real, at);
    if (!fuse.mounted()) return CHILD_SKIP;
    make_folder_of_files(from, 10);
    for (const char* folder : {"/d0/mine.txt", "/d1/mine.txt"}) app_test::spit(to + folder, "mine");
    auto whole = tree(to);
    const auto source = tree(from);
    whole.insert(source.begin(), source.end());
    EXPECT_TRUE(libquarn::set_state_folder(state));
    EXPECT_TRUE(test_support::cut_short_folder_move(from, to, 5)) << "the merge was not cut short";
    EXPECT_NE(but_writers_files(tree(to)), tree(to)) << "its writer left no file of its own";

    EXPECT_TRUE(libquarn::set_state_folder(state, app_os::open_folder_without_waiting));
    EXPECT_TRUE(libquarn::wait_for_take_up(30s));
    EXPECT_FALSE(journal_empty(state)) << "taken up at a start that does not ask a FUSE file system";
    const auto [names, unread] = listed(to);
    for (const auto& name : names) EXPECT_EQ(name.find(".quarn-"), std::string::npos) << name << " was listed";
    EXPECT_EQ(unread, std::set<std::string>{});
    EXPECT_EQ(but_writers_files(tree(to)), tree(to)) << "not taken up by the listing";
    EXPECT_TRUE(journal_empty(state));

    EXPECT_TRUE(libquarn::recursive_rename(orvik::utf8_to_utf16(from), orvik::utf8_to_utf16(to)));
    EXPECT_EQ(tree(to), whole);
    EXPECT_FALSE(fs::exists(from));
    EXPECT_TRUE(journal_empty(state));
    libquarn::set_state_folder({});
    return 0;
  };
  EXPECT_PASSES_IN_OWN_MOUNT_NAMESPACE(run, "no mount namespace of its own, or bindfs would not mount");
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
  const auto code = test_support::in_own_mount_namespace([&] {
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
    if (fuse && !app_test::have_bindfs()) continue;
    const auto code = test_support::in_own_mount_namespace([&] {
      const std::string layers = "lowerdir=" + real + ",upperdir=" + upper + ",workdir=" + work;
      std::optional<app_test::Fuse_Binding> binding;
      if (fuse) binding.emplace(real, at);
      if (fuse ? !binding->mounted() : ::mount("overlay", at.c_str(), "overlay", 0, layers.c_str()) != 0) return CHILD_SKIP;
      if (!enter_chroot(at + "/jail")) return CHILD_SKIP;
      EXPECT_FALSE(root_listed()) << "the root is a mount point of its own";
      for (const bool root : {true, false}) {
        SCOPED_TRACE(root ? "as root" : "without CAP_SYS_ADMIN");
        const test_support::Dropped_Capabilities user(root ? 0 : 1u << CAP_SYS_ADMIN);
        for (const auto& path : {"/", "/f", "/none"}) EXPECT_EQ(reach(path), EWOULDBLOCK) << path;
      }
      if (!fuse || !kernel_tells_mount_types()) return 0;
      binding->stop();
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
