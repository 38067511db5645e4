#include "message_dispatcher.h"

#include "crash_handler.h"
#include "global_config.h"
#include "orvik/log.h"

namespace {
std::atomic<int> g_pop_wait_s{3};
}

Message_Dispatcher& Message_Dispatcher::instance() {
  static Message_Dispatcher* d = new Message_Dispatcher();
  return *d;
}

bool Message_Dispatcher::init() {
  stop_.store(false);
  prefix_ = Global_Config::instance().get_host_name();
  thread_ = std::thread([this] { run(); });
  return true;
}

void Message_Dispatcher::stop() {
  if (stop_.exchange(true)) return;
  queue_.push(Request());  // wakes the worker at once; an empty request is skipped
  if (thread_.joinable()) thread_.join();
}

void Message_Dispatcher::run() {
  prepare_thread_for_crash_handler();
  while (!stop_.load()) {
    Request r;
    if (queue_.pop(r, g_pop_wait_s.load()) != 0) continue;
    if (!r) continue;
    try {
      r();
    } catch (const std::exception& e) {
      LOGE << "Request failed: " << e.what();
    }
  }
}

void Message_Dispatcher::set_pop_wait_for_test(int seconds) { g_pop_wait_s.store(seconds); }
