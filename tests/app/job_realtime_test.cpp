// Real-time instances on a bad day and at their edges: a relay that dies mid-file, failed rows sent
// again as their items are now, a full disk on the peer, a stop during the first listing, the
// watched folder deleted and brought back, changes the monitor lost, what a rescan could not read,
// the watched folder deleted and made anew with its rescan before the removals seen, a folder moved
// aside with a file system mounted at its name, a file system below the folder taken away (while
// running or down, with or without a word from the monitor), mounted while running or back under
// another id, another one at its folder or at the watched folder, a rescan cut short by a stop, one
// named by nothing mounted again below the folder whatever came just before, a folder holding one
// renamed, a file bound over a file, the folder replaced or made anew under its
// old inode number, a disk back from another device, a folder of an overlay copied up, mounted
// again on two file systems or with a fresh upper layer, a FUSE file system mounted again or named
// by what its source names (a daemon's own name, a device node, a folder, an image), a pull writing
// into a watched folder, a file written as the instance starts, a removal judged as it is about to
// go (a folder moved aside and back), folders made or moved in (one alone in its round), the idle
// report, a missing folder, the limits of adding work, and a logout while one runs.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <set>

#include "../support/loop_device.h"
#include "../support/moved_ancestor.h"
#include "../support/permission_checks.h"
#include "../support/test_world.h"
#include "app_test_util.h"
#include "error_manager.h"
#include "job_e2e_fixture.h"
#include "job_gate.h"
#include "job_locked_folder.h"
#include "loop_image.h"
#include "own_mount_namespace.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"
#include "file_system_name.h"
#include "libquarn/file_status.h"
#include "platform.h"

namespace {

using namespace job_test;
using app_test::has_file_system;
using app_test::Loop_Image;

using app_test::MOUNT_NAMESPACE_ENV;
using app_test::SMALL_DISK_ENV;

// A small file system of its own, mounted outside the watched folders and bound at a folder below
// one: the binding taken away and made again brings the same file system back.
struct Bound_Disk {
  fs::path store, at;
  bool mount() const { return make() && bind(); }
  // The file system alone, not bound yet.
  bool make() const {
    fs::create_directories(store);
    fs::create_directories(at);
    return ::mount("tmpfs", store.c_str(), "tmpfs", 0, "size=4m") == 0;
  }
  bool bind() const { return ::mount(store.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0; }
  // A file of the folder still open for a moment (a transfer's last reads) keeps it busy meanwhile.
  bool unbind() const { return unmount(at); }
  static bool unmount(const fs::path& p) {
    int err = 0;
    wait_until([&] {
      err = ::umount2(p.c_str(), 0) == 0 ? 0 : errno;
      return err != EBUSY;
    });
    return err == 0;
  }
};

// An ext4 image file of its own, not attached to any device.
bool make_ext4_image(const fs::path& image) { return Loop_Image("ext4", image).make(); }

// Mounts an overlay of the layer folders at `at` (`extra`: further options, each after a comma).
bool mount_overlay(const fs::path& at, const fs::path& lower, const fs::path& upper, const fs::path& work,
                   const std::string& extra = "") {
  const std::string options =
      "lowerdir=" + lower.string() + ",upperdir=" + upper.string() + ",workdir=" + work.string() + extra;
  return ::mount("overlay", at.c_str(), "overlay", 0, options.c_str()) == 0;
}

// Has fuse-overlayfs mount the layer folders l, u and w below `layers` (made here) at `at`.
bool fuse_overlay_at(const fs::path& layers, const fs::path& at) {
  for (const char* d : {"l", "u", "w"}) fs::create_directories(layers / d);
  fs::create_directories(at);
  return Loop_Image::run("fuse-overlayfs -o lowerdir=" + (layers / "l").string() + ",upperdir=" +
                         (layers / "u").string() + ",workdir=" + (layers / "w").string() + " '" + at.string() + "'");
}

// Whether squashfs images can be made and mounted by squashfuse here.
bool squashfuse_possible() {
  return ::access("/dev/fuse", R_OK | W_OK) == 0 && Loop_Image::run("command -v squashfuse") &&
         Loop_Image::run("command -v mksquashfs");
}
// A squashfs image of what the folder `content` holds now, written at `image`; empty when it cannot be.
fs::path squash_image(const fs::path& content, const fs::path& image) {
  return Loop_Image::run("mksquashfs '" + content.string() + "' '" + image.string() + "' -quiet -noappend") ? image
                                                                                                        : fs::path();
}
// Has squashfuse mount the image at `at`: a file system that nothing names.
bool squashfuse_at(const fs::path& image, const fs::path& at) {
  return Loop_Image::run("squashfuse '" + image.string() + "' '" + at.string() + "'");
}

// A FUSE daemon run in the foreground as the test's own child, so that its process is known: to be
// stopped (SIGSTOP) as a daemon that hangs, continued, and waited for once its file system is gone.
struct Fuse_Daemon {
  pid_t pid = -1;
  fs::path at;
  Fuse_Daemon() = default;
  Fuse_Daemon(const Fuse_Daemon&) = delete;
  ~Fuse_Daemon() { end(); }
  // Starts `argv` (the daemon's own foreground option among them) and waits until its file system is
  // mounted at `where`.
  bool start(const std::vector<std::string>& argv, const fs::path& where) {
    fs::create_directories(where);
    at = fs::canonical(where);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int err = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
      pid = -1;
      return false;
    }
    return wait_until([&] { return mounted(); }, 30s);
  }
  bool mounted() const {
    const auto table = app_os::mounts();
    return std::any_of(table.begin(), table.end(), [&](const auto& m) { return m.target == at.string(); });
  }
  // Continues it where stopped, takes its file system away and waits for it to end.
  void end() {
    if (pid <= 0) return;
    ::kill(pid, SIGCONT);
    ::umount2(at.c_str(), MNT_DETACH);
    int status = 0;
    if (!wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    pid = -1;
  }
};

class Job_Realtime : public Job_E2E {
protected:
  void TearDown() override {
    // In a mount namespace of its own, what the test mounted goes first, so that nothing the jobs
    // still do as they end reaches into the folders as they are removed.
    if (std::getenv(MOUNT_NAMESPACE_ENV) != nullptr) test_support::unmount_below(base_);
    Job_E2E::TearDown();
  }

  // Whether the test goes on in this process (app_test::in_own_mount_namespace, its world in this one's).
  bool in_mount_namespace(const std::vector<std::string>& env = {}) {
    return app_test::in_own_mount_namespace(base_, skipped_, env);
  }
  bool skipped_ = false;
  // The cases of a FUSE file system whose source lies on a holder that keeps no lasting identity for
  // its items (an NTFS disk through ntfs-3g, else a fuse-overlayfs mount), instances from `first_id`.
  void sources_on_a_holder_without_lasting_identities(bool ntfs, std::int32_t first_id);

  // Every row of an instance, oldest first.
  static std::vector<File_Record> all_rows(std::int32_t id) {
    std::vector<File_Record> out, page;
    auto fm = File_DB::instance().get_file_manager(id);
    for (std::int64_t after = 0; fm && fm->rows(after, 1000, std::nullopt, page) && !page.empty();
         after = page.back().id)
      out.insert(out.end(), page.begin(), page.end());
    return out;
  }
  // The latest row of the item `rel` below `root`.
  static std::optional<File_Record> latest(std::int32_t id, const fs::path& root, const std::string& rel) {
    std::optional<File_Record> found;
    const std::string src = (root / rel).string();
    for (auto& r : all_rows(id))
      if (r.src == src || r.src == src + "/") found = r;
    return found;
  }
  static std::string root_of(const fs::path& p) { return p.string() + "/"; }
  // A row stored for the item `rel` below `root` (sent to `dst`) as a change of `type` would store it,
  // then failed on `side` for `reason` (`native`, the system's error), as a run that failed leaves it.
  static ::testing::AssertionResult add_failed_row(std::int32_t id, const fs::path& root, const std::string& rel,
                                                   const std::string& dst, libquarn::Gen_Type type,
                                                   std::int32_t file_type, libquarn::Failure_Code reason,
                                                   libquarn::Role side, std::int64_t native, const std::string& why) {
    auto fm = File_DB::instance().get_file_manager(id);
    if (!fm) return ::testing::AssertionFailure() << "no rows for instance " << id;
    File_Record r;
    const bool dir = file_type == libquarn::FT_DIRECTORY;
    r.src = (root / rel).string() + (dir ? "/" : "");
    r.dst = dst;
    r.info.type = type;
    if (type == libquarn::Gen_Type::remove) {
      r.info.path = rel;
    } else {
      r.info.entry.name = orvik::utf8_to_utf16(rel);
      r.info.entry.type = file_type;
      r.info.entry.size = dir ? 0 : 5;
    }
    if (!fm->add(r)) return ::testing::AssertionFailure() << rel << " not stored";
    const auto stored = latest(id, root, rel);
    if (!stored || !fm->update_error(stored->id, side, reason, native, why))
      return ::testing::AssertionFailure() << rel << " not failed";
    return ::testing::AssertionSuccess();
  }
  // The doubles, the manager listing one running real-time push instance `id` of `root` (so that
  // the session's reload after a new login finds it).
  void start_all_listing(std::int32_t id, const std::string& name, const fs::path& root) {
    const nlohmann::json list = {{"instances",
                                  {{{"instance_id", id},
                                    {"status", "INSTANCE_RUNNING"},
                                    {"client_dst", "desk1"},
                                    {"name", name},
                                    {"sync_dirs_src", {root_of(root)}},
                                    {"sync_dirs_dst", {"D:\\" + name}},
                                    {"mode", "PUSH"},
                                    {"monitor_fs", true},
                                    {"follow_delete", true}}}}};
    write_file(base_ / "instances.json", list.dump());
    start_all({"--instances", (base_ / "instances.json").string()});
  }
  // What the session does once it noticed the broken link: stops the work, connects anew, logs in
  // and reloads the instances.
  void link_back_as_the_session_does() {
    manager_link_up = false;
    Job_Manager::instance().stop_all(false);
    reconnect_link(manager_.port());
    Job_Manager::instance().restart_all({"desk1"});
  }
  // Whether a removal row of `rel` is stored for the instance.
  static bool removal_stored(std::int32_t id, const std::string& rel) {
    const auto all = all_rows(id);
    return std::any_of(all.begin(), all.end(), [&](const File_Record& r) {
      return r.info.type == libquarn::Gen_Type::remove && r.info.path == rel;
    });
  }
  // The in-process manager's start-sync answers: once `held`, the next one waits until the row of
  // the item `marker` (relative to `root`) is stored, so that the changes made before it are stored
  // and not sent yet.
  struct Held_Start {
    std::atomic<bool> held{false};
    std::mutex mutex;
    std::string marker;
    void hold(const std::string& m) {
      std::lock_guard l(mutex);
      marker = m;
      held = true;
    }
  };
  void answer_start_sync(Held_Start& h, std::int32_t id, const fs::path& root) {
    const std::uint16_t relay_port = relay_.port();
    in_process().set_responder(Start_Sync_Request, [&h, id, root, relay_port](const Message& request, Message& reply) {
      if (h.held.exchange(false)) {
        std::string m;
        {
          std::lock_guard l(h.mutex);
          m = h.marker;
        }
        wait_until([&] { return latest(id, root, m).has_value(); }, 60s);
      }
      reply = start_sync_reply(request, relay_port);
      return true;
    });
  }
  // How many times the instance reported `folder` (a local folder path with its trailing separator)
  // with the error-table text `code` that names it: out of reach (2), mounted again and taken as
  // another file system (13), another file system there (14).
  std::size_t told(int id, int code, const std::string& folder) {
    const auto t = reported_texts(id, "INSTANCE_ERROR");
    return static_cast<std::size_t>(std::count(t.begin(), t.end(), get_errmsg(code, folder.c_str())));
  }
  std::size_t told_missing(int id, const std::string& folder) { return told(id, 2, folder); }
  // The texts reported with an error after the first `text`, those not empty; all when it was not.
  std::vector<std::string> told_after(int id, const std::string& text) {
    const auto t = reported_texts(id, "INSTANCE_ERROR");
    auto from = std::find(t.begin(), t.end(), text);
    std::vector<std::string> out;
    std::copy_if(from == t.end() ? t.begin() : from + 1, t.end(), std::back_inserter(out),
                 [](const std::string& e) { return !e.empty(); });
    return out;
  }
  // What the mount cases write on a file system of their own (at the folder `at`), and whether the
  // peer holds it as written in the folder `disk` (relative to its root).
  static void write_disk_items(const fs::path& at) {
    write_file(at / "d1.txt", "d1");
    write_file(at / "deep/d2.txt", "d2");
  }
  // The doubles, the manager leaving the start of a sync unanswered (a transfer waits for its relay
  // meanwhile), and a folder `name` of more items than the first listing stores at once (the first of
  // them are stored while it goes on); its path.
  static constexpr int LISTED_ITEMS = 10'050;
  fs::path listing_world(const std::string& name) {
    start_peer();
    start_relay();
    td::Manager_Rules rules;
    rules.silent = {Start_Sync_Request};
    start_manager_in_process(rules);
    const fs::path root = local() / name;
    for (int i = 0; i < LISTED_ITEMS; ++i) write_file(root / ("f" + std::to_string(i)), "");
    return root;
  }
  bool peer_holds_disk_items(const std::string& disk) {
    return read_file(remote() / disk / "d1.txt") == "d1" && read_file(remote() / disk / "deep/d2.txt") == "d2";
  }
};

// A mount test goes on in the child that has a mount namespace of its own; the parent returns once
// the child ended, or skips where no namespace can be made.
#define GO_ON_IN_OWN_MOUNT_NAMESPACE()                                 \
  do {                                                                 \
    if (!in_mount_namespace()) {                                       \
      if (skipped_) GTEST_SKIP() << "no private mount namespace here"; \
      return;                                                          \
    }                                                                  \
  } while (0)

TEST_F(Job_Realtime, ARelayThatDiesMidFileIsCaughtUpOnceBackWhileLastingFailuresStay) {
  start_peer();
  start_relay();
  Gate gate(relay_.port());
  start_manager({"--relay", "127.0.0.1:" + std::to_string(gate.port())});
  const fs::path root = local() / "rt";
  const std::string big = random_bytes(12 * 1048576, 21);  // sent alone, with its own row status
  write_file(root / "big.bin", big);
  write_file(root / "locked/x.txt", "x");
  Locked_Folder locked(remote() / "locked");  // the peer refuses to write in it
  if (!locked.locked()) GTEST_SKIP() << "this file system cannot make a folder immutable";
  gate.cut_after(4 * 1048576);
  test_support::Log_Capture cap;
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({601, root_of(root), "D:\\rt", "rt", PUSH, true, true}));

  // The session dies in the middle of the file and the way stays down: the row fails with a text.
  ASSERT_TRUE(wait_until([&] {
    auto r = latest(601, root, "big.bin");
    return gate.is_down() && r && r->status == File_Status::FAIL;
  })) << dump(cap);
  const auto failed = *latest(601, root, "big.bin");
  EXPECT_EQ(failed.failureReason, libquarn::Failure_Code::network_error);
  EXPECT_FALSE(failed.errmsg.empty());
  EXPECT_NE(read_file(remote() / "big.bin"), big);

  // Back again: the file is sent once more, without a change or a restart, and arrives whole.
  gate.heal();
  ASSERT_TRUE(wait_until([&] { return read_file(remote() / "big.bin") == big; }, 60s)) << dump(cap);
  ASSERT_TRUE(wait_until([&] { return latest(601, root, "big.bin")->status == File_Status::FINISH; }));
  // Refusals of the peer persist: they keep their failed rows with their texts, never sent again.
  ASSERT_TRUE(wait_until([&] {
    auto r = latest(601, root, "locked/x.txt");
    return r && r->status == File_Status::FAIL;
  }));
  const auto refused = *latest(601, root, "locked/x.txt");
  EXPECT_EQ(refused.role, libquarn::Role::target);
  EXPECT_FALSE(refused.errmsg.empty());
  // A later change goes through while the refused row stays as it is.
  write_file(root / "later.txt", "later");
  ASSERT_TRUE(wait_until([&] { return read_file(remote() / "later.txt") == "later"; }));
  EXPECT_EQ(latest(601, root, "locked/x.txt")->status, File_Status::FAIL);
  EXPECT_EQ(count_lines(cap, "sending again"), 1) << dump(cap);
  EXPECT_TRUE(cap.contains("Transfer: 601, sending again 1 row(s)")) << dump(cap);
  EXPECT_TRUE(wait_until([&] { return reported(601, "INSTANCE_ERROR"); }));
}

// A failed row is looked at again before it goes once more: an item gone is not made again on the
// peer, an item of another kind goes as it is now, a removal of an item that is back again does not
// remove it on the peer, and an item that cannot be looked at fails with that. A lasting failure
// does not go again.
TEST_F(Job_Realtime, FailedRowsGoAgainAsTheirItemsAreNow) {
  using F = libquarn::Failure_Code;
  using G = libquarn::Gen_Type;
  start_all();
  const std::int32_t id = 630;
  const fs::path root = local() / "again";
  write_file(root / "became_dir/inner.txt", "inner");
  write_file(root / "became_file", "now a file");
  write_file(root / "same.txt", "same");
  write_file(root / "back.txt", "back");
  write_file(root / "lasting.txt", "lasting");
  fs::create_symlink("loop", root / "loop");  // nothing below it can be looked at
  write_file(remote() / "gone.txt", "the peer's copy");
  write_file(remote() / "back.txt", "back");
  write_file(remote() / "old.txt", "old");
  struct Case {
    const char* rel;
    G type;  // of the row as it was stored
    std::int32_t file_type;
    F reason = F::network_error;
    libquarn::Role side = libquarn::Role::source;
  };
  const std::vector<Case> cases = {
      {"gone_dir", G::create_dir, libquarn::FT_DIRECTORY},
      {"gone.txt", G::update_file, libquarn::FT_REGULAR_FILE},
      {"became_dir", G::update_file, libquarn::FT_REGULAR_FILE},
      {"became_file", G::create_dir, libquarn::FT_DIRECTORY},
      {"same.txt", G::update_file, libquarn::FT_REGULAR_FILE},
      {"back.txt", G::remove, libquarn::FT_UNKNOWN},
      {"old.txt", G::remove, libquarn::FT_UNKNOWN},
      {"loop/x.txt", G::update_file, libquarn::FT_REGULAR_FILE},
      {"lasting.txt", G::update_file, libquarn::FT_REGULAR_FILE, F::path_not_found, libquarn::Role::target},
  };
  for (const auto& c : cases)
    ASSERT_TRUE(add_failed_row(id, root, c.rel, "D:\\again\\", c.type, c.file_type, c.reason, c.side, 0, "failed before"));
  auto fm = File_DB::instance().get_file_manager(id);
  ASSERT_TRUE(fm);

  Forward_Transfer transfer(id, root_of(root), "D:\\again", fm);
  transfer.set_realtime();
  ASSERT_TRUE(transfer.start());
  ASSERT_TRUE(wait_until([&] {
    return read_file(remote() / "same.txt") == "same" && !fm->has({File_Status::PENDING, File_Status::START});
  })) << nlohmann::json(statuses(id)).dump();
  transfer.stop();

  // Gone: the rows are dropped and nothing is made again; the peer's copy is left to a removal.
  EXPECT_FALSE(latest(id, root, "gone_dir"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(remote() / "gone_dir")));
  EXPECT_FALSE(latest(id, root, "gone.txt"));
  EXPECT_EQ(read_file(remote() / "gone.txt"), "the peer's copy");
  // Of another kind now: sent as they are.
  auto finished_as = [&](const char* rel, G type) {
    const auto r = latest(id, root, rel);
    ASSERT_TRUE(r) << rel;
    EXPECT_EQ(r->status, File_Status::FINISH) << rel << " " << r->errmsg;
    EXPECT_EQ(r->info.type, type) << rel;
  };
  finished_as("became_dir", G::create_dir);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(remote() / "became_dir")));
  finished_as("became_file", G::update_file);
  EXPECT_EQ(read_file(remote() / "became_file"), "now a file");
  finished_as("same.txt", G::update_file);
  // Back again after its removal failed: it stays on the peer.
  finished_as("back.txt", G::update_file);
  EXPECT_EQ(read_file(remote() / "back.txt"), "back");
  // Still gone: the removal goes.
  EXPECT_FALSE(fs::exists(remote() / "old.txt"));
  // Cannot be looked at: failed with that, here.
  const auto unreadable = latest(id, root, "loop/x.txt");
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->status, File_Status::FAIL);
  EXPECT_EQ(unreadable->role, libquarn::Role::source);
  EXPECT_EQ(unreadable->storedFailure, F::query_failure);
  EXPECT_EQ(unreadable->failureCode, ELOOP);
  // A lasting failure stays as it was.
  const auto lasting = latest(id, root, "lasting.txt");
  ASSERT_TRUE(lasting);
  EXPECT_EQ(lasting->status, File_Status::FAIL);
  EXPECT_EQ(lasting->storedFailure, F::path_not_found);
  EXPECT_EQ(lasting->errmsg, "failed before");
  EXPECT_FALSE(fs::exists(remote() / "lasting.txt"));
}

// A folder real time could not read, for what may pass (a time-out), is its worker's to look at again:
// the rounds that retry failed rows leave its row failed, where sending it again on its own would
// make it empty on the peer and finish its row before what it holds was read. A file that failed the
// same way goes again.
TEST_F(Job_Realtime, AFolderThatCouldNotBeReadIsLeftToItsWorkerByTheRoundsThatRetry) {
  using F = libquarn::Failure_Code;
  using G = libquarn::Gen_Type;
  start_all();
  const std::int32_t id = 632;
  const fs::path root = local() / "unread";
  write_file(root / "timed_out/in.txt", "in");
  write_file(root / "beside.txt", "beside");
  ASSERT_TRUE(add_failed_row(id, root, "timed_out", "D:\\unread\\", G::create_dir, libquarn::FT_DIRECTORY,
                             F::query_failure, libquarn::Role::source, ETIMEDOUT, "timed out"));
  ASSERT_TRUE(add_failed_row(id, root, "beside.txt", "D:\\unread\\", G::update_file, libquarn::FT_REGULAR_FILE,
                             F::read_failure, libquarn::Role::source, ETIMEDOUT, "timed out"));
  auto fm = File_DB::instance().get_file_manager(id);
  ASSERT_TRUE(fm);

  Forward_Transfer transfer(id, root_of(root), "D:\\unread", fm);
  transfer.set_realtime();
  transfer.set_retry_round([] {}, &Unread_Items::owned);
  ASSERT_TRUE(transfer.start());
  ASSERT_TRUE(wait_until([&] {
    return read_file(remote() / "beside.txt") == "beside" && !fm->has({File_Status::PENDING, File_Status::START});
  })) << nlohmann::json(statuses(id)).dump();
  transfer.stop();

  const auto folder = latest(id, root, "timed_out");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->status, File_Status::FAIL);
  EXPECT_EQ(folder->storedFailure, F::query_failure);
  EXPECT_EQ(folder->failureCode, ETIMEDOUT);
  EXPECT_FALSE(fs::exists(remote() / "timed_out"));
  const auto beside = latest(id, root, "beside.txt");
  ASSERT_TRUE(beside);
  EXPECT_EQ(beside->status, File_Status::FINISH);
}

// A removal is judged as it is about to go, once what comes before it in its batch has gone: one whose
// item is there again is not sent (the item's own row carries it), whether that row comes before or
// after it; one whose item is still gone goes; one where the peer holds an item of the other kind (a
// folder against a file) goes, so that the item sent in its place sets nothing aside as a conflict
// copy; one whose item cannot be looked at fails with that and removes nothing.
TEST_F(Job_Realtime, ARemovalIsJudgedAsItIsAboutToGo) {
  using G = libquarn::Gen_Type;
  start_all();
  const std::int32_t id = 631;
  const fs::path root = local() / "judged";
  write_file(root / "same/f.txt", "f");
  write_file(root / "later.txt", "new");
  write_file(root / "tofolder/in.txt", "in");
  write_file(root / "tofile", "a file");
  write_file(root / "late_folder/in.txt", "late");
  fs::create_symlink("loop", root / "loop");  // nothing below it can be looked at
  // The peer's folder as earlier changes left it.
  write_file(remote() / "same/f.txt", "f");
  set_mtime(root / "same/f.txt", 1'700'000'000, 0);  // alike: the status pass finishes its row
  set_mtime(remote() / "same/f.txt", 1'700'000'000, 0);
  write_file(remote() / "later.txt", "old content");
  write_file(remote() / "tofolder", "was a file");
  write_file(remote() / "tofile/z.txt", "z");
  write_file(remote() / "late_folder", "was a file");
  write_file(remote() / "gone.txt", "gone");
  write_file(remote() / "loop/x.txt", "x");
  // The rows in the order they are sent.
  const std::vector<std::pair<std::string, G>> rows = {
      {"same", G::remove},           {"same", G::create_dir},       {"same/f.txt", G::update_file},
      {"later.txt", G::update_file}, {"later.txt", G::remove},      {"tofolder", G::remove},
      {"tofolder", G::create_dir},   {"tofolder/in.txt", G::update_file},
      {"tofile", G::remove},         {"tofile", G::update_file},    {"gone.txt", G::remove},
      {"loop/x.txt", G::remove},     {"late_folder", G::create_dir}, {"late_folder/in.txt", G::update_file},
      {"late_folder", G::remove},
  };
  auto fm = File_DB::instance().get_file_manager(id);
  ASSERT_TRUE(fm);
  for (const auto& [rel, type] : rows) {
    File_Record r;
    r.dst = "D:\\judged\\";
    r.info.type = type;
    r.src = (root / rel).string();
    if (type == G::remove) {
      r.info.path = rel;
    } else {
      ASSERT_TRUE(libquarn::fill_directory_entry(orvik::utf8_to_utf16(r.src), orvik::utf8_to_utf16(rel), r.info.entry))
          << rel;
      if (type == G::create_dir) r.src += "/";
    }
    ASSERT_TRUE(fm->add(r)) << rel;
  }

  Forward_Transfer transfer(id, root_of(root), "D:\\judged", fm);
  transfer.set_realtime();
  ASSERT_TRUE(transfer.start());
  ASSERT_TRUE(wait_until([&] { return !fm->has({File_Status::PENDING, File_Status::START}); }))
      << nlohmann::json(statuses(id)).dump();
  transfer.stop();

  // There again: the peer keeps it, or has it as it is now, and the removal leaves no row behind.
  EXPECT_EQ(read_file(remote() / "same/f.txt"), "f");
  EXPECT_EQ(read_file(remote() / "later.txt"), "new");
  EXPECT_EQ(read_file(remote() / "late_folder/in.txt"), "late");
  auto removal_left = [&](const std::string& rel) {
    const auto all = all_rows(id);
    return std::any_of(all.begin(), all.end(),
                       [&](const File_Record& r) { return r.info.type == G::remove && r.info.path == rel; });
  };
  for (const char* rel : {"same", "later.txt", "late_folder"}) EXPECT_FALSE(removal_left(rel)) << rel;
  // Of the other kind on the peer: removed before the new item is sent.
  EXPECT_EQ(read_file(remote() / "tofolder/in.txt"), "in");
  EXPECT_EQ(read_file(remote() / "tofile"), "a file");
  // Still gone: removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(remote() / "gone.txt")));
  // Cannot be looked at: failed with that, and the peer keeps it.
  EXPECT_EQ(read_file(remote() / "loop/x.txt"), "x");
  const auto unreadable = latest(id, root, "loop/x.txt");
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->status, File_Status::FAIL);
  EXPECT_EQ(unreadable->role, libquarn::Role::source);
  EXPECT_EQ(unreadable->storedFailure, libquarn::Failure_Code::query_failure);
  EXPECT_EQ(unreadable->failureCode, ELOOP);
  // The only conflict copy is the file that the folder sent before its removal set aside.
  for (const auto& e : fs::recursive_directory_iterator(remote())) {
    const std::string name = e.path().filename().string();
    if (name.find('(') != std::string::npos) {
      EXPECT_EQ(name.rfind("late_folder(", 0), 0u) << e.path();
    }
  }
}

// A full disk on the peer passes: once there is room, the files that failed with it are sent
// again with the run's back-off, without a change here. The peer's folder is a small file system
// of its own, made larger while the instance runs.
TEST_F(Job_Realtime, FilesThatFoundThePeersDiskFullAreSentOnceThereIsRoom) {
  const fs::path dir = base_ / "small";
  fs::create_directories(dir);
  if (!in_mount_namespace({std::string(SMALL_DISK_ENV) + "=" + dir.string()})) {
    if (skipped_) GTEST_SKIP() << "no private mount namespace with a small tmpfs here";
    return;
  }
  const char* small_disk = std::getenv(SMALL_DISK_ENV);
  start_peer({"--root", small_disk});
  start_relay();
  start_manager();
  test_support::Log_Capture cap;
  const fs::path root = local() / "full";
  // Each sent alone, with a result of its own.
  const std::string big0 = random_bytes(11 * 1048576, 31), big1 = random_bytes(11 * 1048576, 32);
  write_file(root / "big0.bin", big0);
  write_file(root / "big1.bin", big1);
  ASSERT_TRUE(Job_Manager::instance().add({640, root_of(root), "D:\\full", "full", PUSH, true, true}));
  auto full = [&](const char* name) {
    const auto r = latest(640, root, name);
    return r && r->status == File_Status::FAIL && r->role == libquarn::Role::target &&
           orvik_os::is_disk_full(orvik_os::Os::linux, r->failureCode);
  };
  ASSERT_TRUE(wait_until([&] { return full("big0.bin") || full("big1.bin"); }))
      << nlohmann::json(statuses(640)).dump() << dump(cap);
  ASSERT_EQ(::mount("tmpfs", small_disk, "tmpfs", MS_REMOUNT, "size=64m"), 0) << std::strerror(errno);
  EXPECT_TRUE(wait_until([&] {
    return read_file(fs::path(small_disk) / "big0.bin") == big0 && read_file(fs::path(small_disk) / "big1.bin") == big1;
  }, 60s));
  EXPECT_TRUE(wait_until([&] { return reported(640, "INSTANCE_FINISH"); }, 60s))
      << nlohmann::json(statuses(640)).dump();
}

// A push, a pull and a first pass where the folder that receives is a small file system of its own
// (3 MiB, in the test's own mount namespace): a.txt and sub/b.txt fit, the 6 MiB big.bin does not.
// The file that does not fit fails with a reason that says whose disk is full; the files after it
// still go, each judged alone.
class Job_Full_Disk : public Job_Realtime {
protected:
  static void mount_small(const fs::path& at) {
    fs::create_directories(at);
    ASSERT_EQ(::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=3m"), 0) << std::strerror(errno);
  }
  static void write_tree(const fs::path& root) {
    write_file(root / "a.txt", "a");
    write_file(root / "big.bin", random_bytes(6 * 1048576, 41));
    write_file(root / "sub/b.txt", "b2");
  }
  // The tree arrived at `at` but big.bin; the instance's rows below `root` say so, big.bin's failed
  // for a full disk on `side` with a text that says whose (real time sends it again now and then: its
  // row is read once it is failed again).
  void expect_all_but_big(std::int32_t id, const fs::path& root, const fs::path& at, libquarn::Role side) {
    EXPECT_EQ(read_file(at / "a.txt"), "a");
    EXPECT_EQ(read_file(at / "sub/b.txt"), "b2");
    EXPECT_FALSE(fs::exists(at / "big.bin"));
    for (const char* name : {"a.txt", "sub/b.txt"}) {
      const auto row = latest(id, root, name);
      ASSERT_TRUE(row) << name;
      EXPECT_EQ(row->status, File_Status::FINISH) << name;
    }
    std::optional<File_Record> big;
    EXPECT_TRUE(wait_until([&] {
      big = latest(id, root, "big.bin");
      return big && big->status == File_Status::FAIL;
    }));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, File_Status::FAIL);
    EXPECT_EQ(big->role, side);
    EXPECT_TRUE(orvik_os::is_disk_full(orvik_os::Os::linux, big->failureCode)) << big->failureCode;
    EXPECT_EQ(big->errmsg, Transfer::failure_text(side, big->storedFailure, big->failureCode, libquarn::OS_Type::linux));
    const std::string whose = side == libquarn::Role::target ? "The cloud desktop's disk is full" : "This machine's disk is full";
    EXPECT_EQ(big->errmsg.rfind(whose, 0), 0u) << big->errmsg;
  }
  // The instance's last error report, which says why.
  void expect_reported_full(std::int32_t id, libquarn::Role side) {
    const auto texts = reported_texts(id, "INSTANCE_ERROR");
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), Transfer::failure_text(side, libquarn::Failure_Code::write_failure, ENOSPC,
                                                   libquarn::OS_Type::linux));
  }
  // The doubles, the peer's folder a small file system: a peer that judges each file alone, or one
  // that ends the session at a file that does not fit (`ends`). That folder.
  fs::path start_all_to_a_full_peer(bool ends) {
    const fs::path small = base_ / "small";
    mount_small(small);
    std::vector<std::string> peer{"--root", small.string()};
    if (ends) peer.insert(peer.end(), {"--full-disk-ends-session", "1"});
    start_peer(peer);
    start_relay();
    start_manager();
    return small;
  }
  // A push of the tree to a full peer: in one attempt the files after the one that does not fit go
  // in the same run; to a peer that ends the session, the attempt after the broken one tells which.
  void push_to_a_full_peer(bool ends) {
    if (!ends) configure("", 2);
    const fs::path small = start_all_to_a_full_peer(ends);
    const fs::path src = local() / "tree";
    write_tree(src);
    auto& jm = Job_Manager::instance();
    ASSERT_TRUE(jm.add({710, src.string(), "D:\\x", "push", PUSH, false, {}}));
    ASSERT_TRUE(jm.start(710));
    ASSERT_TRUE(wait_until([&] { return reported(710, "INSTANCE_ERROR"); }, 60s)) << nlohmann::json(statuses(710)).dump();
    expect_all_but_big(710, src, small, libquarn::Role::target);
    expect_reported_full(710, libquarn::Role::target);
  }
  // Real time's first pass of the tree to such a peer ends, reported, in a bounded time; to a peer
  // that judges each file alone, in the one session.
  void first_pass_to_a_full_peer(bool ends) {
    test_support::Log_Capture cap;
    const fs::path small = start_all_to_a_full_peer(ends);
    const fs::path root = local() / "rt";
    write_tree(root);
    ASSERT_TRUE(Job_Manager::instance().add({711, root_of(root), "D:\\rt", "rt", PUSH, true, true}));
    ASSERT_TRUE(wait_until([&] { return reported(711, "INSTANCE_ERROR"); }, 60s))
        << nlohmann::json(statuses(711)).dump() << dump(cap);
    expect_all_but_big(711, root, small, libquarn::Role::target);
    if (!ends) {
      EXPECT_FALSE(cap.contains("Transfer: 711 " + root_of(root) + ", result: error")) << dump(cap);
    }
  }
};

