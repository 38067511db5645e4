// The data-moving half of one sync instance: asks the manager for a relay, opens one sync session
// through it and hands the instance's pending rows to the session in batches, writing every
// outcome back into the instance's database.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "file_manager.h"
#include "file_record.h"
#include "libquarn/client_ex.h"

class Transfer {
public:
  // Batches are grouped below this many bytes; an entry of at least this size goes alone.
  static constexpr std::uint64_t GROUP_LIMIT = 10'485'760;
  // Pending rows read per batch.
  static constexpr std::int32_t BATCH_ROWS = 200;

  Transfer(std::int32_t id, std::string local_path, std::string remote_path, std::shared_ptr<File_Manager> fm);
  virtual ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  bool start();
  bool stop();
  void abort();
  void pause(std::int64_t file_id);
  // Runs synchronously on the caller's thread. `owner_stopping`, when given, is the owner's stop
  // flag: a stop the owner asked for before the run began ends the run at once.
  bool run_inside(const std::atomic<bool>* owner_stopping = nullptr);
  bool is_running() const { return running_.load(); }
  std::int64_t speed() const { return speed_.load(); }
  void set_local_path(const std::string& path);
  std::string local_path() const;
  bool is_permission_denied() const { return permission_denied_.load(); }
  // Why the last run could not send everything, where no row can tell it: the cloud desktop could not
  // list its folder, a file found a disk full, else the session broke; empty when none happened.
  std::string run_error() const;
  // Real time: once its runs have failed as often in a row as a push job's attempts go (the job's
  // retries), why the last one failed; none before that, and none again once a run went through.
  std::optional<std::string> retries_spent() const;
  // Whether the instance's failed rows, one at least, all failed for what no new run changes (a name
  // that the other side cannot hold): only the user renaming the items does.
  bool only_lasting_failures(bool pull);
  // The folders below the local folder that are out of sight now (their file system went away or
  // another one took its place; the map's keys are relative paths): nothing at or below one is taken
  // as gone. A real-time instance's worker tells them; without one there are none.
  using Out_Of_Sight = std::function<std::map<std::string, bool>()>;
  void set_out_of_sight(Out_Of_Sight source);
  // Real time: told of each round that retries failed rows (its owner looks again at what it could
  // not read then). The rows `owns` claims are the owner's to look at again: the round leaves them
  // failed (a folder sent again on its own would finish while what it holds was never read).
  using Retry_Round = std::function<void()>;
  using Owned_Row = std::function<bool(const File_Record&)>;
  void set_retry_round(Retry_Round round, Owned_Row owns = {});

  // Number of entries of the group starting at `t` (at least 1 when t is inside the vector).
  static std::size_t group_size(const std::vector<libquarn::Gen_Info>& entries, std::size_t t);
  // The text a failure item of an entry carries: the path of a removal or rename, else the name.
  static std::string entry_key(const libquarn::Gen_Info& info);
  // Whether a failure can pass by itself (the session or the way to the peer broke, the item was
  // busy, the disk or the quota was full), so that sending the row again later may succeed; a
  // denied access, a missing path and any other failure persist. `peer_os` is the OS of the side 1
  // codes.
  static bool failure_can_pass(libquarn::Role side, libquarn::Failure_Code code, std::int64_t native,
                               libquarn::OS_Type peer_os);
  // Whether a failure is a full disk (or quota) on `side`: the native code judged by that side's OS.
  static bool full_disk(libquarn::Role side, libquarn::Failure_Code code, std::int64_t native,
                        libquarn::OS_Type peer_os);
  // The user's text for a failure: the wording of its native code for the side's OS; without
  // one, the error table's text for a broken link to the cloud desktop when the session failed,
  // else the failure's name (with its code). A full disk says whose it is before the wording.
  static std::string failure_text(libquarn::Role side, libquarn::Failure_Code code, std::int64_t native,
                                  libquarn::OS_Type peer_os);
  // The user's text for what a local walk could not read (its errno): an item whose name is not
  // UTF-8 is told as such, anything else as failure_text words it.
  static std::string unread_text(std::int64_t native);
  // The user's text for an item passed over: a link, which goes only to Windows (`pull`: the cloud
  // desktop passes it over towards this machine).
  static std::string passed_over_text(bool pull);
  // Whether a row stands for what a walk could not read (a failed row of no entry kind): there is
  // nothing to send of it.
  static bool stands_for_unread(const File_Record& row);
  // Whether a failed row failed for what no new run changes: a name that the other side cannot hold
  // (one that is not UTF-8, or one that the peer's OS would split). `peer_os` is the OS of the codes
  // of side 1 and, in a pull, of what the peer could not read as it listed.
  static bool failure_lasts(const File_Record& row, bool pull, libquarn::OS_Type peer_os);

