// The client session end to end: the client talks through the relay double to the peer sync node,
// both running as real processes on loopback.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "doubles/double_process.h"
#include "libquarn/client_ex.h"
#include "libquarn/generator.h"
#include "libquarn/proxy_connection.h"
#include "orvik/text.h"
#include "support/log_capture.h"

namespace {

namespace stdfs = std::filesystem;
namespace td = test_doubles;
using libquarn::Client_Ex;
using libquarn::Entry_Result;
using libquarn::Failure_Code;
using libquarn::Gen_Info;
using libquarn::Gen_Type;
using libquarn::Role;

constexpr const char* RELAY_KEY_HEX = "00112233445566778899aabbccddeeff";
const std::string RELAY_KEY("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
constexpr const char* USER = "alice";
constexpr std::uint64_t INSTANCE = 4711;

void write_file(const stdfs::path& p, const std::string& content) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string read_file(const stdfs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(gen());
  return s;
}

// Relative path -> "d" for a folder, "f:" + size and digest of the content for a file, "l:" + target
// for a link.
std::map<std::string, std::string> snapshot(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    if (it->is_symlink())
      out[rel] = "l:" + stdfs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel] = "d";
    else
    {
      const std::string content = read_file(it->path());
      out[rel] = "f:" + std::to_string(content.size()) + ":" + std::to_string(std::hash<std::string>{}(content));
    }
  }
  return out;
}

// Symbolic links travel only to a Windows peer (as reparse points); between two Linux ends they are
// passed over.
std::map<std::string, std::string> without_links(std::map<std::string, std::string> m) {
  std::erase_if(m, [](const auto& kv) { return kv.second.rfind("l:", 0) == 0; });
  return m;
}

std::vector<Gen_Info> walk(const stdfs::path& root) {
  libquarn::Generator g(orvik::utf8_to_utf16(root.string()), true);
  std::vector<Gen_Info> out;
  Gen_Info info;
  while (g.gen(info)) out.push_back(info);
  return out;
}

Gen_Info entry_named(const std::string& name, std::int32_t file_type = libquarn::FT_REGULAR_FILE) {
  Gen_Info g;
  g.entry.name = orvik::utf8_to_utf16(name);
  g.entry.type = file_type;
  g.type = libquarn::ft_to_gt(file_type);
  return g;
}

class Client_Ex_Test : public ::testing::Test {
protected:
  void SetUp() override {
    // /var/tmp is disk-backed on Debian; /tmp may be tmpfs.
    std::string base = ::access("/var/tmp", W_OK) == 0 ? "/var/tmp" : ::testing::TempDir();
    std::string tmpl = base + "/quarn-client-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    stdfs::create_directories(local());
    stdfs::create_directories(remote());
  }
  void TearDown() override {
    relay_.stop();
    peer_.stop();
    std::error_code ec;
    stdfs::remove_all(base_, ec);
  }

  stdfs::path local() const { return base_ / "local"; }
  stdfs::path remote() const { return base_ / "remote"; }

