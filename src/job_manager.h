// The owner of all sync work: one job per push or pull instance, one real-time worker per
// real-time instance, the queue of ids waiting to run and the worker threads that run them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Message.pb.h"
#include "blocking_queue.h"

class Job;
class Realtime_Worker;

struct Job_Params {
  std::int32_t id = 0;
  std::string src;
  std::string dst;
  std::string name;
  MigrateMode mode = PUSH;
  bool monitor_fs = false;
  std::optional<bool> follow_delete;
};

// One worker thread.
class Job_Worker {
public:
  using Next_Job = std::function<std::shared_ptr<Job>()>;
  using Job_Done = std::function<void(const std::shared_ptr<Job>&, InstanceStatus)>;

  Job_Worker(const std::atomic<bool>* paused, const std::atomic<bool>* shutdown, Next_Job next_job, Job_Done job_done);
  ~Job_Worker();
  Job_Worker(const Job_Worker&) = delete;
  Job_Worker& operator=(const Job_Worker&) = delete;

  // Starts the thread; false ("Job worker already running") when it runs already.
  bool start();
  void request_stop();
  bool stop();
  void join();
  std::shared_ptr<Job> get_job();
  InstanceStatus get_state();

private:
  void run();

  const std::atomic<bool>* paused_;
  const std::atomic<bool>* shutdown_;
  Next_Job next_job_;
  Job_Done job_done_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::shared_ptr<Job> job_;
  InstanceStatus state_ = INSTANCE_ERROR;
  std::thread thread_;
};

class Job_Manager {
public:
  // The singleton; never destroyed.
  static Job_Manager& instance();

  Job_Manager();
  ~Job_Manager();
  Job_Manager(const Job_Manager&) = delete;
  Job_Manager& operator=(const Job_Manager&) = delete;

  // Clears the pause flag and starts job.maxRunningJobs workers. Always true.
  bool init();
  // Sets the shutdown flag and joins the workers (each finishes its current job first).
  void stop_workers();

  bool add(const Job_Params& params);
  bool start(std::int32_t id);
  bool start(std::int32_t id, std::int64_t file_id);
  bool stop(std::int32_t id, std::int64_t file_id);
  bool stop(std::int32_t id, bool deleting);
  void stop_all(bool full);
  void restart_all(const std::set<std::string>& cloud_desks);
  bool set_max_running_jobs(int n);
  int get_max_running_jobs();
  int get_realtime_count();
  bool set_job_status(const std::shared_ptr<Job>& job, InstanceStatus status);

  // Worker side.
  std::shared_ptr<Job> next_job();
  std::shared_ptr<Job> get_job(std::int32_t id);
  void on_job_finished(const std::shared_ptr<Job>& job, InstanceStatus status);
  std::shared_ptr<Job_Worker> make_worker();
  // The reload callback: adds and starts the accepted instances of the list.
  void on_instances_received(const GetInstancesResponse& response, const std::set<std::string>& hosts);

  // The hosts a reload accepts: the part after "," of each text, or the whole text without one.
  static std::set<std::string> accepted_hosts(const std::set<std::string>& cloud_desks);

  // Queues an id (as start does, without its checks).
  void push(std::int32_t id) { job_queue_.push(id); }
  std::size_t worker_count();
  bool shutting_down() const noexcept { return shutdown_.load(); }
  bool paused() const noexcept { return paused_.load(); }
  bool has_job(std::int32_t id);
  std::shared_ptr<Job> find_job(std::int32_t id);
  std::shared_ptr<Realtime_Worker> find_realtime(std::int32_t id);

  // Test hook: the 100 ms rounds a status report waits for its answer (50); zero restores it.
  static void set_status_rounds_for_test(int rounds);

private:
  // Makes the job of a push or pull instance and keeps its description; `mutex_` held.
  void add_job(const Job_Params& p);

  std::mutex mutex_;
  std::vector<std::shared_ptr<Job_Worker>> workers_;
  std::map<std::int32_t, std::shared_ptr<Realtime_Worker>> realtime_workers_;
  std::map<std::int32_t, std::shared_ptr<Job>> jobs_;
  // Every push or pull instance known here, with a job or without (one that finished has none): a
  // start of one without a job makes its job anew.
  std::map<std::int32_t, Job_Params> known_;
  Blocking_Queue<std::int32_t> job_queue_;
  std::atomic<bool> shutdown_{false};
  std::atomic<bool> paused_{false};
};
