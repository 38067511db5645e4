#include "realtime_worker.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <iterator>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <boost/filesystem.hpp>

#include "crash_handler.h"
#include "error_manager.h"
#include "file_db.h"
#include "file_system_name.h"
#include "folder_identity.h"
#include "global_config.h"
#include "icon_manager.h"
#include "instance_manager.h"
#include "job.h"
#include "libquarn/file_access.h"
#include "libquarn/file_status.h"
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
#include "pelion/monitor_factory.h"

namespace {

constexpr std::size_t LIST_BATCH = 10'000;
// Rows read at a time when the folder is compared with them.
constexpr std::int32_t RESCAN_BATCH = 10'000;
// 100 ms steps waited for a new monitor's watches before the first listing.
constexpr int WATCH_WAIT_STEPS = 600;
// How often unknown folders are looked at again.
constexpr auto UNKNOWN_CHECK_INTERVAL = std::chrono::seconds(1);

std::mutex g_timing_mutex;
Realtime_Worker::Timing g_timing;

Realtime_Worker::Timing timing() {
  std::lock_guard l(g_timing_mutex);
  return g_timing;
}

std::mutex g_hooks_mutex;
Realtime_Worker::Hooks g_hooks;
std::atomic<bool> g_hooked{false};

Realtime_Worker::Hooks hooks() {
  if (!g_hooked) return {};
  std::lock_guard l(g_hooks_mutex);
  return g_hooks;
}

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string join(std::string base, const std::string& name, char sep) {
  if (name.empty()) return base;
  if (!base.empty() && base.back() != '/' && base.back() != '\\') base += sep;
  return base + name;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Whether a relative path is an item the sync library of this process is making, or lies in one.
bool is_temporary_path(std::string_view rel) { return libquarn::passes_own_live_name(rel); }

}  // namespace

void Realtime_Worker::set_timing_for_test(const Timing& t) {
  std::lock_guard l(g_timing_mutex);
  Timing d;
  g_timing.age_seconds = t.age_seconds ? t.age_seconds : d.age_seconds;
  g_timing.status_rounds = t.status_rounds ? t.status_rounds : d.status_rounds;
  g_timing.monitor_buffer = t.monitor_buffer;
}

void Realtime_Worker::set_hooks_for_test(Hooks h) {
  std::lock_guard l(g_hooks_mutex);
  g_hooked = h.hold || h.rescan_item || h.look;
  g_hooks = std::move(h);
}

Realtime_Worker::Realtime_Worker(std::int32_t id, std::string local_root, std::string remote_root, std::string name,
                                 std::optional<bool> follow_delete)
    : id_(id),
      // Relative paths are cut at the root's length: the root always ends with a separator.
      local_root_(with_trailing_separator(std::move(local_root))),
      remote_root_(std::move(remote_root)),
      name_(std::move(name)),
      follow_delete_(follow_delete),
      file_manager_(File_DB::instance().get_file_manager(id)),
      unread_(local_root_, file_manager_) {
  transfer_ = std::make_unique<Forward_Transfer>(id_, local_root_, remote_root_, file_manager_);
  transfer_->set_realtime();
  transfer_->set_out_of_sight([this] {
    std::lock_guard l(unknown_seen_mutex_);
    return unknown_seen_;
  });
  transfer_->set_retry_round([this] { look_again_due_ = true; }, &Unread_Items::owned);
}

void Realtime_Worker::publish_unknown() {
  std::lock_guard l(unknown_seen_mutex_);
  if (unknown_seen_ != unknown_) unknown_seen_ = unknown_;
}

Realtime_Worker::~Realtime_Worker() {
  stop();
  transfer_.reset();
}

bool Realtime_Worker::follow_delete() const {
  return follow_delete_.has_value() ? *follow_delete_ : Global_Config::instance().get_follow_delete();
}

// ---- records ------------------------------------------------------------------------------------

bool Realtime_Worker::is_folder(const std::string& rel) const {
  boost::filesystem::file_status st;
  std::u16string p = orvik::utf8_to_utf16(local_root_ + rel);
  to_long_path(p);
  return libquarn::query_file_status(p, st) && st.type() == boost::filesystem::directory_file;
}

std::string Realtime_Worker::relative(const std::u16string& full) const {
  const std::string p = orvik::utf16_to_utf8(full);
  return p.size() > local_root_.size() ? p.substr(local_root_.size()) : std::string();
}

void Realtime_Worker::queue_event(Realtime_Event event) {
  {
    std::lock_guard l(event_mutex_);
    events_.push_back(std::move(event));
  }
  event_cond_.notify_one();
}

void Realtime_Worker::queue_children(const std::string& rel, std::int64_t time) {
  const std::u16string dir = orvik::utf8_to_utf16(local_root_ + rel);
  boost::filesystem::file_status st;
  if (!libquarn::query_file_status(dir, st) || st.type() != boost::filesystem::directory_file) return;
  libquarn::Generator gen(dir, true);
  libquarn::Gen_Info info;
  while (gen.gen(info)) {
    const std::string name = orvik::utf16_to_utf8(info.entry.name);
    if (is_temporary_path(name)) continue;
    Realtime_Event e;
    e.type = Realtime_Event::ADD;
    e.path = rel + "/" + name;
    e.time = time;
    queue_event(std::move(e));
  }
}

void Realtime_Worker::event_cb(const std::vector<pelion::Event>& events) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    const pelion::Event& ev = events[i];
    const std::int64_t time = ev.time().time_since_epoch().count() / 10'000'000;
    const std::string rel = relative(ev.path());
    if (ev.flags().count(pelion::Event_Flag::NameNotUtf8) != 0) {
      take_unread_change(ev, rel, time);
      continue;
    }
    // The sync library's own temporary items (a pull writing here) are no items of the folder: a
    // rename from one is a creation, a rename to one a removal.
    const bool temporary = is_temporary_path(rel);
    for (const pelion::Event_Flag flag : ev.flags()) {
      LOGD << "idx: " << i << " event: " << pelion::Event::flag_name(flag) << ", path: " << orvik::quoted(rel);
      if (flag == pelion::Event_Flag::Overflow) {
        // Changes were lost (or the folder is watched again after it was gone): compare the folder anew.
        rescan_requested_ = true;
        continue;
      }
      if (rel.empty()) {
        // The watched folder itself: its removal is reported as a missing folder, never sent as
        // a removal of the peer's folder; its other changes are no items to send.
        if (flag == pelion::Event_Flag::Removed) root_lost_ = true;
        continue;
      }
      switch (flag) {
        case pelion::Event_Flag::Created:
          if (temporary) break;
          queue_event({Realtime_Event::ADD, rel, "", time});
          queue_children(rel, time);
          break;
        case pelion::Event_Flag::Updated:
          if (!temporary) queue_event({Realtime_Event::UPDATE, rel, "", time});
          break;
        case pelion::Event_Flag::Removed:
          if (!temporary && follow_delete()) queue_event({Realtime_Event::REMOVE, rel, "", time});
          break;
        case pelion::Event_Flag::MovedTo: {
          // A name that is not UTF-8 moved to this one has no record to rename: this one is new.
          const bool paired = i > 0 && events[i - 1].flags().count(pelion::Event_Flag::MovedFrom) != 0 &&
                              events[i - 1].flags().count(pelion::Event_Flag::NameNotUtf8) == 0;
          const std::string from = paired ? relative(events[i - 1].path()) : std::string();
          if (paired && !is_temporary_path(from)) {
            if (!temporary) {
              queue_event({Realtime_Event::RENAME, from, rel, time});
            } else if (follow_delete()) {
              queue_event({Realtime_Event::REMOVE, from, "", time});
            }
          } else if (!temporary) {
            if (!paired) {
              LOGW << "MoveTo previous event wasn't MoveFrom";
            }
            queue_event({Realtime_Event::ADD, rel, "", time});
          }
          if (!temporary) queue_children(rel, time);
          break;
        }
        case pelion::Event_Flag::Unmounted: {
          std::lock_guard l(event_mutex_);
          unmounted_.push_back(rel);
          break;
        }
        default:
          break;
      }
    }
  }
}

void Realtime_Worker::take_unread_change(const pelion::Event& ev, const std::string& rel, std::int64_t time) {
  const auto& flags = ev.flags();
  const std::string top = relative(ev.unread_path());
  LOGD << "A change of a name that is not UTF-8: " << orvik::quoted(rel) << ", at " << orvik::quoted(top);
  const bool itself = top == rel;
  const bool written = flags.count(pelion::Event_Flag::Created) != 0 || flags.count(pelion::Event_Flag::Updated) != 0;
  if (top.empty() || flags.count(pelion::Event_Flag::MovedTo) != 0 || (itself && !written)) {
    // Moved or gone: the name it took may be one sent (a rename's other half), or one whose failed row
    // goes. The folder is compared anew.
    rescan_requested_ = true;
    return;
  }
  // Made or written, or a change in a folder of such a name (nothing of which is sent): the failed
  // row standing for it is looked at once the change is old enough, as any change.
  queue_event({Realtime_Event::UNREAD, top, "", time});
}

