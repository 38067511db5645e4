// Bad input on every interface: the front-end's messages, the manager's frames and a hostile peer.
// Nothing is lost, nothing crashes, and the client keeps doing its work.
#include "system_fixture.h"

namespace system_test {
namespace {

class System_Bad_Input : public System_Test {};

const char* const REQUESTS[] = {
    "register",   "getHostnameSrc", "getHostnameDst",     "getInstanceList", "getSrcDir",       "getDstDir",
    "createSync", "stopSync",       "deleteInstance",     "startSync",       "mkDir",           "deletePath",
    "rename",     "batchOperation", "updateCloudDesktop", "uploadLog",       "getErrorFiles",   "setMaxRunningJobs",
    "getMaxRunningJobs", "getHomeDir", "settings",        "getInstanceFiles", "getInstanceFile", "checkPrivateLine",
};

TEST_F(System_Bad_Input, MalformedFrontEndRequestsLeaveAPushIntact) {
  start_cloud();
  const fs::path src = local() / "kept";
  write_file(src / "a.txt", "alpha");
  write_file(src / "b/c.bin", random_bytes(500'000, 3));
  start_client();
  register_user();
  const auto id = create({{"srcDir", src.string() + "/"}});
  ASSERT_NE(id, 0);

  // Every request with parameters of every wrong shape, and texts that are not requests at all.
  const json bad_params[] = {
      nullptr, json("text"), json::array({1, 2}), json(42),
      {{"instanceId", "x"}, {"fileId", json::array()}, {"pageIndex", -5}, {"itemsPerPage", 1e300},
       {"path", 7}, {"dstId", json::object()}, {"srcDir", nullptr}, {"username", false},
       {"serverList", "no"}, {"maxRunningJobs", "many"}, {"followDelete", "yes"}, {"type", 3}, {"ids", "1"}},
      {{"instanceId", 2147483648LL * 4}, {"fileId", -1}, {"pageIndex", 0}, {"itemsPerPage", 0},
       {"path", "../../../../etc"}, {"deletePath", "/"}, {"dstDir", ""}}};
  for (const char* name : REQUESTS) {
    if (std::string(name) == "register") continue;  // a second registration is a real one
    for (const auto& p : bad_params) {
      json req = {{"funcName", name}, {"id", fe_.next_id()}};
      if (!p.is_null()) req["params"] = p;
      fe_.send_text(req.dump());
    }
  }
  for (const char* text : {"", "{", "}", "null", "[]", "\"funcName\"", "{\"funcName\": 5}", "{\"funcName\": \"exit\"",
                           "{\"funcName\": \"exit\", \"params\": \"x\"}", "\xff\xfe\xfd", "{\"id\": {}}",
                           "{\"funcName\": \"createSync\", \"id\": \"u8\", \"params\": {\"srcDir\": \"\xff\xfe/\", "
                           "\"dstId\": \"desk-A\", \"dstDir\": \"C:\\\\x\"}}"})
    fe_.send_text(text);
  fe_.send_fragments({"{\"funcName\": \"getHo", "meDir\", \"id\": \"frag\"}"});

  EXPECT_TRUE(fe_.wait_reply("frag", 30s).has_value());
  ASSERT_EQ(ask("getHomeDir", json::object(), 30s).value("retcode", ""), "0000");
  EXPECT_TRUE(client_.running());
  ASSERT_TRUE(finished(id)) << client_.log();
  EXPECT_EQ(contents(desk()), contents(src));
  EXPECT_TRUE(fs::exists(src / "a.txt"));
  exit_client();
}

TEST_F(System_Bad_Input, BrokenManagerFramesEndInAReconnectionNotACrash) {
  start_cloud();
  const fs::path src = local() / "s";
  write_file(src / "a.txt", "alpha");
  start_client();
  register_user();
  auto& m = cloud_.manager();

  // Messages that parse but make no sense: unknown type, a reply nobody asked for, notices and
  // orders without their payload, an instance notice for nothing known.
  Message odd;
  odd.set_msg_type(static_cast<MSG_TYPE>(999));
  odd.set_sequence("nobody");
  EXPECT_TRUE(m.core().send(odd));
  Message stray = test_doubles::Manager_Double::make_reply(odd, true);
  stray.set_msg_type(Create_Instance_Response);
  stray.set_sequence("vm-99999");
  EXPECT_TRUE(m.core().send(stray));
  for (auto t : {Notify_Instance_Info, Notify_Instance_Delete, Notify_Instance_State, Stop_Sync_Request,
                 Upload_Log_File, Exit_Program})
    EXPECT_TRUE(m.notify_empty(t));
  EXPECT_TRUE(m.notify_delete({424242}));
  EXPECT_TRUE(m.notify_state(424242, 55.5));
  // The link still works.
  ASSERT_EQ(ask("getHostnameDst", json::object(), 30s).value("retcode", ""), "0000") << client_.log();
  EXPECT_TRUE(client_.running());

  // A body that is no message is dropped with an error; the link goes on.
  EXPECT_TRUE(m.core().send_raw(std::string("\x05\xff\xff\xff\xff\xff", 6)));
  ASSERT_TRUE(wait_until([&] { return client_.log().find("Failed to parse the message") != std::string::npos; }, 60s));
  ASSERT_EQ(ask("getHostnameDst", json::object(), 30s).value("retcode", ""), "0000") << client_.log();
  // A length beyond any frame costs the connection: the client connects and logs in again.
  const int logins = m.count(Login_Approve_Request);
  EXPECT_TRUE(m.core().send_raw(std::string("\xff\xff\xff\xff\x0f", 5)));
  ASSERT_TRUE(wait_until([&] { return m.count(Login_Approve_Request) > logins; }, 60s)) << client_.log();
  EXPECT_TRUE(client_.running());
  ASSERT_TRUE(wait_until([&] { return ask("getInstanceList", nullptr).value("retcode", "") == "0000"; }, 30s));
  const auto id = create({{"srcDir", src.string() + "/"}});
  ASSERT_NE(id, 0);
  ASSERT_TRUE(finished(id)) << client_.log();
  EXPECT_EQ(read_file(desk() / "a.txt"), "alpha");
  exit_client();
}

TEST_F(System_Bad_Input, AHostilePeerWritesNothingOutsideTheFolder) {
  test_doubles::Sync_Cloud::Options o;
  o.peer_args = {"--script", "dotdot-pull"};
  start_cloud(o);
  start_client({}, "retryTimes=1\n");
  register_user();
  const fs::path dst = local() / "pulled/inner";
  fs::create_directories(dst);
  const auto id = create({{"srcDir", dst.string() + "/"}, {"dstDir", "/srv/data/"}, {"pullMode", true}});
  ASSERT_NE(id, 0);
  ASSERT_TRUE(wait_until([&] { return cloud_.count_status(id, INSTANCE_FINISH) + cloud_.count_status(id, INSTANCE_ERROR) > 0; },
                         90s))
      << client_.log();
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(base_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == "x") {
      EXPECT_EQ(it->path().string().rfind(dst.string(), 0), 0u) << "written outside: " << it->path();
    }
  }
  EXPECT_TRUE(client_.running());

  // A peer whose handshake is broken: the push fails and says so; the client stays up.
  ASSERT_TRUE(cloud_.restart_peer_and_relay({"--script", "bad-checksum"}));
  write_file(local() / "p/a.txt", "a");
  const auto push = create({{"srcDir", (local() / "p").string() + "/"}});
  ASSERT_NE(push, 0);
  ASSERT_TRUE(cloud_.wait_status(push, INSTANCE_ERROR, 90s)) << client_.log();
  EXPECT_TRUE(client_.running());
  EXPECT_EQ(ask("getHomeDir", json::object()).value("retcode", ""), "0000");
  exit_client();
}

}  // namespace
}  // namespace system_test
