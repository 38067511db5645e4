// Front-end requests on instances end to end: the client executable driven by the front-end
// double, its manager link to the management-server double, its sync sessions carried by the relay
// double to a peer node serving a folder of its own.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app_test_util.h"
#include "doubles/double_process.h"
#include "fuse_binding.h"
#include "loop_image.h"
#include "own_mount_namespace.h"
#include "error_manager.h"
#include "frontend_double.h"
#include "manager_session_double.h"

namespace {

namespace fs = std::filesystem;
namespace td = test_doubles;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* RELAY_KEY = "0123456789abcdef";

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string slurp(const fs::path& p) { return app_test::slurp(p.string()); }

template <typename F>
bool wait_until(F f, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// A folder on a network file system, when this machine has one mounted (empty otherwise).
[[maybe_unused]] std::string network_folder() {
  std::ifstream mounts("/proc/self/mounts");
  std::string source, target, type, rest;
  while (mounts >> source >> target >> type && std::getline(mounts, rest)) {
    if (type == "nfs" || type == "nfs4" || type == "cifs" || type == "smb3" || type == "9p" || type == "ceph")
      return target + "/";
  }
  return {};
}

class Api_Requests : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(desk());
    fs::create_directories(local());
  }

  void TearDown() override {
    client.kill_now();
    if (manager) manager->stop();
    directory.stop();
    relay.stop();
    peer.stop();
  }

  fs::path desk() const { return fs::path(dir.path()) / "desk"; }    // the peer node's folder
  fs::path local() const { return fs::path(dir.path()) / "local"; }  // this machine's folders
  fs::path db_dir() const { return fs::path(dir.path()) / "db"; }

  // Peer node, relay, manager (with the relay and `rules`), then the client, registered.
  void start_world(td::Manager_Rules rules, const std::string& job_extra = "") {
    ASSERT_TRUE(peer.start(td::Double_Process::built_double("peer_node"),
                           {"--root", desk().string(), "--timeout", "20", "--idle-timeout", "3600", "--log", "none"}));
    ASSERT_TRUE(relay.start(td::Double_Process::built_double("relay_double"),
                            {"--target", "127.0.0.1:" + std::to_string(peer.port()), "--key", hex(RELAY_KEY),
                             "--idle-timeout", "3600"}));
    rules.relay_port = relay.port();
    rules.relay_key = RELAY_KEY;
    refused = rules.refuse;
    manager = std::make_unique<td::Manager_Session_Double>(rules);
    ASSERT_TRUE(directory.start());
    ASSERT_TRUE(manager->start());
    directory.redirect_to(manager->address());
    manager->redirect_to(manager->address());
    {
      std::lock_guard l(mutex);
      listed = rules.instances;
    }
    install_responders();
    config = "[main]\nmanagerAddress=" + directory.address() +
             "\nshuffleManagerAddress=0\nusePrivateLine=0\nloginTimeout=5\n[log]\nmaxServerity=D\n"
             "[job]\nmaxRunningJobs=2\nnotifyProgressInterval=1\ndbDir=" +
             db_dir().string() + "/\n" + job_extra;
    ASSERT_NO_FATAL_FAILURE(start_client());
  }

  // The client, connected and registered (again, after a restart).
  void start_client() {
    const int before = fe.connections();
    ASSERT_TRUE(client.start(VANTOREL_BIN_DIR, dir / "run", fe.port(), config));
    ASSERT_TRUE(wait_until([&] { return fe.connections() > before && fe.connected(); }, 20s)) << client.log();
    ASSERT_NO_FATAL_FAILURE(register_user());
  }

  void register_user() {
    json r = ask("register", {{"username", "alice"}, {"serverList", {{{"serverName", "pc,desk-A"}}}}}, 30s);
    ASSERT_EQ(r.value("retcode", ""), "0000") << client.log();
  }

  // The manager as the real one behaves: a created instance is announced before the answer, a
  // deleted one is announced gone before the answer. Creations and start-syncs can be held back.
  void install_responders() {
    auto& core = manager->core();
    auto respond = [&](int type, td::Manager_Double::Responder r) {
      if (refused.count(type) == 0) core.set_responder(type, std::move(r));
    };
    respond(Create_Instance_Request, [this](const Message& req, Message& reply) {
      MigrateInstance inst = req.request().create_instance().instance();
      {
        std::lock_guard l(mutex);
        inst.set_instance_id(next_id++);
        if (hold_create) {
          held.push_back({req, inst.instance_id()});
          return false;
        }
      }
      reply = create_reply(req, inst);
      return true;
    });
    respond(Start_Sync_Request, [this](const Message& req, Message& reply) {
      {
        std::lock_guard l(mutex);
        if (hold_start_sync) return false;  // the job waits for an answer that never comes
      }
      reply = td::Manager_Double::make_reply(req, true);
      auto* sr = reply.mutable_response()->mutable_start_rsync();
      sr->set_enable_proxy(true);
      sr->mutable_proxy()->set_ip("127.0.0.1");
      sr->mutable_proxy()->set_port(relay.port());
      sr->mutable_proxy()->set_secret_key(RELAY_KEY);
      return true;
    });
    respond(Delete_Instance_Request, [this](const Message& req, Message& reply) {
      const std::int32_t id = req.request().delete_instance().instance_id();
      bool announce = false;
      {
        std::lock_guard l(mutex);
        announce = announce_deleted;
        auto* all = listed.mutable_instances();
        for (int i = 0; i < all->size(); ++i)
          if (all->Get(i).instance_id() == id) all->DeleteSubrange(i--, 1);
      }
      if (announce) manager->notify_delete({id});
      reply = td::Manager_Double::make_reply(req, true);
      return true;
    });
    if (lists_created)
      core.set_responder(Get_Instances_Request, [this](const Message& req, Message& reply) {
        reply = td::Manager_Double::make_reply(req, true);
        std::lock_guard l(mutex);
        *reply.mutable_response()->mutable_instances() = listed;
        return true;
      });
  }

