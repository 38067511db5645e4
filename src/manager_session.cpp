#include "manager_session.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "crash_handler.h"
#include "global_config.h"
#include "icon_manager.h"
#include "instance_manager.h"
#include "job_manager.h"
#include "manager_connection.h"
#include "manager_receive.h"
#include "manager_socket.h"
#include "net.h"
#include "net_probe.h"
#include "orvik/buffer.h"
#include "orvik/log.h"
#include "orvik/text.h"

namespace {

constexpr int RECV_PAUSE_STEPS = 10;
constexpr auto LOGOUT_WAIT_STEP = std::chrono::milliseconds(10);

// Register and Unregister one at a time.
std::mutex& session_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

// Sleeps `d` in short steps; true as soon as manager_stop is set.
bool stop_aware_sleep(std::chrono::milliseconds d) {
  const auto step = std::chrono::milliseconds(50);
  const auto end = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (manager_stop.load()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, end - now));
  }
}

// Sets manager_stop, wakes a read blocked on the connection and waits until both threads ended.
void stop_session_threads() {
  manager_stop.store(true);
  const int fd = manager_socket.load();
  if (fd != -1) net_os::shutdown_socket(fd);
  while (!recv_finished.load() || !heartbeat_finished.load()) std::this_thread::sleep_for(LOGOUT_WAIT_STEP);
}

// Everything of a session but the threads; `private_line` also forgets the private-line addresses.
void clear_session_state(bool private_line) {
  Job_Manager::instance().stop_all(true);
  Instance_Manager::instance().clear();
  close_manager_connection();
  Global_Config::instance().clear_manager_config_addresses();
  if (private_line) Global_Config::instance().clear_private_line_addresses();
  ICON_Manager::instance().clear();
}

// A registration that failed after the receive thread started: no thread stays behind.
std::string fail_registration() {
  close_manager_connection();
  stop_session_threads();
  manager_stop.store(false);
  return "0001";
}

void start_thread(void (*body)()) {
  std::thread([body] {
    prepare_thread_for_crash_handler();
    body();
  }).detach();
}

// The watch after a heartbeat. True: send the next heartbeat; false: reconnect.
bool watch_link(bool& stop) {
  const auto t = manager_session_timing();
  for (int counter = 0; counter < t.silence_steps && manager_link_up.load(); ++counter) {
    if (manager_stop.load()) {
      stop = true;
      return false;
    }
    if (message_received.load()) {
      for (int i = 0; i < t.traffic_steps; ++i) {
        if (manager_stop.load()) {
          stop = true;
          return false;
        }
        std::this_thread::sleep_for(t.heartbeat_step);
      }
      return true;
    }
    std::this_thread::sleep_for(t.heartbeat_step);
  }
  return false;
}

// Reconnects and logs in again; true when the login and the instance reload both succeeded.
bool reconnect_and_relogin() {
  message_received.store(false);
  manager_link_up.store(false);
  LOGW << "network interrupt, reconnecting...";
  Job_Manager::instance().stop_all(false);
  close_manager_connection();
  int s = ManagerConnection();
  while (s == -1) {
    if (manager_stop.load()) break;
    s = ManagerConnection();
    stop_aware_sleep(manager_session_timing().reconnect_pause);
  }
  manager_socket.store(s);
  const std::string user = Global_Config::instance().get_user_name();
  if (login_approve(user, get_cloud_desks()) && Instance_Manager::instance().refresh(get_cloud_desks())) {
    LOGI << "relogin successful";
    return true;
  }
  LOGW << "relogin failed";
  return false;
}

void heartbeat_loop() {
  if (manager_socket.load() == -1) return;
  for (;;) {
    if (manager_stop.load() || manager_socket.load() == -1) return;
    message_received.store(false);
    if (send_heartbeat(manager_socket.load(), get_ips())) {
      manager_link_up.store(true);
    } else {
      manager_link_up.store(false);
      if (stop_aware_sleep(manager_session_timing().send_fail_pause)) return;
      Job_Manager::instance().stop_all(false);
    }
    for (;;) {
      bool stop = false;
      if (manager_stop.load()) return;
      if (watch_link(stop)) break;
      if (stop) return;
      if (reconnect_and_relogin()) break;
    }
  }
}

}  // namespace

std::string Register(const std::string& user, const std::set<std::string>& hosts) {
  std::lock_guard<std::mutex> lock(session_mutex());
  LOGI << "username: " << user;
  LOGI << "desktop info:";
  for (const auto& h : hosts) LOGI << "\t" << orvik::utf8_to_local(h);

  if (!recv_finished.load() || !heartbeat_finished.load()) {
    // Only one receive thread may read the manager socket: end what still runs.
    const bool logged_in = !heartbeat_finished.load();
    LOGW << "A manager session is still running, ending it before the new registration";
    stop_session_threads();
    if (logged_in) clear_session_state(false);
  }
  manager_stop.store(false);
  close_manager_connection();

  int s = ManagerConnection();
  if (s == -1) return "0001";
  manager_socket.store(s);
  recv_finished.store(false);
  start_thread(manager_msg_recv_thread);

  std::string host, inner_host;
  if (!get_manager_config(user, host, inner_host)) return fail_registration();
  if (host.empty()) {
    LOGW << "The manager configuration names no manager";
    return fail_registration();
  }
  close_manager_connection();
  Global_Config::instance().set_manager_config_addresses(host, inner_host);

  s = ManagerConnection();
  if (s == -1) return fail_registration();
  manager_socket.store(s);
  if (!login_approve(user, hosts)) return fail_registration();
  // False also means the user's folder existed already; only a refused name fails here.
  Global_Config::instance().set_user(user);
  if (Global_Config::instance().get_user_name() != user) return fail_registration();

  manager_link_up.store(true);
  set_cloud_desks(hosts);
  heartbeat_finished.store(false);
  start_thread(manager_heartbeat_thread);
  return "0000";
}

std::string Unregister() {
  std::lock_guard<std::mutex> lock(session_mutex());
  stop_session_threads();
  clear_session_state(true);
  // After logout the link is down, whatever it was before.
  manager_link_up.store(false);
  return "0000";
}

void manager_msg_recv_thread() {
  recv_finished.store(false);
  orvik::Buffer buffer(8);
  const auto step = manager_session_timing().recv_pause_step;
  for (;;) {
    if (manager_stop.load()) {
      LOGI << "manager_msg_recv_thread Finished...";
      recv_finished.store(true);
      return;
    }
    bool ok = false;
    try {
      int fd = -1;
      std::uint32_t epoch = 0;
      manager_socket.load(fd, epoch);
      ok = recv_message(fd, epoch, buffer);
    } catch (const std::exception& e) {
      LOGE << "Exception catch: " << e.what();
    } catch (...) {
      LOGE << "Exception catch, unknown exception";
    }
    if (ok) continue;
    for (int i = 0; i < RECV_PAUSE_STEPS && !manager_stop.load(); ++i) std::this_thread::sleep_for(step);
  }
}

void manager_heartbeat_thread() {
  heartbeat_finished.store(false);
  manager_link_up.store(true);
  try {
    heartbeat_loop();
  } catch (const std::exception& e) {
    LOGE << "Exception catch: " << e.what();
  } catch (...) {
    LOGE << "Exception catch, unknown exception";
  }
  LOGI << "Thread Finished...";
  // The connection is closed before the thread reports itself ended, so a later session's
  // connection is never touched by it.
  close_manager_connection();
  heartbeat_finished.store(true);
}
