// The directory-change monitor over real folders in a temporary directory.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orvik/text.h"
#include "pelion/monitor_factory.h"
#include "support/log_capture.h"
#include "support/permission_checks.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelion::Event;
using pelion::Event_Flag;
using Flags = std::set<Event_Flag>;

const Flags CREATED{Event_Flag::Created};
const Flags UPDATED{Event_Flag::Updated};
const Flags REMOVED{Event_Flag::Removed};
const Flags MOVED_FROM{Event_Flag::Renamed, Event_Flag::MovedFrom};
const Flags MOVED_TO{Event_Flag::Renamed, Event_Flag::MovedTo};
const Flags OVERFLOW_{Event_Flag::Overflow};
const Flags UNMOUNTED{Event_Flag::Unmounted};

struct Seen {
  std::string rel;  // relative to the root; "" is the root itself
  Flags flags;
  std::size_t batch;
  std::string unread = {};  // a change of a name that is not UTF-8: the first such item on its way
};

void write_file(const fs::path& p, const std::string& text = "x") {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

class Windows_Monitor_Test : public ::testing::Test {
protected:
  void SetUp() override {
    pelion::Monitor::set_test_latency_ms(20);
    char tmpl[] = "/tmp/pelion-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ / "root";
    outside_ = base_ / "outside";
    fs::create_directories(root_);
    fs::create_directories(outside_);
  }

  void TearDown() override {
    stop();
    pelion::Monitor::set_test_latency_ms(-1);
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // Starts a monitor over `roots` (the root by default) and, when the root exists, waits until it is watched.
  void start(bool recursive = true, std::vector<std::string> roots = {},
             std::function<void(pelion::Monitor&)> configure = {}) {
    launch(recursive, std::move(roots), std::move(configure));
    if (fs::exists(root_)) wait_watched();
  }

  // Starts a monitor over `roots` (the root by default) on a thread of its own.
  void launch(bool recursive = true, std::vector<std::string> roots = {},
              std::function<void(pelion::Monitor&)> configure = {}) {
    if (roots.empty()) roots = {root_.string()};
    monitor_ = pelion::Monitor_Factory::create_monitor(
        0, roots,
        [this](const std::vector<Event>& batch, void*) {
          std::lock_guard<std::recursive_mutex> lock(mutex_);
          for (const auto& e : batch)
            seen_.push_back({relative(e.path()), e.flags(), batches_,
                             e.unread_path().empty() ? std::string() : relative(e.unread_path())});
          ++batches_;
          cv_.notify_all();
        },
        nullptr);
    ASSERT_NE(monitor_, nullptr);
    monitor_->set_recursive(recursive);
    if (configure) configure(*monitor_);
    thread_ = std::thread([this] { monitor_->start(); });
  }

  void stop() {
    if (!monitor_) return;
    monitor_->stop();
    thread_.join();
    monitor_.reset();
  }

  // Creates probe files in the root until one is reported, then forgets everything seen so far.
  void wait_watched() {
    for (int i = 0; i < 200; ++i) {
      const auto name = ".probe" + std::to_string(probes_++);
      write_file(root_ / name);
      if (wait_for([&] { return has(name, CREATED); }, 50ms + 5ms * i)) {
        clear();
        return;
      }
    }
    FAIL() << "the root was never watched";
  }

  std::string relative(const std::u16string& path) const {
    const auto p = orvik::utf16_to_utf8(path);
    const auto r = root_.string();
    if (p == r) return "";
    if (p.rfind(r + "/", 0) == 0) return p.substr(r.size() + 1);
    return "<outside>" + p;
  }

  // Checks `done` at every batch and every few milliseconds (for conditions on the log).
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds within = 60s) {
    const auto until = std::chrono::steady_clock::now() + within;
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      cv_.wait_for(lock, 10ms);
    }
    return true;
  }
  bool has(const std::string& rel, const Flags& flags) {
    for (const auto& s : snapshot())
      if (s.rel == rel && s.flags == flags) return true;
    return false;
  }
  std::vector<Seen> snapshot() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return seen_;
  }
  // The events seen, probes left out.
  std::vector<Seen> events() {
    std::vector<Seen> out;
    for (auto& s : snapshot())
      if (s.rel.rfind(".probe", 0) != 0) out.push_back(s);
    return out;
  }
  void clear() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    seen_.clear();
  }
  // Position of the first event for `rel` with `flags`, or -1.
  int index_of(const std::vector<Seen>& ev, const std::string& rel, const Flags& flags) {
    for (std::size_t i = 0; i < ev.size(); ++i)
      if (ev[i].rel == rel && ev[i].flags == flags) return static_cast<int>(i);
    return -1;
  }
  bool overflowed() {
    for (const auto& s : snapshot())
      if (s.flags == OVERFLOW_) return true;
    return false;
  }

  // Runs `scenario` in a child process and gives its exit code (2: the child could not set itself
  // up; -1: it did not end by itself).
  static int in_child(const std::function<int()>& scenario) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) ::_exit(scenario());
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  fs::path base_, root_, outside_;
  std::unique_ptr<pelion::Monitor> monitor_;
  std::thread thread_;
  std::recursive_mutex mutex_;  // the conditions given to wait_for read seen_ under it again
  std::condition_variable_any cv_;
  std::vector<Seen> seen_;
  std::size_t batches_ = 0;
  int probes_ = 0;
};

