#include "api.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "crash_handler.h"
#include "orvik/log.h"

std::atomic<bool> exit_flag{false};

namespace api {
namespace {

std::mutex& exit_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}
std::condition_variable& exit_cv() {
  static std::condition_variable* cv = new std::condition_variable();
  return *cv;
}

std::atomic<int> g_detached{0};
std::atomic<long long> g_network_check_ms{10'000};
std::atomic<long long> g_reconnect_ms{2'000};

}  // namespace

std::atomic<bool> frontend_registered{false};
std::atomic<bool> manager_link_up{false};

Blocking_Queue<std::string>& ws_send_queue() {
  static auto* q = new Blocking_Queue<std::string>();
  return *q;
}

void request_exit() {
  {
    std::lock_guard<std::mutex> l(exit_mutex());
    exit_flag.store(true);
  }
  exit_cv().notify_all();
}

bool wait_for_exit(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> l(exit_mutex());
  return exit_cv().wait_for(l, d, [] { return exit_flag.load(); });
}

void notify_network_check(const std::string& code) {
  nlohmann::json j;
  j["funcname"] = "networkCheck";
  j["retcode"] = code;
  ws_send_queue().push(j.dump());
}

void network_check_thread() {
  while (!exit_flag.load()) {
    if (wait_for_exit(std::chrono::milliseconds(g_network_check_ms.load()))) break;
    if (frontend_registered.load()) notify_network_check(manager_link_up.load() ? "0000" : "0001");
  }
}

void websocket_thread_i(const std::string&, std::int32_t) {
  // The websocket client session comes with the front-end link.
}

void websocket_thread(std::string host, std::int32_t port) {
  while (!exit_flag.load()) {
    websocket_thread_i(host, port);
    if (wait_for_exit(std::chrono::milliseconds(g_reconnect_ms.load()))) break;
  }
}

void exit_process(const nlohmann::json& request) {
  nlohmann::json id;
  int ret = -1;
  if (request.is_object()) {
    id = request.value("id", nlohmann::json());
    auto params = request.find("params");
    if (params != request.end() && params->is_object()) {
      auto r = params->find("return");
      if (r != params->end() && r->is_number_integer()) ret = r->get<int>();
    }
  }
  frontend_registered.store(false);
  nlohmann::json reply;
  reply["id"] = id;
  reply["funcname"] = "exit";
  reply["retcode"] = "0000";
  ws_send_queue().push(reply.dump());
  if (ret == 0) {
    request_exit();
    LOGI << "Exit program";
  }
}

void start_detached(std::function<void()> body) {
  g_detached.fetch_add(1);
  try {
    std::thread([body = std::move(body)] {
      prepare_thread_for_crash_handler();
      try {
        body();
      } catch (const std::exception& e) {
        LOGE << "Thread ended by exception: " << e.what();
      }
      {
        std::lock_guard<std::mutex> l(exit_mutex());
        g_detached.fetch_sub(1);
      }
      exit_cv().notify_all();
    }).detach();
  } catch (...) {
    g_detached.fetch_sub(1);
    throw;
  }
}

bool wait_detached_threads(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> l(exit_mutex());
  return exit_cv().wait_for(l, d, [] { return g_detached.load() == 0; });
}

void set_waits_for_test(std::chrono::milliseconds network_check, std::chrono::milliseconds reconnect) {
  g_network_check_ms.store(network_check.count());
  g_reconnect_ms.store(reconnect.count());
}

}  // namespace api