bool Realtime_Worker::stand_unread(const std::string& rel) {
  std::vector<File_Record> rows;
  if (!file_manager_->rows_of(local_root_ + rel, rows)) {
    LOGE << "Failed to read the rows of " << orvik::quoted(local_root_ + rel) << ", id=" << id_;
    return false;
  }
  return std::none_of(rows.begin(), rows.end(), [](const File_Record& r) { return Transfer::stands_for_unread(r); }) &&
         fail_name(rel, EILSEQ);
}

std::deque<Realtime_Event> Realtime_Worker::take_events_for_test() {
  std::lock_guard l(event_mutex_);
  std::deque<Realtime_Event> out(events_.begin(), events_.end());
  events_.clear();
  return out;
}

void Realtime_Worker::compact_events() { compact_realtime_events(pending_events_); }

std::string Realtime_Worker::remote_dir_for(const std::string& rel) const {
  std::string n;
  char sep = '/';
  bool trailing = false;
  last_component(local_root_, n, sep, trailing);
  const char remote_sep = path_separator_of(remote_root_);
  std::string x = join(remote_root_, n, remote_sep);
  const std::u16string parent = parent_path(orvik::utf8_to_utf16(rel), u'/');
  if (!parent.empty() && parent != u".") {
    const std::string p = orvik::utf16_to_utf8(parent);
    LOGD << "add parent path: " << p;
    x = join(x, p, remote_sep);
  }
  x += remote_sep;
  normalize_separators(x);
  return x;
}

bool Realtime_Worker::make_row(const Realtime_Event& event, File_Record& row, int* error) const {
  const std::string r = event.type == Realtime_Event::RENAME ? event.new_path : event.path;
  row = File_Record{};
  row.dst = remote_dir_for(r);
  row.status = File_Status::PENDING;
  if (event.type == Realtime_Event::REMOVE) {
    if (r.empty()) return false;  // the folder itself is never removed on the peer
    row.src = local_root_ + r;
    row.info.type = libquarn::Gen_Type::remove;
    row.info.path = event.path;
    return true;
  }
  const std::u16string local = orvik::utf8_to_utf16(local_root_ + r);
  libquarn::Directory_Entry e;
  boost::filesystem::file_status st;
  if (!libquarn::query_file_status(local, st) ||
      !libquarn::fill_directory_entry(local, orvik::utf8_to_utf16(r), e)) {
    const int err = errno;
    if (error != nullptr) *error = err;
    LOGD << "Failed to get " << orvik::quoted(local_root_ + r) << " status, type=" << event.type
         << ", err=" << orvik_os::error_text(err);
    return false;
  }
  const bool dir = e.type == libquarn::FT_DIRECTORY;
  if (!dir && e.type != libquarn::FT_REGULAR_FILE && e.type != libquarn::FT_SYMLINK &&
      e.type != libquarn::FT_REPARSE_FILE) {
    // Never synced, and skipped as the walk skips it: no row.
    LOGI << "Skipped a special file (FIFO, socket or device): " << orvik::quoted(local_root_ + r) << ", id=" << id_;
    return false;
  }
  row.src = local_root_ + r + (dir ? "/" : "");
  row.info.entry = e;
  if (dir)
    row.info.type = libquarn::Gen_Type::create_dir;
  else if (e.type == libquarn::FT_REGULAR_FILE)
    row.info.type = libquarn::Gen_Type::update_file;
  else
    row.info.type = libquarn::ft_to_gt(e.type);  // a link stays a link
  return true;
}

File_Record Realtime_Worker::unread_row(const std::string& rel, int error) const {
  File_Record row;
  row.src = local_root_ + rel;
  row.dst = remote_dir_for(rel);
  row.status = File_Status::FAIL;
  row.role = libquarn::Role::source;
  row.failureReason = libquarn::Failure_Code::query_failure;
  row.failureCode = error;
  row.errmsg = Transfer::unread_text(error);
  row.info.type = libquarn::Gen_Type::invalid;
  row.info.entry.name = orvik::utf8_to_utf16(rel);
  return row;
}

bool Realtime_Worker::fail_name(const std::string& rel, int error) {
  const File_Record row = unread_row(rel, error);
  std::int64_t failed = 0;
  if (!file_manager_->fail_unread(row, failed)) {
    LOGE << "Failed to store the failed row of " << orvik::quoted(row.src) << ", id=" << id_;
    return false;
  }
  LOGW << orvik::quoted(row.src) << " is not sent: its name is not UTF-8, id=" << id_;
  return true;
}

bool Realtime_Worker::note_unread(const std::string& rel, int error) {
  if (unread_.has(rel)) return true;
  const File_Record row = unread_row(rel, error);
  if (!file_manager_->add_with_failures({row})) {
    LOGE << "Failed to store the failed row of " << orvik::quoted(row.src) << ", id=" << id_;
    return false;
  }
  unread_.note(rel, error);
  idle_reported_ = false;
  return true;
}

void Realtime_Worker::end_failures_of_gone() {
  if (unread_.end_failures_of_gone([this](const std::string& rel) { return reaches(rel, unknown_); }) > 0)
    idle_reported_ = false;
}

bool Realtime_Worker::read_since_taken(const Realtime_Event& e) const {
  if (read_up_to_.empty() || e.taken == 0 || (e.type != Realtime_Event::ADD && e.type != Realtime_Event::UPDATE))
    return false;
  for (std::string p = e.path;;) {
    if (const auto it = read_up_to_.find(p); it != read_up_to_.end() && it->second >= e.taken) return true;
    if (p.empty()) return false;
    const auto slash = p.rfind('/');
    p.resize(slash == std::string::npos ? 0 : slash);
  }
}

void Realtime_Worker::take_up(Realtime_Event e) {
  e.taken = ++taken_;
  pending_events_.push_back(std::move(e));
}

bool Realtime_Worker::look_again(const std::string& scope, std::set<std::string>* read) {
  Unread_Items::Look look;
  if (!unread_.look(scope, stopping_, look)) return false;  // looked at again when it goes on
  if (!look.read.empty()) {
    // What it read is stored as it is now: the changes of it queued so far are in it (a folder made
    // readable is also told of as made, item by item, by the monitor).
    const std::set<std::string> tops(look.read.begin(), look.read.end());
    const std::int64_t now = now_seconds();
    for (const auto& top : tops) {
      unread_.read_at(top, now);
      read_up_to_[top] = taken_;
    }
    if (read != nullptr) read->insert(tops.begin(), tops.end());
  }
  for (const auto& rel : look.gone) {
    LOGI << orvik::quoted(local_root_ + rel) << ", which could not be read, is gone, id=" << id_;
  }
  for (const auto& rel : look.read) {
    LOGI << orvik::quoted(local_root_ + rel)
         << " can be read now: it is compared with the cloud desktop and what differs is sent, id=" << id_;
  }
  if (look.read.empty() && look.gone.empty()) return false;
  // What was sent from what was read and is no longer there as it was goes first, as at a start where
  // it could be looked at: something else may stand at its name now.
  if (!look.missing.empty() && follow_delete()) {
    LOGI << "Removing " << look.missing.size() << " item(s) gone from what " << local_root_
         << " could not read before, id=" << id_;
    const std::int64_t now = now_seconds();
    for (const auto& rel : look.missing) process_event({Realtime_Event::REMOVE, rel, "", now});
  }
  // Nothing is stored of another file system at a folder out of sight.
  const std::set<std::string> elsewhere = another_file_systems();
  std::vector<File_Record> rows;
  bool items = false;
  for (auto& info : look.found) {
    const std::string rel = orvik::utf16_to_utf8(info.entry.name);
    if (at_or_below(rel, elsewhere)) continue;
    const bool dir = info.entry.type == libquarn::FT_DIRECTORY;
    if (info.entry.type == libquarn::FT_REGULAR_FILE && info.entry.links > 1)
      links_.add(rel, {info.entry.device, info.entry.inode});
    items = items || !dir;
    File_Record& row = rows.emplace_back();
    row.src = local_root_ + rel + (dir ? "/" : "");
    row.dst = remote_dir_for(rel);
    row.status = File_Status::PENDING;
    row.info = std::move(info);
  }
  // What was read takes the place of the rows that failed for it, in one go: a removal that failed as
  // its item could not be looked at is judged again as it goes, before what was read.
  const bool stored = transfer_->store_compared([&] {
    File_Manager::Batch batch(*file_manager_);
    for (const auto* tops : {&look.gone, &look.read})
      for (const auto& rel : *tops) unread_.settle_failed_rows(rel);
    return rows.empty() || file_manager_->add(rows);
  });
  if (!stored) {
    LOGE << "Failed to store what " << local_root_ << " holds now that it can be read, id=" << id_;
  }
  // What below it still cannot be read stays unread, and nothing of it goes.
  for (const auto& f : look.failed) {
    const std::string name = orvik::utf16_to_utf8(f.name);
    LOGW << "Failed to read " << orvik::quoted(local_root_ + name) << ", err=" << orvik_os::error_text(f.error)
         << ", nothing at or below it is sent, id=" << id_;
    if (orvik_os::is_not_unicode(orvik_os::LOCAL_OS, f.error))
      stand_unread(name);
    else if (Unread_Items::may_be_read_later(f.error))
      note_unread(name, f.error);
  }
  idle_reported_ = false;
  if (rows.empty()) return false;
  if (items) Instance_Manager::instance().update_status(id_, INSTANCE_RUNNING);
  if (!ensure_transfer_started() && !stopping_) {
    LOGE << "Failed to start the transfer of " << local_root_ << ", id=" << id_;
  }
  return stored;
}

