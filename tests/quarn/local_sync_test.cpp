// Local sync end to end, deltas over the in-memory pipe, and recursive rename.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <regex>

#include "libquarn/file_status.h"
#include "libquarn/generator.h"
#include "libquarn/local_receiver.h"
#include "libquarn/receiver.h"
#include "libquarn/recursive_rename.h"
#include "libquarn/remove.h"
#include "libquarn/rename_leftovers.h"
#include "libquarn/sender.h"
#include "libquarn/temporary_name.h"
#include "support/cut_short_rename.h"
#include "support/log_capture.h"
#include "support/loop_device.h"
#include "support/moved_ancestor.h"
#include "receiver_fixture.h"

namespace receiver_test {
namespace {

using namespace libquarn;

void set_mtime(const std::string& path, std::int64_t sec, long nsec) {
  timespec ts[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
  ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

class Local_Sync_Test : public Two_Folders {
protected:
  // The sync library keeps its journal of the renames in flight in a state folder of the tests' own,
  // as the client keeps it beside its data.
  void SetUp() override {
    Two_Folders::SetUp();
    stdfs::create_directories(state());
    ASSERT_TRUE(set_state_folder(state()));
  }
  void TearDown() override {
    set_state_folder({});
    Two_Folders::TearDown();
  }
  std::string state() const { return base_ + "/state"; }
  // The journal's folders reached by a plain walk of their paths, as a test may (the client never asks
  // a file system that may wait).
  static int walk_to(const std::string& path) { return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }
  // The state folder set again, as the next start of a process that was killed sets it: with
  // `by_path`, what the journal names is taken up by its path (walk_to), waited for; else it is only
  // read, for the renames that work where it was left.
  void start_again(bool by_path) {
    ASSERT_TRUE(set_state_folder(state(), by_path ? Folder_Reach(walk_to) : Folder_Reach{}));
    ASSERT_TRUE(wait_for_take_up(std::chrono::seconds(60))) << "the take-up at the start did not end";
  }
  // Whether the state folder holds any file: an entry of the journal.
  bool journal_empty() const {
    for (const auto& e : stdfs::recursive_directory_iterator(state()))
      if (!e.is_directory()) return false;
    return true;
  }
  std::string src() const { return root(); }
  std::string dst() const { return outside(); }
  std::u16string wsrc() const { return orvik::utf8_to_utf16(src()); }
  std::u16string wdst() const { return orvik::utf8_to_utf16(dst()); }
  // A recursive rename between two paths below the source folder.
  bool rename_tree(const std::string& from, const std::string& to) const {
    return recursive_rename(orvik::utf8_to_utf16(src() + "/" + from), orvik::utf8_to_utf16(src() + "/" + to));
  }

  void make_varied_tree() {
    stdfs::create_directories(src() + "/a/b/c");
    stdfs::create_directories(src() + "/empty_dir");
    write(src() + "/empty.txt", "");
    write(src() + "/a/b/c/empty2", "");
    write(src() + "/a/small.txt", "hello");
    write(src() + "/big.bin", pattern(5 * 1024 * 1024, 7));
    write(src() + "/a/b/Grüße – ünïcødé 文件.txt", "utf-8 name");
    stdfs::create_symlink("a/small.txt", src() + "/link");
    set_mtime(src() + "/a/small.txt", 1400000000, 123456789);
    set_mtime(src() + "/big.bin", 1500000000, 1);
    if (file_access::supports_streams(src())) {
      streams_ = true;
      ::setxattr((src() + "/a/small.txt").c_str(), "user.ads.note", "named stream", 12, 0);
    }
  }
  bool streams_ = false;

  // Makes the file or folder immutable, or no longer; false where that cannot be (it needs
  // CAP_LINUX_IMMUTABLE and a file system that keeps the flag).
  static bool immutable(const std::string& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    bool ok = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  }
  // Chains of CHAIN_DEPTH folders named d, deeper than a path may name (and than 1,024 open files
  // reach), made and read folder by folder from descriptors. The bottom folder of the chain below
  // `top` (or its folder `depth` levels down), with `make` made where missing; -1 where it is not
  // there.
  static constexpr int CHAIN_DEPTH = 1100;
  static int chain_end(const std::string& top, bool make, int depth = CHAIN_DEPTH) {
    int fd = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < depth && fd >= 0; ++i) {
      if (make) ::mkdirat(fd, "d", 0755);
      const int next = ::openat(fd, "d", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ::close(fd);
      fd = next;
    }
    return fd;
  }
  // Writes the file `name` at the bottom of the chain below `top`, made where missing.
  static bool write_at_chain_end(const std::string& top, const char* name, const std::string& content) {
    const int end = chain_end(top, true);
    const int fd = end >= 0 ? ::openat(end, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
    const bool ok = fd >= 0 && ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    if (fd >= 0) ::close(fd);
    if (end >= 0) ::close(end);
    return ok;
  }
  // What the file `name` at the bottom of the chain below `top` holds; "(none)" where it is not there.
  static std::string read_at_chain_end(const std::string& top, const char* name) {
    const int end = chain_end(top, false);
    const int fd = end >= 0 ? ::openat(end, name, O_RDONLY | O_CLOEXEC) : -1;
    std::string out = fd >= 0 ? "" : "(none)";
    char buf[256];
    for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    if (fd >= 0) ::close(fd);
    if (end >= 0) ::close(end);
    return out;
  }
  // The process may hold at most `soft` open files while this lives.
  class Open_File_Limit {
  public:
    explicit Open_File_Limit(rlim_t soft) {
      ::getrlimit(RLIMIT_NOFILE, &before_);
      rlimit low = before_;
      low.rlim_cur = std::min(before_.rlim_cur, soft);
      EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    }
    ~Open_File_Limit() { ::setrlimit(RLIMIT_NOFILE, &before_); }
    Open_File_Limit(const Open_File_Limit&) = delete;
    Open_File_Limit& operator=(const Open_File_Limit&) = delete;

  private:
    rlimit before_{};
  };

  // Mounts at `at` a new ext4 image of 2 MiB made at `image`, its inodes of 128 bytes, which keep
  // times in whole seconds, through a loop device that goes with the mount; false where that cannot be
  // (no mkfs.ext4, ext4 or loop devices, or the times are kept finer all the same).
  static bool mount_image_of_whole_seconds(const std::string& image, const std::string& at) {
    const std::string command = "PATH=$PATH:/usr/sbin:/sbin; truncate -s 2M '" + image + "' && mkfs.ext4 -q -F -I 128 '" +
                                image + "' >/dev/null 2>&1 && mount -o loop -t ext4 '" + image + "' '" + at +
                                "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return false;
    set_mtime(at, 1500000000, 5);
    struct stat st {};
    return ::stat(at.c_str(), &st) == 0 && st.st_mtim.tv_nsec == 0;
  }

  // Makes a new ext4 image of 4 MiB at `image`, its inodes of 256 bytes, which keep birth times; false
  // where that cannot be (no mkfs.ext4).
  static bool make_ext4_image(const std::string& image) {
    return std::system(("PATH=$PATH:/usr/sbin:/sbin; truncate -s 4M '" + image + "' && mkfs.ext4 -q -F -I 256 '" +
                        image + "' >/dev/null 2>&1")
                           .c_str()) == 0;
  }
  // Mounts the ext4 image `image` at `at` through a loop device that goes with the mount.
  static bool mount_ext4_image(const std::string& image, const std::string& at) {
    return std::system(("mount -o loop -t ext4 '" + image + "' '" + at + "' >/dev/null 2>&1").c_str()) == 0;
  }

  // What p holds once q is merged into it (make_parent_and_child), keep.txt under the name `keep`.
  static std::map<std::string, std::string> merged(const std::string& keep = "keep.txt") {
    return {{keep, "keep"}, {"one.txt", "one"}, {"u", "/"}, {"u/in_u.txt", "u"}, {"v", "/"}, {"v/in_v.txt", "v"}};
  }

  // p holding keep.txt and the folder q, which holds one.txt, u/in_u.txt and v/in_v.txt: q renamed into
  // p is set aside in p and merged there.
  static void make_parent_and_child(const std::string& p) {
    stdfs::create_directories(p + "/q/u");
    stdfs::create_directories(p + "/q/v");
    write(p + "/keep.txt", "keep");
    write(p + "/q/one.txt", "one");
    write(p + "/q/u/in_u.txt", "u");
    write(p + "/q/v/in_v.txt", "v");
  }

  // A folder of `files` files in two levels, of sizes that tell them apart.
  static void make_folder_of_files(const std::string& folder, int files) {
    for (int n = 0; n < files; ++n) {
      stdfs::create_directories(folder + "/d" + std::to_string(n % 2));
      write(folder + "/d" + std::to_string(n % 2) + "/f" + std::to_string(n), std::string(100 + n, 'x'));
    }
  }

  // Each item's content, "/" for a folder; nothing where the folder is not there.
  static std::map<std::string, std::string> tree(const std::string& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(folder, ec); it != stdfs::recursive_directory_iterator();
         it.increment(ec))
      out[it->path().lexically_relative(folder).string()] = it->is_directory() ? "/" : read(it->path().string());
    return out;
  }
};

TEST_F(Local_Sync_Test, VariedTreeArrivesIdentical) {
  make_varied_tree();
  ASSERT_TRUE(local_sync(wsrc(), wdst()));
  auto a = snapshot(src());
  auto b = snapshot(dst());
  EXPECT_EQ(a.size(), b.size());
  for (const auto& [rel, item] : a) {
    ASSERT_TRUE(b.count(rel)) << rel;
    EXPECT_EQ(b[rel].kind, item.kind) << rel;
    EXPECT_EQ(b[rel].content, item.content) << rel;
    if (item.kind == 'f') {
      EXPECT_EQ(b[rel].mtime_sec, item.mtime_sec) << rel;
      EXPECT_EQ(b[rel].mtime_nsec, item.mtime_nsec) << rel;
      EXPECT_EQ(b[rel].streams, item.streams) << rel;
    }
  }
  if (streams_) {
    EXPECT_EQ(b["a/small.txt"].streams["note"], "named stream");
  }
  // Nothing but the tree: no half-written leftovers.
  for (const auto& [rel, item] : b) EXPECT_EQ(rel.find(".quarn-"), std::string::npos) << rel;
}

TEST_F(Local_Sync_Test, SecondSyncSendsOnlyTheChanges) {
  make_varied_tree();
  write(src() + "/old_name.txt", "renamed later");
  write(src() + "/gone.txt", "removed later");
  ASSERT_TRUE(local_sync(wsrc(), wdst()));

  // Changes: an appended tail, a removal and a rename.
  {
    std::ofstream f(src() + "/big.bin", std::ios::binary | std::ios::app);
    f << "appended tail";
  }
  set_mtime(src() + "/big.bin", 1600000000, 2);
  stdfs::remove(src() + "/gone.txt");
  stdfs::rename(src() + "/old_name.txt", src() + "/new_name.txt");

  auto ctx = std::make_shared<Context>(Role::source);
  ctx->set_peer_os(OS_Type::windows);
  ctx->set_compression_algorithms({1});
  Pipe pipe;
  auto recorded = std::make_shared<Recording_Connection>(pipe.peer);
  Local_Receiver receiver(wdst(), pipe.local);
  ASSERT_TRUE(receiver.start());
  Sender sender(ctx, recorded, wsrc());

  Gen_Info update;
  ASSERT_TRUE(fill_directory_entry(orvik::utf8_to_utf16(src() + "/big.bin"), u"big.bin", update.entry));
  update.type = Gen_Type::update_file;
  ASSERT_TRUE(sender.send_entry(update, to_u32(Sync_Options::bcdigest), 0, true));
  Gen_Info remove;
  remove.type = Gen_Type::remove;
  remove.path = "gone.txt";
  ASSERT_TRUE(sender.send_entry(remove, 0, 0, true));
  Gen_Info rename;
  rename.type = Gen_Type::rename;
  rename.path = "old_name.txt";
  rename.new_path = "new_name.txt";
  ASSERT_TRUE(sender.send_entry(rename, 0, 0, true));
  ASSERT_TRUE(sender.exchange_failure_list(true));
  ASSERT_TRUE(sender.end());
  EXPECT_TRUE(receiver.result().get());
  EXPECT_TRUE(ctx->failure_items().empty());

  // Far less than the 5 MiB file went over the pipe.
  EXPECT_LT(recorded->sent.size(), 300u * 1024);
  auto a = snapshot(src());
  auto b = snapshot(dst());
  EXPECT_EQ(b["big.bin"].content, a["big.bin"].content);
  EXPECT_EQ(b["big.bin"].mtime_sec, 1600000000);
  EXPECT_FALSE(b.count("gone.txt"));
  EXPECT_FALSE(b.count("old_name.txt"));
  EXPECT_EQ(b["new_name.txt"].content, "renamed later");
}

// A delta whose sender gives up inside the tail (the source shrinks under it: the plain form still
// fills the announced length, with zeros, before its skip stream) or whose session is cut there
// leaves the old copy byte for byte, with its time, and nothing beside it.
TEST_F(Local_Sync_Test, AbandonedOrCutDeltaLeavesTheOldCopy) {
  struct Case {
    const char* name;
    bool compressed;
    bool cut;
  };
  const std::uint64_t prefix = 16 * 65536;
  const std::string old_copy = pattern(3 * 1048576 + 100, 1);
  const std::string changed = old_copy.substr(0, prefix) + pattern(3 * 1048576, 2);
  for (const Case c : {Case{"given up, plain", false, false}, Case{"given up, zstd", true, false},
                       Case{"cut, plain", false, true}, Case{"cut, zstd", true, true}}) {
    SCOPED_TRACE(c.name);
    write(dst() + "/big.bin", old_copy);
    set_mtime(dst() + "/big.bin", 1400000000, 7);
    write(src() + "/big.bin", changed);

    auto ctx = std::make_shared<Context>(Role::source);
    ctx->set_peer_os(OS_Type::linux);
    ctx->set_peer_separator('/');
    if (c.compressed) {
      ctx->set_compress(true);
      ctx->set_compression_algorithms({1});
    }
    Pipe pipe;
    Local_Receiver receiver(wdst(), pipe.local);
    ASSERT_TRUE(receiver.start());
    bool fired = false;
    ctx->set_progress_callback([&](const std::u16string&, std::uint64_t done, std::uint64_t, bool finished) {
      if (fired || finished || done <= prefix) return;  // part of the tail has gone
      fired = true;
      if (c.cut)
        pipe.peer->disconnect();
      else
        stdfs::resize_file(src() + "/big.bin", prefix + 70000);
    });
    Sender sender(ctx, pipe.peer, wsrc());
    Gen_Info update;
    ASSERT_TRUE(fill_directory_entry(orvik::utf8_to_utf16(src() + "/big.bin"), u"big.bin", update.entry));
    update.type = Gen_Type::update_file;
    const bool sent = sender.send_entry(update, to_u32(Sync_Options::bcdigest), 0, false);
    if (c.cut) {
      EXPECT_FALSE(sent);
      EXPECT_FALSE(receiver.result().get());
    } else {
      EXPECT_TRUE(sent);
      ASSERT_TRUE(sender.exchange_failure_list(true));
      ASSERT_TRUE(sender.end());
      EXPECT_TRUE(receiver.result().get());
      ASSERT_EQ(ctx->failure_items().size(), 1u);
      EXPECT_EQ(ctx->failure_items()[0].role, Role::source);
    }
    EXPECT_TRUE(fired);
    auto after = snapshot(dst());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after["big.bin"].content.size(), old_copy.size());
    EXPECT_TRUE(after["big.bin"].content == old_copy);
    EXPECT_EQ(after["big.bin"].mtime_sec, 1400000000);
    EXPECT_EQ(after["big.bin"].mtime_nsec, 7);
  }
}

// To a peer that splits paths at '\\' (a Windows peer) a local name holding '\\' cannot travel: the
// item fails on this side with a clear failure, nothing of it is sent, and the session goes on.
TEST_F(Local_Sync_Test, BackslashNameFailsForAWindowsPeerAndTheRestGoesOn) {
  stdfs::create_directories(src() + "/dir\\name");
  write(src() + "/a\\b.txt", "backslash");
  write(src() + "/c.txt", "plain");
  auto ctx = std::make_shared<Context>(Role::source);
  ctx->set_peer_os(OS_Type::windows);
  ctx->set_peer_separator('\\');
  auto target = std::make_shared<Context>(Role::target);
  target->set_peer_os(OS_Type::linux);
  target->set_peer_separator('\\');  // as a Windows receiver splits what it gets
  Pipe pipe;
  Receiver receiver(target, pipe.local, wdst());
  auto received = std::async(std::launch::async, [&] { return receiver.process(false); });
  Sender sender(ctx, pipe.peer, wsrc());
  ASSERT_TRUE(sender.send(std::make_shared<Generator>(wsrc(), true), 0, 0, false, false));
  Gen_Info rename;
  rename.type = Gen_Type::rename;
  rename.path = "c.txt";
  rename.new_path = "x\\y.txt";
  ASSERT_TRUE(sender.send_entry(rename, 0, 0, false));
  Gen_Info remove;
  remove.type = Gen_Type::remove;
  remove.path = "p\\q";
  ASSERT_TRUE(sender.send_entry(remove, 0, 0, false));
  ASSERT_TRUE(sender.exchange_failure_list(true));
  ASSERT_TRUE(sender.end());
  EXPECT_TRUE(received.get());

  std::map<std::string, Failure_Item> failed;
  for (const auto& f : ctx->failure_items()) failed[f.path] = f;
  ASSERT_EQ(failed.size(), 4u);
  for (const char* name : {"a\\b.txt", "dir\\name", "c.txt", "p\\q"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(failed.count(name));
    EXPECT_EQ(failed[name].role, Role::source);
    EXPECT_EQ(failed[name].code, Failure_Code::open_failure);
    EXPECT_EQ(failed[name].native, std::uint64_t(EILSEQ));
  }
  auto b = snapshot(dst());
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b["c.txt"].content, "plain");
}

TEST_F(Local_Sync_Test, ReplacedKindsAreMovedAsideByConflictName) {
  stdfs::create_directories(src() + "/x");
  write(src() + "/x/in.txt", "in");
  write(src() + "/y", "now a file");
  write(dst() + "/x", "was a file");
  stdfs::create_directories(dst() + "/y/deep");
  write(dst() + "/y/deep/keep.txt", "keep");

  ASSERT_TRUE(local_sync(wsrc(), wdst()));
  EXPECT_EQ(read(dst() + "/x/in.txt"), "in");
  EXPECT_EQ(read(dst() + "/y"), "now a file");
  int aside = 0;
  for (auto& e : stdfs::directory_iterator(dst())) {
    const std::string n = e.path().filename().string();
    if (std::regex_match(n, std::regex(R"(x\(\d{14}\))"))) {
      EXPECT_EQ(read(e.path().string()), "was a file");
      ++aside;
    } else if (std::regex_match(n, std::regex(R"(y\(\d{14}\))"))) {
      EXPECT_EQ(read(e.path().string() + "/deep/keep.txt"), "keep");
      ++aside;
    }
  }
  EXPECT_EQ(aside, 2);
}

// A recursive rename through the receiver: "p/q" into its parent "p" while p/q holds a "q" loses
// nothing, and a destination whose folders do not exist yet gets them (beneath the root).
TEST_F(Local_Sync_Test, RecursiveRenameIntoItsParentAndIntoNewFolders) {
  stdfs::create_directories(src() + "/p/q/q");
  write(src() + "/p/keep.txt", "keep");
  write(src() + "/p/q/q/inner.txt", "inner");
  write(src() + "/p/q/other.txt", "other");
  stdfs::create_directories(src() + "/a/sub");
  write(src() + "/a/sub/f.txt", "f");
  auto ctx = std::make_shared<Context>(Role::source);
  ctx->set_peer_separator('/');
  Pipe pipe;
  Local_Receiver receiver(wsrc(), pipe.local);
  ASSERT_TRUE(receiver.start());
  Sender sender(ctx, pipe.peer, wdst());
  EXPECT_EQ(sender.send_rename_ex("p/q", "p", true, false), Send_Outcome::done);
  EXPECT_EQ(sender.send_rename_ex("a", "n1/n2/b", true, false), Send_Outcome::done);
  ASSERT_TRUE(sender.exchange_failure_list(true));
  ASSERT_TRUE(sender.end());
  EXPECT_TRUE(receiver.result().get());
  EXPECT_TRUE(ctx->failure_items().empty());

  auto tree = snapshot(src());
  std::vector<std::string> names;
  for (const auto& [rel, item] : tree) names.push_back(rel);
  EXPECT_EQ(names, (std::vector<std::string>{"n1", "n1/n2", "n1/n2/b", "n1/n2/b/sub", "n1/n2/b/sub/f.txt", "p",
                                             "p/keep.txt", "p/other.txt", "p/q", "p/q/inner.txt"}));
  EXPECT_EQ(tree["p/q/inner.txt"].content, "inner");
  EXPECT_EQ(tree["p/other.txt"].content, "other");
}

// Local sync makes a destination that does not exist yet, with its folders; given a root, only
// beneath it.
TEST_F(Local_Sync_Test, LocalSyncMakesANewDestinationBeneathTheRoot) {
  stdfs::create_directories(src() + "/t");
  write(src() + "/t/x.txt", "x");
  ASSERT_TRUE(local_sync(orvik::utf8_to_utf16(src() + "/t"), orvik::utf8_to_utf16(dst() + "/new/deeper")));
  EXPECT_EQ(read(dst() + "/new/deeper/x.txt"), "x");

  const std::string elsewhere = base_ + "/elsewhere";
  stdfs::create_directories(elsewhere);
  stdfs::create_symlink(elsewhere, dst() + "/out");
  EXPECT_FALSE(local_sync(orvik::utf8_to_utf16(src() + "/t"), orvik::utf8_to_utf16(dst() + "/out/made"), wdst()));
  EXPECT_TRUE(stdfs::is_empty(elsewhere));
}

// A local receiver that stops early (here on a full disk) ends the local sync with a failure; the
// sender is not left waiting for it. Runs in a child with a small file system of its own.
TEST_F(Local_Sync_Test, ReceiverStoppingOnAFullDiskEndsTheLocalSync) {
  write(src() + "/a_big.bin", pattern(1048576, 3));
  for (int i = 0; i < 8; ++i) write(src() + "/b" + std::to_string(i) + ".bin", pattern(1048576, 10 + i));
  const auto code = in_own_mount_namespace([&] {
    if (::mount("tmpfs", dst().c_str(), "tmpfs", 0, "size=256k") != 0) return 77;
    return local_sync(wsrc(), wdst()) ? 1 : 0;
  });
  if (!code) FAIL() << "the local sync did not end after its receiver stopped";
  if (*code == test_support::CHILD_SKIP) GTEST_SKIP() << "no mount namespace with a small file system to fill";
  EXPECT_EQ(*code, 0) << "the local sync reported success";
}

TEST_F(Local_Sync_Test, RecursiveRenameMovesMergesAndRefusesIntoItself) {
  stdfs::create_directories(src() + "/a/sub");
  write(src() + "/a/sub/f.txt", "f");
  ASSERT_TRUE(rename_tree("a", "b"));
  EXPECT_EQ(read(src() + "/b/sub/f.txt"), "f");
  EXPECT_FALSE(stdfs::exists(src() + "/a"));

  stdfs::create_directories(src() + "/c");
  write(src() + "/c/g.txt", "g");
  write(src() + "/b/\xff.bin", "a name that is not UTF-8");  // moved like any other, never left to the removal
  ASSERT_TRUE(rename_tree("b", "c"));
  EXPECT_EQ(read(src() + "/c/sub/f.txt"), "f");
  EXPECT_EQ(read(src() + "/c/g.txt"), "g");
  EXPECT_EQ(read(src() + "/c/\xff.bin"), "a name that is not UTF-8");
  EXPECT_FALSE(stdfs::exists(src() + "/b"));

  EXPECT_FALSE(rename_tree("c", "c/inner"));
  EXPECT_EQ(read(src() + "/c/g.txt"), "g");
  EXPECT_TRUE(rename_tree("c", "c"));
  EXPECT_EQ(read(src() + "/c/g.txt"), "g");

  // A source that is not there fails and leaves the destination as it was.
  EXPECT_FALSE(rename_tree("missing", "c/g.txt"));
  EXPECT_EQ(read(src() + "/c/g.txt"), "g");
}

// A binding of one of the source's own folders leads the destination back into the source, though
// the way up from it never meets the source: the rename is refused before anything is moved, made or
// copied, and the source stays as it was, byte for byte. A binding of a folder elsewhere is an
// ordinary destination on another mount: the source is copied there and removed. Runs in a child
// with a mount namespace of its own.
TEST_F(Local_Sync_Test, RecursiveRenameIntoABindingOfItsOwnFolderIsRefused) {
  struct Case {
    const char* name;
    const char* bound;  // bound at m
    const char* to;
    bool moves;
  };
  const Case cases[] = {
      {"into a binding of its folder", "a/s", "m/x", false},
      {"into a new folder in a binding of its folder", "a/s", "m/n/x", false},
      {"onto a binding of its folder", "a/s", "m", false},
      {"into a binding of a folder elsewhere", "o", "m/x", true},
  };
  const auto run = [&] {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      const std::string top = src() + "/" + std::to_string(i);
      stdfs::create_directories(top + "/a/s");
      stdfs::create_directories(top + "/o");
      stdfs::create_directories(top + "/m");
      write(top + "/a/f1", "one");
      write(top + "/a/s/f2", "two");
      ASSERT_EQ(::mount((top + "/" + c.bound).c_str(), (top + "/m").c_str(), nullptr, MS_BIND, nullptr), 0)
          << std::strerror(errno);
      const auto before = tree(top + "/a");
      const bool renamed = recursive_rename(orvik::utf8_to_utf16(top + "/a"), orvik::utf8_to_utf16(top + "/" + c.to),
                                            wsrc());
      EXPECT_EQ(renamed, c.moves);
      if (c.moves) {
        EXPECT_FALSE(stdfs::exists(top + "/a"));
        EXPECT_EQ(tree(top + "/o/x"), before);
      } else {
        EXPECT_EQ(tree(top + "/a"), before);  // nothing new in it either: no a/s/x, no a/s/n
      }
    }
  };
  const auto code = in_own_mount_namespace([&] {
    run();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  ASSERT_TRUE(code.has_value()) << "the renames did not end";
  if (*code == test_support::CHILD_SKIP) GTEST_SKIP() << "no mount namespace of its own to bind folders in";
  EXPECT_EQ(*code, 0) << "the child's failures are above";
}

// A rename that cannot be made by one rename (to another file system, or a merge into a folder that
// is there) never goes through a mount point below the source or below the folder it merges into:
// where it would have to, it is refused before anything moves, the source as it was byte for byte and
// nothing outside it touched. A rename the kernel makes in one step takes a mount below the source
// along, in a merge too; where a folder that holds one cannot move so, the merge stops there and
// nothing is copied or removed. A tree without mount points is copied to another file system as
// before, and a folder that is itself a binding of one outside is merged into through the copy. Runs
// in a child with a mount namespace of its own.
TEST_F(Local_Sync_Test, RecursiveRenameNeverGoesThroughAMountPoint) {
  enum class Outcome { refused, moves, stops_at_s };
  struct Case {
    const char* name;
    const char* bound;  // this folder is bound ...
    const char* at;     // ... at this one (none: no binding)
    const char* there;  // a folder there before the rename, holding keep (none: none)
    const char* to;
    Outcome outcome;
    bool fixed_s = false;  // a/s cannot be renamed (immutable)
  };
  // fs is another file system; o a folder outside the source.
  const Case cases[] = {
      {"a merge into a folder holding a binding of a folder of the source", "a/s/t", "m/s", "m", "m",
       Outcome::refused},
      {"to another file system, a binding of a folder outside below the source", "o", "a/s/b", nullptr, "fs/a2",
       Outcome::refused},
      {"to another file system, the source a binding of a folder outside", "o", "a", nullptr, "fs/a2",
       Outcome::refused},
      {"a merge on another file system into a folder holding a binding of a folder outside", "o", "fs/m/s", "fs/m",
       "fs/m", Outcome::refused},
      {"a merge meeting a binding of a folder outside in the source", "o", "a/b", "m", "m", Outcome::refused},
      {"on one file system, a binding of a folder outside below the source", "o", "a/s/b", nullptr, "b",
       Outcome::moves},
      {"a merge on one file system, a binding of a folder outside below the source", "o", "a/s/b", "m", "m",
       Outcome::moves},
      {"to another file system, no mount point in the source", nullptr, nullptr, nullptr, "fs/a2", Outcome::moves},
      {"a merge into a binding of a folder outside", "o", "m", "m", "m", Outcome::moves},
      {"a merge where the folder holding a binding of a folder outside cannot move", "o", "a/s/b", "m", "m",
       Outcome::stops_at_s, true},
  };
  const auto run = [&] {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      const std::string top = src() + "/m" + std::to_string(i);
      stdfs::create_directories(top + "/a/s/t");
      stdfs::create_directories(top + "/o");
      stdfs::create_directories(top + "/fs");
      write(top + "/a/f1", "one");
      write(top + "/a/s/f2", "two");
      write(top + "/a/s/t/f4", "four");
      write(top + "/o/secret", "outside");
      if (::mount("tmpfs", (top + "/fs").c_str(), "tmpfs", 0, "size=4m") != 0) return 77;
      if (c.there) {
        stdfs::create_directories(top + "/" + c.there);
        write(top + "/" + c.there + "/keep", "keep");
      }
      if (c.at) {
        stdfs::create_directories(top + "/" + c.at);
        if (::mount((top + "/" + c.bound).c_str(), (top + "/" + c.at).c_str(), nullptr, MS_BIND, nullptr) != 0)
          return 77;
      }
      if (c.fixed_s && !immutable(top + "/a/s", true)) {
        std::printf("skipped \"%s\": no immutable folders here\n", c.name);
        continue;
      }
      const std::string a = top + "/a", o = top + "/o", dst = top + "/" + c.to;
      const auto source = tree(a), outside = tree(o), destination = tree(dst), other_fs = tree(top + "/fs");
      const bool renamed = recursive_rename(orvik::utf8_to_utf16(a), orvik::utf8_to_utf16(dst), wsrc());
      if (c.fixed_s) immutable(top + "/a/s", false);
      EXPECT_EQ(renamed, c.outcome == Outcome::moves);
      if (c.at && std::string(c.at) != c.to) {
        EXPECT_EQ(tree(o), outside);
      }
      if (c.outcome == Outcome::refused) {
        EXPECT_EQ(tree(a), source);
        EXPECT_EQ(tree(dst), destination);
        EXPECT_EQ(tree(top + "/fs"), other_fs);
        continue;
      }
      // What moved is at the destination; what stayed is the source's folder s, whole.
      auto merged = destination, left = source;
      for (const auto& [rel, content] : source) {
        if (c.outcome == Outcome::moves || rel.rfind("s", 0) != 0) {
          merged[rel] = content;
          left.erase(rel);
        }
      }
      EXPECT_EQ(tree(dst), merged);
      EXPECT_EQ(tree(a), left);
      if (c.outcome == Outcome::moves && c.at && std::string(c.at) == "a/s/b") {
        EXPECT_TRUE(stdfs::equivalent(o, dst + "/s/b")) << "the binding went along";
      }
    }
    return 0;
  };
  EXPECT_PASSES_IN_OWN_MOUNT_NAMESPACE(run, "no mount namespace of its own with a tmpfs and bindings to rename across");
}

// Whether a tree (as `tree` gives it) holds anything of the folder outside the source: a file named
// "secret" or one holding "outside", which the rename must never have reached.
bool holds_a_secret(const std::map<std::string, std::string>& tree) {
  for (const auto& [rel, content] : tree)
    if (rel.ends_with("secret") || content == "outside") return true;
  return false;
}

// Whenever a mount point comes into the source after the rename was judged (a binding made over one
// of its folders once judged, while the copy runs, once the copy is done, or in a merge once the first
// item moved; a folder holding a binding moved into the source meanwhile), the rename never reads,
// copies or removes through it: the outside folder stays byte for byte, nothing of it reaches the
// destination, and the answer is failure. Before the source's removal has begun the source stays
// whole and what the copy made is taken back; once it has begun, the destination holds the whole copy
// and the source keeps the mount point and the folders above it; in a merge every item of the source
// is in the source or at the destination.
// Runs in a child with a mount namespace of its own.
TEST_F(Local_Sync_Test, RecursiveRenameStopsAtAMountPointWheneverItCame) {
  enum class When { judged, copying, removing, moved };
  struct Case {
    const char* name;
    When when;
    const char* to;     // "fs..." lies on another file system
    const char* bound;  // o is bound over this folder when the step comes (none: x, which holds a
                        // binding of o, is moved into the source as a/x)
  };
  const Case cases[] = {
      {"a binding over a folder of the source once judged", When::judged, "fs/a2", "a/s"},
      {"a binding over a folder of the source during the copy", When::copying, "fs/a2", "a/s/t"},
      {"a binding over a folder of the source once the copy is done", When::removing, "fs/a2", "a/s"},
      {"a binding over a folder of the source in a merge once the first item moved", When::moved, "m", "a/s"},
      {"a folder holding a binding moved into the source once judged", When::judged, "fs/a2", nullptr},
  };
  const auto run = [&] {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      const std::string top = src() + "/w" + std::to_string(i);
      const std::string a = top + "/a", o = top + "/o", dst = top + "/" + c.to;
      stdfs::create_directories(a + "/s/t");
      stdfs::create_directories(o + "/deep");
      stdfs::create_directories(top + "/fs");
      stdfs::create_directories(top + "/m/s");
      stdfs::create_directories(top + "/x/b");
      write(a + "/f1", "one");
      write(a + "/s/f2", "two");
      write(a + "/s/t/f4", "four");
      write(o + "/w.txt", "w");  // what a copy of m holds, as if the copy had made it
      set_mtime(o + "/w.txt", 1500000000, 5);
      write(o + "/deep/secret", "outside");
      write(top + "/m/keep", "keep");
      write(top + "/m/s/keep2", "keep2");
      if (::mount("tmpfs", (top + "/fs").c_str(), "tmpfs", 0, "size=4m") != 0) return 77;
      if (!c.bound && ::mount(o.c_str(), (top + "/x/b").c_str(), nullptr, MS_BIND, nullptr) != 0) return 77;
      const auto source = tree(a), outside = tree(o), merged_into = tree(top + "/m");
      std::atomic<bool> done{false};
      std::atomic<int> made{-1};
      const auto step = [&] {
        if (done.exchange(true)) return;
        made = c.bound ? ::mount(o.c_str(), (top + "/" + c.bound).c_str(), nullptr, MS_BIND, nullptr)
                       : ::rename((top + "/x").c_str(), (a + "/x").c_str());
      };
      switch (c.when) {
        case When::judged: set_judged_hook_for_testing(step); break;
        case When::copying: set_copying_hook_for_testing(step); break;
        case When::removing: set_removing_hook_for_testing(step); break;
        case When::moved: set_moved_hook_for_testing(step); break;
      }
      const bool renamed = recursive_rename(orvik::utf8_to_utf16(a), orvik::utf8_to_utf16(dst), wsrc());
      set_judged_hook_for_testing({});
      set_copying_hook_for_testing({});
      set_moved_hook_for_testing({});
      set_removing_hook_for_testing({});
      EXPECT_EQ(made, 0) << "the mount point did not come";
      EXPECT_FALSE(renamed);
      EXPECT_EQ(tree(o), outside);
      EXPECT_FALSE(holds_a_secret(tree(dst)));
      // What the binding covered is back in sight, as the rename left it.
      const std::string covered = c.bound ? top + "/" + c.bound : a + "/x/b";
      EXPECT_EQ(::umount2(covered.c_str(), MNT_DETACH), 0) << covered;
      if (c.when == When::removing) {
        EXPECT_EQ(tree(dst), source) << "the copy is not whole";
        EXPECT_EQ(tree(a), (std::map<std::string, std::string>{
                               {"s", "/"}, {"s/f2", "two"}, {"s/t", "/"}, {"s/t/f4", "four"}}));
        continue;
      }
      if (c.when != When::moved) {
        EXPECT_FALSE(stdfs::exists(dst)) << "the copy was not taken back";
        auto now = tree(a);
        for (const auto& [rel, content] : source) EXPECT_EQ(now[rel], content) << rel;
        continue;
      }
      const auto left = tree(a), there = tree(dst);
      for (const auto& [rel, content] : source) {
        const bool in_source = left.count(rel) && left.at(rel) == content;
        const bool moved = there.count(rel) && there.at(rel) == content;
        EXPECT_TRUE(in_source || moved) << rel;
      }
      for (const auto& [rel, content] : merged_into) EXPECT_EQ(there.at(rel), content) << rel;
    }
    return 0;
  };
  EXPECT_PASSES_IN_OWN_MOUNT_NAMESPACE(run, "no mount namespace of its own with a tmpfs and bindings to rename across");
}

// A copy to another file system that cannot finish (the file system fills up at its last file) is
// taken back only as far as it is still what the copy made. A file the user writes meanwhile in a
// folder the copy made, and those the user writes over at names the copy made (in place: the same
// file, one of them at the size the copy gave it), stay byte for byte with the folder that holds
// them; a folder the copy made that a binding of a folder outside covers by then is neither entered
// nor removed, though what it shows is alike; the copy's own items are gone, what was at the
// destination before stays, the source is whole, and the answer is failure. Into a new folder and
// into one that is there, on a file system that keeps times to the nanosecond and on one
// that keeps whole seconds (the copy's files there have the source's times cut to the second). Runs
// in a child with a mount namespace of its own.
TEST_F(Local_Sync_Test, RecursiveRenameTakesBackOnlyWhatTheCopyMade) {
  struct Case {
    const char* name;
    bool there;   // the destination is a folder there before, holding keep
    bool coarse;  // the other file system is an ext4 image that keeps whole seconds, not a tmpfs
  };
  const Case cases[] = {{"into a new folder", false, false},
                        {"into a folder that is there", true, false},
                        {"into a new folder on a file system of whole seconds", false, true},
                        {"into a folder that is there on a file system of whole seconds", true, true}};
  const auto run = [&] {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      const std::string top = src() + "/t" + std::to_string(i);
      const std::string a = top + "/a", fs = top + "/fs", dst = fs + "/a2", o = top + "/o";
      for (const char* folder : {"/a/m", "/a/n", "/a/z", "/fs", "/o"}) stdfs::create_directories(top + folder);
      write(o + "/w.txt", "w");  // what a copy of m holds, as if the copy had made it
      set_mtime(o + "/w.txt", 1500000000, 5);
      const std::map<std::string, std::string> files = {
          {"top.txt", "top"}, {"m/w.txt", "w"}, {"n/x.txt", "x"}, {"n/y.txt", "y"}, {"z/big.bin", pattern(2 << 20, 5)}};
      for (const auto& [rel, content] : files) {
        write(a + "/" + rel, content);
        set_mtime(a + "/" + rel, 1500000000, 5);
      }
      if (c.coarse && !mount_image_of_whole_seconds(top + "/fs.img", fs)) {
        std::printf("skipped \"%s\": no mkfs.ext4, ext4 or loop devices here\n", c.name);
        continue;
      }
      if (!c.coarse && ::mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
      if (c.there) {
        stdfs::create_directories(dst);
        write(dst + "/keep", "keep");
      }
      const auto source = tree(a), outside = tree(o);
      // Once the copy has made everything but the last file (its own file for it is being made in z),
      // the user writes in n, and o is bound over m.
      std::atomic<bool> wrote{false};
      std::atomic<int> bound{-1};
      file_access::Test_Settings settings;
      settings.no_unnamed_files = true;
      settings.named = [&](int dir, const std::string&) {
        std::string at;
        if (wrote || !file_access::read_link(file_access::descriptor_path(dir), at) || at != dst + "/z") return;
        write(dst + "/n/mine.txt", "mine");
        write(dst + "/n/x.txt", "the user's x");
        write(dst + "/n/y.txt", "Y");  // the size the copy gave it, a time of now
        bound = ::mount(o.c_str(), (dst + "/m").c_str(), nullptr, MS_BIND, nullptr);
        wrote = true;
      };
      file_access::set_test_settings_for_testing(settings);
      const bool renamed = recursive_rename(orvik::utf8_to_utf16(a), orvik::utf8_to_utf16(dst), wsrc());
      file_access::set_test_settings_for_testing({});
      EXPECT_TRUE(wrote) << "the copy never came to its last file";
      EXPECT_EQ(bound, 0);
      EXPECT_FALSE(renamed);
      EXPECT_EQ(tree(o), outside);
      EXPECT_EQ(::umount2((dst + "/m").c_str(), MNT_DETACH), 0) << "the binding is gone";
      // m stays with what it held under the binding.
      std::map<std::string, std::string> left = {{"m", "/"},         {"m/w.txt", "w"},  {"n", "/"},
                                                 {"n/mine.txt", "mine"}, {"n/x.txt", "the user's x"}, {"n/y.txt", "Y"}};
      if (c.there) left["keep"] = "keep";
      EXPECT_EQ(tree(dst), left);
      EXPECT_EQ(tree(a), source);
    }
    return 0;
  };
  EXPECT_PASSES_IN_OWN_MOUNT_NAMESPACE(run, "no mount namespace of its own with a small file system to fill");
}

// A copy to another file system never writes through a mount point that comes at the destination
// while it runs: a binding of a folder outside made over a folder the copy made (once the copy names
// its own file in it), or over a folder there before that the copy is to go into (once it names its
// own file beside it). The copy stops there, the outside folder stays byte for byte, the source is
// whole, what the copy made elsewhere is taken back, and the answer is failure. Runs in a child with
// a mount namespace of its own.
TEST_F(Local_Sync_Test, RecursiveRenameNeverCopiesThroughAMountPointAtTheDestination) {
  struct Case {
    const char* name;
    bool there;         // the destination is a folder there before, holding s/keep
    const char* named;  // o is bound over s once the copy names its own file in this folder of the destination
  };
  const Case cases[] = {{"over a folder the copy made", false, "/s"},
                        {"over a folder there before that the copy goes into", true, ""}};
  const auto run = [&] {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      const std::string top = src() + "/d" + std::to_string(i);
      const std::string a = top + "/a", fs = top + "/fs", dst = fs + "/a2", o = top + "/o";
      for (const char* folder : {"/a/s/t", "/fs", "/o"}) stdfs::create_directories(top + folder);
      write(a + "/f1", "one");
      write(a + "/s/f2", "two");
      write(a + "/s/t/f4", "four");
      write(o + "/secret", "outside");
      // A named stream of s, which the copy writes onto the folder it finds at s.
      if (file_access::supports_streams(a)) ::setxattr((a + "/s").c_str(), "user.ads.note", "s", 1, 0);
      if (::mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=4m") != 0) return 77;
      if (c.there) {
        stdfs::create_directories(dst + "/s");
        write(dst + "/s/keep", "keep");
      }
      const auto source = tree(a), outside = tree(o), before = tree(dst);
      std::atomic<int> bound{-1};
      file_access::Test_Settings settings;
      settings.no_unnamed_files = true;
      settings.named = [&](int dir, const std::string&) {
        std::string at;
        if (bound == 0 || !file_access::read_link(file_access::descriptor_path(dir), at) || at != dst + c.named) return;
        bound = ::mount(o.c_str(), (dst + "/s").c_str(), nullptr, MS_BIND, nullptr);
      };
      file_access::set_test_settings_for_testing(settings);
      const bool renamed = recursive_rename(orvik::utf8_to_utf16(a), orvik::utf8_to_utf16(dst), wsrc());
      file_access::set_test_settings_for_testing({});
      EXPECT_EQ(bound, 0) << "no binding made";
      EXPECT_FALSE(renamed);
      EXPECT_EQ(tree(o), outside);
      std::vector<std::string> streams;
      EXPECT_TRUE(file_access::list_streams_path(o, streams) && streams.empty()) << "a stream reached the folder outside";
      EXPECT_EQ(::umount2((dst + "/s").c_str(), MNT_DETACH), 0);
      EXPECT_EQ(tree(a), source);
      // What the binding covered stays, as the copy left it; the rest of the copy is taken back.
      EXPECT_EQ(tree(dst), c.there ? before : (std::map<std::string, std::string>{{"s", "/"}}));
    }
    return 0;
  };
  EXPECT_PASSES_IN_OWN_MOUNT_NAMESPACE(run, "no mount namespace of its own with a tmpfs and bindings to copy across");
}

// p/q renamed into p first moves q to a name of ours in p. Where a child of q then cannot move whole
// (a binding made over it once the first item moved), the rename stops and fails, and what is left of
// q is back under its own name: every file of the user's is under p/q or where it moved in p, none
// under a name of ours, and the outside folder is as it was. Runs in a child with a mount namespace
// of its own.
TEST_F(Local_Sync_Test, RecursiveRenameIntoItsParentPutsWhatIsLeftBackUnderItsOwnName) {
  const auto run = [&] {
    const std::string p = src() + "/p", o = src() + "/o";
    make_parent_and_child(p);
    stdfs::create_directories(o);
    write(o + "/secret", "outside");
    const auto outside = tree(o);
    std::string bound;
    set_moved_hook_for_testing([&] {
      if (!bound.empty()) return;
      for (const auto& e : stdfs::directory_iterator(p)) {
        if (!e.path().filename().string().starts_with(".quarn-")) continue;
        for (const char* child : {"u", "v"}) {
          const std::string at = e.path().string() + "/" + child;
          if (stdfs::exists(at) && ::mount(o.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0) {
            bound = child;
            return;
          }
        }
      }
    });
    const bool renamed = recursive_rename(orvik::utf8_to_utf16(p + "/q"), orvik::utf8_to_utf16(p), wsrc());
    set_moved_hook_for_testing({});
    if (bound.empty()) {
      ADD_FAILURE() << "no binding made";
      return 1;
    }
    EXPECT_FALSE(renamed);
    EXPECT_EQ(tree(o), outside);
    EXPECT_EQ(::umount2((p + "/q/" + bound).c_str(), MNT_DETACH), 0) << "not back under p/q";
    const auto now = tree(p);
    for (const auto& [rel, content] : now) EXPECT_EQ(rel.find(".quarn-"), std::string::npos) << rel;
    EXPECT_EQ(now.at("keep.txt"), "keep");
    EXPECT_EQ(now.at("q/" + bound + "/in_" + bound + ".txt"), bound);
    for (const char* file : {"one.txt", "u/in_u.txt", "v/in_v.txt"}) {
      const std::string content = read(p + "/q/" + file) + read(p + "/" + file);
      EXPECT_TRUE(content == "one" || content == "u" || content == "v") << file << ": " << content;
    }
    return 0;
  };
  EXPECT_PASSES_IN_OWN_MOUNT_NAMESPACE(run, "no mount namespace of its own to bind folders in");
}

// Runs `step` in a child process, killed there at the hook `arm` sets; whether it was.
bool killed_at(const std::function<void(std::function<void()>)>& arm, const std::function<void()>& step) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    arm([] { ::kill(::getpid(), SIGKILL); });
    step();
    ::_exit(0);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The items of a tree (Local_Sync_Test::tree) whose path holds a name of the sync library's form.
std::vector<std::string> ours(const std::map<std::string, std::string>& tree) {
  std::vector<std::string> names;
  for (const auto& [rel, content] : tree)
    if (rel.find(".quarn-") != std::string::npos) names.push_back(rel);
  return names;
}

// The name of a source set aside in `folder` by a rename of this library (none: empty).
std::string set_aside_in(const std::string& folder) {
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".quarn-") && name.find("-move-") != std::string::npos) return name;
  }
  return {};
}

