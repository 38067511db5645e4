#include "forward_transfer.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "backoff.h"
#include "global_config.h"
#include "orvik/log.h"
#include "orvik/text.h"

namespace {
constexpr const char* COMPONENT = "src/forward_transfer";
std::atomic<int> g_idle_poll_ms{500};
constexpr std::size_t STATUS_PAGE = 1000;  // entries per status question
}  // namespace

void Forward_Transfer::set_idle_poll_for_test(int ms) { g_idle_poll_ms = ms > 0 ? ms : 500; }

Forward_Transfer::~Forward_Transfer() { stop(); }

void Walk_Feed::stored() {
  {
    std::lock_guard l(mutex_);
    ++generation_;
  }
  changed_.notify_all();
}

void Walk_Feed::end(bool complete) {
  {
    std::lock_guard l(mutex_);
    over_ = true;
    complete_ = complete;
  }
  changed_.notify_all();
}

void Walk_Feed::cancel() {
  std::lock_guard l(mutex_);
  cancelled_ = true;
}

bool Walk_Feed::cancelled() const {
  std::lock_guard l(mutex_);
  return cancelled_;
}

std::uint64_t Walk_Feed::generation() const {
  std::lock_guard l(mutex_);
  return generation_;
}

bool Walk_Feed::over() const {
  std::lock_guard l(mutex_);
  return over_;
}

bool Walk_Feed::complete() const {
  std::lock_guard l(mutex_);
  return over_ && complete_;
}

bool Walk_Feed::wait(std::uint64_t seen, const std::function<bool()>& give_up) const {
  std::unique_lock l(mutex_);
  while (generation_ == seen && !over_) {
    if (give_up()) return false;
    changed_.wait_for(l, std::chrono::milliseconds(100));
  }
  return true;
}

void Forward_Transfer::set_walk_feed(std::shared_ptr<Walk_Feed> feed) {
  std::lock_guard l(feed_mutex_);
  walk_feed_ = std::move(feed);
}

std::shared_ptr<Walk_Feed> Forward_Transfer::walk_feed() const {
  std::lock_guard l(feed_mutex_);
  return walk_feed_;
}

bool Forward_Transfer::wait_for_walk() {
  const auto feed = walk_feed();
  if (!feed) return true;
  while (!feed->over()) {
    if (!feed->wait(feed->generation(), [this] { return stopping_ || paused_; })) return false;
  }
  if (!feed->complete()) {
    LOGE << "The walk of transfer: " << id_ << " ended before every entry was stored";
    return false;
  }
  return true;
}

bool Status_Window::ask(std::vector<libquarn::Gen_Info> entries) {
  std::vector<std::string> paths;
  paths.reserve(entries.size());
  for (const auto& e : entries) paths.push_back(orvik::utf16_to_utf8(e.entry.name));
  if (!client_.send_symlink_status(paths)) {
    LOGE << "Failed to do symlink status";
    return false;
  }
  asked_.push_back(std::move(entries));
  return true;
}

bool Status_Window::answer(std::vector<bool>& equal) {
  if (asked_.empty()) return false;
  const std::vector<libquarn::Gen_Info> entries = std::move(asked_.front());
  asked_.pop_front();
  std::vector<libquarn::Symlink_Status_Entry> status;
  if (!client_.recv_symlink_status(status)) {
    LOGE << "Failed to do symlink status";
    return false;
  }
  if (status.size() != entries.size()) {
    LOGE << "status.size: " << status.size() << " != records.size: " << entries.size();
    return false;
  }
  equal.assign(entries.size(), false);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i].entry;
    const auto& st = status[i];
    if (libquarn::file_type_to_wire(static_cast<boost::filesystem::file_type>(e.type)) != st.type) continue;
    equal[i] = e.type == libquarn::FT_DIRECTORY ||
               (st.size == e.size && libquarn::File_Time::equal_within(st.mtime, e.mtime, time_tolerance_));
  }
  return true;
}

bool Forward_Transfer::peer_equal(libquarn::Client_Ex& client, const std::vector<libquarn::Gen_Info>& entries,
                                  std::uint32_t time_tolerance, std::vector<bool>& equal) {
  Status_Window one(client, time_tolerance, 1);
  return one.ask(entries) && one.answer(equal);
}

bool Forward_Transfer::store_compared(const std::function<bool()>& store) {
  // The run's loop takes the pending rows under the same lock: none of these goes before the pass.
  std::lock_guard l(client_mutex_);
  std::int64_t before = 0;
  if (!file_manager_->last_id(before) || !store()) return false;
  compare_after_ = std::min(before, compare_after_.value_or(before));
  return true;
}

