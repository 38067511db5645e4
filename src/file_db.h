// The registry of the per-instance file databases, and the page arithmetic of a file list.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "file_manager.h"
#include "file_record.h"

struct Paginator_Info {
    std::int64_t beginIndex = 0;
    std::int64_t endIndex = 0;
    std::int64_t firstPage = 0;
    std::int64_t items = 0;
    std::int64_t itemsPerPage = 0;
    std::int64_t lastPage = 0;
    std::int64_t nextPage = 0;
    std::int64_t page = 0;
    std::int64_t pages = 0;
    std::int64_t previousPage = 0;

    // Fills the page of `n` items for the asked page `p` of `k` items; false for n < 0 or k < 1.
    bool compute(std::int64_t n, std::int64_t p, std::int64_t k);
};

class File_DB {
public:
    struct Settings {
        std::function<std::u16string()> user_db_dir;  // where the instance databases live
        std::function<int()> busy_timeout_ms;
    };

    // The process-wide registry, configured from Global_Config.
    static File_DB& instance();

    explicit File_DB(Settings settings);
    File_DB(const File_DB&) = delete;
    File_DB& operator=(const File_DB&) = delete;

    // The instance's one File_Manager, created and opened on first use; empty when it cannot be opened.
    std::shared_ptr<File_Manager> get_file_manager(std::int32_t id);

    // Reads. An instance that has no database yet answers as an empty one, and none is created.
    bool get_file(std::int32_t id, std::int64_t file_id, File_Record& out);
    bool list_files(std::int32_t id, const std::set<File_Status>& statuses, std::int64_t limit,
                    std::int64_t offset, std::vector<File_Record>& out);
    bool has(std::int32_t id, const std::set<File_Status>& statuses);
    bool get_paginator(std::int32_t id, const std::set<File_Status>& statuses, std::int64_t page,
                       std::int64_t items_per_page, Paginator_Info& out);
    bool get_summary(std::int32_t id, bool include_archived, std::int64_t& files, std::int64_t& size,
                     std::int64_t& finished);
    bool remove_file(std::int32_t id, std::int64_t file_id);

    bool update_status(std::int32_t id, const std::set<File_Status>& from, File_Status to);
    // Closes the instance's database and deletes it with its journal files.
    void remove_file_manager(std::int32_t id);

    std::u16string db_path(std::int32_t id) const;

private:
    // The cached manager, or the opened one when a database file exists; empty with `missing` set
    // when the instance has no database.
    std::shared_ptr<File_Manager> existing_file_manager(std::int32_t id, bool& missing);

    Settings settings_;
    std::recursive_mutex mutex_;
    std::unordered_map<std::int32_t, std::shared_ptr<File_Manager>> file_managers_;
};
