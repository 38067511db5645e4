// Registration, login, heartbeat, reconnection after silence and logout against the manager double.
#include <algorithm>

#include "session_test_util.h"
#include "loopback.h"
#include "support/log_capture.h"

using namespace session_test;

namespace {

int count_lines(test_support::Log_Capture& cap, const std::string& text) {
  auto r = cap.records();
  return static_cast<int>(std::count_if(r.begin(), r.end(), [&](const auto& x) { return x.message == text; }));
}

}  // namespace

TEST_F(Session_Test, RegisterAsksTheDirectoryThenLogsInAtTheNamedManager) {
  test_support::Log_Capture cap;
  ASSERT_EQ(Register("alice", DESKS), "0000");
  EXPECT_EQ(manager_link_status(), "0000");

  Message config;
  ASSERT_TRUE(directory.wait_for(of_type(Manager_Config_Request), std::chrono::seconds(5), &config));
  EXPECT_EQ(config.session_id(), "alice");
  EXPECT_EQ(directory.count(Manager_Config_Request), 1);
  EXPECT_EQ(directory.count(Login_Approve_Request), 0);

  Message login;
  ASSERT_TRUE(manager.wait_for(of_type(Login_Approve_Request), std::chrono::seconds(5), &login));
  EXPECT_EQ(manager.count(Manager_Config_Request), 0);
  const auto& req = login.request().login_approve();
  EXPECT_EQ(req.user_name(), "alice");
  EXPECT_EQ(std::vector<std::string>(req.cloud_hosts().begin(), req.cloud_hosts().end()),
            std::vector<std::string>{"pc,desk-A"});
  EXPECT_EQ(req.auth_key(), Global_Config::instance().get_access_key());
  EXPECT_TRUE(manager.wait_for(of_type(Heartbeat_Request), std::chrono::seconds(60)));

  // The reload the front-end runs after registering restarts the accepted instance only.
  ASSERT_TRUE(Instance_Manager::instance().refresh(get_cloud_desks()));
  EXPECT_TRUE(eventually([] { return Job_Manager::instance().has_job(1); }));
  EXPECT_FALSE(Job_Manager::instance().has_job(2));
  EXPECT_EQ(Instance_Manager::instance().cached_ids(), (std::set<std::int64_t>{1, 2}));

  // The login key appears in no log line.
  const std::string key = Global_Config::instance().get_access_key();
  for (const auto& r : cap.records()) EXPECT_EQ(r.message.find(key), std::string::npos) << r.message;
}

TEST_F(Session_Test, RefusedLoginFailsWithAndWithoutDescriptionAndLeavesNoThread) {
  for (const std::string description : {"password expired", ""}) {
    SCOPED_TRACE(description);
    test_support::Log_Capture cap;
    manager.refuse_login(description);
    EXPECT_EQ(Register("alice", DESKS), "0001");
    EXPECT_EQ(count_lines(cap, "login failed\xEF\xBC\x8C" "ERROR: " + description), 1);
    EXPECT_TRUE(recv_finished.load());
    EXPECT_TRUE(heartbeat_finished.load());
    EXPECT_EQ(manager_socket.load(), -1);
    EXPECT_EQ(manager_link_status(), "0001");
  }
  // The next registration works normally.
  manager.accept_login();
  EXPECT_EQ(Register("alice", DESKS), "0000");
}

TEST_F(Session_Test, ConfigurationWithoutManagerOrUnreachableManagerFails) {
  directory.redirect_to("");
  EXPECT_EQ(Register("alice", DESKS), "0001");
  EXPECT_TRUE(recv_finished.load());

  // A manager that cannot be reached: the directory's connection is already closed.
  std::uint16_t closed_port = 0;
  int fd = test_doubles::listen_loopback(0, &closed_port);
  test_doubles::close_fd(fd);
  directory.redirect_to("127.0.0.1:" + std::to_string(closed_port));
  EXPECT_EQ(Register("alice", DESKS), "0001");
  EXPECT_EQ(manager_socket.load(), -1);
  EXPECT_TRUE(recv_finished.load());
}

TEST_F(Session_Test, SecondRegistrationEndsTheFirstSessionsThreads) {
  test_support::Log_Capture cap;
  ASSERT_EQ(Register("alice", DESKS), "0000");
  ASSERT_EQ(Register("alice", DESKS), "0000");
  // The first session's two threads ended before the new ones started.
  EXPECT_EQ(count_lines(cap, "manager_msg_recv_thread Finished..."), 1);
  EXPECT_EQ(count_lines(cap, "Thread Finished..."), 1);
  EXPECT_EQ(manager_link_status(), "0000");
  const int before = manager.count(Heartbeat_Request);
  EXPECT_TRUE(eventually([&] { return manager.count(Heartbeat_Request) > before; }));
  EXPECT_EQ(Unregister(), "0000");
  EXPECT_EQ(count_lines(cap, "manager_msg_recv_thread Finished..."), 2);
  EXPECT_EQ(count_lines(cap, "Thread Finished..."), 2);
}