// A rename cut short (its process killed) leaves its folders under names of ours, each named in the
// journal of the renames in flight; the next rename, or the next start, takes them up from there: a
// copy's folder goes (its source is whole, the rename asked again copies it anew), and a source set
// aside gives back what it holds, each item under its own name or, where that is taken meanwhile,
// under its conflict name. Every file is then in sight at its destination and no name of ours is left.
// Kills are made in a child at the rename's own steps. Runs in a child with a mount namespace of its
// own.
TEST_F(Local_Sync_Test, WhatARenameCutShortLeftIsTakenUpTheNextTime) {
  enum class Cut { file_copy, whole_copy, folder_copy, folder_copy_then_start, merge, merge_name_taken, merge_then_start };
  struct Case {
    const char* name;
    Cut cut;
  };
  const Case cases[] = {
      {"a file to another file system, killed while it is copied", Cut::file_copy},
      {"the same, the copy's file then whole under its name in the copy's folder", Cut::whole_copy},
      {"a folder to another file system, killed while a file of it is written under a name of its own",
       Cut::folder_copy},
      {"the same, then a start", Cut::folder_copy_then_start},
      {"a folder into the one above it, killed once its first item moved", Cut::merge},
      {"the same, a name of it taken meanwhile", Cut::merge_name_taken},
      {"the same, then a start", Cut::merge_then_start},
  };
  const auto run = [&] {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      const std::string top = src() + "/c" + std::to_string(i);
      const std::string a = top + "/a.txt", fs = top + "/fs", b = fs + "/sub/b.txt", p = top + "/p", q = p + "/q";
      stdfs::create_directories(fs);
      if (::mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=4m") != 0) return 77;
      if (c.cut == Cut::file_copy || c.cut == Cut::whole_copy) {
        write(a, "a");
        stdfs::create_directories(fs + "/sub");
        const bool killed = killed_at(
            [&](std::function<void()> kill) {
              file_access::Test_Settings settings;
              settings.no_unnamed_files = true;
              settings.named = [kill](int dir, const std::string&) {
                std::string at;
                if (file_access::read_link(file_access::descriptor_path(dir), at) &&
                    at.find("/.quarn-") != std::string::npos && at.find("-copy-") != std::string::npos)
                  kill();
              };
              file_access::set_test_settings_for_testing(settings);
            },
            [&] { recursive_rename(orvik::utf8_to_utf16(a), orvik::utf8_to_utf16(b), wsrc()); });
        EXPECT_TRUE(killed) << "the copy was not cut short";
        const auto left = ours(tree(fs + "/sub"));
        EXPECT_FALSE(left.empty()) << "the copy left nothing of ours";
        if (c.cut == Cut::whole_copy) {
          // The copy's file written whole and given its name in the copy's folder, as the copy leaves
          // it right before it takes the destination's name.
          for (const auto& rel : left) {
            const stdfs::path file = stdfs::path(fs + "/sub") / rel;
            if (rel.find('/') == std::string::npos) continue;
            write(file.string(), "a");
            stdfs::rename(file, file.parent_path() / "a.txt");
          }
        }
        start_again(false);
        EXPECT_TRUE(recursive_rename(orvik::utf8_to_utf16(a), orvik::utf8_to_utf16(b), wsrc()));
        EXPECT_EQ(tree(fs + "/sub"), (std::map<std::string, std::string>{{"b.txt", "a"}}));
        EXPECT_FALSE(stdfs::exists(a));
        EXPECT_TRUE(journal_empty());
        continue;
      }
      if (c.cut == Cut::folder_copy || c.cut == Cut::folder_copy_then_start) {
        // A folder of files in two levels, its copy killed as its fourth file is written under a name
        // of its own (as on a file system without unnamed files): some files are whole at the
        // destination by then, one is the writer's own.
        const std::string from = top + "/from", to = fs + "/sub/to";
        make_folder_of_files(from, 6);
        stdfs::create_directories(fs + "/sub");
        const auto source = tree(from);
        EXPECT_TRUE(test_support::cut_short_folder_move(from, to, 4, wsrc())) << "the copy was not cut short";
        EXPECT_FALSE(ours(tree(to)).empty()) << "the writer left nothing under a name of its own";
        if (c.cut == Cut::folder_copy_then_start) {
          // Taken up at the start: the source is whole, and nothing is at the destination.
          start_again(true);
          EXPECT_EQ(tree(fs + "/sub"), (std::map<std::string, std::string>{}));
          EXPECT_EQ(tree(from), source);
          EXPECT_TRUE(journal_empty());
          continue;
        }
        // A start that cannot reach it (as on a file system that may wait), then the rename asked again.
        start_again(false);
        EXPECT_TRUE(stdfs::exists(fs + "/sub/to")) << "taken up at a start that cannot reach it";
        EXPECT_TRUE(recursive_rename(orvik::utf8_to_utf16(from), orvik::utf8_to_utf16(to), wsrc()));
        EXPECT_EQ(tree(to), source);
        EXPECT_EQ(ours(tree(fs)), std::vector<std::string>{});
        EXPECT_FALSE(stdfs::exists(from));
        EXPECT_TRUE(journal_empty());
        continue;
      }
      make_parent_and_child(p);
      const bool killed = killed_at([](std::function<void()> kill) { set_moved_hook_for_testing(kill); },
                                    [&] { recursive_rename(orvik::utf8_to_utf16(q), orvik::utf8_to_utf16(p), wsrc()); });
      EXPECT_TRUE(killed) << "the merge was not cut short";
      std::string taken;  // a name of q's still set aside, taken in p meanwhile
      const std::string aside = set_aside_in(p);
      for (const auto& e : stdfs::directory_iterator(p + "/" + aside)) taken = e.path().filename().string();
      EXPECT_FALSE(aside.empty() || taken.empty()) << "nothing set aside";
      if (c.cut == Cut::merge_name_taken && !taken.empty()) write(p + "/" + taken, "taken");
      start_again(c.cut == Cut::merge_then_start);
      if (c.cut != Cut::merge_then_start) {
        EXPECT_FALSE(recursive_rename(orvik::utf8_to_utf16(q), orvik::utf8_to_utf16(p), wsrc())) << "q is not there";
      }
      const auto now = tree(p);
      EXPECT_EQ(ours(now), std::vector<std::string>{});
      EXPECT_TRUE(journal_empty());
      // Every file of q's is in sight in p, under its own name or, where that was taken, beside it.
      std::multiset<std::string> contents;
      for (const auto& [rel, content] : now)
        if (content != "/") contents.insert(content);
      std::multiset<std::string> expected = {"keep", "one", "u", "v"};
      if (c.cut == Cut::merge_name_taken) expected.insert("taken");
      EXPECT_EQ(contents, expected);
      if (c.cut != Cut::merge_name_taken) {
        for (const auto& [rel, content] : std::map<std::string, std::string>{
                 {"one.txt", "one"}, {"u/in_u.txt", "u"}, {"v/in_v.txt", "v"}})
          EXPECT_EQ(now.count(rel) ? now.at(rel) : "(none)", content) << rel;
      }
    }
    return 0;
  };
  EXPECT_PASSES_IN_OWN_MOUNT_NAMESPACE(run, "no mount namespace of its own with a tmpfs to rename across");
}

