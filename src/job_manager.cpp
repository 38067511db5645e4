#include "job_manager.h"

#include "crash_handler.h"
#include "global_config.h"
#include "orvik/log.h"

namespace {
std::atomic<int> g_pop_wait_s{1};
}

Job_Worker::~Job_Worker() { join(); }

bool Job_Worker::start() {
  if (thread_.joinable()) {
    LOGE << "Job worker already running";
    return false;
  }
  thread_ = std::thread([this] { run(); });
  return true;
}

void Job_Worker::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Job_Worker::run() {
  prepare_thread_for_crash_handler();
  while (!manager_.shutting_down()) {
    int id = 0;
    if (manager_.queue().pop(id, Job_Manager::pop_wait_seconds()) != 0) continue;
    manager_.run_job(id);
  }
}

Job_Manager& Job_Manager::instance() {
  static Job_Manager* m = new Job_Manager();
  return *m;
}

bool Job_Manager::init() {
  pause_.store(false);
  shutdown_.store(false);
  int n = Global_Config::instance().get_max_running_jobs();
  LOGI << "max_running_jobs: " << n;
  std::lock_guard<std::mutex> l(mutex_);
  for (int i = 0; i < n; ++i) {
    auto w = std::make_unique<Job_Worker>(*this);
    if (!w->start()) {
      LOGE << "Failed to start job worker";
      continue;
    }
    workers_.push_back(std::move(w));
  }
  return true;
}

void Job_Manager::stop_workers() {
  shutdown_.store(true);
  std::vector<std::unique_ptr<Job_Worker>> workers;
  {
    std::lock_guard<std::mutex> l(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w->join();
}

std::size_t Job_Manager::worker_count() const {
  std::lock_guard<std::mutex> l(mutex_);
  return workers_.size();
}

void Job_Manager::set_job_runner(std::function<void(int)> runner) {
  std::lock_guard<std::mutex> l(mutex_);
  runner_ = std::move(runner);
}

void Job_Manager::run_job(int instance_id) {
  std::function<void(int)> runner;
  {
    std::lock_guard<std::mutex> l(mutex_);
    runner = runner_;
  }
  if (runner) {
    runner(instance_id);
  } else {
    LOGD << "No job runner for instance " << instance_id;
  }
}

void Job_Manager::set_pop_wait_for_test(int seconds) { g_pop_wait_s.store(seconds); }
int Job_Manager::pop_wait_seconds() { return g_pop_wait_s.load(); }