TEST_F(Windows_Monitor_Test, CreateModifyDeleteAFile) {
  start();
  write_file(root_ / "a.txt");
  ASSERT_TRUE(wait_for([&] { return has("a.txt", CREATED); }));
  write_file(root_ / "a.txt", "more");
  ASSERT_TRUE(wait_for([&] { return has("a.txt", UPDATED); }));
  fs::remove(root_ / "a.txt");
  ASSERT_TRUE(wait_for([&] { return has("a.txt", REMOVED); }));
  const auto ev = events();
  EXPECT_LT(index_of(ev, "a.txt", CREATED), index_of(ev, "a.txt", UPDATED));
  EXPECT_LT(index_of(ev, "a.txt", UPDATED), index_of(ev, "a.txt", REMOVED));
  for (const auto& s : ev) EXPECT_EQ(s.rel, "a.txt");
}

// A change of an item whose name is not UTF-8 is told as such, under its name as it can be shown,
// with what changed and the first item on its way whose name is not UTF-8, never dropped: made,
// written, renamed to a UTF-8 name (which comes as any other), a folder of such a name made and a
// file made and removed in it, a UTF-8 name moved into it, and the file removed.
TEST_F(Windows_Monitor_Test, AChangeOfANameThatIsNotUtf8IsToldAsSuch) {
  const auto not_utf8 = [](Flags flags) {
    flags.insert(Event_Flag::NameNotUtf8);
    return flags;
  };
  const auto told = [&](const std::string& rel, const Flags& flags, const std::string& unread) {
    return wait_for([&] {
      for (const auto& e : events())
        if (e.rel == rel && e.flags == not_utf8(flags) && e.unread == unread) return true;
      return false;
    });
  };
  start();
  write_file(root_ / "caf\xE9.txt");
  ASSERT_TRUE(told("caf\uFFFD.txt", CREATED, "caf\uFFFD.txt"));
  write_file(root_ / "caf\xE9.txt", "more");
  ASSERT_TRUE(told("caf\uFFFD.txt", UPDATED, "caf\uFFFD.txt"));
  fs::rename(root_ / "caf\xE9.txt", root_ / "cafe.txt");
  ASSERT_TRUE(wait_for([&] { return has("cafe.txt", MOVED_TO); }));
  EXPECT_TRUE(told("caf\uFFFD.txt", MOVED_FROM, "caf\uFFFD.txt"));
  for (const auto& e : events()) {
    if (e.rel == "cafe.txt") {
      EXPECT_EQ(e.flags, MOVED_TO);
      EXPECT_EQ(e.unread, "");
    } else {
      EXPECT_EQ(e.rel, "caf\uFFFD.txt");
    }
  }
  clear();
  fs::create_directories(root_ / "d\xFF");
  ASSERT_TRUE(told("d\uFFFD", CREATED, "d\uFFFD"));
  write_file(root_ / "d\xFF" / "in.txt");
  EXPECT_TRUE(told("d\uFFFD/in.txt", CREATED, "d\uFFFD"));
  fs::remove(root_ / "d\xFF" / "in.txt");
  EXPECT_TRUE(told("d\uFFFD/in.txt", REMOVED, "d\uFFFD"));
  fs::rename(root_ / "cafe.txt", root_ / "d\xFF" / "cafe.txt");
  EXPECT_TRUE(wait_for([&] { return has("cafe.txt", MOVED_FROM); }));
  EXPECT_TRUE(told("d\uFFFD/cafe.txt", MOVED_TO, "d\uFFFD"));
  fs::remove(root_ / "d\xFF" / "cafe.txt");
  fs::remove(root_ / "d\xFF");
  EXPECT_TRUE(told("d\uFFFD", REMOVED, "d\uFFFD"));
}