// Only what the journal names, where it was left and as it was left, is taken up; the rest is the
// user's and stays as it is, in sight. A source set aside by a rename that lives in another process is
// passed by, at a start too (and that rename then ends as it should). One the user moved away stays
// where they put it, and so does a folder of theirs made at its name; so does the folder that holds it,
// moved away, replaced by another of its name or deleted: the journal lets go of each such entry at the
// next start. Without a state folder nothing is taken up, and what a rename cut short left is listed for
// the peer as any item.
TEST_F(Local_Sync_Test, OnlyWhatTheJournalNamesAsItWasLeftIsTakenUp) {
  enum class Then { lives, moved_away, replaced, holder_moved, holder_replaced, holder_deleted, no_state_folder };
  struct Case {
    const char* name;
    Then then;
  };
  const Case cases[] = {
      {"a rename that lives in another process", Then::lives},
      {"a source set aside, moved away by the user", Then::moved_away},
      {"the same, and a folder of the user's made at its name", Then::replaced},
      {"the folder that holds a source set aside, moved away by the user", Then::holder_moved},
      {"the same, and another folder made at its name", Then::holder_replaced},
      {"the folder that holds a source set aside, deleted", Then::holder_deleted},
      {"a source set aside without a state folder", Then::no_state_folder},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string top = src() + "/j" + std::to_string(i), p = top + "/p", q = p + "/q", mine = top + "/mine";
    make_parent_and_child(p);
    const auto rename_q = [&] { return recursive_rename(orvik::utf8_to_utf16(q), orvik::utf8_to_utf16(p), wsrc()); };
    if (c.then == Then::lives) {
      // The other process stops once its first item moved, until it is let go.
      int ready[2], go[2];
      ASSERT_EQ(::pipe(ready), 0);
      ASSERT_EQ(::pipe(go), 0);
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(ready[0]);
        ::close(go[1]);
        bool stopped = false;
        set_moved_hook_for_testing([&] {
          char byte = 1;
          if (stopped || ::write(ready[1], &byte, 1) != 1) return;
          stopped = true;
          while (::read(go[0], &byte, 1) < 0 && errno == EINTR) {
          }
        });
        ::_exit(rename_q() ? 0 : 1);
      }
      ::close(ready[1]);
      ::close(go[0]);
      char byte = 0;
      EXPECT_EQ(::read(ready[0], &byte, 1), 1) << "the other rename did not stop";
      const std::string aside = set_aside_in(p);
      const auto held = tree(p + "/" + aside);
      EXPECT_FALSE(aside.empty() || held.empty()) << "nothing set aside";
      start_again(true);
      EXPECT_EQ(tree(p + "/" + aside), held) << "a rename that lives was taken up at a start";
      EXPECT_TRUE(recursive_rename(orvik::utf8_to_utf16(p + "/keep.txt"), orvik::utf8_to_utf16(p + "/kept.txt"), wsrc()));
      EXPECT_EQ(tree(p + "/" + aside), held) << "a rename that lives was taken up";
      ::close(go[1]);  // let go
      ::close(ready[0]);
      int status = 0;
      EXPECT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other rename failed";
      EXPECT_EQ(tree(p), merged("kept.txt"));
      EXPECT_TRUE(journal_empty());
      continue;
    }
    if (c.then == Then::no_state_folder) set_state_folder({});
    const bool killed = killed_at([](std::function<void()> kill) { set_moved_hook_for_testing(kill); },
                                  [&] { rename_q(); });
    EXPECT_TRUE(killed) << "the merge was not cut short";
    const std::string aside = set_aside_in(p);
    const auto left = tree(p + "/" + aside);
    EXPECT_FALSE(aside.empty() || left.empty()) << "nothing set aside";
    if (c.then == Then::moved_away || c.then == Then::replaced) stdfs::rename(p + "/" + aside, mine);
    if (c.then == Then::replaced) {
      stdfs::create_directories(p + "/" + aside);
      write(p + "/" + aside + "/theirs.txt", "theirs");
    }
    if (c.then == Then::holder_moved || c.then == Then::holder_replaced || c.then == Then::holder_deleted) {
      const auto before = tree(p);
      if (c.then == Then::holder_deleted) {
        stdfs::remove_all(p);
      } else {
        stdfs::rename(p, mine);
      }
      if (c.then == Then::holder_replaced) {
        stdfs::create_directories(p + "/" + aside);
        write(p + "/" + aside + "/theirs.txt", "theirs");
      }
      start_again(true);
      EXPECT_TRUE(journal_empty()) << "the entry stays";
      if (c.then != Then::holder_deleted) {
        EXPECT_EQ(tree(mine), before) << "what the user moved away was touched";
      }
      if (c.then == Then::holder_replaced) {
        EXPECT_EQ(tree(p), (std::map<std::string, std::string>{{aside, "/"}, {aside + "/theirs.txt", "theirs"}}));
      }
      continue;
    }
    if (c.then != Then::no_state_folder) start_again(true);
    EXPECT_FALSE(rename_q()) << "q is not there";
    if (c.then == Then::no_state_folder) {
      EXPECT_EQ(tree(p + "/" + aside), left) << "taken up without a journal";
      Filter_Generator listing(orvik::utf8_to_utf16(p), true, nullptr);
      std::set<std::string> listed;
      for (Gen_Info info; listing.gen(info);) listed.insert(orvik::utf16_to_utf8(info.entry.name));
      for (const auto& [rel, content] : left) EXPECT_TRUE(listed.count(aside + "/" + rel)) << rel << " is not listed";
      EXPECT_TRUE(listed.count(aside)) << aside << " is not listed";
      ASSERT_TRUE(set_state_folder(state()));
      continue;
    }
    EXPECT_EQ(tree(mine), left) << "what the user moved away was touched";
    if (c.then == Then::replaced) {
      EXPECT_EQ(tree(p + "/" + aside), (std::map<std::string, std::string>{{"theirs.txt", "theirs"}}));
    }
    EXPECT_TRUE(journal_empty()) << "the entry stays";
  }
}

