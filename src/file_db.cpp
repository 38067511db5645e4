/*
 * Keeps one open File_Manager per instance id, each over its own database file, and forwards
 * requests to it under one recursive mutex. The reads and remove_file go through
 * existing_file_manager, which tells an instance without a database from one whose database fails
 * to open; update_status goes through get_file_manager, which creates the file. Exceptions in
 * these calls are logged and become a failure result. A manager stays cached until
 * remove_file_manager closes it and deletes its files. The page arithmetic stands apart and gets
 * its row count from get_paginator.
 */
#include "file_db.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>

#include "global_config.h"
#include "orvik/log.h"
#include "orvik/text.h"

namespace {

constexpr const char* COMPONENT = "src/file_db";

std::filesystem::path fs_path(const std::u16string& path) { return std::filesystem::path(orvik::utf16_to_utf8(path)); }

}  // namespace

// The failing statement is pasted in as written, so a `return false` given here leaves the calling
// method. The do/while wrapper makes the macro one statement, so it can stand under the unbraced
// `if` in get_paginator.
#define CHECK_MANAGER(fm, on_fail)                                           \
    do {                                                                     \
        if (!(fm)) {                                                         \
            ORVIK_CHECK_FAILED(COMPONENT, " file_manager.get() is NULL!");   \
            on_fail;                                                         \
        }                                                                    \
    } while (0)

// An asked page past the end is drawn back to the last one. For n=45, p=5, k=20 there are 3 pages,
// so page is 3 and covers items 41 to 45, counted from 1, with nextPage 3 and previousPage 2. For
// n=0, p=1 the page, its bounds and its neighbours are all 0.
bool Paginator_Info::compute(std::int64_t n, std::int64_t p, std::int64_t k)
{
    // Refused before a field is written, so a false result leaves the earlier values in place; k=0
    // would divide by zero below.
    if (n < 0 || k < 1) return false;
    items = n;
    firstPage = n > 0 ? 1 : 0;
    itemsPerPage = k;
    pages = n / k + (n % k != 0 ? 1 : 0);
    lastPage = pages;
    page = std::min(pages, p);
    // No product or sum here can overflow: (page - 1) * k lies below n, and the asked page is only
    // compared, never incremented past the last page.
    if (page > 0) {
        const std::int64_t before = (page - 1) * k;
        beginIndex = before + 1;
        endIndex = before + std::min(k, n - before);
    } else {
        beginIndex = 0;
        endIndex = 0;
    }
    nextPage = p < pages ? p + 1 : pages;
    previousPage = std::max(firstPage, page - 1);
    return true;
}

File_DB& File_DB::instance()
{
    // The settings are callbacks, so the configuration is asked at each use: the folder whenever a
    // path is built, the timeout when a manager is created. A manager already open keeps the
    // timeout it was given.
    static File_DB db(Settings{[] { return Global_Config::instance().get_user_db_dir(); },
                               [] { return static_cast<int>(Global_Config::instance().get_db_busy_timeout()); }});
    return db;
}

File_DB::File_DB(Settings settings) : settings_(std::move(settings)) {}

std::u16string File_DB::db_path(std::int32_t id) const
{
    std::u16string path = settings_.user_db_dir ? settings_.user_db_dir() : std::u16string();
    // "/data" and "/data/" both give "/data/7.db" for id 7; an empty folder gets no separator and
    // leaves the relative name "7.db".
    if (!path.empty() && path.back() != u'/' && path.back() != u'\\') path.push_back(u'/');
    const std::string name = std::to_string(id) + ".db";
    path.append(name.begin(), name.end());
    return path;
}

std::shared_ptr<File_Manager> File_DB::get_file_manager(std::int32_t id)
{
    std::lock_guard lock(mutex_);
    try {
        if (auto it = file_managers_.find(id); it != file_managers_.end()) return it->second;
        const int busy = settings_.busy_timeout_ms ? settings_.busy_timeout_ms() : 3000;
        auto fm = std::make_shared<File_Manager>(orvik::utf16_to_utf8(db_path(id)), busy);
        // A manager enters the map only once it is open, so a failed open is tried afresh at the
        // next request.
        if (!fm->open()) return {};
        file_managers_.emplace(id, fm);
        return fm;
    } catch (const std::exception& e) {
        LOGE << "Exception catch: " << e.what();
        return {};
    }
}

// The caller must hold mutex_, since the map is read here without locking. An empty result has two
// meanings: with `missing` set there is no database and the caller gives its empty answer; with
// `missing` false the open failed.
std::shared_ptr<File_Manager> File_DB::existing_file_manager(std::int32_t id, bool& missing)
{
    missing = false;
    if (auto it = file_managers_.find(id); it != file_managers_.end()) return it->second;
    std::error_code ec;
    // Opening would create the file, so its existence is tested first. With an error_code a failed
    // test answers false instead of throwing, and so counts as missing.
    if (!std::filesystem::exists(fs_path(db_path(id)), ec)) {
        missing = true;
        return {};
    }
    // Locks mutex_ a second time on this thread, which only a recursive mutex allows.
    return get_file_manager(id);
}

