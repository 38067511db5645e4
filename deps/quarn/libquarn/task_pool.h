// A few worker threads that run short tasks in the order they were posted.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace libquarn {

class Task_Pool {
public:
  // At most `threads` workers; they start with the first task.
  explicit Task_Pool(unsigned threads);
  // Runs what was posted, then ends the workers.
  ~Task_Pool();
  Task_Pool(const Task_Pool&) = delete;
  Task_Pool& operator=(const Task_Pool&) = delete;

  // Queues the task. False when no worker could be started: the caller runs it itself.
  bool post(std::function<void()> task);
  unsigned threads() const noexcept { return limit_; }

private:
  void run();

  const unsigned limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> workers_;
  unsigned idle_ = 0;
  bool stopping_ = false;
};

// The process's pool for block digests: as many workers as cores, at most four.
Task_Pool& digest_pool();

}  // namespace libquarn