void Realtime_Worker::reach_other_names(const std::string& rel, const File_Record& row) {
  const Link_Names::File_Id file{row.info.entry.device, row.info.entry.inode};
  for (const auto& other : links_.others(file, rel)) {
    // Each name is looked at as it is now: still a name of the file, gone, or another item.
    const std::string path = local_root_ + other;
    libquarn::Directory_Entry e;
    if (!libquarn::fill_directory_entry(orvik::utf8_to_utf16(path), orvik::utf8_to_utf16(other), e)) {
      const int err = errno;
      if (libquarn::is_not_found_error(err)) {
        links_.forget(other);
        continue;
      }
      LOGW << "Failed to look at " << orvik::quoted(path) << ", another name of " << orvik::quoted(local_root_ + rel)
           << ", err=" << orvik_os::error_text(err) << ": the change is not sent there, id=" << id_;
      note_unread(other, err);
      continue;
    }
    if (e.type != libquarn::FT_REGULAR_FILE || e.device != file.device || e.inode != file.inode) {
      links_.forget(other);
      if (e.type == libquarn::FT_REGULAR_FILE && e.links > 1) links_.add(other, {e.device, e.inode});
      continue;
    }
    File_Record r;
    r.src = path;
    r.dst = remote_dir_for(other);
    r.status = File_Status::PENDING;
    r.info.entry = e;
    r.info.type = libquarn::Gen_Type::update_file;
    if (!file_manager_->add(r)) {
      LOGE << "Failed to add " << other << ", another name of " << rel;
    }
  }
}

void Realtime_Worker::process_event(const Realtime_Event& event, bool written, bool compared) {
  if (event.type == Realtime_Event::REMOVE) {
    // A folder renamed or moved takes the file systems mounted below it along, which the mount table
    // does not announce: they are followed to their new folders first.
    if (mounts_at_or_below(event.path)) follow_mounts(true);
    // Judged as at a restart or a rescan: a file system below that is no longer the one recorded
    // (taken away without a word from the monitor, another one in its place) hides what it held.
    std::string where;
    const bool unknown = reaches(event.path, unknown_);
    if (unknown || !live_check().judged_below(event.path, where)) {
      if (!unknown) mark_unknown(where);
      LOGW << "Not removing " << orvik::quoted(local_root_ + event.path)
           << ": it would reach what is out of sight, it goes once that is back in sight, id=" << id_;
      hold_removal(event);
      return;
    }
  } else if (const std::string& rel = event.type == Realtime_Event::RENAME ? event.new_path : event.path;
             on_another_file_system(rel)) {
    LOGD << "Not sending " << orvik::quoted(local_root_ + rel)
         << ": another file system than the one recorded is at its folder, id=" << id_;
    return;
  }
  const std::string& rel = event.type == Realtime_Event::RENAME ? event.new_path : event.path;
  File_Record row;
  if (int error = 0; !make_row(event, row, &error)) {
    if (Unread_Items::may_be_read_later(error)) {
      // Unknown, not gone: its failed row tells why until it can be read, when it is sent as it is.
      LOGW << "Failed to look at " << orvik::quoted(local_root_ + rel) << ", err=" << orvik_os::error_text(error)
           << ", it is sent once it can be read, id=" << id_;
      note_unread(rel, error);
    } else if (error != 0 && !orvik_os::is_not_found(orvik_os::LOCAL_OS, error)) {
      LOGW << "Failed to get " << orvik::quoted(local_root_ + rel) << " status, discard event, type=" << event.type;
    }
    return;
  }
  if (row.info.type != libquarn::Gen_Type::create_dir && row.info.type != libquarn::Gen_Type::remove)
    Instance_Manager::instance().update_status(id_, INSTANCE_RUNNING);
  if (!(compared ? transfer_->store_compared([&] { return file_manager_->add(row); }) : file_manager_->add(row))) {
    LOGE << "Failed to add " << rel << ", type: " << event.type;
    return;
  }
  // The names of a file with more than one: each is reached by a write seen under another.
  const auto& e = row.info.entry;
  if (event.type == Realtime_Event::REMOVE) {
    if (!links_.empty()) links_.forget(rel);
  } else if (e.type == libquarn::FT_REGULAR_FILE && e.links > 1) {
    links_.add(rel, {e.device, e.inode});
    if (written) reach_other_names(rel, row);
  } else if (!links_.empty() && e.type != libquarn::FT_DIRECTORY) {
    links_.forget(rel);
  }
}

// ---- worker ---------------------------------------------------------------------------------------

bool Realtime_Worker::set_job_status(InstanceStatus status, const std::string& text) {
  LOGD << "id: " << id_ << ", status: " << InstanceStatus_Name(status);
  const bool ok = report_instance_status(id_, status, text, timing().status_rounds, stopping_, false);
  if (ok && status == INSTANCE_STOP && file_manager_)
    file_manager_->update({File_Status::PENDING, File_Status::START}, File_Status::STOP);
  return ok;
}

bool Realtime_Worker::ensure_transfer_started() {
  std::lock_guard l(mutex_);
  if (stopping_) return false;
  if (!transfer_->is_running()) return transfer_->start();
  return true;
}

void Realtime_Worker::stop_monitor() {
  if (monitor_) monitor_->stop();
  if (monitor_thread_ && monitor_thread_->joinable()) monitor_thread_->join();
  monitor_thread_.reset();
  monitor_.reset();
}

std::string Realtime_Worker::watched_path() const {
  std::u16string root = orvik::utf8_to_utf16(local_root_);
  to_long_path(root);
  return watched_folder_path(orvik::utf16_to_utf8(root));
}

bool Realtime_Worker::monitor_dir() {
  std::lock_guard l(mutex_);
  if (monitor_ && monitor_->is_running()) return true;
  stop_monitor();
  const std::string p = watched_path();
  boost::system::error_code ec;
  const auto st = boost::filesystem::symlink_status(p, ec);
  if (ec || st.type() == boost::filesystem::file_not_found) {
    if (!ec) ec = boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory);
    LOGW << "Failed to symlink_status: " << p << ", err=" << ec.value() << ", " << ec.message();
    set_job_status(INSTANCE_ERROR, get_errmsg(frontend_error::not_found, local_root_.c_str()));
    return false;
  }
  if (st.type() != boost::filesystem::directory_file) {
    LOGW << "Failed to start realtime worker, " << p << " is not directory";
    set_job_status(INSTANCE_ERROR, get_errmsg(frontend_error::not_folder, local_root_.c_str()));
    return false;
  }
  if (!start_monitor(p)) return false;
  list_built_ = false;
  return true;
}

bool Realtime_Worker::start_monitor(const std::string& p) {
  // The file systems mounted below now are watched with the folder; one mounted later is followed
  // once the mount table tells of it.
  followed_mounts_ = mounts_below(p, &followed_files_);
  monitor_ = pelion::Monitor_Factory::create_monitor(
      pelion::SYSTEM_DEFAULT_MONITOR, {p},
      [this](const std::vector<pelion::Event>& events, void*) { event_cb(events); }, nullptr);
  if (!monitor_) return false;
  monitor_->set_recursive(true);
  if (const auto units = timing().monitor_buffer; units > 0)
    monitor_->set_property("windows.ReadDirectoryChangesW.buffer.size", std::to_string(units));
  pelion::Monitor* m = monitor_.get();
  monitor_thread_ = std::make_unique<std::thread>([m] {
    prepare_thread_for_crash_handler();
    m->start();
  });
  // The folder is listed only once it is watched, so that nothing written in between is missed.
  // Setting up the watches of a large tree takes a while; a stop ends the wait.
  bool watching = false;
  for (int i = 0; i < WATCH_WAIT_STEPS && !watching && !stopping_; ++i)
    watching = monitor_->wait_watching(std::chrono::milliseconds(100));
  if (!watching && !stopping_) {
    LOGW << "The watch of " << p << " is not set up yet, listing it anyway";
  }
  return true;
}

