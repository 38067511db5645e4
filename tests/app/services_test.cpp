/*
 * Drives process-wide services through singletons and global flags: the job workers, the request
 * dispatcher, the exit request, the network check and the private-line checker. Work done on other
 * threads is observed by polling a log capture or an atomic for up to 5 s, or by popping the queue
 * of front-end messages. The exit and network tests share the exit flag, the pretended connection
 * and the wait times, so both set them up on entry and reset them before they end.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "api.h"
#include "frontend_reply.h"
#include "global_config.h"
#include "job_manager.h"
#include "manager_socket.h"
#include "message_dispatcher.h"
#include "private_line_checker.h"
#include "process_exit.h"
#include "../support/log_capture.h"

namespace {

using namespace std::chrono_literals;

TEST(Services, JobWorkersTakeIdsAndStop) {
  test_support::Log_Capture cap;
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.init());
  EXPECT_GT(jm.worker_count(), 0u);
  EXPECT_TRUE(cap.contains("max_running_jobs: "));
  jm.push(5);  // no job with this id: a worker takes it and reports it
  for (int i = 0; i < 500 && !cap.contains("Failed to find job: 5"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(cap.contains("Failed to find job: 5"));
  jm.stop_workers();
  EXPECT_EQ(jm.worker_count(), 0u);
}

TEST(Services, DispatcherRunsRequestsAndStopsOnce) {
  auto& d = Message_Dispatcher::instance();
  ASSERT_TRUE(d.init());
  std::atomic<bool> ran{false};
  d.push([&] { ran = true; });
  for (int i = 0; i < 500 && !ran.load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(d.sequence_prefix(), Global_Config::instance().get_host_name());
  d.stop();
  EXPECT_FALSE(d.running());
  d.stop();  // a second stop returns at once
}

// Stands in for a connection handle; never dereferenced.
int reply_slot = 0;

TEST(Services, ExitRequestSetsTheFlagOnlyForReturnZero) {
  exit_flag.store(false);
  api::frontend_registered.store(true);
  // Replies are queued only while a front-end connection is established.
  ws_connected.store(1);
  ws_handle.store(reinterpret_cast<lws*>(&reply_slot));
  // A return value of 1 clears the registration and queues a reply, but leaves the exit flag
  // alone. The second request, with 0, is the one that sets it.
  api::exit_process(nlohmann::json::parse(R"({"id": "1", "params": {"return": 1}})"));
  EXPECT_FALSE(exit_flag.load());
  EXPECT_FALSE(api::frontend_registered.load());
  std::string reply;
  EXPECT_EQ(api::ws_send_queue().pop(reply, 0), 0);

  // The front-end threads leave their waits as soon as the flag is set.
  api::set_waits_for_test(10s, 10s);
  start_detached(api::network_check_thread);
  start_detached([] { api::websocket_thread("", -1); });
  test_support::Log_Capture cap;
  api::exit_process(nlohmann::json::parse(R"({"id": "2", "params": {"return": 0}})"));
  EXPECT_TRUE(exit_flag.load());
  EXPECT_TRUE(cap.contains("Exit program"));
  // Both waits were set to 10 s and this allows 5 s, so a thread that sat out a full wait would
  // fail the test.
  EXPECT_TRUE(wait_detached_threads(5s));
  api::ws_send_queue().clear();
  exit_flag.store(false);
  ws_connected.store(0);
  ws_handle.store(nullptr);
  api::set_waits_for_test(10s, 2s);
}

TEST(Services, NetworkCheckNoticesWhileRegistered) {
  exit_flag.store(false);
  api::ws_send_queue().clear();
  ws_connected.store(1);
  ws_handle.store(reinterpret_cast<lws*>(&reply_slot));
  api::set_waits_for_test(20ms, 2s);
  api::frontend_registered.store(true);
  // Registered with the link down is the state that produces the notice, so both flags are set
  // before the thread starts.
  manager_link_up.store(false);
  start_detached(api::network_check_thread);
  std::string notice;
  ASSERT_EQ(api::ws_send_queue().pop(notice, 5), 0);
  EXPECT_EQ(notice, R"({"funcname":"networkCheck","retcode":"0001"})");
  request_exit();
  EXPECT_TRUE(wait_detached_threads(5s));
  api::frontend_registered.store(false);
  api::ws_send_queue().clear();
  // Cleared only after the threads have ended: one still running could miss the exit request and
  // carry on into the next test.
  exit_flag.store(false);
  ws_connected.store(0);
  ws_handle.store(nullptr);
  api::set_waits_for_test(10s, 2s);
}

TEST(Services, PrivateLineCheckerStartsOnce) {
  test_support::Log_Capture cap;
  auto& c = Private_Line_Checker::instance();
  EXPECT_TRUE(c.start());
  EXPECT_FALSE(c.start());
  c.stop();
}

}  // namespace