  Message create_reply(const Message& req, MigrateInstance inst) {
    inst.set_status(INSTANCE_PENDING);
    {
      std::lock_guard l(mutex);
      *listed.add_instances() = inst;
    }
    if (announce_created) manager->notify_info(inst);
    Message reply = td::Manager_Double::make_reply(req, true);
    reply.mutable_response()->mutable_create_instance()->set_instance_id(inst.instance_id());
    return reply;
  }

  // Answers the creation held back at `index`.
  void release_create(std::size_t index) {
    std::pair<Message, std::int32_t> h;
    {
      std::lock_guard l(mutex);
      ASSERT_LT(index, held.size());
      h = held[index];
    }
    MigrateInstance inst = h.first.request().create_instance().instance();
    inst.set_instance_id(h.second);
    ASSERT_TRUE(manager->core().send(create_reply(h.first, inst)));
  }

  // Refuses the creation held back at `index` with `description`.
  void refuse_create(std::size_t index, const std::string& description) {
    Message req;
    {
      std::lock_guard l(mutex);
      ASSERT_LT(index, held.size());
      req = held[index].first;
    }
    Message reply = td::Manager_Double::make_reply(req, false);
    reply.mutable_response()->set_error_describe(description);
    ASSERT_TRUE(manager->core().send(reply));
  }

  json ask(const std::string& func, const json& params, std::chrono::milliseconds limit = 20s) {
    auto r = fe.request(func, params, limit);
    EXPECT_TRUE(r.has_value()) << func << " got no reply";
    return r.value_or(json::object());
  }

  std::string retcode(const std::string& func, const json& params) { return ask(func, params).value("retcode", ""); }

  // Whether the client reported `status` for the instance to the manager (at least `times` times).
  bool reported(std::int32_t id, InstanceStatus status, int times = 1) {
    int n = 0;
    for (const auto& m : manager->core().received())
      if (m.msg_type() == Set_Sync_Status_Request && m.request().set_sync().instance_id() == id &&
          m.request().set_sync().status() == status)
        ++n;
    return n >= times;
  }

  // Requests of `type` the manager got for the instance.
  int asked(MSG_TYPE type, std::int32_t id) {
    int n = 0;
    for (const auto& m : manager->core().received()) {
      if (m.msg_type() != type) continue;
      const auto& r = m.request();
      const std::int32_t of = type == Stop_Instance_Request    ? r.stop_instance().instance_id()
                              : type == Start_Instance_Request ? r.start_instance().instance_id()
                              : type == Delete_Instance_Request ? r.delete_instance().instance_id()
                              : type == Start_Sync_Request      ? r.start_rsync().instance_id()
                                                                : -1;
      if (of == id) ++n;
    }
    return n;
  }

  json page(std::int32_t id) {
    return ask("getInstanceFiles", {{"instanceId", id}, {"pageIndex", 1}, {"itemsPerPage", 50}});
  }

  // The file object of the page whose "src" ends with `name`.
  static json file_named(const json& files, const std::string& name) {
    for (const auto& f : files) {
      const std::string src = f.value("src", "");
      if (src.size() >= name.size() && src.compare(src.size() - name.size(), name.size(), name) == 0) return f;
    }
    return json();
  }

  fs::path find_db(std::int32_t id) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(db_dir(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->path().filename() == std::to_string(id) + ".db") return it->path();
    return {};
  }

  app_test::Temp_Dir dir;
  td::Double_Process peer;
  td::Double_Process relay;
  td::Manager_Session_Double directory;
  std::unique_ptr<td::Manager_Session_Double> manager;
  std::map<int, std::string> refused;
  td::Frontend_Double fe;
  td::Vantorel_Process client;

  std::mutex mutex;
  std::int32_t next_id = 77;
  bool hold_create = false;
  bool announce_created = true;  // false: the manager's list never shows what it created
  bool announce_deleted = true;  // false: no deletion notice comes
  bool lists_created = false;    // true: the instance list answered at a login holds what was created
  bool hold_start_sync = false;
  std::vector<std::pair<Message, std::int32_t>> held;
  bool skipped = false;  // a test run again in a mount namespace of its own could not have one
  GetInstancesResponse listed;  // what the manager has: the instances given, those created, less those deleted
  std::string config;
};

json create_params(const fs::path& src, bool realtime = false) {
  return {{"dstId", "desk-A"}, {"srcDir", src.string() + "/"}, {"dstDir", "C:\\in\\"}, {"realtime", realtime}};
}