bool Realtime_Worker::init_file_list() {
  if (!ensure_transfer_started()) {
    // Stopped meanwhile (the stop is reported as the worker ends), or the transfer did not start.
    if (!stopping_) set_job_status(INSTANCE_ERROR, "");
    return false;
  }
  std::lock_guard l(mutex_);
  if (list_built_) {
    // What could not be read is looked at again first: what can be read now goes as it is.
    end_failures_of_gone();
    unread_.take_failed_rows();
    if (!unread_.empty()) look_again("");
    bool moved = false;
    {
      // A folder still unread keeps its failed row as it goes again: nothing of it is sent before it is read.
      File_Manager::Batch batch(*file_manager_);
      moved = file_manager_->update({File_Status::FAIL, File_Status::STOP}, File_Status::PENDING);
      for (const auto& [rel, u] : unread_.items()) {
        std::int64_t failed = 0;
        if (moved && u.folder_row)
          moved = file_manager_->fail_below(local_root_ + rel, libquarn::Role::source,
                                            libquarn::Failure_Code::query_failure, u.error,
                                            Transfer::unread_text(u.error), failed);
      }
    }
    if (moved) return true;
    set_job_status(INSTANCE_ERROR, "");
    return false;
  }
  unread_.clear();
  links_.clear();
  // What an earlier run sent and is gone since is removed on the peer, ahead of the listing: a new
  // item may stand in its place.
  std::vector<File_Record> rows;
  std::vector<std::int64_t> kept_rows;
  unknown_.clear();
  another_file_systems_.reset();
  // Each row of an earlier run, and what is listed now, stands for what was there when it was listed.
  if (!file_manager_->last_id(listed_up_to_) || !file_manager_->folder_identities(identities_)) {
    set_job_status(INSTANCE_ERROR, "");
    return false;
  }
  follow_records_moved();
  take_mounted_again();
  if (follow_delete()) {
    if (!removals_since_last_run(rows, kept_rows)) return false;
  } else {
    mark_mounts_away();
  }
  // A removal held for a folder in sight now is among the removals since the last run.
  std::erase_if(held_removals_, [this](const auto& held) { return !reaches(held.first, unknown_); });
  {
    // The rows below an unknown folder stay, and those of what was sent and cannot be looked at now:
    // they tell what the peer holds of it. What is listed now is recorded with the file systems it
    // lies on.
    std::vector<std::string> kept;
    for (const auto& [folder, waiting] : unknown_) kept.push_back(folder_path(folder));
    File_Manager::Batch batch(*file_manager_);
    if (!file_manager_->clear(kept, kept_rows) || (!rows.empty() && !file_manager_->add(rows)) ||
        !record_identities(*file_manager_, Folder_Check(local_root_, identities_), unknown_, identities_)) {
      set_job_status(INSTANCE_ERROR, "");
      return false;
    }
  }
  rows.clear();
  // Nothing is listed of another file system at a folder out of sight.
  const std::set<std::string> elsewhere = another_file_systems();
  libquarn::Generator gen(orvik::utf8_to_utf16(local_root_), true);
  libquarn::Gen_Info info;
  // What could not be read is unknown, not empty: its items are not listed, and nothing is removed
  // for them (removals are judged by each sent item's own status above, never by this listing). It
  // has a failed row, stored before anything could send it: a folder that could not be listed is
  // found as it is yielded, its own row failing; anything else gets a row of its own.
  std::size_t failures_seen = 0;
  bool with_failures = false;
  const auto take_failures = [&] {
    const auto& failures = gen.failures();
    for (; failures_seen < failures.size(); ++failures_seen) {
      const auto& f = failures[failures_seen];
      const std::string rel = orvik::utf16_to_utf8(f.name);
      if (is_temporary_path(rel) || at_or_below(rel, elsewhere)) continue;
      LOGW << "Failed to read " << orvik::quoted(local_root_ + rel) << ", err=" << orvik_os::error_text(f.error)
           << ", nothing at or below it is listed or removed, id=" << id_;
      const bool lasting = orvik_os::is_not_unicode(orvik_os::LOCAL_OS, f.error);
      if (!lasting && !Unread_Items::may_be_read_later(f.error)) continue;
      const bool own_row = !rel.empty() && !rows.empty() && rows.back().src == local_root_ + rel + "/";
      if (own_row) {
        const File_Record unread = unread_row(rel, f.error);
        File_Record& row = rows.back();
        row.status = unread.status;
        row.role = unread.role;
        row.failureReason = unread.failureReason;
        row.failureCode = unread.failureCode;
        row.errmsg = unread.errmsg;
      } else {
        rows.push_back(unread_row(rel, f.error));
      }
      with_failures = true;
      if (!lasting) unread_.note(rel, f.error, own_row);
    }
  };
  // The transfer runs beside the listing: each batch is compared with what the peer holds before any
  // of it goes, whenever the run's own first pass came.
  const auto store = [&] {
    if (rows.empty()) return true;
    if (!transfer_->store_compared(
            [&] { return with_failures ? file_manager_->add_with_failures(rows) : file_manager_->add(rows); }))
      return false;
    rows.clear();
    with_failures = false;
    return true;
  };
  while (!stopping_ && gen.gen(info)) {
    const std::string rel = orvik::utf16_to_utf8(info.entry.name);
    if (is_temporary_path(rel) || at_or_below(rel, elsewhere)) continue;
    File_Record row;
    const bool dir = info.entry.type == libquarn::FT_DIRECTORY;
    row.src = local_root_ + rel + (dir ? "/" : "");
    row.dst = remote_dir_for(rel);
    row.status = File_Status::PENDING;
    row.info = info;
    rows.push_back(std::move(row));
    if (info.entry.type == libquarn::FT_REGULAR_FILE && info.entry.links > 1)
      links_.add(rel, {info.entry.device, info.entry.inode});
    take_failures();
    if (rows.size() >= LIST_BATCH && !store()) {
      set_job_status(INSTANCE_ERROR, "");
      return false;
    }
  }
  take_failures();
  if (!store() || !file_manager_->last_id(listed_up_to_)) {
    set_job_status(INSTANCE_ERROR, "");
    return false;
  }
  if (!stopping_) judge_sent_in_sight();
  list_built_ = !stopping_;
  if (stopping_) {
    set_job_status(INSTANCE_STOP, "");
    return false;
  }
  return true;
}