TEST_F(Windows_Monitor_Test, ChangesInSubfoldersCarryTheirPathAndNotWhenNotRecursive) {
  fs::create_directories(root_ / "sub" / "deep");
  for (bool recursive : {true, false}) {
    SCOPED_TRACE(recursive);
    start(recursive);
    write_file(root_ / "sub" / "deep" / "f.txt");
    write_file(root_ / "top.txt");
    ASSERT_TRUE(wait_for([&] { return has("top.txt", CREATED); }));
    if (recursive) {
      ASSERT_TRUE(wait_for([&] { return has("sub/deep/f.txt", CREATED); }));
    }
    stop();
    EXPECT_EQ(has("sub/deep/f.txt", CREATED), recursive);
    fs::remove(root_ / "sub" / "deep" / "f.txt");
    fs::remove(root_ / "top.txt");
    clear();
  }
}

TEST_F(Windows_Monitor_Test, RenameWithinTheTreeIsAPairInOneBatch) {
  write_file(root_ / "a.txt");
  fs::create_directories(root_ / "dir" / "inner");
  start();
  fs::rename(root_ / "a.txt", root_ / "b.txt");
  fs::rename(root_ / "dir", root_ / "moved");
  ASSERT_TRUE(wait_for([&] { return has("moved", MOVED_TO); }));
  // The renamed folder is still watched under its new name.
  write_file(root_ / "moved" / "inner" / "new.txt");
  ASSERT_TRUE(wait_for([&] { return has("moved/inner/new.txt", CREATED); }));

  const auto ev = events();
  const int from = index_of(ev, "a.txt", MOVED_FROM);
  ASSERT_GE(from, 0);
  ASSERT_LT(from + 1, static_cast<int>(ev.size()));
  EXPECT_EQ(ev[from + 1].rel, "b.txt");
  EXPECT_EQ(ev[from + 1].flags, MOVED_TO);
  EXPECT_EQ(ev[from].batch, ev[from + 1].batch);
  const int dir_from = index_of(ev, "dir", MOVED_FROM);
  ASSERT_GE(dir_from, 0);
  EXPECT_EQ(ev[dir_from + 1].rel, "moved");
  EXPECT_FALSE(has("a.txt", REMOVED));
  EXPECT_FALSE(has("b.txt", CREATED));
  EXPECT_FALSE(has("dir/inner/new.txt", CREATED));
}

TEST_F(Windows_Monitor_Test, MoveOutOfTheTreeIsRemovedAndNoLongerWatched) {
  fs::create_directories(root_ / "sub" / "inner");
  write_file(root_ / "file.txt");
  start();
  fs::rename(root_ / "sub", outside_ / "sub");
  fs::rename(root_ / "file.txt", outside_ / "file.txt");
  ASSERT_TRUE(wait_for([&] { return has("sub", REMOVED) && has("file.txt", REMOVED); }));
  write_file(outside_ / "sub" / "inner" / "after.txt");
  write_file(root_ / "marker.txt");
  ASSERT_TRUE(wait_for([&] { return has("marker.txt", CREATED); }));
  for (const auto& s : events()) {
    EXPECT_EQ(s.rel.find("<outside>"), std::string::npos) << s.rel;
    EXPECT_NE(s.flags, MOVED_FROM) << s.rel;
    EXPECT_EQ(s.rel.find("after.txt"), std::string::npos) << s.rel;
  }
}

TEST_F(Windows_Monitor_Test, MoveInOfATreeIsCreatedWithItsContentsAndWatched) {
  fs::create_directories(outside_ / "tree" / "a" / "b");
  write_file(outside_ / "tree" / "top.txt");
  write_file(outside_ / "tree" / "a" / "b" / "leaf.txt");
  start();
  fs::rename(outside_ / "tree", root_ / "tree");
  ASSERT_TRUE(wait_for([&] {
    return has("tree", CREATED) && has("tree/top.txt", CREATED) && has("tree/a", CREATED) &&
           has("tree/a/b", CREATED) && has("tree/a/b/leaf.txt", CREATED);
  }));
  {
    const auto ev = events();
    EXPECT_EQ(index_of(ev, "tree", CREATED), 0);
    EXPECT_LT(index_of(ev, "tree/a", CREATED), index_of(ev, "tree/a/b/leaf.txt", CREATED));
  }
  write_file(root_ / "tree" / "a" / "b" / "later.txt");
  ASSERT_TRUE(wait_for([&] { return has("tree/a/b/later.txt", CREATED); }));
}