  void start_peer(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--root", remote().string(), "--timeout", "10", "--log", "none"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(peer_.start(td::Double_Process::built_double("peer_node"), args));
  }
  void start_relay(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--target",   "127.0.0.1:" + std::to_string(peer_.port()),
                                  "--key",      RELAY_KEY_HEX,
                                  "--user",     USER,
                                  "--instance", std::to_string(INSTANCE),
                                  "--auth-key", libquarn::DEFAULT_PROXY_AUTH_KEY};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(relay_.start(td::Double_Process::built_double("relay_double"), args));
  }
  // Peer node behind the relay double.
  void start_both() {
    start_peer();
    start_relay();
  }

  // The peer node as an unprivileged user, which root is not: root passes every permission check.
  // The test folder becomes reachable for it and its root its own. False when that cannot be had.
  bool start_peer_as_nobody() {
    if (::access(SETPRIV, X_OK) != 0) return false;
    std::error_code ec;
    stdfs::permissions(base_, stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec |
                                  stdfs::perms::others_read | stdfs::perms::others_exec, ec);
    if (ec || ::chown(remote().c_str(), NOBODY, NOBODY) != 0) return false;
    return peer_.start(SETPRIV, {"--reuid=65534", "--regid=65534", "--clear-groups",
                                 td::Double_Process::built_double("peer_node"), "--root", remote().string(),
                                 "--timeout", "10", "--log", "none"});
  }
  static constexpr const char* SETPRIV = "/usr/bin/setpriv";
  static constexpr uid_t NOBODY = 65534;

  // A client configured as the transfers configure theirs, through the relay.
  std::unique_ptr<Client_Ex> make_client(int socket_timeout = 10) {
    auto c = std::make_unique<Client_Ex>("127.0.0.1", relay_.port(), orvik::utf8_to_utf16(local().string()));
    c->set_time_tolerance(1000000);
    c->set_compress(true);
    c->set_bcdigest_min_size(1048576);
    c->set_no_compress_extensions("zip/7z/jpg");
    c->set_proxy_user(USER);
    c->set_instance_id(INSTANCE);
    c->set_proxy_key(RELAY_KEY);
    c->set_socket_timeout(socket_timeout);
    c->set_ignore_security_data(true);
    c->set_mode(0755);
    return c;
  }
  // An update of the local file `name` (relative to the local root).
  Gen_Info update_of(const std::string& name) {
    Gen_Info g;
    EXPECT_TRUE(libquarn::fill_directory_entry(orvik::utf8_to_utf16((local() / name).string()),
                                               orvik::utf8_to_utf16(name), g.entry));
    g.type = Gen_Type::update_file;
    return g;
  }
  // A client straight to the peer node, no relay.
  std::unique_ptr<Client_Ex> make_direct_client() {
    auto c = std::make_unique<Client_Ex>("127.0.0.1", peer_.port(), orvik::utf8_to_utf16(local().string()));
    c->set_socket_timeout(10);
    return c;
  }

  void make_tree(const stdfs::path& root) {
    write_file(root / "a.txt", "alpha");
    write_file(root / "empty.bin", "");
    write_file(root / "sub/b.txt", std::string(5000, 'b'));
    write_file(root / "sub/deeper/c.dat", random_bytes(300000, 1));
    write_file(root / "sub/deeper/big.dat", random_bytes(3 * 1048576 + 17, 2));  // a block-digest file
    stdfs::create_directories(root / "empty_dir");
    stdfs::create_symlink("a.txt", root / "link_to_a");
  }

  stdfs::path base_;
  td::Double_Process peer_;
  td::Double_Process relay_;
};

TEST_F(Client_Ex_Test, PushesATreeThroughTheKeyedRelay) {
  start_both();
  make_tree(local());
  auto client = make_client();
  ASSERT_TRUE(client->open());
  EXPECT_EQ(client->peer_os_type(), libquarn::OS_Type::linux);

  auto entries = walk(local());
  ASSERT_GE(entries.size(), 8u);
  ASSERT_TRUE(client->sync_range(entries, 0, std::int64_t(entries.size())));
  EXPECT_TRUE(client->failures().empty());
  EXPECT_EQ(snapshot(remote()), without_links(snapshot(local())));

  // A changed file goes again as a single entry, and a ping keeps the session alive.
  write_file(local() / "sub/deeper/big.dat", random_bytes(3 * 1048576 + 17, 3));
  Gen_Info big;
  for (auto& e : entries)
    if (e.entry.name == u"sub/deeper/big.dat") big = e;
  EXPECT_EQ(client->sync(big), Entry_Result{});
  EXPECT_EQ(read_file(remote() / "sub/deeper/big.dat"), read_file(local() / "sub/deeper/big.dat"));
  Gen_Info ping;
  ping.type = Gen_Type::ping;
  EXPECT_EQ(client->sync(ping), Entry_Result{});
}