// False stands alike for no database, no such row and a failure; `out` is written only once the
// row has been read.
bool File_DB::get_file(std::int32_t id, std::int64_t file_id, File_Record& out)
{
    std::lock_guard lock(mutex_);
    try {
        bool missing = false;
        auto fm = existing_file_manager(id, missing);
        if (missing) return false;
        CHECK_MANAGER(fm, return false);
        return fm->get(file_id, out);
    } catch (const std::exception& e) {
        LOGE << "Exception catch: " << e.what();
        return false;
    }
}

bool File_DB::list_files(std::int32_t id, const std::set<File_Status>& statuses, std::int64_t limit,
                         std::int64_t offset, std::vector<File_Record>& out)
{
    std::lock_guard lock(mutex_);
    // Cleared up front because an instance without a database returns true below, and must not
    // hand back the caller's old rows.
    out.clear();
    try {
        bool missing = false;
        auto fm = existing_file_manager(id, missing);
        if (missing) return true;
        CHECK_MANAGER(fm, return false);
        return fm->list(statuses, limit, offset, out);
    } catch (const std::exception& e) {
        LOGE << "Exception catch: " << e.what();
        return false;
    }
}

// False is also the answer on a failure, so it does not prove that no such row exists.
bool File_DB::has(std::int32_t id, const std::set<File_Status>& statuses)
{
    std::lock_guard lock(mutex_);
    try {
        bool missing = false;
        auto fm = existing_file_manager(id, missing);
        if (missing) return false;
        CHECK_MANAGER(fm, return false);
        return fm->has(statuses);
    } catch (const std::exception& e) {
        LOGE << "Exception catch: " << e.what();
        return false;
    }
}

bool File_DB::get_paginator(std::int32_t id, const std::set<File_Status>& statuses, std::int64_t page,
                            std::int64_t items_per_page, Paginator_Info& out)
{
    std::lock_guard lock(mutex_);
    try {
        bool missing = false;
        auto fm = existing_file_manager(id, missing);
        // Without a database fm is rightly empty, so the check is skipped and the page is computed
        // for 0 items.
        if (!missing) CHECK_MANAGER(fm, return false);
        const std::int64_t n = missing ? 0 : fm->count(statuses);
        return out.compute(n, page, items_per_page);
    } catch (const std::exception& e) {
        LOGE << "Exception catch: " << e.what();
        return false;
    }
}

bool File_DB::get_summary(std::int32_t id, bool include_archived, std::int64_t& files, std::int64_t& size,
                          std::int64_t& finished)
{
    std::lock_guard lock(mutex_);
    files = size = finished = 0;
    try {
        bool missing = false;
        auto fm = existing_file_manager(id, missing);
        if (missing) return true;
        CHECK_MANAGER(fm, return false);
        fm->summary(include_archived, files, size);
        finished = fm->finish_files(include_archived);
        return true;
    } catch (const std::exception& e) {
        LOGE << "Exception catch: " << e.what();
        return false;
    }
}

bool File_DB::remove_file(std::int32_t id, std::int64_t file_id)
{
    std::lock_guard lock(mutex_);
    try {
        bool missing = false;
        auto fm = existing_file_manager(id, missing);
        if (missing) return false;
        CHECK_MANAGER(fm, return false);
        return fm->remove(file_id);
    } catch (const std::exception& e) {
        LOGE << "Exception catch: " << e.what();
        return false;
    }
}

// An instance without a database gets one here. Archived rows keep their status, and start and
// finish times are not touched.
bool File_DB::update_status(std::int32_t id, const std::set<File_Status>& from, File_Status to)
{
    std::lock_guard lock(mutex_);
    try {
        auto fm = get_file_manager(id);
        CHECK_MANAGER(fm, return false);
        return fm->update(from, to);
    } catch (const std::exception& e) {
        LOGE << "Exception catch: " << e.what();
        return false;
    }
}

// Holds mutex_ throughout, so no other request can reopen this id between the close and the
// deletion.
void File_DB::remove_file_manager(std::int32_t id)
{
    std::lock_guard lock(mutex_);
    if (auto it = file_managers_.find(id); it != file_managers_.end()) {
        // Others may still hold the shared pointer, so erasing the map entry alone would not end
        // the connection; close() drops it before the files go.
        it->second->close();
        file_managers_.erase(it);
    }
    // The journal files go with the database, so a stale journal never meets a new database of this id.
    const std::u16string db = db_path(id);
    for (const char16_t* suffix : {u"", u"-wal", u"-shm"}) {
        const std::filesystem::path path = fs_path(db + suffix);
        std::error_code ec;
        // An absent file is normal, as the journals need not exist. Other errors are logged and
        // the loop goes on to the remaining files.
        if (!std::filesystem::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory) {
            LOGE << "Failed to remove: " << orvik::quoted(path.string()) << ", ec.value=" << ec.value()
                 << ", ec.message=" << ec.message();
        }
    }
}
