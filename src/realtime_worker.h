// Keeps one real-time instance in sync: watches its local folder, queues and merges the changes,
// stores each change as a pending row once it is old enough, and lets a real-time push transfer
// send the rows as they appear.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Message.pb.h"
#include "file_manager.h"
#include "file_record.h"
#include "folder_identity.h"
#include "forward_transfer.h"
#include "link_names.h"
#include "pelion/event.h"
#include "pelion/monitor.h"
#include "platform.h"
#include "realtime_event.h"
#include "unread_items.h"

class Realtime_Worker {
public:
  Realtime_Worker(std::int32_t id, std::string local_root, std::string remote_root, std::string name,
                  std::optional<bool> follow_delete);
  ~Realtime_Worker();
  Realtime_Worker(const Realtime_Worker&) = delete;
  Realtime_Worker& operator=(const Realtime_Worker&) = delete;

  bool start();
  bool start_transfer(std::int64_t file_id);
  bool pause(std::int64_t file_id);
  bool stop();
  void abort();

  std::int32_t id() const { return id_; }
  bool is_running() const { return running_.load(); }

  // The row a record (or a listed item) becomes; false when the item cannot be examined (`error`, where
  // given, then holds why).
  bool make_row(const Realtime_Event& event, File_Record& row, int* error = nullptr) const;
  // Records of one monitor batch, as event_cb queues them (exposed for tests).
  void event_cb(const std::vector<pelion::Event>& events);
  std::deque<Realtime_Event> take_events_for_test();