void Realtime_Worker::run_i() {
  LOGD << "run worker, id=" << id_;
  struct Exit_Line {
    std::int32_t id;
    ~Exit_Line() { LOGD << "exit worker, id=" << id; }
  } exit_line{id_};
  idle_reported_ = false;
  Instance_Manager::instance().update_status(id_, INSTANCE_RUNNING);
  if (!monitor_dir() || !init_file_list()) return;
  if (!monitor_ || !monitor_->is_running()) {
    LOGE << "monitor is null or not running, id=" << id_;
    set_job_status(INSTANCE_ERROR, "");
    return;
  }
  const std::int64_t age = timing().age_seconds;
  while (!stopping_ && monitor_ && monitor_->is_running()) {
    publish_unknown();
    send_owed_reports(id_, timing().status_rounds, stopping_);
    if (root_lost_.exchange(false)) on_root_lost();
    follow_mounts();
    std::vector<std::string> unmounted;
    {
      std::lock_guard l(event_mutex_);
      unmounted.swap(unmounted_);
    }
    if (!unmounted.empty()) take_unmounted(unmounted);
    check_unknown_back();
    // The monitor queues what it saw before it asks for a rescan, and a monitor stopped to watch anew
    // queues what it saw as it stops: taken after the request, every removal seen is in the queue
    // when the rescan compares, never counted as missing.
    // Asked while a stop is under way, it is made when the worker goes on: a stop waits for no read of
    // the rows.
    const bool compare = !stopping_ && rescan_requested_.exchange(false);
    // Only new records can supersede queued ones: the queue is merged when some arrived, not
    // again for every record stored.
    bool fresh = take_events();
    if (compare) {
      const bool back = root_missing_;
      if (back) {
        LOGI << "The watched folder is back: " << local_root_ << ", id=" << id_;
        root_missing_ = false;
        idle_reported_ = false;
      }
      // A folder that comes back is compared as at a start: where it is the one its items were sent
      // from, what was deleted from it meanwhile is removed on the peer too.
      fresh = rescan(follow_delete(), back) || fresh;
    }
    if (fresh) compact_events();
    // At a round that retries failed rows, what could not be read is looked at again.
    if (look_again_due_.exchange(false) && !stopping_) {
      std::lock_guard l(mutex_);
      end_failures_of_gone();
      unread_.take_failed_rows();
      if (!unread_.empty()) look_again("");
    }
    // What a look read was stored as it is: the additions and writes in it taken up before go no more.
    while (!pending_events_.empty() && read_since_taken(pending_events_.front())) pending_events_.pop_front();
    if (!pending_events_.empty() && now_seconds() - pending_events_.front().time >= age &&
        pending_events_.front().type == Realtime_Event::UNREAD) {
      // Nothing of it is sent: a failed row stored anew is reported once the instance is idle.
      const std::string rel = std::move(pending_events_.front().path);
      pending_events_.pop_front();
      std::lock_guard l(mutex_);
      if (stand_unread(rel)) idle_reported_ = false;
      continue;
    }
    if (!pending_events_.empty() && now_seconds() - pending_events_.front().time >= age &&
        pending_events_.front().type == Realtime_Event::UPDATE && is_folder(pending_events_.front().path)) {
      // An update of a folder (its mode, its times) is never stored: nothing is sent for it, and the
      // instance stays as it is. Where something at or below it could not be read, it is looked at
      // again.
      const Realtime_Event e = std::move(pending_events_.front());
      pending_events_.pop_front();
      std::lock_guard l(mutex_);
      if (file_manager_->has({File_Status::FAIL})) unread_.take_failed_rows(e.path, true);
      if (unread_.at_or_below(e.path)) look_again(e.path);
      continue;
    }
    if (!pending_events_.empty() && now_seconds() - pending_events_.front().time >= age) {
      if (!ensure_transfer_started()) {
        set_job_status(INSTANCE_ERROR, "");
        return;
      }
      idle_reported_ = false;
      Realtime_Event e = std::move(pending_events_.front());
      pending_events_.pop_front();
      std::lock_guard l(mutex_);
      // A change at, above or below what could not be read is a reason to look at it again. What the
      // look read is stored as it is now: this change is in it.
      std::set<std::string> read;
      for (const std::string* p : {&e.path, &e.new_path}) {
        if (p->empty()) continue;
        if (unread_.at_or_below(*p))
          look_again(*p, &read);
        else if (const auto top = unread_.above(*p))
          look_again(*top, &read);
      }
      const bool written = e.type == Realtime_Event::UPDATE;
      if ((e.type == Realtime_Event::ADD || written) && at_or_below(e.path, read)) {
        if (File_Record row; written && !links_.empty() && make_row({Realtime_Event::ADD, e.path, "", e.time}, row))
          reach_other_names(e.path, row);
        continue;
      }
      if (e.type == Realtime_Event::UPDATE) e.type = Realtime_Event::ADD;
      if (e.type == Realtime_Event::RENAME) process_event({Realtime_Event::REMOVE, e.path, "", e.time});
      // Below what a look read lately, the change may be the monitor telling what it held.
      const std::string& now_at = e.type == Realtime_Event::RENAME ? e.new_path : e.path;
      process_event(e, written, unread_.read_lately(now_at));
      continue;
    }
    {
      // Idle: reported once, and again when the rows tell otherwise (failed rows sent again).
      // A missing folder keeps the error it was reported with.
      std::lock_guard l(mutex_);
      // What the monitor tells of a folder read is queued within its latency of the look, and waits
      // the age: once nothing waits, a read older than that tells no more.
      if (pending_events_.empty()) {
        unread_.forget_reads(now_seconds() - age - 1);
        read_up_to_.clear();
      }
      if (pending_events_.empty() && !root_missing_ && !file_manager_->has({File_Status::PENDING, File_Status::START})) {
        std::string text;
        const InstanceStatus status = idle_status(text);
        if (!idle_reported_ || status != idle_status_ || text != idle_text_) {
          if (status == INSTANCE_FINISH) transfer_->stop();
          set_job_status(status, text);
          if (status == INSTANCE_FINISH) file_manager_->archive_finish_file();
          idle_reported_ = true;
          idle_status_ = status;
          idle_text_ = std::move(text);
        }
      } else if (const auto why = transfer_->retries_spent();
                 why && !root_missing_ && (idle_status_ != INSTANCE_ERROR || idle_text_ != *why)) {
        // Rows wait while the runs keep failing: told once, with why; the idle report follows once
        // they went.
        set_job_status(INSTANCE_ERROR, *why);
        idle_status_ = INSTANCE_ERROR;
        idle_text_ = *why;
      }
    }
    sleep_ms(300);
  }
  // The last report is queued only while the link can carry it: a logout or a lost link closes the
  // connection meanwhile, and nothing is written on a closed one.
  if (manager_link_usable()) {
    auto maker = std::make_shared<Spec_Request_Maker<SetSyncStatusReqMaker, 66>>(
        id_, stopping_ ? INSTANCE_STOP : INSTANCE_ERROR, "", 0, std::vector<std::string>{});
    Message_Dispatcher::instance().send(maker, std::make_shared<Message_Response_Handler>(""));
  } else {
    LOGD << "No last status report, the manager link is closing, id=" << id_;
  }
  if (stopping_) file_manager_->update({File_Status::PENDING, File_Status::START}, File_Status::STOP);
}

bool Realtime_Worker::take_events() {
  const auto hold = hooks().hold;
  std::lock_guard l(event_mutex_);
  if (events_.empty()) return false;
  if (!hold) {
    for (auto& e : events_) take_up(std::move(e));
    events_.clear();
    return true;
  }
  bool taken = false;
  for (auto it = events_.begin(); it != events_.end();) {
    if (hold(id_, *it)) {
      ++it;
      continue;
    }
    take_up(std::move(*it));
    it = events_.erase(it);
    taken = true;
  }
  return taken;
}

InstanceStatus Realtime_Worker::idle_status(std::string& text) {
  text.clear();
  if (!unknown_.empty()) {
    if (unknown_text_.empty())
      unknown_text_ = out_of_sight_text(Folder_Check(local_root_, identities_), unknown_.begin()->first);
    text = unknown_text_;
    return INSTANCE_ERROR;
  }
  // Nothing at or below what could not be read counts as sent.
  if (!unread_.empty() || file_manager_->has_failures()) return INSTANCE_ERROR;
  if (file_manager_->has({File_Status::STOP})) return INSTANCE_STOP;
  return INSTANCE_FINISH;
}

void Realtime_Worker::on_root_lost() {
  root_missing_ = true;
  // A folder there again (another file system mounted, or the folder under one taken away) is
  // compared and reported once it is watched again.
  boost::system::error_code ec;
  if (boost::filesystem::symlink_status(watched_path(), ec).type() == boost::filesystem::directory_file) {
    LOGW << "The watched folder is another one now: " << local_root_ << ", id=" << id_;
    return;
  }
  LOGW << "The watched folder is gone: " << local_root_ << ", id=" << id_;
  set_job_status(INSTANCE_ERROR, get_errmsg(frontend_error::not_found, local_root_.c_str()));
}

std::string Realtime_Worker::out_of_sight_text(const Folder_Check& check, const std::string& folder) const {
  return get_errmsg(check.another_file_system(folder) ? frontend_error::other_file_system : frontend_error::not_found,
                    folder_path(folder).c_str());
}

bool Realtime_Worker::take_mounted_again() {
  if (std::none_of(identities_.begin(), identities_.end(),
                   [](const Folder_Identity& id) { return app_os::names_a_mount_only(id.name); }))
    return false;
  std::set<std::string> taken;
  {
    const Folder_Check check(local_root_, identities_);
    for (auto& id : identities_) {
      // Below a folder out of sight it waits for that folder.
      if (at_or_below(id.path, unknown_) && unknown_.count(id.path) == 0) continue;
      if (Folder_Identity now; check.mounted_again(id.path, now)) {
        taken.insert(id.path);
        id = std::move(now);
      }
    }
  }
  if (taken.empty()) return false;
  if (!file_manager_->set_folder_identities(identities_)) {
    LOGW << "Failed to record the file systems of " << local_root_ << ", id=" << id_;
  }
  for (const auto& folder : taken) {
    unknown_.erase(folder);
    adoption_looks_.erase(folder);
  }
  another_file_systems_.reset();
  unknown_text_.clear();
  forget_absent(taken);
  release_held_removals();
  for (const auto& folder : taken) {
    LOGW << "The file system at " << folder_path(folder)
         << " was mounted again and cannot be told from another: it is synced as another file system, and what"
            " was deleted from it while it was away stays on the peer, id="
         << id_;
    set_job_status(INSTANCE_ERROR, get_errmsg(frontend_error::remounted, folder_path(folder).c_str()));
  }
  idle_reported_ = false;
  return true;
}

void Realtime_Worker::forget_absent(const std::set<std::string>& folders) {
  struct Item {
    std::vector<std::int64_t> rows;
    bool removal = false;  // its latest row is a removal not sent yet
  };
  std::unordered_map<std::string, Item> items;
  const bool read = each_row([&](const std::string& rel, const File_Record& r) {
    if (!at_or_below(rel, folders)) return;
    Item& item = items[rel];
    item.rows.push_back(r.id);
    item.removal = r.info.type == libquarn::Gen_Type::remove && r.status != File_Status::FINISH;
  });
  if (!read) return;
  Folder_Check check(local_root_, identities_);
  std::vector<std::int64_t> dropped;
  std::size_t forgotten = 0;
  for (auto& [rel, item] : items) {
    // A removal still to be sent was seen while the folder was the one recorded; what is out of
    // sight below stays for its own file system; only what is really gone is forgotten.
    std::string where;
    if (item.removal || at_or_below(rel, unknown_) || !check.judged(rel, where)) continue;
    boost::filesystem::file_status st;
    if (libquarn::query_file_status(orvik::utf8_to_utf16(local_root_ + rel), st) ||
        !libquarn::is_not_found_error(errno))
      continue;
    dropped.insert(dropped.end(), item.rows.begin(), item.rows.end());
    ++forgotten;
  }
  File_Manager::Batch batch(*file_manager_);
  for (const auto id : dropped)
    if (!file_manager_->remove(id)) {
      LOGE << "Failed to drop the row " << id << " of " << local_root_ << ", id=" << id_;
    }
  LOGI << "Forgot " << forgotten << " item(s) gone from " << local_root_ << ", the peer keeps them, id=" << id_;
}

