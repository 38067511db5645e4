// Runs work items on worker threads: reuses an idle thread, makes a new one when none is idle, and
// reaps threads idle longer than the idle time-out from a maintenance thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "orvik/thread.h"

namespace orvik {

class Thread_Pool {
public:
  // idle_timeout_s 0: idle threads are never reaped. check_interval_s: seconds between passes.
  Thread_Pool(std::uint64_t idle_timeout_s, std::uint64_t check_interval_s);
  ~Thread_Pool();
  Thread_Pool(const Thread_Pool&) = delete;
  Thread_Pool& operator=(const Thread_Pool&) = delete;

  // Starts the maintenance thread once.
  bool start();
  // Runs the item on an idle or a new thread. False before start (error record) and after stop.
  bool post_work(Thread::Work work);
  // Stops every pool thread (each finishes its current item) and the maintenance thread.
  void stop();

  // For tests and diagnostics: how many threads are in each map.
  std::size_t idle_count();
  std::size_t running_count();

private:
  using Thread_Map = std::unordered_map<std::thread::id, std::shared_ptr<Thread>>;

  std::shared_ptr<Thread> get_idle_thread_i();
  void on_thread_state(std::thread::id id, Thread::Thread_State s);
  void run();
  void run_i();
  std::vector<std::shared_ptr<Thread>> remove_idle_timeout_threads_i();

  std::mutex mutex_;
  std::uint64_t idle_timeout_;
  std::uint64_t check_interval_;
  Thread_Map idle_;
  Thread_Map running_;
  std::unique_ptr<std::thread> maintenance_;
  std::atomic<bool> stopping_{false};
};

}  // namespace orvik