TEST_F(Client_Ex_Test, ListsAndPullsATree) {
  start_both();
  make_tree(remote());
  auto client = make_client();
  ASSERT_TRUE(client->open());

  std::uint32_t reason = 99;
  std::vector<libquarn::Directory_Entry> listed;
  ASSERT_TRUE(client->list_dir(u"", true, false, reason, listed));
  EXPECT_EQ(reason, 0u);
  std::map<std::string, std::int32_t> names;
  for (auto& e : listed) names[orvik::utf16_to_utf8(e.name)] = e.type;
  EXPECT_EQ(names.size(), snapshot(remote()).size());  // links included
  EXPECT_EQ(names["sub/deeper"], libquarn::FT_DIRECTORY);
  EXPECT_EQ(names["sub/deeper/c.dat"], libquarn::FT_REGULAR_FILE);
  EXPECT_EQ(names["link_to_a"], libquarn::FT_SYMLINK);

  std::vector<Gen_Info> wanted;
  for (auto& e : listed) {
    Gen_Info g;
    g.entry = e;
    g.type = libquarn::ft_to_gt(e.type);
    wanted.push_back(g);
  }
  ASSERT_TRUE(client->pull_range(wanted, 0, std::int64_t(wanted.size())));
  EXPECT_TRUE(client->failures().empty());
  EXPECT_EQ(snapshot(local()), without_links(snapshot(remote())));

  // Status of remote items, batch and single, named by local relative paths.
  std::vector<libquarn::Symlink_Status_Entry> st;
  ASSERT_TRUE(client->symlink_status({"sub/b.txt", "missing.txt", "sub"}, st));
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(st[0].type, 1);
  EXPECT_EQ(st[0].size, 5000u);
  EXPECT_EQ(st[1].failure_code, std::uint32_t(Failure_Code::path_not_found));
  EXPECT_EQ(st[2].type, 2);
  EXPECT_FALSE(client->symlink_status(std::vector<std::string>{}, st));  // refused before anything is sent
  libquarn::Symlink_Status_Entry one;
  ASSERT_TRUE(client->symlink_status("sub/deeper/c.dat", one));
  EXPECT_EQ(one.size, 300000u);

  // A listing of a missing folder is refused with a reason; the session goes on.
  listed.clear();
  ASSERT_TRUE(client->list_dir(u"nowhere", false, false, reason, listed));
  EXPECT_NE(reason, 0u);
  EXPECT_EQ(client->sync(entry_named("a.txt")), Entry_Result{});
}

TEST_F(Client_Ex_Test, RangesCollectTheFailuresOfBothSides) {
  start_both();
  write_file(local() / "good.txt", "good");
  write_file(remote() / "there.txt", "there");
  auto client = make_client();
  ASSERT_TRUE(client->open());

  // Push: one that goes, one missing on this side (a source failure), then another that goes.
  write_file(local() / "also.txt", "also");
  std::vector<Gen_Info> push{entry_named("good.txt"), entry_named("gone.txt"), entry_named("also.txt")};
  for (auto& e : push) e.type = Gen_Type::create_file;
  ASSERT_TRUE(client->sync_range(push, 0, 3));
  auto items = client->failures();
  std::map<std::string, libquarn::Failure_Item> by_path;
  for (auto& f : items) by_path[f.path] = f;
  EXPECT_EQ(read_file(remote() / "good.txt"), "good");
  ASSERT_TRUE(by_path.count("gone.txt"));
  EXPECT_EQ(by_path["gone.txt"].role, Role::source);
  EXPECT_EQ(read_file(remote() / "also.txt"), "also");
  EXPECT_EQ(items.size(), 1u);
  EXPECT_TRUE(client->failures().empty());  // the list was handed out once

  // Pull: one that exists on the peer, one that does not (a failure on the peer's side, handed over
  // in the exchange); the single form gives the last failure.
  std::vector<Gen_Info> pull{entry_named("there.txt"), entry_named("not_there.txt")};
  ASSERT_TRUE(client->pull_range(pull, 0, 2));
  EXPECT_EQ(read_file(local() / "there.txt"), "there");
  items = client->failures();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].path, "not_there.txt");
  EXPECT_EQ(items[0].role, Role::target);
  EXPECT_NE(items[0].code, Failure_Code::no_failure);
  Entry_Result r = client->pull(entry_named("not_there.txt"));
  EXPECT_NE(r.code, Failure_Code::no_failure);
  EXPECT_NE(r.code, Failure_Code::network_error);
  EXPECT_EQ(client->pull(entry_named("there.txt")), Entry_Result{});

  // A range beyond the list is refused before anything is sent; the session stays usable.
  test_support::Log_Capture cap;
  std::vector<Gen_Info> twelve(12, entry_named("good.txt"));
  EXPECT_FALSE(client->sync_range(twelve, 5, 10));
  EXPECT_TRUE(cap.contains(" offset + count(15) > entries.size()(12)"));
  EXPECT_FALSE(client->pull_range(twelve, -1, 1));
  EXPECT_TRUE(cap.contains(" offset < 0"));
  EXPECT_EQ(client->sync(entry_named("good.txt")), Entry_Result{});
}

