/*
 * Runs instances on a pool of worker threads. An id goes from start() through job_queue_ to a
 * worker, which claims its job in get_job(), runs it without the manager's lock and passes the
 * outcome to on_job_finished(), which reports it and queues the job again, drops it or keeps it.
 * Instances that watch the file system bypass the queue: their Realtime_Worker is started and
 * paused directly. The manager's mutex_ guards the maps and the worker list. While paused_ is set,
 * start and stop are refused and idle workers just poll; stop_all() sets it, init() and
 * restart_all() clear it.
 */
#include "job_manager.h"

#include <algorithm>
#include <chrono>

#include <boost/algorithm/string/trim.hpp>

#include "crash_handler.h"
#include "file_db.h"
#include "global_config.h"
#include "instance_list_handler.h"
#include "job.h"
#include "message_dispatcher.h"
#include "message_maker.h"
#include "orvik/log.h"
#include "realtime_worker.h"

namespace {
// Waits of 100 ms per attempt of a final report: 50 give 5 s, so up to 15 s over three attempts.
std::atomic<int> g_status_rounds{50};
}

void Job_Manager::set_status_rounds_for_test(int rounds) { g_status_rounds = rounds > 0 ? rounds : 50; }

// ---- worker ---------------------------------------------------------------------------------------

Job_Worker::Job_Worker(const std::atomic<bool>* paused, const std::atomic<bool>* shutdown, Next_Job next_job,
                       Job_Done job_done)
    : paused_(paused), shutdown_(shutdown), next_job_(std::move(next_job)), job_done_(std::move(job_done)) {}

Job_Worker::~Job_Worker() { stop(); }

// A thread whose loop has returned still counts as running until it is joined. stop_ is cleared
// before the thread is made, or the new loop would return at once.
bool Job_Worker::start() {
  if (thread_.joinable()) {
    LOGE << "Job worker already running";
    return false;
  }
  stop_ = false;
  thread_ = std::thread([this] { run(); });
  return true;
}

// Signals without waiting, so it may be called with the manager's lock held. The lock order is the
// manager's mutex_ first, then the worker's; run() keeps to it by calling back with its own lock
// released.
void Job_Worker::request_stop() {
  stop_ = true;
  std::lock_guard l(mutex_);
  if (job_ && job_->is_running()) job_->pause();
}

bool Job_Worker::stop() {
  stop_ = true;
  // The job is stopped without holding the lock: its run can only end once this thread has
  // taken the lock to record the run's state.
  std::shared_ptr<Job> job;
  {
    std::lock_guard l(mutex_);
    job = job_;
  }
  if (job && job->is_running()) job->stop(false);
  join();
  return true;
}

// The own-thread test covers a worker let go from inside its own loop, since a thread cannot join
// itself.
void Job_Worker::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::shared_ptr<Job> Job_Worker::get_job() {
  std::lock_guard l(mutex_);
  return job_;
}

InstanceStatus Job_Worker::get_state() {
  std::lock_guard l(mutex_);
  return state_;
}

void Job_Worker::run() {
  prepare_thread_for_crash_handler();
  for (;;) {
    // Both flags are looked at between jobs. A run in progress has to be ended through the job
    // itself.
    if (shutdown_->load() || stop_) return;
    if (paused_->load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      continue;
    }
    std::shared_ptr<Job> job;
    try {
      job = next_job_();
      if (!job) continue;
      {
        std::lock_guard l(mutex_);
        job_ = job;
        // Stands until the run gives a result. If run() throws, or the manager is paused
        // meanwhile, the state stays an error and set_max_running_jobs() does not queue the job
        // again.
        state_ = INSTANCE_ERROR;
      }
      const Job_Result r = job->run();
      // stop_all() has dropped the jobs, so this result is neither recorded nor reported.
      if (paused_->load()) {
        job->set_running(false);
        continue;
      }
      // A stopped job means two things: if this worker is being removed, the job is pending and
      // goes back to the queue; otherwise the job itself was stopped. Timeouts, denied permissions
      // and missing paths all become an error.
      const InstanceStatus status = r == JOB_FINISH    ? INSTANCE_FINISH
                                    : r == JOB_STOPPED ? (stop_ ? INSTANCE_PENDING : INSTANCE_STOP)
                                                       : INSTANCE_ERROR;
      {
        std::lock_guard l(mutex_);
        state_ = status;
      }
      // Must come before job_done_: the callback takes the manager's lock, which stop(id) holds
      // while it calls job->stop(), and it may queue the id again, which another worker would
      // refuse while the flag is set.
      job->set_running(false);
      if (r != JOB_DELETING) job_done_(job, status);
    } catch (const std::exception& e) {
      LOGE << "Exception catch, err=" << e.what();
      // Left set, the flag would make get_job() turn down later starts of this job as already
      // running.
      if (job) job->set_running(false);
    } catch (...) {
      LOGE << "Exception catch";
      if (job) job->set_running(false);
    }
  }
}