Folder_Check& Realtime_Worker::live_check() {
  if (!live_check_ || live_recorded_ != identities_) {
    live_check_.emplace(local_root_, identities_);
    live_recorded_ = identities_;
  }
  return *live_check_;
}

const Folder_Identity* Realtime_Worker::recorded_identity(const std::string& folder) const {
  const auto it = std::find_if(identities_.begin(), identities_.end(),
                               [&folder](const Folder_Identity& id) { return id.path == folder; });
  return it == identities_.end() ? nullptr : &*it;
}

std::string Realtime_Worker::folder_path(const std::string& folder) const {
  return folder.empty() ? local_root_ : local_root_ + folder + "/";
}

void Realtime_Worker::mark_unknown(const std::string& folder, bool wait_for_mount) {
  if (at_or_below(folder, unknown_)) return;
  const std::map<std::string, bool> one{{folder, wait_for_mount}};
  for (auto it = unknown_.begin(); it != unknown_.end();) it = at_or_below(it->first, one) ? unknown_.erase(it) : ++it;
  unknown_.emplace(folder, wait_for_mount);
  another_file_systems_.reset();
  publish_unknown();
  unknown_text_.clear();
  idle_reported_ = false;
  LOGW << "The items of " << folder_path(folder)
       << " are out of sight (its file system is not mounted, another one is, or the folder was replaced): nothing"
          " at or below it is removed until it is back, id="
       << id_;
}

void Realtime_Worker::take_unmounted(const std::vector<std::string>& folders) {
  for (const auto& rel : folders) {
    // The folder where the file system was mounted, as recorded; one not recorded waits for a
    // file system to be mounted there again.
    std::string mount = rel;
    while (!mount.empty() && recorded_identity(mount) == nullptr) {
      const auto slash = mount.rfind('/');
      mount.resize(slash == std::string::npos ? 0 : slash);
    }
    if (mount.empty())
      mark_unknown(rel, true);
    else
      mark_unknown(mount);
  }
}

void Realtime_Worker::check_unknown_back() {
  if (unknown_.empty()) return;
  // A folder just taken as unknown is looked at at once, before it is reported.
  const auto now = std::chrono::steady_clock::now();
  if (now - unknown_checked_ < UNKNOWN_CHECK_INTERVAL && !unknown_text_.empty()) return;
  unknown_checked_ = now;
  const bool taken = take_mounted_again();
  Folder_Check check(local_root_, identities_);
  if (const auto looked = hooks().look) looked(id_, Look::table_read);
  std::vector<std::string> back, adopted;
  for (const auto& [folder, wait_for_mount] : unknown_) {
    std::string where;
    if (check.judged(folder, where) && (!wait_for_mount || check.mounted(folder)))
      back.push_back(folder);
    else if (holds_all_sent(check, folder, wait_for_mount))
      adopted.push_back(folder);
  }
  // What is mounted where may have changed too.
  another_file_systems_.reset();
  for (const auto& folder : back) {
    LOGI << "The items of " << folder_path(folder) << " are in sight again, id=" << id_;
    unknown_.erase(folder);
  }
  for (const auto& folder : adopted) {
    LOGI << "The folder " << folder_path(folder) << " holds every item sent from it: it is taken as the folder they"
         << " were sent from, id=" << id_;
    unknown_.erase(folder);
  }
  std::erase_if(adoption_looks_, [this](const auto& look) { return unknown_.count(look.first) == 0; });
  unknown_text_.clear();
  if (!unknown_.empty()) unknown_text_ = out_of_sight_text(check, unknown_.begin()->first);
  if (back.empty() && adopted.empty() && !taken) return;
  if (!adopted.empty() && !record_identities(*file_manager_, check, unknown_, identities_)) {
    LOGW << "Failed to record the file systems of " << local_root_ << ", id=" << id_;
  }
  release_held_removals();
  idle_reported_ = false;
  // Its watches went with its file system.
  watch_anew();
}

void Realtime_Worker::hold_removal(const Realtime_Event& removal) {
  if (at_or_below(removal.path, held_removals_)) return;
  // One held for a folder takes those held below it along.
  const std::string prefix = removal.path + "/";
  for (auto it = held_removals_.lower_bound(prefix); it != held_removals_.end() && it->first.rfind(prefix, 0) == 0;)
    it = held_removals_.erase(it);
  // What it took away may be all a folder out of sight lacked: looked at again at the next look.
  held_removals_.emplace(removal.path, removal.time);
}

void Realtime_Worker::release_held_removals() {
  std::vector<Realtime_Event> go;
  for (auto it = held_removals_.begin(); it != held_removals_.end();) {
    if (reaches(it->first, unknown_)) {
      ++it;
      continue;
    }
    go.push_back({Realtime_Event::REMOVE, it->first, "", it->second});
    it = held_removals_.erase(it);
  }
  if (go.empty()) return;
  LOGI << "Queueing " << go.size() << " removal(s) held while their folders were out of sight, id=" << id_;
  // Ahead of what is queued: a new item may stand in the place of what they take away.
  for (auto it = go.rbegin(); it != go.rend(); ++it) pending_events_.push_front(std::move(*it));
}

const std::set<std::string>& Realtime_Worker::another_file_systems() {
  if (!another_file_systems_) {
    another_file_systems_.emplace();
    if (!unknown_.empty()) {
      const Folder_Check check(local_root_, identities_);
      for (const auto& [folder, waiting] : unknown_)
        if (check.another_file_system(folder)) another_file_systems_->insert(folder);
    }
  }
  return *another_file_systems_;
}

bool Realtime_Worker::on_another_file_system(const std::string& rel) {
  return !unknown_.empty() && at_or_below(rel, another_file_systems());
}

bool Realtime_Worker::holds_all_sent(const Folder_Check& check, const std::string& folder, bool wait_for_mount) {
  const Folder_Identity* recorded = recorded_identity(folder);
  Folder_Identity now;
  bool mounted = false;
  if (!check.identity_of(folder, now, nullptr, &mounted)) return false;  // nothing there
  if (recorded == nullptr) {
    // Nothing recorded: what was sent lay on the file system above, and one mounted there since hides
    // it. Where one went without a record, the folder waits for a file system to be mounted again.
    if (wait_for_mount || !mounted) return false;
  } else if (same_folder(*recorded, now) && !(folder.empty() && wait_for_mount)) {
    // The folder recorded: out of sight for what lies below it. (The watched folder back without what
    // was sent from it is back in sight once it holds it.)
    return false;
  } else if (check.mounted_again(folder, now, mounted)) {
    // One named by nothing, mounted again since this look sought such: never the folder its items were
    // sent from, it is taken as mounted again by the next look.
    unknown_checked_ = {};
    return false;
  }
  if (const auto looked = hooks().look) looked(id_, Look::folder_read);
  const auto last = adoption_looks_.find(folder);
  if (last != adoption_looks_.end() && last->second.seen == now && last->second.lacking &&
      !at_or_below(last->second.lacking->path, held_removals_) && first_missing(local_root_, {*last->second.lacking}))
    return false;
  std::unordered_map<std::string, Known_Item> known;
  if (!read_known(known)) return false;
  // Every item a row names and no removal row has taken away may be on the peer, whatever the row's
  // state: rows listed again at a start are pending until sent once more, others failed or in flight.
  std::vector<Sent_Item> sent;
  const std::string prefix = folder + "/";
  for (const auto& [rel, k] : known) {
    if (!k.removed && k.unread_row == 0 && (folder.empty() || rel == folder || rel.rfind(prefix, 0) == 0) &&
        !is_temporary_path(rel) && rel != ICON_Manager::INI_NAME && !at_or_below(rel, held_removals_))
      sent.push_back({rel, k.dir});
  }
  auto& look = adoption_looks_[folder];
  look = {now, first_missing(local_root_, sent)};
  if (look.lacking) {
    LOGI << "The folder " << folder_path(folder) << " lacks " << orvik::quoted(look.lacking->path)
         << ", which the peer may hold from it: it stays out of sight, id=" << id_;
    return false;
  }
  // What was compared lies in the folder read above only while that is still there: one mounted or taken
  // away at the folder meanwhile is judged anew by the next look.
  Folder_Identity after;
  bool still_mounted = false;
  if (!check.identity_of(folder, after, nullptr, &still_mounted) || after != now || still_mounted != mounted) {
    LOGD << "The folder " << folder_path(folder) << " changed while it was compared, it is looked at again, id=" << id_;
    unknown_checked_ = {};
    return false;
  }
  return true;
}

void Realtime_Worker::watch_anew() {
  std::lock_guard l(mutex_);
  stop_monitor();
  if (start_monitor(watched_path())) rescan_requested_ = true;
}