TEST_F(Job_Full_Disk, APushToAFullPeerFailsTheFileThatDoesNotFitAndSendsTheRest) {
  GO_ON_IN_OWN_MOUNT_NAMESPACE();
  push_to_a_full_peer(false);
}

// A peer that ends the session at a full disk tells which file did not fit when it is sent alone:
// the files of a group whose session broke go one at a time, and a session the peer ended after a
// file that did not fit is opened again for the files after it.
TEST_F(Job_Full_Disk, APushToAFullPeerThatEndsTheSessionFailsTheFileThatDoesNotFitAndSendsTheRest) {
  GO_ON_IN_OWN_MOUNT_NAMESPACE();
  push_to_a_full_peer(true);
}

TEST_F(Job_Full_Disk, APullIntoAFullFolderFailsTheFileThatDoesNotFitAndPullsTheRest) {
  GO_ON_IN_OWN_MOUNT_NAMESPACE();
  configure("", 2);  // one attempt: the files after the one that does not fit come in the same run
  start_all();
  write_tree(remote());
  const fs::path dst = local() / "small";
  mount_small(dst);
  auto& jm = Job_Manager::instance();
  // The peer serves its folder as /home/u/data/, which lands in a local folder of its name.
  ASSERT_TRUE(jm.add({712, dst.string(), "/home/u/data/", "pull", PULL, false, {}}));
  ASSERT_TRUE(jm.start(712));
  ASSERT_TRUE(wait_until([&] { return reported(712, "INSTANCE_ERROR"); }, 60s)) << nlohmann::json(statuses(712)).dump();
  expect_all_but_big(712, dst / "data", dst / "data", libquarn::Role::source);
  expect_reported_full(712, libquarn::Role::source);
}

TEST_F(Job_Full_Disk, TheFirstPassToAFullPeerReports) {
  GO_ON_IN_OWN_MOUNT_NAMESPACE();
  first_pass_to_a_full_peer(false);
}

TEST_F(Job_Full_Disk, TheFirstPassToAFullPeerThatEndsTheSessionReports) {
  GO_ON_IN_OWN_MOUNT_NAMESPACE();
  first_pass_to_a_full_peer(true);
}

// Real time and its way to the peer: the in-process manager names, at each start of a sync, the
// relay, the gate in front of it (which can cut the session and then close every connection, as a
// relay that cannot reach the peer), a port where nothing listens (the relay gone), or refuses to
// start the sync. Each case's items lie in a folder of its own, so that the peer's folder keeps them
// apart.
class Job_Realtime_Way : public Job_Realtime {
protected:
  enum class Way { relay, gate, nowhere, refused };
  void start_with_way() {
    start_peer();
    start_relay();
    gate_ = std::make_unique<Gate>(relay_.port());
    int fd = test_doubles::listen_loopback(0, &nowhere_);
    test_doubles::close_fd(fd);
    start_manager_in_process();
    in_process().set_responder(Start_Sync_Request, [this](const Message& request, Message& reply) {
      const Way way = way_.load();
      if (way == Way::refused) {
        reply = td::Manager_Double::make_reply(request, false);
        reply.mutable_response()->set_error_describe("no desktop");
        return true;
      }
      reply = start_sync_reply(request, way == Way::gate ? gate_->port() : way == Way::nowhere ? nowhere_ : relay_.port());
      return true;
    });
  }
  // The tree of a case, in the folder `dir` below `root`.
  static void write_tree(const fs::path& root, const std::string& dir) {
    write_file(root / dir / "a.txt", "a");
    write_file(root / dir / "big.bin", random_bytes(3 * 1048576, 51));
    write_file(root / dir / "sub/b.txt", "b2");
  }
  bool peer_holds_tree(const std::string& dir) {
    return read_file(remote() / dir / "a.txt") == "a" && read_file(remote() / dir / "big.bin") == random_bytes(3 * 1048576, 51) &&
           read_file(remote() / dir / "sub/b.txt") == "b2";
  }

  std::atomic<Way> way_{Way::relay};
  std::unique_ptr<Gate> gate_;
  std::uint16_t nowhere_ = 0;
};

// The ordinary ways: a first pass that goes through, and one whose session the relay cuts in the
// middle and that is back before the retries are spent, finish with the peer holding the tree; no
// error is said.
TEST_F(Job_Realtime_Way, AFirstPassThatGoesThroughOrIsCutAndBackFinishes) {
  configure("", 100);  // the cut one is back long before its retries are spent
  start_with_way();
  auto& jm = Job_Manager::instance();
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut and back" : "through");
    const std::int32_t id = cut ? 731 : 730;
    const std::string dir = "w" + std::to_string(id);
    const fs::path root = local() / dir;
    write_tree(root, dir);
    way_ = cut ? Way::gate : Way::relay;
    if (cut) gate_->cut_after(1048576);
    ASSERT_TRUE(jm.add({id, root_of(root), "D:\\" + dir, dir, PUSH, true, true}));
    if (cut) {
      ASSERT_TRUE(wait_until([&] { return gate_->is_down(); })) << nlohmann::json(statuses(id)).dump();
      gate_->heal();
    }
    ASSERT_TRUE(wait_until([&] { return reported(id, "INSTANCE_FINISH"); }, 60s)) << nlohmann::json(statuses(id)).dump();
    EXPECT_TRUE(peer_holds_tree(dir));
    for (const auto& r : all_rows(id)) EXPECT_EQ(r.status, File_Status::FINISH) << r.src;
    EXPECT_FALSE(reported(id, "INSTANCE_ERROR")) << nlohmann::json(statuses(id)).dump();
    ASSERT_TRUE(jm.stop(id, true));
  }
}

// A way to the peer down for good: the relay gone, a relay that cannot reach the peer, the manager
// refusing to start the sync; in the first pass, or for a change after it. Once the runs failed as
// often in a row as the job's retries allow (two here), the instance reports an error that says why,
// its rows waiting on the file page; it keeps trying, and once the way is back what waited is sent
// and the instance finishes.
TEST_F(Job_Realtime_Way, RunsThatCannotReachThePeerReportWhyOnceTheRetriesAreSpentAndFinishOnceBack) {
  start_with_way();
  struct Case {
    const char* name;
    Way down;
    bool later;  // the first pass goes through, a later change cannot
  };
  const Case cases[] = {
      {"the relay gone, the first pass", Way::nowhere, false},
      {"a relay that cannot reach the peer, the first pass", Way::gate, false},
      {"the manager refusing, the first pass", Way::refused, false},
      {"the relay gone, a later change", Way::nowhere, true},
  };
  auto& jm = Job_Manager::instance();
  std::int32_t id = 740;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    test_support::Log_Capture cap;
    const std::string dir = "d" + std::to_string(id);
    const fs::path root = local() / dir;
    write_tree(root, dir);
    way_ = c.later ? Way::relay : c.down;
    if (c.down == Way::gate) gate_->cut_after(0);
    ASSERT_TRUE(jm.add({id, root_of(root), "D:\\" + dir, dir, PUSH, true, true}));
    std::string waiting = dir + "/a.txt";
    if (c.later) {
      ASSERT_TRUE(wait_until([&] { return reported(id, "INSTANCE_FINISH"); }, 60s)) << nlohmann::json(statuses(id)).dump();
      way_ = c.down;
      waiting = dir + "/later.txt";
      write_file(root / waiting, "later");
    }
    ASSERT_TRUE(wait_until([&] { return !reported_texts(id, "INSTANCE_ERROR").empty(); }, 60s))
        << nlohmann::json(statuses(id)).dump() << dump(cap);
    EXPECT_EQ(reported_texts(id, "INSTANCE_ERROR"), std::vector<std::string>{get_errmsg(0)});
    // What could not go waits, shown on the file page; the runs go on.
    const auto row = latest(id, root, waiting);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, File_Status::PENDING);
    EXPECT_EQ(page(id).count((root / waiting).string()), 1u);
    EXPECT_FALSE(fs::exists(remote() / waiting));
    const int runs = count_lines(cap, ", result: error");
    ASSERT_TRUE(wait_until([&] { return count_lines(cap, ", result: error") > runs; })) << dump(cap);

    // The way back: what waited is sent, and the instance finishes.
    const auto finished = count_reported(id, "INSTANCE_FINISH");
    way_ = Way::relay;
    ASSERT_TRUE(wait_until([&] { return count_reported(id, "INSTANCE_FINISH") > finished; }, 60s))
        << nlohmann::json(statuses(id)).dump() << dump(cap);
    EXPECT_EQ(statuses(id).back(), "INSTANCE_FINISH");
    EXPECT_TRUE(peer_holds_tree(dir));
    if (c.later) {
      EXPECT_EQ(read_file(remote() / waiting), "later");
    }
    EXPECT_EQ(reported_texts(id, "INSTANCE_ERROR").size(), 1u);
    ASSERT_TRUE(jm.stop(id, true));
  }
}

// A stop while the folder is first listed reaches the manager as a stop.
TEST_F(Job_Realtime, AStopDuringTheFirstListingIsReported) {
  const std::int32_t id = 650;
  const fs::path root = listing_world("listing");
  Realtime_Worker worker(id, root_of(root), "D:\\listing", "listing", true);
  std::atomic<bool> stopped{false};
  // The stop comes as the listing stores its first rows (on the worker's own thread, which holds
  // the worker's lock then).
  File_Manager::set_prepare_hook_for_test([&](const std::string& sql) {
    if (sql.rfind("INSERT", 0) == 0 && !stopped.exchange(true)) worker.abort();
  });
  struct Unhook {
    ~Unhook() { File_Manager::set_prepare_hook_for_test({}); }
  } unhook;
  ASSERT_TRUE(worker.start());
  EXPECT_TRUE(wait_until([&] { return reported(id, "INSTANCE_STOP"); }, 30s))
      << nlohmann::json(statuses(id)).dump();
  EXPECT_TRUE(stopped.load());
  worker.stop();
}

// A pause (as a stop, or the link lost, asks for one) comes while the worker lists the folder for
// the first time, holding its lock: it is told at once, and the listing ends there, instead of the
// pause waiting for the whole folder to be listed (or watched).
TEST_F(Job_Realtime, APauseDuringTheFirstListingEndsItAtOnce) {
  const std::int32_t id = 651;
  const fs::path root = listing_world("pausing");
  Realtime_Worker worker(id, root_of(root), "D:\\pausing", "pausing", true);
  std::atomic<bool> asked{false}, told{false};
  std::thread pausing;
  // The pause comes as the listing stores its first rows, on the worker's own thread, which holds
  // the worker's lock then.
  File_Manager::set_prepare_hook_for_test([&](const std::string& sql) {
    if (sql.rfind("INSERT", 0) != 0 || asked.exchange(true)) return;
    pausing = std::thread([&] { worker.pause(-1); });
    told = wait_until([&] { return worker.is_stopping(); }, 30s);
  });
  struct Unhook {
    std::thread& pausing;
    ~Unhook() {
      File_Manager::set_prepare_hook_for_test({});
      if (pausing.joinable()) pausing.join();
    }
  } unhook{pausing};
  ASSERT_TRUE(worker.start());
  ASSERT_TRUE(wait_until([&] { return asked.load() && !worker.is_running(); }, 60s));
  EXPECT_TRUE(told.load());
  EXPECT_LT(all_rows(id).size(), static_cast<std::size_t>(LISTED_ITEMS));
  EXPECT_TRUE(wait_until([&] { return reported(id, "INSTANCE_STOP"); }, 30s)) << nlohmann::json(statuses(id)).dump();
  EXPECT_FALSE(reported(id, "INSTANCE_ERROR"));
  pausing.join();
  worker.stop();
}

// A report of the instance falling idle that the manager never answers is not taken as told: the
// session, which finds the manager silent, connects anew and reloads the instances, and the worker
// reports again. (A notice with a text stays owed until it went: Job_Control's and the remount's tests.)
TEST_F(Job_Realtime, AnIdleReportLeftUnansweredIsMadeAgainOnceTheLinkIsBack) {
  start_peer();
  start_relay();
  constexpr std::int32_t ID = 652;
  const fs::path root = local() / "unanswered";
  write_file(root / "a.txt", "a");
  td::Manager_Rules rules;
  MigrateInstance listed;
  listed.set_instance_id(ID);
  listed.set_name("unanswered");
  listed.set_client_dst("desk1");
  listed.set_status(INSTANCE_RUNNING);
  listed.set_monitor_fs(true);
  listed.set_follow_delete(true);
  listed.add_sync_dirs_src(root_of(root));
  listed.add_sync_dirs_dst("D:\\unanswered");
  *rules.instances.add_instances() = listed;
  start_manager_in_process(rules);
  std::atomic<bool> silent{false};
  in_process().set_responder(Set_Sync_Status_Request, [&](const Message& request, Message& reply) {
    if (silent && request.request().set_sync().status() == INSTANCE_FINISH) return false;
    reply = td::Manager_Double::make_reply(request, true);
    return true;
  });
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({ID, root_of(root), "D:\\unanswered", "unanswered", PUSH, true, true}));
  ASSERT_TRUE(wait_until([&] { return reported(ID, "INSTANCE_FINISH") && read_file(remote() / "a.txt") == "a"; }));

  test_support::Log_Capture cap(orvik::log::Severity::warning);
  silent = true;
  write_file(root / "b.txt", "b");
  ASSERT_TRUE(wait_until([&] {
    return read_file(remote() / "b.txt") == "b" &&
           count_lines(cap, "Failed to set job status, id=" + std::to_string(ID) + ", st=INSTANCE_FINISH") >= 3;
  })) << dump(cap);
  const auto asked = count_reported(ID, "INSTANCE_FINISH");
  silent = false;
  // What the session does once the manager fell silent.
  manager_link_up = false;
  jm.stop_all(false);
  reconnect_link(in_process().port());
  jm.restart_all({"desk1"});
  EXPECT_TRUE(wait_until([&] {
    return count_reported(ID, "INSTANCE_FINISH") > asked && statuses(ID).back() == "INSTANCE_FINISH";
  })) << nlohmann::json(statuses(ID)).dump() << dump(cap);
  ASSERT_TRUE(jm.stop(ID, true));
}

// The watched folder deleted (`rm -rf`) is reported missing and nothing asks the peer to remove its
// folder; a new one made at its name (moved into place whole) is sent, the removals seen of the old
// one's items go too, and the instance finishes and follows later deletions. So also where the rescan
// of the new folder runs before those removals are taken in: it counts them missing at first, and
// takes the folder back into sight once they come.
TEST_F(Job_Realtime, TheWatchedFolderDeletedIsReportedMissingAndWhatItHoldsWhenBackIsSent) {
  start_all();
  struct Case {
    const char* name;  // also the prefix of its items
    std::int32_t id;
    bool rescan_first;
  };
  for (const Case& c : {Case{"gone", 602, false}, Case{"gonelate", 608, true}}) {
    SCOPED_TRACE(c.name);
    const std::string p = c.name, a = p + "a.txt", b = p + "b.txt", d = p + "c/d.txt";
    const fs::path root = local() / p, staging = local() / (p + "-staging");
    write_file(root / a, "a");
    // The removals of the old folder's items wait until the rescan of the new one ran.
    std::atomic<bool> holding{c.rescan_first};
    Hooked hooked({.hold = [&, id = c.id](std::int32_t of, const Realtime_Event& e) {
      return of == id && e.type == Realtime_Event::REMOVE && holding.load();
    }});
    auto& jm = Job_Manager::instance();
    ASSERT_TRUE(jm.add({c.id, root_of(root), "D:\\" + p, p, PUSH, true, true}));
    ASSERT_TRUE(wait_until([&] { return reported(c.id, "INSTANCE_FINISH") && read_file(remote() / a) == "a"; }));

    test_support::Log_Capture cap(orvik::log::Severity::info);
    fs::remove_all(root);
    ASSERT_TRUE(wait_until([&] { return !reported_texts(c.id, "INSTANCE_ERROR").empty(); }));
    EXPECT_EQ(reported_texts(c.id, "INSTANCE_ERROR").front(), get_errmsg(2, root_of(root).c_str()));
    // Nothing asks the peer to remove its folder.
    for (const auto& r : all_rows(c.id))
      EXPECT_FALSE(r.info.type == libquarn::Gen_Type::remove && r.info.path.empty()) << r.src;
    EXPECT_TRUE(fs::is_directory(remote()));

    // The folder comes back whole (moved into place): what it holds is found and sent.
    write_file(staging / b, "b");
    write_file(staging / d, "d");
    fs::rename(staging, root);
    if (c.rescan_first) {
      ASSERT_TRUE(wait_until([&] { return cap.contains("Rescanned " + root_of(root)); })) << dump(cap);
      holding = false;
    }
    ASSERT_TRUE(wait_until([&] {
      return read_file(remote() / b) == "b" && read_file(remote() / d) == "d" && !fs::exists(remote() / a) &&
             count_reported(c.id, "INSTANCE_FINISH") == 2 && statuses(c.id).back() == "INSTANCE_FINISH";
    })) << nlohmann::json(statuses(c.id)).dump() << dump(cap);
    // Later deletions are followed.
    fs::remove(root / b);
    EXPECT_TRUE(wait_until([&] {
      return !fs::exists(remote() / b) && count_reported(c.id, "INSTANCE_FINISH") == 3 &&
             statuses(c.id).back() == "INSTANCE_FINISH";
    })) << nlohmann::json(statuses(c.id)).dump() << dump(cap);
    EXPECT_EQ(read_file(remote() / d), "d");
    ASSERT_TRUE(jm.stop(c.id, true));
  }
}

// The watched folder deleted while the manager link is broken and the client has not noticed yet:
// the report that it is missing cannot go. Once the session noticed, connected anew and reloaded the
// instances, the manager is told, though the instance, still missing its folder, reports nothing new.
TEST_F(Job_Realtime, TheWatchedFolderDeletedWhileTheLinkIsDownIsReportedOnceItIsBack) {
  constexpr std::int32_t ID = 618;
  const fs::path root = local() / "rmd";
  start_all_listing(ID, "rmd", root);
  write_file(root / "a.txt", "a");
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({ID, root_of(root), "D:\\rmd", "rmd", PUSH, true, true}));
  ASSERT_TRUE(wait_until([&] { return reported(ID, "INSTANCE_FINISH"); }));

  test_support::Log_Capture cap(orvik::log::Severity::info);
  break_link();
  fs::remove_all(root);
  ASSERT_TRUE(wait_until([&] {
    return cap.contains("The notice could not go to the manager, it goes once the link is back, id=618");
  })) << dump(cap);
  link_back_as_the_session_does();
  EXPECT_TRUE(wait_until([&] { return told_missing(ID, root_of(root)) > 0; }))
      << nlohmann::json(statuses(ID)).dump() << dump(cap);
  EXPECT_EQ(told_missing(ID, root_of(root)), 1u);
  ASSERT_TRUE(jm.stop(ID, true));
}

// The watched folder moved away and back while the instance runs is the folder its items were sent
// from: what was deleted from it meanwhile is removed on the peer, as at a start. Back with nothing
// of what was sent, it says nothing of what the peer should lose (as a drive not mounted there):
// nothing is removed and the folder is reported.
TEST_F(Job_Realtime, TheWatchedFolderMovedAwayAndBackIsComparedAsAtAStart) {
  start_all();
  struct Case {
    const char* name;  // also the prefix of its items
    std::int32_t id;
    bool all;  // every item is deleted while it is away, else one
  };
  for (const Case& c : {Case{"awayone", 606, false}, Case{"awayall", 607, true}}) {
    SCOPED_TRACE(c.name);
    const std::string p = c.name, a = p + "a.txt", b = p + "sub/b.txt", later = p + "c.txt";
    const fs::path root = local() / p, away = local() / (p + "-away");
    write_file(root / a, "a");
    write_file(root / b, "b");
    auto& jm = Job_Manager::instance();
    ASSERT_TRUE(jm.add({c.id, root_of(root), "D:\\" + p, p, PUSH, true, true}));
    ASSERT_TRUE(wait_until([&] { return reported(c.id, "INSTANCE_FINISH") && read_file(remote() / b) == "b"; }));
    const auto finishes = count_reported(c.id, "INSTANCE_FINISH");

    fs::rename(root, away);
    ASSERT_TRUE(wait_until([&] { return told_missing(c.id, root_of(root)) > 0; }));
    fs::remove(away / a);
    if (c.all) fs::remove_all(away / (p + "sub"));
    fs::rename(away, root);
    if (!c.all) {
      EXPECT_TRUE(wait_until([&] {
        return !fs::exists(remote() / a) && count_reported(c.id, "INSTANCE_FINISH") > finishes &&
               statuses(c.id).back() == "INSTANCE_FINISH";
      })) << nlohmann::json(statuses(c.id)).dump();
      EXPECT_EQ(read_file(remote() / b), "b");
    } else {
      EXPECT_TRUE(wait_until([&] { return told_missing(c.id, root_of(root)) > 1; }))
          << nlohmann::json(statuses(c.id)).dump();
      write_file(root / later, "c");  // what comes later is still sent
      EXPECT_TRUE(wait_until([&] { return read_file(remote() / later) == "c"; }));
      EXPECT_EQ(read_file(remote() / a), "a");
      EXPECT_EQ(read_file(remote() / b), "b");
    }
    ASSERT_TRUE(jm.stop(c.id, true));
  }
}

TEST_F(Job_Realtime, ChangesTheMonitorLostStillArrive) {
  Realtime_Worker::set_timing_for_test({1, 20, 8});  // a change buffer of 128 bytes: a few records
  start_all();
  const fs::path root = local() / "many";
  fs::create_directories(root);
  test_support::Log_Capture cap(orvik::log::Severity::info);
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({603, root_of(root), "D:\\many", "many", PUSH, true, true}));
  ASSERT_TRUE(wait_until([&] { return reported(603, "INSTANCE_FINISH"); }));
  constexpr int N = 60;
  for (int i = 0; i < N; ++i) write_file(root / ("f" + std::to_string(i) + ".txt"), std::to_string(i));
  EXPECT_TRUE(wait_until(
      [&] {
        for (int i = 0; i < N; ++i)
          if (read_file(remote() / ("f" + std::to_string(i) + ".txt")) != std::to_string(i)) return false;
        return true;
      },
      60s));
  EXPECT_TRUE(cap.contains("Event queue overflow."));  // the changes were indeed lost on the way
}

