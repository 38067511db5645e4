/*
 * Runs the sync work common to push and pull over a session with the cloud desktop. run() repeats
 * the virtual run_i() on a worker thread with waits between, while run_inside() makes one pass on
 * the caller's thread. A pass gets an address from start_sync, a session from open_client, and
 * gives its rows to batch_sync, which groups them, sends them and writes each outcome through the
 * File_Manager. Other threads steer it through stopping_ and paused_; client_mutex_ guards client_
 * but is released during transfers, so that a stop or pause can break the session by
 * disconnecting.
 */
#include "transfer.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "crash_handler.h"
#include "backoff.h"
#include "error_manager.h"
#include "file_sync.h"
#include "folder_identity.h"
#include "global_config.h"
#include "libquarn/confined_fs.h"
#include "libquarn/file_access.h"
#include "libquarn/file_status.h"
#include "message_dispatcher.h"
#include "message_handler.h"
#include "message_maker.h"
#include "net_probe.h"
#include "orvik/file_info.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"
#include "orvik_os/files.h"
#include "path_utils.h"

namespace {

constexpr const char* COMPONENT = "src/transfer";
// Removals sent at a time below a folder there again.
constexpr std::size_t PRUNE_CHUNK = 200;

// Separated by slashes, in lower case and without dots; open_client hands the list over whole, so
// a new extension has to follow the same form.
constexpr const char* NO_COMPRESS_EXTENSIONS =
    "3g2/3gp/7z/aac/ace/apk/avi/bz2/deb/dmg/ear/f4v/flac/flv/gpg/gz/jar/jpeg/jpg/lrz/lz/lz4/lzma/lzo/m1a/m1v/m2a/"
    "m2ts/m2v/m4a/m4b/m4p/m4r/m4v/mka/mkv/mov/mp1/mp2/mp3/mp4/mpa/mpeg/mpg/mpv/mts/odb/odf/odg/odi/odm/odp/ods/odt/"
    "oga/ogg/ogm/ogv/ogx/opus/otg/oth/otp/ots/ott/oxt/png/qt/rar/rpm/rz/rzip/spx/squashfs/sxc/sxd/sxg/sxm/sxw/sz/"
    "tbz/tbz2/tgz/tlz/ts/txz/tzo/vob/war/webm/webp/xz/z/zip/zst";

std::mutex g_waits_mutex;
// Shared by all transfers of the process; read it through waits(), which copies it under the
// mutex.
Transfer::Waits g_waits;

// The steady clock does not jump when the system time is set, so speeds and the two-second
// throttle of on_progress stay right.
std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The number is carried over unchanged, so both enums have to number the operating systems alike.
orvik_os::Os to_os(libquarn::OS_Type t) { return static_cast<orvik_os::Os>(static_cast<std::uint8_t>(t)); }

}  // namespace

// A zero field means the default, not "leave as it is": passing only start_sync_rounds = 2 puts
// the other three back to their defaults, even where an earlier call had changed them.
void Transfer::set_waits_for_test(const Waits& waits) {
  std::lock_guard l(g_waits_mutex);
  Waits d;
  g_waits.start_sync_backoff_ms = waits.start_sync_backoff_ms ? waits.start_sync_backoff_ms : d.start_sync_backoff_ms;
  g_waits.start_sync_rounds = waits.start_sync_rounds ? waits.start_sync_rounds : d.start_sync_rounds;
  g_waits.run_backoff_ms = waits.run_backoff_ms ? waits.run_backoff_ms : d.run_backoff_ms;
  g_waits.run_backoff_cap_ms = waits.run_backoff_cap_ms ? waits.run_backoff_cap_ms : d.run_backoff_cap_ms;
}

Transfer::Waits Transfer::waits() {
  std::lock_guard l(g_waits_mutex);
  return g_waits;
}

Transfer::Transfer(std::int32_t id, std::string local_path, std::string remote_path, std::shared_ptr<File_Manager> fm)
    : id_(id), local_path_(std::move(local_path)), remote_path_(std::move(remote_path)), file_manager_(std::move(fm)) {}

// The derived part is already destroyed here, so a worker still inside run_i() would use dead
// members. A derived class therefore has to call stop() in its own destructor, as Reverse_Transfer
// does. The join matters because destroying a joinable std::thread ends the process.
Transfer::~Transfer() {
  stop();
  if (thread_ && thread_->joinable()) thread_->join();
}

void Transfer::set_local_path(const std::string& path) {
  std::lock_guard l(path_mutex_);
  local_path_ = path;
}

// Returns a copy, because the run may replace the path (tune_src_path in a pull) while another
// thread reads it.
std::string Transfer::local_path() const {
  std::lock_guard l(path_mutex_);
  return local_path_;
}

// Sleeps in slices of at most 100 ms so that a stop or pause is noticed soon: 250 ms become 100,
// 100 and 50. False means interrupted, also when the flag was raised during the last slice.
bool Transfer::sleep_unless_interrupted(std::uint32_t ms) {
  for (std::uint32_t slept = 0; slept < ms; slept += 100) {
    if (stopping_ || paused_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::uint32_t>(100, ms - slept)));
  }
  return !stopping_ && !paused_;
}

// ---- start-sync round trip -------------------------------------------------------------------