  // Test hook: the design's waits. Zero fields keep their values.
  struct Waits {
    std::uint32_t start_sync_backoff_ms = 30'000;  // base of the start-sync retries
    int start_sync_rounds = 300;                   // 100 ms rounds waiting for the answer
    std::uint32_t run_backoff_ms = 10'000;         // base of the real-time run retries
    std::uint32_t run_backoff_cap_ms = 60'000;
  };
  static void set_waits_for_test(const Waits& waits);
  static Waits waits();

protected:
  virtual bool run_i() = 0;

  bool start_sync(std::string& ip, int& port, std::string& key);
  int start_sync_i(std::string& ip, int& port, std::string& key);
  bool open_client(const std::string& ip, int port, const std::string& key);
  bool batch_sync(const std::vector<File_Record>& records, const std::vector<libquarn::Gen_Info>& entries, bool pull);
  // Puts the failed rows whose failure can pass back to PENDING, each as the local item now
  // stands (see send_again), but those `owned` claims; how many go again.
  std::size_t retry_passing_failures(const Owned_Row& owned);
  // A round that retries failed rows: the owner is told, then retry_passing_failures.
  std::size_t retry_round();
  void on_progress(std::uint64_t done, std::uint64_t total, bool finished);
  // The peer answered a session call: every byte handed to the session before has reached it, so
  // the speed is those bytes over the time since the run's first one.
  void peer_answered();
  // One line for the removals sent since the last one (each is logged at debug as it goes).
  void tell_removals();
  void log_run_result(bool error);

  // Sleeps `ms` in 100 ms slices; false when a stop or a pause ended the sleep.
  bool sleep_unless_interrupted(std::uint32_t ms);
  // The OS of the peer of the last session (this one's before any).
  libquarn::OS_Type peer_os();
  void set_run_error(std::string text);
  // A real-time run tried every pending row with its session open: its runs go through again.
  void went_through();