TEST_F(Windows_Monitor_Test, NestedFolderCreatedAndWrittenAtOnceIsReportedWhole) {
  start();
  fs::create_directories(root_ / "n1" / "n2" / "n3");
  write_file(root_ / "n1" / "n2" / "n3" / "f.txt", "data");
  write_file(root_ / "n1" / "g.txt");
  ASSERT_TRUE(wait_for([&] {
    return has("n1", CREATED) && has("n1/n2", CREATED) && has("n1/n2/n3", CREATED) &&
           has("n1/n2/n3/f.txt", CREATED) && has("n1/g.txt", CREATED);
  }));
  const auto ev = events();
  EXPECT_LT(index_of(ev, "n1", CREATED), index_of(ev, "n1/n2", CREATED));
  EXPECT_LT(index_of(ev, "n1/n2", CREATED), index_of(ev, "n1/n2/n3", CREATED));
  EXPECT_LT(index_of(ev, "n1/n2/n3", CREATED), index_of(ev, "n1/n2/n3/f.txt", CREATED));
}

TEST_F(Windows_Monitor_Test, BurstOfCreationsLosesNothingOrReportsOverflow) {
  constexpr int N = 20000;
  start();
  fs::create_directories(root_ / "burst");
  for (int i = 0; i < N; ++i) write_file(root_ / "burst" / ("f" + std::to_string(i)));
  std::set<std::string> created;
  std::size_t scanned = 0;
  const bool done = wait_for(
      [&] {
        for (; scanned < seen_.size(); ++scanned) {
          const auto& s = seen_[scanned];
          if (s.flags == OVERFLOW_) return true;
          if (s.flags == CREATED && s.rel.rfind("burst/f", 0) == 0) created.insert(s.rel);
        }
        return created.size() == static_cast<std::size_t>(N);
      },
      120s);
  ASSERT_TRUE(done) << "only " << created.size() << " of " << N << " creations reported, and no overflow";
  if (!overflowed()) {
    EXPECT_EQ(created.size(), static_cast<std::size_t>(N));
  }
}

TEST_F(Windows_Monitor_Test, SmallBufferReportsOverflowAndKeepsWatching) {
  test_support::Log_Capture cap(orvik::log::Severity::error);
  start(true, {}, [](pelion::Monitor& m) { m.set_property("windows.ReadDirectoryChangesW.buffer.size", "0x8"); });
  // 128 bytes hold a few records only.
  for (int i = 0; i < 40; ++i) write_file(root_ / ("many-" + std::to_string(i) + ".txt"));
  ASSERT_TRUE(wait_for([&] { return overflowed(); }));
  EXPECT_TRUE(has("", OVERFLOW_));
  EXPECT_TRUE(cap.contains("Event queue overflow."));
  wait_watched();  // past the records still in flight, which may overflow again
  write_file(root_ / "after.txt");
  ASSERT_TRUE(wait_for([&] { return has("after.txt", CREATED); }));
}

TEST_F(Windows_Monitor_Test, InvalidBufferSizeIsLoggedAndTheDefaultKept) {
  test_support::Log_Capture cap(orvik::log::Severity::error);
  start(true, {}, [](pelion::Monitor& m) { m.set_property("windows.ReadDirectoryChangesW.buffer.size", "-5"); });
  for (int i = 0; i < 40; ++i) write_file(root_ / ("many-" + std::to_string(i) + ".txt"));
  ASSERT_TRUE(wait_for([&] { return has("many-39.txt", CREATED); }));
  EXPECT_TRUE(cap.contains("Invalid value: -5"));
  EXPECT_FALSE(overflowed());
}

