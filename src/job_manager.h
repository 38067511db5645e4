// The job workers: a fixed set of threads that take instance ids from one queue and run their jobs.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "blocking_queue.h"

class Job_Manager;

// One worker thread.
class Job_Worker {
public:
  explicit Job_Worker(Job_Manager& manager) : manager_(manager) {}
  ~Job_Worker();
  Job_Worker(const Job_Worker&) = delete;
  Job_Worker& operator=(const Job_Worker&) = delete;

  // Starts the thread; false ("Job worker already running") when it runs already.
  bool start();
  void join();

private:
  void run();

  Job_Manager& manager_;
  std::thread thread_;
};

class Job_Manager {
public:
  // The singleton; never destroyed.
  static Job_Manager& instance();

  // Clears the pause flag and starts job.maxRunningJobs workers. Always true.
  bool init();
  // Sets the shutdown flag and joins the workers (each finishes its current job first).
  void stop_workers();

  // Queues an instance id for the next free worker.
  void push(int instance_id) { queue_.push(instance_id); }
  Blocking_Queue<int>& queue() { return queue_; }
  bool shutting_down() const noexcept { return shutdown_.load(); }
  bool paused() const noexcept { return pause_.load(); }
  std::size_t worker_count() const;

  // What a worker does with an instance id (the job layer sets it).
  void set_job_runner(std::function<void(int)> runner);
  void run_job(int instance_id);

  // Test hook: the wait of a worker for the next id (1 s by default).
  static void set_pop_wait_for_test(int seconds);
  static int pop_wait_seconds();

private:
  mutable std::mutex mutex_;
  std::atomic<bool> pause_{false};
  std::atomic<bool> shutdown_{false};
  Blocking_Queue<int> queue_;
  std::vector<std::unique_ptr<Job_Worker>> workers_;
  std::function<void(int)> runner_;
};