// Removals the monitor lost: the rescan after its overflow removes on the peer what is gone here
// when the instance follows deletions, and nothing when it does not. Followed, an item that changed
// its kind (a folder now a file, a file now a folder) is removed before the new one is sent, so the
// peer keeps no conflict copy of it.
TEST_F(Job_Realtime, RemovalsTheMonitorLostFollowTheInstanceSetting) {
  Realtime_Worker::set_timing_for_test({1, 20, 8});  // a change buffer of 128 bytes: a few records
  start_all();
  struct Case {
    const char* name;  // also the prefix of its items: the peer keeps every instance's in one folder
    std::int32_t id;
    bool follow_delete;
  };
  for (const Case& c : {Case{"on", 620, true}, Case{"off", 621, false}}) {
    SCOPED_TRACE(c.name);
    const fs::path root = local() / c.name;
    const std::string dir = std::string(c.name) + "dir";
    const std::string to_file = std::string(c.name) + "tofile", to_dir = std::string(c.name) + "todir";
    auto item = [&](int i) { return std::string(c.name) + std::to_string(i) + ".txt"; };
    auto on_peer = [&](int i) { return fs::exists(remote() / item(i)); };
    constexpr int N = 40;  // the odd ones are deleted, with a folder and what it holds
    for (int i = 0; i < N; ++i) write_file(root / item(i), item(i));
    for (int i = 0; i < 4; ++i) write_file(root / dir / item(i), item(i));
    write_file(root / to_file / "sub/a.txt", "a");
    write_file(root / to_dir, "a file");
    auto& jm = Job_Manager::instance();
    ASSERT_TRUE(jm.add({c.id, root_of(root), std::string("D:\\") + c.name, c.name, PUSH, true, c.follow_delete}));
    ASSERT_TRUE(wait_until([&] {
      return reported(c.id, "INSTANCE_FINISH") && fs::exists(remote() / dir / item(3)) && on_peer(N - 1) &&
             fs::exists(remote() / to_file / "sub/a.txt") && fs::exists(remote() / to_dir);
    }));

    test_support::Log_Capture cap(orvik::log::Severity::info);
    for (int i = 1; i < N; i += 2) fs::remove(root / item(i));
    fs::remove_all(root / dir);
    if (c.follow_delete) {  // not followed, the peer keeps the old kind aside
      fs::remove_all(root / to_file);
      write_file(root / to_file, "now a file");
      fs::remove(root / to_dir);
      write_file(root / to_dir / "b.txt", "now in a folder");
    }
    ASSERT_TRUE(wait_until([&] { return cap.contains("Rescanned " + root_of(root)); })) << dump(cap);
    EXPECT_TRUE(cap.contains("Event queue overflow."));  // the removals were indeed lost on the way
    if (c.follow_delete) {
      ASSERT_TRUE(wait_until([&] {
        for (int i = 1; i < N; i += 2)
          if (on_peer(i)) return false;
        return !fs::exists(remote() / dir) && read_file(remote() / to_file) == "now a file" &&
               read_file(remote() / to_dir / "b.txt") == "now in a folder";
      })) << dump(cap);
    }
    // A later change, sent after what the rescan queued: the instance is idle again after it.
    const auto finished = count_reported(c.id, "INSTANCE_FINISH"), failed = count_reported(c.id, "INSTANCE_ERROR");
    const std::string later = std::string(c.name) + "later.txt";
    write_file(root / later, later);
    ASSERT_TRUE(wait_until([&] {
      return read_file(remote() / later) == later && (count_reported(c.id, "INSTANCE_FINISH") > finished ||
                                                      count_reported(c.id, "INSTANCE_ERROR") > failed);
    })) << dump(cap);
    for (int i = 0; i < N; i += 2) EXPECT_TRUE(on_peer(i)) << item(i);
    if (!c.follow_delete) {
      for (int i = 1; i < N; i += 2) EXPECT_TRUE(on_peer(i)) << item(i);
      EXPECT_TRUE(fs::exists(remote() / dir / item(3)));
    }
    for (const auto& e : fs::directory_iterator(remote()))
      EXPECT_EQ(e.path().filename().string().find('('), std::string::npos) << e.path() << " is a conflict copy";
    EXPECT_FALSE(reported(c.id, "INSTANCE_ERROR")) << nlohmann::json(statuses(c.id)).dump();
  }
}

// What the folder holds at a removal's path as the removal is about to go stays on the peer, also where
// the status pass found the peer holding it already: a folder moved aside and back, as tools do. What is
// still gone is removed, and an item of the other kind (a folder where a file was, or the reverse)
// takes the old one's place without a conflict copy. Every change's rows are stored before the
// transfer, stopped since the idle report, asks the peer for their status. (A folder moved aside with
// another made in its place may leave what the old one held on the peer beside the new one's items.)
TEST_F(Job_Realtime, WhatTheFolderHoldsWhenARemovalIsAboutToGoStaysOnThePeer) {
  start_peer();
  start_relay();
  start_manager_in_process();
  const std::int32_t id = 622;
  const fs::path root = local() / "moves";
  auto at = [&](const std::string& rel) { return root / rel; };
  // The transfer's next start-sync is answered once the row of the last change is stored.
  Held_Start start;
  answer_start_sync(start, id, root);
  using Files = std::map<std::string, std::string>;  // a path and its content
  struct Case {
    const char* name;
    Files before;
    std::function<void()> change;
    Files after;                    // what the folder and the peer hold
    std::vector<std::string> gone;  // what the peer holds no more
  };
  const std::vector<Case> cases = {
      {"a folder moved aside and back",
       {{"back/a.txt", "a"}, {"back/b/c.txt", "c"}},
       [&] {
         fs::rename(at("back"), at("back.away"));
         fs::rename(at("back.away"), at("back"));
       },
       {{"back/a.txt", "a"}, {"back/b/c.txt", "c"}},
       {"back.away"}},
      {"a file moved aside and back",
       {{"file.txt", "f"}},
       [&] {
         fs::rename(at("file.txt"), at("file.txt.away"));
         fs::rename(at("file.txt.away"), at("file.txt"));
       },
       {{"file.txt", "f"}},
       {"file.txt.away"}},
      {"deleted",
       {{"deleted.txt", "d"}, {"deleted/x.txt", "x"}},
       [&] {
         fs::remove(at("deleted.txt"));
         fs::remove_all(at("deleted"));
       },
       {},
       {"deleted.txt", "deleted"}},
      {"renamed", {{"renamed/m.txt", "m"}}, [&] { fs::rename(at("renamed"), at("renamed2")); },
       {{"renamed2/m.txt", "m"}}, {"renamed"}},
      {"a file become a folder",
       {{"tofolder", "a file"}},
       [&] {
         fs::remove(at("tofolder"));
         write_file(at("tofolder/in.txt"), "in");
       },
       {{"tofolder/in.txt", "in"}},
       {}},
      {"a folder become a file",
       {{"tofile/z.txt", "z"}},
       [&] {
         fs::remove_all(at("tofile"));
         write_file(at("tofile"), "a file");
       },
       {{"tofile", "a file"}},
       {}},
      {"a file deleted and made again",
       {{"again.txt", "old"}},
       [&] {
         fs::remove(at("again.txt"));
         write_file(at("again.txt"), "new content");
       },
       {{"again.txt", "new content"}},
       {}},
      {"a folder moved aside, another made in its place",
       {{"aside/old.txt", "old"}},
       [&] {
         fs::rename(at("aside"), at("aside.away"));
         write_file(at("aside/new.txt"), "new");
       },
       {{"aside/new.txt", "new"}, {"aside.away/old.txt", "old"}},
       {"aside/old.txt"}},
  };
  for (const auto& c : cases)
    for (const auto& [rel, content] : c.before) write_file(at(rel), content);
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({id, root_of(root), "D:\\moves", "moves", PUSH, true, true}));
  ASSERT_TRUE(wait_until([&] { return reported(id, "INSTANCE_FINISH") && read_file(remote() / "back/b/c.txt") == "c"; }))
      << nlohmann::json(statuses(id)).dump();

  const auto finishes = count_reported(id, "INSTANCE_FINISH");
  start.hold("last.txt");
  for (const auto& c : cases) c.change();
  write_file(at("last.txt"), "last");  // its row is stored after every change's
  ASSERT_TRUE(wait_until([&] {
    return count_reported(id, "INSTANCE_FINISH") > finishes && read_file(remote() / "last.txt") == "last";
  })) << nlohmann::json(statuses(id)).dump();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [rel, content] : c.after) {
      EXPECT_EQ(read_file(at(rel)), content) << rel;
      EXPECT_EQ(read_file(remote() / rel), content) << rel;
    }
    for (const auto& rel : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(remote() / rel))) << rel;
  }
  for (const auto& e : fs::recursive_directory_iterator(remote()))
    EXPECT_EQ(e.path().filename().string().find('('), std::string::npos) << e.path() << " is a conflict copy";
  EXPECT_FALSE(reported(id, "INSTANCE_ERROR")) << nlohmann::json(statuses(id)).dump();
}

// A folder replaced at its name leaves nothing of the old one on the peer: moved aside with a new
// one made in its place, moved out of the watched folder with a new one made, or swapped with
// another (a file in one against a folder of that name in the other), each made in one ageing
// window, across two (the old name's removal stored before the new folder came), or with the first
// move settled on the peer. The peer's folder ends equal to the local one, with no conflict copy.
TEST_F(Job_Realtime, AFolderReplacedAtItsNameLeavesNothingOfTheOldOneOnThePeer) {
  start_peer();
  start_relay();
  start_manager_in_process();
  const std::int32_t id = 623;
  const fs::path root = local() / "replaced";
  const fs::path outside = local() / "outside";
  auto at = [&](const std::string& rel) { return root / rel; };
  Held_Start start;
  answer_start_sync(start, id, root);
  struct Case {
    const char* name;
    std::function<void(const std::string& p)> before, first, second;
  };
  const std::vector<Case> cases = {
      {"moved aside, a new one made",
       [&](const std::string& p) {
         write_file(at(p + "/proj/old.txt"), "old");
         write_file(at(p + "/proj/keep.txt"), "kept, old");
         write_file(at(p + "/proj/src/old.c"), "old c");
         write_file(at(p + "/proj/.git/objects/ab"), "object");
       },
       [&](const std::string& p) { fs::rename(at(p + "/proj"), at(p + "/proj.bak")); },
       [&](const std::string& p) {
         write_file(at(p + "/proj/keep.txt"), "kept, new");
         write_file(at(p + "/proj/src/new.c"), "new c");
         write_file(at(p + "/proj/.git/objects/cd"), "object 2");
       }},
      {"moved out, a new one made",
       [&](const std::string& p) {
         write_file(at(p + "/logs/a.log"), "a");
         write_file(at(p + "/logs/old/b.log"), "b");
       },
       [&](const std::string& p) {
         fs::create_directories(outside);
         fs::rename(at(p + "/logs"), outside / (p + "-logs"));
       },
       [&](const std::string& p) { write_file(at(p + "/logs/c.log"), "c"); }},
      {"two swapped",
       [&](const std::string& p) {
         write_file(at(p + "/a/both.txt"), "in a");
         write_file(at(p + "/a/only_a.txt"), "only a");
         write_file(at(p + "/a/k"), "a file in a");
         write_file(at(p + "/b/both.txt"), "in b, of another size");
         write_file(at(p + "/b/only_b/y.txt"), "y");
         write_file(at(p + "/b/k/in.txt"), "a folder in b");
       },
       [&](const std::string& p) { fs::rename(at(p + "/a"), at(p + "/swap")); },
       [&](const std::string& p) {
         fs::rename(at(p + "/b"), at(p + "/a"));
         fs::rename(at(p + "/swap"), at(p + "/b"));
       }},
  };
  // How the two halves of each change meet the peer.
  const std::vector<std::string> timings = {"one_window", "two_windows", "settled"};
  test_support::Log_Capture cap(orvik::log::Severity::info);
  for (const auto& t : timings)
    for (std::size_t c = 0; c < cases.size(); ++c) cases[c].before(t + std::to_string(c));
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({id, root_of(root), "D:\\replaced", "replaced", PUSH, true, true}));
  ASSERT_TRUE(wait_until([&] { return reported(id, "INSTANCE_FINISH") && tree_of(remote()) == tree_of(root); }))
      << nlohmann::json(statuses(id)).dump();

  auto settle = [&](std::size_t finishes) {
    return wait_until([&] { return count_reported(id, "INSTANCE_FINISH") > finishes && tree_of(remote()) == tree_of(root); });
  };
  for (const auto& t : timings) {
    SCOPED_TRACE(t);
    auto finishes = count_reported(id, "INSTANCE_FINISH");
    if (t == "one_window") {
      start.hold(t + ".last");
      for (std::size_t c = 0; c < cases.size(); ++c) {
        cases[c].first(t + std::to_string(c));
        cases[c].second(t + std::to_string(c));
      }
    } else if (t == "two_windows") {
      start.hold(t + ".last");
      for (std::size_t c = 0; c < cases.size(); ++c) cases[c].first(t + std::to_string(c));
      // The old names' removals are stored, not sent, before the new folders come.
      ASSERT_TRUE(wait_until([&] {
        return removal_stored(id, t + "0/proj") && removal_stored(id, t + "1/logs") && removal_stored(id, t + "2/a");
      }));
      for (std::size_t c = 0; c < cases.size(); ++c) cases[c].second(t + std::to_string(c));
    } else {
      for (std::size_t c = 0; c < cases.size(); ++c) cases[c].first(t + std::to_string(c));
      ASSERT_TRUE(settle(finishes)) << nlohmann::json(statuses(id)).dump();
      EXPECT_FALSE(fs::exists(remote() / (t + "0/proj")));
      finishes = count_reported(id, "INSTANCE_FINISH");
      for (std::size_t c = 0; c < cases.size(); ++c) cases[c].second(t + std::to_string(c));
    }
    write_file(at(t + ".last"), "last");  // its row is stored after every change's
    EXPECT_TRUE(settle(finishes)) << nlohmann::json(statuses(id)).dump() << dump(cap);
    const auto here = tree_of(root), there = tree_of(remote());
    for (const auto& [rel, content] : there)
      EXPECT_EQ(here.count(rel), 1u) << rel << " is on the peer only";
    for (const auto& [rel, content] : here) {
      const auto it = there.find(rel);
      EXPECT_TRUE(it != there.end() && it->second == content) << rel << " differs on the peer";
    }
  }
  EXPECT_EQ(read_file(remote() / "one_window2/a/k/in.txt"), "a folder in b");
  EXPECT_EQ(read_file(remote() / "one_window0/proj.bak/old.txt"), "old");
  EXPECT_FALSE(reported(id, "INSTANCE_ERROR")) << nlohmann::json(statuses(id)).dump();
}

// Folders made while the folder is watched, each step settled before the next: the peer's folder
// equal to the local one again, and a new report of the instance finished.
class Job_Realtime_Folders : public Job_Realtime {
protected:
  using Steps = std::vector<std::pair<const char*, std::function<void()>>>;
  // A real-time instance `id` of `root` once its first pass made the peer's folder equal, then `steps`.
  void each_settles(std::int32_t id, const fs::path& root, const Steps& steps) {
    auto& jm = Job_Manager::instance();
    ASSERT_TRUE(jm.add({id, root_of(root), "D:\\folders", "folders", PUSH, true, true}));
    ASSERT_TRUE(wait_until([&] { return reported(id, "INSTANCE_FINISH") && tree_of(remote()) == tree_of(root); }))
        << nlohmann::json(statuses(id)).dump();
    for (const auto& [name, step] : steps) {
      SCOPED_TRACE(name);
      const auto finishes = count_reported(id, "INSTANCE_FINISH");
      step();
      EXPECT_TRUE(wait_until(
          [&] { return count_reported(id, "INSTANCE_FINISH") > finishes && tree_of(remote()) == tree_of(root); },
          60s))
          << nlohmann::json(tree_of(remote())).dump() << nlohmann::json(statuses(id)).dump();
    }
    EXPECT_FALSE(reported(id, "INSTANCE_ERROR")) << nlohmann::json(statuses(id)).dump();
  }
};

// `mkdir -p`, a folder made with a file in it, several folders at once, a folder moved in from
// outside.
TEST_F(Job_Realtime_Folders, FoldersMadeOrMovedInReachThePeer) {
  start_all();
  const fs::path root = local() / "folders";
  const fs::path outside = local() / "outside";
  write_file(root / "a.txt", "a");
  write_file(outside / "moved/in.txt", "in");
  fs::create_directories(outside / "moved/empty");
  each_settles(609, root,
               {{"mkdir -p", [&] { fs::create_directories(root / "p/q/r"); }},
                {"a folder with a file in it", [&] { write_file(root / "with/file.txt", "file"); }},
                {"several folders at once",
                 [&] {
                   for (const char* f : {"x", "y", "z"}) fs::create_directories(root / f);
                 }},
                {"a folder moved in", [&] { fs::rename(outside / "moved", root / "moved"); }}});
}

// A folder made alone in its round, at the top and below a folder sent before (a mount point made for
// a disk), reaches the peer, and its row finishes only once the peer holds it.
TEST_F(Job_Realtime_Folders, AFolderMadeAloneInItsRoundReachesThePeer) {
  start_all();
  const std::int32_t id = 619;
  const fs::path root = local() / "folders";
  write_file(root / "a.txt", "a");
  fs::create_directories(root / "media");
  each_settles(id, root,
               {{"a folder alone", [&] { fs::create_directories(root / "alone"); }},
                {"a folder alone below one sent before", [&] { fs::create_directories(root / "media/disk"); }}});
  for (const char* folder : {"alone", "media/disk"}) {
    const auto row = latest(id, root, folder);
    ASSERT_TRUE(row.has_value()) << folder;
    EXPECT_EQ(row->status, File_Status::FINISH) << folder;
  }
}

// Below a folder there again, what lay on a file system that went away after the folder's removal
// was stored is out of sight, not gone: the peer keeps it while the rest of the folder is judged.
TEST_F(Job_Realtime, BelowAFolderThereAgainWhatLayOnAFileSystemNowAwayStaysOnThePeer) {
  GO_ON_IN_OWN_MOUNT_NAMESPACE();
  start_peer();
  start_relay();
  start_manager_in_process();
  const std::int32_t id = 624;
  const fs::path root = local() / "again";
  const Bound_Disk disk{base_ / "again-store", root / "x/disk"};
  ASSERT_TRUE(disk.mount()) << std::strerror(errno);
  write_disk_items(root / "x/disk");
  write_file(root / "x/a.txt", "a");
  write_file(root / "x/gone.txt", "gone");
  Held_Start start;
  answer_start_sync(start, id, root);
  ASSERT_TRUE(Job_Manager::instance().add({id, root_of(root), "D:\\again", "again", PUSH, true, true}));
  ASSERT_TRUE(wait_until([&] { return reported(id, "INSTANCE_FINISH") && peer_holds_disk_items("x/disk"); }));

  // Moved aside and back (the file system goes along), one file deleted; the removal of x is stored,
  // then the file system is taken away before it is sent.
  start.hold("last.txt");
  fs::rename(root / "x", root / "y");
  fs::rename(root / "y", root / "x");
  fs::remove(root / "x/gone.txt");
  ASSERT_TRUE(wait_until([&] { return removal_stored(id, "x") && removal_stored(id, "x/gone.txt"); }));
  ASSERT_TRUE(disk.unbind()) << std::strerror(errno);
  write_file(root / "last.txt", "last");
  auto fm = File_DB::instance().get_file_manager(id);
  ASSERT_TRUE(fm);
  ASSERT_TRUE(wait_until([&] {
    return read_file(remote() / "last.txt") == "last" && !fm->has({File_Status::PENDING, File_Status::START});
  })) << nlohmann::json(statuses(id)).dump();
  EXPECT_TRUE(peer_holds_disk_items("x/disk"));
  EXPECT_EQ(read_file(remote() / "x/a.txt"), "a");
  EXPECT_FALSE(fs::exists(remote() / "x/gone.txt"));
}

// A folder moved aside and a new one made at its name with a file system mounted at it (or below
// it) within one ageing wait: the peer's folder ends holding what the file system holds alone, the
// old items arrive under the name they were moved to, and nothing is reported. So also where the
// rescan that follows the mount runs before the move is taken in.
TEST_F(Job_Realtime, AFolderMovedAsideWithADiskMountedAtItsNameEndsHoldingWhatTheDiskHolds) {
  GO_ON_IN_OWN_MOUNT_NAMESPACE();
  // Long enough that the move is still queued when the mount is followed.
  Realtime_Worker::set_timing_for_test({4, 20});
  start_all();
  struct Case {
    const char* name;  // also the prefix of its items
    std::int32_t id;
    const char* mount;  // where the disk goes, below the new folder
    bool rescan_first;
  };
  for (const Case& c : {Case{"mat", 790, "", false}, Case{"matlate", 791, "", true}, Case{"mbelow", 792, "sub", false},
                        Case{"mbelowlate", 793, "sub", true}}) {
    SCOPED_TRACE(c.name);
    const std::string p = c.name, media = p + "media";
    const fs::path root = local() / p, disk = root / media / c.mount;
    write_file(root / media / "a.txt", "a");
    write_file(root / media / "deep/b.txt", "b");
    write_file(root / (p + "top.txt"), "top");
    // The move (its removal half) waits until the rescan after the mount ran.
    std::atomic<bool> holding{false};
    Hooked hooked({.hold = [&, id = c.id](std::int32_t of, const Realtime_Event& e) {
      return of == id && e.type == Realtime_Event::RENAME && holding.load();
    }});
    auto& jm = Job_Manager::instance();
    ASSERT_TRUE(jm.add({c.id, root_of(root), "D:\\" + p, p, PUSH, true, true}));
    ASSERT_TRUE(wait_until([&] { return reported(c.id, "INSTANCE_FINISH") && read_file(remote() / media / "deep/b.txt") == "b"; }));
    const auto finishes = count_reported(c.id, "INSTANCE_FINISH");

    test_support::Log_Capture cap(orvik::log::Severity::info);
    holding = c.rescan_first;
    fs::rename(root / media, root / (media + ".old"));
    fs::create_directories(disk);
    ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    write_file(disk / "new.txt", "x");
    if (c.rescan_first) {
      ASSERT_TRUE(wait_until([&] { return cap.contains("Rescanned " + root_of(root)); })) << dump(cap);
      holding = false;
    }
    const std::string new_txt = std::string(c.mount).empty() ? "new.txt" : std::string(c.mount) + "/new.txt";
    const std::map<std::string, std::string> expected =
        std::string(c.mount).empty() ? std::map<std::string, std::string>{{"new.txt", "x"}}
                                     : std::map<std::string, std::string>{{"sub", "<dir>"}, {"sub/new.txt", "x"}};
    EXPECT_TRUE(wait_until([&] {
      return tree_of(remote() / media) == expected && read_file(remote() / (media + ".old") / "deep/b.txt") == "b" &&
             count_reported(c.id, "INSTANCE_FINISH") > finishes && statuses(c.id).back() == "INSTANCE_FINISH";
    })) << nlohmann::json(tree_of(remote() / media)).dump() << nlohmann::json(statuses(c.id)).dump() << dump(cap);
    EXPECT_EQ(read_file(remote() / (media + ".old") / "a.txt"), "a");
    if (!c.rescan_first) {
      // The move taken in first, nothing of the folder is ever out of sight.
      EXPECT_FALSE(cap.contains("The items of " + root_of(root / media) + " are out of sight")) << dump(cap);
      EXPECT_FALSE(reported(c.id, "INSTANCE_ERROR")) << nlohmann::json(reported_texts(c.id, "INSTANCE_ERROR")).dump();
    }
    EXPECT_EQ(told_missing(c.id, root_of(root / media)), 0u);
    // What comes later on the disk is followed.
    fs::remove(disk / "new.txt");
    EXPECT_TRUE(wait_until([&] { return !fs::exists(remote() / media / new_txt); })) << dump(cap);
    ASSERT_TRUE(jm.stop(c.id, true));
  }
}

// A disk mounted at an empty folder is sent as it is written, and nothing is reported: the folder
// empty from the first listing, made while the instance runs, or made anew at the name of one moved
// aside (what was sent from the old one is the moved folder's now); each mounted once the peer holds
// the new folder, or within one ageing wait of its making.
TEST_F(Job_Realtime, ADiskMountedAtAnEmptyFolderIsSentWhereverTheFolderCameFrom) {
  GO_ON_IN_OWN_MOUNT_NAMESPACE();
  // Long enough that the folder's making is still queued when the disk is mounted quickly.
  Realtime_Worker::set_timing_for_test({4, 20});
  start_all();
  enum class Folder { listed, made, made_anew };
  struct Case {
    const char* name;
    std::int32_t id;
    Folder folder;
    bool settled;  // the peer holds the new folder before the disk is mounted
  };
  auto& jm = Job_Manager::instance();
  for (const Case& c : {Case{"first", 860, Folder::listed, true}, Case{"made", 861, Folder::made, true},
                        Case{"madequick", 862, Folder::made, false}, Case{"anew", 863, Folder::made_anew, true},
                        Case{"anewquick", 864, Folder::made_anew, false}}) {
    SCOPED_TRACE(c.name);
    // The peer holds every case's items side by side: each is named after its case.
    const std::string p = c.name, name = p + "usb", top = p + "top.txt";
    const fs::path root = local() / p, usb = root / name, old = root / (name + ".old");
    write_file(root / top, "top");
    if (c.folder == Folder::listed) fs::create_directories(usb);
    if (c.folder == Folder::made_anew) write_file(usb / "old.txt", "old");
    ASSERT_TRUE(jm.add({c.id, root_of(root), "D:\\" + p, p, PUSH, true, true}));
    ASSERT_TRUE(wait_until([&] { return reported(c.id, "INSTANCE_FINISH") && read_file(remote() / top) == "top"; }));
    ASSERT_EQ(read_file(remote() / name / "old.txt"), c.folder == Folder::made_anew ? "old" : "");
    auto finishes = count_reported(c.id, "INSTANCE_FINISH");

    test_support::Log_Capture cap(orvik::log::Severity::info);
    if (c.folder == Folder::made_anew) fs::rename(usb, old);
    if (c.folder != Folder::listed) fs::create_directories(usb);
    if (c.settled && c.folder != Folder::listed) {
      // The new folder's row sent (an empty folder alone may not reach the peer before the session
      // ends; the disk's items make it there).
      ASSERT_TRUE(wait_until([&] {
        const auto row = latest(c.id, root, name);
        return row && row->status == File_Status::FINISH && row->info.type == libquarn::Gen_Type::create_dir &&
               !fs::exists(remote() / name / "old.txt") &&
               (c.folder != Folder::made_anew || read_file(remote() / (name + ".old") / "old.txt") == "old") &&
               count_reported(c.id, "INSTANCE_FINISH") > finishes && statuses(c.id).back() == "INSTANCE_FINISH";
      })) << nlohmann::json(tree_of(remote())).dump() << dump(cap);
      finishes = count_reported(c.id, "INSTANCE_FINISH");
    }
    ASSERT_EQ(::mount("tmpfs", usb.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    write_file(usb / "photo.jpg", "photo");
    EXPECT_TRUE(wait_until([&] {
      return tree_of(remote() / name) == std::map<std::string, std::string>{{"photo.jpg", "photo"}} &&
             count_reported(c.id, "INSTANCE_FINISH") > finishes && statuses(c.id).back() == "INSTANCE_FINISH";
    })) << nlohmann::json(tree_of(remote())).dump() << nlohmann::json(statuses(c.id)).dump() << dump(cap);
    if (c.folder == Folder::made_anew) {
      EXPECT_EQ(read_file(remote() / (name + ".old") / "old.txt"), "old");
    }
    EXPECT_EQ(told(c.id, 14, root_of(usb)), 0u) << nlohmann::json(reported_texts(c.id, "INSTANCE_ERROR")).dump();
    EXPECT_FALSE(cap.contains("The items of " + root_of(usb) + " are out of sight")) << dump(cap);
    // What comes later on the disk is followed.
    fs::remove(usb / "photo.jpg");
    EXPECT_TRUE(wait_until([&] { return !fs::exists(remote() / name / "photo.jpg"); })) << dump(cap);
    ASSERT_TRUE(jm.stop(c.id, true));
  }
}

// The rescan after lost changes removes on the peer only what is gone: a folder that cannot be
// listed, and a folder whose items' status cannot be read, are not empty, and their items stay. What
// it could not read shows as failed rows, which go once it can be read again.
TEST_F(Job_Realtime, ARescanRemovesNothingItCouldNotRead) {
  Realtime_Worker::set_timing_for_test({1, 20, 8});  // a change buffer of 128 bytes: a few records
  start_all();
  // The worker's threads start from this one and are held to permissions as it is.
  test_support::Permission_Checks checks;
  if (!checks.apply()) GTEST_SKIP() << "permissions do not apply here: root could not leave CAP_DAC_OVERRIDE";
  const fs::path root = local() / "unread";
  auto item = [](const std::string& dir, int i) { return dir + "/" + dir[0] + std::to_string(i) + ".txt"; };
  const std::vector<std::string> dirs = {"closed", "blind", "deep"};
  for (const auto& d : dirs)
    for (int i = 0; i < 5; ++i) write_file(root / item(d, i), item(d, i));
  write_file(root / "deep/closed/x.txt", "x");
  write_file(root / "gone.txt", "gone");
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({630, root_of(root), "D:\\unread", "unread", PUSH, true, true}));
  ASSERT_TRUE(wait_until([&] {
    return reported(630, "INSTANCE_FINISH") && fs::exists(remote() / "deep/closed/x.txt") &&
           fs::exists(remote() / "gone.txt");
  }));

  test_support::Log_Capture cap(orvik::log::Severity::info);
  struct Mode {
    const char* dir;
    fs::perms perms;
  };
  const Mode modes[] = {
      {"closed", fs::perms::none},        // cannot be listed
      {"blind", fs::perms::owner_read},   // listed, no status of what it holds
      {"deep/closed", fs::perms::none},   // deeper down
  };
  for (const auto& m : modes) fs::permissions(root / m.dir, m.perms);
  fs::remove(root / "gone.txt");
  constexpr int N = 60;  // more changes than the buffer holds
  for (int i = 0; i < N; ++i) write_file(root / ("n" + std::to_string(i) + ".txt"), std::to_string(i));
  const bool rescanned = wait_until([&] { return cap.contains("Rescanned " + root_of(root)); });
  const bool done = rescanned && wait_until([&] {
    for (int i = 0; i < N; ++i)
      if (!fs::exists(remote() / ("n" + std::to_string(i) + ".txt"))) return false;
    return !fs::exists(remote() / "gone.txt");  // what is really gone is still removed
  });
  const auto shown = failed_page(630);
  const auto finishes = count_reported(630, "INSTANCE_FINISH");
  for (const auto& m : modes) fs::permissions(root / m.dir, fs::perms::owner_all);
  ASSERT_TRUE(rescanned) << dump(cap);
  EXPECT_TRUE(cap.contains("Event queue overflow."));
  EXPECT_TRUE(done) << dump(cap);
  for (const auto& d : dirs)
    for (int i = 0; i < 5; ++i) EXPECT_EQ(read_file(remote() / item(d, i)), item(d, i));
  EXPECT_EQ(read_file(remote() / "deep/closed/x.txt"), "x");
  std::map<std::string, std::string> unread;
  for (const char* rel : {"closed", "blind/b0.txt", "blind/b1.txt", "blind/b2.txt", "blind/b3.txt", "blind/b4.txt",
                          "deep/closed"}) {
    const std::string told = "Failed to read \"" + (root / rel).string() + "\", err=13";
    EXPECT_TRUE(cap.contains(told)) << told << dump(cap);
    unread[(root / rel).string()] = Transfer::unread_text(EACCES);
  }
  EXPECT_EQ(shown, unread);
  EXPECT_TRUE(wait_until([&] { return count_reported(630, "INSTANCE_FINISH") > finishes && failed_page(630).empty(); }))
      << nlohmann::json(failed_page(630)).dump() << dump(cap);
}

// The rescan after lost changes walks the folder deeper than the levels a walk keeps open; a folder
// above its way moves away and comes back while it walks, so that the walk cannot open it again to
// list a folder below it. That folder is unread, not empty: the rescan says so and sends no removal
// of what it holds. (The moves themselves reach the worker as two renames, which it follows on its
// own: what becomes of the peer's copy then is the event path's, not the rescan's, and is not judged
// here.)
TEST_F(Job_Realtime, ARescanRemovesNothingBelowAFolderItCouldNotOpenAgain) {
  using test_support::Moved_Ancestor;
  Realtime_Worker::set_timing_for_test({1, 20, 8});  // a change buffer of 128 bytes: a few records
  start_all();
  const fs::path root = local() / "moved";
  Moved_Ancestor::make_tree(root);
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({632, root_of(root), "D:\\moved", "moved", PUSH, true, true}));
  ASSERT_TRUE(wait_until([&] {
    return reported(632, "INSTANCE_FINISH") && fs::exists(remote() / "c/b/b.txt") && fs::exists(remote() / "c/e/e.txt") &&
           fs::is_directory(remote() / Moved_Ancestor::chain_end());
  }));

  test_support::Log_Capture cap(orvik::log::Severity::info);
  constexpr int N = 60;  // more changes than the buffer holds
  bool rescanned = false, done = false;
  int reopens = 0;
  {
    Moved_Ancestor moved(root, Moved_Ancestor::Move::away_and_back);
    for (int i = 0; i < N; ++i) write_file(root / ("n" + std::to_string(i) + ".txt"), std::to_string(i));
    rescanned = wait_until([&] { return cap.contains("Rescanned " + root_of(root)); });
    // Everything the rescan queued has been sent once the last new file is on the peer.
    done = rescanned && wait_until([&] {
      for (int i = 0; i < N; ++i)
        if (!fs::exists(remote() / ("n" + std::to_string(i) + ".txt"))) return false;
      return true;
    });
    reopens = moved.reopens();
    moved.put_back();
  }
  ASSERT_TRUE(rescanned) << dump(cap);
  EXPECT_TRUE(done) << dump(cap);
  EXPECT_GE(reopens, 2);
  const std::string told = "Failed to read \"" + (root / "c/b").string() + "\", err=2";
  EXPECT_TRUE(cap.contains(told)) << told << dump(cap);
  for (const auto& r : cap.records())
    EXPECT_FALSE(r.message.find("send_remove") != std::string::npos && r.message.find("b.txt") != std::string::npos)
        << r.message;
  EXPECT_TRUE(fs::is_directory(root / "c/b"));
}