TEST_F(Windows_Monitor_Test, DeletedRootIsReportedAndWatchedAgainWhenItReturns) {
  test_support::Log_Capture cap(orvik::log::Severity::warning);
  fs::create_directories(root_ / "sub");
  write_file(root_ / "sub" / "f.txt");
  start();
  fs::remove_all(root_);
  // Both removals are reported, in one poll or two, the item's first.
  ASSERT_TRUE(wait_for([&] { return has("", REMOVED) && has("sub/f.txt", REMOVED); }));
  EXPECT_LT(index_of(events(), "sub/f.txt", REMOVED), index_of(events(), "", REMOVED));
  ASSERT_TRUE(wait_for([&] { return cap.contains("Invalid handle when opening "); }, 60s));
  EXPECT_TRUE(cap.contains("Failed to GetFileInformationByHandleEx, p=" + root_.string()));
  fs::create_directories(root_);
  // What changed while it was gone is unknown: the owner is told to rescan the root.
  ASSERT_TRUE(wait_for([&] { return has("", OVERFLOW_); }));
  wait_watched();
  write_file(root_ / "again.txt");
  ASSERT_TRUE(wait_for([&] { return has("again.txt", CREATED); }));
}

TEST_F(Windows_Monitor_Test, RootMovedAwayIsReportedAsRemoved) {
  start();
  fs::rename(root_, outside_ / "gone");
  ASSERT_TRUE(wait_for([&] { return has("", REMOVED); }));
  write_file(outside_ / "gone" / "x.txt");
  fs::create_directories(root_);
  wait_watched();
  for (const auto& s : events()) EXPECT_NE(s.rel, "x.txt");
}

TEST_F(Windows_Monitor_Test, MissingRootIsWatchedOnceItAppears) {
  test_support::Log_Capture cap(orvik::log::Severity::warning);
  fs::remove(root_);
  start();
  ASSERT_TRUE(wait_for([&] { return cap.contains("Invalid handle when opening " + root_.string()); }));
  fs::create_directories(root_);
  ASSERT_TRUE(wait_for([&] { return has("", OVERFLOW_); }));
  wait_watched();
  write_file(root_ / "late.txt");
  ASSERT_TRUE(wait_for([&] { return has("late.txt", CREATED); }));
}

TEST_F(Windows_Monitor_Test, TheWatchIsUpBeforeTheFirstPollAndNoRescanIsAsked) {
  // A long poll: a change made right after the start is reported only if the watch came first.
  pelion::Monitor::set_test_latency_ms(2000);
  launch();
  ASSERT_TRUE(monitor_->wait_watching(10s));
  write_file(root_ / "early.txt");
  ASSERT_TRUE(wait_for([&] { return has("early.txt", CREATED); }));
  EXPECT_FALSE(has("", OVERFLOW_));  // watched from the start: nothing to rescan
}

// Changes made right before a stop are still reported, before `start` returns: whoever stops a
// monitor to watch anew loses nothing of what happened up to then.
TEST_F(Windows_Monitor_Test, WhatChangedBeforeAStopIsReported) {
  write_file(root_ / "old.txt");
  pelion::Monitor::set_test_latency_ms(5000);  // no poll of its own before the stop
  launch();
  ASSERT_TRUE(monitor_->wait_watching(10s));
  write_file(root_ / "new.txt");
  fs::remove(root_ / "old.txt");
  fs::create_directories(root_ / "dir");
  fs::rename(root_ / "dir", root_ / "moved");
  stop();
  const auto ev = events();
  EXPECT_GE(index_of(ev, "new.txt", CREATED), 0);
  EXPECT_GE(index_of(ev, "old.txt", REMOVED), 0);
  EXPECT_LT(index_of(ev, "dir", MOVED_FROM), index_of(ev, "moved", MOVED_TO));
  EXPECT_GE(index_of(ev, "dir", MOVED_FROM), 0);
}

TEST_F(Windows_Monitor_Test, RootGivenTwiceIsWatchedOnce) {
  start(true, {root_.string(), root_.string()});
  write_file(root_ / "once.txt");
  write_file(root_ / "marker.txt");
  ASSERT_TRUE(wait_for([&] { return has("marker.txt", CREATED); }));
  std::this_thread::sleep_for(100ms);  // a few more passes, in which a second watch would report again
  int n = 0;
  for (const auto& s : events()) n += s.rel == "once.txt" && s.flags == CREATED;
  EXPECT_EQ(n, 1);
}

