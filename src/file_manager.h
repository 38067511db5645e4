// The per-instance file database: one SQLite file holding the instance's File_Record rows, with
// cached counters and existence answers kept in step by the writes.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "file_record.h"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

class File_Manager {
public:
    static constexpr int SCHEMA_VERSION = 2;

    // While it lives, the writes made through the manager form one transaction, committed when it
    // ends (a transfer's batch of outcomes). It holds the manager's lock throughout; inside a
    // transaction that is already open it adds nothing.
    class Batch {
    public:
        explicit Batch(File_Manager& fm);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

    private:
        File_Manager& fm_;
        std::unique_lock<std::recursive_mutex> lock_;
        bool began_ = false;
    };

    File_Manager(std::string db_path, int busy_timeout_ms);
    ~File_Manager();
    File_Manager(const File_Manager&) = delete;
    File_Manager& operator=(const File_Manager&) = delete;

    // Creates or migrates the schema, opens the connection (WAL) and recounts the counters.
    bool open();
    void close();
    const std::string& db_path() const { return db_path_; }

    // Writes.
    bool add(const File_Record& record);
    bool add(const std::vector<File_Record>& records);  // one transaction; all or nothing
    // The same keeping each record's failure (role, reason, code, text), which add leaves out.
    bool add_with_failures(const std::vector<File_Record>& records);
    bool set_status(std::int64_t id, File_Status status);  // every status but FINISH
    // A row finished ends the failures of older rows of its item (end_older_failures); so does a
    // row failed, and one added failed.
    bool set_finish(const File_Record& record);
    bool set_finish(const std::vector<File_Record>& records);
    bool update(const std::set<File_Status>& from, File_Status to);
    bool update(std::int64_t id, std::int64_t current, std::int64_t speed);
    bool update_error(std::int64_t id, libquarn::Role role, libquarn::Failure_Code reason, std::int64_t code,
                      const std::string& errmsg);
    // The row's item is passed over, `errmsg` says why: shown as failed, counted as no failure.
    bool pass_over(std::int64_t id, const std::string& errmsg);
    // The row's item went at another size than its entry gave (it grew or was cut since it was
    // listed): the row takes the size that went.
    bool set_size(std::int64_t id, std::uint64_t size);
    bool remove(std::int64_t id);
    // Fails every row whose path an earlier row (by id) already names, a folder's trailing '/'
    // aside; rows already failed take no part. `failed`: how many.
    bool fail_repeated_paths(libquarn::Role role, libquarn::Failure_Code reason, std::int64_t code,
                             const std::string& errmsg, std::int64_t& failed);
    // Fails every row not failed yet whose src lies below `path` (a folder's path without its '/').
    bool fail_below(const std::string& path, libquarn::Role role, libquarn::Failure_Code reason, std::int64_t code,
                    const std::string& errmsg, std::int64_t& failed);
    // What a walk or a peer's listing could not read (`unread.src`, without a folder's '/'), unknown
    // rather than gone: every row not failed yet below it fails with `unread`'s failure (role,
    // reason, code, errmsg); where there is none (the item was not listed at all), `unread` itself is
    // stored, failed, in their place. `failed`: how many rows failed (0: `unread` was stored).
    bool fail_unread(File_Record unread, std::int64_t& failed);
    bool clear();
    // The same, except for the rows whose local path begins with one of `kept` (folders, given
    // with their trailing separator) and the rows `kept_rows` (ids).
    bool clear(const std::vector<std::string>& kept, const std::vector<std::int64_t>& kept_rows = {});
    bool archive_finish_file();

    // What a watched folder was when its rows were written: the folder itself (path "") and each
    // file system mounted below it (its folder's path relative to the watched one), by the file
    // system it lies on (its id, and where that does not last a name of what does), its inode and
    // its birth time where the file system keeps them (a record made before names were kept has
    // none and an inode always; one made before birth times were kept has no birth time). The set
    // is replaced as a whole.
    struct Folder_Identity {
        std::string path;
        std::uint64_t file_system = 0;
        std::optional<std::uint64_t> inode{};
        std::optional<std::int64_t> birth{};  // nanoseconds since 1970
        std::string name{};                   // empty: none
        bool operator==(const Folder_Identity&) const = default;
    };
    bool folder_identities(std::vector<Folder_Identity>& out);
    bool set_folder_identities(const std::vector<Folder_Identity>& identities);

