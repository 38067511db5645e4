/*
 * Runs a monitor loop on the thread that calls start(), which returns only after run() ends.
 * Another thread ends it with stop(), which sets a flag under run_mutex_ and wakes the sleepers on
 * run_cv_. The loop calls wait_latency() between passes and hands its findings to notify_events(),
 * which filters them and calls the user's callback.
 */
#include "pelion/monitor.h"

#include <chrono>
#include <exception>
#include <utility>

#include "orvik/log.h"
#include "orvik/text.h"

namespace pelion {
namespace {

std::atomic<std::int64_t> test_latency_ms{-1};

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Monitor::Monitor(std::vector<std::string> paths, Event_Callback callback, void* context)
    : paths_(std::move(paths)), callback_(std::move(callback)), context_(context) {
  if (!callback_) {
    LOGE << "Callback cannot be null.";
    return;
  }
  last_notification_ = now_ms();
}

Monitor::~Monitor() { stop(); }

void Monitor::start() {
  {
    std::lock_guard<std::mutex> lock(run_mutex_);
    if (running_) return;
    if (!callback_) {
      LOGE << "Callback cannot be null.";
      return;
    }
    if (stop_requested_) {
      // The stop came before this start: honour it instead of running until a stop that never comes.
      LOGD << "Stop requested before start";
      stop_requested_ = false;
      return;
    }
    running_ = true;
    watching_ = false;
  }
  // Called without run_mutex_: the loop takes that mutex itself in wait_latency() and
  // set_watching().
  run();
  LOGD << "Inactivity notification thread: joining";
  std::lock_guard<std::mutex> lock(run_mutex_);
  running_ = false;
  // Clearing the request lets the same monitor be started again.
  stop_requested_ = false;
  watching_ = false;
}

void Monitor::stop() {
  {
    std::lock_guard<std::mutex> lock(run_mutex_);
    if (stop_requested_) return;
    stop_requested_ = true;
    if (running_) {
      LOGD << "Stopping the monitor";
      // The hook runs with run_mutex_ held, so an override must not call is_running() or
      // stop_requested().
      handle_stop();
    }
  }
  run_cv_.notify_all();
}

bool Monitor::is_running() {
  std::lock_guard<std::mutex> lock(run_mutex_);
  return running_;
}

bool Monitor::wait_watching(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(run_mutex_);
  run_cv_.wait_for(lock, limit, [this] { return watching_ || stop_requested_; });
  // A stop also ends the wait, so watches that are ready still give false then.
  return watching_ && !stop_requested_;
}

void Monitor::set_watching() {
  {
    std::lock_guard<std::mutex> lock(run_mutex_);
    watching_ = true;
  }
  run_cv_.notify_all();
}

bool Monitor::stop_requested() {
  std::lock_guard<std::mutex> lock(run_mutex_);
  return stop_requested_;
}

bool Monitor::wait_latency() {
  const auto ms = latency_ms();
  std::unique_lock<std::mutex> lock(run_mutex_);
  if (ms > 0) run_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_requested_; });
  return !stop_requested_;
}

std::int64_t Monitor::latency_ms() const {
  const auto t = test_latency_ms.load();
  // The override wins even at 0, which means no waiting. Otherwise whole seconds become
  // milliseconds: 3 gives 3000.
  return t >= 0 ? t : static_cast<std::int64_t>(latency_) * 1000;
}

// Applies to every monitor in the process; a negative value removes the override.
void Monitor::set_test_latency_ms(std::int64_t ms) { test_latency_ms = ms < 0 ? -1 : ms; }

std::string Monitor::property(const std::string& name) { return properties_[name]; }

void Monitor::set_property(const std::string& name, const std::string& value) { properties_[name] = value; }

void Monitor::notify_events(const std::vector<Event>& events) {
  // Held during the callback too, so batches are told one at a time and a callback must not report
  // events on the same monitor.
  std::lock_guard<std::mutex> lock(notify_mutex_);
  last_notification_ = now_ms();
  std::vector<Event> batch;
  batch.reserve(events.size());
  for (const auto& e : events)
    if (!e.flags().empty()) batch.push_back(e);
  if (batch.empty() || !callback_) return;
  LOGV << "Notifying events #: " << batch.size();
  try {
    callback_(batch, context_);
  } catch (const std::exception& ex) {
    // An exception stops here, so a failing callback does not end the monitor loop.
    LOGE << "Event callback failed: " << ex.what();
  } catch (...) {
    LOGE << "Event callback failed";
  }
}

void Monitor::notify_overflow(const std::string& root_utf8) {
  LOGE << "Event queue overflow.";
  // The user learns of the loss through one Overflow event for the root, so it can rescan it.
  notify_events({Event(orvik::utf8_to_utf16(root_utf8), now_ticks(), {Event_Flag::Overflow})});
}

}  // namespace pelion