// A folder sent alone is answered by the peer, as a file is: it is there once `sync` returns, and
// one the peer cannot make comes back as that failure: a file stands where its parent goes, or the
// peer (an unprivileged user) may not write the parent. The session goes on after either.
TEST_F(Client_Ex_Test, AFolderSentAloneIsAnsweredByThePeer) {
  if (!start_peer_as_nobody()) GTEST_SKIP() << "no unprivileged user to run the peer node as (setpriv as nobody)";
  write_file(remote() / "blocked", "a file where the folder's parent goes");
  stdfs::create_directories(remote() / "ro");  // root's: the peer may read, not write
  auto client = make_direct_client();
  ASSERT_TRUE(client->open());
  struct Case {
    const char* folder;
    Failure_Code code;
    std::uint64_t native;
  };
  const Case cases[] = {
      {"made", Failure_Code::no_failure, 0},
      {"made/below", Failure_Code::no_failure, 0},
      {"blocked/below", Failure_Code::open_failure, EXDEV},
      {"ro/below", Failure_Code::open_failure, EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    stdfs::create_directories(local() / c.folder);
    const Entry_Result r = client->sync(entry_named(c.folder, libquarn::FT_DIRECTORY));
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.native, c.native);
    if (c.code == Failure_Code::no_failure) {
      EXPECT_TRUE(stdfs::is_directory(remote() / c.folder));
    } else {
      EXPECT_EQ(r.role, Role::target);
      EXPECT_FALSE(stdfs::exists(remote() / c.folder));
    }
  }
  EXPECT_EQ(read_file(remote() / "blocked"), "a file where the folder's parent goes");
  EXPECT_TRUE(client->failures().empty());
  write_file(local() / "after.txt", "after");
  EXPECT_EQ(client->sync(entry_named("after.txt")), Entry_Result{});
  EXPECT_EQ(read_file(remote() / "after.txt"), "after");
}