int Transfer::start_sync_i(std::string& ip, int& port, std::string& key) {
  // Returns 0 with ip, port and key filled in, 2 when a stop or pause interrupted it, 3 when no
  // answer came in time, and 4 when the answer was an error or named no address that could be
  // reached. start_sync only tells 0 from the rest and learns of an interruption through the
  // flags.
  const std::string extra = nlohmann::json{{"quarnVersion", "v3"}}.dump();
  auto maker = std::make_shared<Spec_Request_Maker<StartSyncReqMaker, 22>>(id_, false, true, extra);
  auto handler = std::make_shared<Message_Response_Future_Handler>();
  auto future = handler->get_future();
  Message_Dispatcher::instance().send(maker, handler);

  // Each round waits up to 100 ms, so 50 rounds give the manager about five seconds. The flags are
  // looked at between rounds.
  const int rounds = waits().start_sync_rounds;
  for (int i = 0;; ++i) {
    if (future.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) break;
    // A stop or a pause (one file stopped) must not wait out the manager's answer: the caller
    // holds the job manager's lock until the run loop has seen it.
    if (stopping_ || paused_) return 2;
    if (i + 1 >= rounds) {
      LOGW << "Failed to receive Start_Sync_Response, id=" << id_;
      return 3;
    }
  }
  const auto outcome = future.get();
  if (outcome != Message_Handler::ok) {
    LOGW << "Failed to get Start_Sync_Response, error=" << error_type_name(outcome);
    return 4;
  }
  const Message& msg = handler->response();
  if (!msg.has_response()) {
    LOGW << "Receive invalid Start_Sync_Response, no response";
    return 4;
  }
  const Response& resp = msg.response();
  if (!resp.result()) {
    LOGW << "start_sync result is false, err=" << resp.error_describe();
    return 4;
  }
  if (!resp.has_start_rsync()) {
    LOGW << "Receive invalid Start_Sync_Response, no start_rsync";
    return 4;
  }
  const StartRsyncResponse& sr = resp.start_rsync();
  if (!sr.enable_proxy()) {
    LOGE << "Transfer error, cloud desktop couldn't connect";
    return 4;
  }
  const ProxyServer& proxy = sr.proxy();
  auto& config = Global_Config::instance();
  const auto private_hosts = config.get_private_line_hosts();
  std::vector<Probe_Address> tried;
  Probe_Address chosen;
  bool found = false;
  // Where private line hosts are configured they are the only candidates, all on the proxy's
  // special port; the proxy's own address and the patch host are then not tried, even if none of
  // the private hosts answers.
  if (!private_hosts.empty()) {
    for (const auto& h : private_hosts) tried.push_back({h, proxy.special_port()});
    const int idx = test_tcp_connections(tried, 3);
    if (idx >= 0 && static_cast<std::size_t>(idx) < tried.size()) {
      chosen = tried[static_cast<std::size_t>(idx)];
      found = true;
    }
  } else {
    Probe_Address p{proxy.ip(), proxy.port()};
    tried.push_back(p);
    if (test_tcp_connection(p)) {
      chosen = p;
      found = true;
    } else {
      // Second choice when the proxy's own address does not answer: the configured patch host with
      // the sync node port. A port below 1 is listed in the log but not probed.
      const std::string patch = config.get_patch_host();
      if (!patch.empty()) {
        Probe_Address q{patch, config.get_sync_node_port()};
        tried.push_back(q);
        if (q.port >= 1 && test_tcp_connection(q)) {
          chosen = q;
          found = true;
        }
      }
    }
  }
  // The output parameters are written only here, so a failed attempt leaves the caller's values
  // untouched. The range check comes before open_client narrows the port to 16 bits.
  if (found && !chosen.address.empty() && chosen.port > 0 && chosen.port <= 65535) {
    ip = chosen.address;
    port = chosen.port;
    key = proxy.secret_key();
    LOGI << "Transfer: " << id_ << ", use address: " << ip << ":" << port;
    return 0;
  }
  LOGW << "Transfer: " << id_ << ", all proxy address doesn't connectable";
  for (const auto& a : tried) LOGW << "\t" << a.address << ":" << a.port;
  LOGE << "Transfer error, cloud desktop couldn't connect";
  return 4;
}