void Realtime_Worker::mark_mounts_away() {
  Folder_Check check(local_root_, identities_);
  if (!check.root_same()) {
    // Listed anew: nothing of the old folder stays in the rows. But another file system without what
    // was sent from the recorded one is out of sight, as one below the folder is.
    if (check.another_file_system("") && !holds_all_sent(check, "", false)) mark_unknown("");
    return;
  }
  for (const auto& id : identities_) {
    std::string where;
    if (!id.path.empty() && !check.judged(id.path, where)) mark_unknown(where);
  }
}

bool Realtime_Worker::each_row(const std::function<void(const std::string& rel, const File_Record& row)>& take) {
  const bool read = file_manager_->each_row(std::nullopt, RESCAN_BATCH, [&](const File_Record& r) {
    std::string key;
    if (relative_below(r.src, local_root_, key)) take(key, r);
    return true;
  });
  if (!read) {
    LOGE << "Failed to read the rows of " << local_root_ << ", id=" << id_;
  }
  return read;
}

bool Realtime_Worker::read_known(std::unordered_map<std::string, Known_Item>& known) {
  // The folders made at a name while the instance ran (a row of one written after the listing), each
  // with its latest such row.
  std::unordered_map<std::string, std::int64_t> made;
  const bool read = each_row([&](const std::string& rel, const File_Record& r) {
    Known_Item& k = known[rel];
    k.row = r.id;
    if (r.id > listed_up_to_ && r.info.type == libquarn::Gen_Type::create_dir) made[rel] = r.id;
    k.unread_row = Transfer::stands_for_unread(r) ? r.id : 0;
    k.removed = r.info.type == libquarn::Gen_Type::remove;
    k.dir = r.info.entry.type == libquarn::FT_DIRECTORY;
    k.size = r.info.entry.size;
    k.mtime = r.info.entry.mtime;
    if (r.status == File_Status::FINISH) {
      k.sent = !k.removed;
      if (k.sent) {
        k.sent_dir = k.dir;
        k.sent_row = r.id;
      }
    }
  });
  if (!read || made.empty()) return read;
  // What a row written before a folder was made at a name above it tells of is the old folder's, gone
  // with it (moved aside, removed): what is there now is judged against the new folder alone.
  for (auto& [rel, k] : known) {
    if (k.removed || k.unread_row != 0) continue;
    for (auto slash = rel.rfind('/'); slash != std::string::npos; slash = rel.rfind('/', slash - 1)) {
      const auto it = made.find(rel.substr(0, slash));
      if (it != made.end() && it->second > k.row) {
        k.removed = true;
        break;
      }
      if (slash == 0) break;
    }
  }
  return true;
}

bool Realtime_Worker::removals_since_last_run(std::vector<File_Record>& removals, std::vector<std::int64_t>& kept) {
  std::unordered_map<std::string, Known_Item> known;
  if (!read_known(known)) {
    set_job_status(INSTANCE_ERROR, "");
    return false;
  }
  std::vector<std::pair<std::string, bool>> sent;  // path, a folder
  for (const auto& [rel, k] : known)
    if (k.sent && !is_temporary_path(rel)) sent.emplace_back(rel, k.sent_dir);
  // What cannot be looked at now: its path, whether a folder, the row that tells it was sent.
  std::vector<std::tuple<std::string, bool, std::int64_t>> unlooked;
  if (sent.empty()) return true;
  Folder_Check check(local_root_, identities_);
  const bool replaced = !check.root_same();
  // A folder comes before what it holds, which goes with it.
  std::sort(sent.begin(), sent.end());
  std::unordered_set<std::string> removed;
  // Of what was sent, how much is gone; the folder's icon, which this program writes there again,
  // tells nothing of what the folder holds.
  std::size_t items = 0, gone = 0;
  const std::int64_t time = now_seconds();
  for (const auto& [rel, dir] : sent) {
    const bool item = rel != ICON_Manager::INI_NAME;
    items += item;
    if (at_or_below(rel, removed)) {
      gone += item;
      continue;
    }
    boost::filesystem::file_status st;
    bool missing = false;
    if (libquarn::query_file_status(orvik::utf8_to_utf16(local_root_ + rel), st)) {
      // Of another kind now: removed first, so that the peer keeps no conflict copy of it.
      if ((st.type() == boost::filesystem::directory_file) == dir) continue;
    } else if (const int err = errno; !libquarn::is_not_found_error(err)) {
      // Only what is really gone is removed, never what cannot be read.
      LOGW << "Failed to get " << orvik::quoted(local_root_ + rel) << " status, err=" << orvik_os::error_text(err)
           << ", it stays on the peer, id=" << id_;
      unlooked.emplace_back(rel, dir, known.at(rel).sent_row);
      continue;
    } else {
      missing = true;
    }
    if (replaced && !item) continue;
    if (replaced) {
      // Another folder in its place, without what was sent from the old one (moved aside): what the
      // peer holds is still the user's.
      LOGW << local_root_ << " is not the folder its items were sent from, nothing is removed, id=" << id_;
      removals.clear();
      if (check.another_file_system("")) {
        // Another file system: out of sight, as one below the folder is, until the recorded one is back.
        mark_unknown("");
        return true;
      }
      set_job_status(INSTANCE_ERROR, out_of_sight_text(check, ""));
      return false;
    }
    // Nor what lies where its file system is not the one it was sent from.
    if (reaches(rel, unknown_)) continue;
    if (std::string where; !check.judged(rel, where)) {
      mark_unknown(where);
      continue;
    }
    gone += item && missing;
    removed.insert(rel);
    File_Record row;
    if (make_row({Realtime_Event::REMOVE, rel, "", time}, row)) removals.push_back(std::move(row));
  }
  if (items > 0 && gone == items) {
    // As where a drive is not mounted: an empty folder says nothing of what the peer should lose.
    LOGW << "Every item sent from " << local_root_ << " is gone, nothing is removed, id=" << id_;
    removals.clear();
    set_job_status(INSTANCE_ERROR, get_errmsg(frontend_error::not_found, local_root_.c_str()));
    return false;
  }
  if (!removals.empty()) {
    LOGI << "Removing " << removals.size() << " item(s) gone from " << local_root_ << " since the last run, id=" << id_;
  }
  for (const auto& [rel, dir, row] : unlooked) {
    kept.push_back(row);
    unread_.note_sent(rel, dir);
  }
  return true;
}

void Realtime_Worker::judge_sent_in_sight() {
  const auto judged = unread_.take_sent_in_sight();
  std::set<std::string> gone;
  for (const auto& [rel, dir] : judged) {
    if (at_or_below(rel, gone)) continue;
    boost::filesystem::file_status st;
    const bool there = libquarn::query_file_status(orvik::utf8_to_utf16(local_root_ + rel), st);
    const int err = there ? 0 : errno;
    if (there && (st.type() == boost::filesystem::directory_file) == dir) continue;
    if (!there && !libquarn::is_not_found_error(err)) {
      // Still not to be looked at, and nothing the listing could not read holds it: it is looked at
      // again itself, and judged then.
      if (Unread_Items::may_be_read_later(err) && note_unread(rel, err)) unread_.note_sent(rel, dir);
      continue;
    }
    gone.insert(rel);
  }
  if (gone.empty()) return;
  LOGI << "Removing " << gone.size() << " item(s) gone from " << local_root_ << " that could not be looked at, id="
       << id_;
  const std::int64_t time = now_seconds();
  for (auto it = gone.rbegin(); it != gone.rend(); ++it) pending_events_.push_front({Realtime_Event::REMOVE, *it, "", time});
}