  // Test hook: the age after which a change is stored (10 s), the waits of a status report
  // (50 rounds of 100 ms) and the size of the monitor's change buffer (in units of 16 bytes; 0:
  // the monitor's own). Zero keeps a value.
  struct Timing {
    std::int64_t age_seconds = 10;
    int status_rounds = 50;
    std::int32_t monitor_buffer = 0;
  };
  static void set_timing_for_test(const Timing& timing);
  // Test hooks, to force an order of events: `hold` keeps a queued record from the worker (it stays
  // queued) while it answers true; `rescan_item` is called for each item a rescan walks; `look` at two
  // steps of a look at the folders out of sight: once it read the mount table, after it sought the
  // file systems mounted again, and once it read what is at a folder, before it compares what that
  // holds with what was sent from it.
  enum class Look { table_read, folder_read };
  struct Hooks {
    std::function<bool(std::int32_t id, const Realtime_Event& record)> hold = {};
    std::function<void(std::int32_t id)> rescan_item = {};
    std::function<void(std::int32_t id, Look step)> look = {};
  };
  static void set_hooks_for_test(Hooks hooks);
  // A stop or a pause was asked for and the worker thread has not ended yet.
  bool is_stopping() const { return stopping_.load(); }

private:
  void run();
  void run_i();
  bool monitor_dir();
  // Makes and starts the monitor of the folder (path without its trailing separator) and waits
  // until it watches; false when it cannot be made.
  bool start_monitor(const std::string& path);
  std::string watched_path() const;
  bool init_file_list();
  bool set_job_status(InstanceStatus status, const std::string& text);
  bool ensure_transfer_started();
  void progress_thread(const std::atomic<bool>* stop);
  void compact_events();
  // `written`: the record told of a write (an update), which reaches each name of the file.
  // `compared`: the row is compared with what the peer holds before it goes.
  void process_event(const Realtime_Event& event, bool written = false, bool compared = false);
  // A write to the file of `row`, stored for `rel`, goes to each other name it has in the folder;
  // a name that cannot be looked at now fails (its row says so) until it can.
  void reach_other_names(const std::string& rel, const File_Record& row);
  // The failed row of an item that could not be read (relative to the root; "" the folder itself),
  // with the walk's error.
  File_Record unread_row(const std::string& rel, int error) const;
  // What could not be read (`error`, not a name that is not UTF-8) at `rel`: kept as unread, its
  // failed row stored where none stands for it yet. False, logged, when the row cannot be stored.
  bool note_unread(const std::string& rel, int error);
  // Whether a record of an addition or a write was taken up before a look read what it lies in.
  bool read_since_taken(const Realtime_Event& e) const;
  // A record taken up (given its order) at the back of the queue.
  void take_up(Realtime_Event e);
  // Looks again at what could not be read at or below `scope` ("" all of it): what is gone is
  // forgotten; what can be read now is stored as it is, compared with what the peer holds before any
  // of it goes, so that only what differs is sent. What still cannot be read stays as it is. The rows
  // that failed for what was read or is gone settle (settle_failed_rows); the additions and writes
  // queued at or below what was read go, as the rows stored hold them. True when rows were stored;
  // `read`, where given, gains what was read.
  bool look_again(const std::string& scope, std::set<std::string>* read = nullptr);
  // The failed rows of items gone now go (Unread_Items::end_failures_of_gone), but where a folder is
  // out of sight.
  void end_failures_of_gone();
  // Stores the failed row of an item (relative to the root, as the walk shows it) whose name is not
  // UTF-8 (`error`); false, logged, when it cannot be stored.
  bool fail_name(const std::string& rel, int error);
  // A change the monitor told of a name that is not UTF-8 (`rel`, as shown): queued for the item it
  // cannot name, or a rescan asked for where such an item moved or went.
  void take_unread_change(const pelion::Event& ev, const std::string& rel, std::int64_t time);
  // The item whose name is not UTF-8 at `rel` (as shown) was made or written: it has a failed row,
  // stored here where none stands for it yet (true: stored now).
  bool stand_unread(const std::string& rel);
  // The watched folder itself was removed: report it missing; nothing is sent for the root.
  void on_root_lost();
  // Compares the folder with the rows and queues what differs: after changes were lost (the
  // monitor's overflow) or once a removed folder is `back`. With `removals`, rows whose item is
  // gone or of another kind now are queued as removals, ahead of the queue, where the folders they
  // lay in are the ones recorded; not where a folder back has lost everything sent from it. True
  // when something was queued.
  bool rescan(bool removals, bool back = false);
  // What the rows tell of an item: its latest row, and what the peer holds of it.
  struct Known_Item {
    std::int64_t unread_row = 0;  // the latest row stands for it unread (its name is not UTF-8): its id
    std::int64_t row = 0;         // the id of its latest row
    bool removed = false;         // the latest row removes it, or a folder was made at a name above it since
    bool dir = false;
    std::uint64_t size = 0;
    libquarn::File_Time mtime;
    bool sent = false;  // a row of it was finished after its last finished removal
    bool sent_dir = false;
    std::int64_t sent_row = 0;  // the id of the row that finished it so
  };
  // Each row of an item below the root, with the item's path relative to the root (a folder's
  // without its trailing separator), page by page. False, logged, when the rows cannot be read.
  bool each_row(const std::function<void(const std::string& rel, const File_Record& row)>& take);
  // Every item the rows name, keyed by its path relative to the root (a folder's without its
  // trailing separator). False when the rows cannot be read.
  bool read_known(std::unordered_map<std::string, Known_Item>& known);
  // Before the first listing of a folder synced in an earlier run: the removals of what was sent
  // then and is gone now. What was sent and cannot be looked at now is unknown, not gone: its rows
  // that tell it was sent are `kept` (ids), and it is noted as sent where it could not be read, so
  // that it is judged once what holds it is read. False, reported, when the rows cannot be read or
  // every item sent is gone.
  bool removals_since_last_run(std::vector<File_Record>& removals, std::vector<std::int64_t>& kept);
  // What was noted sent where the listing could read after all is judged now: what is no longer
  // there as it was is removed, ahead of the queue.
  void judge_sent_in_sight();
  // Takes the folder (relative to the root, "" the root itself) as unknown: its file system went
  // away, another one is mounted in its place, or the watched folder was replaced. Nothing at or
  // below it is removed until it is seen again as it was; with `wait_for_mount`, until a file
  // system is mounted there again (nothing was recorded of the one that went).
  void mark_unknown(const std::string& folder, bool wait_for_mount = false);
  // Without removals of what is gone since the last run, only the removal half of a rename can
  // reach what is out of sight: the file systems recorded below the folder that are not there as
  // they were are taken as unknown.
  void mark_mounts_away();
  // Each recorded file system that nothing names, found mounted again at its folder, cannot be told
  // from another: it is taken as another one, recorded anew at once, and the user is told. Nothing is
  // removed for what it lacks: the rows of what is not there go without a removal, so the peer keeps
  // it. True when one was taken.
  bool take_mounted_again();
  // Drops the rows of the items at or below `folders` that are not there now (a removal not sent yet
  // stays), where their folders are the ones recorded.
  void forget_absent(const std::set<std::string>& folders);
  // The report of a folder out of sight: another file system is mounted at it, else it is not there.
  std::string out_of_sight_text(const Folder_Check& check, const std::string& folder) const;
  // The folders the monitor saw lose their file system, as unknown.
  void take_unmounted(const std::vector<std::string>& folders);
  // Unknown folders seen again as they were are watched anew and compared with the rows.
  void check_unknown_back();
  // Whether the unknown folder holds every item sent from it that no removal seen since has taken
  // away, and so is taken as the folder they were sent from: a folder recorded as another one than
  // the one there now, one where a file system was mounted since (nothing recorded), or the watched
  // folder back empty. Looked at again once the folder there changed, the item it lacked appeared or
  // its removal was seen.
  bool holds_all_sent(const Folder_Check& check, const std::string& folder, bool wait_for_mount);
  // A removal seen at or below a folder out of sight: kept until that folder is back in sight (it
  // then goes as any removal), and meanwhile what it took away is not counted as missing there.
  void hold_removal(const Realtime_Event& removal);
  // The removals held for folders now back in sight go ahead of the queue.
  void release_held_removals();
  // Whether the item lies at or below a folder out of sight where another file system than the one
  // recorded is mounted: nothing of that one is sent.
  bool on_another_file_system(const std::string& rel);
  const std::set<std::string>& another_file_systems();
  // The next five are in mount_following.cpp.
  // Follows the mount table's changes below the folder (with `look`, looks whether it changed): a
  // file system mounted there is watched, compared with the rows (what it holds is sent) and
  // recorded; one that went away without a word from the monitor (a binding taken away, a lazy
  // unmount), or that another took the place of, leaves what it held unknown; one whose folder moved
  // (renamed with a folder above it) takes what was recorded of it along.
  void follow_mounts(bool look = false);
  // The followed mounts found at another folder `now` are followed there.
  void follow_moved_mounts(const Mounts_Below& now);
  // What was recorded at each first folder moves to the second.
  void move_records(const std::vector<std::pair<std::string, std::string>>& moves);
  // Whether a followed mount lies at or below the folder.
  bool mounts_at_or_below(const std::string& rel) const;
  // Before the first listing: a recorded file system no longer at its folder but mounted at one
  // other folder below, that nothing was recorded of, is taken there.
  void follow_records_moved();
  // The folder is watched anew (its watches went with a file system, or do not reach a new one),
  // then compared with the rows.
  void watch_anew();
  // The check a removal is judged by before it is stored; made again when the mount table or what
  // was recorded changed.
  Folder_Check& live_check();
  // What was recorded of the folder (relative to the root); null when nothing was.
  const Folder_Identity* recorded_identity(const std::string& folder) const;
  // The local path of a folder relative to the root, with its trailing separator.
  std::string folder_path(const std::string& folder) const;
  // Moves the records the monitor queued to the worker's queue; true when some were moved.
  bool take_events();
  // The status of an idle instance and its text: an unknown folder (named), an error, stopped
  // rows, or finished.
  InstanceStatus idle_status(std::string& text);
  void queue_event(Realtime_Event event);
  void queue_children(const std::string& rel, std::int64_t time);
  std::string relative(const std::u16string& full) const;
  // Whether the item (relative to the root) is a folder now.
  bool is_folder(const std::string& rel) const;
  std::string remote_dir_for(const std::string& rel) const;
  bool follow_delete() const;
  void stop_monitor();

