// The front-end link's entry points that the process start and end rely on, and the process's exit
// flag.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "blocking_queue.h"

// 0 while the program runs, true once it is to end. Set only through api::request_exit (and a stop
// signal); main clears it at start-up.
extern std::atomic<bool> exit_flag;

namespace api {

// Sets exit_flag and wakes every wait_for_exit.
void request_exit();
// Waits `d` or until exit_flag is set; true when it is set.
bool wait_for_exit(std::chrono::milliseconds d);

// The front-end "register" request was handled and no "exit" came since.
extern std::atomic<bool> frontend_registered;
// The manager link state as the link reports it (up = true).
extern std::atomic<bool> manager_link_up;
// Texts waiting to be written to the front-end websocket.
Blocking_Queue<std::string>& ws_send_queue();

// Queues the notice {"funcname":"networkCheck","retcode":code}.
void notify_network_check(const std::string& code);

// Thread body: every 10 s, while the front-end is registered, queues the networkCheck notice.
void network_check_thread();
// Thread body: one websocket session with the front-end at a time, 2 s between sessions.
void websocket_thread(std::string host, std::int32_t port);
// One websocket session with the front-end; returns when it ends.
void websocket_thread_i(const std::string& host, std::int32_t port);

// The front-end's "exit" request: logs out, clears the registered flag, replies; with "return" 0
// the process is to end.
void exit_process(const nlohmann::json& request);

// Starts `body` on a detached thread that the shutdown can wait for.
void start_detached(std::function<void()> body);
// Waits until every detached thread has ended; false when some are still running after `d`.
bool wait_detached_threads(std::chrono::milliseconds d);

// Test hook: the network-check and reconnect waits (10 s and 2 s by default).
void set_waits_for_test(std::chrono::milliseconds network_check, std::chrono::milliseconds reconnect);

}  // namespace api