// A file system back under another device number (an overlay mounted again once another mount took
// its number, a disk image on another loop device): a merge cut short on it is found again at the next
// start by what lasts of its folders (their path, inode numbers and birth times), and taken up, the
// user's files at their own names. Where the file system keeps no birth time, that cannot tell the folder
// from another, nor the file system from another: it is left in sight as it is, and the entry stays (the
// folder is not known to be gone from the file system it was left on). Runs in a child with a mount
// namespace of its own.
TEST_F(Local_Sync_Test, AMergeCutShortOnAFileSystemBackUnderAnotherNumberIsFoundAgain) {
  enum class Fs { overlay, ext4_without_birth };
  struct Case {
    const char* name;
    Fs fs;
  };
  const Case cases[] = {
      {"an overlay mounted again after another mount took its number", Fs::overlay},
      {"an ext4 image without birth times on another loop device", Fs::ext4_without_birth},
  };
  const auto run = [&] {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      const std::string top = src() + "/n" + std::to_string(i), lay = top + "/lay", m = top + "/m", p = m + "/p";
      const std::string image = top + "/fs.img", dummy = top + "/dummy.img";
      stdfs::create_directories(lay);
      stdfs::create_directories(m);
      const std::string overlay_options = "lowerdir=" + lay + "/lower,upperdir=" + lay + "/upper,workdir=" + lay + "/work";
      const auto mount_it = [&] {
        if (c.fs == Fs::overlay) return ::mount("overlay", m.c_str(), "overlay", 0, overlay_options.c_str()) == 0;
        const std::string command = "mount -o loop -t ext4 '" + image + "' '" + m + "' >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
      };
      if (c.fs == Fs::overlay) {
        if (::mount("tmpfs", lay.c_str(), "tmpfs", 0, "size=4m") != 0) return 77;
        for (const char* layer : {"/lower", "/upper", "/work"}) stdfs::create_directories(lay + layer);
      } else {
        const std::string command = "PATH=$PATH:/usr/sbin:/sbin; truncate -s 4M '" + image + "' '" + dummy +
                                    "' && mkfs.ext4 -q -F -I 128 '" + image + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) return 77;
      }
      if (!mount_it()) return 77;
      make_parent_and_child(p);
      struct stat before {}, after {};
      ::stat(m.c_str(), &before);
      const bool killed = killed_at([](std::function<void()> kill) { set_moved_hook_for_testing(kill); },
                                    [&] { recursive_rename(orvik::utf8_to_utf16(p + "/q"), orvik::utf8_to_utf16(p), wsrc()); });
      EXPECT_TRUE(killed) << "the merge was not cut short";
      const std::string aside = set_aside_in(p);
      EXPECT_FALSE(aside.empty()) << "nothing set aside";
      const auto left = tree(p);
      // Mounted again until it is back under another number: another mount takes its number first (a
      // loop device of its own held for the image's old one).
      EXPECT_EQ(::umount2(m.c_str(), 0), 0);
      test_support::Loop_Device held_loop;
      for (int attempt = 0; attempt < 8; ++attempt) {
        if (c.fs == Fs::overlay) {
          const std::string spare = top + "/spare" + std::to_string(attempt);
          stdfs::create_directories(spare);
          ::mount("tmpfs", spare.c_str(), "tmpfs", 0, "size=1m");
        } else if (held_loop.path().empty()) {
          held_loop.attach(dummy);
        }
        EXPECT_TRUE(mount_it());
        ::stat(m.c_str(), &after);
        if (after.st_dev != before.st_dev) break;
        ::umount2(m.c_str(), 0);
      }
      EXPECT_NE(after.st_dev, before.st_dev) << "it came back under its old number";
      start_again(true);
      EXPECT_EQ(journal_empty(), c.fs == Fs::overlay) << "the entry stays, or went unknown";
      if (c.fs == Fs::overlay) {
        EXPECT_EQ(tree(p), merged());
      } else {
        EXPECT_EQ(tree(p), left) << "what cannot be told from another folder was touched";
      }
      ::umount2(m.c_str(), 0);
    }
    return 0;
  };
  EXPECT_PASSES_IN_OWN_MOUNT_NAMESPACE(run, "no mount namespace of its own with an overlay or a loop device");
}

