/*
 * Runs the sync work of one instance and reports its status to the manager. Job::run() repeats
 * run_i() with growing pauses while a second thread sends progress; start() has to come before it
 * to clear an earlier stop. A push walks the local tree into the file database while its transfer
 * already sends; a pull only runs its transfer. Both read their result from the flags and the
 * database rows. The status reports at the end are tried up to three times, and lost ones with an
 * error text are kept until they can go.
 */
#include "job.h"

#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "crash_handler.h"
#include "backoff.h"
#include "error_manager.h"
#include "file_db.h"
#include "forward_transfer.h"
#include "global_config.h"
#include "libquarn/generator.h"
#include "libquarn/temporary_name.h"
#include "manager_socket.h"
#include "message_dispatcher.h"
#include "message_handler.h"
#include "message_maker.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"
#include "path_utils.h"
#include "reverse_transfer.h"

namespace {

constexpr const char* COMPONENT = "src/job";
// Rows of the walk stored at a time: one status question's worth, so the first goes out early.
constexpr std::size_t WALK_BATCH = 1'000;
std::atomic<std::uint32_t> g_retry_base_ms{10'000};
// Guards g_walk_hook, which a test may replace while a walker thread copies it.
std::mutex g_walk_hook_mutex;
std::function<bool(std::size_t)> g_walk_hook;

// Adds `sep` only where the base does not already end in a separator of either kind: "/a" and "b"
// give "/a/b", "/a/" and "b" give the same. An empty base stays without one, and an empty name
// returns the base as it is.
std::string join(std::string base, const std::string& name, char sep) {
  if (name.empty()) return base;
  if (!base.empty() && base.back() != '/' && base.back() != '\\') base += sep;
  return base + name;
}

char separator_of(const std::string& path) { return path_separator_of(path); }

}  // namespace

const char* job_result_name(Job_Result r) noexcept {
  switch (r) {
    case JOB_OK: return "ok";
    case JOB_FINISH: return "finish";
    case JOB_STOPPED: return "stopped";
    case JOB_CONTROLLER_TIMEOUT: return "controller_timeout";
    case JOB_ERROR: return "error";
    case JOB_DELETING: return "deleting";
    case JOB_PERMISSION_DENIED: return "permission_denied";
    case JOB_PATH_NOT_FOUND: return "path_not_found";
    case JOB_PATH_NOT_DIR: return "path_not_dir";
    default: return "unknown";
  }
}

void Job::set_retry_base_for_test(std::uint32_t ms) { g_retry_base_ms = ms ? ms : 10'000; }

Job::Job(std::int32_t id, std::string src, std::string dst)
    : id_(id), src_(std::move(src)), dst_(std::move(dst)), file_manager_(File_DB::instance().get_file_manager(id)) {}

Job::~Job() = default;

std::string Job::errmsg() const {
  std::lock_guard l(mutex_);
  return status_.errmsg();
}

// Needs both the file manager and the transfer, which the subclass constructor creates. Clearing
// stopping_ here keeps an earlier pause() from ending the new run at once.
bool Job::start() {
  std::lock_guard l(mutex_);
  if (!file_manager_) {
    ORVIK_CHECK_FAILED(COMPONENT, " file_manager_.get() is NULL!");
    return false;
  }
  if (!transfer_) {
    ORVIK_CHECK_FAILED(COMPONENT, " transfer_.get() is NULL!");
    return false;
  }
  stopping_ = false;
  running_ = true;
  status_.Clear();
  status_.set_instance_id(id_);
  return true;
}

// Only JOB_ERROR and JOB_CONTROLLER_TIMEOUT lead to another attempt; every other result ends the
// loop. running_ is left as it is, and stop() waits for it to become false.
Job_Result Job::run() {
  // The lower bound 0 keeps a negative configured count from turning into a huge unsigned one: -1
  // would become 4,294,967,295.
  Backoff b(g_retry_base_ms.load(), static_cast<std::uint32_t>(std::max(0, Global_Config::instance().get_retry_times())),
            60'000, true);
  Job_Result result = JOB_ERROR;
  while (!b.done()) {
    if (stopping_) {
      result = deleting_ ? JOB_DELETING : JOB_STOPPED;
      break;
    }
    {
      std::lock_guard l(mutex_);
      // Drops the error text of the previous attempt, so that the final one speaks for the last
      // attempt only.
      status_.Clear();
      status_.set_instance_id(id_);
    }
    // Reset for each attempt, because run_i() can return before judge_lasting() sets it.
    lasting_ = false;
    std::atomic<bool> stop_progress{false};
    std::thread progress([this, &stop_progress] {
      prepare_thread_for_crash_handler();
      job_progress_monitor(this, &stop_progress);
    });
    // No exception may pass this point: the progress thread is still joinable, and destroying it
    // in that state would terminate the process. It also uses stop_progress, a local of this loop.
    try {
      result = run_i();
    } catch (const std::exception& e) {
      LOGE << "Exception catch: " << e.what();
      result = JOB_ERROR;
    }
    stop_progress = true;
    progress.join();
    if (result == JOB_ERROR) {
      // Where no row tells why, the report does.
      const std::string why = transfer_ ? transfer_->run_error() : std::string();
      std::lock_guard l(mutex_);
      // A text that run_i() has set is more exact and wins over the transfer's.
      if (status_.errmsg().empty() && !why.empty()) status_.set_errmsg(why);
    }
    if (result != JOB_ERROR && result != JOB_CONTROLLER_TIMEOUT) break;
    if (lasting_) {
      LOGI << "Job: " << id_ << " failed for what no new run changes, it is not run again";
      break;
    }
    // The last attempt's failure is reported at once, without a further sleep.
    Backoff next = b;
    next.step();
    if (next.done()) break;
    const std::uint32_t delay = b.delay();
    bool interrupted = false;
    // Sleeps in slices so that a stop is noticed within about 100 ms; a delay of 250 becomes 100,
    // 100 and 50.
    for (std::uint32_t slept = 0; slept < delay; slept += 100) {
      if (stopping_) {
        interrupted = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::uint32_t>(100, delay - slept)));
    }
    if (interrupted || stopping_) {
      result = deleting_ ? JOB_DELETING : JOB_STOPPED;
      break;
    }
    b.step();
  }
  return result;
}

// Sends progress only when a figure has changed. The last_ values move on only after a send, so a
// change that falls into a time without a link goes out once the link is usable again. run() joins
// this thread, which keeps `job` and `stop` valid.
void job_progress_monitor(Job* job, const std::atomic<bool>* stop) {
  const int interval = std::max(1, Global_Config::instance().get_notify_progress_interval());
  std::int64_t last_total = 0, last_current = 0;
  std::string last_speed;
  while (!stop->load()) {
    std::int64_t total = 0, current = 0;
    std::string speed;
    job->read_progress(total, current, speed);
    if ((total != last_total || current != last_current || speed != last_speed) && manager_link_usable()) {
      notify_job_progress(job->id(), speed, total, current);
      last_total = total;
      last_current = current;
      last_speed = speed;
    }
    // An interval of 2 gives 20 slices of 100 ms, so the join in run() does not have to wait out
    // the whole interval.
    for (int i = 0; i < interval * 10 && !stop->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void Job::read_progress(std::int64_t& total, std::int64_t& current, std::string& speed) {
  std::lock_guard l(mutex_);
  total = file_manager_ ? file_manager_->total_size() : 0;
  current = file_manager_ ? file_manager_->current_size() : 0;
  speed = std::to_string(transfer_ ? transfer_->speed() : 0);
}

// deleting_ is set before stopping_, because the running thread reads it as soon as it sees the
// stop and picks JOB_DELETING or JOB_STOPPED by it.
bool Job::stop(bool deleting) {
  deleting_ = deleting;
  {
    std::lock_guard l(mutex_);
    stopping_ = true;
    if (transfer_) transfer_->abort();
  }
  // Done after mutex_ is released: the running thread still needs that mutex to finish, and
  // waiting with it held could block both for good.
  if (transfer_) transfer_->stop();
  while (running_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  LOGD << "stop: " << id_;
  stopping_ = false;
  return true;
}

// Asks the run to end without waiting for it; stopping_ stays set until start() or stop() clears
// it.
void Job::pause() {
  std::lock_guard l(mutex_);
  stopping_ = true;
  if (transfer_) transfer_->abort();
}

// False only means that the job is stopping; without a transfer the result is still true.
bool Job::pause_file(std::int64_t file_id) {
  if (stopping_) return false;
  std::lock_guard l(mutex_);
  if (transfer_) transfer_->pause(file_id);
  return true;
}

bool Job::set_pending(std::int64_t file_id) {
  if (stopping_) return false;
  std::lock_guard l(mutex_);
  return file_manager_ && file_manager_->set_status(file_id, File_Status::PENDING);
}

// Does not wait for the answer, so a slow manager does not hold up the transfer.
void Job::report_running() {
  auto maker = std::make_shared<Spec_Request_Maker<SetSyncStatusReqMaker, 66>>(id_, INSTANCE_RUNNING, "", 0,
                                                                               std::vector<std::string>{});
  Message_Dispatcher::instance().send(maker, std::make_shared<Message_Response_Handler>(""));
  std::lock_guard l(mutex_);
  status_.Clear();
}

// The order decides: deletion beats stop, stop beats failure, and a failed file beats a stopped
// one, so one failed and one stopped row give JOB_ERROR. A stop turns unfinished rows into STOP,
// which the next run does not set back to pending; a deletion leaves the rows alone.
Job_Result Job::final_result(bool ok) {
  if (deleting_) return JOB_DELETING;
  if (stopping_) {
    file_manager_->update({File_Status::PENDING, File_Status::START}, File_Status::STOP);
    return JOB_STOPPED;
  }
  if (!ok || file_manager_->has_failures()) return JOB_ERROR;
  if (file_manager_->has({File_Status::STOP})) return JOB_STOPPED;
  return JOB_FINISH;
}

// Asks the transfer only when it ran through and the rows still fail. lasting_ then makes run()
// give up, as a further attempt would fail in the same way.
void Job::judge_lasting(Job_Result r, bool transfer_ok, bool pull) {
  lasting_ = r == JOB_ERROR && transfer_ok && !stopping_ && transfer_->only_lasting_failures(pull);
}

// ---- push ----------------------------------------------------------------------------------------

Forward_Job::Forward_Job(std::int32_t id, std::string src, std::string dst) : Job(id, std::move(src), std::move(dst)) {
  transfer_ = std::make_shared<Forward_Transfer>(id_, src_, dst_, file_manager_);
}

// The stop belongs here and not in the base destructor: by then this class's members and its
// run_i() would be gone while a run might still use them.
Forward_Job::~Forward_Job() { stop(false); }

void Forward_Job::set_walk_hook_for_test(std::function<bool(std::size_t)> hook) {
  std::lock_guard l(g_walk_hook_mutex);
  g_walk_hook = std::move(hook);
}

Job_Result Forward_Job::run_i() {
  // Rows that failed or were cut short in the previous attempt get another try; finished and
  // stopped ones keep their status.
  file_manager_->update({File_Status::FAIL, File_Status::START}, File_Status::PENDING);
  // With a complete list and nothing pending there is nothing to send, so the result comes from
  // the rows without a connection.
  if (listed_ && !file_manager_->has({File_Status::PENDING})) {
    if (file_manager_->has_failures()) return JOB_ERROR;
    if (file_manager_->has({File_Status::STOP})) return JOB_STOPPED;
    return JOB_FINISH;
  }
  report_running();

  std::string source = src_;
  // Without its last separator the path ends in the folder's name, which last_component() is to
  // find; a lone "/" stays.
  if (source.size() > 1 && (source.back() == '/' || source.back() == '\\')) source.pop_back();
  libquarn::Generator gen(orvik::utf8_to_utf16(source), true);

  boost::system::error_code ec;
  const auto st = boost::filesystem::symlink_status(source, ec);
  if (ec || st.type() == boost::filesystem::file_not_found) {
    // A missing path may come without an error code, and the log line below needs one.
    if (!ec) ec = boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory);
    LOGE << "Failed to symlink_status: " << orvik::quoted(source) << ", err=" << ec.value() << ", " << ec.message();
    std::lock_guard l(mutex_);
    status_.set_errmsg(get_errmsg(frontend_error::not_found, src_.c_str()));
    return JOB_PATH_NOT_FOUND;
  }

  std::string name;
  char sep = '/';
  bool trailing = false;
  last_component(source, name, sep, trailing);
  const char remote_sep = separator_of(dst_);
  std::string remote_base = dst_;
  std::string local_root;
  // symlink_status does not follow links, so a link to a folder takes the other branch. With '/'
  // as the remote separator, the folder "/data/photos" sent to "/bak" gives the remote base
  // "/bak/photos" and the local root "/data/photos/". The file "/data/a.txt" gives the local root
  // "/data/" and leaves the remote base at "/bak".
  if (st.type() == boost::filesystem::directory_file) {
    remote_base = join(dst_, name, remote_sep);
    local_root = source + "/";
  } else {
    const std::size_t cut = source.find_last_of('/');
    local_root = cut == std::string::npos ? std::string("./") : source.substr(0, cut + 1);
    transfer_->set_local_path(local_root);
  }

  auto& transfer = static_cast<Forward_Transfer&>(*transfer_);
  std::shared_ptr<Walk_Feed> feed;
  std::thread walker;
  // The walk never outlives this run, whatever ends it.
  struct Walk_Guard {
    Forward_Transfer& transfer;
    std::shared_ptr<Walk_Feed>& feed;
    std::thread& walker;
    // True when there was a walk to end.
    bool end() {
      if (!walker.joinable()) return false;
      // Cancel comes before join, or the join would last until the whole tree is walked. A second
      // call finds the thread no longer joinable and does nothing.
      feed->cancel();
      walker.join();
      transfer.set_walk_feed(nullptr);
      return true;
    }
    // The guard is declared after everything the walker uses, so it is destroyed first: on any way
    // out the thread is joined while the generator and the paths it holds by reference still
    // exist.
    ~Walk_Guard() { end(); }
  } guard{transfer, feed, walker};
  if (!listed_) {
    // Rows of an incomplete earlier walk go first, or the new walk would store its entries beside
    // them.
    if (!file_manager_->clear()) return JOB_ERROR;
    // The walk stores its rows while the transfer connects and asks the peer about them.
    feed = std::make_shared<Walk_Feed>();
    transfer.set_walk_feed(feed);
    walker = std::thread([this, &gen, &local_root, &remote_base, remote_sep, feed] {
      prepare_thread_for_crash_handler();
      bool complete = false;
      try {
        complete = walk(gen, local_root, remote_base, remote_sep, *feed);
      } catch (const std::exception& e) {
        LOGE << "Job: " << id_ << " walk failed: " << e.what();
      }
      // Reached after an exception too, so the transfer learns in every case that no more rows
      // will come.
      feed->end(complete);
    });
  }

  bool ok = false;
  if (!stopping_) ok = transfer_->run_inside(&stopping_);
  // What the walk could not read fails its rows; where every failed row failed for what no new run
  // changes, the run is not tried again (the next start walks anew all the same).
  bool whole = ok;
  if (guard.end()) {
    // A walk that stored every entry stands, whatever became of the transfer; one that could not
    // read everything is done again at the next run.
    listed_ = feed->complete() && !unread_;
    whole = ok && feed->complete();
    if (!listed_) ok = false;
  }
  const Job_Result r = final_result(ok);
  judge_lasting(r, whole, false);
  LOGI << "Job: " << id_ << " [" << src_ << "], result: " << job_result_name(r);
  return r;
}

// Stores the tree in batches and returns true only when every entry, and every failure to read
// one, is in the database. A stop, a cancelled feed, a database error or the test hook make it
// false, and then the next run walks again.
bool Forward_Job::walk(libquarn::Generator& gen, const std::string& local_root, const std::string& remote_base,
                       char remote_sep, Walk_Feed& feed) {
  std::function<bool(std::size_t)> hook;
  {
    std::lock_guard l(g_walk_hook_mutex);
    hook = g_walk_hook;
  }
  std::vector<File_Record> batch;
  std::size_t stored = 0;
  const auto store = [&] {
    if (!file_manager_->add(batch)) {
      LOGE << "Job: " << id_ << " failed to store the rows of its walk";
      return false;
    }
    stored += batch.size();
    batch.clear();
    // Told only after the rows are in the database, where the transfer looks for them.
    feed.stored();
    return !hook || hook(stored);
  };
  // The peer's folder an entry goes into.
  const auto destination_of = [&](const std::u16string& name) {
    // For the remote base "/bak/photos" the entry "a/b.txt" gives "/bak/photos/a/": the folder
    // with a closing separator, without the entry's own name.
    std::string dst =
        join(remote_base, orvik::utf16_to_utf8(parent_path(name, u'/')), remote_sep) + remote_sep;
    normalize_separators(dst);
    return dst;
  };
  libquarn::Gen_Info info;
  while (!stopping_ && !feed.cancelled() && gen.gen(info)) {
    // What the sync library of this process is making (a pull writing here) is no item of the folder,
    // as in real time: nothing at or below one is sent.
    if (libquarn::passes_own_live_name(info.entry.name)) continue;
    const std::string rel = orvik::utf16_to_utf8(info.entry.name);
    const bool dir = info.entry.type == libquarn::FT_DIRECTORY;
    File_Record r;
    // Folders are stored with a closing '/', files without.
    r.src = join(local_root, rel, '/') + (dir ? "/" : "");
    r.dst = destination_of(info.entry.name);
    r.status = File_Status::PENDING;
    r.info = info;
    batch.push_back(std::move(r));
    // 2,500 entries are stored as 1,000 and 1,000 here and the last 500 after the loop.
    if (batch.size() >= WALK_BATCH && !store()) return false;
  }
  // The rest of the batch is not stored, as an interrupted walk is thrown away anyway.
  if (stopping_ || feed.cancelled()) return false;
  if (!batch.empty() && !store()) return false;
  unread_ = !gen.failures().empty();
  // Comes after the last batch, because the rows at or below an unreadable folder must be stored
  // before they can be made to fail.
  for (const auto& f : gen.failures()) {
    File_Record r;
    r.src = join(local_root, orvik::utf16_to_utf8(f.name), '/');
    r.dst = destination_of(f.name);
    r.role = libquarn::Role::source;
    r.failureReason = libquarn::Failure_Code::query_failure;
    r.failureCode = f.error;
    r.errmsg = Transfer::unread_text(f.error);
    r.info.entry.name = f.name;
    std::int64_t failed = 0;
    if (!file_manager_->fail_unread(r, failed)) {
      LOGE << "Job: " << id_ << " failed to store what its walk could not read";
      return false;
    }
    LOGW << "Job: " << id_ << " could not read " << orvik::quoted(r.src) << ", err=" << orvik_os::error_text(f.error)
         << ": nothing at or below it is sent, " << failed << " row(s) fail";
  }
  return true;
}

// ---- pull ----------------------------------------------------------------------------------------

Reverse_Job::Reverse_Job(std::int32_t id, std::string src, std::string dst) : Job(id, std::move(src), std::move(dst)) {
  transfer_ = std::make_shared<Reverse_Transfer>(id_, src_, dst_, file_manager_);
}

Reverse_Job::~Reverse_Job() { stop(false); }

// For a pull src_ is the local folder that receives the files. It may be missing; only something
// else in its place is refused, and as links are not followed, that includes a link to a folder.
Job_Result Reverse_Job::run_i() {
  file_manager_->update({File_Status::FAIL, File_Status::START}, File_Status::PENDING);
  report_running();
  std::string local = src_;
  if (local.size() > 1 && (local.back() == '/' || local.back() == '\\')) local.pop_back();
  boost::system::error_code ec;
  const auto st = boost::filesystem::symlink_status(local, ec);
  if (!ec && st.type() != boost::filesystem::file_not_found && st.type() != boost::filesystem::directory_file) {
    std::lock_guard l(mutex_);
    status_.set_errmsg(get_errmsg(frontend_error::not_folder, src_.c_str()));
    return JOB_PATH_NOT_DIR;
  }
  bool ok = false;
  if (!stopping_) ok = transfer_->run_inside(&stopping_);
  Job_Result r;
  // A stop or deletion is asked for first, so a permission error that came along with it does not
  // hide it.
  if (deleting_ || stopping_) {
    r = final_result(ok);
  } else if (transfer_->is_permission_denied()) {
    std::lock_guard l(mutex_);
    status_.set_errmsg(get_errmsg(frontend_error::denied));
    r = JOB_PERMISSION_DENIED;
  } else {
    r = final_result(ok);
    judge_lasting(r, ok, true);
  }
  LOGI << "Job: " << id_ << " [" << src_ << "], result: " << job_result_name(r);
  return r;
}

bool manager_link_usable() { return manager_link_up.load() && !manager_stop.load(); }

namespace {

// How a report ended: answered and taken, answered and refused (it went all the same), or lost (the
// send failed, no answer came, or the wait was cancelled).
enum class Report_Outcome { taken, refused, lost };

// Tries up to three times and waits `rounds` times 100 ms for each answer: 20 rounds make about 6
// seconds at most. Once any attempt was answered, a later loss still counts as refused, so the
// notice is not kept for sending again.
Report_Outcome send_report(std::int32_t id, InstanceStatus status, const std::string& errmsg, int rounds,
                           const std::atomic<bool>& cancelled, bool with_exit_code,
                           const std::function<void()>& after_first_send, bool cancel_before_send) {
  bool answered = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (cancel_before_send && cancelled) break;
    auto maker = std::make_shared<Spec_Request_Maker<SetSyncStatusReqMaker, 66>>(id, status, errmsg.c_str(), 0,
                                                                                 std::vector<std::string>{});
    // Each attempt needs its own handler, since a future gives its result only once.
    auto handler = std::make_shared<Message_Response_Future_Handler>();
    auto future = handler->get_future();
    Message_Dispatcher::instance().send(maker, handler);
    // Runs once, after the first send and before its answer is awaited.
    if (attempt == 0 && after_first_send) after_first_send();
    bool ready = false;
    for (int i = 0; i < rounds; ++i) {
      if (future.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) {
        ready = true;
        break;
      }
      if (cancelled) return answered ? Report_Outcome::refused : Report_Outcome::lost;
    }
    if (!ready) {
      if (with_exit_code)
        LOGE << "Failed to set job status, id=" << id << ", st=" << InstanceStatus_Name(status)
             << ", rsync_exit_code: " << 0;
      else
        LOGE << "Failed to set job status, id=" << id << ", st=" << InstanceStatus_Name(status);
      continue;
    }
    const auto outcome = future.get();
    if (outcome == Message_Handler::send_failed && manager_stop.load()) {
      // Its session was ended on purpose (a logout, the process ending): there is no link to tell.
      LOGD << "No status report, the manager session ends, id=" << id << ", st=" << InstanceStatus_Name(status);
      return answered ? Report_Outcome::refused : Report_Outcome::lost;
    }
    if (outcome != Message_Handler::ok) {
      LOGW << "Failed to set_job_status, error=" << error_type_name(outcome);
      // A failed send is not repeated here; the loss goes back to the caller at once.
      if (outcome == Message_Handler::send_failed) return answered ? Report_Outcome::refused : Report_Outcome::lost;
      // An invalid response is still an answer, so the report did arrive.
      answered = answered || outcome == Message_Handler::invalid_response;
      continue;
    }
    std::string err;
    if (Message_Response_Handler::is_valid(handler->response(), err)) return Report_Outcome::taken;
    LOGW << "Failed to set_job_status, err_desc=" << err;
    answered = true;
  }
  return answered ? Report_Outcome::refused : Report_Outcome::lost;
}

struct Owed_Report {
  InstanceStatus status;
  std::string errmsg;
  std::uint32_t epoch;  // the connection it was last tried on
};

// The notices owed per instance, oldest first, and one lock per instance that keeps its reports in
// order while they are sent.
struct Owed_Reports {
  std::mutex mutex;
  std::map<std::int32_t, std::vector<Owed_Report>> owed;
  // Entries stay when owed notices are forgotten: a new mutex for the same id would let two
  // threads send its reports side by side.
  std::map<std::int32_t, std::shared_ptr<std::mutex>> sending;
};

Owed_Reports& owed_reports() {
  // Never destroyed, so threads still running at exit can use it.
  static auto* o = new Owed_Reports();
  return *o;
}

// Take this lock before Owed_Reports::mutex and never the other way round. It is held through a
// whole send, while the other covers only short looks at the maps.
std::shared_ptr<std::mutex> sending_lock(std::int32_t id) {
  auto& o = owed_reports();
  std::lock_guard l(o.mutex);
  auto& m = o.sending[id];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// A notice with the same status and text is kept once and holds its place in the order; only its
// connection number is renewed.
void owe(std::int32_t id, InstanceStatus status, const std::string& errmsg) {
  auto& o = owed_reports();
  std::lock_guard l(o.mutex);
  auto& list = o.owed[id];
  const std::uint32_t epoch = manager_socket.epoch();
  for (auto& r : list) {
    if (r.status == status && r.errmsg == errmsg) {
      r.epoch = epoch;
      return;
    }
  }
  LOGW << "The notice could not go to the manager, it goes once the link is back, id=" << id
       << ", st=" << InstanceStatus_Name(status);
  list.push_back({status, errmsg, epoch});
}

// Sends the instance's owed notices in order (with `sending_lock` held); true when none is left.
// With `new_connection`, one is tried only on another connection than the one it could not go on.
bool send_owed(std::int32_t id, int rounds, const std::atomic<bool>& cancelled, bool new_connection) {
  auto& o = owed_reports();
  for (;;) {
    Owed_Report next;
    {
      std::lock_guard l(o.mutex);
      const auto it = o.owed.find(id);
      if (it == o.owed.end() || it->second.empty()) {
        if (it != o.owed.end()) o.owed.erase(it);
        return true;
      }
      // Copied, because the mutex is free during the send and the list may be cleared meanwhile.
      next = it->second.front();
    }
    if (new_connection && (next.epoch == manager_socket.epoch() || !manager_link_usable())) return false;
    const Report_Outcome r = send_report(id, next.status, next.errmsg, rounds, cancelled, false, {}, false);
    std::lock_guard l(o.mutex);
    // Looked up again after the send. If the list is still there its front is the notice just
    // sent, since removing the front and adding to the end both happen under the instance's
    // sending lock.
    const auto it = o.owed.find(id);
    // Forgotten meanwhile (a logout, the instance deleted).
    if (it == o.owed.end() || it->second.empty()) return true;
    if (r == Report_Outcome::lost) {
      it->second.front().epoch = manager_socket.epoch();
      return false;
    }
    LOGI << "An owed notice went to the manager, id=" << id << ", st=" << InstanceStatus_Name(next.status);
    // A refused notice goes as well, as the manager has answered it and would be asked the same
    // again.
    it->second.erase(it->second.begin());
  }
}

}  // namespace

bool report_instance_status(std::int32_t id, InstanceStatus status, const std::string& errmsg, int rounds,
                            const std::atomic<bool>& cancelled, bool with_exit_code,
                            const std::function<void()>& after_first_send, bool cancel_before_send) {
  const auto lock = sending_lock(id);
  std::lock_guard l(*lock);
  Report_Outcome r = Report_Outcome::lost;
  // Older notices go first. If one of them is lost, the new report is not tried at all, which
  // keeps the order; after_first_send still runs, so its caller is not left waiting.
  if (send_owed(id, rounds, cancelled, false)) {
    r = send_report(id, status, errmsg, rounds, cancelled, with_exit_code, after_first_send, cancel_before_send);
  } else if (after_first_send) {
    after_first_send();
  }
  // Only a lost report with an error text is kept; a lost one without text is dropped, and a
  // refused one is not repeated.
  if (r == Report_Outcome::lost && !errmsg.empty()) owe(id, status, errmsg);
  return r == Report_Outcome::taken;
}

void send_owed_reports(std::int32_t id, int rounds, const std::atomic<bool>& cancelled) {
  auto& o = owed_reports();
  {
    std::lock_guard l(o.mutex);
    // Leaves early without the sending lock, so an instance that owes nothing does not wait behind
    // a report in progress.
    if (o.owed.count(id) == 0) return;
  }
  const auto lock = sending_lock(id);
  std::lock_guard l(*lock);
  send_owed(id, rounds, cancelled, true);
}

// Does not wait for a send in progress; send_owed() finds the list gone afterwards and ends.
void forget_owed_reports(std::int32_t id) {
  auto& o = owed_reports();
  std::lock_guard l(o.mutex);
  o.owed.erase(id);
}

void forget_owed_reports() {
  auto& o = owed_reports();
  std::lock_guard l(o.mutex);
  o.owed.clear();
}