TEST_F(Api_Requests, PushRunsToFinishAndShowsItsFilePages) {
  ASSERT_NO_FATAL_FAILURE(start_world({}));
  const fs::path src = local() / "push";
  app_test::spit(src / "a.txt", "alpha");
  app_test::spit(src / "sub/b.bin", std::string(70000, 'b'));

  ASSERT_EQ(retcode("createSync", create_params(src)), "0000") << client.log();
  ASSERT_TRUE(wait_until([&] { return reported(77, INSTANCE_FINISH); })) << client.log();
  EXPECT_EQ(slurp(desk() / "a.txt"), "alpha");
  EXPECT_EQ(slurp(desk() / "sub/b.bin"), std::string(70000, 'b'));

  json r = page(77);
  ASSERT_EQ(r["retcode"], "0000") << r.dump();
  const json& p = r["params"];
  const json a = file_named(p["files"], "a.txt");
  const json b = file_named(p["files"], "b.bin");
  ASSERT_TRUE(a.is_object()) << p.dump();
  ASSERT_TRUE(b.is_object()) << p.dump();
  EXPECT_EQ(a["status"], INSTANCE_FINISH);
  EXPECT_EQ(a["fileSize"], 5);
  EXPECT_EQ(b["status"], INSTANCE_FINISH);
  EXPECT_EQ(b["fileSize"], 70000);
  EXPECT_EQ(b["remainTime"], "00:00:00");
  EXPECT_EQ(p["finishFiles"], p["totalFiles"]);
  EXPECT_GE(p["totalFiles"].get<int>(), 2);
  EXPECT_EQ(p["paginator"]["items"], p["totalFiles"]);

  // A finished-only view and the single file agree with the page.
  json finished = ask("getInstanceFiles", {{"instanceId", 77}, {"pageIndex", 1}, {"itemsPerPage", 1}, {"status", {"FINISH"}}});
  EXPECT_EQ(finished["params"]["files"].size(), 1u);
  EXPECT_EQ(finished["params"]["totalFiles"], p["totalFiles"]);
  json pending = ask("getInstanceFiles", {{"instanceId", 77}, {"pageIndex", 1}, {"itemsPerPage", 10}, {"status", {"PENDING"}}});
  EXPECT_EQ(pending["params"]["files"], json::array());
  json one = ask("getInstanceFile", {{"instanceId", 77}, {"fileId", b["fileId"]}});
  ASSERT_EQ(one["retcode"], "0000");
  // "finishTime" is relative to the moment of the request ("1分钟前" from the next second on).
  json one_file = one["params"], page_file = b;
  EXPECT_TRUE(one_file["finishTime"] == "" || one_file["finishTime"] == "1分钟前") << one_file.dump();
  one_file.erase("finishTime");
  page_file.erase("finishTime");
  EXPECT_EQ(one_file, page_file);

  // The instance list shows the instance with its totals.
  json list = ask("getInstanceList", nullptr);
  bool listed = false;
  for (const auto& i : list["params"]["instanceList"])
    if (i["id"] == 77) {
      listed = true;
      EXPECT_EQ(i["totalFiles"], p["totalFiles"]);
      EXPECT_EQ(i["finishFiles"], p["finishFiles"]);
    }
  EXPECT_TRUE(listed) << list.dump();
}

TEST_F(Api_Requests, StopStartAndDeleteOfAnInstanceAndOfOneFile) {
  ASSERT_NO_FATAL_FAILURE(start_world({}));
  const fs::path src = local() / "push";
  app_test::spit(src / "a.txt", "alpha");
  app_test::spit(src / "c.txt", "gamma");
  {
    std::lock_guard l(mutex);
    hold_start_sync = true;  // the job stays running, waiting for the manager
  }
  ASSERT_EQ(retcode("createSync", create_params(src)), "0000") << client.log();
  ASSERT_TRUE(wait_until([&] { return asked(Start_Sync_Request, 77) > 0; }));
  auto file = [&](const std::string& name) { return file_named(page(77)["params"]["files"], name); };
  const json a = file("a.txt");
  const json c = file("c.txt");
  ASSERT_TRUE(a.is_object() && c.is_object());

  // The whole instance stops through the manager, and its job with it.
  EXPECT_EQ(retcode("stopSync", {{"instanceId", 77}, {"fileId", 0}}), "0000");
  EXPECT_EQ(asked(Stop_Instance_Request, 77), 1);
  EXPECT_TRUE(wait_until([&] { return reported(77, INSTANCE_STOP); }, 60s)) << client.log();
  EXPECT_EQ(file("c.txt")["status"], INSTANCE_STOP);
  // An unfiltered page counts the finished files as its total; a view of stopped ones counts them.
  json all = page(77)["params"];
  EXPECT_EQ(all["files"].size(), 2u);
  EXPECT_EQ(all["totalFiles"], all["finishFiles"]);
  EXPECT_EQ(all["totalFiles"], 0);
  json stopped = ask("getInstanceFiles", {{"instanceId", 77}, {"pageIndex", 1}, {"itemsPerPage", 10}, {"status", {"STOP"}}});
  EXPECT_EQ(stopped["params"]["totalFiles"], 2);
  {
    std::lock_guard l(mutex);
    hold_start_sync = false;
  }

  // One file is served locally, without the manager: stopping it, then starting it alone.
  EXPECT_EQ(retcode("stopSync", {{"instanceId", 77}, {"fileId", a["fileId"]}}), "0000");
  EXPECT_EQ(retcode("startSync", {{"instanceId", 77}, {"fileId", a["fileId"]}}), "0000");
  EXPECT_TRUE(wait_until([&] { return file("a.txt")["status"] == INSTANCE_FINISH; })) << client.log();
  EXPECT_EQ(slurp(desk() / "a.txt"), "alpha");
  EXPECT_FALSE(fs::exists(desk() / "c.txt"));
  EXPECT_EQ(file("c.txt")["status"], INSTANCE_STOP);
  EXPECT_EQ(asked(Stop_Instance_Request, 77), 1);
  EXPECT_EQ(asked(Start_Instance_Request, 77), 0);
  // That run ends stopped, as the other file still is.
  EXPECT_TRUE(wait_until([&] { return reported(77, INSTANCE_STOP, 2); }, 60s));

  // The whole instance starts through the manager and sends the rest.
  EXPECT_EQ(retcode("startSync", {{"instanceId", 77}, {"fileId", 0}}), "0000");
  EXPECT_EQ(asked(Start_Instance_Request, 77), 1);
  EXPECT_TRUE(wait_until([&] { return slurp(desk() / "c.txt") == "gamma"; })) << client.log();
  EXPECT_TRUE(wait_until([&] { return file("c.txt")["status"] == INSTANCE_FINISH; }));

  // One finished file: only its row goes; the path named with it is not used, even one outside
  // the instance's folder, and stays.
  app_test::spit(local() / "outside.txt", "outside");
  EXPECT_EQ(retcode("deleteInstance", {{"instanceId", 77}, {"fileId", a["fileId"]}, {"deletePath", (local() / "outside.txt").string()}}),
            "0000");
  EXPECT_EQ(retcode("getInstanceFile", {{"instanceId", 77}, {"fileId", a["fileId"]}}), "0001");
  EXPECT_TRUE(fs::exists(src / "a.txt"));
  EXPECT_EQ(slurp(local() / "outside.txt"), "outside");
  EXPECT_EQ(retcode("deleteInstance", {{"instanceId", 77}, {"fileId", 999}}), "0001");
  EXPECT_EQ(asked(Delete_Instance_Request, 77), 0);

  // The whole instance: the manager deletes it, its database and its folder go.
  ASSERT_FALSE(find_db(77).empty());
  EXPECT_EQ(retcode("deleteInstance", {{"instanceId", 77}, {"deletePath", src.string()}}), "0000");
  EXPECT_EQ(asked(Delete_Instance_Request, 77), 1);
  EXPECT_TRUE(wait_until([&] { return !fs::exists(src); }, 60s));
  EXPECT_TRUE(wait_until([&] { return find_db(77).empty(); }, 60s));
  EXPECT_TRUE(fs::exists(local()));
  // No job left: there is nothing to stop, which is success.
  EXPECT_EQ(retcode("stopSync", {{"instanceId", 77}, {"fileId", c["fileId"]}}), "0000");
}