// A folder moved aside while the instance was down, with a new one in its place, removes nothing
// on the peer: the instance reports its folder, and with the folder back in place all goes on as
// before. A new folder that holds everything (restored from a copy) takes the old one's place. What
// the user deleted in the folder itself is removed.
TEST_F(Job_Realtime, AtRestartAFolderMovedAsideRemovesNothingWhatWasDeletedInItGoes) {
  start_all();
  enum class Down { moved_aside, restored, deleted_in_place };
  struct Case {
    const char* name;  // also the prefix of its items: the peer keeps every instance's in one folder
    std::int32_t id;
    Down down;
  };
  for (const Case& c : {Case{"aside", 660, Down::moved_aside}, Case{"restored", 661, Down::restored},
                        Case{"inplace", 662, Down::deleted_in_place}}) {
    SCOPED_TRACE(c.name);
    const fs::path root = local() / c.name;
    const std::string p = c.name, a = p + "a.txt", b = p + "b.txt", sub = p + "sub";
    write_file(root / a, "a");
    write_file(root / b, "b");
    write_file(root / sub / "x.txt", "x");
    write_file(root / sub / "y.txt", "y");
    const Job_Params params{c.id, root_of(root), "D:\\" + p, p, PUSH, true, true};
    auto& jm = Job_Manager::instance();
    ASSERT_TRUE(jm.add(params));
    auto kept = [&] {
      return read_file(remote() / b) == "b" && read_file(remote() / sub / "x.txt") == "x" &&
             read_file(remote() / sub / "y.txt") == "y";
    };
    ASSERT_TRUE(wait_until([&] { return reported(c.id, "INSTANCE_FINISH") && kept(); }));
    ASSERT_TRUE(jm.stop(c.id, true));

    const fs::path aside = local() / (p + "-aside");
    if (c.down == Down::deleted_in_place) {
      fs::remove(root / b);
      fs::remove_all(root / sub);
    } else {
      fs::rename(root, aside);
      if (c.down == Down::restored)
        fs::copy(aside, root, fs::copy_options::recursive);
      else
        fs::create_directories(root);
    }
    write_file(root / a, "a again");
    const auto finishes = count_reported(c.id, "INSTANCE_FINISH");
    ASSERT_TRUE(jm.add(params));
    if (c.down != Down::moved_aside) {
      const bool deleted = c.down == Down::deleted_in_place;
      EXPECT_TRUE(wait_until([&] {
        return count_reported(c.id, "INSTANCE_FINISH") > finishes && read_file(remote() / a) == "a again" &&
               fs::exists(remote() / b) != deleted && fs::exists(remote() / sub) != deleted;
      })) << nlohmann::json(statuses(c.id)).dump();
      EXPECT_FALSE(reported(c.id, "INSTANCE_ERROR"));
      continue;
    }
    ASSERT_TRUE(wait_until([&] { return !reported_texts(c.id, "INSTANCE_ERROR").empty(); }))
        << nlohmann::json(statuses(c.id)).dump();
    EXPECT_EQ(reported_texts(c.id, "INSTANCE_ERROR").back(), get_errmsg(2, root_of(root).c_str()));
    EXPECT_TRUE(kept());
    // Moved back: as before, nothing gone.
    ASSERT_TRUE(jm.stop(c.id, true));
    fs::remove_all(root);
    fs::rename(aside, root);
    ASSERT_TRUE(jm.add(params));
    EXPECT_TRUE(wait_until([&] { return count_reported(c.id, "INSTANCE_FINISH") > finishes; }))
        << nlohmann::json(statuses(c.id)).dump();
    EXPECT_TRUE(kept());
  }
}

// The watched folder deleted while the instance is stopped and made anew from a copy that lacks a
// file: ext4 gives the new folder the old one's inode number, yet it is not the folder the items
// were sent from (it was born later). Nothing is removed on the peer and the instance reports its
// folder.
TEST_F(Job_Realtime, AtRestartAFolderMadeAnewUnderTheOldInodeNumberRemovesNothing) {
  if (!Loop_Image::possible("ext4")) GTEST_SKIP() << "no mkfs.ext4 or loop devices here";
  GO_ON_IN_OWN_MOUNT_NAMESPACE();
  const fs::path disk = base_ / "ext4";
  Loop_Image image{"ext4", base_ / "ext4.img"};
  ASSERT_TRUE(image.make() && image.mount_at(disk));
  start_all();
  const fs::path root = disk / "anew";
  write_file(root / "a.txt", "a");
  write_file(root / "b.txt", "b");
  const Job_Params params{692, root_of(root), "D:\\anew", "anew", PUSH, true, true};
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add(params));
  ASSERT_TRUE(wait_until([&] {
    return reported(692, "INSTANCE_FINISH") && read_file(remote() / "a.txt") == "a" && read_file(remote() / "b.txt") == "b";
  }));
  ASSERT_TRUE(jm.stop(692, true));

  struct stat before {}, after {};
  ASSERT_EQ(::stat(root.c_str(), &before), 0);
  fs::remove_all(root);
  fs::create_directory(root);
  ASSERT_EQ(::stat(root.c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino) << "the new folder was given another inode number";
  write_file(root / "a.txt", "a");  // restored from a copy without b.txt
  ASSERT_TRUE(jm.add(params));
  ASSERT_TRUE(wait_until([&] { return told_missing(692, root_of(root)) > 0; })) << nlohmann::json(statuses(692)).dump();
  EXPECT_EQ(read_file(remote() / "b.txt"), "b");
}