// Runs in a child process with a mount namespace of its own, where a small file system is mounted
// below the root and taken away again. Skips where mount namespaces are not available.
TEST_F(Windows_Monitor_Test, AFileSystemUnmountedBelowTheRootIsReportedAsSuchNotAsRemovals) {
  const fs::path disk = root_ / "disk";
  fs::create_directories(disk);
  const int code = in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0)
      return 2;
    fs::create_directories(disk / "deep");
    write_file(disk / "deep" / "f.txt");
    start();
    int failed = 0;
    write_file(disk / "deep" / "seen.txt");
    if (!wait_for([&] { return has("disk/deep/seen.txt", CREATED); })) {
      failed = 3;
    } else if (::umount2(disk.c_str(), 0) != 0) {
      failed = 4;
    } else {
      // The change queue keeps its order: once the marker is reported, so is everything of the unmount.
      write_file(root_ / "marker.txt");
      if (!wait_for([&] { return has("marker.txt", CREATED); }))
        failed = 3;
      else if (!has("disk", UNMOUNTED) || !has("disk/deep", UNMOUNTED))
        failed = 5;
      for (const auto& s : events())
        if (s.flags.count(Event_Flag::Removed) != 0) failed = 6;
    }
    stop();
    return failed;
  });
  if (code == 2) GTEST_SKIP() << "no private mount namespace with a small tmpfs here";
  EXPECT_EQ(code, 0) << "3: not watched, 4: not unmounted, 5: no unmount reported, 6: removals reported";
}

// Runs in a child process with a user namespace of its own, whose watch limit can be lowered
// without touching the machine's. Skips where user namespaces are not available.
TEST_F(Windows_Monitor_Test, WatchLimitReachedIsAClearErrorNamingTheLimit) {
  for (int i = 0; i < 8; ++i) fs::create_directories(root_ / ("d" + std::to_string(i)));
  const int code = in_child([&] {
    if (::unshare(CLONE_NEWUSER) != 0) return 2;
    {
      std::ofstream limit("/proc/sys/user/max_inotify_watches");
      limit << 4;  // the root, a probe margin, and not all eight folders
      limit.flush();
      if (!limit) return 2;
    }
    int failed = 0;
    test_support::Log_Capture cap(orvik::log::Severity::error);
    start();
    write_file(root_ / "still.txt");
    if (!wait_for([&] { return has("still.txt", CREATED); })) failed = 3;  // the root itself is still watched
    if (!cap.contains("fs.inotify.max_user_watches")) failed = 4;
    stop();
    return failed;
  });
  if (code == 2) GTEST_SKIP() << "user namespaces are not available here";
  EXPECT_EQ(code, 0) << "3: root not watched, 4: no error record naming the limit";
}

// A folder the monitor may not watch or list (mode 000, or below a folder that may not be passed)
// is watched once the mode of it, or of a folder above it, lets it: the change of mode is reported,
// what it holds as added, and what is written in it afterwards as any change.
TEST_F(Windows_Monitor_Test, AFolderThatCouldNotBeWatchedIsWatchedOnceItsModeLetsIt) {
  // The monitor's threads start from this one and are held to permissions as it is.
  test_support::Permission_Checks checks;
  if (!checks.apply()) GTEST_SKIP() << "permissions do not apply here: root could not leave CAP_DAC_OVERRIDE";
  struct Case {
    const char* changed;  // the folder whose mode changes
    const char* below;    // a folder not watched at or below it
    fs::perms closed;
  };
  const Case cases[] = {{"closed", "closed", fs::perms::none},
                        {"unpassable", "unpassable/inner", fs::perms::owner_read | fs::perms::owner_write}};
  for (const auto& c : cases) {
    write_file((fs::create_directories(root_ / c.below / "deep"), root_ / c.below / "in.txt"));
    write_file(root_ / c.below / "deep" / "d.txt");
    fs::permissions(root_ / c.changed, c.closed);
  }
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changed);
    const std::string below = c.below;
    fs::permissions(root_ / c.changed, fs::perms::owner_all);
    EXPECT_TRUE(wait_for([&] {
      return has(c.changed, UPDATED) && has(below + "/in.txt", CREATED) && has(below + "/deep", CREATED) &&
             has(below + "/deep/d.txt", CREATED);
    })) << snapshot().size();
    write_file(root_ / c.below / "deep" / "later.txt");
    EXPECT_TRUE(wait_for([&] { return has(below + "/deep/later.txt", CREATED); }));
  }
}

}  // namespace
