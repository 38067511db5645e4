/*
 * Both waits share one mutex and one condition variable: setting the flag or ending a detached
 * thread wakes all waiters, and each rechecks its own condition.
 */
#include "process_exit.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "crash_handler.h"
#include "orvik/log.h"

std::atomic<bool> exit_flag{false};

namespace {

// Never freed, so a detached thread that outlives static destruction can still lock it.
std::mutex& exit_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}
std::condition_variable& exit_cv() {
  static std::condition_variable* cv = new std::condition_variable();
  return *cv;
}

std::atomic<int> g_detached{0};

}  // namespace

void request_exit() {
  {
    // Without the lock, the store could fall between a waiter's test and its sleep, losing the
    // wake-up.
    std::lock_guard<std::mutex> l(exit_mutex());
    exit_flag.store(true);
  }
  exit_cv().notify_all();
}

bool wait_for_exit(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> l(exit_mutex());
  return exit_cv().wait_for(l, d, [] { return exit_flag.load(); });
}

void start_detached(std::function<void()> body) {
  // Counted before the thread exists, so wait_detached_threads cannot see zero while a body has
  // yet to begin.
  g_detached.fetch_add(1);
  try {
    std::thread([body = std::move(body)] {
      prepare_thread_for_crash_handler();
      try {
        body();
      } catch (const std::exception& e) {
        LOGE << "Thread ended by exception: " << e.what();
      } catch (...) {
        LOGE << "Thread ended by an unknown exception";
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