bool Forward_Transfer::do_batch_symlink_status(std::int64_t after) {
  if (!Global_Config::instance().get_enable_batch_symlink_status() || paused_) return true;
  const auto feed = walk_feed();
  Status_Window window(*client_, time_tolerance_);
  std::deque<std::vector<File_Record>> asked;  // the pages whose answers are owed, in order
  bool more = true;
  for (;;) {
    // The next pages are asked for before the answers to the earlier ones are read. After a pause
    // nothing more is asked; the answers owed are still taken.
    while (more && !window.full() && !stopping_ && !paused_) {
      // Read before the page, so that rows stored after it are never missed.
      const std::uint64_t seen = feed ? feed->generation() : 0;
      const bool walk_over = !feed || feed->over();
      std::vector<File_Record> rows;
      {
        std::lock_guard l(client_mutex_);
        if (!file_manager_->get(after, static_cast<std::int32_t>(STATUS_PAGE), rows)) return false;
      }
      if (!walk_over && rows.size() < STATUS_PAGE) {
        // A page is asked about once it is full or the walk is over; meanwhile the answers owed
        // are taken, or the walk is waited for.
        if (!asked.empty()) break;
        feed->wait(seen, [this] { return stopping_ || paused_; });
        continue;
      }
      if (rows.empty()) {
        more = false;
        break;
      }
      LOGV << "Checking: " << rows.front().id << ", size: " << rows.size();
      after = rows.back().id;
      std::vector<libquarn::Gen_Info> entries;
      entries.reserve(rows.size());
      for (const auto& r : rows) entries.push_back(r.info);
      if (!window.ask(std::move(entries))) return false;
      asked.push_back(std::move(rows));
    }
    if (stopping_ || asked.empty()) return true;
    std::vector<bool> alike;
    if (!window.answer(alike)) return false;
    const std::vector<File_Record> rows = std::move(asked.front());
    asked.pop_front();
    std::vector<File_Record> equal;
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (alike[i]) equal.push_back(rows[i]);
    // What the peer holds already is not sent: it does not count towards the speed.
    if (!equal.empty() && !file_manager_->set_finish(equal)) return false;
  }
}

bool Forward_Transfer::run_i() {
  progress_base_ = -1;
  std::string ip, key;
  int port = 0;
  if (!start_sync(ip, port, key)) {
    LOGE << "Failed to start_sync";
    return false;
  }
  if (!open_client(ip, port, key)) {
    ORVIK_CHECK_FAILED(COMPONENT, " open_client(ip, port, key) != true");
    return false;
  }
  // The way to the peer works again: rows that failed for a reason that can pass go once more
  // (the status pass below skips those the peer already holds whole).
  if (realtime_) retry_round();
  {
    // The pass below asks about every pending row.
    std::lock_guard l(client_mutex_);
    compare_after_.reset();
  }
  if (!do_batch_symlink_status()) {
    LOGW << "Failed to do_batch_symlink_status";
    return false;
  }
  // The rows are sent once the walk has stored them all (and the status pass has seen them).
  if (!wait_for_walk()) return stopping_ || paused_;
  int idle = 0;
  bool fatal = false;
  // While the session lasts, such rows are tried again after the rounds' back-off.
  using Clock = std::chrono::steady_clock;
  const Waits w = waits();
  Backoff retry(w.run_backoff_ms, 0, w.run_backoff_cap_ms, true);
  bool retry_due = false;
  Clock::time_point next_retry{};
  while (!paused_ && !stopping_ && !fatal) {
    std::vector<File_Record> rows;
    std::unique_lock l(client_mutex_);
    if (compare_after_) {
      const std::int64_t after = *compare_after_;
      compare_after_.reset();
      l.unlock();
      if (!do_batch_symlink_status(after)) {
        LOGW << "Failed to do_batch_symlink_status";
        return false;
      }
      continue;
    }
    if (!file_manager_->get(BATCH_ROWS, rows)) return false;
    if (!rows.empty()) {
      std::vector<libquarn::Gen_Info> entries;
      entries.reserve(rows.size());
      for (const auto& r : rows) entries.push_back(r.info);
      l.unlock();
      fatal = !batch_sync(rows, entries, false);
      continue;
    }
    l.unlock();
    if (!realtime_) break;
    tell_removals();
    went_through();
    std::this_thread::sleep_for(std::chrono::milliseconds(g_idle_poll_ms.load()));
    if (file_manager_->has_failures()) {
      if (!retry_due) {
        retry.step();
        next_retry = Clock::now() + std::chrono::milliseconds(retry.delay());
        retry_due = true;
      } else if (Clock::now() >= next_retry) {
        retry_due = false;
        if (retry_round() > 0) continue;
      }
    }
    if (++idle >= 10) {
      libquarn::Gen_Info ping;
      ping.type = libquarn::Gen_Type::ping;
      ping.entry.type = libquarn::FT_UNKNOWN;
      const auto r = client_->sync(ping);
      fatal = libquarn::is_fatal_failure(r.code, r.native);
      idle = 0;
      progress_base_ = -1;
      speed_ = 0;
    }
  }
  return stopping_ || paused_ || !fatal;
}