MigrateInstance listed_instance(std::int32_t id, const std::string& desk, const std::string& src, bool realtime) {
  MigrateInstance m;
  m.set_instance_id(id);
  m.set_name("inst" + std::to_string(id));
  m.set_client_dst(desk);
  m.set_status(INSTANCE_FINISH);
  m.set_monitor_fs(realtime);
  m.add_sync_dirs_src(src);
  m.add_sync_dirs_dst("C:\\dst\\");
  return m;
}

// A real-time folder is one instance for a cloud desktop however its path is spelled: once it has
// one, the other spellings are refused as listed already, and only the first reaches the manager,
// which keeps the path as it was given. A folder below it is another folder.
TEST_F(Api_Requests, ARealtimeFolderIsOneInstanceHoweverItsPathIsSpelled) {
  ASSERT_NO_FATAL_FAILURE(start_world({}, "maxRealtimeJobs=4\n"));
  fs::create_directories(local() / "dir/sub");
  const std::string dir = (local() / "dir").string();
  const auto params = [](const std::string& src) {
    return json{{"dstId", "desk-A"}, {"srcDir", src}, {"dstDir", "C:\\d\\"}, {"realtime", true}};
  };
  ASSERT_EQ(retcode("createSync", params(dir + "/")), "0000");
  for (const std::string& spelling : {dir, dir + "//", dir + "/./sub/..//"})
    EXPECT_EQ(retcode("createSync", params(spelling)), get_errmsg(5)) << spelling;
  int created = 0;
  for (const auto& m : manager->core().received())
    if (m.msg_type() == Create_Instance_Request) {
      ++created;
      EXPECT_EQ(m.request().create_instance().instance().sync_dirs_src(0), dir + "/");
    }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(retcode("createSync", params(dir + "/sub")), "0000");
}

json realtime_params(const std::string& src, const std::string& desk = "desk-A") {
  return {{"dstId", desk}, {"srcDir", src}, {"dstDir", "C:\\d\\"}, {"realtime", true}};
}

// A real-time folder is taken from its check on: while its creation waits for the manager, and while
// the instance made is there, also where the manager's list does not show it (the manager here
// never announces what it creates). Asked again, one answer after the other or both at once, under
// another spelling, it is refused as listed without reaching the manager. A creation the manager
// refuses frees the folder; so does the instance's deletion.
TEST_F(Api_Requests, ARealtimeFolderIsTakenFromItsCheckUntilItsInstanceGoes) {
  announce_created = false;
  ASSERT_NO_FATAL_FAILURE(start_world({}, "maxRealtimeJobs=8\n"));
  for (const char* d : {"dir", "twice", "refused"}) fs::create_directories(local() / d);
  const std::string dir = (local() / "dir").string(), twice = (local() / "twice").string(),
                    refused = (local() / "refused").string();

  ASSERT_EQ(retcode("createSync", realtime_params(dir + "/")), "0000") << client.log();
  EXPECT_EQ(retcode("createSync", realtime_params(dir)), get_errmsg(5));
  EXPECT_EQ(manager->count(Create_Instance_Request), 1);

  {
    std::lock_guard l(mutex);
    hold_create = true;
  }
  const auto send = [&](const std::string& src) {
    const std::string id = fe.next_id();
    fe.send_text(json({{"funcName", "createSync"}, {"id", id}, {"params", realtime_params(src)}}).dump());
    return id;
  };
  const std::string first = send(twice + "/"), second = send(twice);
  auto r2 = fe.wait_reply(second, 20s);
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(r2->value("retcode", ""), get_errmsg(5));
  ASSERT_TRUE(wait_until([&] { return manager->count(Create_Instance_Request) == 2; }));
  release_create(0);
  auto r1 = fe.wait_reply(first, 20s);
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(r1->value("retcode", ""), "0000");
  EXPECT_EQ(retcode("createSync", realtime_params(twice + "//")), get_errmsg(5));

  const std::string third = send(refused);
  ASSERT_TRUE(wait_until([&] { return manager->count(Create_Instance_Request) == 3; }));
  refuse_create(1, "no room");
  auto r3 = fe.wait_reply(third, 20s);
  ASSERT_TRUE(r3.has_value());
  EXPECT_EQ(r3->value("retcode", ""), "no room");
  {
    std::lock_guard l(mutex);
    hold_create = false;
  }
  EXPECT_EQ(retcode("createSync", realtime_params(refused + "/")), "0000");
  EXPECT_EQ(manager->count(Create_Instance_Request), 4);

  EXPECT_EQ(retcode("deleteInstance", {{"instanceId", 77}}), "0000");
  EXPECT_EQ(retcode("createSync", realtime_params(dir)), "0000") << client.log();
  EXPECT_EQ(manager->count(Create_Instance_Request), 5);
}

