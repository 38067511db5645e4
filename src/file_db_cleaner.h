// Deletes, once per process run, the databases of instances that are no longer known and were last
// written more than 30 days ago, with their journal files.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>

class File_DB_Cleaner {
public:
    static constexpr std::int64_t MAX_AGE_SECONDS = 30 * 24 * 3600;

    // `db_dir` gives the base folder of the databases; by default the configured job.dbDir.
    using Settings_Dir = std::function<std::u16string()>;
    explicit File_DB_Cleaner(Settings_Dir db_dir = {});

    // Starts the one pass on a detached thread; later calls do nothing.
    void start(const std::set<std::int64_t>& instance_ids);
    bool started() const;

    // One pass over `folder` and its sub-folders; `now` in seconds since 1970.
    static void process_dir(const std::u16string& folder, const std::set<std::int64_t>& instance_ids,
                            std::int64_t now);
    static void run(const std::function<std::u16string()>& db_dir, const std::set<std::int64_t>& instance_ids);

private:
    mutable std::recursive_mutex mutex_;
    std::function<std::u16string()> db_dir_;
    std::set<std::int64_t> instance_ids_;
    bool started_ = false;
};