// Two sides of a race forced to meet: the start's take-up, once it holds an entry (hold), goes on only
// once the other side came to that entry too (meet), or the time-out passes.
class Meeting {
public:
  void hold() {
    std::unique_lock<std::mutex> lock(mutex_);
    held_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return met_; });
  }
  void meet() {
    std::lock_guard<std::mutex> lock(mutex_);
    met_ = true;
    changed_.notify_all();
  }
  bool await_held() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_; });
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool met_ = false;
};

// The take-up hooks cleared as the scope ends.
struct Take_Up_Hooks {
  ~Take_Up_Hooks() {
    set_taking_up_hook_for_testing({});
    set_waiting_for_take_up_hook_for_testing({});
    set_copying_hook_for_testing({});
  }
};

// The same move asked again right after a start (a pull resumed, the user asking again), while the
// start's take-up holds what that move's copy, cut short, left at its destination: the rename waits for
// the take-up rather than passing it by and copying into what it removes. Cut at another file each
// run: the destination ends whole, the source gone, nothing of the library's in sight and the journal
// empty. Runs in a child with a mount namespace of its own.
TEST_F(Local_Sync_Test, TheSameMoveAskedAgainRightAfterAStartLosesNothing) {
  constexpr int RUNS = 8, FILES = 40;
  const auto run = [&] {
    const std::string fs = src() + "/fs";
    stdfs::create_directories(fs);
    if (::mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=16m") != 0) return 77;
    for (int r = 0; r < RUNS; ++r) {
      SCOPED_TRACE("run " + std::to_string(r));
      const std::string from = src() + "/from" + std::to_string(r), to = fs + "/to" + std::to_string(r);
      make_folder_of_files(from, FILES);
      const auto source = tree(from);
      EXPECT_TRUE(test_support::cut_short_folder_move(from, to, 2 + 4 * r, wsrc())) << "the copy was not cut short";
      EXPECT_FALSE(ours(tree(to)).empty()) << "the writer left nothing under a name of its own";
      // The start's take-up holds the entry until the rename asked again waits for it, or copies
      // beside it (a copy that then goes on only once the take-up has ended).
      Meeting meeting;
      Take_Up_Hooks hooks;
      set_taking_up_hook_for_testing([&] { meeting.hold(); });
      set_waiting_for_take_up_hook_for_testing([&] { meeting.meet(); });
      set_copying_hook_for_testing([&] {
        meeting.meet();
        wait_for_take_up(std::chrono::seconds(30));
      });
      EXPECT_TRUE(set_state_folder(state(), walk_to));
      EXPECT_TRUE(meeting.await_held()) << "the start's take-up did not hold the entry";
      EXPECT_TRUE(recursive_rename(orvik::utf8_to_utf16(from), orvik::utf8_to_utf16(to), wsrc()));
      EXPECT_TRUE(wait_for_take_up(std::chrono::seconds(30)));
      EXPECT_EQ(tree(to), source);
      EXPECT_FALSE(stdfs::exists(from));
      EXPECT_EQ(ours(tree(src())), std::vector<std::string>{});
      EXPECT_TRUE(journal_empty());
    }
    return 0;
  };
  EXPECT_PASSES_IN_OWN_MOUNT_NAMESPACE(run, "no mount namespace of its own with a tmpfs to rename across");
}

// A listing for the peer right after a start (a push, a real-time first pass) in the folder where a
// folder's copy cut short was left names nothing a take-up then removes: while the start's take-up
// holds the entry, the listing waits for it; where the start cannot reach what the entry names (a
// file system it does not ask), the listing takes it up itself where it can, else never names the copy
// as it is: it is told as unreadable, nothing below it listed, until the rename asked again takes it
// up. Runs in a child with a mount namespace of its own.
TEST_F(Local_Sync_Test, AListingRightAfterAStartNamesNothingATakeUpThenRemoves) {
  struct Case {
    const char* name;
    bool reach;  // the start reaches the copy's folders
  };
  const Case cases[] = {
      {"the start's take-up holds the entry as the listing comes", true},
      {"a start that cannot reach the copy's source", false},
  };
  const auto run = [&] {
    const std::string fs = src() + "/fs";
    stdfs::create_directories(fs);
    if (::mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=16m") != 0) return 77;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      const std::string from = src() + "/from" + std::to_string(i), sub = fs + "/sub" + std::to_string(i),
                        to = sub + "/to";
      make_folder_of_files(from, 10);
      stdfs::create_directories(sub);
      write(sub + "/mine.txt", "mine");
      const auto source = tree(from);
      EXPECT_TRUE(test_support::cut_short_folder_move(from, to, 5, wsrc())) << "the copy was not cut short";
      Meeting meeting;
      Take_Up_Hooks hooks;
      if (c.reach) {
        set_taking_up_hook_for_testing([&] { meeting.hold(); });
        set_waiting_for_take_up_hook_for_testing([&] { meeting.meet(); });
      }
      EXPECT_TRUE(set_state_folder(state(), c.reach ? Folder_Reach(walk_to) : Folder_Reach{}));
      if (c.reach) {
        EXPECT_TRUE(meeting.await_held()) << "the start's take-up did not hold the entry";
      }
      Filter_Generator listing(orvik::utf8_to_utf16(sub), true, nullptr);
      std::set<std::string> listed;
      for (Gen_Info info; listing.gen(info);) listed.insert(orvik::utf16_to_utf8(info.entry.name));
      meeting.meet();
      EXPECT_TRUE(wait_for_take_up(std::chrono::seconds(30)));
      for (const auto& name : listed) EXPECT_TRUE(stdfs::exists(sub + "/" + name)) << name << " was listed";
      EXPECT_TRUE(listed.count("mine.txt"));
      if (c.reach) {
        EXPECT_EQ(tree(sub), (std::map<std::string, std::string>{{"mine.txt", "mine"}}));
        EXPECT_EQ(listed, std::set<std::string>{"mine.txt"});
        EXPECT_TRUE(journal_empty());
        continue;
      }
      EXPECT_EQ(listed, std::set<std::string>{"mine.txt"});
      std::vector<std::string> unread;
      for (const auto& f : listing.failures()) unread.push_back(orvik::utf16_to_utf8(f.name));
      EXPECT_EQ(unread, std::vector<std::string>{"to"});
      EXPECT_TRUE(recursive_rename(orvik::utf8_to_utf16(from), orvik::utf8_to_utf16(to), wsrc()));
      EXPECT_EQ(tree(to), source);
      EXPECT_EQ(ours(tree(sub)), std::vector<std::string>{});
      EXPECT_TRUE(journal_empty());
    }
    return 0;
  };
  EXPECT_PASSES_IN_OWN_MOUNT_NAMESPACE(run, "no mount namespace of its own with a tmpfs to rename across");
}

// A merge cut short on a disk that is not mounted at the next start (a USB disk left out), a folder of
// the user's made meanwhile where its folder was: that folder is not known to be gone from the file
// system it was left on, so the entry stays and nothing is touched; once the disk is back, the next
// start, or a rename in that folder, takes it up: every file at its own name. A disk image mounted again
// may come back under another device number. Runs in a child with a mount namespace of its own.
TEST_F(Local_Sync_Test, AMergeCutShortOnADiskAwayAtTheStartIsTakenUpOnceItIsBack) {
  enum class Disk { binding, ext4 };
  struct Case {
    const char* name;
    Disk disk;
    bool by_start;  // once back, taken up at the next start, else by a rename in its folder
  };
  const Case cases[] = {
      {"a folder bound there, taken up at the next start once back", Disk::binding, true},
      {"the same, taken up by a rename in that folder", Disk::binding, false},
      {"an ext4 image, taken up at the next start once back", Disk::ext4, true},
      {"the same, taken up by a rename in that folder", Disk::ext4, false},
  };
  const auto run = [&] {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      const std::string top = src() + "/disk" + std::to_string(i), m = top + "/m", p = m + "/p";
      const std::string real = top + "/real", image = top + "/fs.img";
      stdfs::create_directories(m);
      stdfs::create_directories(real);
      if (c.disk == Disk::ext4 && !make_ext4_image(image)) return 77;
      const auto mount_it = [&] {
        if (c.disk == Disk::binding) return ::mount(real.c_str(), m.c_str(), nullptr, MS_BIND, nullptr) == 0;
        return mount_ext4_image(image, m);
      };
      if (!mount_it()) return 77;
      make_parent_and_child(p);
      EXPECT_TRUE(killed_at([](std::function<void()> kill) { set_moved_hook_for_testing(kill); },
                            [&] { recursive_rename(orvik::utf8_to_utf16(p + "/q"), orvik::utf8_to_utf16(p), wsrc()); }))
          << "the merge was not cut short";
      EXPECT_FALSE(set_aside_in(p).empty()) << "nothing set aside";
      EXPECT_EQ(::umount2(m.c_str(), 0), 0);
      stdfs::create_directories(p);
      write(p + "/theirs.txt", "theirs");
      start_again(true);
      EXPECT_FALSE(journal_empty()) << "the entry went while its disk was away";
      EXPECT_EQ(tree(m), (std::map<std::string, std::string>{{"p", "/"}, {"p/theirs.txt", "theirs"}}));
      EXPECT_TRUE(mount_it());
      if (c.by_start)
        start_again(true);
      else
        EXPECT_TRUE(rename_tree("disk" + std::to_string(i) + "/m/p/keep.txt", "disk" + std::to_string(i) + "/m/p/kept.txt"));
      EXPECT_EQ(tree(p), merged(c.by_start ? "keep.txt" : "kept.txt"));
      EXPECT_TRUE(journal_empty());
      ::umount2(m.c_str(), 0);
    }
    return 0;
  };
  EXPECT_PASSES_IN_OWN_MOUNT_NAMESPACE(run, "no mount namespace of its own, or no ext4 image on a loop device");
}