TEST_F(Client_Ex_Test, HandshakeFaultsFailOpenCleanly) {
  struct Case {
    const char* script;
    const char* log;
  };
  const Case cases[] = {
      {"reject", "Server reject to sync"},
      {"wrong-reply", "Receive invalid message type: ping"},
      {"bad-checksum", ""},
      {"bad-separator", "Invalid peer separator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    start_peer({"--script", c.script});
    test_support::Log_Capture cap;
    auto client = make_direct_client();
    EXPECT_FALSE(client->open());
    EXPECT_TRUE(cap.contains(c.log));
    peer_.stop();
  }
  // A rejection through the relay is the same.
  start_peer({"--script", "reject"});
  start_relay();
  test_support::Log_Capture cap;
  EXPECT_FALSE(make_client()->open());
  EXPECT_TRUE(cap.contains("Server reject to sync"));
}

TEST_F(Client_Ex_Test, OpenRefusesBadLocalSettingsBeforeConnecting) {
  start_peer();
  test_support::Log_Capture cap;
  // A local root that is a regular file.
  write_file(base_ / "plain", "x");
  Client_Ex on_file("127.0.0.1", peer_.port(), orvik::utf8_to_utf16((base_ / "plain").string()));
  EXPECT_FALSE(on_file.open());
  EXPECT_TRUE(cap.contains(" must be directory"));
  EXPECT_EQ(on_file.peer_os_type(), libquarn::OS_Type::unknown);
  // A relay user name that is not UTF-8 fails the connect, nothing thrown.
  auto bad_user = make_direct_client();
  bad_user->set_proxy_user("bad\xff\xfe");
  EXPECT_FALSE(bad_user->open());
  EXPECT_TRUE(cap.contains("Failed to connect"));
  // A missing local root is accepted; what cannot be written there fails on this side alone.
  write_file(remote() / "x.txt", "x");
  Client_Ex fresh("127.0.0.1", peer_.port(), orvik::utf8_to_utf16((base_ / "new_root").string()));
  ASSERT_TRUE(fresh.open());
  EXPECT_EQ(fresh.peer_os_type(), libquarn::OS_Type::linux);
  Entry_Result r = fresh.pull(entry_named("x.txt"));
  EXPECT_EQ(r.role, Role::source);
  EXPECT_NE(r.code, Failure_Code::network_error);
  EXPECT_NE(r.code, Failure_Code::no_failure);
}

TEST_F(Client_Ex_Test, PullRefusesAnEntryOutsideTheRoot) {
  start_peer({"--script", "dotdot-pull"});
  stdfs::create_directories(local() / "inner");
  for (const char* asked : {"x", "../x"}) {
    SCOPED_TRACE(asked);
    Client_Ex client("127.0.0.1", peer_.port(), orvik::utf8_to_utf16((local() / "inner").string()));
    client.set_socket_timeout(10);
    ASSERT_TRUE(client.open());
    Entry_Result r = client.pull(entry_named(asked));
    EXPECT_NE(r.code, Failure_Code::no_failure);
    EXPECT_NE(r.code, Failure_Code::network_error);
    EXPECT_FALSE(stdfs::exists(local() / "x"));
  }
}

TEST_F(Client_Ex_Test, DisconnectFromAnotherThreadBreaksATransferOff) {
  start_both();
  write_file(local() / "huge.bin", random_bytes(48 * 1048576, 4));
  auto client = make_client();
  std::promise<void> disconnected;
  auto done = disconnected.get_future();
  std::thread breaker;
  bool fired = false;
  ASSERT_TRUE(client->open([&](const std::u16string&, std::uint64_t, std::uint64_t, bool finished) {
    if (finished || fired) return;
    fired = true;
    // Another thread breaks the session off while this one is inside the file.
    breaker = std::thread([&] {
      client->disconnect();
      disconnected.set_value();
    });
    done.wait();
  }));
  Gen_Info huge = entry_named("huge.bin");
  huge.type = Gen_Type::create_file;
  huge.entry.size = 48 * 1048576;
  test_support::Log_Capture cap;
  Entry_Result r = client->sync(huge);
  if (breaker.joinable()) breaker.join();
  EXPECT_TRUE(fired);
  EXPECT_EQ(r, (Entry_Result{Role::source, Failure_Code::network_error, 0}));
  EXPECT_TRUE(cap.contains("Failed to send entry"));
  // The session stays broken; a new open makes a new one.
  EXPECT_EQ(client->sync(entry_named("huge.bin")).code, Failure_Code::network_error);
  ASSERT_TRUE(client->open());
  write_file(local() / "small.txt", "small");
  EXPECT_EQ(client->sync(entry_named("small.txt")), Entry_Result{});
}

// A '\\' is an ordinary character in a local name: to a peer that splits at '/', "a\\b.txt" travels
// as one name beside a real "a/b.txt", and the status question asks about it, not about the other.
TEST_F(Client_Ex_Test, BackslashInALocalNameStaysPartOfTheName) {
  start_peer();
  write_file(local() / "a\\b.txt", "backslash");
  write_file(local() / "a" / "b.txt", "real");
  auto client = make_direct_client();
  ASSERT_TRUE(client->open());
  auto entries = walk(local());
  ASSERT_EQ(entries.size(), 3u);
  ASSERT_TRUE(client->sync_range(entries, 0, std::int64_t(entries.size())));
  EXPECT_TRUE(client->failures().empty());
  EXPECT_EQ(read_file(remote() / "a\\b.txt"), "backslash");
  EXPECT_EQ(read_file(remote() / "a" / "b.txt"), "real");
  EXPECT_EQ(snapshot(remote()), snapshot(local()));

  std::vector<libquarn::Symlink_Status_Entry> st;
  ASSERT_TRUE(client->symlink_status({"a\\b.txt", "a/b.txt"}, st));
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].size, 9u);
  EXPECT_EQ(st[1].size, 4u);
}