// A real-time folder is told by what it is, looked at as its worker looks at it: a path through a
// link above it, or whose ".." the kernel takes through a link, names the folder it reaches, not the
// one it reads like; a link given as the folder itself is not a folder (the worker does not follow
// it, and an instance listed so fails saying so). A relative path, one where nothing is, a file and
// too long a path are refused at once, saying why. Push and pull instances and other cloud desktops
// may share the folder.
TEST_F(Api_Requests, ARealtimeFolderIsToldByWhatItIs) {
  const fs::path watched = local() / "watched", other = local() / "other";
  fs::create_directories(watched);
  fs::create_directories(other / "x");
  fs::create_directories(local() / "free");
  fs::create_directory_symlink(local(), local() / "up");
  fs::create_directory_symlink(watched, local() / "link");
  fs::create_directory_symlink(local() / "free", local() / "to_free");
  fs::create_directory_symlink(other / "x", watched / "jump");
  app_test::spit(local() / "file.txt", "f");
  const std::string l = local().string() + "/";
  td::Manager_Rules rules;
  *rules.instances.add_instances() = listed_instance(5, "desk-A", l + "link/", true);
  ASSERT_NO_FATAL_FAILURE(start_world(rules, "maxRealtimeJobs=8\n"));

  ASSERT_EQ(retcode("createSync", realtime_params(l + "watched/")), "0000") << client.log();
  struct Case {
    std::string src;
    std::string desk;
    std::string answer;
  };
  const Case cases[] = {
      {l + "up/watched/", "desk-A", get_errmsg(5)},
      {l + "up/watched", "desk-A", get_errmsg(5)},
      {l + "link//", "desk-A", get_errmsg(5)},
      {l + "link/", "desk-A", get_errmsg(3, (l + "link/").c_str())},
      {l + "to_free/", "desk-A", get_errmsg(3, (l + "to_free/").c_str())},
      {"./watched", "desk-A", get_errmsg(9, "./watched")},
      {"watched/", "desk-A", get_errmsg(9, "watched/")},
      {l + "missing/", "desk-A", get_errmsg(2, (l + "missing/").c_str())},
      {l + "file.txt", "desk-A", get_errmsg(3, (l + "file.txt").c_str())},
      {l + "file.txt/x/", "desk-A", get_errmsg(2, (l + "file.txt/x/").c_str())},
      {l + "watched/jump/..", "desk-A", "0000"},
      {l + "other/", "desk-A", get_errmsg(5)},
      {l + "up/watched/", "desk-B", "0000"},
      {l + std::string(300, 'n') + "/", "desk-A", get_errmsg(4, (l + std::string(300, 'n') + "/").c_str())},
  };
  for (const auto& c : cases) EXPECT_EQ(retcode("createSync", realtime_params(c.src, c.desk)), c.answer) << c.src;
  for (const std::string& src : {l + "watched/", l + "link/", std::string("./watched")}) {
    json push = realtime_params(src);
    push["realtime"] = false;
    EXPECT_EQ(retcode("createSync", push), "0000") << src;
  }
  json pull = realtime_params(l + "watched/");
  pull["realtime"] = false;
  pull["pullMode"] = true;
  pull["dstDir"] = "C:\\none\\";
  EXPECT_EQ(retcode("createSync", pull), "0000");
  EXPECT_EQ(manager->count(Create_Instance_Request), 7);

  const std::string reason = get_errmsg(3, (l + "link/").c_str());
  EXPECT_TRUE(wait_until([&] {
    for (const auto& m : manager->core().received())
      if (m.msg_type() == Set_Sync_Status_Request && m.request().set_sync().instance_id() == 5 &&
          m.request().set_sync().status() == INSTANCE_ERROR && m.request().set_sync().errmsg() == reason)
        return true;
    return false;
  })) << client.log();
}

// Many real-time folders asked for at once, each under two spellings one after the other: the
// first of each is the instance, the second refused as listed, as the requests came.
TEST_F(Api_Requests, ManyRealtimeFoldersAskedForAtOnceAreOneInstanceEach) {
  ASSERT_NO_FATAL_FAILURE(start_world({}, "maxRealtimeJobs=32\n"));
  constexpr int FOLDERS = 24;
  std::vector<std::pair<std::string, std::string>> ids;
  for (int i = 0; i < FOLDERS; ++i) {
    const std::string folder = (local() / ("f" + std::to_string(i))).string();
    fs::create_directories(folder);
    for (const std::string& spelling : {folder + "/", folder + "/./"}) {
      ids.push_back({fe.next_id(), spelling});
      fe.send_text(json({{"funcName", "createSync"}, {"id", ids.back().first}, {"params", realtime_params(spelling)}}).dump());
    }
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto r = fe.wait_reply(ids[i].first, 60s);
    ASSERT_TRUE(r.has_value()) << ids[i].second;
    EXPECT_EQ(r->value("retcode", ""), i % 2 == 0 ? "0000" : get_errmsg(5)) << ids[i].second;
  }
  EXPECT_EQ(manager->count(Create_Instance_Request), FOLDERS);
}

