/*
 * Runs posted work on workers that are reused when idle and created when none is. Two maps keyed
 * by thread id, idle_ and running_, share mutex_; post_work files a worker as running, and the
 * worker's own state reports then move it between the maps. A maintenance thread, launched by
 * start() before work is accepted, drops workers idle for too long. Once stop() has set stopping_,
 * start() and post_work() refuse.
 */
#include "orvik/thread_pool.h"

#include <vector>

#include "orvik/log.h"
#include "orvik_os/thread_hook.h"

namespace orvik {

Thread_Pool::Thread_Pool(std::uint64_t idle_timeout_s, std::uint64_t check_interval_s)
    : idle_timeout_(idle_timeout_s), check_interval_(check_interval_s) {}

Thread_Pool::~Thread_Pool() { stop(); }

bool Thread_Pool::start() {
  std::lock_guard<std::mutex> l(mutex_);
  if (stopping_) {
    LOGE << "Failed to start, thread is stopping";
    return false;
  }
  if (maintenance_) {
    LOGE << "Failed to start, call more than once";
    return false;
  }
  maintenance_ = std::make_unique<std::thread>([this] {
    orvik_os::on_thread_start();
    run();
  });
  return true;
}

bool Thread_Pool::post_work(Thread::Work work) {
  std::lock_guard<std::mutex> l(mutex_);
  if (!maintenance_) {
    LOGE << "Failed to post_work, must start first";
    return false;
  }
  if (stopping_) return false;
  auto thread = get_idle_thread_i();
  if (!thread) {
    LOGE << "Failed to get idle thread";
    return false;
  }
  const auto id = thread->get_id();
  if (id == std::thread::id{}) {
    LOGE << "Invalid thr_id";
    return false;
  }
  // Filed before the work is posted, so the worker's next idle report finds its id in running_.
  running_[id] = thread;
  return thread->post(std::move(work));
}

// The caller must hold mutex_. The worker returned is in neither map until post_work files it;
// null means a new one could not be started.
std::shared_ptr<Thread> Thread_Pool::get_idle_thread_i() {
  if (!idle_.empty()) {
    auto it = idle_.begin();
    auto thread = it->second;
    idle_.erase(it);
    return thread;
  }
  auto thread = std::make_shared<Thread>([this](std::thread::id id, Thread::Thread_State s) {
    // Reports made while stop() is stopping workers return here, without waiting for the lock or
    // touching the maps.
    if (stopping_) return;
    std::lock_guard<std::mutex> l(mutex_);
    LOGV << "Thr: " << id << " state: " << s;
    switch (s) {
      case Thread::idle:
        if (idle_.count(id)) break;
        if (auto it = running_.find(id); it != running_.end()) {
          idle_[id] = it->second;
          running_.erase(it);
        } else {
          LOGW << "Not found idle thread: " << id;
        }
        break;
      case Thread::running:
        if (running_.count(id)) break;
        if (auto it = idle_.find(id); it != idle_.end()) {
          running_[id] = it->second;
          idle_.erase(it);
        } else {
          LOGW << "Not found running thread: " << id;
        }
        break;
      case Thread::stopped:
        // The map's shared pointer is not the last one here: whoever stops a thread holds it.
        idle_.erase(id);
        running_.erase(id);
        break;
      default:
        LOGE << "Invalid state: " << static_cast<int>(s) << ", thr_id: " << id;
        break;
    }
  });
  try {
    if (!thread->start()) return nullptr;
  } catch (const std::system_error& e) {
    LOGE << "Exception catch, err=" << e.what();
    return nullptr;
  }
  return thread;
}

void Thread_Pool::stop() {
  // Set first, so the maintenance loops end and worker reports are ignored before the maps are
  // emptied.
  stopping_ = true;
  std::vector<std::shared_ptr<Thread>> threads;
  std::thread* maintenance = nullptr;
  {
    std::lock_guard<std::mutex> l(mutex_);
    for (auto& [id, t] : idle_) threads.push_back(t);
    for (auto& [id, t] : running_) threads.push_back(t);
    idle_.clear();
    running_.clear();
    maintenance = maintenance_.get();
  }
  // Done without mutex_, since the maintenance thread may need it to finish its pass before the
  // join below.
  for (auto& t : threads) t->stop();
  threads.clear();
  if (maintenance && maintenance->joinable()) maintenance->join();
}

std::size_t Thread_Pool::idle_count() {
  std::lock_guard<std::mutex> l(mutex_);
  return idle_.size();
}

std::size_t Thread_Pool::running_count() {
  std::lock_guard<std::mutex> l(mutex_);
  return running_.size();
}

void Thread_Pool::run() {
  while (!stopping_) {
    // An exception ends only the current run_i call; the loop enters it again, so idle workers
    // keep being reaped.
    try {
      run_i();
    } catch (const std::exception& e) {
      LOGE << "Exception catch, err=" << e.what();
    } catch (...) {
      LOGE << "Exception catch";
    }
  }
}

std::vector<std::shared_ptr<Thread>> Thread_Pool::remove_idle_timeout_threads_i() {
  std::vector<std::shared_ptr<Thread>> out;
  // A timeout of 0 keeps idle workers until stop().
  if (idle_timeout_ == 0) return out;
  for (auto it = idle_.begin(); it != idle_.end();) {
    // Strictly greater: with a timeout of 30, a worker idle for 30 seconds stays and one at 31
    // goes.
    if (it->second->idle_seconds() > static_cast<std::int64_t>(idle_timeout_)) {
      LOGI << "Erase idle thread: " << it->first;
      out.push_back(it->second);
      it = idle_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void Thread_Pool::run_i() {
  while (!stopping_) {
    std::vector<std::shared_ptr<Thread>> reaped;
    {
      std::lock_guard<std::mutex> l(mutex_);
      reaped = remove_idle_timeout_threads_i();
    }
    reaped.clear();  // stops and joins each, outside the pool's lock
    // At least one slice, so an interval of 0 cannot spin.
    const std::uint64_t slices = check_interval_ == 0 ? 1 : check_interval_ * 20;
    // Sleeping in slices lets stop() be noticed after about one slice: an interval of 3 gives 60
    // slices, each checking stopping_ first.
    for (std::uint64_t i = 0; i < slices && !stopping_; ++i)
      std::this_thread::sleep_for(Thread_Test_Hook::check_slice());
  }
}

}  // namespace orvik