  std::recursive_mutex mutex_;
  std::int32_t id_;
  std::string local_root_;
  std::string remote_root_;
  std::string name_;
  std::optional<bool> follow_delete_;
  bool list_built_ = false;
  std::unique_ptr<pelion::Monitor> monitor_;
  std::unique_ptr<std::thread> worker_thread_;
  std::unique_ptr<std::thread> monitor_thread_;
  std::mutex event_mutex_;
  std::condition_variable event_cond_;
  std::list<Realtime_Event> events_;
  std::deque<Realtime_Event> pending_events_;
  std::uint64_t taken_ = 0;  // the order given to the last record taken up
  // The items a look read, each with the order of the last record taken up then: a record of an
  // addition or a write at or below one, taken up before, is in what was read.
  std::map<std::string, std::uint64_t> read_up_to_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> idle_reported_{false};
  InstanceStatus idle_status_ = INSTANCE_FINISH;  // the last idle report (worker thread)
  std::string idle_text_;                         // and its text
  std::atomic<bool> root_lost_{false};            // set by the monitor thread
  std::atomic<bool> rescan_requested_{false};     // set by the monitor thread
  bool root_missing_ = false;                     // worker thread
  std::vector<std::string> unmounted_;            // under event_mutex_: folders that lost their file system
  // Worker thread: the unknown folders (the value: waiting for a file system to be mounted there),
  // what was recorded of the folder and of the file systems below it, and the last look at them.
  std::map<std::string, bool> unknown_;
  std::string unknown_text_;  // the report of the first unknown folder; empty: to be made
  std::vector<Folder_Identity> identities_;
  // Worker thread: the newest row when the folder was last listed; a folder's row written after it
  // stands for a folder made at that name while the instance ran.
  std::int64_t listed_up_to_ = 0;
  // The unknown folders as the transfer's thread reads them, published by the worker thread as
  // they change (a folder taken as unknown at once, the rest at the next turn of the loop).
  std::mutex unknown_seen_mutex_;
  std::map<std::string, bool> unknown_seen_;
  void publish_unknown();
  std::chrono::steady_clock::time_point unknown_checked_{};
  // Worker thread: for an unknown folder, the folder seen there when it was last compared with what
  // was sent from it, and the first item it lacked then.
  struct Adoption_Look {
    Folder_Identity seen;
    std::optional<Sent_Item> lacking;
  };
  std::map<std::string, Adoption_Look> adoption_looks_;
  // Worker thread: the removals held for folders out of sight (path, time seen), and the unknown
  // folders another file system is mounted at (made again once unknown_ or the mount table changed).
  std::map<std::string, std::int64_t> held_removals_;
  std::optional<std::set<std::string>> another_file_systems_;
  // Worker thread: the mount table's changes, the file systems mounted below the folder as last
  // followed (and the files bound over files), and the check live removals are judged by with what
  // was recorded when it was made.
  app_os::Mount_Table_Watch mount_table_;
  Mounts_Below followed_mounts_;
  Mounts_Below followed_files_;  // files bound over files
  std::optional<Folder_Check> live_check_;
  std::vector<Folder_Identity> live_recorded_;
  std::atomic<bool> look_again_due_{false};  // set at the transfer's rounds that retry failed rows
  // Worker thread: the names of each file with more than one.
  Link_Names links_;
  std::shared_ptr<File_Manager> file_manager_;
  // Worker thread: what could not be read, looked at again until it is read or gone.
  Unread_Items unread_;
  std::unique_ptr<Forward_Transfer> transfer_;
};