// An instance whose deletion the manager answered is gone for the check at once, before the
// manager's notice of it comes: its folder may have an instance again, which then holds it.
TEST_F(Api_Requests, ADeletedInstanceFreesItsFolderOnceItsDeletionIsAnswered) {
  announce_deleted = false;
  ASSERT_NO_FATAL_FAILURE(start_world({}, "maxRealtimeJobs=4\n"));
  const std::string folder = (local() / "again").string();
  fs::create_directories(folder);
  ASSERT_EQ(retcode("createSync", realtime_params(folder + "/")), "0000") << client.log();
  ASSERT_EQ(retcode("deleteInstance", {{"instanceId", 77}}), "0000");
  EXPECT_EQ(retcode("createSync", realtime_params(folder)), "0000") << client.log();
  ASSERT_TRUE(manager->notify_delete({77}));
  EXPECT_EQ(retcode("createSync", realtime_params(folder + "//")), get_errmsg(5));
  EXPECT_EQ(manager->count(Create_Instance_Request), 2);
}

// After a logout, and after a restart, a real-time folder is judged by what the manager then lists:
// while logged out nothing holds it (the request meets the closed link), logged in again and
// started again the instance the manager keeps holds it, and another folder is free.
TEST_F(Api_Requests, ARealtimeFolderAfterALogoutOrARestartIsHeldByWhatTheManagerLists) {
  lists_created = true;
  ASSERT_NO_FATAL_FAILURE(start_world({}, "maxRealtimeJobs=4\n"));
  for (const char* d : {"kept", "other"}) fs::create_directories(local() / d);
  const std::string kept = (local() / "kept").string(), other = (local() / "other").string();
  ASSERT_EQ(retcode("createSync", realtime_params(kept + "/")), "0000") << client.log();

  ASSERT_EQ(retcode("exit", {{"return", 1}}), "0000");
  EXPECT_EQ(retcode("createSync", realtime_params(kept)), "0100");
  ASSERT_NO_FATAL_FAILURE(register_user());
  EXPECT_EQ(retcode("createSync", realtime_params(kept + "//")), get_errmsg(5)) << client.log();

  client.kill_now();
  ASSERT_NO_FATAL_FAILURE(start_client());
  EXPECT_EQ(retcode("createSync", realtime_params(kept)), get_errmsg(5)) << client.log();
  EXPECT_EQ(retcode("createSync", realtime_params(other + "/")), "0000");
  EXPECT_EQ(manager->count(Create_Instance_Request), 2);
}

// A creation the manager never answers holds its folder until the request ends: once the silent
// link is given up, the request fails and the folder is free again.
TEST_F(Api_Requests, ACreationTheManagerNeverAnswersFreesItsFolderOnceTheLinkIsGivenUp) {
  ASSERT_NO_FATAL_FAILURE(start_world({}, "maxRealtimeJobs=4\n"));
  const std::string folder = (local() / "silent").string();
  fs::create_directories(folder);
  {
    std::lock_guard l(mutex);
    hold_create = true;
  }
  const std::string id = fe.next_id();
  fe.send_text(json({{"funcName", "createSync"}, {"id", id}, {"params", realtime_params(folder + "/")}}).dump());
  ASSERT_TRUE(wait_until([&] { return manager->count(Create_Instance_Request) == 1; }));
  EXPECT_EQ(retcode("createSync", realtime_params(folder)), get_errmsg(5));
  manager->go_silent();
  auto r = fe.wait_reply(id, 60s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->value("retcode", ""), "0001");
  {
    std::lock_guard l(mutex);
    hold_create = false;
  }
  ASSERT_TRUE(wait_until([&] { return ask("getInstanceList", nullptr).value("retcode", "") == "0000"; }, 60s))
      << client.log();
  EXPECT_EQ(retcode("createSync", realtime_params(folder)), "0000") << client.log();
}

// A real-time instance listed with its folder on a FUSE file system whose daemon stopped answering
// (as a network mount whose server went) holds no request: a creation of another folder for that
// desktop is answered, after the look at that folder has waited its while; what comes after it is
// answered as it comes, "exit" included. A creation of a folder on that file system waits for it
// alone, and is judged once it answers. (The instance is of a desktop this client has no worker for:
// one that watches the folder would itself wait for it as it stops.)
TEST_F(Api_Requests, AListedFolderOnAFileSystemThatDoesNotAnswerHoldsNoRequest) {
  if (!app_test::have_bindfs()) GTEST_SKIP() << "no FUSE or no bindfs here";
  if (!app_test::in_own_mount_namespace(dir.path(), skipped, {"TMPDIR=" + dir.path()})) {
    if (skipped) GTEST_SKIP() << "no mount namespace of its own, or bindfs would not mount";
    return;
  }
  for (const char* d : {"real/watched", "fuse", "b", "c", "d"}) fs::create_directories(local() / d);
  app_test::Fuse_Binding fuse((local() / "real").string(), (local() / "fuse").string(), app_test::Fuse_Binding::UNCACHED);
  if (!fuse.mounted()) {
    std::cerr << "bindfs would not mount\n";
    std::_Exit(test_support::CHILD_SKIP);
  }
  const std::string hung = (local() / "fuse/watched").string();
  td::Manager_Rules rules;
  *rules.instances.add_instances() = listed_instance(5, "desk-B", hung + "/", true);
  ASSERT_NO_FATAL_FAILURE(start_world(rules, "maxRealtimeJobs=8\n"));
  const auto params = [](const std::string& src) { return realtime_params(src, "desk-B"); };

  fuse.stop();
  const auto send = [&](const std::string& func, const json& params) {
    const std::string id = fe.next_id();
    json request = {{"funcName", func}, {"id", id}};
    if (!params.is_null()) request["params"] = params;
    fe.send_text(request.dump());
    return id;
  };
  const std::string b = send("createSync", params((local() / "b").string() + "/"));
  const std::string list = send("getInstanceList", nullptr);
  const std::string host = send("getHostnameSrc", nullptr);
  const std::string on_it = send("createSync", params(hung + "//"));
  const std::string c = send("createSync", params((local() / "c").string() + "/"));
  const std::string stop = send("stopSync", {{"instanceId", 5}, {"fileId", 0}});
  for (const std::string& id : {b, list, host, c, stop}) {
    auto r = fe.wait_reply(id, 30s);
    ASSERT_TRUE(r.has_value()) << id << " got no answer while the file system does not answer\n" << client.log();
    EXPECT_EQ(r->value("retcode", ""), "0000") << id;
  }
  EXPECT_FALSE(fe.wait_reply(on_it, 0ms).has_value()) << "a folder on it was judged while it does not answer";

  fuse.go_on();
  auto r = fe.wait_reply(on_it, 30s);
  ASSERT_TRUE(r.has_value()) << client.log();
  EXPECT_EQ(r->value("retcode", ""), get_errmsg(5));

  fuse.stop();
  EXPECT_EQ(retcode("createSync", params((local() / "d").string() + "/")), "0000");
  EXPECT_EQ(retcode("exit", {{"return", 0}}), "0000");
  const auto code = client.wait_exit(30s);
  ASSERT_TRUE(code.has_value()) << "the client did not end while the file system does not answer";
  EXPECT_EQ(*code, 0);
}

