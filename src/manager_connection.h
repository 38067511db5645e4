// Opening the manager link: choosing a reachable manager address and connecting to it, asking the
// first manager reached which manager to use, and logging in.
#pragma once

#include <chrono>
#include <set>
#include <string>

// The fixed waits of the manager session (connection, round trips, heartbeat, reconnection and
// receive pauses). Tests shorten them through set_manager_session_timing_for_test.
struct Manager_Session_Timing {
  std::chrono::milliseconds connect_timeout{3000};  // a connect to the chosen address
  std::chrono::milliseconds round_trip_step{100};   // main.loginTimeout x 10 of these
  std::chrono::milliseconds heartbeat_step{150};
  int silence_steps = 100;                          // 15 s without any message
  int traffic_steps = 20;                           // next heartbeat 3 s after traffic
  std::chrono::milliseconds send_fail_pause{1000};
  std::chrono::milliseconds reconnect_pause{5000};
  std::chrono::milliseconds recv_pause_step{100};   // 10 of these after a failed read
};

Manager_Session_Timing manager_session_timing();
// Test hook: replaces every wait above.
void set_manager_session_timing_for_test(const Manager_Session_Timing& timing);

// Closes the current connection, then connects to the first reachable manager address (outer
// addresses first, then inner ones). The connected socket, not stored anywhere, or -1.
int ManagerConnection();
// A connected blocking socket to a numeric IPv4 address, or -1 (every other socket is closed).
int do_connect(const std::string& address, int port);
// Asks the connected manager which manager to use: its outer and inner address lists.
bool get_manager_config(const std::string& user, std::string& host, std::string& inner_host);
// Logs the user in on the current connection; true only for an answer whose login result is true.
bool login_approve(const std::string& user, const std::set<std::string>& hosts);