  std::int32_t id_;
  std::string local_path_;
  std::string remote_path_;
  std::shared_ptr<File_Manager> file_manager_;
  std::timed_mutex client_mutex_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::unique_ptr<libquarn::Client_Ex> client_;
  std::unique_ptr<std::thread> thread_;
  File_Record current_;
  std::atomic<bool> paused_{false};
  std::int64_t pause_file_id_ = -1;
  std::int64_t progress_base_ = -1;
  std::int64_t finished_bytes_ = -1;
  std::atomic<std::int64_t> speed_{0};
  // Bytes the session took in this run, from its first progress report on.
  std::int64_t handed_ = 0;
  // A pull: the bytes reported have come through to this side as they are reported. A push's bytes
  // may still wait in the buffers on the way (megabytes): they count once the peer answers.
  bool receiving_ = false;
  std::size_t removals_sent_ = 0;
  bool no_progress_ = false;
  std::uint32_t time_tolerance_ = 1'000'000;
  std::int64_t start_time_ = 0;
  std::int64_t last_time_ = 0;
  std::atomic<bool> permission_denied_{false};

private:
  void run();
  void handle_pending_pause();
  // The bytes handed over in this run over the seconds since its first one (at least one second).
  std::int64_t speed_since_start(std::int64_t now) const;
  // How a session call for one entry left the session: as it was, broken, or past a file that
  // found the peer's disk full (after which a peer that keeps to the protocol's rule ends it).
  enum class Call { kept, lost, peer_disk_full };
  Call single_entry(const File_Record& record, const libquarn::Gen_Info& entry, bool pull, libquarn::OS_Type peer_os);
  // `lost`: a failure item told that the session itself failed; the rows after it are not written.
  bool group_entries(const std::vector<File_Record>& records, const std::vector<libquarn::Gen_Info>& entries,
                     std::size_t t, std::size_t n, bool pull, libquarn::OS_Type peer_os, bool& lost);
  // After a file that found the peer's disk full: whether the session still answers, else another
  // one is opened for the files after it. False when none can be.
  bool session_goes_on();
  // Writes the row failed with its text; a full disk's text becomes the run's error.
  void fail_row(std::int64_t id, libquarn::Role side, libquarn::Failure_Code code, std::int64_t native,
                libquarn::OS_Type peer_os);
  void note_run_error(const std::string& text, bool full_disk);
  // The broken link to the cloud desktop as the run's error, where it has none yet.
  void note_broken_link();
  // After a real-time run that failed: counts it; once the runs failed as often in a row as the
  // retries allow, tells why (retries_spent).
  void count_failed_run();
  bool not_found_rule(libquarn::Role side, std::uint64_t native, bool pull, libquarn::OS_Type peer_os) const;
  // The files of the last session call (sent or pulled) that went at another size than their rows
  // gave: entry key -> the size that went.
  using Sizes = std::unordered_map<std::string, std::uint64_t>;
  Sizes sizes_that_went();
  // Finishes the row, with the size its file went at where that is not the listed one.
  void finish_row(const File_Record& row, const libquarn::Gen_Info& entry, const Sizes& went);
  // Writes the row of which nothing goes: one that stands for what a walk could not read fails again
  // as it failed; any other is passed over.
  void hold_back(const File_Record& row, bool pull);
  // How the local item of a failed row stands now: as the row describes it, gone, of another kind
  // (or back after its removal: `fresh` is the row it gives now), or its status cannot be read
  // (`err`).
  enum class Look { same, gone, changed, unreadable };
  Look look_again(const File_Record& row, File_Record& fresh, int& err) const;
  // A failed row goes again as it was stored only when its item is as it describes; the row of an
  // item gone is dropped (a removal is the change's own row), one of another kind is made again
  // as a fresh change, and one whose item cannot be looked at fails with that. True when a row
  // goes again.
  bool send_again(const File_Record& row, libquarn::OS_Type peer_os);
  // The row fails because its item cannot be looked at (`err`).
  void fail_unreadable(const File_Record& row, int err, libquarn::OS_Type peer_os);
  // Whether a removal goes now. It goes where its item is still gone here, and where the peer holds
  // one of the other kind (a folder against a file or a link), which the item's own row would set
  // aside as a conflict copy. Where something is there again it is `held`: the item's own row
  // carries it, and the removal's row is dropped; where nothing can be looked at, the row fails
  // with that. The peer is asked only with `may_ask` (everything before the removal has been sent);
  // without it, `ask` tells that it must be. `broken`: the session failed while asking.
  // A removal held because a folder is there again on both sides goes on below it: what the peer's
  // folder holds and the folder here does not goes (prune_below). `later`: a stop or a pause came
  // first, and the row stays as it is.
  enum class Removal { go, held, ask, broken, later };
  Removal judge_removal(const File_Record& row, bool may_ask, libquarn::OS_Type peer_os);
  // What the peer holds below the folder `rel` that the folder here does not hold goes, each item
  // judged right before it goes: gone here (and not out of sight), or of the other kind here (a folder
  // against a file or a link), it goes; there, it stays. Items the peer could not read stay, as does
  // whatever cannot be looked at here. `held` once done: the row's own item row carries the rest.
  // `failed`: the row is written failed (the listing was refused, or an item could not be removed).
  Removal prune_below(const File_Record& row, const std::string& rel, libquarn::OS_Type peer_os, bool& failed);
  void disconnect_client();
  mutable std::mutex path_mutex_;
  std::mutex sight_mutex_;
  Out_Of_Sight out_of_sight_;
  Retry_Round retry_round_;
  Owned_Row owned_row_;
  // The rows of the last group whose session broke: each goes alone next, answered at once.
  std::unordered_set<std::int64_t> one_by_one_;
  mutable std::mutex run_error_mutex_;
  std::string run_error_;
  bool run_error_full_disk_ = false;
  std::optional<std::string> retries_spent_;
  // Real-time runs failed in a row (the transfer's own thread).
  int failed_runs_ = 0;
};