    // Reads.
    bool get(std::int32_t limit, std::vector<File_Record>& out);  // oldest pending rows
    bool get(std::int64_t after_id, std::int32_t limit, std::vector<File_Record>& out);
    bool get(std::int64_t id, File_Record& out);
    // The next rows after `after_id` in id order, at most `limit`, of one status only when given.
    bool rows(std::int64_t after_id, std::int32_t limit, std::optional<File_Status> status,
              std::vector<File_Record>& out);
    // `take` of each row in id order, of one status only when given, read `batch` rows at a time (no
    // lock held while it runs), until it returns false; false when the rows cannot be read.
    bool each_row(std::optional<File_Status> status, std::int32_t batch, const std::function<bool(File_Record&)>& take);
    // `take` of each failed row whose item (its local path, a folder's without its '/') is `path` or
    // lies below it, in id order, read `batch` rows at a time (no lock held while it runs), until it
    // returns false; false when the rows cannot be read. What it reads is found by an index, whatever
    // number of other rows failed.
    bool each_failed_at_or_below(const std::string& path, std::int32_t batch,
                                 const std::function<bool(File_Record&)>& take);
    // The rows whose local path is `src` exactly, oldest first.
    bool rows_of(const std::string& src, std::vector<File_Record>& out);
    bool list(const std::set<File_Status>& statuses, std::int64_t limit, std::int64_t offset,
              std::vector<File_Record>& out);
    std::int64_t count(const std::set<File_Status>& statuses);
    // Whether a row of one of the statuses is there; a row passed over is no failed row.
    bool has(const std::set<File_Status>& statuses);
    // Whether a row failed; a row passed over is no failure.
    bool has_failures();
    // The id of the newest row (0: none); false when it cannot be read.
    bool last_id(std::int64_t& out);
    void summary(bool include_archived, std::int64_t& files, std::int64_t& size);
    std::int64_t finish_files(bool include_archived);
    // The progress sums (size and bytes done of the rows not archived), kept as the rows change.
    std::int64_t total_size();
    std::int64_t current_size();

    // Test hook: called with the text of every statement as it is prepared; empty: none.
    static void set_prepare_hook_for_test(std::function<void(const std::string& sql)> hook);
    // Test hook: called every STEPS_PER_CALL steps of the database engine on a connection opened while
    // it is set, so that a test can tell what a write costs without timing it; empty: none.
    static constexpr int STEPS_PER_CALL = 1000;
    static void set_step_hook_for_test(std::function<void()> hook);

private:
    class Statement_Use;