// What a rename cut short left on a disk that is read-only at the next start cannot be taken up: the
// log says so in one line for the entry, with how many items stay and why, not one line an item (a
// folder of thousands of items would fill the log at every start). A source set aside keeps its entry
// and is taken up once the disk can be written again. Runs in a child with a mount namespace of its
// own, a tmpfs remounted read-only there.
TEST_F(Local_Sync_Test, ATakeUpOnAReadOnlyDiskLogsOneLineForWhatStays) {
  enum class Left { set_aside, folder_copy };
  struct Case {
    const char* name;
    Left left;
    orvik::log::Severity severity;
    std::string line;  // the one line, before its count
  };
  const Case cases[] = {
      {"a source set aside by a merge", Left::set_aside, orvik::log::Severity::error, "Failed to put "},
      {"a folder's copy to another file system", Left::folder_copy, orvik::log::Severity::warning, "Left "},
  };
  constexpr int FILES = 40;
  const auto run = [&] {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      const std::string top = src() + "/ro" + std::to_string(i), fs = top + "/fs";
      stdfs::create_directories(fs);
      if (::mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=8m") != 0) return 77;
      std::size_t items = 0;  // what stays where it was left
      std::string held;       // the folder that holds it
      if (c.left == Left::set_aside) {
        const std::string p = fs + "/p";
        make_parent_and_child(p);
        for (int n = 0; n < FILES; ++n) write(p + "/q/many" + std::to_string(n), "many");
        EXPECT_TRUE(killed_at([](std::function<void()> kill) { set_moved_hook_for_testing(kill); },
                              [&] { recursive_rename(orvik::utf8_to_utf16(p + "/q"), orvik::utf8_to_utf16(p), wsrc()); }))
            << "the merge was not cut short";
        const std::string aside = set_aside_in(p);
        EXPECT_FALSE(aside.empty()) << "nothing set aside";
        held = p + "/" + aside;
        for (const auto& e : stdfs::directory_iterator(held)) (void)e, ++items;
      } else {
        const std::string from = top + "/from";
        held = fs + "/sub/to";
        make_folder_of_files(from, FILES);
        stdfs::create_directories(fs + "/sub");
        EXPECT_TRUE(test_support::cut_short_folder_move(from, held, FILES - 10, wsrc())) << "the copy was not cut short";
        for (const auto& e : stdfs::recursive_directory_iterator(held)) items += e.is_regular_file() ? 1 : 0;
      }
      EXPECT_GT(items, 10u) << "too little left to tell one line an item from one line";
      EXPECT_EQ(::mount(nullptr, fs.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
      {
        test_support::Log_Capture log;
        start_again(true);
        std::vector<std::string> lines;
        for (const auto& r : log.records())
          if (r.severity <= orvik::log::Severity::warning && r.message.starts_with(c.line)) lines.push_back(r.message);
        EXPECT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
        for (const auto& line : lines) {
          EXPECT_TRUE(line.starts_with(c.line + std::to_string(items) + " items ")) << line;
          EXPECT_NE(line.find(std::strerror(EROFS)), std::string::npos) << line;
          EXPECT_TRUE(log.contains_at(c.severity, line)) << line;
        }
      }
      EXPECT_EQ(::mount(nullptr, fs.c_str(), nullptr, MS_REMOUNT, nullptr), 0) << std::strerror(errno);
      if (c.left == Left::set_aside) {
        // Kept for later, and taken up once the disk can be written.
        EXPECT_FALSE(journal_empty());
        start_again(true);
        EXPECT_TRUE(journal_empty());
        EXPECT_EQ(ours(tree(fs)), std::vector<std::string>{});
        EXPECT_EQ(tree(fs + "/p").size(), merged().size() + FILES);
      }
      ::umount2(fs.c_str(), MNT_DETACH);
    }
    return 0;
  };
  EXPECT_PASSES_IN_OWN_MOUNT_NAMESPACE(run, "no mount namespace of its own with a tmpfs to remount read-only");
}

// A merge into folders on another file system without unnamed files (FUSE, here turned off on a tmpfs),
// cut short while a file is written under a name of its writer's own, part of a user's file in it: the
// journal names that file, so the next start takes it up, and where the start cannot reach it (a file
// system it does not ask), a listing of its folder never names it but takes it up, and so does the same
// move asked again (its copy writes in that folder). What the copy put in place stays, as the user's.
// Runs in a child with a mount namespace of its own.
TEST_F(Local_Sync_Test, AWritersFileOfAMergeCutShortIsTakenUp) {
  enum class Then { start, same_move, listing };
  struct Case {
    const char* name;
    Then then;
  };
  const Case cases[] = {
      {"the next start", Then::start},
      {"a start that cannot reach it, then the same move asked again", Then::same_move},
      {"a start that cannot reach it, then a listing of the destination", Then::listing},
  };
  const auto run = [&] {
    const std::string fs = src() + "/fs";
    stdfs::create_directories(fs);
    if (::mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=16m") != 0) return 77;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      const std::string from = src() + "/w" + std::to_string(i), to = fs + "/w" + std::to_string(i);
      make_folder_of_files(from, 10);
      for (const char* folder : {"/d0", "/d1"}) {
        stdfs::create_directories(to + folder);
        write(to + folder + "/mine.txt", "mine");
      }
      const auto source = tree(from), mine = tree(to);
      EXPECT_TRUE(test_support::cut_short_folder_move(from, to, 5, wsrc())) << "the merge was not cut short";
      const auto left = ours(tree(to));
      EXPECT_EQ(left.size(), 1u) << "no file of its writer's own left";
      for (const auto& rel : left) std::ofstream(to + "/" + rel, std::ios::app) << std::string(8192, 'p');
      start_again(c.then == Then::start);
      if (c.then == Then::listing) {
        Filter_Generator listing(orvik::utf8_to_utf16(to), true, nullptr);
        for (Gen_Info info; listing.gen(info);) {
          const std::string name = orvik::utf16_to_utf8(info.entry.name);
          EXPECT_EQ(name.find(".quarn-"), std::string::npos) << name << " was listed";
        }
        EXPECT_TRUE(listing.failures().empty());
      }
      if (c.then != Then::same_move) {
        const auto now = tree(to);
        EXPECT_EQ(ours(now), std::vector<std::string>{});
        for (const auto& [rel, content] : mine) EXPECT_EQ(now.at(rel), content) << rel;
        for (const auto& [rel, content] : now)
          EXPECT_TRUE(mine.count(rel) || (source.count(rel) && source.at(rel) == content)) << rel << " is not the copy's";
        EXPECT_TRUE(journal_empty());
      }
      EXPECT_TRUE(recursive_rename(orvik::utf8_to_utf16(from), orvik::utf8_to_utf16(to), wsrc()));
      auto whole = source;
      whole.insert(mine.begin(), mine.end());
      EXPECT_EQ(tree(to), whole);
      EXPECT_FALSE(stdfs::exists(from));
      EXPECT_TRUE(journal_empty());
    }
    return 0;
  };
  EXPECT_PASSES_IN_OWN_MOUNT_NAMESPACE(run, "no mount namespace of its own with a tmpfs to rename across");
}

// A folder's copy to another file system whose own entry the journal cannot hold (the path of its
// source's folder, reached through a link, is not UTF-8), cut short while a file is written under a name
// of its writer's own: that file is recorded by itself, so the next start removes it; the copy, which no
// entry names, stays as the user's beside its whole source. Runs in a child with a mount namespace of
// its own.
TEST_F(Local_Sync_Test, AWritersFileInAFolderCopyWithoutAnEntryIsRecordedByItself) {
  const auto run = [&] {
    const std::string fs = src() + "/fs", odd = src() + "/s\xff", from = src() + "/link/from", to = fs + "/to";
    stdfs::create_directories(fs);
    if (::mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=16m") != 0) return 77;
    stdfs::create_directories(odd);
    stdfs::create_directory_symlink(odd, src() + "/link");
    make_folder_of_files(from, 10);
    const auto source = tree(from);
    EXPECT_TRUE(test_support::cut_short_folder_move(from, to, 5)) << "the copy was not cut short";
    const auto copied = tree(to);
    EXPECT_EQ(ours(copied).size(), 1u) << "no file of its writer's own left";
    start_again(true);
    const auto now = tree(to);
    EXPECT_EQ(ours(now), std::vector<std::string>{});
    EXPECT_EQ(now.size() + 1, copied.size()) << "more than the writer's file went";
    for (const auto& [rel, content] : now)
      EXPECT_TRUE(source.count(rel) && source.at(rel) == content) << rel << " is not the copy's";
    EXPECT_EQ(tree(from), source);
    EXPECT_TRUE(journal_empty());
    return 0;
  };
  EXPECT_PASSES_IN_OWN_MOUNT_NAMESPACE(run, "no mount namespace of its own with a tmpfs to rename across");
}

// The journal as the previous version left it (its entries tell no top of the file system their folders
// lay on), at the first start after the upgrade, with the disk of an entry's folder away (a USB disk left
// out): nothing at the folder's path, or a folder of the user's made there meanwhile on another file
// system, is no sign that it is gone, so the entry stays and nothing is touched; once the disk is back, the
// next start or a rename in that folder takes it up: a merge's files each at its own name, a folder's copy
// gone beside its whole source. An entry whose folder is known gone (deleted, its disk there) goes, as
// before. Runs in a child with a mount namespace of its own.
TEST_F(Local_Sync_Test, AnEntryOfThePreviousVersionIsKeptWhileItsDiskIsAway) {
  enum class Left { merge, folder_copy_from, folder_copy_to };
  enum class Then { start, rename, deleted };
  struct Case {
    const char* name;
    Left left;
    bool theirs;  // a folder of the user's made at its path while the disk is away
    Then then;
  };
  const Case cases[] = {
      {"a merge, nothing at its path; back, the next start", Left::merge, false, Then::start},
      {"a merge, a folder of the user's at its path; back, a rename in that folder", Left::merge, true, Then::rename},
      {"a folder's copy whose source's disk is away; back, the next start", Left::folder_copy_from, false, Then::start},
      {"a folder's copy on a disk that is away; back, the next start", Left::folder_copy_to, false, Then::start},
      {"a merge whose folder was deleted, its disk there", Left::merge, false, Then::deleted},
  };
  const auto run = [&] {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      const std::string name = "old" + std::to_string(i), top = src() + "/" + name, m = top + "/m", p = m + "/p";
      const std::string image = top + "/fs.img", other = top + "/other";
      stdfs::create_directories(m);
      stdfs::create_directories(other);
      const auto mount_it = [&] { return mount_ext4_image(image, m); };
      if (!make_ext4_image(image) || !mount_it()) return 77;
      if (::mount("tmpfs", other.c_str(), "tmpfs", 0, "size=4m") != 0) return 77;
      const std::string from = c.left == Left::folder_copy_from ? m + "/from" : top + "/from";
      const std::string to = c.left == Left::folder_copy_from ? other + "/to" : m + "/to";
      std::map<std::string, std::string> source, copied;
      if (c.left == Left::merge) {
        make_parent_and_child(p);
        EXPECT_TRUE(killed_at([](std::function<void()> kill) { set_moved_hook_for_testing(kill); },
                              [&] { recursive_rename(orvik::utf8_to_utf16(p + "/q"), orvik::utf8_to_utf16(p), wsrc()); }))
            << "the merge was not cut short";
        EXPECT_FALSE(set_aside_in(p).empty()) << "nothing set aside";
      } else {
        make_folder_of_files(from, 6);
        source = tree(from);
        EXPECT_TRUE(test_support::cut_short_folder_move(from, to, 4, wsrc())) << "the copy was not cut short";
        copied = tree(to);
        EXPECT_FALSE(copied.empty()) << "the copy made nothing";
      }
      EXPECT_TRUE(test_support::write_as_the_previous_version(state()));
      if (c.then == Then::deleted) {
        stdfs::remove_all(p);
        start_again(true);
        EXPECT_TRUE(journal_empty()) << "the entry of a folder known gone stays";
        EXPECT_EQ(::umount2(m.c_str(), 0), 0);
        continue;
      }
      EXPECT_EQ(::umount2(m.c_str(), 0), 0);
      if (c.theirs) write(p + "/theirs.txt", "theirs");
      const auto away = tree(top);
      start_again(true);
      EXPECT_FALSE(journal_empty()) << "the entry went while its disk was away";
      EXPECT_EQ(tree(top), away) << "touched while its disk was away";
      EXPECT_TRUE(mount_it());
      if (c.then == Then::start)
        start_again(true);
      else
        EXPECT_TRUE(rename_tree(name + "/m/p/keep.txt", name + "/m/p/kept.txt"));
      if (c.left == Left::merge) {
        EXPECT_EQ(tree(p), merged(c.then == Then::start ? "keep.txt" : "kept.txt"));
      } else {
        EXPECT_FALSE(stdfs::exists(to)) << "the copy stays";
        EXPECT_EQ(tree(from), source);
      }
      EXPECT_TRUE(journal_empty());
      ::umount2(m.c_str(), 0);
    }
    return 0;
  };
  EXPECT_PASSES_IN_OWN_MOUNT_NAMESPACE(run, "no mount namespace of its own, or no ext4 image on a loop device");
}

// A folder whose identity was never recorded (its rename killed once its entry was written, before the
// identity was), empty at the next start: at the user's name (a folder's copy at its destination's name,
// killed before the folder was made) nothing tells it from a folder the user made there since, and it
// stays; at a name of the writer's own (a copy's folder beside a destination, killed once it was made)
// it is the copy's, and goes. Either way the journal lets go of the entry.
TEST_F(Local_Sync_Test, AFolderWithoutARecordedIdentityIsRemovedOnlyUnderANameOfOurs) {
  struct Case {
    const char* name;
    Rename_Record::Kind kind;
  };
  const Case cases[] = {
      {"a folder's copy at the user's name, the folder made by the user", Rename_Record::Kind::folder_copy},
      {"a copy's folder under a name of its writer's", Rename_Record::Kind::copy},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string top = src() + "/k" + std::to_string(i), dst = top + "/dst";
    stdfs::create_directories(top + "/from");
    stdfs::create_directories(dst);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Killed right after: nothing of the record ends.
      file_access::Unique_Fd holder(::open(dst.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
          source_holder(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      file_access::Item_Status source;
      auto* record = new Rename_Record;
      if (c.kind == Rename_Record::Kind::folder_copy) {
        if (file_access::stat_at(source_holder.get(), "from", source))
          record->begin_copy(holder.get(), "to", source_holder.get(), "from", source);
      } else {
        const std::string own = own_name_prefix() + "copy-0";
        record->begin(holder.get(), own, c.kind);
        ::mkdirat(holder.get(), own.c_str(), 0700);
      }
      ::_exit(0);
    }
    EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);
    EXPECT_FALSE(journal_empty()) << "no entry written";
    if (c.kind == Rename_Record::Kind::folder_copy) stdfs::create_directories(dst + "/to");
    const auto before = tree(dst);
    EXPECT_EQ(before.size(), 1u);
    start_again(true);
    if (c.kind == Rename_Record::Kind::folder_copy) {
      EXPECT_EQ(tree(dst), before);
    } else {
      EXPECT_EQ(tree(dst), (std::map<std::string, std::string>{}));
    }
    EXPECT_TRUE(journal_empty());
  }
}

// A user's own items whose names begin like the sync library's (from a restore, an archive, or by
// hand), and items of the forms an earlier version gave its own, are the user's: a rename beside them,
// a merge into their folder (there and a level below), a rename of a folder into the one that holds
// them, and a sync into their folder leave them as they are.
TEST_F(Local_Sync_Test, AUsersItemsNamedLikeOursStayAsTheyAre) {
  enum class Op { rename_beside, merge_into, merge_into_its_parent, sync_into };
  struct Case {
    const char* name;
    Op op;
  };
  const Case cases[] = {
      {"a rename beside them", Op::rename_beside},
      {"a folder merged into theirs", Op::merge_into},
      {"a folder renamed into the one that holds them", Op::merge_into_its_parent},
      {"a sync into their folder", Op::sync_into},
  };
  const std::map<std::string, std::string> users = {
      {".quarn-copy-12", "/"},       {".quarn-copy-12/notes.txt", "notes"},
      {".quarn-move-3", "/"},        {".quarn-move-3/report.txt", "report"},
      {".quarn-123-4", "a file"},    {".quarn-notes", "/"},
      {".quarn-notes/n.txt", "n"},   {".quarn-0123456789abcdef-copy-7", "/"},
      {".quarn-0123456789abcdef-copy-7/c.txt", "c"},
  };
  const auto lay_out = [&](const std::string& folder) {
    for (const auto& [rel, content] : users) {
      if (content == "/")
        stdfs::create_directories(folder + "/" + rel);
      else
        write(folder + "/" + rel, content);
    }
  };
  // The items of `folder` (not below) whose names begin like ours, with what they hold.
  const auto theirs = [&](const std::string& folder) {
    std::map<std::string, std::string> out;
    for (const auto& [rel, content] : tree(folder))
      if (rel.starts_with(".quarn-")) out[rel] = content;
    return out;
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string top = src() + "/u" + std::to_string(i), p = top + "/p", other = src() + "/o" + std::to_string(i);
    stdfs::create_directories(p + "/sub");
    lay_out(p);
    lay_out(p + "/sub");
    write(p + "/a.txt", "a");
    const auto rename = [&](const std::string& from, const std::string& to) {
      return recursive_rename(orvik::utf8_to_utf16(from), orvik::utf8_to_utf16(to), wsrc());
    };
    switch (c.op) {
      case Op::rename_beside: EXPECT_TRUE(rename(p + "/a.txt", p + "/b.txt")); break;
      case Op::merge_into:
        stdfs::create_directories(top + "/q/sub");
        write(top + "/q/sub/x.txt", "x");
        write(top + "/q/y.txt", "y");
        EXPECT_TRUE(rename(top + "/q", p));
        EXPECT_EQ(read(p + "/sub/x.txt"), "x");
        break;
      case Op::merge_into_its_parent:
        stdfs::create_directories(p + "/q/sub");
        write(p + "/q/sub/x.txt", "x");
        EXPECT_TRUE(rename(p + "/q", p));
        EXPECT_EQ(read(p + "/sub/x.txt"), "x");
        break;
      case Op::sync_into:
        stdfs::create_directories(other + "/p/sub");
        write(other + "/p/sub/new.txt", "new");
        EXPECT_TRUE(local_sync(orvik::utf8_to_utf16(other), orvik::utf8_to_utf16(top)));
        EXPECT_EQ(read(p + "/sub/new.txt"), "new");
        break;
    }
    EXPECT_EQ(theirs(p), users);
    EXPECT_EQ(theirs(p + "/sub"), users);
  }
}

// A merge on one file system of a folder holding a chain of 1,100 folders, under a limit of 1,024
// open files. Where the destination lacks the chain, the child that holds it moves whole by one
// rename: the rename walks only the folders it merges into. Where the destination holds the same
// chain, every level is merged, and the file at the bottom of the source's chain ends at the bottom
// of the destination's beside the one there. Either way the answer is true and the source is gone,
// and the tree is removed under that limit too.
TEST_F(Local_Sync_Test, RecursiveRenameMergesAChainDeeperThanTheOpenFileLimit) {
  struct Case {
    const char* name;
    bool in_destination;  // the destination holds the same chain
  };
  const Case cases[] = {
      {"a chain the destination lacks moves whole", false},
      {"a chain the destination holds too is merged level by level", true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string a = src() + "/" + std::to_string(i) + "/a", m = src() + "/" + std::to_string(i) + "/m";
    stdfs::create_directories(a + "/c");
    stdfs::create_directories(m);
    ASSERT_TRUE(write_at_chain_end(a + "/c", "leaf", "leaf"));
    write(a + "/f.txt", "f");
    write(m + "/keep", "keep");
    if (c.in_destination) {
      stdfs::create_directories(m + "/c");
      ASSERT_TRUE(write_at_chain_end(m + "/c", "there", "there"));
    }
    bool renamed = false;
    {
      Open_File_Limit limit(1024);
      renamed = recursive_rename(orvik::utf8_to_utf16(a), orvik::utf8_to_utf16(m), wsrc());
    }
    EXPECT_TRUE(renamed);
    EXPECT_FALSE(stdfs::exists(a));
    EXPECT_EQ(read(m + "/f.txt"), "f");
    EXPECT_EQ(read(m + "/keep"), "keep");
    EXPECT_EQ(read_at_chain_end(m + "/c", "leaf"), "leaf") << "the chain is not whole at its new place";
    if (c.in_destination) {
      EXPECT_EQ(read_at_chain_end(m + "/c", "there"), "there");
    }
    Open_File_Limit limit(1024);
    EXPECT_TRUE(remove_all(orvik::utf8_to_utf16(m))) << "a tree deeper than a path is removed too";
  }
}

// A local sync of a tree holding a chain of 1,100 folders, under a limit of 1,024 open files: the walk
// holds a bounded number of folders open however deep it goes, a folder half way down that it lists
// once it is back from the bottom among them, and the copy is whole.
TEST_F(Local_Sync_Test, CopiesAChainDeeperThanTheOpenFileLimit) {
  stdfs::create_directories(src() + "/c");
  ASSERT_TRUE(write_at_chain_end(src() + "/c", "leaf", "leaf"));
  const int half = chain_end(src() + "/c", false, CHAIN_DEPTH / 2);
  ASSERT_GE(half, 0);
  ASSERT_EQ(::mkdirat(half, "e", 0755), 0);
  const int side = ::openat(half, "e/side.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(::write(side, "side", 4), 4);
  ::close(side);
  ::close(half);
  write(src() + "/f.txt", "f");
  bool copied = false;
  {
    Open_File_Limit limit(1024);
    copied = local_sync(wsrc(), wdst());
  }
  EXPECT_TRUE(copied);
  EXPECT_EQ(read(dst() + "/f.txt"), "f");
  EXPECT_EQ(read_at_chain_end(dst() + "/c", "leaf"), "leaf");
  const int copied_half = chain_end(dst() + "/c", false, CHAIN_DEPTH / 2);
  const int copied_side = copied_half >= 0 ? ::openat(copied_half, "e/side.txt", O_RDONLY | O_CLOEXEC) : -1;
  char buf[8] = {};
  EXPECT_EQ(copied_side >= 0 ? ::read(copied_side, buf, sizeof buf) : -1, 4);
  EXPECT_STREQ(buf, "side");
  if (copied_side >= 0) ::close(copied_side);
  if (copied_half >= 0) ::close(copied_half);
}

// A local sync whose walk, below the levels it keeps open, cannot open a folder above it again as
// the folder it listed has not read what lies below it: the copy is not whole and the sync fails. The
// folder above moved away and back again before the folder below it is sent (so that sending it
// finds nothing amiss), only the walk can tell: the sync fails naming that folder, and what the walk
// did read is copied. Moved away and back at the next reopen, or another folder in its place, fail
// it too.
TEST_F(Local_Sync_Test, AFolderTheWalkCouldNotOpenAgainFailsTheSync) {
  using test_support::Moved_Ancestor;
  struct Case {
    Moved_Ancestor::Move move;
    bool back_as_sent;  // c is back as c/b is about to be sent
  };
  const Case cases[] = {{Moved_Ancestor::Move::away, true},
                        {Moved_Ancestor::Move::away_and_back, false},
                        {Moved_Ancestor::Move::replaced, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(Moved_Ancestor::name(c.move)) + (c.back_as_sent ? ", back before c/b is sent" : ""));
    const std::string from = src() + "/m" + std::to_string(n), to = dst() + "/m" + std::to_string(n);
    ++n;
    Moved_Ancestor::make_tree(from);
    test_support::Log_Capture cap(orvik::log::Severity::warning);
    bool synced = true;
    {
      Moved_Ancestor moved(from, c.move);
      if (c.back_as_sent) {
        set_entry_hook_for_testing([&](const Gen_Info& i) {
          if (i.entry.name == u"c/b") moved.put_back();
        });
      }
      synced = local_sync(orvik::utf8_to_utf16(from), orvik::utf8_to_utf16(to));
      set_entry_hook_for_testing(nullptr);
      EXPECT_EQ(moved.reopens(), 2);
      moved.put_back();
    }
    EXPECT_FALSE(synced);
    if (c.back_as_sent) {
      EXPECT_TRUE(cap.contains("could not read \"c/b\""));
      EXPECT_FALSE(cap.contains("have failure items"));
    }
    EXPECT_EQ(read(to + "/f.txt"), "f");
    EXPECT_TRUE(stdfs::is_directory(to + "/" + Moved_Ancestor::chain_end()));
    EXPECT_FALSE(stdfs::exists(to + "/c/b/b.txt"));
    if (c.move == Moved_Ancestor::Move::away_and_back || c.back_as_sent) {
      EXPECT_EQ(read(to + "/c/e/e.txt"), "e");
    }
  }
}

// Local names are told apart by letter case: P and p are two folders, so P may move into p/x, and
// A merged into a is a merge of two folders (a file in the way is replaced, as in any merge).
TEST_F(Local_Sync_Test, RecursiveRenameTellsNamesApartByLetterCase) {
  stdfs::create_directories(src() + "/P");
  write(src() + "/P/f.txt", "P");
  ASSERT_TRUE(rename_tree("P", "p/x"));
  EXPECT_EQ(read(src() + "/p/x/f.txt"), "P");
  EXPECT_FALSE(stdfs::exists(src() + "/P"));

  stdfs::create_directories(src() + "/A/x");
  write(src() + "/A/x/in.txt", "in");
  stdfs::create_directories(src() + "/a");
  write(src() + "/a/x", "a file in the way");
  write(src() + "/a/keep.txt", "keep");
  ASSERT_TRUE(rename_tree("A", "a"));
  EXPECT_EQ(read(src() + "/a/x/in.txt"), "in");
  EXPECT_EQ(read(src() + "/a/keep.txt"), "keep");
  EXPECT_FALSE(stdfs::exists(src() + "/A"));
}

// A file or a link renamed to another file system takes the destination's name, as a rename would
// (a file there is replaced), never a folder of that name holding it. A copy that cannot finish
// leaves the source whole and nothing of ours beside the destination. Runs in a child with a mount
// namespace of its own.
TEST_F(Local_Sync_Test, RecursiveRenameOfAFileToAnotherFileSystemTakesTheDestinationsName) {
  enum class Kind { file, link, big };  // big: more than the other file system holds
  struct Case {
    const char* name;
    Kind kind;
    bool there;  // a file at the destination's name before
  };
  const Case cases[] = {{"a file to a new name", Kind::file, false},
                        {"a file over a file", Kind::file, true},
                        {"a link", Kind::link, false},
                        {"a file the other file system cannot hold", Kind::big, false}};
  const auto run = [&] {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      const std::string top = src() + "/f" + std::to_string(i), fs = top + "/fs", a = top + "/a.txt",
                        dst = fs + "/sub/b.txt";
      stdfs::create_directories(fs);
      if (::mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
      if (c.kind == Kind::link)
        stdfs::create_symlink("target/of/a", a);
      else
        write(a, c.kind == Kind::big ? pattern(2 << 20, 3) : std::string("a"));
      if (c.there) write(dst, "old");
      const std::string source = c.kind == Kind::link ? std::string() : read(a);
      const bool renamed = recursive_rename(orvik::utf8_to_utf16(a), orvik::utf8_to_utf16(dst), wsrc());
      if (c.kind == Kind::big) {
        EXPECT_FALSE(renamed);
        EXPECT_EQ(read(a), source);
        EXPECT_EQ(tree(fs), (std::map<std::string, std::string>{{"sub", "/"}})) << "a trace of the copy is left";
        continue;
      }
      EXPECT_TRUE(renamed);
      EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(a)));
      if (c.kind == Kind::link) {
        EXPECT_TRUE(stdfs::is_symlink(dst));
        EXPECT_EQ(stdfs::read_symlink(dst), "target/of/a");
      } else {
        EXPECT_TRUE(stdfs::is_regular_file(dst));
        EXPECT_EQ(read(dst), "a");
      }
      EXPECT_EQ(tree(fs + "/sub").size(), 1u) << "more than the renamed item at the destination";
    }
    return 0;
  };
  EXPECT_PASSES_IN_OWN_MOUNT_NAMESPACE(run, "no mount namespace of its own with a tmpfs to rename across");
}

// A rename to another file system keeps what the rename it stands in for keeps of each item: its
// permission bits (a file of 0600 or a folder of 0700 is not opened to everyone) and, where the
// process may give it, its owner. A folder whose own bits forbid writing (0500) is filled all the
// same and takes them once its contents are in. A folder at the destination before keeps its own,
// and a file the copy puts over one there takes the source's. Run as root (owners), then as the
// unprivileged user nobody (for whom the bits count). Runs in a child with a mount namespace of its
// own.
TEST_F(Local_Sync_Test, RecursiveRenameToAnotherFileSystemKeepsPermissionsAndOwner) {
  constexpr uid_t NOBODY = 65534;
  struct Source_Item {
    const char* rel;  // below the source ("": the source itself)
    bool folder;
    mode_t mode;
  };
  struct Case {
    const char* name;
    bool as_nobody;  // renamed by nobody, who owns the source; else by root, the source owned by 1234:5678
    bool there;      // the destination is a folder of root's (0755) there before, holding f (0644)
    std::vector<Source_Item> items;
  };
  const std::vector<Case> cases = {
      {"a file of 0600", false, false, {{"", false, 0600}}},
      {"a folder of 0700", false, false, {{"", true, 0700}, {"f", false, 0640}, {"s", true, 0750}, {"s/g", false, 0600}}},
      {"a folder onto a folder there", false, true, {{"", true, 0700}, {"f", false, 0600}, {"n", true, 0700}, {"n/g", false, 0600}}},
      {"a file of 0600, renamed by nobody", true, false, {{"", false, 0600}}},
      {"a folder of 0700, renamed by nobody", true, false, {{"", true, 0700}, {"f", false, 0600}}},
      {"a folder of 0500, renamed by nobody", true, false,
       {{"", true, 0500}, {"f", false, 0400}, {"s", true, 0500}, {"s/g", false, 0644}}},
  };
  const auto join = [](const std::string& at, const char* rel) { return *rel ? at + "/" + rel : at; };
  const auto run = [&] {
    // Set up as root: every case's source, and the other file system it goes to.
    if (::chmod(base_.c_str(), 0711) != 0) return 1;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      const std::string top = src() + "/k" + std::to_string(i), a = top + "/a", fs = top + "/fs";
      stdfs::create_directories(fs);
      if (::mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=4m") != 0) return 77;
      if (c.there) {
        stdfs::create_directories(fs + "/b");
        write(fs + "/b/f", "old");
        ::chmod((fs + "/b/f").c_str(), 0644);
      }
      const uid_t owner = c.as_nobody ? NOBODY : 1234;
      const gid_t group = c.as_nobody ? NOBODY : 5678;
      for (const auto& item : c.items) {
        const std::string at = join(a, item.rel);
        if (item.folder)
          stdfs::create_directories(at);
        else
          write(at, item.rel);
        EXPECT_EQ(::lchown(at.c_str(), owner, group), 0);
      }
      for (auto it = c.items.rbegin(); it != c.items.rend(); ++it) ::chmod(join(a, it->rel).c_str(), it->mode);
      if (c.as_nobody && (::chown(top.c_str(), NOBODY, NOBODY) != 0 || ::chown(fs.c_str(), NOBODY, NOBODY) != 0))
        return 1;
    }
    bool nobody = false;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      if (c.as_nobody && !nobody) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
            ::setresuid(NOBODY, NOBODY, NOBODY) != 0)
          return 1;
        nobody = true;
      }
      const std::string top = src() + "/k" + std::to_string(i), a = top + "/a", b = top + "/fs/b";
      EXPECT_TRUE(recursive_rename(orvik::utf8_to_utf16(a), orvik::utf8_to_utf16(b), wsrc()));
      EXPECT_FALSE(stdfs::exists(a));
      for (const auto& item : c.items) {
        SCOPED_TRACE(item.rel);
        struct stat st {};
        if (::lstat(join(b, item.rel).c_str(), &st) != 0) {
          ADD_FAILURE() << "not at the destination";
          continue;
        }
        const bool before = c.there && !*item.rel;  // the folder there before keeps its own
        EXPECT_EQ(st.st_mode & 07777, before ? 0755 : item.mode);
        EXPECT_EQ(st.st_uid, before ? 0 : c.as_nobody ? NOBODY : 1234);
        EXPECT_EQ(st.st_gid, before ? 0 : c.as_nobody ? NOBODY : 5678);
      }
    }
    return 0;
  };
  EXPECT_PASSES_IN_OWN_MOUNT_NAMESPACE(run, "no mount namespace of its own with a tmpfs to rename across");
}

