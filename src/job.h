// The work of one push or pull instance: records its files as rows of the instance's database,
// hands them to its transfer and retries failed runs with back-off while reporting progress.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Message.pb.h"
#include "file_manager.h"
#include "transfer.h"

class Walk_Feed;
namespace libquarn {
class Generator;
}

using Job_Result = int;
enum : Job_Result {
  JOB_OK = 0,
  JOB_FINISH = 1,
  JOB_STOPPED = 2,
  JOB_CONTROLLER_TIMEOUT = 3,
  JOB_ERROR = 4,
  JOB_DELETING = 5,
  JOB_PERMISSION_DENIED = 6,
  JOB_PATH_NOT_FOUND = 7,
  JOB_PATH_NOT_DIR = 8,
};

// "ok" ... "path_not_dir"; "unknown" for any other value.
const char* job_result_name(Job_Result r) noexcept;

class Job {
public:
  Job(std::int32_t id, std::string src, std::string dst);
  virtual ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  bool start();
  virtual Job_Result run();
  bool stop(bool deleting);
  void pause();
  bool pause_file(std::int64_t file_id);
  bool set_pending(std::int64_t file_id);
  void read_progress(std::int64_t& total, std::int64_t& current, std::string& speed);

  std::int32_t id() const { return id_; }
  bool is_running() const { return running_.load(); }
  void set_running(bool v) { running_ = v; }
  // A start that found the job still running: run it once more when this run ends.
  void request_rerun() { rerun_ = true; }
  bool take_rerun() { return rerun_.exchange(false); }
  bool is_deleting() const { return deleting_.load(); }
  std::string errmsg() const;
  std::shared_ptr<File_Manager> file_manager() const { return file_manager_; }

  // Test hook: the base of the retry back-off (10 s) in milliseconds; zero restores it.
  static void set_retry_base_for_test(std::uint32_t ms);

protected:
  virtual Job_Result run_i() = 0;
  // Reports the instance running without waiting for the answer.
  void report_running();
  // The result after the transfer ran; an error's report carries the transfer's reason where it has
  // none of its own.
  Job_Result final_result(bool ok);
  // After a run that ended in error with its transfer whole (`transfer_ok`): whether its failures
  // are all such that no new run changes them (a name the other side cannot hold), so that the run
  // is not tried again.
  void judge_lasting(Job_Result r, bool transfer_ok, bool pull);

  mutable std::timed_mutex mutex_;
  std::int32_t id_;
  std::string src_;
  std::string dst_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> deleting_{false};
  std::atomic<bool> rerun_{false};
  // The last run failed for what no new run changes.
  bool lasting_ = false;
  SetSyncStatusRequest status_;
  std::shared_ptr<File_Manager> file_manager_;
  std::shared_ptr<Transfer> transfer_;
  bool listed_ = false;
};

class Forward_Job : public Job {
public:
  Forward_Job(std::int32_t id, std::string src, std::string dst);
  ~Forward_Job() override;

  // Test hook: called after each batch of rows the walk stores, with the rows stored so far; false
  // ends the walk as failed. Empty restores none.
  static void set_walk_hook_for_test(std::function<bool(std::size_t)> hook);

protected:
  Job_Result run_i() override;

private:
  // Stores a row for every entry the walk gives, telling `feed` of each stored batch; false when
  // it stopped or failed before the end. What the walk could not read is unknown, not empty: the rows
  // at or below it fail with its errno (an item not listed at all gets a failed row of its own), and
  // `unread_` is set, so that the next run walks again.
  bool walk(libquarn::Generator& gen, const std::string& local_root, const std::string& remote_base, char remote_sep,
            Walk_Feed& feed);

  std::atomic<bool> unread_{false};
};

class Reverse_Job : public Job {
public:
  Reverse_Job(std::int32_t id, std::string src, std::string dst);
  ~Reverse_Job() override;

protected:
  Job_Result run_i() override;
};

// Body of the progress thread of one attempt.
void job_progress_monitor(Job* job, const std::atomic<bool>* stop);

// Whether a report can go to the manager now: the link is up and no logout or reconnection is
// under way (a report queued then would be written on a connection that is being closed).
bool manager_link_usable();

// A status report to the manager as a waiting round trip, tried up to 3 times, each waiting up to
// `rounds` × 100 ms for a valid answer. `cancelled` ends the waits and with them the tries (false);
// the first attempt is sent all the same, unless `cancel_before_send`, which tests it before each
// attempt too. `with_exit_code` adds ", rsync_exit_code: 0" to the time-out line.
// A report with a text for the user (a notice) that could not go (the send failed, no answer came,
// the wait was cancelled) is owed: it goes before the instance's next report, or through
// send_owed_reports once another connection is up, in the order the notices were made. A report
// made while notices are owed and cannot go either is not sent (it would overtake them).
bool report_instance_status(std::int32_t id, InstanceStatus status, const std::string& errmsg, int rounds,
                            const std::atomic<bool>& cancelled, bool with_exit_code,
                            const std::function<void()>& after_first_send = {}, bool cancel_before_send = false);
// Sends the notices owed for the instance once the connection they could not go on was replaced and
// the link is usable (nothing is tried on the same connection again); cheap when none is owed.
void send_owed_reports(std::int32_t id, int rounds, const std::atomic<bool>& cancelled);
// Forgets what is owed for the instance (deleted), or for every instance (a logout).
void forget_owed_reports(std::int32_t id);
void forget_owed_reports();