bool Realtime_Worker::rescan(bool removals, bool back) {
  if (take_mounted_again()) {
    // Watched anew (a file system mounted below is not watched yet), then compared.
    watch_anew();
    return false;
  }
  std::unordered_map<std::string, Known_Item> known;
  if (!read_known(known)) return false;
  // What a removal seen took away is gone already, with everything below it: the removals and renames
  // queued (not in the rows yet), and those held for a folder out of sight.
  std::set<std::string> taken_away;
  for (const auto& e : pending_events_)
    if (e.type == Realtime_Event::REMOVE || e.type == Realtime_Event::RENAME) taken_away.insert(e.path);
  for (const auto& held : held_removals_) taken_away.insert(held.first);
  if (!taken_away.empty())
    for (auto& [rel, k] : known)
      if (at_or_below(rel, taken_away)) k.removed = true;
  // Nothing is queued of another file system at a folder out of sight.
  const std::set<std::string> elsewhere = another_file_systems();
  const auto walked = hooks().rescan_item;
  const std::int64_t time = now_seconds();
  std::size_t queued = 0;
  std::unordered_set<std::string> seen;
  libquarn::Generator gen(orvik::utf8_to_utf16(local_root_), true);
  libquarn::Gen_Info info;
  while (!stopping_ && gen.gen(info)) {
    if (walked) walked(id_);
    std::string rel = orvik::utf16_to_utf8(info.entry.name);
    if (is_temporary_path(rel)) continue;
    const bool dir = info.entry.type == libquarn::FT_DIRECTORY;
    const auto it = known.find(rel);
    const bool was = it != known.end() && !it->second.removed;
    const bool same = was && it->second.dir == dir &&
                      (dir || (it->second.size == info.entry.size && it->second.mtime == info.entry.mtime));
    // What could not be read before is looked at again below, and stored as it is then.
    if (!same && !at_or_below(rel, elsewhere) && !at_or_below(rel, unread_.items())) {
      take_up({Realtime_Event::ADD, rel, "", time});
      ++queued;
    }
    // An item of another kind now (a folder become a file or the reverse) is removed first, as its
    // removal would have been sent: the peer would keep the old one aside as a conflict.
    if (!was || it->second.dir == dir) seen.insert(std::move(rel));
  }
  if (stopping_) {
    // Cut short: done again, whole, when the worker goes on.
    rescan_requested_ = true;
    LOGI << "Rescan of " << local_root_ << " cut short by a stop, it is made again when the instance goes on, id="
         << id_;
    return queued > 0;
  }
  // Every item whose name is not UTF-8 is among what could not be read below, and gets its failed row
  // there: what was queued of such items before the walk is done.
  std::erase_if(pending_events_, [](const Realtime_Event& e) { return e.type == Realtime_Event::UNREAD; });
  // What could not be read is unknown, not gone: nothing at or below it is removed. An item whose
  // name is not UTF-8 has a failed row, made here where it has none yet.
  std::unordered_set<std::string> unread;
  for (const auto& f : gen.failures()) {
    std::string rel = orvik::utf16_to_utf8(f.name);
    LOGW << "Failed to read " << orvik::quoted(local_root_ + rel) << ", err=" << orvik_os::error_text(f.error)
         << ", nothing at or below it is removed, id=" << id_;
    if (orvik_os::is_not_unicode(orvik_os::LOCAL_OS, f.error)) {
      if (const auto it = known.find(rel); it == known.end() || it->second.unread_row == 0) fail_name(rel, f.error);
    } else if (Unread_Items::may_be_read_later(f.error)) {
      note_unread(rel, f.error);
    }
    unread.insert(std::move(rel));
  }
  // What could not be read before and was read now is stored as it is, compared with the peer.
  std::vector<std::string> read_now;
  for (const auto& [rel, u] : unread_.items())
    if (!at_or_below(rel, unread)) read_now.push_back(rel);
  // What was noted sent below them (a start could not look at it) is judged by the look itself.
  std::set<std::string> judged_by_look;
  if (!unread_.sent().empty() && !read_now.empty()) {
    const std::set<std::string> reading(read_now.begin(), read_now.end());
    for (const auto& [rel, dir] : unread_.sent())
      if (at_or_below(rel, reading)) judged_by_look.insert(rel);
  }
  for (const auto& rel : read_now)
    if (unread_.has(rel) && look_again(rel)) ++queued;
  // What is gone goes first, before the changes still queued: a new item may stand in its place or
  // below it. Nothing is removed that would reach a file system other than the one it was sent from.
  Folder_Check check(local_root_, identities_);
  // Of what was sent, how much is gone; the folder's icon, which this program writes there again,
  // tells nothing of what the folder holds.
  std::size_t sent = 0, sent_missing = 0;
  std::vector<std::string> gone;
  for (const auto& [rel, k] : known) {
    if (k.removed || is_temporary_path(rel)) continue;
    const bool item = k.sent && rel != ICON_Manager::INI_NAME;
    sent += item;
    if (seen.count(rel) != 0 || at_or_below(rel, unread) || at_or_below(rel, judged_by_look)) continue;
    if (k.unread_row != 0) {
      // What stood for an item that could not be read is no longer there: nothing of it went to the
      // peer, its row goes.
      if (!file_manager_->remove(k.unread_row)) {
        LOGE << "Failed to drop the row " << k.unread_row << " of " << local_root_ << ", id=" << id_;
      }
      continue;
    }
    sent_missing += item;
    if (!removals || reaches(rel, unknown_)) continue;
    if (std::string where; !check.judged(rel, where)) {
      mark_unknown(where);
      continue;
    }
    gone.push_back(rel);
  }
  if (back && !gone.empty() && sent_missing == sent) {
    // As at a start: a folder back empty says nothing of what the peer should lose (a drive not
    // mounted there). It stays out of sight until it holds what was sent from it again.
    LOGW << "Every item sent from " << local_root_ << " is gone, nothing is removed, id=" << id_;
    gone.clear();
    mark_unknown("", true);
  }
  for (auto& rel : gone) {
    pending_events_.push_front({Realtime_Event::REMOVE, std::move(rel), "", time});
    ++queued;
  }
  // A file system recorded below that is not there as recorded (taken away, or another mounted at its
  // folder, once the walk passed it or before the mount table told of it) is out of sight as an unmount
  // makes it: its record stays, and it is looked at once the rescan is done. One whose folder went is
  // followed with that folder's removal or rename.
  const std::map<std::string, bool> unknown_before = unknown_;
  if (check.root_same()) {
    for (const auto& id : identities_) {
      Folder_Identity there;
      std::string where;
      if (!id.path.empty() && !at_or_below(id.path, unknown_) && !at_or_below(id.path, taken_away) &&
          check.identity_of(id.path, there) && !check.judged_below(id.path, where))
        mark_unknown(where);
    }
  }
  const bool away = unknown_ != unknown_before;
  // Another folder in the watched one's place, without all that was sent from it: what it lacks is
  // out of sight until the old one is back. One that holds it all takes its place.
  const bool replaced = !check.root_same();
  if (replaced && sent_missing > 0 && (follow_delete() || check.another_file_system(""))) mark_unknown("");
  if ((!replaced || sent_missing == 0) && !record_identities(*file_manager_, check, unknown_, identities_)) {
    LOGW << "Failed to record the file systems of " << local_root_ << ", id=" << id_;
  }
  LOGI << "Rescanned " << local_root_ << ", id=" << id_ << ": " << queued << " change(s) queued";
  if (away) check_unknown_back();
  return queued > 0;
}

void Realtime_Worker::progress_thread(const std::atomic<bool>* stop) {
  const int interval = std::max(1, Global_Config::instance().get_notify_progress_interval());
  std::int64_t last_total = -1, last_current = -1;
  std::string last_speed;
  while (!stop->load()) {
    if (!idle_reported_ && manager_link_usable()) {
      const std::int64_t total = file_manager_->total_size();
      const std::int64_t current = file_manager_->current_size();
      const std::string speed = std::to_string(transfer_->speed());
      if (total != last_total || current != last_current || speed != last_speed) {
        notify_job_progress(id_, speed, total, current);
        last_total = total;
        last_current = current;
        last_speed = speed;
      }
    }
    for (int i = 0; i < interval * 10 && !stop->load(); ++i) sleep_ms(100);
  }
}

void Realtime_Worker::run() {
  std::atomic<bool> stop_progress{false};
  std::thread progress([this, &stop_progress] {
    prepare_thread_for_crash_handler();
    progress_thread(&stop_progress);
  });
  try {
    run_i();
  } catch (const std::exception& e) {
    LOGE << "Exception catch: " << e.what();
  }
  stop_progress = true;
  progress.join();
}

bool Realtime_Worker::start() {
  if (!file_manager_) {
    LOGE << "Failed to start realtime worker, no database, id=" << id_;
    return false;
  }
  return start_transfer(-1);
}

bool Realtime_Worker::start_transfer(std::int64_t file_id) {
  std::lock_guard l(mutex_);
  if (stopping_) {
    LOGW << "Failed to start transfer, is stopping, id: " << id_;
    return false;
  }
  if (file_id >= 1) {
    if (!file_manager_->set_status(file_id, File_Status::PENDING)) {
      LOGE << "Failed to update " << file_id << " to pending";
      return false;
    }
    Instance_Manager::instance().update_status(id_, INSTANCE_RUNNING);
  }
  idle_reported_ = false;
  if (!running_) {
    if (worker_thread_ && worker_thread_->joinable()) worker_thread_->join();
    running_ = true;
    worker_thread_ = std::make_unique<std::thread>([this] {
      prepare_thread_for_crash_handler();
      run();
      running_ = false;
    });
  }
  return true;
}

bool Realtime_Worker::pause(std::int64_t file_id) {
  if (file_id >= 0) {
    std::lock_guard l(mutex_);
    transfer_->pause(file_id);
    return true;
  }
  // Told before the lock is taken: the worker holds it through waits that a stop ends (the watch of a
  // large tree set up, the first listing).
  stopping_ = true;
  std::unique_lock l(mutex_);
  l.unlock();
  transfer_->stop();
  while (running_) sleep_ms(50);
  l.lock();
  if (worker_thread_ && worker_thread_->joinable()) worker_thread_->join();
  stopping_ = false;
  return true;
}

bool Realtime_Worker::stop() {
  const bool r = pause(-1);
  std::lock_guard l(mutex_);
  stop_monitor();
  return r;
}

void Realtime_Worker::abort() {
  stopping_ = true;
  std::lock_guard l(mutex_);
  transfer_->abort();
  if (monitor_) monitor_->stop();
}