// A rename to another file system keeps the names of one file inside the tree as names of one file,
// as the rename it stands in for (and mv) would: each file is copied once and its further names are
// made as links of that copy. A file with a name outside the tree too is copied once for its names
// inside. Where a further name is taken at the destination, or the file system makes no hard links,
// that name is copied as any file (a refusal logged once), and nothing of ours is left. Runs in a child
// with a mount namespace of its own.
TEST_F(Local_Sync_Test, RecursiveRenameToAnotherFileSystemKeepsHardLinks) {
  struct Case {
    const char* name;
    std::vector<std::vector<const char*>> files;  // each file's names, below the source
    const char* outside;                          // a name of the first file beside the source ("": none)
    const char* taken;                            // the destination is a folder there, holding this name
    bool no_hard_links;                           // the file system makes no hard links
  };
  const std::vector<Case> cases = {
      {"three names in one folder", {{"x", "y", "z"}, {"solo"}}, "", "", false},
      {"names in different folders", {{"x", "s/t/y"}, {"s/p", "u/q"}}, "", "", false},
      {"a third name outside the tree", {{"x", "s/y"}}, "out", "", false},
      {"onto a folder there", {{"x", "s/y"}}, "", "keep", false},
      {"a further name taken at the destination", {{"x", "y"}}, "", "y", false},
      {"a file system without hard links", {{"x", "y", "s/z"}}, "", "", true},
  };
  const auto run = [&] {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      const std::string top = src() + "/h" + std::to_string(i), a = top + "/a", fs = top + "/fs", b = fs + "/b";
      stdfs::create_directories(fs);
      if (::mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=4m") != 0) return 77;
      std::map<std::string, std::string> expected;  // the destination's tree afterwards
      for (std::size_t f = 0; f < c.files.size(); ++f) {
        const std::string content = "file " + std::to_string(f) + pattern(1000 * (f + 1), static_cast<unsigned>(f));
        for (std::size_t n = 0; n < c.files[f].size(); ++n) {
          const std::string at = a + "/" + c.files[f][n];
          stdfs::create_directories(stdfs::path(at).parent_path());
          if (n == 0) {
            write(at, content);
            set_mtime(at, 1500000000, 5);
          } else {
            EXPECT_EQ(::link((a + "/" + c.files[f][0]).c_str(), at.c_str()), 0);
          }
          for (auto p = stdfs::path(c.files[f][n]); !p.empty(); p = p.parent_path()) expected[p.string()] = "/";
          expected[c.files[f][n]] = content;
        }
      }
      if (*c.outside) {
        EXPECT_EQ(::link((a + "/" + c.files[0][0]).c_str(), (top + "/" + c.outside).c_str()), 0);
      }
      if (*c.taken) {
        stdfs::create_directories(b);
        write(b + "/" + c.taken, "there before");
        if (!expected.count(c.taken)) expected[c.taken] = "there before";
      }
      file_access::Test_Settings settings;
      settings.no_hard_links = c.no_hard_links;
      file_access::set_test_settings_for_testing(settings);
      bool renamed = false;
      std::size_t refusals = 0;
      {
        test_support::Log_Capture log;
        renamed = recursive_rename(orvik::utf8_to_utf16(a), orvik::utf8_to_utf16(b), wsrc());
        for (const auto& r : log.records())
          if (r.severity == orvik::log::Severity::warning && r.message.find("refuses a hard link") != std::string::npos)
            ++refusals;
      }
      file_access::set_test_settings_for_testing({});
      EXPECT_TRUE(renamed);
      EXPECT_FALSE(stdfs::exists(a));
      EXPECT_EQ(tree(b), expected) << "a name missing, or something of ours left";
      EXPECT_EQ(refusals, c.no_hard_links ? 1u : 0u) << "a refusal of hard links not logged once";
      for (const auto& names : c.files) {
        SCOPED_TRACE(names[0]);
        struct stat first {};
        if (::lstat((b + "/" + names[0]).c_str(), &first) != 0) {
          ADD_FAILURE() << "not at the destination";
          continue;
        }
        // Where a further name is taken or no link can be made, each name is a file of its own.
        const bool one_file =
            !c.no_hard_links && std::find_if(names.begin(), names.end(), [&](const char* n) {
                                  return std::string(n) == c.taken;
                                }) == names.end();
        EXPECT_EQ(first.st_nlink, one_file ? names.size() : 1u);
        for (const char* n : names) {
          struct stat st {};
          EXPECT_EQ(::lstat((b + "/" + n).c_str(), &st), 0) << n;
          EXPECT_EQ(st.st_ino == first.st_ino, one_file || n == names[0]) << n;
          EXPECT_EQ(st.st_mtim.tv_sec, 1500000000) << n;
        }
      }
      if (*c.outside) {
        struct stat out {};
        EXPECT_EQ(::lstat((top + "/" + c.outside).c_str(), &out), 0);
        EXPECT_EQ(out.st_nlink, 1u) << "the source's names inside are gone, the one outside stays";
        EXPECT_EQ(read(top + "/" + c.outside), expected[c.files[0][0]]);
      }
    }
    return 0;
  };
  EXPECT_PASSES_IN_OWN_MOUNT_NAMESPACE(run, "no mount namespace of its own with a tmpfs to rename across");
}

