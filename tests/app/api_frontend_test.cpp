// The front-end API end to end: the client executable connected to the front-end double, its
// manager link to the management-server double.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "app_test_util.h"
#include "error_manager.h"
#include "frontend_double.h"
#include "manager_session_double.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

template <typename F>
bool wait_for(F f, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

MigrateInstance make_instance(std::int32_t id, const std::string& desk, InstanceStatus status, const std::string& src) {
  MigrateInstance m;
  m.set_instance_id(id);
  m.set_name("inst" + std::to_string(id));
  m.set_client_dst(desk);
  m.set_status(status);
  m.add_sync_dirs_src(src);
  m.add_sync_dirs_dst("C:\\dst\\");
  return m;
}

class Frontend_Api : public ::testing::Test {
protected:
  void SetUp() override {
    src = fs::path(dir / "src/");
    fs::create_directories(src / "sub");
    app_test::spit(src / "sub/a.txt", "a");
    test_doubles::Manager_Rules rules;
    *rules.instances.add_instances() = make_instance(1, "desk-A", INSTANCE_FINISH, src.string());
    add_instances(rules);
    manager = std::make_unique<test_doubles::Manager_Session_Double>(rules);
    ASSERT_TRUE(directory.start());
    ASSERT_TRUE(manager->start());
    directory.redirect_to(manager->address());
    manager->redirect_to(manager->address());
    auto& core = manager->core();
    core.set_responder(Create_Instance_Request, [](const Message& req, Message& reply) {
      reply = test_doubles::Manager_Double::make_reply(req, true);
      reply.mutable_response()->mutable_create_instance()->set_instance_id(77);
      return true;
    });
    core.set_responder(Get_Clients_Request, [](const Message& req, Message& reply) {
      reply = test_doubles::Manager_Double::make_reply(req, true);
      auto* c = reply.mutable_response()->mutable_clients()->add_clients();
      c->set_host_name("desk-A");
      return true;
    });
    core.set_responder(Rename_Request, [](const Message& req, Message& reply) {  // rename: refused
      reply = test_doubles::Manager_Double::make_reply(req, false);
      reply.mutable_response()->set_error_describe("name taken \xff");
      return true;
    });
    config = "[main]\nmanagerAddress=" + directory.address() +
             "\nshuffleManagerAddress=0\nusePrivateLine=0\nloginTimeout=3\n[log]\nmaxServerity=D\n[job]\ndbDir=" +
             (dir / "db/") + "\n";
  }

  // More instances for the manager's list.
  virtual void add_instances(test_doubles::Manager_Rules&) {}

  void start_client() {
    ASSERT_TRUE(client.start(VANTOREL_BIN_DIR, (dir / "run"), fe.port(), config));
    ASSERT_TRUE(fe.wait_connected(10s)) << client.log();
  }

  json ask(const std::string& func, const json& params, std::chrono::milliseconds limit = 60s) {
    auto r = fe.request(func, params, limit);
    EXPECT_TRUE(r.has_value()) << func << " got no reply";
    return r.value_or(json());
  }

  void register_user() {
    json r = ask("register", {{"username", "alice"}, {"serverList", {{{"serverName", "pc,desk-A"}}}}}, 20s);
    ASSERT_EQ(r.value("retcode", ""), "0000") << client.log();
  }

  // The front-end request that expects no reply: a following request is answered, this one not.
  void expect_no_reply_for(const std::string& id) {
    ASSERT_EQ(ask("getHomeDir", json::object()).value("retcode", ""), "0000");
    EXPECT_FALSE(fe.wait_reply(id, 50ms).has_value());
  }

  app_test::Temp_Dir dir;
  fs::path src;
  test_doubles::Manager_Session_Double directory;
  std::unique_ptr<test_doubles::Manager_Session_Double> manager;
  test_doubles::Frontend_Double fe;
  test_doubles::Vantorel_Process client;
  std::string config;
};

TEST_F(Frontend_Api, LinkDownGateAndLocalRequests) {
  start_client();
  struct Case {
    const char* func;
    json params;
    const char* retcode;
  };
  const json file_req = {{"instanceId", 1}, {"fileId", 5}};
  const Case cases[] = {
      {"getHostnameDst", json::object(), "0100"},
      {"getInstanceList", json::object(), "0100"},
      {"getDstDir", {{"path", "/"}, {"hostId", "desk-A"}}, "0100"},
      {"createSync", {{"dstId", "desk-A"}, {"srcDir", "/tmp/x/"}, {"dstDir", "C:\\d\\"}}, "0100"},
      {"stopSync", file_req, "0100"},
      {"startSync", file_req, "0100"},
      {"deleteInstance", {{"instanceId", 1}}, "0100"},
      {"mkDir", {{"dstId", "d"}, {"path", "p"}}, "0100"},
      {"deletePath", {{"dstId", "d"}, {"path", "p"}}, "0100"},
      {"rename", {{"dstId", "d"}, {"oldPath", "a"}, {"newPath", "b"}}, "0100"},
      {"batchOperation", {{"type", "start"}}, "0100"},
      {"updateCloudDesktop", {{"username", "alice"}}, "0100"},
      {"uploadLog", json::object(), "0100"},
      {"getErrorFiles", {{"instanceId", 1}, {"pageIndex", 1}, {"itemsPerPage", 10}}, "0100"},
      {"setMaxRunningJobs", {{"maxRunningJobs", 2}}, "0100"},
      {"settings", {{"followDelete", true}}, "0100"},
      {"getInstanceFiles", {{"instanceId", 1}, {"pageIndex", 1}, {"itemsPerPage", 10}}, "0100"},
      {"getInstanceFile", {{"instanceId", 1}, {"fileId", 1}}, "0100"},
      {"getHostnameSrc", json::object(), "0000"},
      {"getHomeDir", json::object(), "0000"},
      {"getMaxRunningJobs", json::object(), "0000"},
      {"getSrcDir", {{"path", src.string()}}, "0000"},
      // Real-time checks run before the gate.
      {"createSync", {{"dstId", "d"}, {"srcDir", "/tmp/x/"}, {"dstDir", "C:\\d\\"}, {"realtime", true}, {"pullMode", true}},
       nullptr},
  };
  for (const auto& c : cases) {
    json r = ask(c.func, c.params);
    std::string expected = c.retcode ? c.retcode : get_errmsg(7);
    EXPECT_EQ(r.value("retcode", ""), expected) << c.func << " " << r.dump();
  }
  json home = ask("getHomeDir", nullptr);
  EXPECT_EQ(home["params"], json({{"home", ""}}));
  json dirs = ask("getSrcDir", {{"path", src.string()}});
  ASSERT_TRUE(dirs["params"]["dirList"].is_array());
  EXPECT_EQ(dirs["params"]["dirList"][0]["path"], "sub/");
  json jobs = ask("getMaxRunningJobs", json::object());
  EXPECT_TRUE(jobs["params"]["maxRunningJobs"].is_number_integer());
  // No notices before "register".
  EXPECT_TRUE(fe.notices().empty());
}

TEST_F(Frontend_Api, MalformedOversizedAndFragmentedMessages) {
  start_client();
  fe.send_text("this is not json");
  fe.send_text("[1, 2]");
  fe.send_text(R"({"funcName": "noSuchThing", "id": "u1"})");
  fe.send_text(R"({"funcName": "getHomeDir", "id": 7})");
  fe.send_text(R"({"funcName": "exit", "id": "e1", "params": {}})");  // no "return": no logout
  fe.send_text(R"({"funcName": "createSync", "id": "m1", "params": {"dstId": "d", "dstDir": "C:\\d\\"}})");
  expect_no_reply_for("u1");
  EXPECT_FALSE(fe.wait_reply("e1", 10ms).has_value());
  EXPECT_FALSE(fe.wait_reply("m1", 10ms).has_value());
  // A key missing or of the wrong type is named in the log, with the request it was read for.
  EXPECT_TRUE(wait_for([&] { return client.log().find(R"(but is null, key "srcDir" of request "createSync")") != std::string::npos; }, 10s));
  EXPECT_NE(client.log().find(R"(type must be number, but is null, key "return" of request "exit")"), std::string::npos);

  // Comments are accepted.
  fe.send_text("/* c */ {\"funcName\": \"getHomeDir\", // line\n \"id\": \"c1\"}");
  EXPECT_TRUE(fe.wait_reply("c1", 60s).has_value());

  // A request in three frames, one far above the receive buffer, is put together again.
  std::string pad(300'000, ' ');
  fe.send_fragments({R"({"funcName": "getHostnameSrc", )", pad, R"("id": "f1"})"});
  auto f = fe.wait_reply("f1", 60s);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->value("retcode", ""), "0000");

  // Beyond the bound: one error reply, and the link keeps working.
  fe.take_other();
  fe.send_text(R"({"funcName": "getHomeDir", "id": "big", "pad": ")" + std::string(5 * 1024 * 1024, 'x') + "\"}");
  ASSERT_EQ(ask("getHomeDir", json::object()).value("retcode", ""), "0000");
  EXPECT_FALSE(fe.wait_reply("big", 10ms).has_value());
  auto other = fe.take_other();
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].value("retcode", ""), "0001");
  EXPECT_EQ(other[0]["params"].value("error", ""), "request too large");
  std::string log = client.log();
  EXPECT_NE(log.find("Invalid json"), std::string::npos);
  EXPECT_NE(log.find("Exception catch "), std::string::npos);
  EXPECT_NE(log.find("Request too large"), std::string::npos);
}