// A real-time folder is told by what it is now, on a small disk of the test's own (ext4 gives a
// deleted folder's inode number to the next folder made): a bind mount of a folder is that folder;
// once an instance's folder is removed, a new folder given its inode number is another folder; a
// folder made again at the instance's path is the instance's folder.
TEST_F(Api_Requests, ARealtimeFolderIsToldByWhatItIsNow) {
  if (!app_test::Loop_Image::possible("ext4")) GTEST_SKIP() << "no mkfs.ext4, ext4 or loop devices here";
  if (!app_test::in_own_mount_namespace(dir.path(), skipped, {"TMPDIR=" + dir.path()})) {
    if (skipped) GTEST_SKIP() << "no mount namespace of its own, or no ext4 disk could be mounted in it";
    return;
  }
  const fs::path disk = local() / "disk";
  app_test::Loop_Image image("ext4", fs::path(dir.path()) / "disk.img");
  if (!image.make() || !image.mount_at(disk)) {
    std::cerr << "no ext4 disk could be mounted\n";
    std::_Exit(test_support::CHILD_SKIP);
  }
  const fs::path x = disk / "x", bound = local() / "bound";
  fs::create_directories(x);
  fs::create_directories(bound);
  ASSERT_EQ(::mount(x.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  ASSERT_NO_FATAL_FAILURE(start_world({}, "maxRealtimeJobs=8\n"));

  ASSERT_EQ(retcode("createSync", realtime_params(x.string() + "/")), "0000") << client.log();
  EXPECT_EQ(retcode("createSync", realtime_params(bound.string() + "/")), get_errmsg(5));
  ASSERT_TRUE(wait_until([&] { return reported(77, INSTANCE_FINISH); })) << client.log();

  struct stat was {};
  ASSERT_EQ(::stat(x.c_str(), &was), 0);
  ASSERT_EQ(::umount2(bound.c_str(), 0), 0) << std::strerror(errno);
  fs::remove_all(x);
  // Folders made one after the other take the lowest free numbers: one gets x's once it is free.
  fs::path reused;
  int made = 0;
  ASSERT_TRUE(wait_until([&] {
    const fs::path next = disk / ("n" + std::to_string(made++));
    struct stat st {};
    if (!fs::create_directory(next) || ::stat(next.c_str(), &st) != 0) return false;
    if (st.st_ino == was.st_ino) reused = next;
    return !reused.empty();
  })) << "no folder was given the inode number " << was.st_ino;
  EXPECT_EQ(retcode("createSync", realtime_params(reused.string() + "/")), "0000") << client.log();

  fs::create_directories(x);
  EXPECT_EQ(retcode("createSync", realtime_params(x.string() + "//")), get_errmsg(5));
  EXPECT_EQ(manager->count(Create_Instance_Request), 2);
}

TEST_F(Api_Requests, CreateSyncRefusals) {
  const std::string watched = (local() / "watched").string() + "/";
  td::Manager_Rules rules;
  // Listed as real-time for another desktop, so no worker runs for it here.
  *rules.instances.add_instances() = listed_instance(2, "desk-B", watched, true);
  ASSERT_NO_FATAL_FAILURE(start_world(rules, "maxRealtimeJobs=1\n"));
  for (const char* d : {"watched", "rt1", "rt2", "rt3"}) fs::create_directories(local() / d);

  struct Case {
    const char* what;
    json params;
    int text;
  };
  std::vector<Case> cases = {
      {"pull", {{"dstId", "desk-A"}, {"srcDir", (local() / "rt1/").string()}, {"dstDir", "C:\\d\\"}, {"realtime", true}, {"pullMode", true}}, 7},
      {"listed", {{"dstId", "desk-B"}, {"srcDir", watched}, {"dstDir", "C:\\d\\"}, {"realtime", true}}, 5},
  };
  const std::set<std::string> texts = {get_errmsg(5), get_errmsg(6), get_errmsg(7), get_errmsg(8)};
  ASSERT_EQ(texts.size(), 4u);
  ASSERT_EQ(texts.count(""), 0u);
  const std::string network = network_folder();
  if (!network.empty())
    cases.push_back({"network drive", {{"dstId", "desk-A"}, {"srcDir", network}, {"dstDir", "C:\\d\\"}, {"realtime", true}}, 8});
  else
    std::cerr << "No network file system mounted: the network-drive refusal is not exercised\n";
  for (const auto& c : cases) EXPECT_EQ(retcode("createSync", c.params), get_errmsg(c.text)) << c.what;
  // A pull whose folder is, or lies in, one of the program's own folders (the databases, the
  // configuration folder, the program's folder), under any name, is refused as well.
  const fs::path run = dir / "run";
  fs::create_directory_symlink(db_dir(), local() / "to_db");
  const std::pair<fs::path, const char*> own[] = {
      {db_dir(), "C:\\d\\"}, {run / "cfg/dorvane/sdk", "C:\\d\\"}, {run / "cfg", "C:\\x\\dorvane\\"},
      {run / "bin", "C:\\d\\"}, {local() / "to_db/alice", "C:\\d\\"}};
  for (const auto& [src, dst] : own) {
    const json params = {{"dstId", "desk-A"}, {"srcDir", src.string() + "/"}, {"dstDir", dst}, {"pullMode", true}};
    EXPECT_EQ(retcode("createSync", params), "0001") << src << " " << dst;
  }
  EXPECT_EQ(manager->count(Create_Instance_Request), 0);

  // Two real-time requests pass the check together; the second creation is answered after the
  // first has taken the last real-time place: it is deleted again and refused with the limit.
  {
    std::lock_guard l(mutex);
    hold_create = true;
  }
  const std::string first = fe.next_id(), second = fe.next_id();
  for (const auto& [id, folder] : {std::pair{first, "rt1"}, std::pair{second, "rt2"}})
    fe.send_text(json({{"funcName", "createSync"}, {"id", id}, {"params", create_params(local() / folder, true)}}).dump());
  ASSERT_TRUE(wait_until([&] { return manager->count(Create_Instance_Request) == 2; }, 60s));
  release_create(0);
  auto r1 = fe.wait_reply(first, 20s);
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(r1->value("retcode", ""), "0000");
  release_create(1);
  auto r2 = fe.wait_reply(second, 20s);
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(r2->value("retcode", ""), get_errmsg(6));
  EXPECT_TRUE(wait_until([&] { return asked(Delete_Instance_Request, 78) == 1; }, 60s));
  EXPECT_EQ(asked(Delete_Instance_Request, 77), 0);

  // With the place taken, a further real-time request is refused before reaching the manager.
  EXPECT_EQ(retcode("createSync", create_params(local() / "rt3", true)), get_errmsg(6));
  EXPECT_EQ(manager->count(Create_Instance_Request), 2);
  // The refusals keep their order: a pull first, then what the folder is, then the limit.
  const std::string missing = (local() / "missing").string() + "/";
  const auto realtime_of = [](const std::string& src, const std::string& desk) {
    return json{{"dstId", desk}, {"srcDir", src}, {"dstDir", "C:\\d\\"}, {"realtime", true}};
  };
  json pull_of_missing = realtime_of(missing, "desk-A");
  pull_of_missing["pullMode"] = true;
  const std::pair<json, std::string> order[] = {
      {pull_of_missing, get_errmsg(7)},
      {realtime_of(missing, "desk-A"), get_errmsg(2, missing.c_str())},
      {realtime_of("rt3/", "desk-A"), get_errmsg(9, "rt3/")},
      {realtime_of(watched, "desk-B"), get_errmsg(5)},
  };
  for (const auto& [params, text] : order) EXPECT_EQ(retcode("createSync", params), text) << params.dump();
  EXPECT_EQ(manager->count(Create_Instance_Request), 2);
  // A request that is not real-time is not limited.
  {
    std::lock_guard l(mutex);
    hold_create = false;
  }
  EXPECT_EQ(retcode("createSync", create_params(local() / "rt3", false)), "0000");
}

// A negative manager answer carries its description to the front-end, and changes nothing here.
TEST_F(Api_Requests, ManagerRefusalsCarryTheDescription) {
  const fs::path one = local() / "one";
  app_test::spit(one / "x.txt", "x");
  struct Case {
    const char* func;
    int type;
    json params;
  };
  const Case cases[] = {
      {"getHostnameDst", Get_Clients_Request, json::object()},
      {"getDstDir", 38, {{"path", "C:\\"}, {"hostId", "desk-A"}}},
      {"createSync", Create_Instance_Request, create_params(local() / "one", false)},
      {"stopSync", Stop_Instance_Request, {{"instanceId", 1}, {"fileId", 0}}},
      {"startSync", Start_Instance_Request, {{"instanceId", 1}}},
      {"deleteInstance", Delete_Instance_Request, {{"instanceId", 1}, {"deletePath", one.string()}}},
      {"mkDir", 52, {{"dstId", "desk-A"}, {"path", "C:\\n\\"}}},
      {"deletePath", 77, {{"dstId", "desk-A"}, {"path", "C:\\n\\"}}},
      {"rename", 78, {{"dstId", "desk-A"}, {"oldPath", "a"}, {"newPath", "b"}}},
      {"batchOperation", 61, {{"type", "clearAll"}, {"ids", {1}}}},
      {"updateCloudDesktop", 64, {{"username", "alice"}, {"cloudDesks", {"desk-C"}}}},
      {"uploadLog", 70, json::object()},
      {"getErrorFiles", 76, {{"instanceId", 1}, {"pageIndex", 1}, {"itemsPerPage", 10}}},
  };
  td::Manager_Rules rules;
  *rules.instances.add_instances() = listed_instance(1, "desk-A", one.string() + "/", false);
  for (const auto& c : cases) rules.refuse[c.type] = std::string("refused ") + c.func + " \u00e9";
  ASSERT_NO_FATAL_FAILURE(start_world(rules));

  for (const auto& c : cases) {
    json r = ask(c.func, c.params);
    EXPECT_EQ(r.value("retcode", ""), std::string("refused ") + c.func + " \u00e9") << r.dump();
    EXPECT_FALSE(r.contains("params")) << c.func;
  }
  for (const auto& c : cases) EXPECT_EQ(manager->count(static_cast<MSG_TYPE>(c.type)), 1) << c.func;
  // Nothing was created or deleted here.
  EXPECT_TRUE(fs::exists(one / "x.txt"));
  json list = ask("getInstanceList", nullptr)["params"]["instanceList"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], 1);
}

}  // namespace