// A copy that cannot be whole after it made the further names of a file (a binding made over a folder
// the copy made, once the link is being made, so that the folder cannot take its source's bits) takes
// them back with the rest of what it made: only what the binding covers stays, and the source is whole,
// its names still one file. Runs in a child with a mount namespace of its own.
TEST_F(Local_Sync_Test, RecursiveRenameTakesBackTheLinksOfACopyThatCannotBeWhole) {
  const auto run = [&] {
    const std::string top = src() + "/l", a = top + "/a", fs = top + "/fs", b = fs + "/b", o = top + "/o";
    for (const char* folder : {"/a/s", "/a/m", "/fs", "/o"}) stdfs::create_directories(top + folder);
    write(a + "/x", "linked");
    EXPECT_EQ(::link((a + "/x").c_str(), (a + "/s/y").c_str()), 0);
    write(a + "/m/w.txt", "w");
    write(o + "/secret", "outside");
    if (::mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=4m") != 0) return 77;
    const auto source = tree(a), outside = tree(o);
    std::atomic<int> bound{-1};
    std::atomic<nlink_t> links{0};
    file_access::Test_Settings settings;
    settings.named = [&](int dir, const std::string&) {
      std::string at;
      if (bound == 0 || !file_access::read_link(file_access::descriptor_path(dir), at) || at != b + "/s") return;
      struct stat st {};
      if (::lstat((b + "/x").c_str(), &st) == 0) links = st.st_nlink;
      bound = ::mount(o.c_str(), (b + "/m").c_str(), nullptr, MS_BIND, nullptr);
    };
    file_access::set_test_settings_for_testing(settings);
    const bool renamed = recursive_rename(orvik::utf8_to_utf16(a), orvik::utf8_to_utf16(b), wsrc());
    file_access::set_test_settings_for_testing({});
    EXPECT_EQ(bound, 0) << "no link of the copy's was made in s";
    EXPECT_EQ(links, 2u) << "the copy of x and the link beside it are not one file";
    EXPECT_FALSE(renamed);
    EXPECT_EQ(tree(o), outside);
    EXPECT_EQ(::umount2((b + "/m").c_str(), MNT_DETACH), 0);
    EXPECT_EQ(tree(b), (std::map<std::string, std::string>{{"m", "/"}, {"m/w.txt", "w"}}));
    EXPECT_EQ(tree(a), source);
    struct stat x {}, y {};
    EXPECT_EQ(::lstat((a + "/x").c_str(), &x), 0);
    EXPECT_EQ(::lstat((a + "/s/y").c_str(), &y), 0);
    EXPECT_EQ(x.st_ino, y.st_ino);
    EXPECT_EQ(x.st_nlink, 2u);
    return 0;
  };
  EXPECT_PASSES_IN_OWN_MOUNT_NAMESPACE(run, "no mount namespace of its own with a tmpfs and bindings to copy across");
}

// A folder renamed to another file system that holds an item whose name is not UTF-8 (which the copy
// cannot name) is not taken apart: the rename fails, the source stays whole and nothing of the copy
// is left at the destination.
TEST_F(Local_Sync_Test, RecursiveRenameToAnotherFileSystemLosesNoNameThatIsNotUtf8) {
  const auto run = [&] {
    const std::string top = src() + "/u", a = top + "/a", fs = top + "/fs", b = fs + "/b";
    stdfs::create_directories(fs);
    stdfs::create_directories(a + "/s");
    write(a + "/x.txt", "x");
    write(a + "/s/caf\xE9.txt", "latin-1");
    if (::mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=4m") != 0) return 77;
    const auto source = tree(a);
    EXPECT_FALSE(recursive_rename(orvik::utf8_to_utf16(a), orvik::utf8_to_utf16(b), wsrc()));
    EXPECT_EQ(tree(a), source);
    EXPECT_EQ(read(a + "/s/caf\xE9.txt"), "latin-1");
    EXPECT_TRUE(tree(fs).empty());
    return 0;
  };
  EXPECT_PASSES_IN_OWN_MOUNT_NAMESPACE(run, "no mount namespace of its own with a tmpfs to rename across");
}

// An item that can be neither moved nor removed (immutable): the merge copies it, and the source
// that cannot be removed afterwards is only warned of, in the system's words.
TEST_F(Local_Sync_Test, RecursiveRenameWarnsOfASourceItCannotRemove) {
  stdfs::create_directories(src() + "/s");
  write(src() + "/s/free.txt", "free");
  write(src() + "/s/locked", "locked");
  stdfs::create_directories(src() + "/d");
  write(src() + "/d/keep.txt", "keep");
  const auto set_immutable = [&](bool on) { return immutable(src() + "/s/locked", on); };
  if (!set_immutable(true)) GTEST_SKIP() << "no immutable files here (needs CAP_LINUX_IMMUTABLE and a file system that keeps the flag)";
  bool renamed = false;
  bool warned = false;
  {
    test_support::Log_Capture log;
    renamed = rename_tree("s", "d");
    const std::string expected = "Failed to remove_all " + orvik::quoted(src() + "/s") + ", err=" +
                                 std::to_string(EPERM) + ", " + std::strerror(EPERM);
    for (const auto& r : log.records())
      if (r.severity == orvik::log::Severity::warning && r.message == expected) warned = true;
  }
  set_immutable(false);
  EXPECT_TRUE(renamed);
  EXPECT_TRUE(warned);
  EXPECT_EQ(read(src() + "/d/free.txt"), "free");
  EXPECT_EQ(read(src() + "/d/locked"), "locked");
  EXPECT_EQ(read(src() + "/d/keep.txt"), "keep");
}

}  // namespace
}  // namespace receiver_test