TEST_F(Frontend_Api, RegisteredRequestsAgainstTheManager) {
  start_client();
  register_user();

  // Manager-backed requests: the manager's answer becomes the reply.
  json clients = ask("getHostnameDst", json::object());
  EXPECT_EQ(clients["retcode"], "0000");
  EXPECT_EQ(clients["params"], json({{"hostname", {"desk-A"}}}));
  EXPECT_EQ(ask("mkDir", {{"dstId", "desk-A"}, {"path", "C:\\n\\"}})["retcode"], "0000");
  // A refused rename carries the manager's description, made valid UTF-8.
  EXPECT_EQ(ask("rename", {{"dstId", "desk-A"}, {"oldPath", "a"}, {"newPath", "b"}})["retcode"], "name taken \xEF\xBF\xBD");
  EXPECT_EQ(ask("batchOperation", {{"type", "Start"}})["retcode"], "0001");
  EXPECT_EQ(ask("batchOperation", {{"type", "stop"}, {"ids", {1}}})["retcode"], "0000");
  EXPECT_EQ(ask("uploadLog", json::object())["retcode"], "0000");
  EXPECT_EQ(ask("settings", {{"followDelete", true}})["retcode"], "0000");
  // A worker count outside 1..64 changes nothing; 2^32 + 2 is not cut to 2.
  const auto workers = ask("getMaxRunningJobs", json::object())["params"]["maxRunningJobs"];
  for (const json& n : {json(0), json(65), json(2000), json(2147483647), json(4294967298LL), json(-1)}) {
    EXPECT_EQ(ask("setMaxRunningJobs", {{"maxRunningJobs", n}})["retcode"], "0001") << n;
    EXPECT_EQ(ask("getMaxRunningJobs", json::object())["params"]["maxRunningJobs"], workers) << n;
  }
  EXPECT_EQ(ask("setMaxRunningJobs", {{"maxRunningJobs", 3}})["retcode"], "0000");
  EXPECT_EQ(ask("getMaxRunningJobs", json::object())["params"]["maxRunningJobs"], 3);

  // The instance list from the reload, with its local totals.
  json list = ask("getInstanceList", nullptr);
  ASSERT_EQ(list["retcode"], "0000") << list.dump();
  ASSERT_EQ(list["params"]["instanceList"].size(), 1u);
  json inst = list["params"]["instanceList"][0];
  EXPECT_EQ(inst["id"], 1);
  EXPECT_EQ(inst["totalFiles"], 0);
  EXPECT_EQ(inst["permitDeletePath"], true);
  json page = ask("getInstanceFiles", {{"instanceId", 1}, {"pageIndex", 1}, {"itemsPerPage", 10}});
  EXPECT_EQ(page["retcode"], "0000");
  EXPECT_EQ(page["params"]["files"], json::array());
  EXPECT_EQ(ask("getInstanceFiles", {{"instanceId", 1}, {"pageIndex", 0}, {"itemsPerPage", 10}})["retcode"], "0001");
  EXPECT_EQ(ask("getInstanceFile", {{"instanceId", 1}, {"fileId", 99}})["retcode"], "0001");

  // One file of an instance without a job: nothing to stop, which is success.
  EXPECT_EQ(ask("stopSync", {{"instanceId", 1}, {"fileId", 5}})["retcode"], "0000");
  // Whole instances go through the manager.
  EXPECT_EQ(ask("stopSync", {{"instanceId", 1}, {"fileId", 0}})["retcode"].get<std::string>().size(), 4u);

  // A delete path outside the instance's folder is refused; nothing reaches the manager.
  fs::create_directories(dir / "elsewhere");
  const auto deletes_before = manager->count(Delete_Instance_Request);
  json refused = ask("deleteInstance", {{"instanceId", 1}, {"deletePath", (dir / "elsewhere")}});
  EXPECT_EQ(refused["retcode"], "0001");
  refused = ask("deleteInstance", {{"instanceId", 1}, {"deletePath", (src / "../elsewhere").string()}});
  EXPECT_EQ(refused["retcode"], "0001");
  EXPECT_TRUE(fs::exists(dir / "elsewhere"));
  EXPECT_EQ(manager->count(Delete_Instance_Request), deletes_before);
  // Inside the folder: the manager deletes the instance and the folder goes.
  json deleted = ask("deleteInstance", {{"instanceId", 1}, {"deletePath", (src / "sub").string()}});
  EXPECT_EQ(deleted["retcode"], "0000") << deleted.dump();
  for (int i = 0; i < 6000 && fs::exists(src / "sub"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(src / "sub"));
  EXPECT_TRUE(fs::exists(src));

  // createSync: the manager creates instance 77, which becomes a job.
  fs::create_directories(dir / "push");
  json created = ask("createSync", {{"dstId", "desk-A"}, {"srcDir", (dir / "push/")}, {"dstDir", "C:\\in\\"}});
  EXPECT_EQ(created["retcode"].get<std::string>().size(), 4u) << created.dump();
  EXPECT_EQ(manager->count(Create_Instance_Request), 1);
}

// Nesting, counts and page numbers a careless or hostile front-end may send.
TEST_F(Frontend_Api, HostileInputIsRefusedWithoutHarm) {
  start_client();
  register_user();
  fe.take_other();
  // 100,000 nested arrays: one error reply without an id, one error record, and the link goes on.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  fe.send_text(R"({"funcName": "batchOperation", "id": "deep", "params": {"type": "start", "ids": )" + deep + "}}");
  fe.send_text(R"({"funcName": "getInstanceFiles", "id": "deep2", "params": {"instanceId": 1, "pageIndex": 0, )"
               R"("itemsPerPage": 10, "x": )" + deep + "}}");
  ASSERT_EQ(ask("getHomeDir", json::object()).value("retcode", ""), "0000") << client.log();
  EXPECT_FALSE(fe.wait_reply("deep", 10ms).has_value());
  EXPECT_FALSE(fe.wait_reply("deep2", 10ms).has_value());
  auto other = fe.take_other();
  ASSERT_EQ(other.size(), 2u);
  for (const auto& o : other) {
    EXPECT_EQ(o.value("retcode", ""), "0001");
    EXPECT_EQ(o["params"].value("error", ""), "request nested too deeply");
  }
  EXPECT_EQ(manager->count(Batch_Operate_Request), 0);
  // 64 levels are read; 65 are not (the request object is the first level).
  auto nested = [](int arrays) {
    return R"({"funcName": "getHomeDir", "id": "n)" + std::to_string(arrays) + R"(", "params": {"x": )" +
           std::string(arrays, '[') + std::string(arrays, ']') + "}}";
  };
  fe.send_text(nested(62));
  fe.send_text(nested(63));
  auto n62 = fe.wait_reply("n62", 5s);
  ASSERT_TRUE(n62.has_value());
  EXPECT_EQ(n62->value("retcode", ""), "0000");
  ASSERT_EQ(ask("getHomeDir", json::object()).value("retcode", ""), "0000");
  EXPECT_FALSE(fe.wait_reply("n63", 10ms).has_value());
  EXPECT_EQ(fe.take_other().size(), 1u);
  const std::string log = client.log();
  EXPECT_NE(log.find("Request nested too deeply: more than 64 levels"), std::string::npos);

  // Page numbers at the edge of 64 bits: the next page never overflows.
  for (const json& page : {json(9223372036854775807LL), json(9223372036854775806LL), json(1)}) {
    json r = ask("getInstanceFiles", {{"instanceId", 1}, {"pageIndex", page}, {"itemsPerPage", 9223372036854775807LL}});
    ASSERT_EQ(r.value("retcode", ""), "0000") << r.dump();
    const json& p = r["params"]["paginator"];
    EXPECT_EQ(p["nextPage"], p["pages"]) << p.dump();
    EXPECT_GE(p["nextPage"].get<std::int64_t>(), 0);
  }
  EXPECT_TRUE(client.running());
}

// Deletes of local folders that the front-end asks for.
class Frontend_Delete_Guard : public Frontend_Api {
protected:
  void add_instances(test_doubles::Manager_Rules& rules) override {
    // A pull of a remote folder whose path also names a local folder.
    pulls = dir / "pulls";
    remote_like = dir / "remote_like";
    MigrateInstance pull = make_instance(2, "desk-A", INSTANCE_FINISH, pulls.string() + "/");
    pull.set_mode(PULL);
    pull.set_sync_dirs_dst(0, remote_like.string() + "/");
    *rules.instances.add_instances() = pull;
    // A push of the folder behind the user's documents link.
    docs_real = dir / "docs_real";
    *rules.instances.add_instances() = make_instance(3, "desk-A", INSTANCE_FINISH, docs_real.string() + "/");
    // A push of a folder that is a mount point.
    mounted = dir / "mnt";
    *rules.instances.add_instances() = make_instance(4, "desk-A", INSTANCE_FINISH, mounted.string() + "/");
  }

  fs::path pulls, remote_like, docs_real, mounted;
};

TEST_F(Frontend_Delete_Guard, PullFolderDocumentsByRealPathAndMountPoints) {
  app_test::spit(pulls / "remote_like/x.txt", "pulled");
  app_test::spit(pulls / "keep.txt", "mine");
  app_test::spit(remote_like / "y.txt", "not the pull's");
  app_test::spit(docs_real / "d.txt", "documents");
  fs::create_directories(dir / "home");
  fs::create_directory_symlink(docs_real, dir / "home/Documents");
  app_test::spit(dir / "run/cfg/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"" + (dir / "home/Documents") + "\"\n");
  fs::create_directories(mounted);
  fs::create_directories(src / "sub/inner");
  // Mounts are made in a mount namespace of this thread's own; the client started from it shares it.
  bool mounts = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                ::mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=1m") == 0 &&
                ::mount("tmpfs", (src / "sub/inner").c_str(), "tmpfs", 0, "size=1m") == 0;
  if (mounts) {
    app_test::spit(mounted / "m.txt", "on tmpfs");
    app_test::spit(src / "sub/inner/i.txt", "on tmpfs");
  } else {
    std::cerr << "No private mount namespace here (" << std::strerror(errno)
              << "): the mount-point cases are not exercised\n";
  }
  start_client();
  register_user();
  auto del = [&](int id, const fs::path& p) {
    return ask("deleteInstance", {{"instanceId", id}, {"deletePath", p.string()}}).value("retcode", "");
  };
  auto logged = [&](const std::string& text) {
    return wait_for([&] { return client.log().find(text) != std::string::npos; }, 10s);
  };

  // A pull's own folder is the one it writes into, not one named like its remote path.
  EXPECT_EQ(del(2, remote_like), "0001");
  EXPECT_EQ(app_test::slurp(remote_like / "y.txt"), "not the pull's");
  EXPECT_EQ(del(2, pulls / "remote_like"), "0000");
  EXPECT_TRUE(wait_for([&] { return !fs::exists(pulls / "remote_like"); }, 10s));
  EXPECT_EQ(app_test::slurp(pulls / "keep.txt"), "mine");

  // The documents folder is denied by its real path too.
  EXPECT_EQ(del(3, docs_real), "0001");
  EXPECT_EQ(app_test::slurp(docs_real / "d.txt"), "documents");

  if (mounts) {
    // A mounted file system is never emptied ...
    EXPECT_EQ(del(4, mounted), "0000");
    EXPECT_TRUE(logged(mounted.string() + "\" is a mount point, not remove")) << client.log();
    EXPECT_EQ(app_test::slurp(mounted / "m.txt"), "on tmpfs");
    // ... nor entered from the folder above it: the rest goes, the mount stays.
    app_test::spit(src / "sub/other.txt", "other");
    EXPECT_EQ(del(1, src / "sub"), "0000");
    EXPECT_TRUE(logged((src / "sub/inner").string() + "\" is on another file system, not remove")) << client.log();
    EXPECT_TRUE(wait_for([&] { return !fs::exists(src / "sub/other.txt"); }, 10s));
    EXPECT_FALSE(fs::exists(src / "sub/a.txt"));
    EXPECT_EQ(app_test::slurp(src / "sub/inner/i.txt"), "on tmpfs");
    client.kill_now();
    ::umount2((src / "sub/inner").c_str(), MNT_DETACH);
    ::umount2(mounted.c_str(), MNT_DETACH);
  }
}

// A removable drive that the desktop mounted under /run/media is listed as a drive and browses
// like one, while the rest of /run stays hidden.
TEST_F(Frontend_Api, DriveUnderRunMediaIsBrowsable) {
  // In a mount namespace of this thread's own: a fresh /run holding one block-device-like mount
  // (tmpfs keeps the source name it is given). The client started from this thread shares it.
  const std::string drive = "/run/media/tester/USB";
  bool mounted = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                 ::mount("tmpfs", "/run", "tmpfs", 0, "size=1m") == 0;
  if (mounted) {
    fs::create_directories(drive);
    fs::create_directories("/run/lock");
    mounted = ::mount("/dev/vantorel-test", drive.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  if (!mounted) GTEST_SKIP() << "no private mount namespace with tmpfs mounts here: " << std::strerror(errno);
  app_test::spit(drive + "/photo.jpg", "jpeg");
  fs::create_directories(drive + "/album");
  start_client();

  json root = ask("getSrcDir", {{"path", "root"}});
  bool listed = false;
  for (const auto& e : root["params"]["dirList"])
    if (e.value("path", "") == drive + "/") listed = e.value("type", "") == "drive";
  EXPECT_TRUE(listed) << root.dump();
  json on_drive = ask("getSrcDir", {{"path", drive + "/"}});
  std::set<std::string> names;
  for (const auto& e : on_drive["params"]["dirList"]) names.insert(e.value("path", ""));
  EXPECT_EQ(names, (std::set<std::string>{"photo.jpg", "album/"})) << on_drive.dump();
  // The rest of /run stays excluded.
  EXPECT_TRUE(ask("getSrcDir", {{"path", "/run/"}})["params"]["dirList"].is_null());
  client.kill_now();
  ::umount2(drive.c_str(), MNT_DETACH);
  ::umount2("/run", MNT_DETACH);
}

TEST_F(Frontend_Api, ExitWithReturnOneLogsOutAndKeepsRunning) {
  start_client();
  register_user();
  json r = ask("exit", {{"return", 1}});
  EXPECT_EQ(r["retcode"], "0000");
  EXPECT_EQ(ask("getInstanceList", nullptr)["retcode"], "0100");
  EXPECT_TRUE(client.running());
}

TEST_F(Frontend_Api, ExitWithReturnZeroEndsTheProcess) {
  start_client();
  register_user();
  std::string id = fe.next_id();
  fe.send_text(json({{"funcName", "exit"}, {"id", id}, {"params", {{"return", 0}}}}).dump());
  auto start = std::chrono::steady_clock::now();
  auto code = client.wait_exit(60s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_NE(client.log().find("Exit program"), std::string::npos);
}

TEST_F(Frontend_Api, DroppedConnectionIsMadeAgainAfterAboutTwoSeconds) {
  start_client();
  fe.drop();
  for (int i = 0; i < 6000 && fe.connected(); ++i) std::this_thread::sleep_for(10ms);
  auto dropped = std::chrono::steady_clock::now();
  ASSERT_TRUE(fe.wait_connected(10s));
  auto gap = std::chrono::steady_clock::now() - dropped;
  EXPECT_GE(gap, 1500ms);
  EXPECT_LT(gap, 5s);
  EXPECT_EQ(fe.connections(), 2);
  EXPECT_EQ(ask("getHomeDir", json::object())["retcode"], "0000");
}

TEST_F(Frontend_Api, NetworkCheckNoticesOnlyWhileRegistered) {
  start_client();
  register_user();
  // The first notice within the 10 s period, reporting the link up.
  for (int i = 0; i < 6000 && fe.notices().empty(); ++i) std::this_thread::sleep_for(10ms);
  auto notices = fe.notices();
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices[0].body, json({{"funcname", "networkCheck"}, {"retcode", "0000"}}));
  EXPECT_EQ(ask("exit", {{"return", 1}})["retcode"], "0000");
  fe.clear_notices();
  std::this_thread::sleep_for(10500ms);
  EXPECT_TRUE(fe.notices().empty());
}

}  // namespace