// A disk taken away and back from another device (plugged into another port, volumes numbered anew
// at boot) is the folder its items were sent from, below the watched folder (taken away while the
// instance runs or while it is down) or as the watched folder (down: running, the instance holds it
// mounted): what was deleted on it meanwhile goes, what is written on it later is sent, and the error
// told while it was away goes. XFS gives a file system the device number as its id, ext4 one from its
// UUID. A disk recorded as before file systems were named is read anew at the next start where it is
// still the one recorded, and is then followed from another device too. Another disk of the kind at
// the folder, without all that lay there, is another folder: reported as another file system there,
// and the peer keeps what lay there.
TEST_F(Job_Realtime, ADiskBackFromAnotherDeviceIsTheFolderItsItemsWereSentFrom) {
  if (!Loop_Image::possible("xfs") || !Loop_Image::possible("ext4"))
    GTEST_SKIP() << "no mkfs.xfs, mkfs.ext4, XFS, ext4 or loop devices here";
  GO_ON_IN_OWN_MOUNT_NAMESPACE();
  start_all();
  enum class Back { running, down, upgraded, another };  // upgraded: down, recorded as no name was kept
  struct Case {
    const char* name;  // also the prefix of its items
    std::int32_t id;
    const char* kind;
    bool root;  // the disk is the watched folder, else mounted below it
    Back back;
  };
  const Case cases[] = {
      {"xbr", 720, "xfs", false, Back::running}, {"xbd", 721, "xfs", false, Back::down},
      {"xrr", 722, "xfs", true, Back::running},  {"xrd", 723, "xfs", true, Back::down},
      {"xba", 724, "xfs", false, Back::another},
      {"ebr", 725, "ext4", false, Back::running}, {"ebd", 726, "ext4", false, Back::down},
      {"erd", 728, "ext4", true, Back::down},     {"xbu", 729, "xfs", false, Back::upgraded},
  };
  auto& jm = Job_Manager::instance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = c.name, keep = p + "keep.txt", gone = p + "gone.txt", later = p + "later.txt";
    const fs::path root = local() / p, folder = c.root ? root : root / (p + "disk");
    const std::string in = c.root ? "" : p + "disk/";  // the disk's items relative to the watched folder
    Loop_Image disk{c.kind, base_ / (p + ".img")};
    ASSERT_TRUE(disk.make() && disk.mount_at(folder)) << std::strerror(errno);
    if (!c.root) write_file(root / (p + "top.txt"), "top");
    write_file(folder / keep, "keep");
    write_file(folder / "deep" / keep, "keep");
    write_file(folder / gone, "gone");
    auto kept = [&] { return read_file(remote() / in / keep) == "keep" && read_file(remote() / in / "deep" / keep) == "keep"; };
    const Job_Params params{c.id, root_of(root), "D:\\" + p, p, PUSH, true, true};
    ASSERT_TRUE(jm.add(params));
    ASSERT_TRUE(wait_until([&] { return reported(c.id, "INSTANCE_FINISH") && kept() && fs::exists(remote() / in / gone); }));
    struct stat before {};
    ASSERT_EQ(::stat(folder.c_str(), &before), 0);
    if (c.kind == std::string("xfs")) {
      // Where the kernel does not tell a file system's UUID, the system's own record of the device does.
      app_os::Folder_Id id;
      ASSERT_EQ(app_os::folder_identity(folder.string(), id), 0);
      EXPECT_NE(id.name, "");
      EXPECT_EQ(app_os::device_file_system_name(before.st_dev), id.name);
      // The udev database, where it knows the device, answers first (a serial, as FAT's, in its form).
      ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
      write_file("/run/udev/data/b" + std::to_string(major(before.st_dev)) + ":" + std::to_string(minor(before.st_dev)),
                 "E:ID_FS_UUID=ABCD-12EF\n");
      EXPECT_EQ(app_os::device_file_system_name(before.st_dev), "uuid:abcd12ef");
      ASSERT_EQ(::umount2("/run", MNT_DETACH), 0) << std::strerror(errno);
    }
    test_support::Log_Capture cap(orvik::log::Severity::info);
    const auto told_count = [&] { return told_missing(c.id, root_of(folder)); };

    if (c.back != Back::running) {
      ASSERT_TRUE(jm.stop(c.id, true));
    }
    if (c.back == Back::upgraded) {
      // Recorded as before file systems were named: read anew at the next start, where the disk is
      // still the one recorded.
      auto fm = File_DB::instance().get_file_manager(c.id);
      std::vector<File_Manager::Folder_Identity> ids;
      ASSERT_TRUE(fm && fm->folder_identities(ids));
      for (auto& id : ids) id.name.clear();
      ASSERT_TRUE(fm->set_folder_identities(ids));
      const auto earlier = count_reported(c.id, "INSTANCE_FINISH");
      ASSERT_TRUE(jm.add(params));
      ASSERT_TRUE(wait_until([&] { return count_reported(c.id, "INSTANCE_FINISH") > earlier; })) << dump(cap);
      ASSERT_TRUE(jm.stop(c.id, true));
      ASSERT_TRUE(fm->folder_identities(ids));
      EXPECT_TRUE(std::any_of(ids.begin(), ids.end(), [&](const auto& id) { return id.path == p + "disk" && !id.name.empty(); }))
          << "the disk was not recorded anew with its name";
    }
    if (c.root && c.back == Back::running) {
      // The instance holds its folder: taken away as a disk pulled out is, and let go of once the
      // instance finds it gone.
      ASSERT_EQ(::umount2(folder.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    } else {
      ASSERT_TRUE(Bound_Disk::unmount(folder)) << std::strerror(errno);
    }
    if (c.back == Back::running) {
      ASSERT_TRUE(wait_until([&] { return told_count() > 0; })) << dump(cap);
    }
    const auto finishes = count_reported(c.id, "INSTANCE_FINISH");
    const auto told_away = told_count();
    if (c.back == Back::another) {
      // Another disk, holding one of the items only.
      Loop_Image other{c.kind, base_ / (p + "-other.img")};
      ASSERT_TRUE(other.make() && other.mount_at(folder)) << std::strerror(errno);
      write_file(folder / keep, "keep");
      ASSERT_TRUE(jm.add(params));
      EXPECT_TRUE(wait_until([&] { return told(c.id, 14, root_of(folder)) > 0; }))
          << nlohmann::json(reported_texts(c.id, "INSTANCE_ERROR")).dump() << dump(cap);
      EXPECT_EQ(told_count(), told_away);
      EXPECT_TRUE(kept());
      EXPECT_TRUE(fs::exists(remote() / in / gone));
      ASSERT_TRUE(jm.stop(c.id, true));
      ASSERT_TRUE(Bound_Disk::unmount(folder)) << std::strerror(errno);
      continue;
    }
    // The same disk from another device; an item deleted on it elsewhere meanwhile.
    const fs::path elsewhere = base_ / (p + "-elsewhere");
    ASSERT_TRUE(disk.mount_at(elsewhere)) << std::strerror(errno);
    fs::remove(elsewhere / gone);
    ASSERT_TRUE(Bound_Disk::unmount(elsewhere)) << std::strerror(errno);
    ASSERT_TRUE(disk.mount_device_at(folder)) << std::strerror(errno);
    struct stat after {};
    ASSERT_EQ(::stat(folder.c_str(), &after), 0);
    ASSERT_NE(after.st_dev, before.st_dev) << "the disk came back from the same device";
    if (c.back != Back::running) {
      ASSERT_TRUE(jm.add(params));
    }
    write_file(folder / later, "later");
    EXPECT_TRUE(wait_until([&] {
      return !fs::exists(remote() / in / gone) && read_file(remote() / in / later) == "later" &&
             count_reported(c.id, "INSTANCE_FINISH") > finishes && statuses(c.id).back() == "INSTANCE_FINISH";  // not empty
    })) << nlohmann::json(statuses(c.id)).dump() << dump(cap);
    EXPECT_TRUE(kept());
    // While it was away, the watched folder's place is reported again as it is found empty.
    if (!c.root || c.back != Back::running) {
      EXPECT_EQ(told_count(), told_away);
    }
    if (c.back != Back::running) {
      EXPECT_FALSE(reported(c.id, "INSTANCE_ERROR")) << nlohmann::json(reported_texts(c.id, "INSTANCE_ERROR")).dump();
    }
    ASSERT_TRUE(jm.stop(c.id, true));
    ASSERT_TRUE(Bound_Disk::unmount(folder)) << std::strerror(errno);
  }
}

// A file system below the folder that is not mounted when the instance starts again hides what it
// held: nothing of it is removed on the peer and the instance reports that folder, while the rest
// goes on as usual. Once the file system is back it is watched and synced as usual. What the user
// deleted on it while it stayed mounted is removed.
TEST_F(Job_Realtime, AtRestartWhatLayOnAFileSystemNotMountedStaysWhatWasDeletedOnItGoes) {
  GO_ON_IN_OWN_MOUNT_NAMESPACE();
  start_all();
  struct Case {
    const char* name;  // also the prefix of its items
    std::int32_t id;
    bool unmounted;  // else one of its items is deleted on it
  };
  for (const Case& c : {Case{"away", 670, true}, Case{"there", 671, false}}) {
    SCOPED_TRACE(c.name);
    const fs::path root = local() / c.name;
    const std::string p = c.name, a = p + "a.txt", sub = p + "sub";
    const Bound_Disk disk{base_ / (p + "-store"), root / sub};
    ASSERT_TRUE(disk.mount()) << std::strerror(errno);
    write_file(root / a, "a");
    write_file(root / sub / "x.txt", "x");
    write_file(root / sub / "y.txt", "y");
    const Job_Params params{c.id, root_of(root), "D:\\" + p, p, PUSH, true, true};
    auto& jm = Job_Manager::instance();
    ASSERT_TRUE(jm.add(params));
    ASSERT_TRUE(wait_until([&] {
      return reported(c.id, "INSTANCE_FINISH") && read_file(remote() / sub / "x.txt") == "x" &&
             read_file(remote() / sub / "y.txt") == "y";
    }));
    ASSERT_TRUE(jm.stop(c.id, true));

    fs::remove(root / a);  // deleted on the folder's own file system
    if (c.unmounted)
      ASSERT_TRUE(disk.unbind()) << std::strerror(errno);
    else
      fs::remove(root / sub / "x.txt");
    const auto finishes = count_reported(c.id, "INSTANCE_FINISH");
    ASSERT_TRUE(jm.add(params));
    if (!c.unmounted) {
      EXPECT_TRUE(wait_until([&] {
        return count_reported(c.id, "INSTANCE_FINISH") > finishes && !fs::exists(remote() / a) &&
               !fs::exists(remote() / sub / "x.txt");
      })) << nlohmann::json(statuses(c.id)).dump();
      EXPECT_EQ(read_file(remote() / sub / "y.txt"), "y");
      EXPECT_FALSE(reported(c.id, "INSTANCE_ERROR"));
      continue;
    }
    // Reported once idle, when everything stored has been sent; and so again at the next start, as
    // the rows of what it held were kept.
    auto told_count = [&] { return told_missing(c.id, root_of(root / sub)); };
    ASSERT_TRUE(wait_until([&] { return told_count() > 0; }))
        << nlohmann::json(reported_texts(c.id, "INSTANCE_ERROR")).dump();
    EXPECT_FALSE(fs::exists(remote() / a));
    ASSERT_TRUE(jm.stop(c.id, true));
    ASSERT_TRUE(jm.add(params));
    ASSERT_TRUE(wait_until([&] { return told_count() > 1; })) << nlohmann::json(statuses(c.id)).dump();
    EXPECT_EQ(read_file(remote() / sub / "x.txt"), "x");
    EXPECT_EQ(read_file(remote() / sub / "y.txt"), "y");
    // Back: watched again, and synced as usual.
    ASSERT_TRUE(disk.bind()) << std::strerror(errno);
    ASSERT_TRUE(wait_until([&] { return count_reported(c.id, "INSTANCE_FINISH") > finishes; }))
        << nlohmann::json(statuses(c.id)).dump();
    write_file(root / sub / "z.txt", "z");
    EXPECT_TRUE(wait_until([&] { return read_file(remote() / sub / "z.txt") == "z"; }));
    EXPECT_EQ(read_file(remote() / sub / "x.txt"), "x");
  }
}

// A file system below the folder taken away while the instance runs hides what it held: neither the
// rescan after lost changes nor the removal of the empty folder left in its place removes any of it
// on the peer, and the instance reports that folder. An unmount the monitor tells at once; a binding
// taken away shows when the rescan looks. Brought back, it is watched and synced as usual. What the
// user deletes on a file system that stays goes, changes lost or not.
TEST_F(Job_Realtime, WhileRunningWhatLayOnAFileSystemTakenAwayStaysWhatWasDeletedOnItGoes) {
  GO_ON_IN_OWN_MOUNT_NAMESPACE();
  Realtime_Worker::set_timing_for_test({1, 20, 8});  // a change buffer of 128 bytes: a few records
  start_all();
  enum class Away { unmounted, unbound, stays };
  struct Case {
    const char* name;  // also the prefix of its items
    std::int32_t id;
    Away away;
  };
  for (const Case& c : {Case{"umount", 680, Away::unmounted}, Case{"unbind", 681, Away::unbound},
                        Case{"stays", 682, Away::stays}}) {
    SCOPED_TRACE(c.name);
    const fs::path root = local() / c.name;
    const std::string p = c.name, disk = p + "disk";
    const Bound_Disk bound{base_ / (p + "-store"), root / disk};
    if (c.away == Away::unmounted) {
      fs::create_directories(root / disk);
      ASSERT_EQ(::mount("tmpfs", (root / disk).c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
    } else {
      ASSERT_TRUE(bound.mount()) << std::strerror(errno);
    }
    write_disk_items(root / disk);
    auto kept = [&] { return peer_holds_disk_items(disk); };
    ASSERT_TRUE(Job_Manager::instance().add({c.id, root_of(root), "D:\\" + p, p, PUSH, true, true}));
    ASSERT_TRUE(wait_until([&] { return reported(c.id, "INSTANCE_FINISH") && kept(); }));
    const auto finishes = count_reported(c.id, "INSTANCE_FINISH");

    test_support::Log_Capture cap(orvik::log::Severity::info);
    auto told_count = [&] { return told_missing(c.id, root_of(root / disk)); };
    switch (c.away) {
      case Away::unmounted:
        ASSERT_TRUE(Bound_Disk::unmount(root / disk)) << std::strerror(errno);
        ASSERT_TRUE(wait_until([&] { return told_count() > 0; })) << dump(cap);
        EXPECT_FALSE(cap.contains("Rescanned "));  // the monitor's word alone
        break;
      case Away::unbound:
        ASSERT_TRUE(bound.unbind()) << std::strerror(errno);
        break;
      case Away::stays:  // emptied
        fs::remove(root / disk / "d1.txt");
        fs::remove_all(root / disk / "deep");
        break;
    }
    const auto told_before = told_count();
    constexpr int N = 60;  // more changes than the buffer holds
    auto item = [&](int i) { return p + "n" + std::to_string(i) + ".txt"; };
    for (int i = 0; i < N; ++i) write_file(root / item(i), item(i));
    ASSERT_TRUE(wait_until([&] { return cap.contains("Rescanned " + root_of(root)); })) << dump(cap);
    EXPECT_TRUE(cap.contains("Event queue overflow."));
    ASSERT_TRUE(wait_until([&] {
      for (int i = 0; i < N; ++i)
        if (read_file(remote() / item(i)) != item(i)) return false;
      return true;
    })) << dump(cap);
    if (c.away == Away::stays) {
      EXPECT_TRUE(wait_until([&] {
        return count_reported(c.id, "INSTANCE_FINISH") > finishes && !fs::exists(remote() / disk / "d1.txt") &&
               !fs::exists(remote() / disk / "deep");
      })) << dump(cap);
      EXPECT_FALSE(reported(c.id, "INSTANCE_ERROR"));
      continue;
    }
    // Reported once idle again, when everything the rescan queued has been sent.
    ASSERT_TRUE(wait_until([&] { return told_count() > told_before; }))
        << nlohmann::json(reported_texts(c.id, "INSTANCE_ERROR")).dump() << dump(cap);
    EXPECT_TRUE(kept());
    if (c.away == Away::unmounted) {
      // The empty folder left where it was mounted is removed: not followed either.
      const auto told_then = told_count();
      fs::remove(root / disk);
      write_file(root / (p + "later.txt"), "later");
      EXPECT_TRUE(wait_until([&] { return read_file(remote() / (p + "later.txt")) == "later" && told_count() > told_then; }))
          << dump(cap);
      EXPECT_TRUE(kept());
      continue;
    }
    ASSERT_TRUE(bound.bind()) << std::strerror(errno);
    ASSERT_TRUE(wait_until([&] { return cap.contains("The items of " + root_of(root / disk) + " are in sight again"); }))
        << dump(cap);
    write_file(root / disk / "deep/d3.txt", "d3");
    fs::remove(root / disk / "d1.txt");
    EXPECT_TRUE(wait_until([&] {
      return read_file(remote() / disk / "deep/d3.txt") == "d3" && !fs::exists(remote() / disk / "d1.txt") &&
             count_reported(c.id, "INSTANCE_FINISH") > finishes;
    })) << nlohmann::json(statuses(c.id)).dump() << dump(cap);
    EXPECT_EQ(read_file(remote() / disk / "deep/d2.txt"), "d2");
  }
}

// A binding below the folder taken away without a word from the monitor (a lazy unmount, or the
// unmount of a bind mount whose file system stays mounted elsewhere), then the empty folder left in
// its place removed by the user: nothing the binding held is removed on the peer, and the instance
// reports that folder. What the user deletes on it while it is bound goes at once.
TEST_F(Job_Realtime, WhileRunningTheFolderLeftByABindingTakenAwayRemovesNothingWhenDeleted) {
  GO_ON_IN_OWN_MOUNT_NAMESPACE();
  start_all();
  struct Case {
    const char* name;  // also the prefix of its items
    std::int32_t id;
    int unmount_flags;
  };
  for (const Case& c : {Case{"lazy", 683, MNT_DETACH}, Case{"plain", 684, 0}}) {
    SCOPED_TRACE(c.name);
    const fs::path root = local() / c.name;
    const std::string p = c.name, disk = p + "disk";
    const Bound_Disk bound{base_ / (p + "-store"), root / disk};
    ASSERT_TRUE(bound.mount()) << std::strerror(errno);
    write_disk_items(root / disk);
    write_file(root / disk / "gone.txt", "gone");
    auto kept = [&] { return peer_holds_disk_items(disk); };
    ASSERT_TRUE(Job_Manager::instance().add({c.id, root_of(root), "D:\\" + p, p, PUSH, true, true}));
    ASSERT_TRUE(wait_until([&] {
      return reported(c.id, "INSTANCE_FINISH") && kept() && fs::exists(remote() / disk / "gone.txt");
    }));
    test_support::Log_Capture cap(orvik::log::Severity::info);
    fs::remove(root / disk / "gone.txt");
    ASSERT_TRUE(wait_until([&] { return !fs::exists(remote() / disk / "gone.txt"); })) << dump(cap);

    auto told_count = [&] { return told_missing(c.id, root_of(root / disk)); };
    if (c.unmount_flags == 0)
      ASSERT_TRUE(bound.unbind()) << std::strerror(errno);
    else
      ASSERT_EQ(::umount2((root / disk).c_str(), c.unmount_flags), 0) << std::strerror(errno);
    fs::remove(root / disk);
    // A later change goes after the removal: once it is on the peer, the removal was weighed.
    write_file(root / (p + "later.txt"), "later");
    ASSERT_TRUE(wait_until([&] { return read_file(remote() / (p + "later.txt")) == "later"; })) << dump(cap);
    EXPECT_TRUE(kept()) << dump(cap);
    EXPECT_TRUE(wait_until([&] { return told_count() > 0; }))
        << nlohmann::json(reported_texts(c.id, "INSTANCE_ERROR")).dump() << dump(cap);
    EXPECT_TRUE(kept());
  }
}

// A file system mounted below the folder while the instance runs is followed at once: what it holds
// is sent, and so is what is written to it afterwards; what the user deletes on it goes. Taken away
// again without a word from the monitor (unbound), what it held is out of sight, not gone.
TEST_F(Job_Realtime, WhileRunningAFileSystemMountedBelowIsFollowedAtOnce) {
  GO_ON_IN_OWN_MOUNT_NAMESPACE();
  start_all();
  const std::int32_t id = 685;
  const fs::path root = local() / "mnt";
  const std::string disk = "mntdisk";
  fs::create_directories(root / disk);
  write_file(root / "mnta.txt", "a");
  ASSERT_TRUE(Job_Manager::instance().add({id, root_of(root), "D:\\mnt", "mnt", PUSH, true, true}));
  ASSERT_TRUE(wait_until([&] { return reported(id, "INSTANCE_FINISH") && read_file(remote() / "mnta.txt") == "a"; }));
  const auto finishes = count_reported(id, "INSTANCE_FINISH");

  test_support::Log_Capture cap(orvik::log::Severity::info);
  const Bound_Disk bound{base_ / "mnt-store", root / disk};
  ASSERT_TRUE(bound.mount()) << std::strerror(errno);
  write_disk_items(root / disk);
  auto kept = [&] { return peer_holds_disk_items(disk); };
  ASSERT_TRUE(wait_until(kept)) << dump(cap);
  write_file(root / disk / "deep/d3.txt", "d3");
  write_file(root / disk / "gone.txt", "gone");
  ASSERT_TRUE(wait_until([&] {
    return read_file(remote() / disk / "deep/d3.txt") == "d3" && read_file(remote() / disk / "gone.txt") == "gone";
  })) << dump(cap);
  fs::remove(root / disk / "gone.txt");
  EXPECT_TRUE(wait_until([&] {
    return !fs::exists(remote() / disk / "gone.txt") && count_reported(id, "INSTANCE_FINISH") > finishes;
  })) << nlohmann::json(statuses(id)).dump() << dump(cap);
  EXPECT_FALSE(reported(id, "INSTANCE_ERROR"));

  ASSERT_TRUE(bound.unbind()) << std::strerror(errno);
  EXPECT_TRUE(wait_until([&] { return told_missing(id, root_of(root / disk)) > 0; }))
      << nlohmann::json(statuses(id)).dump() << dump(cap);
  EXPECT_TRUE(kept());
}

// A file system below the folder back under another id (a drive back under another device number,
// a file system made or mounted anew) is taken as the one recorded when it holds every item sent
// from it, by name and kind: while the instance runs, or at its start even where deletions are not
// followed. It is then watched and synced as usual. One that lacks an item stays out of sight,
// reported as another file system at the folder, and what the old one held stays on the peer.
TEST_F(Job_Realtime, AFileSystemBackUnderAnotherIdIsTakenWhenItHoldsEverythingSentFromIt) {
  GO_ON_IN_OWN_MOUNT_NAMESPACE();
  start_all();
  enum class Back { running, lacking, at_start };
  struct Case {
    const char* name;  // also the prefix of its items
    std::int32_t id;
    Back back;
    bool follow_delete;
  };
  for (const Case& c : {Case{"anew", 686, Back::running, true}, Case{"lacks", 687, Back::lacking, true},
                        Case{"start", 688, Back::at_start, false}}) {
    SCOPED_TRACE(c.name);
    const fs::path root = local() / c.name;
    const std::string p = c.name, disk = p + "disk";
    fs::create_directories(root / disk);
    ASSERT_EQ(::mount("tmpfs", (root / disk).c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
    write_disk_items(root / disk);
    auto kept = [&] { return peer_holds_disk_items(disk); };
    const Job_Params params{c.id, root_of(root), "D:\\" + p, p, PUSH, true, c.follow_delete};
    auto& jm = Job_Manager::instance();
    ASSERT_TRUE(jm.add(params));
    ASSERT_TRUE(wait_until([&] { return reported(c.id, "INSTANCE_FINISH") && kept(); }));
    test_support::Log_Capture cap(orvik::log::Severity::info);
    auto told_count = [&] { return told_missing(c.id, root_of(root / disk)); };
    if (c.back == Back::at_start) {
      ASSERT_TRUE(jm.stop(c.id, true));
    }
    ASSERT_TRUE(Bound_Disk::unmount(root / disk)) << std::strerror(errno);
    if (c.back != Back::at_start) {
      ASSERT_TRUE(wait_until([&] { return told_count() > 0; })) << dump(cap);
    }

    // Another file system in its place, with a new id: made, filled, then bound there.
    const Bound_Disk fresh{base_ / (p + "-store"), root / disk};
    ASSERT_TRUE(fresh.make()) << std::strerror(errno);
    write_file(fresh.store / "d1.txt", "d1");
    fs::create_directories(fresh.store / "deep");
    if (c.back != Back::lacking) write_file(fresh.store / "deep/d2.txt", "d2");
    const auto finishes = count_reported(c.id, "INSTANCE_FINISH");
    const auto told_before = told_count();
    ASSERT_TRUE(fresh.bind()) << std::strerror(errno);
    if (c.back == Back::at_start) {
      ASSERT_TRUE(jm.add(params));
    }
    if (c.back == Back::lacking) {
      write_file(root / (p + "later.txt"), "later");
      ASSERT_TRUE(wait_until([&] {
        return read_file(remote() / (p + "later.txt")) == "later" && told(c.id, 14, root_of(root / disk)) > 0;
      })) << nlohmann::json(reported_texts(c.id, "INSTANCE_ERROR")).dump() << dump(cap);
      EXPECT_EQ(count_reported(c.id, "INSTANCE_FINISH"), finishes);
      EXPECT_TRUE(kept());
      continue;
    }
    ASSERT_TRUE(wait_until([&] { return count_reported(c.id, "INSTANCE_FINISH") > finishes; }))
        << nlohmann::json(statuses(c.id)).dump() << dump(cap);
    if (c.back == Back::at_start) {
      EXPECT_EQ(told_count(), told_before);  // not even once at the start
    }
    write_file(root / disk / "deep/d3.txt", "d3");
    if (c.follow_delete) fs::remove(root / disk / "d1.txt");
    EXPECT_TRUE(wait_until([&] {
      return read_file(remote() / disk / "deep/d3.txt") == "d3" && fs::exists(remote() / disk / "d1.txt") != c.follow_delete;
    })) << dump(cap);
    EXPECT_EQ(read_file(remote() / disk / "deep/d2.txt"), "d2");
  }
}

// A folder of an overlay's lower layer (a container's image) is copied up the first time something in
// it changes: its file system and inode stay, its birth time does not. It is still the folder its items
// were sent from: what was deleted in it goes and what was made in it is sent, at a restart and after
// changes the monitor lost alike, and nothing is reported.
TEST_F(Job_Realtime, AFolderOfAnOverlayCopiedUpIsStillTheFolderItsItemsWereSentFrom) {
  if (!has_file_system("overlay")) GTEST_SKIP() << "no overlay file system here";
  GO_ON_IN_OWN_MOUNT_NAMESPACE();
  Realtime_Worker::set_timing_for_test({1, 20, 8});  // a change buffer of 128 bytes: a few records
  start_all();
  enum class Change { at_restart, lost };
  struct Case {
    const char* name;  // also the prefix of its items
    std::int32_t id;
    Change change;
  };
  const Case cases[] = {{"restart", 693, Change::at_restart}, {"lost", 694, Change::lost}};
  constexpr int N = 40;  // the odd ones are deleted, and as many made: more changes than the buffer holds
  auto item = [](const Case& c, int i) { return std::string(c.name) + std::to_string(i) + ".txt"; };
  auto made = [](const Case& c, int i) { return std::string(c.name) + "new" + std::to_string(i) + ".txt"; };
  // The layers on a file system of their own (an upper layer cannot lie on an overlay), the watched
  // folders in the lower one.
  const fs::path layers = base_ / "layers", merged = base_ / "merged";
  fs::create_directories(layers);
  ASSERT_EQ(::mount("tmpfs", layers.c_str(), "tmpfs", 0, "size=8m"), 0) << std::strerror(errno);
  for (const auto& c : cases)
    for (int i = 0; i < N; ++i) write_file(layers / "lower" / c.name / item(c, i), item(c, i));
  fs::create_directories(layers / "upper");
  fs::create_directories(layers / "work");
  fs::create_directories(merged);
  ASSERT_TRUE(mount_overlay(merged, layers / "lower", layers / "upper", layers / "work")) << std::strerror(errno);

  auto& jm = Job_Manager::instance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = merged / c.name;
    const Job_Params params{c.id, root_of(root), std::string("D:\\") + c.name, c.name, PUSH, true, true};
    ASSERT_TRUE(jm.add(params));
    ASSERT_TRUE(wait_until([&] {
      return reported(c.id, "INSTANCE_FINISH") && read_file(remote() / item(c, N - 1)) == item(c, N - 1);
    }));
    test_support::Log_Capture cap(orvik::log::Severity::info);
    if (c.change == Change::at_restart) {
      ASSERT_TRUE(jm.stop(c.id, true));
    }
    const auto finishes = count_reported(c.id, "INSTANCE_FINISH");
    for (int i = 1; i < N; i += 2) fs::remove(root / item(c, i));
    for (int i = 0; i < N; ++i) write_file(root / made(c, i), made(c, i));
    ASSERT_TRUE(fs::is_directory(layers / "upper" / c.name)) << "the folder was not copied up";
    if (c.change == Change::at_restart) {
      ASSERT_TRUE(jm.add(params));
    } else {
      ASSERT_TRUE(wait_until([&] { return cap.contains("Rescanned " + root_of(root)); })) << dump(cap);
    }
    EXPECT_TRUE(wait_until([&] {
      for (int i = 0; i < N; ++i)
        if (fs::exists(remote() / item(c, i)) != (i % 2 == 0) || read_file(remote() / made(c, i)) != made(c, i))
          return false;
      return count_reported(c.id, "INSTANCE_FINISH") > finishes;
    })) << nlohmann::json(statuses(c.id)).dump() << dump(cap);
    EXPECT_FALSE(reported(c.id, "INSTANCE_ERROR")) << nlohmann::json(reported_texts(c.id, "INSTANCE_ERROR")).dump();
  }
}

// In an overlay whose layers lie on two file systems (a live system's image under a tmpfs) without
// xino, a folder's inode number is handed out as folders are looked up: mounted again, the watched
// folder has another one. It is still the folder its items were sent from: what was deleted in it
// while the instance was down goes, what was made is sent, and nothing is reported. So too where
// the overlay has no id of its own and gives its upper layer's, a device number (XFS), and that
// layer comes back from another device.
TEST_F(Job_Realtime, AFolderOfAnOverlayOnTwoFileSystemsMountedAgainIsTheFolderItsItemsWereSentFrom) {
  if (!has_file_system("overlay")) GTEST_SKIP() << "no overlay file system here";
  GO_ON_IN_OWN_MOUNT_NAMESPACE();
  start_all();
  struct Case {
    const char* name;  // also the prefix of its items
    std::int32_t id;
    const char* options;  // xino's, none: the module's default; uuid=off: no id of its own
    bool upper_xfs;       // the upper layer on an XFS disk, else a tmpfs
  };
  auto& jm = Job_Manager::instance();
  for (const Case& c : {Case{"ovoff", 730, ",xino=off", false}, Case{"ovdef", 731, "", false},
                        Case{"ovxfs", 733, ",uuid=off", true}}) {
    SCOPED_TRACE(c.name);
    if (c.upper_xfs && !Loop_Image::possible("xfs")) {
      std::printf("skipped \"%s\": no mkfs.xfs, XFS or loop devices here\n", c.name);
      continue;
    }
    const std::string p = c.name, a = p + "a.txt", b = p + "b.txt", made = p + "new.txt";
    const fs::path lower = base_ / (p + "-lower"), upper = base_ / (p + "-upper"), merged = base_ / (p + "-merged");
    Loop_Image disk{"xfs", base_ / (p + ".img")};
    for (const auto& layer : {lower, upper}) {
      fs::create_directories(layer);
      if (layer == upper && c.upper_xfs) {
        ASSERT_TRUE(disk.make() && disk.mount_at(upper)) << std::strerror(errno);
        continue;
      }
      ASSERT_EQ(::mount("tmpfs", layer.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
    }
    write_file(lower / "l" / p / a, "a");
    write_file(lower / "l" / p / b, "b");
    for (int i = 0; i < 4; ++i) fs::create_directories(lower / "l" / (p + "-side" + std::to_string(i)));
    fs::create_directories(upper / "u");
    fs::create_directories(upper / "w");
    fs::create_directories(merged);
    const auto overlay = [&] { return mount_overlay(merged, lower / "l", upper / "u", upper / "w", c.options); };
    ASSERT_TRUE(overlay()) << std::strerror(errno);
    const fs::path root = merged / p;
    const Job_Params params{c.id, root_of(root), "D:\\" + p, p, PUSH, true, true};
    ASSERT_TRUE(jm.add(params));
    ASSERT_TRUE(wait_until([&] {
      return reported(c.id, "INSTANCE_FINISH") && read_file(remote() / a) == "a" && read_file(remote() / b) == "b";
    }));
    test_support::Log_Capture cap(orvik::log::Severity::info);
    ASSERT_TRUE(jm.stop(c.id, true));
    const auto finishes = count_reported(c.id, "INSTANCE_FINISH");
    struct stat before {}, after {};
    ASSERT_EQ(::stat(root.c_str(), &before), 0);
    fs::remove(root / b);
    write_file(root / made, "new");
    ASSERT_TRUE(Bound_Disk::unmount(merged)) << std::strerror(errno);
    if (c.upper_xfs) {
      struct stat was {}, now {};
      ASSERT_EQ(::stat(upper.c_str(), &was), 0);
      ASSERT_TRUE(Bound_Disk::unmount(upper) && disk.mount_at(upper)) << std::strerror(errno);
      ASSERT_EQ(::stat(upper.c_str(), &now), 0);
      ASSERT_NE(now.st_dev, was.st_dev) << "the upper layer came back from the same device";
    }
    ASSERT_TRUE(overlay()) << std::strerror(errno);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(fs::is_directory(merged / (p + "-side" + std::to_string(i))));
    ASSERT_EQ(::stat(root.c_str(), &after), 0);
    ASSERT_NE(after.st_ino, before.st_ino) << "the overlay gave the folder its inode number again";
    ASSERT_TRUE(jm.add(params));
    EXPECT_TRUE(wait_until([&] {
      return !fs::exists(remote() / b) && read_file(remote() / made) == "new" &&
             count_reported(c.id, "INSTANCE_FINISH") > finishes;
    })) << nlohmann::json(statuses(c.id)).dump() << dump(cap);
    EXPECT_EQ(read_file(remote() / a), "a");
    EXPECT_FALSE(reported(c.id, "INSTANCE_ERROR")) << nlohmann::json(reported_texts(c.id, "INSTANCE_ERROR")).dump();
    ASSERT_TRUE(jm.stop(c.id, true));
  }
}

// An overlay without an id of its own is the one recorded only with the same top layer: its lower
// layer's folders keep their inode numbers whatever the upper layer is, so the same lower layer
// with a fresh upper one (a container made anew) is another folder, running or down. The peer keeps
// what the old upper layer still holds, and the folder is reported.
TEST_F(Job_Realtime, AnOverlayWithAFreshUpperLayerIsAnotherFolder) {
  if (!has_file_system("overlay")) GTEST_SKIP() << "no overlay file system here";
  GO_ON_IN_OWN_MOUNT_NAMESPACE();
  start_all();
  struct Case {
    const char* name;  // also the prefix of its items
    std::int32_t id;
    bool down;
  };
  auto& jm = Job_Manager::instance();
  for (const Case& c : {Case{"ovfr", 746, false}, Case{"ovfd", 747, true}}) {
    SCOPED_TRACE(c.name);
    const std::string p = c.name, a = p + "a.txt", u = p + "u.txt";
    // Every layer on one file system: the overlay's inode numbers are its lower layer's.
    const fs::path layers = base_ / (p + "-layers"), merged = base_ / (p + "-merged"), root = merged / p;
    fs::create_directories(layers);
    ASSERT_EQ(::mount("tmpfs", layers.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
    write_file(layers / "l" / p / a, "a");
    for (const char* d : {"u1", "w1", "u2", "w2"}) fs::create_directories(layers / d);
    fs::create_directories(merged);
    const auto overlay = [&](const std::string& n) {
      return mount_overlay(merged, layers / "l", layers / ("u" + n), layers / ("w" + n), ",uuid=off");
    };
    ASSERT_TRUE(overlay("1")) << std::strerror(errno);
    write_file(root / u, "u");  // held by the upper layer
    const Job_Params params{c.id, root_of(root), "D:\\" + p, p, PUSH, true, true};
    ASSERT_TRUE(jm.add(params));
    ASSERT_TRUE(wait_until([&] {
      return reported(c.id, "INSTANCE_FINISH") && read_file(remote() / a) == "a" && read_file(remote() / u) == "u";
    }));
    test_support::Log_Capture cap(orvik::log::Severity::info);
    const auto told_count = [&] { return told_missing(c.id, root_of(root)); };
    struct stat before {}, after {};
    ASSERT_EQ(::stat(root.c_str(), &before), 0);
    if (c.down) {
      ASSERT_TRUE(jm.stop(c.id, true));
      ASSERT_TRUE(Bound_Disk::unmount(merged)) << std::strerror(errno);
    } else {
      // The instance holds its folder: let go of once it finds it gone.
      ASSERT_EQ(::umount2(merged.c_str(), MNT_DETACH), 0) << std::strerror(errno);
      ASSERT_TRUE(wait_until([&] { return told_count() > 0; })) << dump(cap);
    }
    const auto told_away = told_count();
    ASSERT_TRUE(overlay("2")) << std::strerror(errno);
    ASSERT_EQ(::stat(root.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino) << "the lower layer's folder came with another inode number";
    if (c.down) {
      ASSERT_TRUE(jm.add(params));
    }
    EXPECT_TRUE(wait_until([&] { return told_count() > told_away; })) << nlohmann::json(statuses(c.id)).dump() << dump(cap);
    EXPECT_EQ(read_file(remote() / u), "u");
    EXPECT_EQ(read_file(remote() / a), "a");
    ASSERT_TRUE(jm.stop(c.id, true));
  }
}

// A FUSE file system has no id of its own: the kernel's stand-in, a device number, is handed out anew
// at each mount, and the daemon may give a folder another inode number. Mounted again below the
// watched folder (bindfs of the same folder) while the instance is down, it is the folder its items
// were sent from: what was deleted meanwhile goes and nothing is reported.
TEST_F(Job_Realtime, AFuseFileSystemMountedAgainIsTheFolderItsItemsWereSentFrom) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0 || !Loop_Image::run("command -v bindfs"))
    GTEST_SKIP() << "no /dev/fuse or bindfs here";
  GO_ON_IN_OWN_MOUNT_NAMESPACE();
  start_all();
  const std::int32_t id = 732;
  const fs::path root = local() / "fuse", folder = root / "fusedisk", store = base_ / "fuse-store",
                 aside = base_ / "fuse-aside";
  fs::create_directories(store);
  fs::create_directories(folder);
  fs::create_directories(aside);
  ASSERT_EQ(::mount("tmpfs", store.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
  write_file(store / "fkeep.txt", "keep");
  write_file(store / "fgone.txt", "gone");
  write_file(root / "ftop.txt", "top");
  auto bind = [&] { return Loop_Image::run("bindfs '" + store.string() + "' '" + folder.string() + "'"); };
  ASSERT_TRUE(bind());
  const Job_Params params{id, root_of(root), "D:\\fuse", "fuse", PUSH, true, true};
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add(params));
  ASSERT_TRUE(wait_until([&] {
    return reported(id, "INSTANCE_FINISH") && read_file(remote() / "fusedisk/fgone.txt") == "gone";
  }));
  ASSERT_TRUE(jm.stop(id, true));
  const auto finishes = count_reported(id, "INSTANCE_FINISH");
  struct stat before {}, after {};
  ASSERT_EQ(::stat(folder.c_str(), &before), 0);
  // Moved aside, the old mount keeps its device number: the new one has another.
  ASSERT_EQ(::mount(folder.c_str(), aside.c_str(), nullptr, MS_MOVE, nullptr), 0) << std::strerror(errno);
  fs::remove(store / "fgone.txt");
  ASSERT_TRUE(bind());
  ASSERT_EQ(::stat(folder.c_str(), &after), 0);
  ASSERT_NE(after.st_dev, before.st_dev);
  test_support::Log_Capture cap(orvik::log::Severity::info);
  ASSERT_TRUE(jm.add(params));
  write_file(folder / "flater.txt", "later");
  EXPECT_TRUE(wait_until([&] {
    return !fs::exists(remote() / "fusedisk/fgone.txt") && read_file(remote() / "fusedisk/flater.txt") == "later" &&
           count_reported(id, "INSTANCE_FINISH") > finishes;
  })) << nlohmann::json(statuses(id)).dump() << dump(cap);
  EXPECT_EQ(read_file(remote() / "fusedisk/fkeep.txt"), "keep");
  EXPECT_FALSE(reported(id, "INSTANCE_ERROR")) << nlohmann::json(reported_texts(id, "INSTANCE_ERROR")).dump();
  ASSERT_TRUE(jm.stop(id, true));
}

// What names a FUSE file system or an overlay without an id of its own, read from real mounts: a
// folder by that folder's identity, never the mount itself; a device or an image by the file system
// in it;
// a daemon's own name by nothing, each mount another, where the kernel numbers mounts for good or
// else the FUSE control file system tells a connection from a later one; an overlay by its top
// layer's folder.
TEST_F(Job_Realtime, AFuseFileSystemOrOverlayIsNamedByWhatLasts) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0 || !Loop_Image::run("command -v bindfs") ||
      !Loop_Image::run("command -v fuse-overlayfs"))
    GTEST_SKIP() << "no /dev/fuse, bindfs or fuse-overlayfs here";
  GO_ON_IN_OWN_MOUNT_NAMESPACE();
  const auto identity = [](const fs::path& p) {
    app_os::Folder_Id id;
    EXPECT_EQ(app_os::folder_identity(p.string(), id), 0) << p;
    return id;
  };
  const auto starts = [](const std::string& s, const std::string& head) { return s.rfind(head, 0) == 0; };
  const fs::path store = base_ / "store", other = base_ / "other", at = base_ / "at", again = base_ / "again";
  for (const auto& d : {store, other, at, again}) fs::create_directories(d);
  ASSERT_EQ(::mount("tmpfs", store.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
  fs::create_directories(store / "a");
  fs::create_directories(store / "b");

  // bindfs of a folder: named by it, wherever it is mounted; of another folder, another.
  const auto bindfs = [](const fs::path& from, const fs::path& to) {
    return Loop_Image::run("bindfs '" + from.string() + "' '" + to.string() + "'");
  };
  ASSERT_TRUE(bindfs(store / "a", at) && bindfs(store / "a", again));
  const auto a = identity(at);
  EXPECT_TRUE(starts(a.name, "item:")) << a.name;
  EXPECT_TRUE(a.distinct);
  EXPECT_EQ(identity(again).name, a.name);
  ASSERT_TRUE(Bound_Disk::unmount(again) && bindfs(store / "b", again));
  EXPECT_NE(identity(again).name, a.name);
  ASSERT_TRUE(Bound_Disk::unmount(at) && Bound_Disk::unmount(again));
  // Mounted over its own source, the source is the mount itself: it names nothing.
  ASSERT_TRUE(bindfs(store / "a", store / "a"));
  EXPECT_TRUE(starts(identity(store / "a").name, "mount:")) << identity(store / "a").name;
  ASSERT_TRUE(Bound_Disk::unmount(store / "a"));

  // fuse-overlayfs writes its own name as the source: each mount is another, at the same folder too.
  const auto overlayfs = [&](const std::string& n) { return fuse_overlay_at(store / ("layers" + n), at); };
  // Mount numbers and the control file system's connection folders as they are handed out.
  const bool control = has_file_system("fusectl") &&
                       (read_file("/proc/self/mountinfo").find(" - fusectl ") != std::string::npos ||
                        ::mount("fusectl", "/sys/fs/fuse/connections", "fusectl", 0, nullptr) == 0);
  struct Case {
    const char* what;
    bool unique;   // the kernel's own mount numbers that last
    bool control;  // else the FUSE control file system, where it can be mounted
    bool distinct;
  };
  for (const Case& c : {Case{"mount numbers that last", true, false, true},
                        Case{"the control file system", false, true, true},
                        Case{"numbers handed out again", false, false, false}}) {
    SCOPED_TRACE(c.what);
    if (c.control && !control) {
      std::printf("skipped \"%s\": the FUSE control file system cannot be mounted here\n", c.what);
      continue;
    }
    app_os::set_unique_mount_ids_for_testing(c.unique);
    if (!c.unique && !c.control) {
      ASSERT_EQ(::mount("tmpfs", "/sys/fs/fuse/connections", "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    }
    ASSERT_TRUE(overlayfs("1"));
    const auto first = identity(at);
    ASSERT_TRUE(Bound_Disk::unmount(at) && overlayfs("2"));
    const auto second = identity(at);
    ASSERT_TRUE(Bound_Disk::unmount(at));
    EXPECT_TRUE(starts(first.name, "mount:")) << first.name;
    EXPECT_EQ(first.distinct, c.distinct);
    if (c.distinct) {
      EXPECT_NE(first.name, second.name);
    }
    if (!c.unique && !c.control) {
      ASSERT_EQ(::umount2("/sys/fs/fuse/connections", MNT_DETACH), 0) << std::strerror(errno);
    }
    app_os::set_unique_mount_ids_for_testing(true);
  }

  // An overlay without an id of its own: its top layer's folder, the same even from another device.
  fs::create_directories(store / "ol/lower");
  for (const char* d : {"u1", "w1", "u2", "w2"}) fs::create_directories(store / "ol" / d);
  const auto overlay = [&](const std::string& n) {
    return mount_overlay(at, store / "ol/lower", store / "ol" / ("u" + n), store / "ol" / ("w" + n), ",uuid=off");
  };
  if (has_file_system("overlay")) {
    ASSERT_TRUE(overlay("1")) << std::strerror(errno);
    const auto first = identity(at);
    ASSERT_TRUE(Bound_Disk::unmount(at) && overlay("1")) << std::strerror(errno);
    EXPECT_EQ(identity(at).name, first.name);
    ASSERT_TRUE(Bound_Disk::unmount(at) && overlay("2")) << std::strerror(errno);
    EXPECT_NE(identity(at).name, first.name);
    EXPECT_TRUE(starts(first.name, "layer:")) << first.name;
    ASSERT_TRUE(Bound_Disk::unmount(at));
  }

  // fuse2fs of an image file by the file system in it, as of a loop device by the disk on it; of an
  // image named by a relative path or through a link, by nothing.
  if (Loop_Image::possible("ext4") && Loop_Image::run("command -v fuse2fs")) {
    Loop_Image image{"ext4", base_ / "n.img"};
    ASSERT_TRUE(image.make());
    ASSERT_TRUE(Loop_Image::run("fuse2fs '" + image.image.string() + "' '" + at.string() + "'"));
    const auto of_image = identity(at);
    EXPECT_TRUE(starts(of_image.name, "uuid:")) << of_image.name;
    ASSERT_TRUE(Bound_Disk::unmount(at));
    ASSERT_TRUE(image.fuse_at(at));
    struct stat device {};
    ASSERT_EQ(::stat(image.devices.back().c_str(), &device), 0);
    const auto on_device = identity(at);
    EXPECT_TRUE(starts(on_device.name, "uuid:")) << on_device.name;
    EXPECT_EQ(on_device.name, app_os::device_file_system_name(device.st_rdev));
    EXPECT_EQ(on_device.name, of_image.name);
    ASSERT_TRUE(Bound_Disk::unmount(at));
    ASSERT_TRUE(image.detach_last());
    fs::create_directory_symlink(base_, base_ / "link");
    for (const std::string& source : {(base_ / "link" / "n.img").string(), std::string("n.img")}) {
      SCOPED_TRACE(source);
      ASSERT_TRUE(wait_until([&] {
        return Loop_Image::run("cd '" + base_.string() + "' && fuse2fs '" + source + "' '" + at.string() + "'");
      }));
      EXPECT_TRUE(starts(identity(at).name, "mount:")) << identity(at).name;
      ASSERT_TRUE(Bound_Disk::unmount(at));
    }
  }
}

// A FUSE file system is the one recorded only where its source names what is mounted, and only
// where that lasts. fuse-overlayfs writes its own name there for every mount: another one at the
// recorded folder, running or down, cannot be told from it (the user is told so once) and is
// mirrored on as another file system, the peer keeping what the recorded one held; mounted at
// another folder below while the recorded one is away, it is another file system there, and the
// recorded one's folder is reported not there. fuse2fs on a loop device is named by the disk on it:
// another disk on that device node is another file system, reported so, and the same disk on
// another device node is the one recorded, what was deleted from it meanwhile goes and nothing is
// reported.
TEST_F(Job_Realtime, AFuseFileSystemIsTheOneRecordedOnlyWhereItsSourceNamesWhatIsMounted) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
  GO_ON_IN_OWN_MOUNT_NAMESPACE();
  start_all();
  enum class Daemon { overlay, ext2 };  // fuse-overlayfs, fuse2fs on a loop device
  enum class Then {
    another,    // another of the daemon's file systems at the folder, lacking an item
    elsewhere,  // the recorded one away at the start, another of the daemon's at another folder below
    same,       // the same disk on another device node, an item deleted from it meanwhile
  };
  struct Case {
    const char* name;  // also the prefix of its items
    std::int32_t id;
    Daemon daemon;
    Then then;
    bool down;  // changed while the instance is stopped
  };
  const Case cases[] = {
      {"foar", 740, Daemon::overlay, Then::another, false}, {"foad", 741, Daemon::overlay, Then::another, true},
      {"foed", 742, Daemon::overlay, Then::elsewhere, true}, {"f2ad", 743, Daemon::ext2, Then::another, true},
      {"f2sd", 744, Daemon::ext2, Then::same, true},         {"f2sr", 745, Daemon::ext2, Then::same, false},
  };
  auto& jm = Job_Manager::instance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* tool = c.daemon == Daemon::overlay ? "fuse-overlayfs" : "fuse2fs";
    if (!Loop_Image::run(std::string("command -v ") + tool) || (c.daemon == Daemon::ext2 && !Loop_Image::possible("ext4"))) {
      std::printf("skipped \"%s\": no %s, mkfs.ext4 or loop devices here\n", c.name, tool);
      continue;
    }
    const std::string p = c.name, disk = p + "disk", gone = "deep/d2.txt";
    const fs::path root = local() / p, folder = root / disk;
    // fuse-overlayfs of a lower and an upper layer of their own (`n`); fuse2fs of an ext4 image.
    const auto overlay_at = [&](const std::string& n, const fs::path& at) {
      return fuse_overlay_at(base_ / (p + "-layers" + n), at);
    };
    Loop_Image image{"ext4", base_ / (p + ".img")}, other{"ext4", base_ / (p + "-other.img")};
    if (c.daemon == Daemon::overlay) {
      ASSERT_TRUE(overlay_at("1", folder));
    } else {
      ASSERT_TRUE(image.make() && image.fuse_at(folder)) << std::strerror(errno);
    }
    write_disk_items(folder);
    write_file(root / (p + "top.txt"), "top");
    auto kept = [&] { return peer_holds_disk_items(disk); };
    const Job_Params params{c.id, root_of(root), "D:\\" + p, p, PUSH, true, true};
    ASSERT_TRUE(jm.add(params));
    ASSERT_TRUE(wait_until([&] { return reported(c.id, "INSTANCE_FINISH") && kept(); }));
    test_support::Log_Capture cap(orvik::log::Severity::info);
    const auto told_count = [&] { return told_missing(c.id, root_of(folder)); };
    if (c.down) {
      ASSERT_TRUE(jm.stop(c.id, true));
    }
    ASSERT_TRUE(Bound_Disk::unmount(folder)) << std::strerror(errno);
    if (!c.down) {
      ASSERT_TRUE(wait_until([&] { return told_count() > 0; })) << dump(cap);
    }
    const auto finishes = count_reported(c.id, "INSTANCE_FINISH");
    const auto told_away = told_count();

    if (c.then == Then::same) {
      // The same disk from another device node, an item deleted from it meanwhile; the first node
      // stays attached.
      const fs::path elsewhere = base_ / (p + "-elsewhere");
      ASSERT_TRUE(image.fuse_at(elsewhere)) << std::strerror(errno);
      fs::remove(elsewhere / gone);
      ASSERT_TRUE(Bound_Disk::unmount(elsewhere)) << std::strerror(errno);
      ASSERT_TRUE(image.fuse_device_at(folder));
      if (c.down) {
        ASSERT_TRUE(jm.add(params));
      }
      write_file(folder / "later.txt", "later");
      EXPECT_TRUE(wait_until([&] {
        return !fs::exists(remote() / disk / gone) && read_file(remote() / disk / "later.txt") == "later" &&
               count_reported(c.id, "INSTANCE_FINISH") > finishes && statuses(c.id).back() == "INSTANCE_FINISH";
      })) << nlohmann::json(statuses(c.id)).dump() << dump(cap);
      EXPECT_EQ(read_file(remote() / disk / "d1.txt"), "d1");
      if (c.down) {
        EXPECT_EQ(told_count(), told_away);
        EXPECT_FALSE(reported(c.id, "INSTANCE_ERROR")) << nlohmann::json(reported_texts(c.id, "INSTANCE_ERROR")).dump();
      }
      ASSERT_TRUE(jm.stop(c.id, true));
      ASSERT_TRUE(Bound_Disk::unmount(folder)) << std::strerror(errno);
      continue;
    }
    // Another file system of the daemon's, holding one of the items and one of its own.
    const fs::path at = c.then == Then::another ? folder : root / (p + "disk2");
    if (c.daemon == Daemon::overlay) {
      ASSERT_TRUE(overlay_at("2", at));
    } else {
      // Another disk on the device node the first one was on.
      ASSERT_TRUE(other.make() && image.put_on_last_device(other.image) && image.fuse_device_at(at));
    }
    write_file(at / "d1.txt", "d1");
    write_file(at / "o.txt", "o");
    if (c.down) {
      ASSERT_TRUE(jm.add(params));
    }
    // What comes later is sent, and the folder is reported once the instance is idle again: named by
    // nothing, once, as mounted again and mirrored on (what it holds sent too); else as another file
    // system there, or as not there where the other one is elsewhere.
    write_file(root / (p + "later.txt"), "later");
    const std::string o = (at == folder ? disk : p + "disk2") + "/o.txt";
    const bool again = at == folder && c.daemon == Daemon::overlay;
    const auto reported_so = [&] {
      return again ? told(c.id, 13, root_of(folder)) > 0 && count_reported(c.id, "INSTANCE_FINISH") > finishes
                   : at == folder ? told(c.id, 14, root_of(folder)) > 0 : told_count() > told_away;
    };
    EXPECT_TRUE(wait_until([&] {
      return read_file(remote() / (p + "later.txt")) == "later" && reported_so() &&
             ((at == folder && !again) || read_file(remote() / o) == "o");
    })) << nlohmann::json(statuses(c.id)).dump() << nlohmann::json(reported_texts(c.id, "INSTANCE_ERROR")).dump()
        << dump(cap);
    EXPECT_TRUE(kept());
    if (again) {
      EXPECT_EQ(told(c.id, 13, root_of(folder)), 1u);
      EXPECT_TRUE(told_after(c.id, get_errmsg(13, root_of(folder).c_str())).empty())
          << nlohmann::json(reported_texts(c.id, "INSTANCE_ERROR")).dump();
    }
    ASSERT_TRUE(jm.stop(c.id, true));
    ASSERT_TRUE(Bound_Disk::unmount(at)) << std::strerror(errno);
  }
}

// Each FUSE daemon here over each holder this machine can make, read from real mounts: the same one
// mounted back at the same folder is the same file system where src/MOUNTS.md's row says what it
// mounts can be told (a folder by its own identity, an image by the file system in it, on a holder
// that keeps a lasting identity for its items), and another one at the same folder is always another.
// Where nothing tells it, each mount is another. A row that cannot be built here says so and is
// passed over.
TEST_F(Job_Realtime, EachDaemonOverEachHolderIsNamedOnlyByWhatTellsItApart) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
  GO_ON_IN_OWN_MOUNT_NAMESPACE();
  const auto identity = [](const fs::path& p) {
    app_os::Folder_Id id;
    EXPECT_EQ(app_os::folder_identity(p.string(), id), 0) << p;
    return id;
  };
  const auto has = [](const std::string& tool) { return Loop_Image::run("command -v " + tool); };
  enum class Daemon { bindfs, fuse2fs, fuse_overlayfs, squashfuse };
  struct Row {
    const char* name;
    Daemon daemon;
  };
  const Row daemons[] = {{"bindfs", Daemon::bindfs},
                         {"fuse2fs", Daemon::fuse2fs},
                         {"fuse-overlayfs", Daemon::fuse_overlayfs},
                         {"squashfuse", Daemon::squashfuse}};
  struct Holder {
    const char* name;
    bool lasting;  // keeps a lasting identity for its items
  };
  const Holder holders[] = {{"ext4", true}, {"xfs", true}, {"tmpfs", true}, {"ntfs", false}, {"fuse-overlayfs", false}};
  std::string table;
  for (const auto& h : holders) {
    const std::string holder = h.name;
    const fs::path at = base_ / ("holder-" + holder);
    Loop_Image disk{holder, base_ / ("holder-" + holder + ".img")};
    std::string missing;
    bool made = false;
    if (holder == "tmpfs") {
      fs::create_directories(at);
      made = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=256m") == 0;
      missing = "tmpfs";
    } else if (holder == "ntfs") {
      made = Loop_Image::ntfs_possible() && disk.make() && disk.ntfs_at(at);
      missing = "mkfs.ntfs, ntfs-3g or loop devices";
    } else if (holder == "fuse-overlayfs") {
      made = has("fuse-overlayfs") && fuse_overlay_at(base_ / "holder-layers", at);
      missing = "fuse-overlayfs";
    } else {
      made = Loop_Image::possible(holder) && disk.make() && disk.mount_at(at);
      missing = "mkfs." + holder + ", the file system or loop devices";
    }
    if (!made) {
      std::printf("skipped the holder %s: no %s here\n", h.name, missing.c_str());
      continue;
    }
    for (const auto& d : daemons) {
      const std::string row = std::string(d.name) + " over " + holder;
      SCOPED_TRACE(row);
      const fs::path where = base_ / "fuse-at";
      fs::create_directories(where);
      const auto source = [&](const std::string& n) -> fs::path {
        switch (d.daemon) {
          case Daemon::bindfs: return at / ("bf-" + n);
          case Daemon::fuse2fs: return at / ("f2-" + n + ".img");
          case Daemon::fuse_overlayfs: return at / ("fo-" + n);
          case Daemon::squashfuse: return at / ("sq-" + n + ".sqfs");
        }
        return {};
      };
      // Two sources of the daemon's on the holder: a and b.
      bool ready = has(d.name);
      for (const std::string n : {"a", "b"}) {
        if (!ready) break;
        switch (d.daemon) {
          case Daemon::bindfs:
            fs::create_directories(source(n));
            break;
          case Daemon::fuse2fs:
            ready = make_ext4_image(source(n));
            break;
          case Daemon::fuse_overlayfs:
            for (const char* l : {"l", "u", "w"}) fs::create_directories(source(n) / l);
            break;
          case Daemon::squashfuse: {
            const fs::path content = base_ / ("sq-" + holder + "-" + n);
            write_file(content / "what.txt", n);
            ready = has("mksquashfs") && Loop_Image::run("mksquashfs '" + content.string() + "' '" +
                                                         source(n).string() + "' -quiet -noappend");
            break;
          }
        }
      }
      const auto mount = [&](const std::string& n) {
        const std::string s = "'" + source(n).string() + "'", w = " '" + where.string() + "'";
        switch (d.daemon) {
          case Daemon::bindfs:
            return Loop_Image::run("bindfs " + s + w);
          case Daemon::fuse2fs:
            // The daemon of the mount before lets go of the image once it ended.
            return wait_until([&] { return Loop_Image::run("fuse2fs " + s + w); });
          case Daemon::fuse_overlayfs: {
            const std::string l = source(n).string();
            return Loop_Image::run("fuse-overlayfs -o lowerdir=" + l + "/l,upperdir=" + l + "/u,workdir=" + l + "/w" + w);
          }
          case Daemon::squashfuse:
            return Loop_Image::run("squashfuse " + s + w);
        }
        return false;
      };
      std::vector<app_os::Folder_Id> seen;  // a, a back at the same folder, b at the same folder
      for (const std::string n : {"a", "a", "b"}) {
        if (!ready || !(ready = mount(n))) break;
        seen.push_back(identity(where));
        ASSERT_TRUE(Bound_Disk::unmount(where)) << std::strerror(errno);
      }
      if (!ready) {
        std::printf("skipped %s: it cannot be built here (no %s, or it refused the holder)\n", row.c_str(), d.name);
        continue;
      }
      const bool told = h.lasting && (d.daemon == Daemon::bindfs || d.daemon == Daemon::fuse2fs);
      const std::string head = !told ? "mount:" : d.daemon == Daemon::bindfs ? "item:" : "uuid:";
      EXPECT_EQ(seen[0].name.rfind(head, 0), 0u) << seen[0].name;
      EXPECT_TRUE(seen[0].distinct);
      if (told) {
        EXPECT_EQ(seen[1].name, seen[0].name) << "the same one back";
      } else {
        EXPECT_NE(seen[1].name, seen[0].name) << "the same one back";
      }
      EXPECT_NE(seen[2].name, seen[0].name) << "another one at the same folder";
      EXPECT_NE(seen[2].name, seen[1].name) << "another one at the same folder";
      table += row + ": " + (told ? "the same one back is the same; " : "each mount is another; ") + seen[0].name + "\n";
    }
    ASSERT_TRUE(Bound_Disk::unmount(at)) << std::strerror(errno);
  }
  std::printf("%s", table.c_str());
}

// A FUSE file system of a folder (bindfs) or of an image (fuse2fs) on a disk that keeps no lasting
// identity for its items (an NTFS disk through ntfs-3g, a fuse-overlayfs mount: no inode number that
// lasts, no birth time) is named by nothing: another folder or image of the same disk at the recorded
// folder, running or down, or at another folder below while the recorded one is away, is another file
// system. The peer keeps what the recorded one held and what comes later is sent. At the recorded
// folder it cannot be told from the recorded one mounted again: the user is told so once, and it is
// mirrored on (what it holds is sent too). Elsewhere, the recorded one's folder is reported not there.
void Job_Realtime::sources_on_a_holder_without_lasting_identities(bool ntfs, std::int32_t first_id) {
  start_all();
  const fs::path holder = base_ / "holder";
  Loop_Image holder_disk{"ntfs", base_ / "holder.img"};
  if (ntfs) {
    ASSERT_TRUE(holder_disk.make() && holder_disk.ntfs_at(holder));
  } else {
    ASSERT_TRUE(fuse_overlay_at(base_ / "holder-layers", holder));
  }
  enum class Then { another, elsewhere };
  struct Case {
    const char* name;  // after the holder's letter, also the prefix of its items
    bool image;        // fuse2fs of an image, else bindfs of a folder
    Then then;
    bool down;
  };
  const Case cases[] = {{"bar", false, Then::another, false}, {"bad", false, Then::another, true},
                        {"bed", false, Then::elsewhere, true}, {"far", true, Then::another, false},
                        {"fad", true, Then::another, true},    {"fed", true, Then::elsewhere, true}};
  auto& jm = Job_Manager::instance();
  std::int32_t id = first_id;
  for (const auto& c : cases) {
    const std::int32_t job = id++;
    const std::string p = std::string(ntfs ? "n" : "o") + c.name, disk = p + "disk", tool = c.image ? "fuse2fs" : "bindfs";
    SCOPED_TRACE(p);
    if (!Loop_Image::run("command -v " + tool) || (c.image && !Loop_Image::possible("ext4"))) {
      std::printf("skipped \"%s\": no %s or mkfs.ext4 here\n", p.c_str(), tool.c_str());
      continue;
    }
    const fs::path root = local() / p, folder = root / disk;
    const auto source = [&](const std::string& n) { return holder / (p + "-" + n + (c.image ? ".img" : "")); };
    for (const std::string n : {"a", "b"}) {
      if (c.image) {
        ASSERT_TRUE(make_ext4_image(source(n)));
      } else {
        fs::create_directories(source(n));
      }
    }
    const auto mount_at = [&](const std::string& n, const fs::path& at) {
      fs::create_directories(at);
      return Loop_Image::run(tool + " '" + source(n).string() + "' '" + at.string() + "'");
    };
    ASSERT_TRUE(mount_at("a", folder));
    write_disk_items(folder);
    write_file(root / (p + "top.txt"), "top");
    auto kept = [&] { return peer_holds_disk_items(disk); };
    const Job_Params params{job, root_of(root), "D:\\" + p, p, PUSH, true, true};
    test_support::Log_Capture cap(orvik::log::Severity::info);
    ASSERT_TRUE(jm.add(params));
    ASSERT_TRUE(wait_until([&] { return reported(job, "INSTANCE_FINISH") && kept(); }))
        << nlohmann::json(statuses(job)).dump() << dump(cap);
    const auto told_count = [&] { return told_missing(job, root_of(folder)); };
    if (c.down) {
      ASSERT_TRUE(jm.stop(job, true));
    }
    ASSERT_TRUE(Bound_Disk::unmount(folder)) << std::strerror(errno);
    if (!c.down) {
      ASSERT_TRUE(wait_until([&] { return told_count() > 0; })) << dump(cap);
    }
    const auto told_away = told_count();
    const auto finishes = count_reported(job, "INSTANCE_FINISH");
    // The other folder or image of the same disk, holding one of the items and one of its own.
    const fs::path at = c.then == Then::another ? folder : root / (p + "disk2");
    ASSERT_TRUE(mount_at("b", at));
    write_file(at / "d1.txt", "d1");
    write_file(at / "o.txt", "o");
    if (c.down) {
      ASSERT_TRUE(jm.add(params));
    }
    write_file(root / (p + "later.txt"), "later");
    const std::string o = (at == folder ? disk : p + "disk2") + "/o.txt";
    const auto reported_so = [&] {
      return at == folder ? told(job, 13, root_of(folder)) > 0 && count_reported(job, "INSTANCE_FINISH") > finishes
                          : told_count() > told_away;
    };
    EXPECT_TRUE(wait_until([&] {
      return read_file(remote() / (p + "later.txt")) == "later" && reported_so() && read_file(remote() / o) == "o";
    })) << nlohmann::json(statuses(job)).dump() << nlohmann::json(reported_texts(job, "INSTANCE_ERROR")).dump()
        << dump(cap);
    EXPECT_TRUE(kept());
    if (at == folder) {
      EXPECT_EQ(told(job, 13, root_of(folder)), 1u);
      EXPECT_TRUE(told_after(job, get_errmsg(13, root_of(folder).c_str())).empty())
          << nlohmann::json(reported_texts(job, "INSTANCE_ERROR")).dump();
    }
    ASSERT_TRUE(jm.stop(job, true));
    ASSERT_TRUE(Bound_Disk::unmount(at)) << std::strerror(errno);
  }
}

TEST_F(Job_Realtime, AFolderOrImageOfAnNtfsDiskNamesNothing) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0 || !Loop_Image::ntfs_possible())
    GTEST_SKIP() << "no /dev/fuse, mkfs.ntfs, ntfs-3g or loop devices here";
  GO_ON_IN_OWN_MOUNT_NAMESPACE();
  sources_on_a_holder_without_lasting_identities(true, 760);
}

TEST_F(Job_Realtime, AFolderOrImageOfAFuseOverlayfsMountNamesNothing) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0 || !Loop_Image::run("command -v fuse-overlayfs"))
    GTEST_SKIP() << "no /dev/fuse or fuse-overlayfs here";
  GO_ON_IN_OWN_MOUNT_NAMESPACE();
  sources_on_a_holder_without_lasting_identities(false, 770);
}

// bindfs of a folder on an NTFS disk names nothing: mounted again, with a file deleted on it while the
// client was away (the instance stopped, the job manager restarted, or while the instance runs), it
// is another file system, as the watched folder or as a folder below it. Mirroring goes on at once:
// what was deleted meanwhile stays on the peer, what is made later is sent and what is deleted later
// goes on the peer too. The user is told once that it was mounted again, and after that neither that
// the folder does not exist nor anything else: the instance reports finished.
TEST_F(Job_Realtime, AFileSystemNamedByNothingMountedAgainIsMirroredAsAnotherOne) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0 || !Loop_Image::ntfs_possible() || !Loop_Image::run("command -v bindfs"))
    GTEST_SKIP() << "no /dev/fuse, bindfs, mkfs.ntfs, ntfs-3g or loop devices here";
  GO_ON_IN_OWN_MOUNT_NAMESPACE();
  start_all();
  const fs::path holder = base_ / "holder";
  Loop_Image holder_disk{"ntfs", base_ / "holder.img"};
  ASSERT_TRUE(holder_disk.make() && holder_disk.ntfs_at(holder));
  enum class Away { stopped, restarted, running };
  struct Case {
    const char* name;  // also the prefix of its items
    std::int32_t id;
    bool root;  // bindfs at the watched folder itself, else at a folder below it
    Away away;
  };
  const Case cases[] = {{"rms", 780, true, Away::stopped},   {"rmr", 781, true, Away::restarted},
                        {"rmw", 782, true, Away::running},   {"bms", 783, false, Away::stopped},
                        {"bmr", 784, false, Away::restarted}, {"bmw", 785, false, Away::running}};
  auto& jm = Job_Manager::instance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = c.name, rel = c.root ? "" : p + "disk/";
    const fs::path root = local() / p, folder = c.root ? root : root / (p + "disk"), source = holder / (p + "-src");
    fs::create_directories(source);
    fs::create_directories(folder);
    for (const std::string n : {"keep", "gone", "after"}) write_file(source / (p + n + ".txt"), n);
    if (!c.root) write_file(root / (p + "top.txt"), "top");
    const auto bind = [&] { return Loop_Image::run("bindfs '" + source.string() + "' '" + folder.string() + "'"); };
    ASSERT_TRUE(bind());
    app_os::Folder_Id named;
    ASSERT_EQ(app_os::folder_identity(folder.string(), named), 0);
    ASSERT_EQ(named.name.rfind("mount:", 0), 0u) << named.name;
    const auto on_peer = [&](const std::string& n) { return read_file(remote() / (rel + p + n + ".txt")); };
    const Job_Params params{c.id, root_of(root), "D:\\" + p, p, PUSH, true, true};
    ASSERT_TRUE(jm.add(params));
    ASSERT_TRUE(wait_until([&] { return reported(c.id, "INSTANCE_FINISH") && on_peer("after") == "after"; }));
    const auto finishes = count_reported(c.id, "INSTANCE_FINISH");

    test_support::Log_Capture cap(orvik::log::Severity::info);
    if (c.away == Away::stopped) {
      ASSERT_TRUE(jm.stop(c.id, true));
    } else if (c.away == Away::restarted) {
      jm.stop_all(true);
      jm.stop_workers();
      ASSERT_TRUE(jm.init());
    }
    if (c.root && c.away == Away::running) {
      // Watched, the folder keeps its mount busy: taken away lazily.
      ASSERT_EQ(::umount2(folder.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    } else {
      ASSERT_TRUE(Bound_Disk::unmount(folder)) << std::strerror(errno);
    }
    if (c.away == Away::running) {
      ASSERT_TRUE(wait_until([&] { return told_missing(c.id, root_of(folder)) > 0; }))
          << nlohmann::json(reported_texts(c.id, "INSTANCE_ERROR")).dump() << dump(cap);
    }
    fs::remove(source / (p + "gone.txt"));  // deleted while the client was away
    ASSERT_TRUE(bind());
    if (c.away != Away::running) {
      ASSERT_TRUE(jm.add(params));
    }
    write_file(folder / (p + "new.txt"), "new");
    const std::string notice = get_errmsg(13, root_of(folder).c_str());
    const auto notices = [&] { return told(c.id, 13, root_of(folder)); };
    EXPECT_TRUE(wait_until([&] {
      return on_peer("new") == "new" && notices() > 0 && count_reported(c.id, "INSTANCE_FINISH") > finishes;
    })) << nlohmann::json(statuses(c.id)).dump() << nlohmann::json(reported_texts(c.id, "INSTANCE_ERROR")).dump()
        << dump(cap);
    fs::remove(folder / (p + "after.txt"));
    EXPECT_TRUE(wait_until([&] {
      const auto s = statuses(c.id);
      return on_peer("after").empty() && !s.empty() && s.back() == "INSTANCE_FINISH";
    })) << nlohmann::json(statuses(c.id)).dump() << dump(cap);
    EXPECT_EQ(on_peer("gone"), "gone");
    EXPECT_EQ(on_peer("keep"), "keep");
    EXPECT_EQ(notices(), 1u);
    // Once told, nothing else is reported of the folder.
    EXPECT_TRUE(notices() == 0 || told_after(c.id, notice).empty())
        << nlohmann::json(reported_texts(c.id, "INSTANCE_ERROR")).dump();
    ASSERT_TRUE(jm.stop(c.id, true));
    ASSERT_TRUE(Bound_Disk::unmount(folder)) << std::strerror(errno);
  }
}

// The notice of a file system mounted again, told while the manager link is broken and the client
// has not noticed yet (it runs on for about 15 s), cannot go. Once the session noticed, connected
// anew and reloaded the instances, the manager is told, once, and then that the instance finished.
TEST_F(Job_Realtime, ARemountToldWhileTheLinkIsDownReachesTheManagerOnceItIsBack) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0 || !Loop_Image::ntfs_possible() || !Loop_Image::run("command -v bindfs"))
    GTEST_SKIP() << "no /dev/fuse, bindfs, mkfs.ntfs, ntfs-3g or loop devices here";
  GO_ON_IN_OWN_MOUNT_NAMESPACE();
  constexpr std::int32_t ID = 787;
  const fs::path root = local() / "lnk", folder = root / "lnkdisk", holder = base_ / "holder",
                 source = holder / "lnk-src";
  start_all_listing(ID, "lnk", root);
  Loop_Image holder_disk{"ntfs", base_ / "holder.img"};
  ASSERT_TRUE(holder_disk.make() && holder_disk.ntfs_at(holder));
  fs::create_directories(source);
  fs::create_directories(folder);
  write_file(source / "keep.txt", "keep");
  write_file(root / "top.txt", "top");
  const auto bind = [&] { return Loop_Image::run("bindfs '" + source.string() + "' '" + folder.string() + "'"); };
  ASSERT_TRUE(bind());
  const auto on_peer = [&](const std::string& n) { return read_file(remote() / "lnkdisk" / n); };
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({ID, root_of(root), "D:\\lnk", "lnk", PUSH, true, true}));
  ASSERT_TRUE(wait_until([&] { return reported(ID, "INSTANCE_FINISH") && on_peer("keep.txt") == "keep"; }));
  ASSERT_TRUE(Bound_Disk::unmount(folder)) << std::strerror(errno);
  ASSERT_TRUE(wait_until([&] { return told_missing(ID, root_of(folder)) > 0; }));

  test_support::Log_Capture cap(orvik::log::Severity::info);
  break_link();
  ASSERT_TRUE(bind());
  // Told, and compared with the rows once watched anew.
  ASSERT_TRUE(wait_until([&] {
    return cap.contains("The notice could not go to the manager, it goes once the link is back, id=787") &&
           cap.contains("Rescanned " + root_of(root) + ", id=787");
  })) << dump(cap);
  // The session noticed: it stops the work, connects anew, logs in and reloads the instances.
  link_back_as_the_session_does();
  write_file(folder / "new.txt", "new");
  const std::string notice = get_errmsg(13, root_of(folder).c_str());
  EXPECT_TRUE(wait_until([&] {
    const auto s = statuses(ID);
    return on_peer("new.txt") == "new" && told(ID, 13, root_of(folder)) > 0 && s.back() == "INSTANCE_FINISH";
  })) << nlohmann::json(statuses(ID)).dump() << nlohmann::json(reported_texts(ID, "INSTANCE_ERROR")).dump()
      << dump(cap);
  EXPECT_EQ(told(ID, 13, root_of(folder)), 1u);
  EXPECT_TRUE(told_after(ID, notice).empty()) << nlohmann::json(reported_texts(ID, "INSTANCE_ERROR")).dump();
  ASSERT_TRUE(jm.stop(ID, true));
  ASSERT_TRUE(Bound_Disk::unmount(folder)) << std::strerror(errno);
}