bool Transfer::start_sync(std::string& ip, int& port, std::string& key) {
  Backoff b(waits().start_sync_backoff_ms, 3, 120'000, true);
  while (!b.done()) {
    const std::uint32_t delay = b.delay();
    if (start_sync_i(ip, port, key) == 0) return true;
    // An interrupted wait returns without noting a broken link: a stop or pause is no failure of
    // the connection. The wait also follows the last failed attempt, before the loop finds the
    // backoff done.
    if (!sleep_unless_interrupted(delay)) return false;
    b.step();
  }
  note_broken_link();
  return false;
}

// ---- session -------------------------------------------------------------------------------------

bool Transfer::open_client(const std::string& ip, int port, const std::string& key) {
  // A bounded wait for the lock: if another thread holds it for longer than 500 ms, the run fails
  // and can be tried again instead of hanging here.
  std::unique_lock lock(client_mutex_, std::defer_lock);
  if (!lock.try_lock_for(std::chrono::milliseconds(500))) {
    LOGE << "Failed to acquire mutex to create libquarn::Client_Ex";
    return false;
  }
  // Looked at under the lock. stop() and abort() raise stopping_ before they take this lock, so
  // either the flag is seen here or their disconnect comes after the new client is in place and
  // reaches it.
  if (stopping_) return false;
  if (client_) client_->disconnect();
  const std::u16string root = orvik::utf8_to_utf16(local_path());
  const bool remote_drive = is_remote_drive(root);
  // Has to be settled before anything is compared: listed_row in a pull checks modification times
  // within this same tolerance, which is why run_i opens the client before it generates the list.
  if (remote_drive) time_tolerance_ = 1'000'000'000;
  auto client = std::make_unique<libquarn::Client_Ex>(ip, static_cast<std::uint16_t>(port), root);
  client_ = std::move(client);
  auto& config = Global_Config::instance();
  client_->set_time_tolerance(time_tolerance_);
  client_->set_sync_data_only(remote_drive);
  client_->set_compress(true);
  client_->set_bcdigest_min_size(1'048'576);
  client_->set_no_compress_extensions(NO_COMPRESS_EXTENSIONS);
  client_->set_proxy_user(config.get_user_name());
  client_->set_instance_id(static_cast<std::uint64_t>(id_));
  client_->set_proxy_key(key);
  client_->set_proxy_auth_key(config.get_access_key());
  client_->set_socket_timeout(120);
  client_->set_ignore_security_data(true);
  client_->set_mode(0755);
  // Connecting and the handshake may wait for the relay up to the socket time-out: do it without
  // the lock so that a stop can break it off with a disconnect.
  libquarn::Client_Ex* opening = client_.get();
  // The raw pointer stays valid without the lock because stop, abort and pause only disconnect the
  // client and do not replace it.
  lock.unlock();
  const bool opened = opening->open([this](const std::u16string&, std::uint64_t done, std::uint64_t total,
                                           bool finished) { on_progress(done, total, finished); });
  if (!opened) {
    LOGE << "Failed to open client";
    // A stop or pause breaks the opening by disconnecting; that must not be shown as a network
    // error.
    if (!stopping_ && !paused_) note_broken_link();
    return false;
  }
  // A stop that came while the session was being opened turns success into failure, so that the
  // caller does not start work on it.
  return !stopping_;
}

// Called by the client while data moves; done_u counts within the current file. Calls less than
// two seconds after the last one handled are dropped, except the one that finishes a file, since
// its bytes must enter finished_bytes_ or the total would fall short for all later files.
void Transfer::on_progress(std::uint64_t done_u, std::uint64_t /*total*/, bool finished) {
  const std::int64_t now = steady_ns();
  const auto done = static_cast<std::int64_t>(done_u);
  if (!finished && now - last_time_ < 2'000'000'000LL) return;
  // The first call of a run only sets the base, so bytes moved before the measuring began do not
  // count. With a base of 300 taken mid-file, the file ending at 1000 gives handed_ = 700 and
  // finished_bytes_ = 1000; at byte 200 of the next file it is 1000 + 200 - 300 = 900.
  if (progress_base_ < 0) {
    progress_base_ = done;
    finished_bytes_ = finished ? done : 0;
    handed_ = 0;
    speed_ = 0;
    start_time_ = now;
    return;
  }
  // Bytes of a new file can be fewer than the base taken mid-file: never let the count wrap.
  handed_ = std::max<std::int64_t>(0, finished_bytes_ + done - progress_base_);
  // While sending, the speed is not taken here but in peer_answered, once the peer has replied, so
  // the time spent waiting for that reply counts too.
  if (receiving_) speed_ = speed_since_start(now);
  // Progress is written to a row only for a file sent alone: group_entries sets no_progress_, as
  // current_ does not name the file being moved there, and single_entry clears current_.id when it
  // is done.
  if (!no_progress_ && now - last_time_ > 2'000'000'000LL && current_.id > 0)
    file_manager_->update(current_.id, done, speed_.load());
  if (finished) finished_bytes_ += done;
  last_time_ = now;
}

// Without a base no byte has been counted in this run and start_time_ is not set for it, so there
// is no speed to compute.
void Transfer::peer_answered() {
  if (progress_base_ >= 0) speed_ = speed_since_start(steady_ns());
}

// Bytes per second, with the time counted as at least one second. 8,000,000 bytes after 4 s give
// 2,000,000; after 0.1 s they give 8,000,000 instead of a spike of 80,000,000, and a time of zero
// cannot divide.
std::int64_t Transfer::speed_since_start(std::int64_t now) const {
  const double elapsed = static_cast<double>(now - start_time_) / 1e9;
  return static_cast<std::int64_t>(static_cast<double>(handed_) / std::max(1.0, elapsed));
}

// Removals are counted in batch_sync and told in one line per run; the reset makes the next run
// count from zero.
void Transfer::tell_removals() {
  if (removals_sent_ == 0) return;
  LOGI << "Transfer: " << id_ << ", " << removals_sent_ << " removal(s) sent to the cloud desktop";
  removals_sent_ = 0;
}

void Transfer::log_run_result(bool error) {
  tell_removals();
  // The order matters: a stop or pause disconnects the client and so often makes the run fail as
  // well, and the log should name the cause rather than "error".
  const char* r = stopping_ ? "stopped" : paused_ ? "pausing" : error ? "error" : "finish";
  LOGI << "Transfer: " << id_ << " " << local_path() << ", result: " << r;
}

// Called by the run loops between passes, when no transfer touches the rows. The file's status is
// written before paused_ is cleared, because pause() waits on that flag and its caller may read
// the row as soon as it returns. A file that finished in the meantime keeps its status.
void Transfer::handle_pending_pause() {
  if (pause_file_id_ > 0) {
    File_Record r;
    if (file_manager_->get(pause_file_id_, r) && r.status != File_Status::FINISH)
      file_manager_->set_status(r.id, File_Status::STOP);
    pause_file_id_ = -1;
  }
  paused_ = false;
}

// One pass on the calling thread, repeated only after a pause. Setting running_ lets stop() and
// pause() from other threads wait for it just as for the worker thread. True means the pass went
// well or was stopped, so a caller that cares has to check for the stop itself.
bool Transfer::run_inside(const std::atomic<bool>* owner_stopping) {
  {
    std::lock_guard l(client_mutex_);
    stopping_ = false;
    running_ = true;
    permission_denied_ = false;
    // A stop of the owner that came before this point would otherwise be cleared above.
    if (owner_stopping != nullptr && owner_stopping->load()) stopping_ = true;
  }
  {
    std::lock_guard l(run_error_mutex_);
    run_error_.clear();
    run_error_full_disk_ = false;
  }
  bool r = false;
  do {
    handle_pending_pause();
    if (stopping_) break;
    try {
      r = run_i();
    } catch (const std::exception& e) {
      LOGW << "Exception catch: " << e.what();
      r = false;
    }
    log_run_result(!r);
  } while (paused_ && !stopping_);
  // Computed before running_ is cleared: stop() waits for that and then resets stopping_, after
  // which a stopped run would look like a failed one.
  const bool result = stopping_ || r;
  running_ = false;
  return result;
}

// The worker's loop ends only by a stop: a run that succeeds is followed by a wait and another
// run, too. An exception counts as a failed run and does not leave the thread, where it would end
// the process.
void Transfer::run() {
  const Waits w = waits();
  Backoff b(w.run_backoff_ms, 0, w.run_backoff_cap_ms, true);
  failed_runs_ = 0;
  while (!stopping_) {
    handle_pending_pause();
    set_run_error({});
    bool r = false;
    try {
      r = run_i();
    } catch (const std::exception& e) {
      LOGW << "Exception catch: " << e.what();
      r = false;
    }
    log_run_result(!r);
    // Runs cut short by a stop or pause are left out, so that only real failures add up to
    // retries_spent_.
    if (!r && !stopping_ && !paused_) count_failed_run();
    b.step();
    // A pause restarts the run at once.
    if (paused_) continue;
    sleep_unless_interrupted(b.delay());
  }
  // A transfer that was stopped no longer reports spent retries.
  std::lock_guard l(run_error_mutex_);
  retries_spent_.reset();
}

// Publishes the run's error through retries_spent() once enough runs have failed in a row; the
// runs themselves go on. With 5 retry times the limit is 4, so the fourth failure publishes; with
// 0 or 1 the first one does.
void Transfer::count_failed_run() {
  // As many runs as a push job makes at most: its retries but the last, and at least one.
  const int limit = std::max(1, Global_Config::instance().get_retry_times() - 1);
  if (++failed_runs_ < limit) return;
  // A run that noted no reason of its own failed with its session (a status question, a ping).
  note_broken_link();
  // Taken only after note_broken_link, which locks the same mutex itself. The warning appears once
  // per series, while the text is refreshed with each further failure.
  std::lock_guard l(run_error_mutex_);
  if (!retries_spent_) {
    LOGW << "Transfer: " << id_ << ", " << failed_runs_ << " run(s) failed in a row, still trying: " << run_error_;
  }
  retries_spent_ = run_error_;
}

// Ends a series of failures, so that the next failed run counts as the first again. Returning
// early at zero loses nothing, because retries_spent_ is set only after the count has been raised.
void Transfer::went_through() {
  if (failed_runs_ == 0) return;
  failed_runs_ = 0;
  std::lock_guard l(run_error_mutex_);
  retries_spent_.reset();
}

std::optional<std::string> Transfer::retries_spent() const {
  std::lock_guard l(run_error_mutex_);
  return retries_spent_;
}

// Refuses while a stop or pause is still being carried out. After abort() the flag stays up, so a
// stop() has to come before the next start().
bool Transfer::start() {
  if (stopping_ || paused_) {
    LOGW << "Failed to start, Transfer: " << id_ << " is stopping";
    return false;
  }
  if (running_) {
    LOGI << "Transfer: " << id_ << " already running";
    return true;
  }
  // Nothing runs at this point, but the thread of an earlier run may still be unjoined, and
  // replacing a joinable std::thread would end the process.
  stop();
  std::lock_guard l(client_mutex_);
  stopping_ = false;
  // Set before the thread exists, so that a pause() or a second start() right after this one
  // already finds it running. The worker clears it as its last act.
  running_ = true;
  thread_ = std::make_unique<std::thread>([this] {
    prepare_thread_for_crash_handler();
    run();
    running_ = false;
  });
  return true;
}

// Callers hold client_mutex_, as open_client may be replacing client_ at the same moment.
void Transfer::disconnect_client() {
  if (client_) client_->disconnect();
}

// Blocks until the run has ended, then lowers stopping_ again so that the transfer can be started
// anew. It must be called without client_mutex_ held, which the run needs to write its last
// outcomes.
bool Transfer::stop() {
  stopping_ = true;
  {
    std::lock_guard l(client_mutex_);
    disconnect_client();
  }
  // Disconnect again while waiting: a client that was still being opened when the first
  // disconnect came has its connection only now.
  while (running_) {
    // The sleep comes before the lock is taken, which leaves the run time to get client_mutex_
    // between two disconnects.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard l(client_mutex_);
    disconnect_client();
  }
  {
    std::lock_guard l(client_mutex_);
    // Joining under the lock does not block a worker that needs it, since running_ is already
    // false by now. The id check keeps a thread from joining itself.
    if (thread_ && thread_->joinable() && thread_->get_id() != std::this_thread::get_id()) thread_->join();
  }
  LOGD << "stop: " << id_;
  stopping_ = false;
  return true;
}

// Breaks off the run without waiting for it. stopping_ stays set until stop() or the next
// run_inside() clears it.
void Transfer::abort() {
  stopping_ = true;
  std::lock_guard l(client_mutex_);
  disconnect_client();
}

// Stops one file: breaks the session, lets the run loop mark the file stopped and start over with
// the other rows. Returns once that is done or the run has ended, so it must not be called from
// the run's own thread.
void Transfer::pause(std::int64_t file_id) {
  if (paused_ || stopping_) return;
  std::unique_lock l(client_mutex_);
  if (running_) {
    // Set before paused_, because the run reads the id as soon as it sees the flag.
    pause_file_id_ = file_id;
    paused_ = true;
    disconnect_client();
    // Released before the wait, as single_entry needs this lock to finish the broken file.
    l.unlock();
    while (paused_ && running_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } else {
    LOGW << "Failed to pause: " << id_ << ", not running";
  }
}

// ---- batches -------------------------------------------------------------------------------------

std::size_t Transfer::group_size(const std::vector<libquarn::Gen_Info>& entries, std::size_t t) {
  // Counts how many entries from t on go together; 0 only at the end of the list. An entry that
  // reaches GROUP_LIMIT goes alone. Otherwise entries join while the total before them is below
  // the limit, so the last one may carry it over: with a limit of 100, sizes 60, 60 and 10 give a
  // group of two, 120 in all.
  if (t >= entries.size()) return 0;
  std::uint64_t total = entries[t].entry.size;
  if (total >= GROUP_LIMIT) return 1;
  std::size_t n = 1;
  while (t + n < entries.size() && entries[t + n].entry.size <= GROUP_LIMIT && total < GROUP_LIMIT) {
    total += entries[t + n].entry.size;
    ++n;
  }
  return n;
}

bool Transfer::failure_can_pass(libquarn::Role side, libquarn::Failure_Code code, std::int64_t native,
                                libquarn::OS_Type peer_os) {
  if (code == libquarn::Failure_Code::no_failure) return false;
  if (code == libquarn::Failure_Code::network_error || code == libquarn::Failure_Code::unknown_failure) return true;
  // The native code means different things on different systems, so it is read as a code of the
  // system on which the failure arose.
  const orvik_os::Os os = side == libquarn::Role::target ? to_os(peer_os) : orvik_os::LOCAL_OS;
  // Denied access and missing items are ruled out before the kinds that can pass, so a code that
  // fits both is not tried again.
  if (orvik_os::is_access_denied(os, native) || orvik_os::is_not_found(os, native)) return false;
  return orvik_os::is_sharing_violation(os, native) || orvik_os::is_timed_out(os, native) ||
         orvik_os::is_would_block(os, native) || orvik_os::is_disk_full(os, native);
}

std::string Transfer::failure_text(libquarn::Role side, libquarn::Failure_Code code, std::int64_t native,
                                   libquarn::OS_Type peer_os) {
  // The text from the Error_Manager comes first; a full disk gets a sentence in front that says
  // whose disk it is. Where there is no text, a network or unknown failure gets the general
  // network message, and the rest get the failure's name, with a nonzero native code behind it,
  // such as "(5)".
  std::string text = Error_Manager::instance().get_errmsg(orvik_os::LOCAL_OS, to_os(peer_os), static_cast<int>(side),
                                                          static_cast<std::uint32_t>(code), native);
  if (full_disk(side, code, native, peer_os)) {
    const std::string whose =
        side == libquarn::Role::target ? "The cloud desktop's disk is full" : "This machine's disk is full";
    return text.empty() ? whose : whose + ": " + text;
  }
  if (!text.empty()) return text;
  if (code == libquarn::Failure_Code::network_error || code == libquarn::Failure_Code::unknown_failure)
    return get_errmsg(frontend_error::no_network);
  text = libquarn::failure_name(code);
  if (native != 0) text += " (" + std::to_string(native) + ")";
  return text;
}

std::string Transfer::unread_text(std::int64_t native) {
  if (orvik_os::is_not_unicode(orvik_os::LOCAL_OS, native))
    return "Not sent: the name is not valid UTF-8, and the cloud desktop cannot hold such a name; rename it to "
           "send it";
  return failure_text(libquarn::Role::source, libquarn::Failure_Code::query_failure, native,
                      libquarn::OS_Type::unknown);
}

std::string Transfer::passed_over_text(bool pull) {
  return pull ? "Passed over: symbolic links are sent only to Windows, and the cloud desktop does not send them to "
                "this machine"
              : "Passed over: symbolic links are sent only to a cloud desktop that runs Windows, and this one does "
                "not";
}

// Such a row carries no item that could be sent, only the failure stored when the item could not
// be read.
bool Transfer::stands_for_unread(const File_Record& row) {
  return row.info.type == libquarn::Gen_Type::invalid && row.storedFailure != libquarn::Failure_Code::no_failure;
}

bool Transfer::failure_lasts(const File_Record& row, bool pull, libquarn::OS_Type peer_os) {
  // In a pull, a row for an item the peer could not read has the role source but carries the
  // peer's code (see Reverse_Transfer::fail_unread), so the role alone would choose the wrong
  // system.
  const bool peers_code = row.role == libquarn::Role::target || (pull && stands_for_unread(row));
  return orvik_os::is_not_unicode(peers_code ? to_os(peer_os) : orvik_os::LOCAL_OS, row.failureCode);
}

// Takes client_mutex_ itself. Code that already holds the lock, such as the end of single_entry,
// works with a value fetched beforehand and passed along.
libquarn::OS_Type Transfer::peer_os() {
  std::lock_guard l(client_mutex_);
  return client_ ? client_->peer_os_type() : libquarn::LOCAL_OS_TYPE;
}

void Transfer::set_run_error(std::string text) {
  std::lock_guard l(run_error_mutex_);
  run_error_ = std::move(text);
  run_error_full_disk_ = false;
}

// False when there is no failed row at all, and when the rows could not be read. Passed-over rows
// have the status FAIL too but are no failures. The callback's false has to end the walk, because
// lasting is overwritten by each row.
bool Transfer::only_lasting_failures(bool pull) {
  const libquarn::OS_Type os = peer_os();
  bool any = false, lasting = true;
  const bool read = file_manager_->each_row(File_Status::FAIL, 1000, [&](File_Record& r) {
    if (r.passedOver) return true;  // no failure
    any = true;
    lasting = failure_lasts(r, pull, os);
    return lasting;
  });
  return read && any && lasting;
}

std::size_t Transfer::retry_passing_failures(const Owned_Row& owned) {
  const libquarn::OS_Type peer_os = this->peer_os();
  // Gathered first and changed afterwards: send_again alters, adds and removes rows, which would
  // disturb the walk over the same rows.
  std::vector<File_Record> passing;
  if (!file_manager_->each_row(File_Status::FAIL, 1000, [&](File_Record& r) {
        if (failure_can_pass(r.role, r.storedFailure, r.failureCode, peer_os) && !(owned && owned(r)))
          passing.push_back(std::move(r));
        return true;
      }))
    return 0;
  std::size_t n = 0;
  for (const auto& r : passing) n += send_again(r, peer_os) ? 1 : 0;
  if (n > 0) {
    LOGI << "Transfer: " << id_ << ", sending again " << n << " row(s) whose failure can pass";
  }
  return n;
}

Transfer::Look Transfer::look_again(const File_Record& row, File_Record& fresh, int& err) const {
  // Compares a failed row with what lies at its path now. Renames, pings, rows without an item and
  // paths outside the folder come back as same, since there is nothing to look at.
  err = 0;
  const std::string root = local_path();
  const bool removal = row.info.type == libquarn::Gen_Type::remove;
  const bool item = row.info.type != libquarn::Gen_Type::rename && row.info.type != libquarn::Gen_Type::ping &&
                    row.info.type != libquarn::Gen_Type::invalid;
  std::string rel;
  if (!item || !relative_below(row.src, root, rel)) return Look::same;
  const std::string path = root + rel;
  orvik_os::File_Status st;
  err = orvik_os::lstat_path(path, st);
  if (err != 0) {
    if (!orvik_os::is_not_found(orvik_os::LOCAL_OS, err)) return Look::unreadable;
    // A removal of what is still gone stands.
    return removal ? Look::same : Look::gone;
  }
  const std::int32_t type = orvik::file_type_from_mode(st.mode);
  // Only the kind is compared; a file with a new size or time is still the same row. A removal
  // whose item exists again always goes on from here and becomes a row that sends the item.
  if (!removal && type == row.info.entry.type) return Look::same;
  // The row the item gives now, as a change of it would.
  libquarn::Directory_Entry e;
  // The item can vanish between the first look and this one, so a not-found error here also means
  // gone.
  if (!libquarn::fill_directory_entry(orvik::utf8_to_utf16(path), orvik::utf8_to_utf16(rel), e)) {
    err = orvik_os::last_error();
    return orvik_os::is_not_found(orvik_os::LOCAL_OS, err) ? Look::gone : Look::unreadable;
  }
  const libquarn::Gen_Type gt = libquarn::ft_to_gt(e.type);
  // Anything but a file, a folder or a link is never sent.
  if (gt == libquarn::Gen_Type::invalid) return Look::gone;
  fresh = File_Record{};
  fresh.src = path + (e.type == libquarn::FT_DIRECTORY ? "/" : "");
  fresh.dst = row.dst;
  fresh.status = File_Status::PENDING;
  fresh.info.entry = e;
  fresh.info.type = gt;
  return Look::changed;
}

void Transfer::fail_unreadable(const File_Record& row, int err, libquarn::OS_Type peer_os) {
  file_manager_->update_error(row.id, libquarn::Role::source, libquarn::Failure_Code::query_failure, err,
                              failure_text(libquarn::Role::source, libquarn::Failure_Code::query_failure, err, peer_os));
}

// True only when a pending row now stands for the item: the old one put back, or a fresh one in
// its place. A row whose item is gone is dropped, and one that cannot be looked at gets the new
// error.
bool Transfer::send_again(const File_Record& row, libquarn::OS_Type peer_os) {
  File_Record fresh;
  int err = 0;
  switch (look_again(row, fresh, err)) {
    case Look::same:
      return file_manager_->set_status(row.id, File_Status::PENDING);
    case Look::gone:
      LOGD << "Transfer: " << id_ << ", " << orvik::quoted(row.src) << " is gone, its failed row is not sent again";
      file_manager_->remove(row.id);
      return false;
    case Look::changed:
      LOGD << "Transfer: " << id_ << ", " << orvik::quoted(row.src) << " is " << orvik::quoted(fresh.src)
           << " now, its failed row is made again";
      // The new row first: should it fail, the old one is looked at again next time.
      if (!file_manager_->add(fresh)) return false;
      file_manager_->remove(row.id);
      return true;
    case Look::unreadable:
      LOGW << "Failed to look at " << orvik::quoted(row.src) << " again, err=" << orvik_os::error_text(err);
      fail_unreadable(row, err, peer_os);
      return false;
  }
  return false;
}

// Decides whether a removal may still be sent, since the item can have come back after the row was
// written. go sends it; held means it is settled without being sent; ask means the peer has to be
// consulted first, which may_ask does not allow yet; broken is a lost session; later is a stop or
// pause.
Transfer::Removal Transfer::judge_removal(const File_Record& row, bool may_ask, libquarn::OS_Type peer_os) {
  std::string root = local_path();
  if (!root.empty() && root.back() != '/') root += '/';
  const std::string& rel = row.info.path;
  // Resolved beneath the folder: a link on the way never leads the look out of it.
  libquarn::file_access::Item_Status here;
  if (rel.empty() || !libquarn::file_access::stat_item(root, root + rel, here)) {
    // errno is read at once, before another call can change it. An empty path becomes EINVAL,
    // which is not a not-found code, so that a row without a path is failed and never sent as a
    // removal.
    const int err = rel.empty() ? EINVAL : errno;
    if (orvik_os::is_not_found(orvik_os::LOCAL_OS, err)) return Removal::go;
    LOGW << "Failed to look at " << orvik::quoted(root + rel) << " before its removal, err=" << orvik_os::error_text(err)
         << ", it is not removed";
    fail_unreadable(row, err, peer_os);
    return Removal::held;
  }
  if (!may_ask) return Removal::ask;
  libquarn::Symlink_Status_Entry there;
  if (!client_->symlink_status(rel, there)) return Removal::broken;
  const auto folder = libquarn::file_type_to_wire(boost::filesystem::directory_file);
  const bool folder_here = here.kind == libquarn::file_access::Kind::directory;
  // The peer holds the other kind of item, for example a file "a" where a folder "a" stands here,
  // so its old item still has to go.
  if (there.failure_code == 0 && (there.type == folder) != folder_here) return Removal::go;
  LOGI << "Transfer: " << id_ << ", " << orvik::quoted(rel) << " is there again, its removal is not sent";
  if (there.failure_code == 0 && folder_here) {
    // Another folder may stand at the name now (the old one moved aside, two swapped): what the
    // peer's holds beyond it would stay there.
    bool failed = false;
    const Removal r = prune_below(row, rel, peer_os, failed);
    // The row is kept when the session broke or a stop came, so that the removal is judged again,
    // and when pruning failed, because it then carries that error.
    if (r != Removal::held || failed) return r;
  }
  file_manager_->remove(row.id);
  return Removal::held;
}

void Transfer::set_retry_round(Retry_Round round, Owned_Row owns) {
  std::lock_guard l(sight_mutex_);
  retry_round_ = std::move(round);
  owned_row_ = std::move(owns);
}

std::size_t Transfer::retry_round() {
  Retry_Round round;
  Owned_Row owned;
  {
    // The callbacks are copied and called without the lock, so they may take other locks or set
    // new callbacks. Rows claimed by owned are left out of the general retry.
    std::lock_guard l(sight_mutex_);
    round = retry_round_;
    owned = owned_row_;
  }
  if (round) round();
  return retry_passing_failures(owned);
}

void Transfer::set_out_of_sight(Out_Of_Sight source) {
  std::lock_guard l(sight_mutex_);
  out_of_sight_ = std::move(source);
}

// Removes from the peer's folder what the folder here no longer holds. held means it ran to its
// end, with failed telling whether an error was written to the row; broken means the session was
// lost; later means a stop or pause came first.
Transfer::Removal Transfer::prune_below(const File_Record& row, const std::string& rel, libquarn::OS_Type peer_os,
                                        bool& failed) {
  namespace fa = libquarn::file_access;
  failed = false;
  std::string root = local_path();
  if (!root.empty() && root.back() != '/') root += '/';
  // What the peer's folder holds, by local relative path, and whether each is a folder. Names come
  // with the peer's separator; one that is not a plain relative name is never judged, and stays.
  const char sep = client_->peer_separator();
  std::vector<std::pair<std::string, bool>> listed;
  std::size_t refused = 0;
  std::uint32_t reason = 0;
  const bool answered = client_->list_dir(
      orvik::utf8_to_utf16(rel), true, false, reason,
      [&](std::vector<libquarn::Directory_Entry>& got) {
        for (const auto& e : got) {
          std::string name;
          if (!libquarn::confined::local_relative(orvik::utf16_to_utf8(e.name), sep, name)) {
            ++refused;
            continue;
          }
          // Listed names are relative to the folder asked for, so "c/d" below "a/b" is kept as
          // "a/b/c/d", relative to the root.
          listed.emplace_back(rel + "/" + name, e.type == libquarn::FT_DIRECTORY);
        }
        return true;
      },
      // What the peer could not read is unknown: it stays.
      [](std::vector<libquarn::Failure_Item>&) { return true; });
  if (!answered) return Removal::broken;
  const auto code = static_cast<libquarn::Failure_Code>(reason);
  if (code == libquarn::Failure_Code::path_not_found || code == libquarn::Failure_Code::path_not_dir)
    return Removal::held;  // no folder there any more
  if (reason != 0) {
    LOGW << "Transfer: " << id_ << ", failed to list " << orvik::quoted(rel) << " on the peer, reason: "
         << libquarn::failure_name(code) << ", what it holds beyond the folder here stays";
    file_manager_->update_error(row.id, libquarn::Role::target, code, 0,
                                failure_text(libquarn::Role::target, code, 0, peer_os));
    failed = true;
    return Removal::held;
  }
  if (refused > 0) {
    LOGW << "Transfer: " << id_ << ", " << refused << " name(s) the peer listed below " << orvik::quoted(rel)
         << " are no relative names here, they stay";
  }
  // Nothing is taken as gone where its file system is not the one its items were sent from.
  std::vector<Folder_Identity> recorded;
  if (!file_manager_->folder_identities(recorded)) return Removal::broken;
  Folder_Check check(root, recorded);
  std::map<std::string, bool> unknown;
  {
    std::lock_guard l(sight_mutex_);
    // The callback runs with sight_mutex_ held, unlike the one in retry_round; if it called
    // set_out_of_sight or set_retry_round, it would lock the mutex a second time.
    if (out_of_sight_) unknown = out_of_sight_();
  }
  // Sorting puts a folder before what it holds ("a" before "a/b"). Once "a" is to be removed,
  // everything below it is skipped, and no removal is sent for an item that goes with its folder.
  std::sort(listed.begin(), listed.end());
  fa::Held_Root held(root);
  std::unordered_set<std::string> removed;  // a folder goes with what it holds
  std::vector<libquarn::Gen_Info> chunk;
  std::size_t gone = 0, unreadable = 0, out_of_sight = 0;
  // Sends the gathered removals; false only when the session broke. An item already missing on the
  // peer is what the removal wanted, so it is no failure. Of several failures the first is written
  // to the row, and the others are only logged.
  const auto send = [&] {
    if (chunk.empty()) return true;
    if (!client_->sync_range(chunk, 0, static_cast<std::int64_t>(chunk.size()))) return false;
    for (const auto& item : client_->failures()) {
      const bool peer_gone = item.role == libquarn::Role::target && orvik_os::is_not_found(to_os(peer_os),
                                                                                            static_cast<std::int64_t>(item.native));
      if (peer_gone) continue;
      const auto native = static_cast<std::int64_t>(item.native);
      LOGW << "Transfer: " << id_ << ", failed to remove " << orvik::quoted(item.path) << " on the peer, reason: "
           << libquarn::failure_name(item.code) << ", native_code: " << item.native;
      if (!failed)
        file_manager_->update_error(row.id, item.role, item.code, native,
                                    failure_text(item.role, item.code, native, peer_os));
      failed = true;
    }
    gone += chunk.size();
    chunk.clear();
    return true;
  };
  for (const auto& [path, folder_there] : listed) {
    // Removals gathered but not yet sent are dropped here. The row stays, so the next judgement
    // lists the peer's folder again.
    if (stopping_ || paused_) return Removal::later;
    if (at_or_below(path, removed)) continue;
    held.next_entry();
    fa::Item_Status here;
    bool goes = false;
    if (fa::stat_item(root, root + path, here)) {
      // Something of the same name but the other kind, a file here and a folder there, does not
      // keep the peer's item.
      goes = (here.kind == fa::Kind::directory) != folder_there;
    } else if (const int err = errno; orvik_os::is_not_found(orvik_os::LOCAL_OS, err)) {
      goes = true;
    } else {
      ++unreadable;
      LOGW << "Failed to look at " << orvik::quoted(root + path) << ", err=" << orvik_os::error_text(err)
           << ", it stays on the peer";
      continue;
    }
    if (!goes) continue;
    // Missing here is not proof enough: items that touch a path out of sight, or lie where the
    // folder check cannot vouch for the file system, stay on the peer.
    if (std::string where; reaches(path, unknown) || !check.judged_below(path, where)) {
      ++out_of_sight;
      continue;
    }
    removed.insert(path);
    libquarn::Gen_Info removal;
    removal.type = libquarn::Gen_Type::remove;
    removal.path = path;
    chunk.push_back(std::move(removal));
    if (chunk.size() == PRUNE_CHUNK && !send()) return Removal::broken;
  }
  if (!send()) return Removal::broken;
  LOGI << "Transfer: " << id_ << ", removed " << gone << " item(s) the peer held below " << orvik::quoted(rel)
       << " beyond the folder there again; kept " << unreadable << " that cannot be looked at here and "
       << out_of_sight << " out of sight";
  return Removal::held;
}

// Has to give the same path that the client reports in failures() and sent_sizes(), as outcomes
// are matched to rows by it.
std::string Transfer::entry_key(const libquarn::Gen_Info& info) {
  if (info.type == libquarn::Gen_Type::remove || info.type == libquarn::Gen_Type::rename) return info.path;
  return orvik::utf16_to_utf8(info.entry.name);
}

// True where the sending side no longer has the item: this machine in a push, the peer in a pull.
// The row is then dropped, for example when a file was deleted after it was listed. The same code
// from the receiving side is a real failure.
bool Transfer::not_found_rule(libquarn::Role side, std::uint64_t native, bool pull, libquarn::OS_Type peer_os) const {
  const bool own = side == libquarn::Role::source && !pull;
  const bool peer = side == libquarn::Role::target && pull;
  if (!own && !peer) return false;
  const orvik_os::Os os = own ? orvik_os::LOCAL_OS : to_os(peer_os);
  return orvik_os::is_not_found(os, static_cast<std::int64_t>(native));
}

Transfer::Call Transfer::single_entry(const File_Record& record, const libquarn::Gen_Info& entry, bool pull,
                                      libquarn::OS_Type peer_os) {
  no_progress_ = false;
  {
    // Held only to set current_. Keeping the lock through the transfer would leave pause() and
    // stop() unable to disconnect.
    std::lock_guard l(client_mutex_);
    current_ = record;
  }
  file_manager_->set_status(record.id, File_Status::START);
  const libquarn::Entry_Result result = pull ? client_->pull(entry) : client_->sync(entry);
  const Sizes went = sizes_that_went();
  const bool lost = libquarn::is_session_failure(result.code);
  if (!lost) peer_answered();
  // In a pull the local side has the role source, so this is a local file that could not be opened
  // for writing.
  if (pull && !lost && result.role == libquarn::Role::source && result.code == libquarn::Failure_Code::open_failure &&
      orvik_os::is_access_denied(orvik_os::LOCAL_OS, static_cast<std::int64_t>(result.native)))
    permission_denied_ = true;

  std::lock_guard l(client_mutex_);
  if (result.code == libquarn::Failure_Code::no_failure) {
    finish_row(current_, entry, went);
  } else if (!lost && not_found_rule(result.role, result.native, pull, peer_os)) {
    const bool rc = file_manager_->remove(record.id);
    LOGD << "Job: " << id_ << " " << orvik::utf16_to_utf8(entry.entry.name)
         << " not found, role: " << libquarn::direction_name(result.role)
         << ", reason: " << libquarn::failure_name(result.code) << ", native_code: " << result.native
         << ", remove_rc: " << (rc ? 1 : 0);
  } else if (stopping_) {
    // The broken transfer was caused by the stop, so the row gets no error. In the same way, a
    // pause meant for another file puts this one back to pending.
    file_manager_->set_status(record.id, File_Status::STOP);
  } else if (paused_ && record.id != pause_file_id_) {
    file_manager_->set_status(record.id, File_Status::PENDING);
  } else if (paused_) {
    // The run loop marks the paused file stopped before it restarts.
  } else {
    const auto native = static_cast<std::int64_t>(result.native);
    fail_row(record.id, result.role, result.code, native, peer_os);
  }
  // From here on a late progress call finds no row to write to.
  current_.id = 0;
  if (lost) return Call::lost;
  // A peer that keeps to the protocol's rule ends the session after a file that found its disk full.
  return full_disk(result.role, result.code, static_cast<std::int64_t>(result.native), peer_os) &&
                 result.role == libquarn::Role::target
             ? Call::peer_disk_full
             : Call::kept;
}

Transfer::Sizes Transfer::sizes_that_went() {
  Sizes went;
  for (auto& s : client_->sent_sizes()) went[s.path] = s.size;
  return went;
}

void Transfer::finish_row(const File_Record& row, const libquarn::Gen_Info& entry, const Sizes& went) {
  if (const auto it = went.find(entry_key(entry)); it != went.end()) {
    // A file can change between listing and sending; the row takes the size that really went
    // before it is marked finished.
    LOGD << "Job: " << id_ << " " << orvik::quoted(row.src) << " went at " << it->second << " bytes, listed at "
         << entry.entry.size;
    file_manager_->set_size(row.id, it->second);
  }
  file_manager_->set_finish(row);
}

bool Transfer::full_disk(libquarn::Role side, libquarn::Failure_Code code, std::int64_t native,
                         libquarn::OS_Type peer_os) {
  // A session failure says nothing about a disk, whatever native code comes with it.
  if (code == libquarn::Failure_Code::no_failure || libquarn::is_session_failure(code)) return false;
  return orvik_os::is_disk_full(side == libquarn::Role::target ? to_os(peer_os) : orvik_os::LOCAL_OS, native);
}

void Transfer::fail_row(std::int64_t id, libquarn::Role side, libquarn::Failure_Code code, std::int64_t native,
                        libquarn::OS_Type peer_os) {
  const std::string text = failure_text(side, code, native, peer_os);
  file_manager_->update_error(id, side, code, native, text);
  // Failures of single files stay with their rows; only a full disk is also noted as the error of
  // the whole run, as it concerns the files after it too.
  if (full_disk(side, code, native, peer_os)) note_run_error(text, true);
}

// peer_os() takes client_mutex_, so call this without holding it.
void Transfer::note_broken_link() {
  note_run_error(failure_text(libquarn::Role::source, libquarn::Failure_Code::network_error, 0, peer_os()), false);
}

void Transfer::note_run_error(const std::string& text, bool full_disk) {
  std::lock_guard l(run_error_mutex_);
  // A full disk says more than the broken session that often follows it.
  if (run_error_.empty() || (full_disk && !run_error_full_disk_)) {
    run_error_ = text;
    run_error_full_disk_ = full_disk;
  }
}

std::string Transfer::run_error() const {
  std::lock_guard l(run_error_mutex_);
  return run_error_;
}

// Asked after a file found the peer's disk full, because the peer may then have closed the
// session. The ping shows it: any result but a session failure means it still stands. Otherwise a
// new session is opened, and false means that this failed as well.
bool Transfer::session_goes_on() {
  libquarn::Gen_Info ping;
  ping.type = libquarn::Gen_Type::ping;
  ping.entry.type = libquarn::FT_UNKNOWN;
  if (!libquarn::is_session_failure(client_->sync(ping).code)) return true;
  LOGI << "Transfer: " << id_ << ", the cloud desktop ended the session after a file that found its disk full, "
       << "opening another for the files after it";
  std::string ip, key;
  int port = 0;
  return start_sync(ip, port, key) && open_client(ip, port, key);
}

// Sends n entries from t on in one exchange. False means that no outcome is known and no row was
// changed. With true the outcomes are written, and lost tells that a row reported the session's
// end.
bool Transfer::group_entries(const std::vector<File_Record>& records, const std::vector<libquarn::Gen_Info>& entries,
                             std::size_t t, std::size_t n, bool pull, libquarn::OS_Type peer_os, bool& lost) {
  no_progress_ = true;
  const auto off = static_cast<std::int64_t>(t);
  const auto cnt = static_cast<std::int64_t>(n);
  if (pull ? !client_->pull_range(entries, off, cnt) : !client_->sync_range(entries, off, cnt)) {
    ORVIK_CHECK_FAILED(COMPONENT, pull ? " client_->pull(entries, idx, count) != true"
                                       : " client_->sync(entries, idx, count) != true");
    return false;
  }
  peer_answered();
  std::map<std::string, libquarn::Failure_Item> items;
  for (auto& item : client_->failures()) items[item.path] = item;
  const Sizes went = sizes_that_went();

  // Each row is matched by its own entry's key, so that a removal (whose entry has no name) is
  // matched by the path it removes instead of by an empty name. The group's outcomes are written
  // as one transaction.
  File_Manager::Batch outcomes(*file_manager_);
  for (std::size_t i = t; i < t + n; ++i) {
    const File_Record& row = records[i];
    auto it = items.find(entry_key(entries[i]));
    // The client reports only failures, so an entry missing from the list has arrived.
    if (it == items.end()) {
      finish_row(row, entries[i], went);
      continue;
    }
    const libquarn::Failure_Item& item = it->second;
    // A file that found a disk full fails alone: the session went on past it.
    lost = libquarn::is_session_failure(item.code);
    if (!lost && pull && item.role == libquarn::Role::source && item.code == libquarn::Failure_Code::open_failure &&
        orvik_os::is_access_denied(orvik_os::LOCAL_OS, static_cast<std::int64_t>(item.native)))
      permission_denied_ = true;
    if (!lost && not_found_rule(item.role, item.native, pull, peer_os)) {
      const bool rc = file_manager_->remove(row.id);
      LOGD << "Job: " << id_ << " " << item.path << " not found, role: " << libquarn::direction_name(item.role)
           << ", reason: " << libquarn::failure_name(item.code) << ", native_code: " << item.native
           << ", remove_rc: " << (rc ? 1 : 0);
    } else {
      fail_row(row.id, item.role, item.code, static_cast<std::int64_t>(item.native), peer_os);
    }
    if (lost) break;
  }
  return true;
}

void Transfer::hold_back(const File_Record& row, bool pull) {
  // The old failure is written back as it was, since the row had only been put back to pending. In
  // a pull these rows do not come this way.
  if (!pull && stands_for_unread(row)) {
    file_manager_->update_error(row.id, row.role, row.storedFailure, row.failureCode, row.errmsg);
    return;
  }
  LOGD << "Job: " << id_ << " " << orvik::quoted(row.src) << " passed over";
  file_manager_->pass_over(row.id, passed_over_text(pull));
}

// Sends the rows in order and returns false only when the run cannot go on; a stop or pause
// returns true, and the caller sees it in the flags. records[k] and entries[k] have to describe
// the same item.
bool Transfer::batch_sync(const std::vector<File_Record>& records, const std::vector<libquarn::Gen_Info>& entries,
                          bool pull) {
  if (records.size() != entries.size()) {
    ORVIK_CHECK_FAILED(COMPONENT, " records.size() != entries.size()");
    return false;
  }
  if (records.empty() || paused_) return true;
  if (!client_) return false;
  const libquarn::OS_Type peer_os = client_->peer_os_type();
  // The session broke: the run cannot go on with it.
  const auto broke = [&] {
    note_broken_link();
    return false;
  };
  // What goes to the side that runs this OS: the peer in a push, this machine in a pull.
  const libquarn::OS_Type receiver = pull ? libquarn::LOCAL_OS_TYPE : peer_os;
  // Rows of which nothing goes: a row put back to pending that stands for what a walk could not read
  // (a name that is not UTF-8, say) fails again as it failed, as only a walk that reads the item
  // replaces it; an item passed over on its way to the receiving side (a link, which goes only to
  // Windows) is shown so.
  const auto goes_nowhere = [&](std::size_t k) {
    return (!pull && stands_for_unread(records[k])) || libquarn::passed_over(entries[k], receiver);
  };
  std::size_t t = 0;
  for (;;) {
    if (stopping_ || t >= entries.size()) return true;
    if (goes_nowhere(t)) {
      File_Manager::Batch rows(*file_manager_);
      // The condition held for t just before, so this moves on by at least one row and the outer
      // loop cannot stand still.
      for (; t < entries.size() && goes_nowhere(t); ++t) hold_back(records[t], pull);
      continue;
    }
    std::size_t n = group_size(entries, t);
    // Rows of a group that broke earlier go alone until each has had its turn. The ids are a
    // member, so they outlast the failed run and apply in the next one.
    if (one_by_one_.count(records[t].id) != 0) n = 1;
    for (std::size_t k = t + 1; k < t + n; ++k) {
      if (!goes_nowhere(k)) continue;
      // With five entries from t on and the third going nowhere, n becomes 2; the next round
      // starts at the third and holds it back.
      n = k - t;
      break;
    }
    // Each removal is judged as it is about to go: the group ends before one that does not go now,
    // or that needs the peer asked once what comes before it has gone.
    std::size_t held = 0;
    // For a file, a removal that may go and a removal whose item is there again, the third gives
    // ask: n becomes 2, those two are sent, and the next round starts at the third, now with leave
    // to ask the peer. As ask cannot come at k == t, a round with n = 0 always has held = 1 and
    // still moves on.
    for (std::size_t k = t; !pull && k < t + n; ++k) {
      if (entries[k].type != libquarn::Gen_Type::remove) continue;
      const Removal r = judge_removal(records[k], k == t, peer_os);
      if (r == Removal::go) continue;
      if (r == Removal::broken) return broke();
      if (r == Removal::later) return true;
      n = k - t;
      held = r == Removal::held ? 1 : 0;
      break;
    }
    if (n == 1) {
      one_by_one_.erase(records[t].id);
      const Call c = single_entry(records[t], entries[t], pull, peer_os);
      // A full disk on the peer ends the batch only if the session is gone and no new one can be
      // opened.
      if (c == Call::lost || (c == Call::peer_disk_full && !session_goes_on())) return broke();
    } else if (n > 1) {
      bool lost = false;
      if (!group_entries(records, entries, t, n, pull, peer_os, lost)) {
        // Nothing tells which of the group arrived, or why the session broke (a peer that ends it at
        // a file that does not fit answers only for a file sent alone): they go one at a time next.
        one_by_one_.clear();
        for (std::size_t k = t; k < t + n; ++k) one_by_one_.insert(records[k].id);
        return broke();
      }
      if (lost) return broke();
    }
    // Only the entries sent in this round are counted; a removal that was held lies just beyond
    // them.
    removals_sent_ += static_cast<std::size_t>(
        std::count_if(entries.begin() + static_cast<std::ptrdiff_t>(t), entries.begin() + static_cast<std::ptrdiff_t>(t + n),
                      [](const libquarn::Gen_Info& e) { return e.type == libquarn::Gen_Type::remove; }));
    // held steps over a removal that judge_removal has already settled, so it is not judged a
    // second time.
    t += n + held;
    if (paused_) return true;
  }
}
