// The platform-neutral half of the directory-change monitor: roots, callback, settings, the
// start/stop handshake and batch delivery. A back end supplies the polling loop (`run`).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pelion/event.h"

namespace pelion {

// Seconds between polling passes of a monitor.
constexpr std::int32_t MONITOR_LATENCY_S = 1;

class Monitor {
public:
  Monitor(std::vector<std::string> paths, Event_Callback callback, void* context);
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  // Asks a running monitor to stop; does not wait for `start` to return. The owner stops the
  // monitor, joins the thread that called `start`, and only then destroys it.
  virtual ~Monitor();

  // Runs the back end's loop on the calling thread until `stop`. Returns at once when the monitor
  // is already running, or when a stop was requested before this call.
  void start();
  // Asks the monitor to stop and returns at once. A stop that comes before `start` is kept, so the
  // next `start` returns at once.
  void stop();
  bool is_running();
  // Waits until the back end has set up its watches (its first pass, made as it starts, before
  // the first latency period), at most `limit`. False when that did not happen in time or a stop
  // was requested; a change made after a true answer is reported.
  bool wait_watching(std::chrono::milliseconds limit);

  void set_recursive(bool recursive) { recursive_ = recursive; }
  bool recursive() const { return recursive_; }
  std::int64_t latency_ms() const;

  // Back-end settings; set them before `start`.
  std::string property(const std::string& name);
  void set_property(const std::string& name, const std::string& value);

  // Milliseconds since 1970 of the last delivery attempt (0 when the callback is empty).
  std::int64_t last_notification() const { return last_notification_.load(); }

  // Test-only: replaces the polling latency of every monitor by `ms` (a negative value restores it).
  static void set_test_latency_ms(std::int64_t ms);

  // For back ends: filters and delivers one batch on the calling (monitor) thread.
  void notify_events(const std::vector<Event>& events);
  // For back ends: reports that changes of a root were lost (the caller should rescan the root).
  void notify_overflow(const std::string& root_utf8);

protected:
  virtual void run() = 0;
  // For back ends: the first pass has set up the watches.
  void set_watching();
  virtual void handle_stop() {}
  // Sleeps one latency period; wakes early and gives false once a stop is requested.
  bool wait_latency();
  bool stop_requested();

  std::vector<std::string> paths_;

private:
  std::map<std::string, std::string> properties_;
  Event_Callback callback_;
  void* context_;
  std::int32_t latency_ = MONITOR_LATENCY_S;
  bool recursive_ = false;
  bool running_ = false;
  bool stop_requested_ = false;
  bool watching_ = false;
  std::mutex run_mutex_;
  std::condition_variable run_cv_;
  std::mutex notify_mutex_;
  std::atomic<std::int64_t> last_notification_{0};
};

}  // namespace pelion