// A file system named by nothing (squashfuse of an image) mounted again below the watched folder with
// new files, and the instance stopped (stopSync) while the rescan that follows is under way: once
// started again, the rescan is made whole, and every new file reaches the peer.
TEST_F(Job_Realtime, ARescanCutShortByAStopIsMadeAgainWhenTheInstanceGoesOn) {
  if (!squashfuse_possible()) GTEST_SKIP() << "no /dev/fuse, squashfuse or mksquashfs here";
  GO_ON_IN_OWN_MOUNT_NAMESPACE();
  start_all();
  const std::int32_t id = 798;
  const fs::path root = local() / "sq", folder = root / "disk", content = base_ / "sq-content";
  constexpr int OLD = 300, NEW = 50;
  for (int i = 0; i < OLD; ++i) write_file(content / ("old" + std::to_string(i) + ".txt"), std::to_string(i));
  const fs::path first = squash_image(content, base_ / "first.sqfs");
  for (int i = 0; i < NEW; ++i) write_file(content / ("new" + std::to_string(i) + ".txt"), std::to_string(i));
  const fs::path again = squash_image(content, base_ / "again.sqfs");
  ASSERT_FALSE(first.empty() || again.empty());
  fs::create_directories(folder);
  ASSERT_TRUE(squashfuse_at(first, folder));
  write_file(root / "top.txt", "top");
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({id, root_of(root), "D:\\sq", "sq", PUSH, true, true}));
  const auto on_peer = [&](const std::string& prefix, int n) {
    for (int i = 0; i < n; ++i)
      if (read_file(remote() / "disk" / (prefix + std::to_string(i) + ".txt")) != std::to_string(i)) return false;
    return true;
  };
  ASSERT_TRUE(wait_until([&] { return reported(id, "INSTANCE_FINISH") && on_peer("old", OLD); }));
  const auto worker = jm.find_realtime(id);
  ASSERT_TRUE(worker);

  // The stop lands as the rescan walks its first item, and waits for it to end.
  std::atomic<bool> armed{true};
  struct Joined {
    std::thread thread;
    ~Joined() {
      if (thread.joinable()) thread.join();
    }
  } stopper;
  Hooked hooked({.rescan_item = [&](std::int32_t of) {
                   if (of != id || !armed.exchange(false)) return;
                   stopper.thread = std::thread([&] { EXPECT_TRUE(jm.stop(id, false)); });
                   wait_until([&] { return worker->is_stopping(); }, 30s);
                 }});
  test_support::Log_Capture cap(orvik::log::Severity::info);
  ASSERT_TRUE(Bound_Disk::unmount(folder)) << std::strerror(errno);
  ASSERT_TRUE(squashfuse_at(again, folder));
  ASSERT_TRUE(wait_until([&] { return !armed.load(); })) << dump(cap);
  ASSERT_TRUE(wait_until([&] { return !worker->is_running(); })) << dump(cap);
  stopper.thread.join();
  EXPECT_TRUE(cap.contains("cut short by a stop")) << dump(cap);

  ASSERT_TRUE(jm.start(id));
  EXPECT_TRUE(wait_until([&] {
    return on_peer("new", NEW) && statuses(id).back() == "INSTANCE_FINISH";
  })) << nlohmann::json(statuses(id)).dump() << dump(cap);
  EXPECT_TRUE(on_peer("old", OLD));
  EXPECT_EQ(told(id, 13, root_of(folder)), 1u);
  ASSERT_TRUE(jm.stop(id, true));
}

