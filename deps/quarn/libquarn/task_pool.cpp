/*
 * Runs posted closures on lazily started worker threads that share one deque guarded by mutex_.
 * post() appends and wakes one worker; run() takes from the front and releases the lock while the
 * task executes. Destruction sets stopping_, and the workers drain the deque before they exit.
 */
#include "libquarn/task_pool.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "orvik/log.h"
#include "orvik_os/thread_hook.h"

namespace libquarn {

Task_Pool::Task_Pool(unsigned threads) : limit_(std::max(1u, threads)) {}

Task_Pool::~Task_Pool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

bool Task_Pool::post(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) return false;
  // The new task counts too: with one idle worker and an empty queue, 1 > 1 is false and no thread
  // starts; with one task already queued, 2 > 1 starts another.
  if (tasks_.size() + 1 > idle_ && workers_.size() < limit_) {
    try {
      workers_.emplace_back([this] {
        orvik_os::on_thread_start();
        run();
      });
    } catch (const std::system_error& e) {
      LOGW << "Failed to start a worker thread: " << e.what();
      // Otherwise an existing worker will get to the task.
      if (workers_.empty()) return false;
    }
  }
  tasks_.push_back(std::move(task));
  lock.unlock();
  wake_.notify_one();
  return true;
}

void Task_Pool::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (tasks_.empty()) return;  // stopping, nothing left
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      LOGE << "Exception catch: " << e.what();
    }
    lock.lock();
  }
}

Task_Pool& digest_pool() {
  // Never destroyed: its workers may still be waiting for work when the process ends.
  static Task_Pool* pool = new Task_Pool(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  return *pool;
}

}  // namespace libquarn