// ---- manager --------------------------------------------------------------------------------------

Job_Manager& Job_Manager::instance() {
  // Allocated once and not destroyed, so worker threads still alive at process exit do not lose
  // the manager under them.
  static Job_Manager* m = new Job_Manager();
  return *m;
}

Job_Manager::Job_Manager() = default;

Job_Manager::~Job_Manager() { stop_workers(); }

// The flags are cleared first, because a worker that sees shutdown_ set returns immediately.
// Workers are appended to the pool, so a second call with n = 2 leaves four.
bool Job_Manager::init() {
  paused_ = false;
  shutdown_ = false;
  const int n = Global_Config::instance().get_max_running_jobs();
  LOGI << "max_running_jobs: " << n;
  std::vector<std::shared_ptr<Job_Worker>> made;
  for (int i = 0; i < n; ++i) {
    auto w = make_worker();
    w->start();
    made.push_back(std::move(w));
  }
  std::lock_guard l(mutex_);
  for (auto& w : made) workers_.push_back(std::move(w));
  return true;
}

// Waits for current runs to end by themselves, without stopping them. The list is swapped out so
// that the joins happen unlocked: a worker needs mutex_ to fetch a job or finish one.
void Job_Manager::stop_workers() {
  shutdown_ = true;
  std::vector<std::shared_ptr<Job_Worker>> workers;
  {
    std::lock_guard l(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w->join();
}

// Workers keep pointers to the two flags and to this manager, so they must be joined before it
// goes away.
std::shared_ptr<Job_Worker> Job_Manager::make_worker() {
  return std::make_shared<Job_Worker>(
      &paused_, &shutdown_, [this] { return next_job(); },
      [this](const std::shared_ptr<Job>& job, InstanceStatus status) { on_job_finished(job, status); });
}

std::size_t Job_Manager::worker_count() {
  std::lock_guard l(mutex_);
  return workers_.size();
}

bool Job_Manager::has_job(std::int32_t id) {
  std::lock_guard l(mutex_);
  return jobs_.count(id) != 0;
}

std::shared_ptr<Job> Job_Manager::find_job(std::int32_t id) {
  std::lock_guard l(mutex_);
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

std::shared_ptr<Realtime_Worker> Job_Manager::find_realtime(std::int32_t id) {
  std::lock_guard l(mutex_);
  auto it = realtime_workers_.find(id);
  return it == realtime_workers_.end() ? nullptr : it->second;
}

std::shared_ptr<Job> Job_Manager::next_job() {
  std::int32_t id = 0;
  // The pop is done before mutex_ is taken, so waiting for work does not block the manager.
  if (job_queue_.pop(id, 1) != 0) return nullptr;
  return get_job(id);
}

// Turns a popped id into a job to run. The running test and start() share one hold of mutex_, so
// two workers holding the same id are handled in turn. Null makes the worker go round its loop
// again.
std::shared_ptr<Job> Job_Manager::get_job(std::int32_t id) {
  std::lock_guard l(mutex_);
  if (paused_) return nullptr;
  auto it = jobs_.find(id);
  // Possible when the instance was deleted after its id had left the queue, where remove() could
  // no longer find it.
  if (it == jobs_.end()) {
    LOGE << "Failed to find job: " << id;
    return nullptr;
  }
  if (it->second->is_running()) {
    // The rows a start set back to pending are sent by one more run once this one ends.
    LOGW << "Job: " << id << " already running";
    it->second->request_rerun();
    return nullptr;
  }
  if (!it->second->start()) return nullptr;
  return it->second;
}

void Job_Manager::on_job_finished(const std::shared_ptr<Job>& job, InstanceStatus status) {
  const bool rerun = job->take_rerun();
  // Sent without the lock, since it may wait for seconds. The map is therefore looked up again
  // afterwards.
  const bool reported = set_job_status(job, status);
  std::lock_guard l(mutex_);
  auto it = jobs_.find(job->id());
  // The job may have been deleted meanwhile, or replaced by a new one under the same id, which
  // this result must not touch.
  if (it == jobs_.end() || it->second != job) return;
  if (rerun && !paused_ && !shutdown_) {
    job_queue_.push(job->id());
    return;
  }
  // A finished job whose report did not get through stays in the map. Once erased, its parameters
  // remain in known_, from which start() can rebuild it.
  if (reported && status == INSTANCE_FINISH) jobs_.erase(it);
}

bool Job_Manager::set_job_status(const std::shared_ptr<Job>& job, InstanceStatus status) {
  const std::string errmsg = job->errmsg();
  LOGD << "id: " << job->id() << ", status: " << InstanceStatus_Name(status) << ", errmsg: " << errmsg;
  // Shutdown cancels the waits and, through the last argument, also prevents an attempt from being
  // sent.
  return report_instance_status(job->id(), status, errmsg, g_status_rounds.load(), shutdown_, true,
                                [&job] { job->set_running(false); }, true);
}

// Registers a push or pull without queueing it, which is left to start(), whereas a realtime
// worker starts here. False means nothing was added.
bool Job_Manager::add(const Job_Params& p) {
  std::lock_guard l(mutex_);
  auto it = jobs_.find(p.id);
  if (it != jobs_.end()) {
    LOGI << "Job: " << p.id << ", src: " << p.src << ", dst: " << p.dst << ", mode=" << MigrateMode_Name(p.mode)
         << ", module: " << p.name << " exist, running=" << (it->second->is_running() ? "true" : "false");
    return false;
  }
  // The lowest bit of the mode is the direction: 0 and 2 push, 1 and 3 pull.
  const bool pull = (static_cast<int>(p.mode) & 1) != 0;
  if (!p.monitor_fs) {
    add_job(p);
    return true;
  }
  if (pull) {
    LOGE << "Failed to add realtime work, pull is not support, id=" << p.id;
    return false;
  }
  if (realtime_workers_.count(p.id) != 0) {
    LOGE << "Failed to add realtime work, already exist, id=" << p.id;
    return false;
  }
  if (static_cast<int>(realtime_workers_.size()) < Global_Config::instance().get_max_realtime_jobs()) {
    auto w = std::make_shared<Realtime_Worker>(p.id, p.src, p.dst, p.name, p.follow_delete);
    // Entered in the map after a successful start, so a failed worker takes no place under the
    // limit.
    if (!w->start()) return false;
    realtime_workers_[p.id] = std::move(w);
    return true;
  }
  LOGE << "Exceeded realtime worker limit, rejected!";
  return false;
}

// The caller holds mutex_. An entry already under this id is replaced.
void Job_Manager::add_job(const Job_Params& p) {
  std::shared_ptr<Job> job;
  if ((static_cast<int>(p.mode) & 1) != 0)
    job = std::make_shared<Reverse_Job>(p.id, p.src, p.dst);
  else
    job = std::make_shared<Forward_Job>(p.id, p.src, p.dst);
  jobs_[p.id] = std::move(job);
  known_[p.id] = p;
}

// True means queued for a push or pull, not yet running.
bool Job_Manager::start(std::int32_t id) {
  std::lock_guard l(mutex_);
  if (paused_) {
    LOGW << "Failed to start job: " << id << ", stop_all=true";
    return false;
  }
  auto rt = realtime_workers_.find(id);
  if (rt == realtime_workers_.end() && jobs_.count(id) == 0) {
    // A push or pull that ended runs again from the start, as a new job: it walks or lists anew.
    const auto known = known_.find(id);
    if (known == known_.end()) {
      LOGW << "Failed to start job: " << id << ", no push or pull instance of this id is known";
      return false;
    }
    LOGI << "Job: " << id << " has ended, it runs again";
    add_job(known->second);
  }
  // Done before the id is queued, so that the worker picking it up finds the rows pending.
  File_DB::instance().update_status(id, {File_Status::STOP, File_Status::FAIL}, File_Status::PENDING);
  if (rt != realtime_workers_.end()) return rt->second->start_transfer(-1);
  job_queue_.push(id);
  return true;
}

// Unlike a start of the whole instance, this does not revive an ended push or pull from known_.
bool Job_Manager::start(std::int32_t id, std::int64_t file_id) {
  std::lock_guard l(mutex_);
  if (paused_) {
    LOGW << "Failed to start job: " << id << ", stop_all=true";
    return false;
  }
  auto rt = realtime_workers_.find(id);
  if (rt != realtime_workers_.end()) return rt->second->start_transfer(file_id);
  auto it = jobs_.find(id);
  if (it != jobs_.end() && it->second->set_pending(file_id)) {
    job_queue_.push(id);
    return true;
  }
  return false;
}

bool Job_Manager::stop(std::int32_t id, std::int64_t file_id) {
  std::lock_guard l(mutex_);
  if (paused_) {
    LOGW << "Failed to stop job: " << id << ", stop_all=true";
    return false;
  }
  auto rt = realtime_workers_.find(id);
  if (rt != realtime_workers_.end()) return rt->second->pause(file_id);
  auto it = jobs_.find(id);
  if (it != jobs_.end()) return it->second->pause_file(file_id);
  LOGI << "Failed to find job id: " << id << ", file_id: " << file_id << " to stop";
  // With no job there is nothing to stop, which counts as success.
  return true;
}

bool Job_Manager::stop(std::int32_t id, bool deleting) {
  std::lock_guard l(mutex_);
  if (paused_) {
    LOGW << "Failed to stop job: " << id << ", stop_all=true";
    return false;
  }
  // A deleted instance is owed nothing, whatever its last reports left.
  struct Forget_Owed {
    std::int32_t id;
    bool deleting;
    // Runs on each return below, after the stopping is done, so notices left by the stop itself
    // are forgotten too. The lock is still held then, as it was taken earlier.
    ~Forget_Owed() {
      if (deleting) forget_owed_reports(id);
    }
  } forget{id, deleting};
  auto rt = realtime_workers_.find(id);
  if (rt != realtime_workers_.end()) {
    if (!deleting) return rt->second->pause(-1);
    auto w = rt->second;
    const bool r = w->stop();
    realtime_workers_.erase(id);
    return r;
  }
  // Leaves the queue first, so that no worker picks the id up while its job is being stopped.
  const bool dequeued = job_queue_.remove(id);
  if (dequeued) {
    LOGD << "Stop job: " << id << " from queue";
  }
  if (deleting) known_.erase(id);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) {
    if (!(dequeued && deleting)) {
      LOGI << "Failed to find the job: " << id << " to stop";
    }
    return true;
  }
  // This copy keeps the job alive past the erase below.
  auto job = it->second;
  const bool r = job->stop(deleting);
  if (deleting) jobs_.erase(id);
  return r;
}

// Both forms drop all pushes and pulls. A full stop also ends the realtime workers, while the
// other form pauses them and keeps them for restart_all().
void Job_Manager::stop_all(bool full) {
  std::lock_guard l(mutex_);
  paused_ = true;
  if (full) {
    // Everything is told to wind down before the loops below stop the jobs one after another, so
    // their endings overlap.
    for (auto& [id, job] : jobs_) job->pause();
    for (auto& [id, w] : realtime_workers_) w->abort();
  }
  for (auto& [id, job] : jobs_) job->stop(false);
  for (auto& [id, w] : realtime_workers_) {
    if (full)
      w->stop();
    else
      w->pause(-1);
  }
  if (full) {
    realtime_workers_.clear();
    // The session ends: what its manager was owed is not told to another.
    forget_owed_reports();
  }
  jobs_.clear();
  known_.clear();
  job_queue_.clear();
}

// Takes the second comma-separated field, or the whole text without a comma: "a, b ,c" is cut to "
// b ,c", then " b ", and gives "b"; "a" gives "a"; "a," gives nothing.
std::set<std::string> Job_Manager::accepted_hosts(const std::set<std::string>& cloud_desks) {
  std::set<std::string> hosts;
  for (const auto& text : cloud_desks) {
    const auto comma = text.find(',');
    std::string part = comma == std::string::npos ? text : text.substr(comma + 1);
    const auto next = part.find(',');
    if (next != std::string::npos) part.resize(next);
    boost::algorithm::trim(part);
    if (!part.empty()) hosts.insert(part);
  }
  return hosts;
}

// The handler takes mutex_ through add() and start(), so it has to run after this call has
// released it or on another thread. It owns a copy of the hosts.
void Job_Manager::restart_all(const std::set<std::string>& cloud_desks) {
  std::lock_guard l(mutex_);
  paused_ = false;
  const auto hosts = accepted_hosts(cloud_desks);
  auto maker = std::make_shared<Spec_Request_Maker<InstancesReqMaker, 9>>("", "", std::vector<std::string>{});
  auto handler = std::make_shared<Get_Instance_List_Response_Handler>(
      "", [this, hosts](const GetInstancesResponse& r) { on_instances_received(r, hosts); });
  Message_Dispatcher::instance().send(maker, handler);
}

// Called without mutex_, which add() and start() take for themselves. All instances are registered
// before any is started.
void Job_Manager::on_instances_received(const GetInstancesResponse& response, const std::set<std::string>& hosts) {
  auto accepted = [&hosts](const MigrateInstance& m) {
    return hosts.count(boost::algorithm::trim_copy(m.client_dst())) != 0;
  };
  for (const auto& m : response.instances()) {
    LOGD << "receive: " << m.instance_id() << ", name: " << m.name() << ", client_dst_name: " << m.client_dst_name()
         << ", client_dst: " << m.client_dst();
    if (!accepted(m)) continue;
    // A finished push or pull gets no job: it is only known, so that a start runs it again.
    const bool ended = m.status() == INSTANCE_FINISH && !m.monitor_fs();
    if (m.sync_dirs_src_size() == 0) {
      if (!ended) {
        LOGE << "Invalid job, sync_dirs_src not exist, id=" << m.instance_id();
      }
      continue;
    }
    if (m.sync_dirs_dst_size() == 0) {
      if (!ended) {
        LOGE << "Invalid job, sync_dirs_dst not exist, id=" << m.instance_id();
      }
      continue;
    }
    Job_Params p;
    p.id = m.instance_id();
    p.src = m.sync_dirs_src(0);
    p.dst = m.sync_dirs_dst(0);
    p.name = m.name();
    p.mode = m.mode();
    p.monitor_fs = m.monitor_fs();
    if (m.has_follow_delete()) p.follow_delete = m.follow_delete();
    if (ended) {
      std::lock_guard l(mutex_);
      // An instance that still has a job keeps the parameters it was made with.
      if (jobs_.count(p.id) == 0) known_[p.id] = p;
      continue;
    }
    // A refusal is harmless here: a realtime worker kept by a partial stop_all() is refused as
    // existing, and the start below resumes it.
    add(p);
  }
  // Instances that were running enter the queue ahead of pending ones: pending 4 listed before
  // running 7 still gives 7, then 4.
  for (const auto& m : response.instances())
    if (accepted(m) && (m.status() == INSTANCE_RUNNING || m.monitor_fs())) start(m.instance_id());
  for (const auto& m : response.instances())
    if (accepted(m) && m.status() == INSTANCE_PENDING && !m.monitor_fs()) start(m.instance_id());
}

bool Job_Manager::set_max_running_jobs(int n) {
  if (n < 1) {
    LOGE << "Failed to set_max_running_jobs, count=" << n << " is too small";
    return false;
  }
  std::vector<std::shared_ptr<Job_Worker>> removed;
  {
    std::lock_guard l(mutex_);
    const int c = static_cast<int>(workers_.size());
    if (c < n) {
      for (int i = c; i < n; ++i) {
        auto w = make_worker();
        w->start();
        workers_.push_back(std::move(w));
      }
      return true;
    }
    if (c == n) return true;
    // Workers are taken from the end: going from 5 to 3 removes those at indexes 3 and 4.
    removed.assign(workers_.begin() + n, workers_.end());
    workers_.resize(static_cast<std::size_t>(n));
    // All are signalled before the first is waited for below, so they wind down together.
    for (auto& w : removed) w->request_stop();
  }
  for (auto& w : removed) {
    // Outside mutex_, because the join waits for a thread that may need it to finish its job.
    // After the join, the worker's state is final.
    w->stop();
    auto job = w->get_job();
    if (w->get_state() == INSTANCE_PENDING && job) {
      // The interrupted run left its rows stopped; make them pending so that the next run sends them.
      File_DB::instance().update_status(job->id(), {File_Status::STOP}, File_Status::PENDING);
      // Goes to the front, so that interrupted work resumes before jobs that have been waiting.
      job_queue_.push_front(job->id());
    }
  }
  return true;
}

// Gives the current pool size, which is zero before init() and after stop_workers(), not the
// configured value.
int Job_Manager::get_max_running_jobs() {
  std::lock_guard l(mutex_);
  return static_cast<int>(workers_.size());
}

int Job_Manager::get_realtime_count() {
  std::lock_guard l(mutex_);
  return static_cast<int>(realtime_workers_.size());
}
