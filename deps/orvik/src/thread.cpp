/*
 * Runs posted work items one after another on a single worker thread and reports its state as
 * running, idle or stopped. post() fills a queue under its own mutex, run_i() takes items from the
 * front, and run() restarts that loop after an exception. mutex_ guards the state and the thread
 * object. The callback is invoked on the worker with neither mutex held, so it may call post() or
 * idle_seconds(). Clock and idle wait come from Thread_Test_Hook, whose values are shared by the
 * whole process.
 */
#include "orvik/thread.h"

#include <limits>

#include "orvik/log.h"
#include "orvik_os/thread_hook.h"

namespace orvik {

namespace {

std::atomic<std::int64_t> g_idle_wait_ms{1000};
std::atomic<std::int64_t> g_check_slice_ms{50};
// Marks that no fixed time is set; 0 could not serve, as it is a valid time.
constexpr std::int64_t REAL_CLOCK = std::numeric_limits<std::int64_t>::min();
std::atomic<std::int64_t> g_fixed_now{REAL_CLOCK};

}  // namespace

void Thread_Test_Hook::set_idle_wait(std::chrono::milliseconds wait) { g_idle_wait_ms = wait.count(); }
void Thread_Test_Hook::set_check_slice(std::chrono::milliseconds slice) { g_check_slice_ms = slice.count(); }
void Thread_Test_Hook::set_now(std::int64_t seconds) { g_fixed_now = seconds; }
void Thread_Test_Hook::reset() {
  g_idle_wait_ms = 1000;
  g_check_slice_ms = 50;
  g_fixed_now = REAL_CLOCK;
}
std::chrono::milliseconds Thread_Test_Hook::idle_wait() { return std::chrono::milliseconds(g_idle_wait_ms.load()); }
std::chrono::milliseconds Thread_Test_Hook::check_slice() {
  return std::chrono::milliseconds(g_check_slice_ms.load());
}
std::int64_t Thread_Test_Hook::now_seconds() {
  const std::int64_t fixed = g_fixed_now.load();
  if (fixed != REAL_CLOCK) return fixed;
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::ostream& operator<<(std::ostream& os, Thread::Thread_State s) {
  switch (s) {
    case Thread::idle: return os << "idle";
    case Thread::running: return os << "running";
    case Thread::stopped: return os << "stopped";
  }
  return os << "(unknown|" << static_cast<int>(s) << ")";
}

Thread::Thread(Callback callback) : callback_(std::move(callback)) {}

Thread::~Thread() {
  stop();
  std::lock_guard<std::mutex> l(queue_.mutex);
  queue_.items.clear();
  queue_.count = 0;
}

// Works once per object: neither thread_ nor stopping_ is ever reset, so a stopped thread cannot
// be started again.
bool Thread::start() {
  std::lock_guard<std::mutex> l(mutex_);
  if (stopping_) {
    LOGE << "Failed to start, thread is stopping";
    return false;
  }
  if (thread_) {
    LOGE << "Failed to start, call more than once";
    return false;
  }
  thread_ = std::make_unique<std::thread>([this] {
    orvik_os::on_thread_start();
    run();
  });
  return true;
}

// Items may be posted before start() and wait in the queue. An empty Work runs nothing and only
// wakes the worker.
bool Thread::post(Work work) {
  {
    std::lock_guard<std::mutex> l(queue_.mutex);
    queue_.items.push_back(std::move(work));
    ++queue_.count;
  }
  queue_.not_empty.notify_one();
  return true;
}

void Thread::stop() {
  // Set before the wake-up item is posted, so the worker sees it when it wakes. The item in
  // progress is finished, while those still queued are not run.
  stopping_ = true;
  std::thread* t;
  {
    std::lock_guard<std::mutex> l(mutex_);
    // The lock is released before join, because the worker needs mutex_ for its last state changes
    // and would otherwise never end.
    t = thread_.get();
  }
  if (t && t->joinable()) {
    post(Work{});
    t->join();
  }
}

std::thread::id Thread::get_id() {
  std::lock_guard<std::mutex> l(mutex_);
  return thread_ ? thread_->get_id() : std::thread::id{};
}

std::int64_t Thread::idle_seconds() {
  std::lock_guard<std::mutex> l(mutex_);
  if (state_ == running) return 0;
  // The largest value makes a stopped thread look idle for longer than any limit a caller compares
  // with.
  if (state_ == stopped) return std::numeric_limits<std::int64_t>::max();
  return Thread_Test_Hook::now_seconds() - idle_since_;
}

void Thread::run() {
  while (!stopping_) {
    try {
      // An exception from a work item ends run_i but not the thread; the next round goes on with
      // the rest of the queue.
      run_i();
    } catch (const std::exception& e) {
      LOGE << "Exception catch, err=" << e.what();
    } catch (...) {
      LOGE << "Exception catch";
    }
  }
  bool changed = false;
  {
    std::lock_guard<std::mutex> l(mutex_);
    if (state_ != stopped) {
      state_ = stopped;
      changed = true;
    }
  }
  if (changed && callback_) callback_(std::this_thread::get_id(), stopped);
}

void Thread::run_i() {
  while (!stopping_) {
    Work work;
    {
      const auto deadline = std::chrono::steady_clock::now() + Thread_Test_Hook::idle_wait();
      std::unique_lock<std::mutex> l(queue_.mutex);
      // The predicate covers both false wake-ups and items posted before the wait began. With the
      // default wait, the thread becomes idle after one second without work.
      if (!queue_.not_empty.wait_until(l, deadline, [this] { return !queue_.items.empty(); })) {
        // Unlocked first, since set_state calls the callback, which may post.
        l.unlock();
        set_state(idle);
        continue;
      }
      work = std::move(queue_.items.front());
      queue_.items.pop_front();
      --queue_.count;
    }
    if (!work) continue;  // the wake-up of stop
    set_state(running);
    // Runs without a lock, so work can post further items to this same thread.
    work();
  }
}

void Thread::set_state(Thread_State s) {
  {
    std::lock_guard<std::mutex> l(mutex_);
    // Repeated idle rounds stop here, so idle_since_ keeps the time when idling began and the
    // callback hears only of changes.
    if (state_ == s) return;
    state_ = s;
    if (s == idle) idle_since_ = Thread_Test_Hook::now_seconds();
  }
  if (callback_) callback_(std::this_thread::get_id(), s);
}

}  // namespace orvik
