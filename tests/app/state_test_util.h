// Shared helpers of the job-state tests: a temporary folder and file records.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

#include "file_record.h"

namespace state_test {

class Temp_Dir {
public:
    Temp_Dir()
    {
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                ("vantorel-state-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~Temp_Dir()
    {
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
    r.info.entry.name = std::u16string(name.begin(), name.end());
    return r;
}

inline File_Record file_row(const std::string& name, std::uint64_t size, File_Status status = File_Status::PENDING)
{
    return make_record(name, libquarn::Gen_Type::create_file, libquarn::FT_REGULAR_FILE, size, status);
}

}  // namespace state_test
