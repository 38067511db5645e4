/*
 * Walks the database folder tree once in the background and picks files to delete by name and age.
 * start() launches a detached thread, where run() resolves the folder and fixes the current time,
 * and process_dir() descends with both. The thread calls static functions and touches no member,
 * so the cleaner may be destroyed while the pass is running.
 */
#include "file_db_cleaner.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "crash_handler.h"
#include "global_config.h"
#include "orvik/directory.h"
#include "orvik/log.h"
#include "orvik/text.h"

namespace {

std::u16string join(const std::u16string& folder, const std::u16string& name)
{
    std::u16string path = folder;
    if (!path.empty() && path.back() != u'/' && path.back() != u'\\') path.push_back(u'/');
    return path + name;
}

// The instance id of a database file name: "<signed decimal>.db" exactly.
bool instance_id_of(const std::u16string& name, std::int64_t& id)
{
    const std::u16string ext = u".db";
    // The size test turns away a bare ".db", and the ending test a journal such as "12.db-wal".
    if (name.size() <= ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0) return false;
    const std::string stem = orvik::utf16_to_utf8(name.substr(0, name.size() - ext.size()));
    if (stem.empty()) return false;
    try {
        std::size_t used = 0;
        id = std::stoll(stem, &used, 10);
        // The parse stops at the first character that does not fit, so "12a.db" uses 2 of 3
        // characters and is refused. A stem without a number, or with one out of range, throws
        // instead.
        return used == stem.size();
    } catch (const std::exception&) {
        return false;
    }
}

void remove_logged(const std::u16string& path)
{
    std::error_code ec;
    const std::string utf8 = orvik::utf16_to_utf8(path);
    if (std::filesystem::remove(std::filesystem::path(utf8), ec)) {
        LOGD << "Remove: " << utf8;
    }
}

}  // namespace

File_DB_Cleaner::File_DB_Cleaner(std::function<std::u16string()> db_dir) : db_dir_(std::move(db_dir))
{
    if (!db_dir_) db_dir_ = [] { return Global_Config::instance().get_db_dir(); };
}

void File_DB_Cleaner::start(const std::set<std::int64_t>& instance_ids)
{
    std::lock_guard lock(mutex_);
    if (started_) return;
    instance_ids_ = instance_ids;
    // The thread owns copies of what it reads, so it never outlives its data.
    std::thread([db_dir = db_dir_, ids = instance_ids_] {
        prepare_thread_for_crash_handler();
        run(db_dir, ids);
    }).detach();
    // Set only after the thread exists: if creating it throws, a later start() can try again. It
    // tells that the pass was launched, not that it has ended.
    started_ = true;
}

bool File_DB_Cleaner::started() const
{
    std::lock_guard lock(mutex_);
    return started_;
}

void File_DB_Cleaner::run(const std::function<std::u16string()>& db_dir, const std::set<std::int64_t>& instance_ids)
{
    const std::u16string folder = db_dir ? db_dir() : std::u16string();
    if (folder.empty()) {
        LOGE << "Invalid db dir";
        return;
    }
    // Taken once, so the whole pass measures age against one moment, on the same epoch as the
    // files' mtime.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    process_dir(folder, instance_ids, now);
}

void File_DB_Cleaner::process_dir(const std::u16string& folder, const std::set<std::int64_t>& instance_ids,
                                  std::int64_t now)
{
    for (orvik::Directory_Iterator it(folder), end; !(it == end); ++it) {
        const orvik::File_Info& entry = *it;
        const std::u16string path = join(folder, entry.name);
        if (entry.type == orvik::file_type::directory_file) {
            process_dir(path, instance_ids, now);
            continue;
        }
        std::int64_t id = 0;
        if (!instance_id_of(entry.name, id)) continue;
        if (instance_ids.count(id) != 0) continue;
        // At exactly 2,592,000 seconds (30 days) a file is still kept, as is one dated in the
        // future, whose age is negative.
        if (now - static_cast<std::int64_t>(entry.mtime.tv_sec) <= MAX_AGE_SECONDS) continue;
        remove_logged(path);
        // The journals' names do not end in ".db", so the walk never picks them by themselves;
        // they go here with their database, whatever their own age.
        remove_logged(path + u"-shm");
        remove_logged(path + u"-wal");
    }
}