// A file system named by nothing (squashfuse of an image of 2,000 files in 20 folders) below the
// watched folder, taken away and another image mounted there (the same files and a folder of ten
// more), is found mounted again at the first look after it is mounted, whatever came just before:
// nothing; another instance's folder moved aside with a disk mounted at its name, that instance
// ended; the image mounted as the worker looks at the folder out of sight, once it sought the file
// systems mounted again and read the mount table, or once it read what is at the folder, before it
// compares what that holds; the first image taken away while a rescan walks, once the walk passed
// it. It is told once, never taken for the folder its items were sent from, and after a stop and a
// start the new files reach the peer. VANTOREL_REMOUNT_ROUNDS repeats the cases (once unless set).
TEST_F(Job_Realtime, AFileSystemNamedByNothingMountedAgainBelowIsFoundAtTheFirstLookWhateverCameBefore) {
  if (!squashfuse_possible()) GTEST_SKIP() << "no /dev/fuse, squashfuse or mksquashfs here";
  GO_ON_IN_OWN_MOUNT_NAMESPACE();
  Realtime_Worker::set_timing_for_test({2, 20});
  start_all();
  constexpr int FOLDERS = 20, FILES = 100, NEW = 10;
  const fs::path content = base_ / "rs-content";
  for (int d = 0; d < FOLDERS; ++d)
    for (int i = 0; i < FILES; ++i)
      write_file(content / ("d" + std::to_string(d)) / ("f" + std::to_string(i) + ".txt"), std::to_string(i));
  const fs::path first = squash_image(content, base_ / "first.sqfs");
  for (int i = 0; i < NEW; ++i) write_file(content / "zz" / ("z" + std::to_string(i) + ".txt"), std::to_string(i));
  const fs::path again = squash_image(content, base_ / "again.sqfs");
  ASSERT_FALSE(first.empty() || again.empty());
  enum class Before { nothing, another_case, table_read, folder_read, rescan };
  struct Case {
    const char* name;  // with the round, the prefix of its items
    Before before;
  };
  const Case cases[] = {{"rsq", Before::nothing},
                        {"rso", Before::another_case},
                        {"rst", Before::table_read},
                        {"rsf", Before::folder_read},
                        {"rsr", Before::rescan}};
  const char* rounds_text = std::getenv("VANTOREL_REMOUNT_ROUNDS");
  const int rounds = rounds_text != nullptr ? std::max(1, std::atoi(rounds_text)) : 1;
  auto& jm = Job_Manager::instance();
  std::int32_t next_id = 900;
  for (int round = 0; round < rounds; ++round) {
    for (const Case& c : cases) {
      const std::string p = c.name + std::to_string(round);
      SCOPED_TRACE(p);
      const std::int32_t id = next_id++;
      const fs::path root = local() / p, folder = root / (p + "disk"), other = root / (p + "other");
      fs::create_directories(folder);
      if (c.before == Before::rescan) fs::create_directories(other);
      ASSERT_TRUE(squashfuse_at(first, folder));
      write_file(root / (p + "top.txt"), "top");
      const auto on_peer = [&](const std::string& rel) { return read_file(remote() / (p + "disk") / rel); };
      ASSERT_TRUE(jm.add({id, root_of(root), "D:\\" + p, p, PUSH, true, true}));
      ASSERT_TRUE(wait_until([&] { return reported(id, "INSTANCE_FINISH") && on_peer("d19/f99.txt") == "99"; }));

      if (c.before == Before::another_case) {
        const std::string mp = p + "mv", media = mp + "media";
        const std::int32_t mid = next_id++;
        const fs::path mroot = local() / mp;
        write_file(mroot / media / "a.txt", "a");
        write_file(mroot / (mp + "top.txt"), "top");
        ASSERT_TRUE(jm.add({mid, root_of(mroot), "D:\\" + mp, mp, PUSH, true, true}));
        ASSERT_TRUE(wait_until(
            [&] { return reported(mid, "INSTANCE_FINISH") && read_file(remote() / media / "a.txt") == "a"; }));
        const auto finishes = count_reported(mid, "INSTANCE_FINISH");
        fs::rename(mroot / media, mroot / (media + ".old"));
        fs::create_directories(mroot / media);
        ASSERT_EQ(::mount("tmpfs", (mroot / media).c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
        write_file(mroot / media / "new.txt", "x");
        ASSERT_TRUE(wait_until([&] {
          return read_file(remote() / media / "new.txt") == "x" && count_reported(mid, "INSTANCE_FINISH") > finishes;
        }));
        ASSERT_TRUE(jm.stop(mid, true));
      }
      test_support::Log_Capture cap(orvik::log::Severity::info);
      std::atomic<bool> armed{true};
      std::atomic<int> walked{0};
      std::optional<Hooked> hooked;
      const bool looked = c.before == Before::table_read || c.before == Before::folder_read;
      if (looked) {
        const auto step = c.before == Before::table_read ? Realtime_Worker::Look::table_read
                                                         : Realtime_Worker::Look::folder_read;
        hooked.emplace(Realtime_Worker::Hooks{.look = [&, step](std::int32_t of, Realtime_Worker::Look at) {
          if (of != id || at != step || !armed.exchange(false)) return;
          EXPECT_TRUE(squashfuse_at(again, folder));
        }});
      } else if (c.before == Before::rescan) {
        // The walk's last item: top.txt, the disk's folder and what it holds, and the other folder.
        const int items = 3 + FOLDERS + FOLDERS * FILES;
        hooked.emplace(Realtime_Worker::Hooks{.rescan_item = [&, items](std::int32_t of) {
          if (of != id || !armed.load() || ++walked < items) return;
          armed = false;
          // The walk still holds what it reads: taken away lazily.
          EXPECT_EQ(::umount2(folder.c_str(), MNT_DETACH), 0) << std::strerror(errno);
        }});
      }
      if (c.before == Before::rescan) {
        // A disk mounted at another folder below has the folder compared anew.
        ASSERT_EQ(::mount("tmpfs", other.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
        ASSERT_TRUE(wait_until([&] { return !armed.load(); })) << walked.load() << dump(cap);
      } else {
        ASSERT_TRUE(Bound_Disk::unmount(folder)) << std::strerror(errno);
      }
      ASSERT_TRUE(wait_until([&] { return cap.contains("The items of " + root_of(folder) + " are out of sight"); }))
          << dump(cap);
      if (looked) {
        ASSERT_TRUE(wait_until([&] { return !armed.load(); })) << "no look reached that step" << dump(cap);
      } else {
        ASSERT_TRUE(squashfuse_at(again, folder));
      }
      const std::string again_line = "The file system at " + root_of(folder) + " was mounted again";
      EXPECT_TRUE(wait_until([&] { return cap.contains(again_line) && told(id, 13, root_of(folder)) > 0; }, 30s))
          << nlohmann::json(reported_texts(id, "INSTANCE_ERROR")).dump() << dump(cap);
      EXPECT_FALSE(cap.contains("The folder " + root_of(folder) + " holds every item sent from it")) << dump(cap);
      hooked.reset();

      ASSERT_TRUE(jm.stop(id, false));
      ASSERT_TRUE(jm.start(id));
      EXPECT_TRUE(wait_until([&] {
        for (int i = 0; i < NEW; ++i)
          if (on_peer("zz/z" + std::to_string(i) + ".txt") != std::to_string(i)) return false;
        return statuses(id).back() == "INSTANCE_FINISH";
      }, 60s)) << nlohmann::json(statuses(id)).dump() << dump(cap);
      EXPECT_EQ(on_peer("d19/f99.txt"), "99");
      EXPECT_EQ(told(id, 13, root_of(folder)), 1u) << nlohmann::json(reported_texts(id, "INSTANCE_ERROR")).dump();
      ASSERT_TRUE(jm.stop(id, true));
      ASSERT_TRUE(Bound_Disk::unmount(folder)) << std::strerror(errno);
    }
  }
}

// fuse2fs (as any FUSE file system) of an image is named by the file system inside it, read from the
// image itself: another image copied over the recorded one (cp, dd or a download in place keep its
// inode) is another file system, running or down. The peer keeps what the recorded one held, nothing
// of the other image is sent, what comes later elsewhere is sent, and the folder is reported.
TEST_F(Job_Realtime, AnotherImageCopiedOverTheRecordedOneIsAnotherFileSystem) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0 || !Loop_Image::run("command -v fuse2fs") ||
      !Loop_Image::run("command -v mkfs.ext4"))
    GTEST_SKIP() << "no /dev/fuse, fuse2fs or mkfs.ext4 here";
  GO_ON_IN_OWN_MOUNT_NAMESPACE();
  start_all();
  struct Case {
    const char* name;  // also the prefix of its items
    std::int32_t id;
    bool down;
  };
  auto& jm = Job_Manager::instance();
  for (const Case& c : {Case{"icd", 750, true}, Case{"icr", 751, false}}) {
    SCOPED_TRACE(c.name);
    const std::string p = c.name, disk = p + "disk";
    const fs::path root = local() / p, folder = root / disk, image = base_ / (p + ".img"),
                   other = base_ / (p + "-other.img");
    ASSERT_TRUE(make_ext4_image(image) && make_ext4_image(other));
    // In the foreground, so that the image is copied over only once the daemon let go of it.
    Fuse_Daemon daemon;
    ASSERT_TRUE(daemon.start({"fuse2fs", "-f", image.string(), folder.string()}, folder));
    write_disk_items(folder);
    write_file(root / (p + "top.txt"), "top");
    auto kept = [&] { return peer_holds_disk_items(disk); };
    const Job_Params params{c.id, root_of(root), "D:\\" + p, p, PUSH, true, true};
    ASSERT_TRUE(jm.add(params));
    ASSERT_TRUE(wait_until([&] { return reported(c.id, "INSTANCE_FINISH") && kept(); }));
    test_support::Log_Capture cap(orvik::log::Severity::info);
    const auto told_count = [&] { return told_missing(c.id, root_of(folder)); };
    if (c.down) {
      ASSERT_TRUE(jm.stop(c.id, true));
    }
    daemon.end();
    if (!c.down) {
      ASSERT_TRUE(wait_until([&] { return told_count() > 0; })) << dump(cap);
    }
    const auto told_away = told_count();
    struct stat before {}, after {};
    ASSERT_EQ(::stat(image.c_str(), &before), 0);
    ASSERT_TRUE(Loop_Image::run("cp '" + other.string() + "' '" + image.string() + "'"));
    ASSERT_EQ(::stat(image.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino) << "the copy did not keep the image's inode";
    Fuse_Daemon again;
    ASSERT_TRUE(again.start({"fuse2fs", "-f", image.string(), folder.string()}, folder));
    write_file(folder / "d1.txt", "d1");
    write_file(folder / "o.txt", "o");
    if (c.down) {
      ASSERT_TRUE(jm.add(params));
    }
    write_file(root / (p + "later.txt"), "later");
    EXPECT_TRUE(wait_until([&] {
      return read_file(remote() / (p + "later.txt")) == "later" && told(c.id, 14, root_of(folder)) > 0;
    })) << nlohmann::json(reported_texts(c.id, "INSTANCE_ERROR")).dump() << dump(cap);
    if (c.down) {
      EXPECT_EQ(told_count(), told_away);
    }
    EXPECT_TRUE(kept());
    EXPECT_FALSE(fs::exists(remote() / disk / "o.txt")) << "what the other image holds is sent";
    ASSERT_TRUE(jm.stop(c.id, true));
    again.end();
  }
}

// An overlay keeps the id the kernel gives it at its first mount with its upper layer, and shows
// `uuid=on` only then: mounted again a second and a third time (as after each restart), running or
// down, it is the folder its items were sent from. What was deleted from it while it was away goes on
// the peer, what comes later is sent, and nothing is reported.
TEST_F(Job_Realtime, AnOverlayMountedAgainAndAgainKeepsTheIdItsUpperLayerHolds) {
  if (!has_file_system("overlay")) GTEST_SKIP() << "no overlay file system here";
  GO_ON_IN_OWN_MOUNT_NAMESPACE();
  start_all();
  struct Case {
    const char* name;  // also the prefix of its items
    std::int32_t id;
    bool down;
  };
  auto& jm = Job_Manager::instance();
  for (const Case& c : {Case{"ovad", 752, true}, Case{"ovar", 753, false}}) {
    SCOPED_TRACE(c.name);
    const std::string p = c.name, disk = p + "disk";
    const fs::path layers = base_ / (p + "-layers"), root = local() / p, folder = root / disk;
    fs::create_directories(layers);
    ASSERT_EQ(::mount("tmpfs", layers.c_str(), "tmpfs", 0, "size=8m"), 0) << std::strerror(errno);
    for (const char* d : {"l", "u", "w"}) fs::create_directories(layers / d);
    fs::create_directories(folder);
    const auto overlay = [&] { return mount_overlay(folder, layers / "l", layers / "u", layers / "w"); };
    const auto options = [&] {
      for (const auto& m : app_os::mounts())
        if (m.target == fs::canonical(folder).string()) return m.options;
      return std::string();
    };
    ASSERT_TRUE(overlay()) << std::strerror(errno);
    if (options().find("uuid=on") == std::string::npos) {
      std::printf("skipped \"%s\": the overlay module gives no overlay an id of its own here\n", c.name);
      ASSERT_TRUE(Bound_Disk::unmount(folder));
      continue;
    }
    write_disk_items(folder);
    write_file(folder / "g2.txt", "g2");
    write_file(folder / "g3.txt", "g3");
    write_file(root / (p + "top.txt"), "top");
    const Job_Params params{c.id, root_of(root), "D:\\" + p, p, PUSH, true, true};
    ASSERT_TRUE(jm.add(params));
    ASSERT_TRUE(wait_until([&] {
      return reported(c.id, "INSTANCE_FINISH") && peer_holds_disk_items(disk) &&
             read_file(remote() / disk / "g3.txt") == "g3";
    }));
    test_support::Log_Capture cap(orvik::log::Severity::info);
    const auto told_count = [&] { return told_missing(c.id, root_of(folder)); };
    std::size_t told_away = 0;
    for (const std::string round : {"2", "3"}) {
      SCOPED_TRACE("mounted again, time " + round);
      if (c.down) {
        ASSERT_TRUE(jm.stop(c.id, true));
      }
      ASSERT_TRUE(Bound_Disk::unmount(folder)) << std::strerror(errno);
      if (!c.down) {
        ASSERT_TRUE(wait_until([&] { return told_count() > told_away; })) << dump(cap);
      }
      told_away = told_count();
      const auto finishes = count_reported(c.id, "INSTANCE_FINISH");
      // Deleted while the overlay is away: from its upper layer, which holds it.
      ASSERT_TRUE(fs::remove(layers / "u" / ("g" + round + ".txt")));
      ASSERT_TRUE(overlay()) << std::strerror(errno);
      EXPECT_EQ(options().find("uuid="), std::string::npos) << options();
      if (c.down) {
        ASSERT_TRUE(jm.add(params));
      }
      const std::string later = "later" + round + ".txt";
      write_file(folder / later, later);
      EXPECT_TRUE(wait_until([&] {
        return !fs::exists(remote() / disk / ("g" + round + ".txt")) && read_file(remote() / disk / later) == later &&
               count_reported(c.id, "INSTANCE_FINISH") > finishes && statuses(c.id).back() == "INSTANCE_FINISH";
      })) << nlohmann::json(statuses(c.id)).dump() << dump(cap);
      EXPECT_TRUE(peer_holds_disk_items(disk));
      EXPECT_EQ(told_count(), told_away);
      if (c.down) {
        EXPECT_FALSE(reported(c.id, "INSTANCE_ERROR")) << nlohmann::json(reported_texts(c.id, "INSTANCE_ERROR")).dump();
      }
    }
    ASSERT_TRUE(jm.stop(c.id, true));
    ASSERT_TRUE(Bound_Disk::unmount(folder)) << std::strerror(errno);
  }
}

// Whether a FUSE file system's source lies on a file system that may wait on another is read from the
// mount table, never by asking that file system: with the source's path now on a FUSE file system
// whose daemon is stopped (SIGSTOP, as a daemon that lost its server), the instance, started then or
// running, sends a new file and stops, though the watched mount itself answers. Each step waits on an
// event, with a generous bound.
TEST_F(Job_Realtime, AStoppedDaemonHoldingTheSourceDelaysNeitherANewFileNorAStop) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0 || !Loop_Image::run("command -v fuse2fs") ||
      !Loop_Image::run("command -v fuse-overlayfs") || !Loop_Image::run("command -v mkfs.ext4"))
    GTEST_SKIP() << "no /dev/fuse, fuse2fs, fuse-overlayfs or mkfs.ext4 here";
  GO_ON_IN_OWN_MOUNT_NAMESPACE();
  start_all();
  struct Case {
    const char* name;  // also the prefix of its items
    std::int32_t id;
    bool at_start;  // the daemon stopped while the instance is down, else while it runs
  };
  auto& jm = Job_Manager::instance();
  for (const Case& c : {Case{"sdr", 755, false}, Case{"sds", 754, true}}) {
    SCOPED_TRACE(c.name);
    const std::string p = c.name, disk = p + "disk";
    const fs::path root = local() / p, folder = root / disk, hold = base_ / (p + "-hold"),
                   empty = base_ / (p + "-empty");
    fs::create_directories(hold);
    fs::create_directories(empty);
    ASSERT_TRUE(make_ext4_image(hold / "disk.img"));
    fs::create_directories(folder);
    ASSERT_TRUE(Loop_Image::run("fuse2fs '" + (hold / "disk.img").string() + "' '" + folder.string() + "'"));
    write_disk_items(folder);
    write_file(root / (p + "top.txt"), "top");
    const Job_Params params{c.id, root_of(root), "D:\\" + p, p, PUSH, true, true};
    ASSERT_TRUE(jm.add(params));
    ASSERT_TRUE(wait_until([&] { return reported(c.id, "INSTANCE_FINISH") && peer_holds_disk_items(disk); }));
    test_support::Log_Capture cap(orvik::log::Severity::info);
    if (c.at_start) {
      ASSERT_TRUE(jm.stop(c.id, true));
    }
    // The source's path now leads into another FUSE file system, whose daemon hangs; fuse2fs keeps the
    // image it opened, and the watched mount answers.
    Fuse_Daemon hanging;
    for (const char* d : {"l", "u", "w"}) fs::create_directories(empty / d);
    ASSERT_TRUE(hanging.start({"fuse-overlayfs", "-f", "-o",
                               "lowerdir=" + (empty / "l").string() + ",upperdir=" + (empty / "u").string() +
                                   ",workdir=" + (empty / "w").string(),
                               hold.string()},
                              hold));
    ASSERT_EQ(::kill(hanging.pid, SIGSTOP), 0);
    if (c.at_start) {
      ASSERT_TRUE(jm.add(params));
    } else {
      // A removal below the FUSE file system is judged by whether it is still the one recorded.
      fs::remove(folder / "d1.txt");
    }
    write_file(root / (p + "later.txt"), "later");
    const bool sent = wait_until([&] { return read_file(remote() / (p + "later.txt")) == "later"; }, 60s);
    auto stopping = std::async(std::launch::async, [&] { return jm.stop(c.id, true); });
    const bool stopped = stopping.wait_for(60s) == std::future_status::ready;
    hanging.end();  // whatever waited on it goes on now
    EXPECT_TRUE(sent) << "a new file waited on the stopped daemon" << dump(cap);
    EXPECT_TRUE(stopped) << "the stop waited on the stopped daemon";
    EXPECT_TRUE(stopping.get());
    ASSERT_TRUE(Bound_Disk::unmount(folder)) << std::strerror(errno);
  }
}

// A file system recorded under a name of an older form (fuse2fs of an image by the image file, as the
// last change named it) is not taken for the one recorded at the first start after the upgrade: it is
// reported until it holds every item sent from it, then taken and recorded again under its new name.
// One that lacks an item meanwhile stays reported, and the peer keeps the item.
TEST_F(Job_Realtime, AFileSystemRecordedUnderAnOlderFormOfNameIsTakenOnceItHoldsEverythingSentFromIt) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0 || !Loop_Image::run("command -v fuse2fs") ||
      !Loop_Image::run("command -v mkfs.ext4"))
    GTEST_SKIP() << "no /dev/fuse, fuse2fs or mkfs.ext4 here";
  GO_ON_IN_OWN_MOUNT_NAMESPACE();
  start_all();
  struct Case {
    const char* name;  // also the prefix of its items
    std::int32_t id;
    bool lacking;  // an item deleted from it while the instance is down
  };
  auto& jm = Job_Manager::instance();
  for (const Case& c : {Case{"uph", 756, false}, Case{"upl", 757, true}}) {
    SCOPED_TRACE(c.name);
    const std::string p = c.name, disk = p + "disk";
    const fs::path root = local() / p, folder = root / disk, image = base_ / (p + ".img");
    ASSERT_TRUE(make_ext4_image(image));
    fs::create_directories(folder);
    ASSERT_TRUE(Loop_Image::run("fuse2fs '" + image.string() + "' '" + folder.string() + "'"));
    write_disk_items(folder);
    write_file(root / (p + "top.txt"), "top");
    const Job_Params params{c.id, root_of(root), "D:\\" + p, p, PUSH, true, true};
    ASSERT_TRUE(jm.add(params));
    ASSERT_TRUE(wait_until([&] { return reported(c.id, "INSTANCE_FINISH") && peer_holds_disk_items(disk); }));
    ASSERT_TRUE(jm.stop(c.id, true));
    test_support::Log_Capture cap(orvik::log::Severity::info);
    // The record as the last change wrote it: the image file's own identity.
    auto fm = File_DB::instance().get_file_manager(c.id);
    std::vector<File_Manager::Folder_Identity> ids;
    ASSERT_TRUE(fm && fm->folder_identities(ids));
    struct stat img {};
    ASSERT_EQ(::stat(image.c_str(), &img), 0);
    bool found = false;
    for (auto& id : ids) {
      if (id.path != disk) continue;
      EXPECT_EQ(id.name.rfind("uuid:", 0), 0u) << id.name;
      app_os::Folder_Id holder;
      ASSERT_EQ(app_os::folder_identity(base_.string(), holder), 0);
      id.name = "item:fuse.ext4:" + (holder.name.empty() ? "fsid=" : holder.name) + ";ino=" + std::to_string(img.st_ino) + ";birth=";
      found = true;
    }
    ASSERT_TRUE(found);
    ASSERT_TRUE(fm->set_folder_identities(ids));
    const auto told_away = told_missing(c.id, root_of(folder));
    if (c.lacking) fs::remove(folder / "deep/d2.txt");
    ASSERT_TRUE(jm.add(params));
    write_file(root / (p + "later.txt"), "later");
    if (c.lacking) {
      EXPECT_TRUE(wait_until([&] {
        return read_file(remote() / (p + "later.txt")) == "later" && told(c.id, 14, root_of(folder)) > 0;
      })) << nlohmann::json(reported_texts(c.id, "INSTANCE_ERROR")).dump() << dump(cap);
      EXPECT_EQ(told_missing(c.id, root_of(folder)), told_away);
      EXPECT_TRUE(peer_holds_disk_items(disk));
    } else {
      const auto recorded_anew = [&] {
        std::vector<File_Manager::Folder_Identity> now;
        return fm->folder_identities(now) && std::any_of(now.begin(), now.end(), [&](const auto& id) {
                 return id.path == disk && id.name.rfind("uuid:", 0) == 0;
               });
      };
      EXPECT_TRUE(wait_until([&] {
        return read_file(remote() / (p + "later.txt")) == "later" && recorded_anew() &&
               statuses(c.id).back() == "INSTANCE_FINISH";
      })) << nlohmann::json(statuses(c.id)).dump() << dump(cap);
      EXPECT_TRUE(peer_holds_disk_items(disk));
    }
    ASSERT_TRUE(jm.stop(c.id, true));
    ASSERT_TRUE(Bound_Disk::unmount(folder)) << std::strerror(errno);
  }
}

// Listed again at a start, the rows stay pending until they are sent once more. A file system put
// meanwhile in place of the one recorded below the folder is taken as it only when it holds every
// item the rows name, sent or not: one that holds another item only stays out of sight, and once the
// way to the peer is open again the peer keeps what lay there.
TEST_F(Job_Realtime, AFileSystemInPlaceOfTheRecordedOneIsJudgedByEveryRowNotOnlyTheSentOnes) {
  GO_ON_IN_OWN_MOUNT_NAMESPACE();
  start_peer();
  start_relay();
  Gate gate(relay_.port());
  start_manager({"--relay", "127.0.0.1:" + std::to_string(gate.port())});
  const std::int32_t id = 695;
  const fs::path root = local() / "rows";
  const std::string disk = "rowsdisk";
  const Bound_Disk bound{base_ / "rows-store", root / disk};
  ASSERT_TRUE(bound.mount()) << std::strerror(errno);
  write_disk_items(root / disk);
  write_file(root / "rowsa.txt", "a");
  auto kept = [&] { return peer_holds_disk_items(disk); };
  const Job_Params params{id, root_of(root), "D:\\rows", "rows", PUSH, true, true};
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add(params));
  ASSERT_TRUE(wait_until([&] { return reported(id, "INSTANCE_FINISH") && kept(); }));
  ASSERT_TRUE(jm.stop(id, true));

  gate.cut_after(0);  // the way to the peer goes down with the next session
  test_support::Log_Capture cap(orvik::log::Severity::info);
  ASSERT_TRUE(jm.add(params));
  ASSERT_TRUE(wait_until([&] {
    const auto row = latest(id, root, disk + "/d1.txt");
    return gate.is_down() && row && row->status != File_Status::FINISH;
  })) << dump(cap);
  ASSERT_TRUE(bound.unbind()) << std::strerror(errno);
  const Bound_Disk other{base_ / "rows-other", root / disk};
  ASSERT_TRUE(other.make()) << std::strerror(errno);
  write_file(other.store / "other.txt", "other");
  ASSERT_TRUE(other.bind()) << std::strerror(errno);
  // Judged while the rows are still waiting; then the way opens.
  const std::string folder = "The folder " + root_of(root / disk);
  ASSERT_TRUE(wait_until([&] { return cap.contains(folder + " lacks ") || cap.contains(folder + " holds every"); }))
      << dump(cap);
  gate.heal();
  EXPECT_TRUE(wait_until([&] { return told(id, 14, root_of(root / disk)) > 0 || !kept(); }))
      << nlohmann::json(reported_texts(id, "INSTANCE_ERROR")).dump() << dump(cap);
  EXPECT_TRUE(kept());
  EXPECT_TRUE(cap.contains(folder + " lacks ")) << dump(cap);
}