// As an unprivileged peer: a delta to a read-only copy of the peer's own is written (the owner's
// write bit lifted for it) and the copy stays read-only; a copy the peer may not write fails as a
// whole and keeps its content and its time, so the next check does not take it for current.
TEST_F(Client_Ex_Test, DeltasToAnUnprivilegedPeerKeepPermissionsAndFailWhole) {
  if (!start_peer_as_nobody()) GTEST_SKIP() << "no unprivileged user to run the peer node as (setpriv as nobody)";
  const std::string old_copy = random_bytes(300000, 6);
  const std::string changed = old_copy.substr(0, 65536) + random_bytes(250000, 7);
  const timespec old_time[2] = {{1300000000, 0}, {1300000000, 0}};
  for (const char* name : {"ro.bin", "locked.bin"}) {
    write_file(remote() / name, old_copy);
    ASSERT_EQ(::utimensat(AT_FDCWD, (remote() / name).c_str(), old_time, 0), 0);
    write_file(local() / name, changed);
  }
  ASSERT_EQ(::chown((remote() / "ro.bin").c_str(), NOBODY, NOBODY), 0);
  ASSERT_EQ(::chmod((remote() / "ro.bin").c_str(), 0444), 0);  // the peer's own, read-only
  ASSERT_EQ(::chmod((remote() / "locked.bin").c_str(), 0644), 0);  // root's: the peer may read, not write
  ASSERT_EQ(::chmod((local() / "ro.bin").c_str(), 0444), 0);

  auto client = make_direct_client();
  ASSERT_TRUE(client->open());
  EXPECT_EQ(client->sync(update_of("ro.bin")), Entry_Result{});
  EXPECT_TRUE(read_file(remote() / "ro.bin") == changed);
  struct stat st {};
  ASSERT_EQ(::stat((remote() / "ro.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_NE(st.st_mtim.tv_sec, 1300000000);

  EXPECT_EQ(client->sync(update_of("locked.bin")), (Entry_Result{Role::target, Failure_Code::open_failure, EACCES}));
  EXPECT_TRUE(read_file(remote() / "locked.bin") == old_copy);
  ASSERT_EQ(::stat((remote() / "locked.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1300000000);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(remote()), stdfs::directory_iterator()), 2);
}

// A read-only copy keeps its mode while its delta is on the way: a peer killed then leaves it as it
// was, read-only and unchanged.
TEST_F(Client_Ex_Test, AReadOnlyCopyKeepsItsModeWhileItsDeltaIsOnTheWay) {
  if (!start_peer_as_nobody()) GTEST_SKIP() << "no unprivileged user to run the peer node as (setpriv as nobody)";
  constexpr std::uint64_t TAIL = 64 * 1048576;
  const std::string old_copy = random_bytes(200000, 8);
  write_file(remote() / "ro.bin", old_copy);
  ASSERT_EQ(::chown((remote() / "ro.bin").c_str(), NOBODY, NOBODY), 0);
  ASSERT_EQ(::chmod((remote() / "ro.bin").c_str(), 0444), 0);
  write_file(local() / "ro.bin", old_copy.substr(0, 65536) + std::string(TAIL, 'z'));

  auto client = make_direct_client();
  mode_t while_on_the_way = 0;
  bool killed = false;
  ASSERT_TRUE(client->open([&](const std::u16string&, std::uint64_t done, std::uint64_t, bool finished) {
    // Far more has gone out than the sockets hold: the peer is taking the new data in.
    if (finished || killed || done < 65536 + TAIL * 3 / 4) return;
    struct stat st {};
    if (::stat((remote() / "ro.bin").c_str(), &st) == 0) while_on_the_way = st.st_mode & 07777;
    peer_.stop();
    killed = true;
  }));
  EXPECT_EQ(client->sync(update_of("ro.bin")).code, Failure_Code::network_error);
  ASSERT_TRUE(killed);
  EXPECT_EQ(while_on_the_way, 0444u);
  struct stat st {};
  ASSERT_EQ(::stat((remote() / "ro.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_TRUE(read_file(remote() / "ro.bin") == old_copy);
}

// As an unprivileged peer: a delta into a writable file in a folder that may not be written waits in
// another folder (the root, or the system's temporary folder when the root may not be written
// either, here on another file system) and arrives; a new file in that folder still fails.
TEST_F(Client_Ex_Test, DeltasIntoWritableFilesOfReadOnlyFoldersArrive) {
  // The system's temporary folder on a file system of its own where there is one, so the staged bytes
  // cross file systems on their way into the copy.
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string saved_tmpdir = tmpdir ? tmpdir : "";
  if (stdfs::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
  const bool started = start_peer_as_nobody();
  if (tmpdir)
    ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  if (!started) GTEST_SKIP() << "no unprivileged user to run the peer node as (setpriv as nobody)";
  const std::string old_copy = random_bytes(300000, 9);
  const std::string changed = old_copy.substr(0, 65536) + random_bytes(250000, 10);
  for (const char* name : {"ro/a.bin", "ro/b.bin"}) {
    write_file(remote() / name, old_copy);
    ASSERT_EQ(::chown((remote() / name).c_str(), NOBODY, NOBODY), 0);
    write_file(local() / name, changed);
  }
  write_file(local() / "ro" / "new.bin", changed);
  ASSERT_EQ(::chown((remote() / "ro").c_str(), NOBODY, NOBODY), 0);
  ASSERT_EQ(::chmod((remote() / "ro").c_str(), 0555), 0);

  auto client = make_direct_client();
  ASSERT_TRUE(client->open());
  EXPECT_EQ(client->sync(update_of("ro/a.bin")), Entry_Result{});
  EXPECT_TRUE(read_file(remote() / "ro/a.bin") == changed);
  ASSERT_EQ(::chmod(remote().c_str(), 0555), 0);
  EXPECT_EQ(client->sync(update_of("ro/b.bin")), Entry_Result{});
  EXPECT_TRUE(read_file(remote() / "ro/b.bin") == changed);
  ASSERT_EQ(::chmod(remote().c_str(), 0755), 0);
  EXPECT_EQ(client->sync(update_of("ro/new.bin")), (Entry_Result{Role::target, Failure_Code::open_failure, EACCES}));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(remote() / "ro"), stdfs::directory_iterator()), 2);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(remote()), stdfs::directory_iterator()), 1);
}

// Runs the call on another thread and gives up (breaking the session off) after a generous bound,
// so a hang shows as a failure rather than a stuck test.
template <typename F>
auto bounded(Client_Ex& client, F f) {
  auto fut = std::async(std::launch::async, f);
  bool in_time = fut.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!in_time) client.disconnect();
  EXPECT_TRUE(in_time) << "the session did not end within its time-out";
  return fut.get();
}

TEST_F(Client_Ex_Test, RelayDyingMidFileFailsTheSession) {
  start_both();
  write_file(local() / "huge.bin", random_bytes(48 * 1048576, 5));
  auto client = make_client(3);
  bool killed = false;
  ASSERT_TRUE(client->open([&](const std::u16string&, std::uint64_t, std::uint64_t, bool finished) {
    if (finished || killed) return;
    killed = true;
    relay_.stop();  // the relay process exits; its sockets close under the session
  }));
  Gen_Info huge = entry_named("huge.bin");
  huge.type = Gen_Type::create_file;
  Entry_Result r = bounded(*client, [&] { return client->sync(huge); });
  EXPECT_TRUE(killed);
  EXPECT_EQ(r.code, Failure_Code::network_error);
}

TEST_F(Client_Ex_Test, PeerClosingMidSessionAndStalledRelayEndWithinTheTimeOut) {
  // The peer breaks off after a few kilobytes of its answers.
  start_peer({"--script", "close-after", "--bytes", "2000"});
  start_relay();
  make_tree(remote());
  auto client = make_client(3);
  ASSERT_TRUE(client->open());
  std::vector<Gen_Info> wanted{entry_named("a.txt"), entry_named("sub/deeper/c.dat")};
  EXPECT_FALSE(bounded(*client, [&] { return client->pull_range(wanted, 0, 2); }));

  // A relay that takes the channel and never answers: the handshake times out.
  relay_.stop();
  start_relay({"--fault", "stall"});
  auto stalled = make_client(1);
  test_support::Log_Capture cap;
  EXPECT_FALSE(bounded(*stalled, [&] { return stalled->open(); }));
}

}  // namespace
