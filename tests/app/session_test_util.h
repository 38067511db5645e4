// The manager-session tests' fixture: a directory manager that names the manager to use, that
// manager, a configuration pointing at the directory, and short session waits.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app_test_util.h"
#include "global_config.h"
#include "instance_manager.h"
#include "job_manager.h"
#include "manager_connection.h"
#include "manager_session.h"
#include "manager_session_double.h"
#include "manager_socket.h"
#include "message_dispatcher.h"

namespace session_test {

// Tests the condition before the deadline, so one that already holds returns true even with a zero
// timeout. After that it is polled every 5 ms, on the steady clock so that a change of the system
// time cannot shorten or stretch the wait.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline MigrateInstance make_instance(std::int32_t id, const std::string& desk, InstanceStatus status,
                                     const std::string& name = "inst") {
  MigrateInstance m;
  m.set_instance_id(id);
  m.set_name(name);
  m.set_client_dst(desk);
  m.set_status(status);
  m.add_sync_dirs_src("/tmp/vantorel-session-src/");
  m.add_sync_dirs_dst("C:\\dst\\");
  return m;
}

// Instance 1 is on the accepted desktop "desk-A", instance 2 on "desk-B", which is not.
inline test_doubles::Manager_Rules manager_rules() {
  test_doubles::Manager_Rules rules;
  *rules.instances.add_instances() = make_instance(1, "desk-A", INSTANCE_STOP);
  *rules.instances.add_instances() = make_instance(2, "desk-B", INSTANCE_STOP);
  return rules;
}

// Names desk-A only, which is why instance 2 on desk-B is left out when this set is registered.
inline const std::set<std::string> DESKS{"pc,desk-A"};

class Session_Test : public ::testing::Test {
protected:
  Session_Test() : manager(manager_rules()) {}

  void SetUp() override {
    // Both doubles must be running before their addresses are used in the redirects and the
    // configuration below.
    ASSERT_TRUE(directory.start());
    ASSERT_TRUE(manager.start());
    directory.redirect_to(manager.address());
    // The manager names itself, so being redirected by either double ends at the same place.
    manager.redirect_to(manager.address());
    // Only the directory's address is configured: a session gets to the manager through the
    // redirect. The log and the databases go below the test's own temporary folder.
    app_test::spit(dir / "config.ini",
                   "[main]\nmanagerAddress=" + directory.address() +
                       "\nshuffleManagerAddress=0\nloginTimeout=15\n[log]\nfilename=" + (dir / "logs/vantorel.log") +
                       "\n[job]\ndbDir=" + (dir / "db/") + "\n");
    ASSERT_TRUE(Global_Config::instance().load(dir / "config.ini"));
    Manager_Session_Timing t;
    t.round_trip_step = std::chrono::milliseconds(10);
    t.heartbeat_step = std::chrono::milliseconds(10);
    t.traffic_steps = 5;
    t.send_fail_pause = std::chrono::milliseconds(50);
    t.reconnect_pause = std::chrono::milliseconds(100);
    t.recv_pause_step = std::chrono::milliseconds(10);
    set_manager_session_timing_for_test(t);
    // The dispatcher is shared by the whole process and TearDown leaves it running, so only the
    // first test to find it stopped starts it.
    if (!Message_Dispatcher::instance().running()) Message_Dispatcher::instance().init();
  }

  void TearDown() override {
    // Unregisters while both doubles still answer. The timing and the configuration are
    // process-wide, so they are replaced afterwards for the next test.
    Unregister();
    manager_stop.store(false);  // later tests' round trips must not end early
    manager.stop();
    directory.stop();
    set_manager_session_timing_for_test(Manager_Session_Timing());
    app_test::spit(dir / "empty.ini", "");
    Global_Config::instance().load(dir / "empty.ini");
  }

  // Registers and reloads the instances, as the front-end's "register" does.
  void register_and_reload(const std::string& user = "alice") {
    // A failed ASSERT leaves this helper only, not the test that called it.
    ASSERT_EQ(Register(user, DESKS), "0000");
    ASSERT_TRUE(Instance_Manager::instance().refresh(get_cloud_desks()));
    ASSERT_TRUE(eventually([] { return Job_Manager::instance().has_job(1); }));
  }

  // The type is captured by value, so the returned predicate may outlive this call.
  static std::function<bool(const Message&)> of_type(MSG_TYPE type) {
    return [type](const Message& m) { return m.msg_type() == type; };
  }

  app_test::Temp_Dir dir;
  test_doubles::Manager_Session_Double directory;
  test_doubles::Manager_Session_Double manager;
};

}  // namespace session_test