// A folder holding a file system mounted below it, renamed while the instance runs or while it is
// down, takes the file system along: the same mount, or the same folder, at the new folder. The peer
// ends with the new folder only, nothing is reported (neither then nor after a restart), and a
// deletion on the moved file system follows.
TEST_F(Job_Realtime, AFolderHoldingAMountRenamedTakesTheMountAlong) {
  GO_ON_IN_OWN_MOUNT_NAMESPACE();
  start_all();
  struct Case {
    const char* name;  // also the prefix of its items
    std::int32_t id;
    bool down;  // renamed while the instance is stopped
  };
  for (const Case& c : {Case{"running", 696, false}, Case{"down", 702, true}}) {
    SCOPED_TRACE(c.name);
    const fs::path root = local() / c.name;
    const std::string p = c.name, sub = p + "sub", moved = p + "sub2";
    const Bound_Disk bound{base_ / (p + "-store"), root / sub / "m"};
    ASSERT_TRUE(bound.mount()) << std::strerror(errno);
    write_disk_items(root / sub / "m");
    write_file(root / sub / "s.txt", "s");
    write_file(root / (p + "top.txt"), "top");  // the folder does not look emptied while it was down
    const Job_Params params{c.id, root_of(root), "D:\\" + p, p, PUSH, true, true};
    auto& jm = Job_Manager::instance();
    ASSERT_TRUE(jm.add(params));
    ASSERT_TRUE(wait_until([&] { return reported(c.id, "INSTANCE_FINISH") && peer_holds_disk_items(sub + "/m"); }));
    auto finishes = count_reported(c.id, "INSTANCE_FINISH");

    test_support::Log_Capture cap(orvik::log::Severity::info);
    if (c.down) {
      ASSERT_TRUE(jm.stop(c.id, true));
    }
    fs::rename(root / sub, root / moved);
    if (c.down) {
      ASSERT_TRUE(jm.add(params));
    }
    EXPECT_TRUE(wait_until([&] {
      return peer_holds_disk_items(moved + "/m") && read_file(remote() / moved / "s.txt") == "s" &&
             !fs::exists(remote() / sub) && count_reported(c.id, "INSTANCE_FINISH") > finishes;
    })) << nlohmann::json(statuses(c.id)).dump() << dump(cap);
    fs::remove(root / moved / "m/d1.txt");
    EXPECT_TRUE(wait_until([&] { return !fs::exists(remote() / moved / "m/d1.txt"); })) << dump(cap);

    ASSERT_TRUE(jm.stop(c.id, true));
    finishes = count_reported(c.id, "INSTANCE_FINISH");
    ASSERT_TRUE(jm.add(params));
    EXPECT_TRUE(wait_until([&] { return count_reported(c.id, "INSTANCE_FINISH") > finishes; }))
        << nlohmann::json(statuses(c.id)).dump() << dump(cap);
    EXPECT_EQ(read_file(remote() / moved / "m/deep/d2.txt"), "d2");
    EXPECT_FALSE(fs::exists(remote() / sub));
    EXPECT_FALSE(reported(c.id, "INSTANCE_ERROR")) << nlohmann::json(reported_texts(c.id, "INSTANCE_ERROR")).dump();
  }
}

// Another file system at the folder of a recorded one, mounted over it or put there as the recorded
// one is taken away, is a folder that is not the one recorded, though no mount point came or went.
// Holding everything the peer may hold from there it is taken: watched, and what it holds more is
// sent. Otherwise it is reported as another file system at the folder (never as a folder that does
// not exist), and the peer keeps what lay there.
TEST_F(Job_Realtime, AnotherFileSystemAtTheFolderOfARecordedOneIsJudged) {
  GO_ON_IN_OWN_MOUNT_NAMESPACE();
  start_all();
  enum class Put { over, in_place };
  struct Case {
    const char* name;  // also the prefix of its items
    std::int32_t id;
    Put put;
    bool holds_all;
  };
  for (const Case& c : {Case{"overall", 697, Put::over, true}, Case{"overlack", 698, Put::over, false},
                        Case{"swaplack", 699, Put::in_place, false}}) {
    SCOPED_TRACE(c.name);
    const fs::path root = local() / c.name;
    const std::string p = c.name, disk = p + "disk";
    const Bound_Disk bound{base_ / (p + "-store"), root / disk};
    ASSERT_TRUE(bound.mount()) << std::strerror(errno);
    write_disk_items(root / disk);
    auto kept = [&] { return peer_holds_disk_items(disk); };
    ASSERT_TRUE(Job_Manager::instance().add({c.id, root_of(root), "D:\\" + p, p, PUSH, true, true}));
    ASSERT_TRUE(wait_until([&] { return reported(c.id, "INSTANCE_FINISH") && kept(); }));
    const auto finishes = count_reported(c.id, "INSTANCE_FINISH");
    auto told_count = [&] { return told(c.id, 14, root_of(root / disk)); };

    test_support::Log_Capture cap(orvik::log::Severity::info);
    const Bound_Disk other{base_ / (p + "-other"), root / disk};
    ASSERT_TRUE(other.make()) << std::strerror(errno);
    if (c.holds_all) write_disk_items(other.store);
    write_file(other.store / "o.txt", "o");
    if (c.put == Put::in_place) {
      ASSERT_TRUE(bound.unbind()) << std::strerror(errno);
    }
    ASSERT_TRUE(other.bind()) << std::strerror(errno);
    if (c.holds_all) {
      EXPECT_TRUE(wait_until([&] {
        return read_file(remote() / disk / "o.txt") == "o" && count_reported(c.id, "INSTANCE_FINISH") > finishes;
      })) << nlohmann::json(statuses(c.id)).dump() << dump(cap);
      write_file(root / disk / "later.txt", "later");
      EXPECT_TRUE(wait_until([&] { return read_file(remote() / disk / "later.txt") == "later"; })) << dump(cap);
      EXPECT_EQ(told_count(), 0u);
      continue;
    }
    EXPECT_TRUE(wait_until([&] { return told_count() > 0; }))
        << nlohmann::json(reported_texts(c.id, "INSTANCE_ERROR")).dump() << dump(cap);
    if (c.put == Put::over) {
      EXPECT_EQ(told_missing(c.id, root_of(root / disk)), 0u);
    }
    EXPECT_TRUE(kept());
    EXPECT_FALSE(fs::exists(remote() / disk / "o.txt"));
  }
}

// Another disk with a lasting name mounted at the watched folder (over the recorded one), while the
// instance runs, across a stop and a start (stopSync, startSync) or as it is made again (a restart):
// nothing of it is sent, not its new file, not its other content under a name the peer holds; the
// folder is reported as another file system until the recorded disk is back, which is then followed
// as before, without a restart.
TEST_F(Job_Realtime, AnotherDiskAtTheWatchedFolderSendsNothingUntilTheRecordedOneIsBack) {
  if (!Loop_Image::possible("ext4")) GTEST_SKIP() << "no mkfs.ext4, ext4 or loop devices here";
  GO_ON_IN_OWN_MOUNT_NAMESPACE();
  start_all();
  enum class Away { running, stopped, restarted };
  struct Case {
    const char* name;  // also the prefix of its items
    std::int32_t id;
    Away away;
  };
  auto& jm = Job_Manager::instance();
  for (const Case& c : {Case{"dsrun", 795, Away::running}, Case{"dsstop", 796, Away::stopped},
                        Case{"dsrestart", 797, Away::restarted}}) {
    SCOPED_TRACE(c.name);
    const std::string p = c.name, keep = p + "keep.txt", changed = p + "changed.txt", added = p + "new.txt";
    const fs::path root = local() / p, stage = base_ / (p + "-stage");
    Loop_Image recorded{"ext4", base_ / (p + "-a.img")}, other{"ext4", base_ / (p + "-b.img")};
    ASSERT_TRUE(recorded.make() && recorded.mount_at(root));
    write_file(root / keep, "keep");
    write_file(root / changed, "old");
    // The other disk holds the changed file with other content and a new one, not the kept one.
    ASSERT_TRUE(other.make() && other.mount_at(stage));
    write_file(stage / changed, "other content");
    write_file(stage / added, "new");
    ASSERT_TRUE(Bound_Disk::unmount(stage)) << std::strerror(errno);
    const Job_Params params{c.id, root_of(root), "D:\\" + p, p, PUSH, true, true};
    ASSERT_TRUE(jm.add(params));
    ASSERT_TRUE(wait_until([&] {
      return reported(c.id, "INSTANCE_FINISH") && read_file(remote() / changed) == "old" &&
             read_file(remote() / keep) == "keep";
    }));
    const auto finishes = count_reported(c.id, "INSTANCE_FINISH");

    test_support::Log_Capture cap(orvik::log::Severity::info);
    if (c.away != Away::running) {
      ASSERT_TRUE(jm.stop(c.id, c.away == Away::restarted));
    }
    ASSERT_TRUE(other.mount_device_at(root)) << std::strerror(errno);
    if (c.away == Away::stopped) {
      ASSERT_TRUE(jm.start(c.id));
    } else if (c.away == Away::restarted) {
      ASSERT_TRUE(jm.add(params));
    }
    // Reported once idle: every change queued for the other disk's items has been looked at.
    ASSERT_TRUE(wait_until([&] {
      return told(c.id, 14, root_of(root)) > 0 && statuses(c.id).back() == "INSTANCE_ERROR";
    })) << nlohmann::json(reported_texts(c.id, "INSTANCE_ERROR")).dump() << dump(cap);
    EXPECT_FALSE(latest(c.id, root, added).has_value());
    EXPECT_EQ(read_file(remote() / changed), "old");
    EXPECT_FALSE(fs::exists(remote() / added));
    EXPECT_EQ(read_file(remote() / keep), "keep");

    // The recorded disk back: followed as before.
    ASSERT_EQ(::umount2(root.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    write_file(root / (p + "later.txt"), "later");
    EXPECT_TRUE(wait_until([&] {
      return read_file(remote() / (p + "later.txt")) == "later" && count_reported(c.id, "INSTANCE_FINISH") > finishes &&
             statuses(c.id).back() == "INSTANCE_FINISH";
    })) << nlohmann::json(statuses(c.id)).dump() << dump(cap);
    EXPECT_EQ(read_file(remote() / changed), "old");
    EXPECT_FALSE(fs::exists(remote() / added));
    EXPECT_EQ(read_file(remote() / keep), "keep");
    ASSERT_TRUE(jm.stop(c.id, true));
  }
}

// A file bound over a file below the folder is no folder: the file there is compared as any file.
// What is bound over it is sent, and once unbound the file under it again; nothing is reported.
TEST_F(Job_Realtime, AFileBoundOverAFileIsComparedAsAnyFile) {
  GO_ON_IN_OWN_MOUNT_NAMESPACE();
  start_all();
  const std::int32_t id = 701;
  const fs::path root = local() / "fm", file = root / "f.txt", over = base_ / "over.txt";
  write_file(file, "under");
  write_file(over, "bound over the file");
  ASSERT_TRUE(Job_Manager::instance().add({id, root_of(root), "D:\\fm", "fm", PUSH, true, true}));
  ASSERT_TRUE(wait_until([&] { return reported(id, "INSTANCE_FINISH") && read_file(remote() / "f.txt") == "under"; }));
  const auto finishes = count_reported(id, "INSTANCE_FINISH");

  test_support::Log_Capture cap(orvik::log::Severity::info);
  ASSERT_EQ(::mount(over.c_str(), file.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  ASSERT_TRUE(wait_until([&] { return read_file(remote() / "f.txt") == "bound over the file"; })) << dump(cap);
  ASSERT_TRUE(Bound_Disk::unmount(file)) << std::strerror(errno);
  write_file(root / "later.txt", "later");
  EXPECT_TRUE(wait_until([&] {
    return read_file(remote() / "f.txt") == "under" && read_file(remote() / "later.txt") == "later" &&
           count_reported(id, "INSTANCE_FINISH") > finishes;
  })) << nlohmann::json(statuses(id)).dump() << dump(cap);
  EXPECT_FALSE(reported(id, "INSTANCE_ERROR")) << nlohmann::json(reported_texts(id, "INSTANCE_ERROR")).dump();
}

// A pull writing into a watched folder: its temporary files are none of the instance's items (never
// sent, removed or recorded), while what it brings is sent as usual.
TEST_F(Job_Realtime, APullIntoAWatchedFolderLeavesNoTraceOfItsTemporaryFiles) {
  start_all();
  const fs::path root = local() / "both";
  fs::create_directories(root);
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({690, root_of(root), "D:\\both", "both", PUSH, true, true}));
  ASSERT_TRUE(wait_until([&] { return reported(690, "INSTANCE_FINISH"); }));
  const auto finishes = count_reported(690, "INSTANCE_FINISH");
  std::map<std::string, std::string> files;
  for (int i = 0; i < 8; ++i) files["p" + std::to_string(i) + ".txt"] = std::to_string(i);
  files["big.bin"] = random_bytes(3 * 1048576, 41);
  for (const auto& [name, content] : files) write_file(remote() / name, content);
  ASSERT_TRUE(jm.add({691, root.string(), "/home/u/data/", "pull", PULL, false, {}}));
  ASSERT_TRUE(jm.start(691));
  ASSERT_TRUE(wait_until([&] { return reported(691, "INSTANCE_FINISH"); }));
  // What the pull brought (into a folder of the remote folder's name) goes back as usual.
  ASSERT_TRUE(wait_until([&] {
    for (const auto& [name, content] : files)
      if (read_file(remote() / "data" / name) != content) return false;
    return count_reported(690, "INSTANCE_FINISH") > finishes;
  })) << nlohmann::json(statuses(690)).dump();
  for (const auto& r : all_rows(690)) EXPECT_EQ(r.src.find("/.quarn-"), std::string::npos) << r.src;
  for (const auto& e : fs::recursive_directory_iterator(remote()))
    EXPECT_FALSE(e.path().filename().string().rfind(".quarn-", 0) == 0) << e.path();
}

// A user's items whose names begin like the sync library's own (from a restore, an archive, or by hand;
// of the forms an earlier version gave its own) are items like any other: the first listing sends them,
// and a new one, a change and a removal go to the peer.
TEST_F(Job_Realtime, AUsersItemsNamedLikeTheLibrarysOwnGoAsAny) {
  start_all();
  const std::int32_t id = 693;
  const fs::path root = local() / "named";
  write_file(root / ".quarn-copy-12/notes.txt", "notes");
  write_file(root / ".quarn-move-3/report.txt", "report");
  write_file(root / ".quarn-9-1", "a file");
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({id, root_of(root), "D:\\named", "named", PUSH, true, true}));
  ASSERT_TRUE(wait_until([&] { return reported(id, "INSTANCE_FINISH"); }));
  EXPECT_EQ(read_file(remote() / ".quarn-copy-12/notes.txt"), "notes");
  EXPECT_EQ(read_file(remote() / ".quarn-move-3/report.txt"), "report");
  EXPECT_EQ(read_file(remote() / ".quarn-9-1"), "a file");
  write_file(root / ".quarn-notes/n.txt", "n");
  write_file(root / ".quarn-copy-12/notes.txt", "notes, changed");
  fs::remove(root / ".quarn-9-1");
  EXPECT_TRUE(wait_until([&] {
    return read_file(remote() / ".quarn-notes/n.txt") == "n" &&
           read_file(remote() / ".quarn-copy-12/notes.txt") == "notes, changed" && !fs::exists(remote() / ".quarn-9-1");
  })) << nlohmann::json(statuses(id)).dump();
}

// An item whose name is not UTF-8 cannot go to the peer: in real time its row fails with a reason the
// user can read, under the name shown with U+FFFD, on the file page (of every row, and of the failed
// ones), and the instance reports an error, whether the first listing met it, a change of it (made,
// or a folder of such a name moved in) or a folder moved in that holds it. A pause and a start keep
// the rows failed. Renamed, the items are sent, their failed rows go, and the instance finishes;
// nothing was sent for the names shown.
TEST_F(Job_Realtime, ANameThatIsNotUtf8IsSeenByTheUser) {
  start_all();
  const fs::path root = local() / "names", outside = local() / "outside";
  write_file(root / "a.txt", "a");
  write_file(root / "old\xE9.txt", "listed");
  auto& jm = Job_Manager::instance();
  constexpr std::int32_t ID = 617;
  const auto failed = [&] {
    std::map<std::string, std::string> out;  // rel -> errmsg of each failed row on the page
    for (const auto& [src, errmsg] : failed_page(ID)) out[src.substr(root_of(root).size())] = errmsg;
    // The page of every row shows them too (read a moment later: a row that changed meanwhile is
    // read again at the next look).
    const auto all = page(ID);
    for (const auto& [rel, errmsg] : std::map<std::string, std::string>(out)) {
      const auto shown = all.find(root_of(root) + rel);
      if (shown == all.end() || shown->second != errmsg) out["not on the page of every row: " + rel] = errmsg;
    }
    return out;
  };
  const std::string why = Transfer::unread_text(EILSEQ);
  const auto failing = [&](std::vector<std::string> names) {
    std::map<std::string, std::string> want;
    for (auto& n : names) want[n] = why;
    return failed() == want;
  };
  test_support::Log_Capture cap;
  ASSERT_TRUE(jm.add({ID, root_of(root), "D:\\names", "names", PUSH, true, true}));
  ASSERT_TRUE(wait_until([&] {
    return read_file(remote() / "a.txt") == "a" && failing({"old\uFFFD.txt"}) && reported(ID, "INSTANCE_ERROR");
  })) << nlohmann::json(failed()).dump() << nlohmann::json(statuses(ID)).dump() << dump(cap);

  // Each change in turn, while the instance runs.
  const struct {
    const char* what;
    std::function<void()> make;
    const char* shown;
  } changes[] = {
      {"made", [&] { write_file(root / "caf\xE9.txt", "made"); }, "caf\uFFFD.txt"},
      {"a folder of such a name moved in",
       [&] {
         write_file(outside / "d\xFF/in.txt", "in");
         fs::rename(outside / "d\xFF", root / "d\xFF");
       },
       "d\uFFFD"},
      {"a folder holding one moved in",
       [&] {
         write_file(outside / "g/x\xE9.txt", "x");
         write_file(outside / "g/ok.txt", "ok");
         fs::rename(outside / "g", root / "g");
       },
       "g/x\uFFFD.txt"},
  };
  std::vector<std::string> bad = {"old\uFFFD.txt"};
  for (const auto& c : changes) {
    c.make();
    bad.push_back(c.shown);
    ASSERT_TRUE(wait_until([&] { return failing(bad); })) << c.what << nlohmann::json(failed()).dump() << dump(cap);
  }
  EXPECT_TRUE(wait_until([&] { return read_file(remote() / "g/ok.txt") == "ok"; }));

  // Put back to pending by a pause and a start, they fail again.
  const auto errors = count_reported(ID, "INSTANCE_ERROR");
  ASSERT_TRUE(jm.stop(ID, false));
  ASSERT_TRUE(jm.start(ID));
  EXPECT_TRUE(wait_until([&] { return count_reported(ID, "INSTANCE_ERROR") > errors && failing(bad); }))
      << nlohmann::json(failed()).dump() << nlohmann::json(statuses(ID)).dump() << dump(cap);

  const auto finishes = count_reported(ID, "INSTANCE_FINISH");
  fs::rename(root / "old\xE9.txt", root / "old.txt");
  fs::rename(root / "caf\xE9.txt", root / "cafe.txt");
  fs::rename(root / "d\xFF", root / "d");
  fs::rename(root / "g/x\xE9.txt", root / "g/x.txt");
  EXPECT_TRUE(wait_until([&] {
    return count_reported(ID, "INSTANCE_FINISH") > finishes && read_file(remote() / "old.txt") == "listed" &&
           read_file(remote() / "cafe.txt") == "made" && read_file(remote() / "d/in.txt") == "in" &&
           read_file(remote() / "g/x.txt") == "x";
  })) << nlohmann::json(failed()).dump() << nlohmann::json(statuses(ID)).dump() << dump(cap);
  EXPECT_TRUE(failed().empty());
  for (const auto& r : all_rows(ID)) EXPECT_EQ(r.src.find("\uFFFD"), std::string::npos) << r.src;
  for (const auto& e : fs::recursive_directory_iterator(remote()))
    EXPECT_EQ(e.path().string().find("\uFFFD"), std::string::npos) << e.path();
  ASSERT_TRUE(jm.stop(ID, true));
}

// A change of an item whose name is not UTF-8 costs what a change of any item costs, not a look at
// the whole folder: a log of such a name appended again and again, a file written in a folder of
// such a name, and a new file of such a name. Each stands as one failed row (the new one gets its
// own), and the changes made after them are sent as usual.
TEST_F(Job_Realtime, AChangeOfANameThatIsNotUtf8IsNoRescan) {
  start_all();
  const fs::path root = local() / "latin";
  const std::string log = "app-caf\xE9.log", folder = "d\xFF";
  write_file(root / "a.txt", "a");
  write_file(root / log, "line\n");
  write_file(root / folder / "in.txt", "in");
  constexpr std::int32_t ID = 618;
  const auto failed = [&] {
    std::multiset<std::string> out;  // rel of each failed row
    for (const auto& r : all_rows(ID))
      if (r.status == File_Status::FAIL) out.insert(r.src.substr(root_of(root).size()));
    return out;
  };
  std::multiset<std::string> want{"app-caf\uFFFD.log", "d\uFFFD"};
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({ID, root_of(root), "D:\\latin", "latin", PUSH, true, true}));
  ASSERT_TRUE(wait_until([&] {
    return read_file(remote() / "a.txt") == "a" && failed() == want && reported(ID, "INSTANCE_ERROR");
  })) << nlohmann::json(failed()).dump() << nlohmann::json(statuses(ID)).dump();

  test_support::Log_Capture cap(orvik::log::Severity::info);
  const struct {
    const char* what;
    std::function<void()> make;
    const char* shown;  // the failed row it adds, if any
  } changes[] = {
      {"the log appended", [&] { std::ofstream(root / log, std::ios::app) << "more\n"; }, nullptr},
      {"the log appended again", [&] { std::ofstream(root / log, std::ios::app) << "more\n"; }, nullptr},
      {"a file written in the folder", [&] { write_file(root / folder / "in.txt", "in again"); }, nullptr},
      {"a file made in the folder", [&] { write_file(root / folder / "new.txt", "new"); }, nullptr},
      {"a new file", [&] { write_file(root / "new-\xE9.txt", "new"); }, "new-\uFFFD.txt"},
  };
  int n = 0;
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    c.make();
    if (c.shown != nullptr) want.insert(c.shown);
    // A change made after it is sent once what was queued before it was looked at.
    const std::string mark = "mark" + std::to_string(n++) + ".txt";
    write_file(root / mark, mark);
    ASSERT_TRUE(wait_until([&] { return read_file(remote() / mark) == mark && failed() == want; }))
        << nlohmann::json(failed()).dump() << dump(cap);
    EXPECT_FALSE(cap.contains("Rescanned " + root_of(root))) << dump(cap);
  }
  EXPECT_EQ(statuses(ID).back(), "INSTANCE_ERROR");
  // Gone, its row goes with it.
  fs::remove(root / "new-\xE9.txt");
  want.erase("new-\uFFFD.txt");
  EXPECT_TRUE(wait_until([&] { return failed() == want; })) << nlohmann::json(failed()).dump() << dump(cap);
  ASSERT_TRUE(jm.stop(ID, true));
}

TEST_F(Job_Realtime, AFileWrittenAsTheInstanceStartsIsSent) {
  // A long poll of the monitor widens the moment between the first listing and the first poll.
  pelion::Monitor::set_test_latency_ms(3000);
  start_all();
  const fs::path root = local() / "early";
  write_file(root / "a.txt", "a");
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({604, root_of(root), "D:\\early", "early", PUSH, true, true}));
  ASSERT_TRUE(wait_until([&] { return latest(604, root, "a.txt").has_value(); }));  // listed
  write_file(root / "late.txt", "late");
  EXPECT_TRUE(wait_until([&] { return read_file(remote() / "late.txt") == "late"; }));
  EXPECT_EQ(read_file(remote() / "a.txt"), "a");
}

TEST_F(Job_Realtime, AnIdleInstanceReportsFinishOnceAndArchivesItsRows) {
  start_all();
  const fs::path root = local() / "idle";
  write_file(root / "a.txt", "a");
  write_file(root / "b.txt", "b");
  test_support::Log_Capture cap;
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({605, root_of(root), "D:\\idle", "idle", PUSH, true, true}));
  ASSERT_TRUE(wait_until([&] { return reported(605, "INSTANCE_FINISH"); }));
  // The finished rows leave the sums and stay in the list.
  std::int64_t files = -1, size = -1, finished = -1;
  ASSERT_TRUE(wait_until([&] {
    return File_DB::instance().get_summary(605, false, files, size, finished) && files == 0;
  }));
  ASSERT_TRUE(File_DB::instance().get_summary(605, true, files, size, finished));
  EXPECT_EQ(files, 2);
  for (const auto& r : all_rows(605)) EXPECT_TRUE(r.archive) << r.src;
  // The worker stays idle for a while (the monitor polls 40 times meanwhile): nothing more is said.
  const int polls = count_lines(cap, "Processing ");
  ASSERT_TRUE(wait_until([&] { return count_lines(cap, "Processing ") >= polls + 40; }));
  EXPECT_EQ(count_reported(605, "INSTANCE_FINISH"), 1u) << nlohmann::json(statuses(605)).dump();

  // A new change is sent and reported once more.
  write_file(root / "c.txt", "c");
  ASSERT_TRUE(wait_until([&] { return read_file(remote() / "c.txt") == "c"; }));
  ASSERT_TRUE(wait_until([&] { return count_reported(605, "INSTANCE_FINISH") == 2; }));
  EXPECT_EQ(count_reported(605, "INSTANCE_FINISH"), 2u) << nlohmann::json(statuses(605)).dump();
  EXPECT_FALSE(reported(605, "INSTANCE_ERROR"));
}

TEST_F(Job_Realtime, AMissingFolderIsReportedWithItsName) {
  start_all();
  const std::string root = root_of(local() / "nowhere");
  ASSERT_TRUE(Job_Manager::instance().add({606, root, "D:\\nowhere", "nowhere", PUSH, true, true}));
  ASSERT_TRUE(wait_until([&] { return !reported_texts(606, "INSTANCE_ERROR").empty(); }));
  EXPECT_EQ(reported_texts(606, "INSTANCE_ERROR").front(), get_errmsg(2, root.c_str()));
}

TEST_F(Job_Realtime, AddingWorkKeepsItsLimits) {
  start_all();
  auto& jm = Job_Manager::instance();
  auto folder = [&](int i) {
    const fs::path p = local() / ("live" + std::to_string(i));
    fs::create_directories(p);
    return root_of(p);
  };
  struct Case {
    const char* name;
    Job_Params params;
    bool added;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"a real-time pull", {610, folder(0), "D:\\x", "pull", PULL, true, {}}, false,
       "Failed to add realtime work, pull is not support, id=610"},
      {"first", {611, folder(1), "D:\\x", "one", PUSH, true, {}}, true, nullptr},
      {"second", {612, folder(2), "D:\\x", "two", PUSH, true, {}}, true, nullptr},
      {"third", {613, folder(3), "D:\\x", "three", PUSH, true, {}}, true, nullptr},
      {"fourth", {614, folder(4), "D:\\x", "four", PUSH, true, {}}, true, nullptr},
      {"the same again", {614, folder(4), "D:\\x", "four", PUSH, true, {}}, false,
       "Failed to add realtime work, already exist, id=614"},
      {"a fifth", {615, folder(5), "D:\\x", "five", PUSH, true, {}}, false, "Exceeded realtime worker limit, rejected!"},
      {"a push", {616, folder(6), "D:\\x", "push", PUSH, false, {}}, true, nullptr},
      {"the push again", {616, folder(6), "D:\\x", "push", PUSH, false, {}}, false, " exist, running=false"},
  };
  for (const auto& c : cases) {
    test_support::Log_Capture cap;
    EXPECT_EQ(jm.add(c.params), c.added) << c.name;
    if (c.logged) {
      EXPECT_TRUE(cap.contains(c.logged)) << c.name;
    }
  }
  EXPECT_EQ(jm.get_realtime_count(), 4);
}

// A logout (as the process ends) closes the link before it stops the work: nothing is written on the
// closed link, and nothing above INFO is logged, also for a report a worker made as the link closed.
TEST_F(Job_Realtime, ALogoutWritesNothingOnTheClosedLink) {
  start_all();
  const fs::path root = local() / "out";
  write_file(root / "a.txt", "a");
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({607, root_of(root), "D:\\out", "out", PUSH, true, true}));
  ASSERT_TRUE(wait_until([&] { return reported(607, "INSTANCE_FINISH"); }));
  test_support::Log_Capture cap;
  // A logout ends the link's threads, which close the connection, before it stops the work.
  manager_stop = true;
  close_manager_connection();
  jm.stop_all(true);
  // A worker's report that came as the link closed.
  const std::atomic<bool> never{false};
  EXPECT_FALSE(report_instance_status(607, INSTANCE_FINISH, "", 20, never, false));
  // Everything queued for the manager until now has been handled.
  std::promise<void> drained;
  Message_Dispatcher::instance().push([&drained] { drained.set_value(); });
  ASSERT_EQ(drained.get_future().wait_for(10s), std::future_status::ready);
  manager_stop = false;
  EXPECT_FALSE(cap.contains("send() Failed")) << dump(cap);
  EXPECT_TRUE(cap.contains("No last status report, the manager link is closing, id=607")) << dump(cap);
  for (const auto& r : cap.records())
    EXPECT_GT(static_cast<int>(r.severity), static_cast<int>(orvik::log::Severity::warning))
        << "[" << r.function << "] " << r.message;
}

}  // namespace
