#include "file_manager.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "orvik/file_info.h"
#include "orvik/log.h"
#include "orvik/text.h"

namespace {

constexpr const char* COMPONENT = "src/file_manager";

constexpr const char* CREATE_TABLE =
    "CREATE TABLE IF NOT EXISTS file (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, src TEXT NOT NULL, dst TEXT "
    "NOT NULL, status TEXT NOT NULL, type TEXT NOT NULL, source TEXT NOT NULL, target TEXT NOT NULL, name TEXT NOT "
    "NULL, fileType TEXT NOT NULL, atime_sec INTEGER NOT NULL DEFAULT 0, atime_nsec INTEGER NOT NULL DEFAULT 0, "
    "mtime_sec INTEGER NOT NULL DEFAULT 0, mtime_nsec INTEGER NOT NULL DEFAULT 0, ctime_sec INTEGER NOT NULL "
    "DEFAULT 0, ctime_nsec INTEGER NOT NULL DEFAULT 0, size INTEGER NOT NULL DEFAULT 0, perms INTEGER NOT NULL "
    "DEFAULT 0, attrs INTEGER NOT NULL DEFAULT 0, current INTEGER NOT NULL DEFAULT 0, speed INTEGER NOT NULL "
    "DEFAULT 0, startTime INTEGER NOT NULL DEFAULT 0, finishTime INTEGER NOT NULL DEFAULT 0, role TEXT NOT NULL "
    "DEFAULT 'source', failureReason TEXT NOT NULL DEFAULT 'no_failure', failureCode INTEGER NOT NULL DEFAULT 0, "
    "errmsg TEXT NOT NULL DEFAULT '', archive BOOLEAN NOT NULL DEFAULT FALSE);";

// The front-end's page order: START, FAIL, FINISH, STOP, then every other status; the same text
// keys the page index, so that the index serves the order and the status filters.
#define PAGE_RANK \
    "CASE status WHEN 'START' THEN 4 WHEN 'FAIL' THEN 3 WHEN 'FINISH' THEN 2 WHEN 'STOP' THEN 1 ELSE 0 END"
// The rows the pages show: those of the counted types, and every failed row whatever its type (a
// folder's, one that stands for what could not be read), so that what could not go is always seen.
// As comparisons: an IN list of constants would cost every insert an index of its own.
#define SHOWN_ROW_TERM \
    "(type='create_file' OR type='remove' OR type='symbolic_link' OR type='update_file' OR status='FAIL')"

// A table of its own beside the rows (schema version unchanged; a file without it gains it at open).
// A handful of rows, always written as a whole: no key, no index. The birth time came later, then the
// name and an inode that may be missing: an older table is made anew at open with its rows, which
// have none of them.
#define IDENTITY_COLUMNS "(path TEXT NOT NULL, file_system INTEGER NOT NULL, inode INTEGER, birth INTEGER, name TEXT)"
constexpr const char* CREATE_IDENTITY_TABLE = "CREATE TABLE IF NOT EXISTS folder_identity " IDENTITY_COLUMNS ";";
constexpr const char* IDENTITY_COLUMN = "SELECT COUNT(*) FROM pragma_table_info('folder_identity') WHERE name=?1;";

// The item a row stands for: its local path without a folder's trailing '/'.
#define ROW_ITEM "rtrim(src, '/')"

// Indexes added beside the table (schema version unchanged; a file without them gains them at
// open): the pages and counts of the rows shown in page order, the pending rows in id order,
// and by status and id the other rows still in play (started, stopped, failed, and finished but
// not yet archived; not the archived finished rows, which pile up, nor the pending ones, which
// a listing adds by the hundred thousand): the existence tests, the rows of one status and the
// finished rows to archive. The failed rows alone by their item: the failures of an item, or of
// what lies below a folder, are found without reading every failed row.
constexpr const char* CREATE_INDEXES[] = {
    "CREATE INDEX IF NOT EXISTS file_shown ON file((" PAGE_RANK "), id, status) WHERE " SHOWN_ROW_TERM ";",
    "CREATE INDEX IF NOT EXISTS file_pending ON file(id) WHERE status='PENDING';",
    "CREATE INDEX IF NOT EXISTS file_active ON file(status) WHERE status<>'PENDING' AND (status<>'FINISH' OR "
    "archive=FALSE);",
    "CREATE INDEX IF NOT EXISTS file_failed_item ON file(" ROW_ITEM ", id) WHERE status='FAIL';",
};
// The failed rows of one item (:item), or of what lies below a folder: every item that begins with
// :below (the folder's path and '/'), up to :above (the same with '0', the character after '/').
#define FAILED_OF_ITEM "SELECT id FROM file INDEXED BY file_failed_item WHERE status='FAIL' AND " ROW_ITEM "=:item"
#define FAILED_BELOW \
    "SELECT id FROM file INDEXED BY file_failed_item WHERE status='FAIL' AND " ROW_ITEM ">=:below AND " ROW_ITEM \
    "<:above"
// The page index of an earlier layout, which held the counted types alone.
constexpr const char* DROP_OLD_INDEXES = "DROP INDEX IF EXISTS file_page;";
// Written before a condition on statuses other than PENDING and FINISH, it lets the index of the
// rows in play serve it: every row of such a status is in that index.
#define IN_PLAY "status<>'PENDING' AND status<>'FINISH' AND "

// The rows of one status, written so that an index serves them in id order where one holds them
// all: the pending rows' own or that of the rows in play (the archived finished rows are in none).
std::string status_is(File_Status status)
{
    const std::string name = file_status_to_string(status);
    const bool own_index = status == File_Status::PENDING || status == File_Status::FINISH;
    return (own_index ? "" : IN_PLAY) + ("status='" + name + "'");
}

constexpr const char* INSERT_ROW =
    "INSERT INTO file(src, dst, status, type, source, target, name, fileType, atime_sec, atime_nsec, mtime_sec, "
    "mtime_nsec, ctime_sec, ctime_nsec, size, perms, attrs, current, speed, startTime, finishTime) VALUES "
    "(:src,:dst,:status,:type,:source,:target,:name,:fileType,:atime_sec,:atime_nsec,:mtime_sec,:mtime_nsec,"
    ":ctime_sec,:ctime_nsec,:size,:perms,:attrs,:current,:speed,:startTime,:finishTime);";
// The same with the row's failure, for rows that fail before anything is sent.
constexpr const char* INSERT_ROW_WITH_FAILURE =
    "INSERT INTO file(src, dst, status, type, source, target, name, fileType, atime_sec, atime_nsec, mtime_sec, "
    "mtime_nsec, ctime_sec, ctime_nsec, size, perms, attrs, current, speed, startTime, finishTime, role, "
    "failureReason, failureCode, errmsg) VALUES "
    "(:src,:dst,:status,:type,:source,:target,:name,:fileType,:atime_sec,:atime_nsec,:mtime_sec,:mtime_nsec,"
    ":ctime_sec,:ctime_nsec,:size,:perms,:attrs,:current,:speed,:startTime,:finishTime,:role,:failureReason,"
    ":failureCode,:errmsg);";

constexpr const char* SELECT_ROW =
    "SELECT id, src, dst, status, type, source, target, name, fileType, atime_sec, atime_nsec, mtime_sec, "
    "mtime_nsec, ctime_sec, ctime_nsec, size, perms, attrs, current, speed, startTime, finishTime, role, "
    "failureReason, failureCode, errmsg, archive FROM file";

constexpr const char* UPDATE_FINISH =
    "UPDATE file SET status=:status, failureReason=:failureReason, failureCode=0, errmsg='', current=size, "
    "finishTime=strftime('%s', 'now') WHERE id=:id;";
constexpr const char* UPDATE_START =
    "UPDATE file SET status=:status, failureReason=:failureReason, failureCode=0, errmsg='', "
    "startTime=strftime('%s', 'now') WHERE id=:id;";
constexpr const char* UPDATE_STATUS = "UPDATE file SET status=:status WHERE id=:id;";

// The operation types of the size sums (the counted ones but "remove").
const std::vector<std::string> SIZED_TYPES = {"create_file", "update_file", "symbolic_link"};

// "(?,?,?)" with one placeholder per value; "()" for none (SQLite accepts an empty list).
std::string placeholders(std::size_t n)
{
    std::string text = "(";
    for (std::size_t i = 0; i < n; ++i) text += i == 0 ? "?" : ",?";
    return text + ")";
}

// The names of a status set, sorted as text, each once.
std::vector<std::string> status_names(const std::set<File_Status>& statuses)
{
    std::vector<std::string> names;
    for (File_Status s : statuses) names.emplace_back(file_status_to_string(s));
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

int page_rank(const std::string& status)
{
    return status == "START" ? 4 : status == "FAIL" ? 3 : status == "FINISH" ? 2 : status == "STOP" ? 1 : 0;
}

// The condition that picks the rows shown whose status is one of `names` (none: every status),
// written so that the page index answers it in page order. A rank above 0 belongs
// to one status alone; rank 0 takes every other status, so there the names themselves are
// compared (bound in `rank0_names`).
std::string page_condition(const std::vector<std::string>& names, std::vector<std::string>& rank0_names)
{
    rank0_names.clear();
    std::string sql = " WHERE " SHOWN_ROW_TERM;
    if (names.empty()) return sql;
    std::set<int, std::greater<>> ranks;
    for (const auto& n : names) {
        ranks.insert(page_rank(n));
        if (page_rank(n) == 0) rank0_names.push_back(n);
    }
    const std::string rank = "(" PAGE_RANK ")";
    if (ranks.size() == 1) {
        // One rank as a range: an equality on an indexed expression would make SQLite sort.
        const std::string r = std::to_string(*ranks.begin());
        sql += " AND " + rank + " BETWEEN " + r + " AND " + r;
    } else {
        sql += " AND " + rank + " IN (";
        for (int r : ranks) sql += (r == *ranks.begin() ? "" : ",") + std::to_string(r);
        sql += ")";
    }
    if (!rank0_names.empty()) sql += " AND (" + rank + " <> 0 OR status IN " + placeholders(rank0_names.size()) + ")";
    return sql;
}

void bind_texts(SQLite::Statement& stmt, int& position, const std::vector<std::string>& values)
{
    for (const auto& v : values) stmt.bind(position++, v);
}

std::int32_t status_mask(const std::set<File_Status>& statuses)
{
    std::int32_t mask = 0;
    for (File_Status s : statuses) mask |= static_cast<std::int32_t>(s);
    return mask;
}

// A failed row's status and failure, bound by name.
void bind_failure(SQLite::Statement& stmt, libquarn::Role role, const std::string& reason, std::int64_t code,
                  const std::string& errmsg)
{
    stmt.bind(":status", file_status_to_string(File_Status::FAIL));
    stmt.bind(":role", libquarn::direction_name(role));
    stmt.bind(":failureReason", reason);
    stmt.bind(":failureCode", static_cast<int64_t>(code));
    stmt.bind(":errmsg", errmsg);
}

void bind_failure(SQLite::Statement& stmt, libquarn::Role role, libquarn::Failure_Code reason, std::int64_t code,
                  const std::string& errmsg)
{
    bind_failure(stmt, role, libquarn::failure_name(reason), code, errmsg);
}

std::mutex g_hook_mutex;
std::function<void(const std::string&)> g_prepare_hook;
std::function<void()> g_step_hook;

int call_step_hook(void*)
{
    std::lock_guard hook_lock(g_hook_mutex);
    if (g_step_hook) g_step_hook();
    return 0;
}

void log_exception(const SQLite::Exception& e)
{
    LOGE << "Exception catch: " << e.getErrorCode() << ", " << e.getExtendedErrorCode() << ", " << e.what();
}

void log_exception(const SQLite::Exception& e, const std::string& sql)
{
    LOGE << "Exception catch: " << e.getErrorCode() << ", " << e.getExtendedErrorCode() << ", " << e.what()
         << ", sql: " << sql;
}

}  // namespace

// A cached statement in use. When the use ends it is reset, so that it holds no read snapshot,
// and its parameters are cleared, so that it keeps no pointer to texts bound without a copy.
class File_Manager::Statement_Use {
public:
    explicit Statement_Use(SQLite::Statement& stmt) : stmt_(stmt) {}
    ~Statement_Use()
    {
        stmt_.tryReset();
        try {
            stmt_.clearBindings();
        } catch (const SQLite::Exception&) {
        }
    }
    Statement_Use(const Statement_Use&) = delete;
    Statement_Use& operator=(const Statement_Use&) = delete;
    SQLite::Statement& operator*() { return stmt_; }
    SQLite::Statement* operator->() { return &stmt_; }

private:
    SQLite::Statement& stmt_;
};

#define CHECK_DB(on_fail)                                           \
    do {                                                            \
        if (!db_) {                                                 \
            ORVIK_CHECK_FAILED(COMPONENT, " db_.get() is NULL!");   \
            on_fail;                                                \
        }                                                           \
    } while (0)

File_Manager::File_Manager(std::string db_path, int busy_timeout_ms)
    : db_path_(std::move(db_path)), busy_timeout_(busy_timeout_ms)
{
}

File_Manager::~File_Manager() = default;

// The rows the summaries count in SQL (COUNTED_TYPES); the counters follow the same rule.
bool File_Manager::counts(libquarn::Gen_Type type)
{
    using libquarn::Gen_Type;
    return type == Gen_Type::create_file || type == Gen_Type::update_file || type == Gen_Type::symbolic_link ||
           type == Gen_Type::remove;
}

bool File_Manager::row_state(std::int64_t id, Row_State& out)
{
    static constexpr const char* SQL = "SELECT status, type, archive, size, current FROM file WHERE id=?;";
    CHECK_DB(return false);
    try {
        auto stmt = statement(SQL);
        stmt->bind(1, static_cast<int64_t>(id));
        if (!stmt->executeStep()) return false;
        out.status = file_status_from_string(stmt->getColumn(0).getString());
        out.type = op_type_from_string(stmt->getColumn(1).getString());
        out.archive = stmt->getColumn(2).getInt() != 0;
        out.size = stmt->getColumn(3).getInt64();
        out.current = stmt->getColumn(4).getInt64();
    } catch (const SQLite::Exception& e) {
        log_exception(e, SQL);
        return false;
    }
    return true;
}

void File_Manager::count_finished(const Row_State& row, std::int64_t delta)
{
    if (!counts(row.type)) return;
    adjust(all_finish_files_, delta);
    if (!row.archive) adjust(finish_files_, delta);
}

// A counter that is unknown (-1) stays unknown until the next recount.
void File_Manager::adjust(std::int64_t& counter, std::int64_t delta)
{
    if (counter >= 0) counter = std::max<std::int64_t>(0, counter + delta);
}

void File_Manager::adjust_sums(std::int64_t size, std::int64_t current)
{
    if (sized_total_) *sized_total_ += size;
    if (sized_current_) *sized_current_ += current;
}

void File_Manager::forget_sums()
{
    sized_total_.reset();
    sized_current_.reset();
}

void File_Manager::progress_changed(bool known, const Row_State& before, std::int64_t current)
{
    // A row that could not be read: the sums are counted again when next asked for.
    if (!known)
        forget_sums();
    else if (!before.archive && sized(before.type))
        adjust_sums(0, current - before.current);
}

File_Manager::Statement_Use File_Manager::statement(const std::string& sql)
{
    auto& slot = statements_[sql];
    if (!slot) {
        slot = std::make_unique<SQLite::Statement>(*db_, sql);
        std::lock_guard hook_lock(g_hook_mutex);
        if (g_prepare_hook) g_prepare_hook(sql);
    }
    return Statement_Use(*slot);
}

void File_Manager::set_prepare_hook_for_test(std::function<void(const std::string& sql)> hook)
{
    std::lock_guard lock(g_hook_mutex);
    g_prepare_hook = std::move(hook);
}

void File_Manager::set_step_hook_for_test(std::function<void()> hook)
{
    std::lock_guard lock(g_hook_mutex);
    g_step_hook = std::move(hook);
}

bool File_Manager::in_transaction_now() const
{
    return db_ && sqlite3_get_autocommit(db_->getHandle()) == 0;
}

File_Manager::Batch::Batch(File_Manager& fm) : fm_(fm), lock_(fm.mutex_)
{
    if (!fm_.db_ || fm_.in_transaction_now()) return;
    try {
        // The write lock at once: a read first would pin a snapshot that a later write could not
        // build on if another connection wrote in between.
        fm_.db_->exec("BEGIN IMMEDIATE;");
        began_ = true;
    } catch (const SQLite::Exception& e) {
        log_exception(e);
    }
}

File_Manager::Batch::~Batch()
{
    if (!began_ || !fm_.db_) return;
    try {
        // SQLite may have rolled the transaction back itself after a failed write (a full disk).
        if (fm_.in_transaction_now()) {
            fm_.db_->exec("COMMIT;");
            return;
        }
    } catch (const SQLite::Exception& e) {
        log_exception(e);
        try {
            fm_.db_->exec("ROLLBACK;");
        } catch (const SQLite::Exception&) {
        }
    }
    // The writes are lost: the cached answers and counters follow the table again.
    fm_.has_cache_.clear();
    fm_.reset_summary();
}

bool File_Manager::init_db()
{
    SQLite::Database db(db_path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, busy_timeout_);
    const int version = db.execAndGet("PRAGMA USER_VERSION;").getInt();
    if (version != SCHEMA_VERSION) {
        db.exec("DROP TABLE IF EXISTS file;");
        db.exec("DROP TABLE IF EXISTS folder_identity;");  // it describes the rows dropped
    }
    db.exec(CREATE_TABLE);
    db.exec(CREATE_IDENTITY_TABLE);
    const auto has_column = [&db](const char* column) {
        SQLite::Statement q(db, IDENTITY_COLUMN);
        q.bind(1, column);
        return q.executeStep() && q.getColumn(0).getInt() != 0;
    };
    if (!has_column("name")) {
        SQLite::Transaction remake(db);
        db.exec("CREATE TABLE folder_identity_new " IDENTITY_COLUMNS ";");
        db.exec(std::string("INSERT INTO folder_identity_new(path, file_system, inode, birth) SELECT path, file_system, "
                            "inode, ") +
                (has_column("birth") ? "birth" : "NULL") + " FROM folder_identity;");
        db.exec("DROP TABLE folder_identity;");
        db.exec("ALTER TABLE folder_identity_new RENAME TO folder_identity;");
        remake.commit();
    }
    db.exec(DROP_OLD_INDEXES);
    for (const char* sql : CREATE_INDEXES) db.exec(sql);
    db.exec("PRAGMA USER_VERSION = " + std::to_string(SCHEMA_VERSION) + ";");
    return true;
}

bool File_Manager::open()
{
    std::lock_guard lock(mutex_);
    no_failed_rows_ = false;
    try {
        init_db();
        statements_.clear();
        db_ = std::make_shared<SQLite::Database>(db_path_, SQLite::OPEN_READWRITE, busy_timeout_);
        CHECK_DB(return false);
        db_->exec("PRAGMA journal_mode=wal;");
        db_->exec("PRAGMA cache_size = -10240;");
        db_->exec("PRAGMA synchronous = 0;");
        std::lock_guard hook_lock(g_hook_mutex);
        if (g_step_hook) sqlite3_progress_handler(db_->getHandle(), STEPS_PER_CALL, call_step_hook, nullptr);
    } catch (const SQLite::Exception& e) {
        log_exception(e, std::string(CREATE_TABLE) + ", db_path: " + db_path_);
        return false;
    }
    reset_summary();
    return true;
}

void File_Manager::close()
{
    std::lock_guard lock(mutex_);
    statements_.clear();
    db_.reset();
}

bool File_Manager::add_i(const File_Record& r, bool with_failure)
{
    const char* sql = with_failure ? INSERT_ROW_WITH_FAILURE : INSERT_ROW;
    if (r.status == File_Status::FAIL) no_failed_rows_ = false;
    try {
        // Bound by position, in the order of the named parameters of the statement; the texts
        // without a copy (they outlive the statement's use).
        auto stmt = statement(sql);
        const auto& e = r.info.entry;
        const std::string type = libquarn::op_type_to_string(r.info.type);
        const std::string name = orvik::utf16_to_utf8(e.name);
        std::string role, reason;
        int p = 1;
        stmt->bindNoCopy(p++, r.src);
        stmt->bindNoCopy(p++, r.dst);
        stmt->bindNoCopy(p++, file_status_to_string(r.status));
        stmt->bindNoCopy(p++, type);
        stmt->bindNoCopy(p++, r.info.path);
        stmt->bindNoCopy(p++, r.info.new_path);
        stmt->bindNoCopy(p++, name);
        stmt->bindNoCopy(p++, orvik::file_type_name(e.type));
        stmt->bind(p++, static_cast<int64_t>(e.atime.tv_sec));
        stmt->bind(p++, static_cast<int32_t>(e.atime.tv_nsec));
        stmt->bind(p++, static_cast<int64_t>(e.mtime.tv_sec));
        stmt->bind(p++, static_cast<int32_t>(e.mtime.tv_nsec));
        stmt->bind(p++, static_cast<int64_t>(e.ctime.tv_sec));
        stmt->bind(p++, static_cast<int32_t>(e.ctime.tv_nsec));
        stmt->bind(p++, static_cast<int64_t>(e.size));
        stmt->bind(p++, static_cast<int64_t>(e.permissions));
        stmt->bind(p++, static_cast<int64_t>(e.attributes));
        stmt->bind(p++, static_cast<int64_t>(r.current));
        stmt->bind(p++, static_cast<int64_t>(r.speed));
        stmt->bind(p++, static_cast<int64_t>(r.startTime));
        stmt->bind(p++, static_cast<int64_t>(r.finishTime));
        if (with_failure) {
            role = libquarn::direction_name(r.role);
            reason = libquarn::failure_name(r.failureReason);
            stmt->bindNoCopy(p++, role);
            stmt->bindNoCopy(p++, reason);
            stmt->bind(p++, static_cast<int64_t>(r.failureCode));
            stmt->bindNoCopy(p++, r.errmsg);
        }
        stmt->exec();
    } catch (const SQLite::Exception& e) {
        log_exception(e, sql);
        return false;
    }
    return true;
}

bool File_Manager::add(const File_Record& record)
{
    std::lock_guard lock(mutex_);
    CHECK_DB(return false);
    has_cache_.clear();
    if (!add_i(record)) return false;
    Tally added;
    added.take(record);
    count_added(added);
    return true;
}

bool File_Manager::add(const std::vector<File_Record>& records) { return add_batch(records, false); }

bool File_Manager::add_with_failures(const std::vector<File_Record>& records) { return add_batch(records, true); }

bool File_Manager::add_batch(const std::vector<File_Record>& records, bool with_failure)
{
    std::lock_guard lock(mutex_);
    CHECK_DB(return false);
    Tally added;
    std::vector<std::int64_t> failed;
    const bool ok = in_transaction([&] {
        failed.clear();
        for (const auto& r : records) {
            if (!add_i(r, with_failure)) return false;
            added.take(r);
            if (with_failure && r.status == File_Status::FAIL) failed.push_back(db_->getLastInsertRowid());
        }
        return true;
    });
    if (!ok) return false;
    has_cache_.clear();
    count_added(added);
    end_older_failures(failed);
    return true;
}

void File_Manager::end_older_failures(std::int64_t id) { end_older_failures(std::vector<std::int64_t>{id}); }

void File_Manager::end_older_failures(const std::vector<std::int64_t>& ids)
{
    // The rows in play hold every failed one: with none, nothing to end until a row fails.
    static constexpr const char* ANY = "SELECT EXISTS (SELECT 1 FROM file WHERE " IN_PLAY "status='FAIL');";
    static constexpr const char* OF_ITEM = FAILED_OF_ITEM " AND id<:id;";
    static constexpr const char* BELOW = FAILED_BELOW " AND id<:id;";
    if (ids.empty() || no_failed_rows_) return;
    std::vector<std::int64_t> ended;
    try {
        {
            auto any = statement(ANY);
            if (!any->executeStep()) return;
            no_failed_rows_ = any->getColumn(0).getInt() == 0;
            if (no_failed_rows_) return;
        }
        for (const auto id : ids) {
            File_Record row;
            if (!get(id, row) || row.status == File_Status::PENDING || row.status == File_Status::START) continue;
            const std::string item = row_item(row.src);
            // A finished removal took what lay below it along.
            const bool below = row.status == File_Status::FINISH && row.info.type == libquarn::Gen_Type::remove;
            for (const char* sql : {OF_ITEM, below ? BELOW : nullptr}) {
                if (sql == nullptr) continue;
                auto older = statement(sql);
                older->bind(":id", static_cast<int64_t>(id));
                bind_item(*older, sql == OF_ITEM, item);
                while (older->executeStep()) ended.push_back(older->getColumn(0).getInt64());
            }
        }
    } catch (const SQLite::Exception& e) {
        log_exception(e);
        return;
    }
    for (const auto id : ended)
        if (!remove(id)) {
            LOGE << "Failed to drop the failed row " << id << " of an item sent or gone since";
        }
}

std::string File_Manager::row_item(std::string src)
{
    while (!src.empty() && src.back() == '/') src.pop_back();
    return src;
}

void File_Manager::bind_item(SQLite::Statement& stmt, bool itself, const std::string& item)
{
    if (itself) {
        stmt.bind(":item", item);
        return;
    }
    stmt.bind(":below", item + "/");
    stmt.bind(":above", item + "0");
}

bool File_Manager::each_failed_at_or_below(const std::string& path, std::int32_t batch,
                                           const std::function<bool(File_Record&)>& take)
{
    // The ids of the rows first, from the index alone; then the rows, `batch` at a time, without the
    // lock between batches.
    std::vector<std::int64_t> ids;
    {
        std::lock_guard lock(mutex_);
        CHECK_DB(return false);
        const std::string item = row_item(path);
        static constexpr std::pair<const char*, bool> READS[] = {{FAILED_OF_ITEM ";", true}, {FAILED_BELOW ";", false}};
        for (const auto& [sql, itself] : READS) {
            try {
                auto stmt = statement(sql);
                bind_item(*stmt, itself, item);
                while (stmt->executeStep()) ids.push_back(stmt->getColumn(0).getInt64());
            } catch (const SQLite::Exception& e) {
                log_exception(e, sql);
                return false;
            }
        }
    }
    std::sort(ids.begin(), ids.end());
    for (std::size_t from = 0; from < ids.size(); from += static_cast<std::size_t>(batch)) {
        std::vector<File_Record> rows;
        const std::size_t to = std::min(ids.size(), from + static_cast<std::size_t>(batch));
        {
            std::lock_guard lock(mutex_);
            for (std::size_t i = from; i < to; ++i) {
                File_Record row;
                // Gone or changed meanwhile: no longer one of them.
                if (get(ids[i], row) && row.status == File_Status::FAIL) rows.push_back(std::move(row));
            }
        }
        for (auto& r : rows)
            if (!take(r)) return true;
    }
    return true;
}

void File_Manager::Tally::take(libquarn::Gen_Type type, bool finished_row, std::int64_t row_size, std::int64_t current)
{
    if (counts(type)) {
        ++rows;
        size += row_size;
        if (finished_row) ++finished;
    }
    if (sized(type)) {
        sized_size += row_size;
        sized_current += current;
    }
}

void File_Manager::count_added(const Tally& added)
{
    adjust(total_files_, added.rows);
    adjust(all_total_files_, added.rows);
    adjust(finish_files_, added.finished);
    adjust(all_finish_files_, added.finished);
    adjust(total_size_, added.size);
    adjust(all_total_size_, added.size);
    adjust_sums(added.sized_size, added.sized_current);
}

bool File_Manager::in_transaction(const std::function<bool()>& body)
{
    // Inside an open transaction (a Batch) the body gets a savepoint, so that it is still all or nothing.
    const bool nested = in_transaction_now();
    const char* rollback = nested ? "ROLLBACK TO batch; RELEASE batch;" : "ROLLBACK;";
    bool ok = false;
    try {
        db_->exec(nested ? "SAVEPOINT batch;" : "BEGIN;");
        ok = body();
        db_->exec(ok ? (nested ? "RELEASE batch;" : "COMMIT;") : rollback);
    } catch (const SQLite::Exception& e) {
        log_exception(e);
        try {
            db_->exec(rollback);
        } catch (const SQLite::Exception&) {
        }
        return false;
    }
    return ok;
}

bool File_Manager::update_i(std::int64_t id, File_Status status)
{
    CHECK_DB(return false);
    const char* sql = status == File_Status::FINISH  ? UPDATE_FINISH
                      : status == File_Status::START ? UPDATE_START
                                                     : UPDATE_STATUS;
    if (status == File_Status::FAIL) no_failed_rows_ = false;
    try {
        auto stmt = statement(sql);
        stmt->bind(":status", file_status_to_string(status));
        if (sql != UPDATE_STATUS) stmt->bind(":failureReason", "no_failure");
        stmt->bind(":id", static_cast<int64_t>(id));
        stmt->exec();
    } catch (const SQLite::Exception& e) {
        log_exception(e, sql);
        return false;
    }
    return true;
}

bool File_Manager::set_status(std::int64_t id, File_Status status)
{
    if (status == File_Status::FINISH) {
        LOGE << "Invalid update " << id << " to " << file_status_to_string(status);
        return false;
    }
    std::lock_guard lock(mutex_);
    Row_State before;
    const bool known = row_state(id, before);
    if (!update_i(id, status)) return false;
    has_cache_.clear();
    // A finished row set back (restarted, stopped) is no longer finished.
    if (known && before.status == File_Status::FINISH) count_finished(before, -1);
    return true;
}

bool File_Manager::set_finish(const File_Record& record)
{
    std::lock_guard lock(mutex_);
    Row_State before;
    const bool known = row_state(record.id, before);
    if (!update_i(record.id, File_Status::FINISH)) return false;
    has_cache_.clear();
    // A row already finished is not counted twice; the stored row says what it is.
    if (known && before.status != File_Status::FINISH) count_finished(before, 1);
    progress_changed(known, before, before.size);
    end_older_failures(record.id);
    return true;
}

bool File_Manager::set_finish(const std::vector<File_Record>& records)
{
    std::lock_guard lock(mutex_);
    CHECK_DB(return false);
    // Each row as it stood before its own update: a row named twice is finished the second time.
    std::vector<std::pair<bool, Row_State>> before;
    const bool ok = in_transaction([&] {
        for (const auto& r : records) {
            auto& [known, row] = before.emplace_back();
            known = row_state(r.id, row);
            if (!update_i(r.id, File_Status::FINISH)) return false;
        }
        return true;
    });
    if (!ok) return false;
    has_cache_.clear();
    for (const auto& [known, row] : before) {
        if (known && row.status != File_Status::FINISH) count_finished(row, 1);
        progress_changed(known, row, row.size);
    }
    std::vector<std::int64_t> ids;
    ids.reserve(records.size());
    for (const auto& r : records) ids.push_back(r.id);
    end_older_failures(ids);
    return true;
}

bool File_Manager::update(const std::set<File_Status>& from, File_Status to)
{
    if (to == File_Status::START || to == File_Status::FINISH) {
        LOGW << "Warning: update multi status to " << file_status_to_string(to)
             << ", will not update startTime/finishTime";
    }
    const auto names = status_names(from);
    const std::string sql =
        "UPDATE file SET status=? WHERE archive=FALSE AND status IN " + placeholders(names.size()) + ";";
    std::lock_guard lock(mutex_);
    if (to == File_Status::FAIL) no_failed_rows_ = false;
    CHECK_DB(return false);
    try {
        auto stmt = statement(sql);
        int position = 1;
        stmt->bind(position++, file_status_to_string(to));
        bind_texts(*stmt, position, names);
        stmt->exec();
        has_cache_.clear();
    } catch (const SQLite::Exception& e) {
        log_exception(e, sql);
        return false;
    }
    reset_summary();
    return true;
}

bool File_Manager::update_row(const char* sql, std::int64_t id,
                              std::initializer_list<std::pair<const char*, std::int64_t>> values, Row_State& before,
                              bool& known)
{
    CHECK_DB(return false);
    known = row_state(id, before);
    try {
        auto stmt = statement(sql);
        for (const auto& [name, value] : values) stmt->bind(name, static_cast<int64_t>(value));
        stmt->bind(":id", static_cast<int64_t>(id));
        stmt->exec();
    } catch (const SQLite::Exception& e) {
        log_exception(e, sql);
        return false;
    }
    return true;
}

bool File_Manager::update(std::int64_t id, std::int64_t current, std::int64_t speed)
{
    std::lock_guard lock(mutex_);
    Row_State before;
    bool known = false;
    if (!update_row("UPDATE file SET current=:current,speed=:speed WHERE id=:id;", id,
                    {{":current", current}, {":speed", speed}}, before, known))
        return false;
    progress_changed(known, before, current);
    return true;
}

bool File_Manager::update_error(std::int64_t id, libquarn::Role role, libquarn::Failure_Code reason,
                                std::int64_t code, const std::string& errmsg)
{
    return store_failure(id, role, libquarn::failure_name(reason), code, errmsg);
}

bool File_Manager::pass_over(std::int64_t id, const std::string& errmsg)
{
    return store_failure(id, libquarn::Role::source, PASSED_OVER_REASON, 0, errmsg);
}

bool File_Manager::store_failure(std::int64_t id, libquarn::Role role, const std::string& reason, std::int64_t code,
                                 const std::string& errmsg)
{
    static constexpr const char* SQL =
        "UPDATE file SET status=:status, role=:role, failureReason=:failureReason, failureCode=:failureCode, "
        "errmsg=:errmsg WHERE id=:id;";
    std::lock_guard lock(mutex_);
    has_cache_.clear();
    no_failed_rows_ = false;
    CHECK_DB(return false);
    Row_State before;
    const bool known = row_state(id, before);
    try {
        auto stmt = statement(SQL);
        bind_failure(*stmt, role, reason, code, errmsg);
        stmt->bind(":id", static_cast<int64_t>(id));
        stmt->exec();
    } catch (const SQLite::Exception& e) {
        log_exception(e, SQL);
        return false;
    }
    // A finished row that fails (a later change of the file) is no longer finished.
    if (known && before.status == File_Status::FINISH) count_finished(before, -1);
    end_older_failures(id);
    return true;
}

bool File_Manager::set_size(std::int64_t id, std::uint64_t size)
{
    std::lock_guard lock(mutex_);
    Row_State before;
    bool known = false;
    if (!update_row("UPDATE file SET size=:size WHERE id=:id;", id, {{":size", static_cast<std::int64_t>(size)}},
                    before, known))
        return false;
    if (!known) {
        reset_summary();  // the row could not be read: its sizes are counted again
        return true;
    }
    const std::int64_t delta = static_cast<std::int64_t>(size) - before.size;
    if (counts(before.type)) {
        adjust(all_total_size_, delta);
        if (!before.archive) adjust(total_size_, delta);
    }
    if (sized(before.type) && !before.archive) adjust_sums(delta, 0);
    return true;
}

bool File_Manager::fail_repeated_paths(libquarn::Role role, libquarn::Failure_Code reason, std::int64_t code,
                                       const std::string& errmsg, std::int64_t& failed)
{
    // A path is its row's src without the trailing '/' of a folder: a file and a folder of one
    // name are one path. The sort behind the window spills to SQLite's temporary storage.
    static constexpr const char* SQL =
        "UPDATE file SET status=:status, role=:role, failureReason=:failureReason, failureCode=:failureCode, "
        "errmsg=:errmsg WHERE id IN (SELECT id FROM (SELECT id, ROW_NUMBER() OVER (PARTITION BY rtrim(src, '/') "
        "ORDER BY id) AS n FROM file WHERE status<>'FAIL' AND archive=FALSE) WHERE n>1);";
    return fail_rows(SQL, {}, role, reason, code, errmsg, failed);
}

bool File_Manager::fail_below(const std::string& path, libquarn::Role role, libquarn::Failure_Code reason,
                              std::int64_t code, const std::string& errmsg, std::int64_t& failed)
{
    static constexpr const char* SQL =
        "UPDATE file SET status=:status, role=:role, failureReason=:failureReason, failureCode=:failureCode, "
        "errmsg=:errmsg WHERE status<>'FAIL' AND archive=FALSE AND substr(src, 1, length(:prefix))=:prefix;";
    const std::string prefix = path + "/";
    return fail_rows(SQL, [&](SQLite::Statement& stmt) { stmt.bind(":prefix", prefix); }, role, reason, code, errmsg,
                     failed);
}

bool File_Manager::fail_unread(File_Record unread, std::int64_t& failed)
{
    if (!fail_below(unread.src, unread.role, unread.failureReason, unread.failureCode, unread.errmsg, failed))
        return false;
    if (failed > 0) return true;
    unread.status = File_Status::FAIL;
    unread.info.type = libquarn::Gen_Type::invalid;
    return add_with_failures({unread});
}

bool File_Manager::fail_rows(const char* sql, const std::function<void(SQLite::Statement&)>& bind,
                             libquarn::Role role, libquarn::Failure_Code reason, std::int64_t code,
                             const std::string& errmsg, std::int64_t& failed)
{
    failed = 0;
    std::lock_guard lock(mutex_);
    no_failed_rows_ = false;
    CHECK_DB(return false);
    try {
        auto stmt = statement(sql);
        bind_failure(*stmt, role, reason, code, errmsg);
        if (bind) bind(*stmt);
        failed = stmt->exec();
    } catch (const SQLite::Exception& e) {
        log_exception(e, sql);
        return false;
    }
    if (failed > 0) {
        has_cache_.clear();
        reset_summary();
    }
    return true;
}

bool File_Manager::remove(std::int64_t id)
{
    static constexpr const char* SQL = "DELETE FROM file WHERE id=:id;";
    std::lock_guard lock(mutex_);
    File_Record record;
    if (!get(id, record)) return false;
    CHECK_DB(return false);
    try {
        auto stmt = statement(SQL);
        stmt->bind(":id", static_cast<int64_t>(id));
        stmt->exec();
        has_cache_.clear();
    } catch (const SQLite::Exception& e) {
        log_exception(e, SQL);
        return false;
    }
    if (counts(record)) {
        const auto size = static_cast<std::int64_t>(record.info.entry.size);
        adjust(all_total_files_, -1);
        adjust(all_total_size_, -size);
        if (!record.archive) {
            adjust(total_files_, -1);
            adjust(total_size_, -size);
        }
        if (record.status == File_Status::FINISH) {
            adjust(all_finish_files_, -1);
            if (!record.archive) adjust(finish_files_, -1);
        }
    }
    if (!record.archive && sized(record.info.type))
        adjust_sums(-static_cast<std::int64_t>(record.info.entry.size), -record.current);
    return true;
}

bool File_Manager::clear()
{
    static constexpr const char* SQL = "DELETE FROM file;";
    std::lock_guard lock(mutex_);
    CHECK_DB(return false);
    try {
        db_->exec(SQL);
    } catch (const SQLite::Exception& e) {
        log_exception(e, SQL);
        return false;
    }
    total_files_ = finish_files_ = total_size_ = 0;
    all_total_files_ = all_finish_files_ = all_total_size_ = 0;
    sized_total_ = sized_current_ = 0;
    has_cache_.clear();
    return true;
}

bool File_Manager::clear(const std::vector<std::string>& kept, const std::vector<std::int64_t>& kept_rows)
{
    if (kept.empty() && kept_rows.empty()) return clear();
    // The rows between two kept ones, range by range, but those below a kept folder.
    std::string sql = "DELETE FROM file WHERE id>?1 AND id<?2";
    for (std::size_t i = 3; i < kept.size() + 3; ++i)
        sql += " AND substr(src, 1, length(?" + std::to_string(i) + ")) <> ?" + std::to_string(i);
    std::vector<std::int64_t> bounds{0};
    bounds.insert(bounds.end(), kept_rows.begin(), kept_rows.end());
    std::sort(bounds.begin(), bounds.end());
    bounds.push_back(std::numeric_limits<std::int64_t>::max());
    std::lock_guard lock(mutex_);
    CHECK_DB(return false);
    const bool ok = in_transaction([&] {
        try {
            SQLite::Statement stmt(*db_, sql);
            for (std::size_t i = 0; i < kept.size(); ++i) stmt.bind(static_cast<int>(i + 3), kept[i]);
            for (std::size_t i = 1; i < bounds.size(); ++i) {
                if (bounds[i] == bounds[i - 1]) continue;
                stmt.bind(1, static_cast<int64_t>(bounds[i - 1]));
                stmt.bind(2, static_cast<int64_t>(bounds[i]));
                stmt.exec();
                stmt.reset();
            }
        } catch (const SQLite::Exception& e) {
            log_exception(e, sql);
            return false;
        }
        return true;
    });
    has_cache_.clear();
    reset_summary();
    return ok;
}

bool File_Manager::folder_identities(std::vector<Folder_Identity>& out)
{
    static constexpr const char* SQL =
        "SELECT path, file_system, inode, birth, name FROM folder_identity ORDER BY path;";
    out.clear();
    std::lock_guard lock(mutex_);
    CHECK_DB(return false);
    try {
        auto stmt = statement(SQL);
        while (stmt->executeStep()) {
            Folder_Identity& id = out.emplace_back();
            id.path = stmt->getColumn(0).getString();
            id.file_system = static_cast<std::uint64_t>(stmt->getColumn(1).getInt64());
            if (!stmt->getColumn(2).isNull()) id.inode = static_cast<std::uint64_t>(stmt->getColumn(2).getInt64());
            if (!stmt->getColumn(3).isNull()) id.birth = stmt->getColumn(3).getInt64();
            id.name = stmt->getColumn(4).isNull() ? std::string() : stmt->getColumn(4).getString();
        }
    } catch (const SQLite::Exception& e) {
        log_exception(e, SQL);
        out.clear();
        return false;
    }
    return true;
}

bool File_Manager::set_folder_identities(const std::vector<Folder_Identity>& identities)
{
    static constexpr const char* INSERT =
        "INSERT INTO folder_identity(path, file_system, inode, birth, name) VALUES (?1, ?2, ?3, ?4, ?5);";
    std::lock_guard lock(mutex_);
    CHECK_DB(return false);
    return in_transaction([&] {
        try {
            db_->exec("DELETE FROM folder_identity;");
            for (const auto& id : identities) {
                auto stmt = statement(INSERT);
                stmt->bind(1, id.path);
                stmt->bind(2, static_cast<std::int64_t>(id.file_system));
                if (id.inode)
                    stmt->bind(3, static_cast<std::int64_t>(*id.inode));
                else
                    stmt->bind(3);
                if (id.birth)
                    stmt->bind(4, *id.birth);
                else
                    stmt->bind(4);
                if (id.name.empty())
                    stmt->bind(5);
                else
                    stmt->bind(5, id.name);
                stmt->exec();
            }
        } catch (const SQLite::Exception& e) {
            log_exception(e, INSERT);
            return false;
        }
        return true;
    });
}

bool File_Manager::archive_finish_file()
{
    // Only the rows finished since the last time are written; the counters and sums lose what
    // these rows held, as a recount would find.
    static constexpr const char* SQL =
        "UPDATE file SET archive=TRUE WHERE status<>'PENDING' AND status=:status AND archive=FALSE "
        "RETURNING type, size, current;";
    std::lock_guard lock(mutex_);
    CHECK_DB(return false);
    Tally archived;
    try {
        auto stmt = statement(SQL);
        stmt->bind(":status", file_status_to_string(File_Status::FINISH));
        while (stmt->executeStep()) {
            archived.take(op_type_from_string(stmt->getColumn(0).getString()), true, stmt->getColumn(1).getInt64(),
                          stmt->getColumn(2).getInt64());
        }
    } catch (const SQLite::Exception& e) {
        log_exception(e, SQL);
        // The rows may be archived all the same: count again.
        reset_summary();
        return false;
    }
    adjust(total_files_, -archived.rows);
    adjust(total_size_, -archived.size);
    if (finish_files_ >= 0) finish_files_ = 0;  // no finished row is left unarchived
    adjust_sums(-archived.sized_size, -archived.sized_current);
    return true;
}

// ---- reads ----

void File_Manager::read_row(SQLite::Statement& stmt, File_Record& out)
{
    auto& e = out.info.entry;
    out.id = stmt.getColumn("id").getInt64();
    out.src = stmt.getColumn("src").getString();
    out.dst = stmt.getColumn("dst").getString();
    out.status = file_status_from_string(stmt.getColumn("status").getString());
    out.info.type = op_type_from_string(stmt.getColumn("type").getString());
    out.info.path = stmt.getColumn("source").getString();
    out.info.new_path = stmt.getColumn("target").getString();
    e.name = orvik::utf8_to_utf16(stmt.getColumn("name").getString());
    e.type = orvik::file_type_from_name(stmt.getColumn("fileType").getText(nullptr));
    e.atime.tv_sec = stmt.getColumn("atime_sec").getInt64();
    e.atime.tv_nsec = stmt.getColumn("atime_nsec").getInt();
    e.mtime.tv_sec = stmt.getColumn("mtime_sec").getInt64();
    e.mtime.tv_nsec = stmt.getColumn("mtime_nsec").getInt();
    e.ctime.tv_sec = stmt.getColumn("ctime_sec").getInt64();
    e.ctime.tv_nsec = stmt.getColumn("ctime_nsec").getInt();
    e.size = static_cast<std::uint64_t>(stmt.getColumn("size").getInt64());
    e.permissions = static_cast<std::uint32_t>(stmt.getColumn("perms").getInt64());
    e.attributes = static_cast<std::uint32_t>(stmt.getColumn("attrs").getInt64());
    out.current = stmt.getColumn("current").getInt64();
    out.speed = stmt.getColumn("speed").getInt64();
    out.startTime = stmt.getColumn("startTime").getInt64();
    out.finishTime = stmt.getColumn("finishTime").getInt64();
    out.role = libquarn::parse_direction(stmt.getColumn("role").getString());
    const std::string reason = stmt.getColumn("failureReason").getString();
    // A row passed over keeps its reason when it is set back to pending; only a failed one is passed over.
    const bool passed = reason == PASSED_OVER_REASON;
    out.passedOver = passed && out.status == File_Status::FAIL;
    out.failureReason = passed ? libquarn::Failure_Code::no_failure : libquarn::parse_failure(reason);
    out.storedFailure = passed ? libquarn::Failure_Code::no_failure : libquarn::failure_from_name(reason);
    out.failureCode = stmt.getColumn("failureCode").getInt64();
    out.errmsg = stmt.getColumn("errmsg").getString();
    out.archive = stmt.getColumn("archive").getInt() != 0;
}

bool File_Manager::select_rows(const std::string& sql, const std::function<void(SQLite::Statement&)>& bind,
                               std::vector<File_Record>& out)
{
    out.clear();
    std::lock_guard lock(mutex_);
    CHECK_DB(return false);
    try {
        auto stmt = statement(sql);
        bind(*stmt);
        while (stmt->executeStep()) read_row(*stmt, out.emplace_back());
    } catch (const SQLite::Exception& e) {
        log_exception(e, sql);
        return false;
    }
    return true;
}

bool File_Manager::get(std::int32_t limit, std::vector<File_Record>& out)
{
    // The status is written out, so that the index of the pending rows can serve the query.
    const std::string sql = std::string(SELECT_ROW) + " WHERE status='PENDING' ORDER BY id ASC LIMIT ?;";
    return select_rows(sql, [&](SQLite::Statement& stmt) { stmt.bind(1, limit); }, out);
}

bool File_Manager::get(std::int64_t after_id, std::int32_t limit, std::vector<File_Record>& out)
{
    const std::string sql =
        std::string(SELECT_ROW) + " WHERE id>? AND status='PENDING' ORDER BY id ASC LIMIT ?;";
    return select_rows(
        sql,
        [&](SQLite::Statement& stmt) {
            stmt.bind(1, static_cast<int64_t>(after_id));
            stmt.bind(2, limit);
        },
        out);
}

bool File_Manager::rows(std::int64_t after_id, std::int32_t limit, std::optional<File_Status> status,
                        std::vector<File_Record>& out)
{
    const std::string sql = std::string(SELECT_ROW) + " WHERE id>?" + (status ? " AND " + status_is(*status) : "") +
                            " ORDER BY id ASC LIMIT ?;";
    return select_rows(
        sql,
        [&](SQLite::Statement& stmt) {
            stmt.bind(1, static_cast<int64_t>(after_id));
            stmt.bind(2, limit);
        },
        out);
}

bool File_Manager::each_row(std::optional<File_Status> status, std::int32_t batch,
                            const std::function<bool(File_Record&)>& take)
{
    std::vector<File_Record> rows;
    for (std::int64_t after = 0;;) {
        if (!this->rows(after, batch, status, rows)) return false;
        if (rows.empty()) return true;
        after = rows.back().id;
        for (auto& r : rows)
            if (!take(r)) return true;
    }
}

bool File_Manager::rows_of(const std::string& src, std::vector<File_Record>& out)
{
    const std::string sql = std::string(SELECT_ROW) + " WHERE src=? ORDER BY id ASC;";
    return select_rows(sql, [&](SQLite::Statement& stmt) { stmt.bind(1, src); }, out);
}

bool File_Manager::get(std::int64_t id, File_Record& out)
{
    const std::string sql = std::string(SELECT_ROW) + " WHERE id=?;";
    std::lock_guard lock(mutex_);
    CHECK_DB(return false);
    try {
        auto stmt = statement(sql);
        stmt->bind(1, static_cast<int64_t>(id));
        if (!stmt->executeStep()) return false;
        File_Record row;
        read_row(*stmt, row);
        out = std::move(row);
    } catch (const SQLite::Exception& e) {
        log_exception(e, sql);
        return false;
    }
    return true;
}

bool File_Manager::list(const std::set<File_Status>& statuses, std::int64_t limit, std::int64_t offset,
                        std::vector<File_Record>& out)
{
    std::vector<std::string> rank0_names;
    const std::string sql = std::string(SELECT_ROW) + page_condition(status_names(statuses), rank0_names) +
                            " ORDER BY " PAGE_RANK " DESC, id DESC LIMIT ? OFFSET ?;";
    return select_rows(
        sql,
        [&](SQLite::Statement& stmt) {
            int position = 1;
            bind_texts(stmt, position, rank0_names);
            stmt.bind(position++, static_cast<int64_t>(limit));
            stmt.bind(position++, static_cast<int64_t>(offset));
        },
        out);
}

std::int64_t File_Manager::count(const std::set<File_Status>& statuses)
{
    std::vector<std::string> rank0_names;
    const std::string sql = "SELECT count(*) FROM file" + page_condition(status_names(statuses), rank0_names) + ";";
    std::lock_guard lock(mutex_);
    CHECK_DB(return 0);
    try {
        auto stmt = statement(sql);
        int position = 1;
        bind_texts(*stmt, position, rank0_names);
        if (!stmt->executeStep()) {
            LOGW << "Failed to query: " << sql;
            return 0;
        }
        return stmt->getColumn(0).getInt64();
    } catch (const SQLite::Exception& e) {
        log_exception(e, sql);
        return 0;
    }
}

bool File_Manager::last_id(std::int64_t& out)
{
    static constexpr const char* sql = "SELECT COALESCE(MAX(id), 0) FROM file;";
    std::lock_guard lock(mutex_);
    CHECK_DB(return false);
    try {
        auto stmt = statement(sql);
        if (!stmt->executeStep()) return false;
        out = stmt->getColumn(0).getInt64();
        return true;
    } catch (const SQLite::Exception& e) {
        log_exception(e, sql);
        return false;
    }
}

bool File_Manager::has(const std::set<File_Status>& statuses)
{
    std::lock_guard lock(mutex_);
    const std::int32_t key = status_mask(statuses);
    if (auto it = has_cache_.find(key); it != has_cache_.end()) return it->second;
    // Pending rows are looked for in their own index, the other statuses but FINISH in that of the
    // rows in play; with FINISH (archived rows are in no index) the table is read until a row matches.
    auto names = status_names(statuses);
    std::vector<std::string> parts;
    // A row passed over is no failure.
    if (const auto failed = std::find(names.begin(), names.end(), file_status_to_string(File_Status::FAIL));
        failed != names.end()) {
        names.erase(failed);
        parts.push_back(std::string("EXISTS (SELECT 1 FROM file WHERE " IN_PLAY "status='FAIL' AND failureReason<>'") +
                        PASSED_OVER_REASON + "')");
    }
    if (statuses.count(File_Status::FINISH) != 0) {
        parts.push_back("EXISTS (SELECT 1 FROM file WHERE status IN " + placeholders(names.size()) + ")");
    } else {
        const auto pending = std::find(names.begin(), names.end(), file_status_to_string(File_Status::PENDING));
        if (pending != names.end()) {
            names.erase(pending);
            parts.push_back("EXISTS (SELECT 1 FROM file WHERE status='PENDING')");
        }
        if (!names.empty())
            parts.push_back("EXISTS (SELECT 1 FROM file WHERE " IN_PLAY "status IN " + placeholders(names.size()) + ")");
    }
    std::string sql = "SELECT ";
    for (const auto& part : parts) sql += part + " OR ";
    sql += "0;";
    return exists(key, sql, names);
}

bool File_Manager::has_failures() { return has({File_Status::FAIL}); }

bool File_Manager::exists(std::int32_t key, const std::string& sql, const std::vector<std::string>& values)
{
    CHECK_DB(return false);
    try {
        auto stmt = statement(sql);
        int position = 1;
        bind_texts(*stmt, position, values);
        const bool found = stmt->executeStep() && stmt->getColumn(0).getInt() != 0;
        has_cache_[key] = found;
        return found;
    } catch (const SQLite::Exception& e) {
        log_exception(e, sql);
        return false;
    }
}

void File_Manager::summary(bool include_archived, std::int64_t& files, std::int64_t& size)
{
    files = 0;
    size = 0;
    std::lock_guard lock(mutex_);
    std::int64_t& files_counter = include_archived ? all_total_files_ : total_files_;
    std::int64_t& size_counter = include_archived ? all_total_size_ : total_size_;
    if (files_counter >= 0 && size_counter >= 0) {
        files = files_counter;
        size = size_counter;
        return;
    }
    const std::string sql = std::string("SELECT count(*), SUM(size) FROM file WHERE ") +
                            (include_archived ? "" : "archive=FALSE AND ") + "type IN (?,?,?,?);";
    CHECK_DB(return);
    try {
        auto stmt = statement(sql);
        int position = 1;
        bind_texts(*stmt, position, {"create_file", "update_file", "symbolic_link", "remove"});
        if (stmt->executeStep()) {
            files = stmt->getColumn(0).getInt64();
            size = stmt->getColumn(1).isNull() ? 0 : stmt->getColumn(1).getInt64();
            files_counter = files;
            size_counter = size;
        }
    } catch (const SQLite::Exception& e) {
        log_exception(e, sql);
        files = 0;
        size = 0;
    }
}

std::int64_t File_Manager::finish_files(bool include_archived)
{
    std::lock_guard lock(mutex_);
    std::int64_t& counter = include_archived ? all_finish_files_ : finish_files_;
    if (counter >= 0) return counter;
    const std::string sql = std::string("SELECT count(*) FROM file WHERE ") +
                            (include_archived ? "" : "archive=FALSE AND ") + "status=? AND type IN (?,?,?,?);";
    CHECK_DB(return 0);
    try {
        auto stmt = statement(sql);
        int position = 1;
        stmt->bind(position++, file_status_to_string(File_Status::FINISH));
        bind_texts(*stmt, position, {"create_file", "update_file", "symbolic_link", "remove"});
        if (!stmt->executeStep()) return 0;
        counter = stmt->getColumn(0).getInt64();
        return counter;
    } catch (const SQLite::Exception& e) {
        log_exception(e, sql);
        return 0;
    }
}

// The sum kept in `kept` while it is known; else counted over the table and kept from then on.
std::int64_t File_Manager::sum_query(const char* sql, std::optional<std::int64_t>& kept)
{
    std::lock_guard lock(mutex_);
    CHECK_DB(return 0);
    if (kept) return *kept;
    try {
        auto stmt = statement(sql);
        int position = 1;
        bind_texts(*stmt, position, SIZED_TYPES);
        kept = !stmt->executeStep() || stmt->getColumn(0).isNull() ? 0 : stmt->getColumn(0).getInt64();
        return *kept;
    } catch (const SQLite::Exception& e) {
        log_exception(e, sql);
        return 0;
    }
}

std::int64_t File_Manager::total_size()
{
    return sum_query("SELECT sum(size) FROM file WHERE archive=FALSE AND type IN (?,?,?);", sized_total_);
}

std::int64_t File_Manager::current_size()
{
    return sum_query("SELECT sum(current) FROM file WHERE archive=FALSE AND type IN (?,?,?);", sized_current_);
}

void File_Manager::reset_summary()
{
    std::lock_guard lock(mutex_);
    total_files_ = finish_files_ = total_size_ = -1;
    all_total_files_ = all_finish_files_ = all_total_size_ = -1;
    forget_sums();
    std::int64_t files = 0, size = 0;
    summary(false, files, size);
    summary(true, files, size);
    // Each count keeps itself once known; one that fails stays unknown for the next question.
    finish_files(false);
    finish_files(true);
}
