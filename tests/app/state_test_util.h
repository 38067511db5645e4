// Shared helpers of the job-state tests: a temporary folder, file records and the counters checked
// against a recount.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

#include <gtest/gtest.h>

#include "file_manager.h"
#include "file_record.h"

namespace state_test {

// Owns a folder for the lifetime of the object: it is created empty and deleted with its contents
// at the end.
class Temp_Dir {
public:
    Temp_Dir()
    {
        // The counter separates folders within a process and the process id separates test
        // processes running at once.
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                ("vantorel-state-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        // Process ids are reused, so a folder left by an earlier run may carry the same name.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~Temp_Dir()
    {
        // The error_code overload reports failure without throwing, which a destructor must not
        // do.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline File_Record make_record(const std::string& name, libquarn::Gen_Type type, std::int32_t file_type,
                               std::uint64_t size, File_Status status = File_Status::PENDING)
{
    File_Record r;
    r.src = "/src/" + name;
    r.dst = "D:\\dst\\" + name;
    r.status = status;
    r.info.type = type;
    r.info.entry.type = file_type;
    r.info.entry.size = size;
    // The name is widened character by character, so it has to be ASCII to match src and dst.
    r.info.entry.name = std::u16string(name.begin(), name.end());
    return r;
}

inline File_Record file_row(const std::string& name, std::uint64_t size, File_Status status = File_Status::PENDING)
{
    return make_record(name, libquarn::Gen_Type::create_file, libquarn::FT_REGULAR_FILE, size, status);
}

// The counters fm keeps equal those a fresh open of its database (at path) counts from the table.
inline void expect_counters_match_a_recount(File_Manager& fm, const std::string& path, const char* step = "")
{
    File_Manager fresh(path, 3000);
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(fresh.open());
    // Archived and other rows are counted separately, so both sides are compared, and step tells
    // the caller's stages apart in a failure message.
    for (bool archived : {false, true}) {
        std::int64_t f1 = 0, s1 = 0, f2 = 0, s2 = 0;
        fm.summary(archived, f1, s1);
        fresh.summary(archived, f2, s2);
        EXPECT_EQ(f1, f2) << step << " archived=" << archived;
        EXPECT_EQ(s1, s2) << step << " archived=" << archived;
        EXPECT_EQ(fm.finish_files(archived), fresh.finish_files(archived)) << step << " archived=" << archived;
    }
    fresh.close();
}

}  // namespace state_test