TEST_F(Session_Test, SilencePausesJobsReconnectsLogsInAgainAndRestartsTheRightInstances) {
  test_support::Log_Capture cap;
  register_and_reload();
  Job_Params extra;
  extra.id = 5;
  extra.src = "/tmp/vantorel-session-src/";
  extra.dst = "C:\\dst\\";
  ASSERT_TRUE(Job_Manager::instance().add(extra));

  manager.go_silent();
  ASSERT_TRUE(eventually([&] { return cap.contains("network interrupt, reconnecting..."); }));
  ASSERT_TRUE(eventually([&] { return cap.contains("relogin successful"); }));
  EXPECT_TRUE(cap.contains("stop: 1"));
  EXPECT_TRUE(cap.contains("stop: 5"));
  EXPECT_EQ(manager.count(Login_Approve_Request), 2);
  // The reload after the new login brought back the accepted instance, and only it.
  EXPECT_TRUE(eventually([] { return Job_Manager::instance().has_job(1); }));
  EXPECT_FALSE(Job_Manager::instance().has_job(5));
  EXPECT_FALSE(Job_Manager::instance().has_job(2));
  EXPECT_FALSE(Job_Manager::instance().paused());
  EXPECT_TRUE(eventually([] { return manager_link_status() == "0000"; }));
}

// A manager that stops reading while a frame is half written: the link is down at once, and the
// session connects and logs in again.
TEST_F(Session_Test, FrameCutOffPartWayReconnectsAtOnce) {
  test_support::Log_Capture cap;
  set_manager_send_timeout_for_test(300);
  // The manager, silent from its stall on, is not taken for gone before the frame is written, however
  // long a busy machine takes to get there: else the frame goes on the next connection.
  Manager_Session_Timing timing = manager_session_timing();
  timing.silence_steps = 100'000;
  set_manager_session_timing_for_test(timing);
  register_and_reload();
  manager.core().stall_reading_after(Sync_Progress_Notify);
  notify_job_progress(1, "1", 10, 1);
  ASSERT_TRUE(eventually([&] { return manager.count(Sync_Progress_Notify) == 1; }));
  Message big;
  big.set_msg_type(Sync_Progress_Notify);
  big.mutable_notification()->mutable_sync_progress()->set_speed(std::string(16 << 20, 's'));
  EXPECT_FALSE(send_message(manager_socket.load(), big));
  EXPECT_EQ(manager_link_status(), "0001");
  ASSERT_TRUE(eventually([&] { return cap.contains("relogin successful"); }, std::chrono::seconds(30)));
  EXPECT_EQ(manager.count(Login_Approve_Request), 2);
  EXPECT_TRUE(eventually([] { return manager_link_status() == "0000"; }));
  set_manager_send_timeout_for_test(MANAGER_SEND_TIMEOUT_MS);
}

TEST_F(Session_Test, LogoutStopsEverythingAndTheLinkReportsDown) {
  test_support::Log_Capture cap;
  register_and_reload();
  EXPECT_EQ(Unregister(), "0000");
  EXPECT_TRUE(recv_finished.load());
  EXPECT_TRUE(heartbeat_finished.load());
  EXPECT_EQ(manager_socket.load(), -1);
  EXPECT_EQ(manager_link_status(), "0001");
  EXPECT_FALSE(Job_Manager::instance().has_job(1));
  EXPECT_TRUE(Instance_Manager::instance().cached_ids().empty());
  EXPECT_TRUE(Global_Config::instance().manager_addresses().front().port == directory.port());
  EXPECT_TRUE(cap.contains("manager_msg_recv_thread Finished..."));
}

TEST_F(Session_Test, LogoutWhileReconnectingEndsTheRetries) {
  test_support::Log_Capture cap;
  ASSERT_EQ(Register("alice", DESKS), "0000");
  manager.stop();  // the manager goes away for good
  ASSERT_TRUE(eventually([&] { return cap.contains("network interrupt, reconnecting..."); }));
  EXPECT_EQ(Unregister(), "0000");
  EXPECT_TRUE(cap.contains("relogin failed"));
  EXPECT_TRUE(heartbeat_finished.load());
  EXPECT_TRUE(recv_finished.load());
  EXPECT_EQ(manager_link_status(), "0001");
}
