// One worker thread that runs work items from its own queue, one at a time, and reports each change
// of its state (idle, running, stopped) through a callback.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>

namespace orvik {

class Thread {
public:
  enum Thread_State : int { idle = 0, running = 1, stopped = 2 };
  using Work = std::function<void()>;
  using Callback = std::function<void(std::thread::id, Thread_State)>;

  struct Work_Queue {
    std::mutex mutex;
    std::condition_variable not_empty;
    std::deque<Work> items;
    std::size_t count = 0;
  };

  explicit Thread(Callback callback = {});
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts the worker once; false with an error record when stopping or already started.
  bool start();
  // Appends the item and wakes the worker; always true.
  bool post(Work work);
  // Sets stopping, wakes the worker and joins it; items still queued are not run.
  // Never call it from the worker itself.
  void stop();
  // The worker's id, or the null id before start.
  std::thread::id get_id();
  // 0 when running, the largest 64-bit value when stopped, else seconds since it turned idle.
  std::int64_t idle_seconds();

private:
  void run();
  void run_i();
  void set_state(Thread_State s);

  std::mutex mutex_;
  Thread_State state_ = stopped;
  std::int64_t idle_since_ = 0;
  Work_Queue queue_;
  std::atomic<bool> stopping_{false};
  Callback callback_;
  std::unique_ptr<std::thread> thread_;
};

// "idle", "running", "stopped", or "(unknown|<n>)".
std::ostream& operator<<(std::ostream& os, Thread::Thread_State s);

// The one test-only hook of threads and the pool: shortens the fixed waits and fixes the clock.
// Set it before threads start and reset it after; the program never touches it.
struct Thread_Test_Hook {
  // How long a worker waits for work before it turns idle (1 s).
  static void set_idle_wait(std::chrono::milliseconds wait);
  // One slice of the pool's maintenance sleep (50 ms; a pass sleeps interval x 20 slices).
  static void set_check_slice(std::chrono::milliseconds slice);
  // Fixes "now" (seconds since 1970) for idle times; reset() returns to the system clock.
  static void set_now(std::int64_t seconds);
  static void reset();

  static std::chrono::milliseconds idle_wait();
  static std::chrono::milliseconds check_slice();
  static std::int64_t now_seconds();
};

}  // namespace orvik