    bool init_db();
    // Fails the rows that `sql` selects (its failure fields bound here, anything else by `bind`).
    bool fail_rows(const char* sql, const std::function<void(SQLite::Statement&)>& bind, libquarn::Role role,
                   libquarn::Failure_Code reason, std::int64_t code, const std::string& errmsg, std::int64_t& failed);
    // The prepared statement of `sql` on db_, kept for reuse; reset again when the use ends.
    Statement_Use statement(const std::string& sql);
    bool in_transaction_now() const;
    bool add_i(const File_Record& record, bool with_failure = false);
    bool add_batch(const std::vector<File_Record>& records, bool with_failure);
    bool update_i(std::int64_t id, File_Status status);
    // Runs `sql` on row `id` (":id"), its other parameters bound by name; `before` is the row as it
    // stood (`known` false where it could not be read). With the lock held.
    struct Row_State;
    bool update_row(const char* sql, std::int64_t id,
                    std::initializer_list<std::pair<const char*, std::int64_t>> values, Row_State& before,
                    bool& known);
    // The answer (a 0 or 1) of `sql`, its parameters bound in order, kept in has_cache_ under `key`.
    // With the lock held.
    bool exists(std::int32_t key, const std::string& sql, const std::vector<std::string>& values);
    // Fails the row with the failure given (its reason by its stored name).
    bool store_failure(std::int64_t id, libquarn::Role role, const std::string& reason, std::int64_t code,
                       const std::string& errmsg);
    // The row `id` tells of its item as it is now (it finished, or failed itself): the failed rows
    // written before it for that item (a folder's '/' aside) go, and where it is a finished removal
    // those of what lay below it, so that a failure ends once a later change is sent or the item is
    // gone, and a page shows each item once. With the lock held; a failure is logged.
    void end_older_failures(std::int64_t id);
    void end_older_failures(const std::vector<std::int64_t>& ids);
    // The item of a row: its local path without a folder's trailing '/'.
    static std::string row_item(std::string src);
    // Binds the item of the failed rows read (`itself`), or the range of the items below it.
    static void bind_item(SQLite::Statement& stmt, bool itself, const std::string& item);
    // Runs `body` between BEGIN and COMMIT; a false result or an exception rolls back.
    bool in_transaction(const std::function<bool()>& body);
    void reset_summary();
    static void read_row(SQLite::Statement& stmt, File_Record& out);
    // Every row `sql` selects, its parameters bound by `bind`, into out.
    bool select_rows(const std::string& sql, const std::function<void(SQLite::Statement&)>& bind,
                     std::vector<File_Record>& out);
    // What the finished counters and the progress sums need of a stored row.
    struct Row_State {
        File_Status status = File_Status::PENDING;
        libquarn::Gen_Type type = libquarn::Gen_Type::invalid;
        bool archive = false;
        std::int64_t size = 0;
        std::int64_t current = 0;
    };
    // False (no record) when there is no such row or the read fails.
    bool row_state(std::int64_t id, Row_State& out);
    // Moves the finished counters by `delta` for a row of that state.
    void count_finished(const Row_State& row, std::int64_t delta);
    static bool counts(libquarn::Gen_Type type);
    static bool counts(const File_Record& record) { return counts(record.info.type); }
    // The rows the progress sums take: the counted ones but removals.
    static bool sized(libquarn::Gen_Type type) { return counts(type) && type != libquarn::Gen_Type::remove; }
    static void adjust(std::int64_t& counter, std::int64_t delta);
    // Moves the progress sums by a row's size and bytes done; unknown sums stay unknown.
    void adjust_sums(std::int64_t size, std::int64_t current);
    // What some rows hold for the counters (the counted types) and the progress sums (the sized ones).
    struct Tally {
        std::int64_t rows = 0, finished = 0, size = 0;
        std::int64_t sized_size = 0, sized_current = 0;
        void take(libquarn::Gen_Type type, bool finished_row, std::int64_t row_size, std::int64_t current);
        void take(const File_Record& r)
        {
            take(r.info.type, r.status == File_Status::FINISH, static_cast<std::int64_t>(r.info.entry.size), r.current);
        }
    };
    // Rows added: the counters of both views and the progress sums grow by what they hold.
    void count_added(const Tally& added);
    void forget_sums();
    // A row's bytes done set to `current`; `known`: `before` holds the row as it stood.
    void progress_changed(bool known, const Row_State& before, std::int64_t current);
    std::int64_t sum_query(const char* sql, std::optional<std::int64_t>& kept);

    std::recursive_mutex mutex_;
    std::string db_path_;
    int busy_timeout_;
    std::shared_ptr<SQLite::Database> db_;
    std::unordered_map<std::int32_t, bool> has_cache_;
    // Known to hold no failed row (end_older_failures asks nothing then); cleared by every write that
    // may fail one, and at open.
    bool no_failed_rows_ = false;
    std::int64_t total_files_ = -1;
    std::int64_t finish_files_ = -1;
    std::int64_t total_size_ = -1;
    std::int64_t all_total_files_ = -1;
    std::int64_t all_finish_files_ = -1;
    std::int64_t all_total_size_ = -1;
    // The progress sums over the sized rows not archived: size and bytes done; empty while unknown.
    std::optional<std::int64_t> sized_total_;
    std::optional<std::int64_t> sized_current_;
    // Emptied before db_ closes or is replaced.
    std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> statements_;
};
