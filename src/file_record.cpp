/*
 * Translates file statuses and operation types between their values and the names rows are stored
 * under. Both status directions and the stream operators go through one table, so each name
 * written reads back as the same status.
 */
#include "file_record.h"

#include <array>
#include <utility>

namespace {

constexpr std::array<std::pair<File_Status, const char*>, 5> STATUS_NAMES = {{
    {File_Status::PENDING, "PENDING"},
    {File_Status::START, "START"},
    {File_Status::STOP, "STOP"},
    {File_Status::FINISH, "FINISH"},
    {File_Status::FAIL, "FAIL"},
}};

// The index is the Gen_Type value, "create_dir" giving 0 and "remove" 6, so reordering or
// inserting a name changes what stored rows mean.
constexpr std::array<const char*, 8> OP_TYPE_NAMES = {
    "create_dir", "create_file", "update_file", "symbolic_link", "reparse_file", "rename", "remove", "ping",
};

}  // namespace

const char* file_status_to_string(File_Status status) noexcept
{
    for (const auto& [value, name] : STATUS_NAMES) {
        if (value == status) return name;
    }
    return "UNKNOWN";
}

File_Status file_status_from_string(const std::string& text) noexcept
{
    for (const auto& [value, name] : STATUS_NAMES) {
        if (text == name) return value;
    }
    return static_cast<File_Status>(0);
}

libquarn::Gen_Type op_type_from_string(const std::string& text) noexcept
{
    for (std::size_t i = 0; i < OP_TYPE_NAMES.size(); ++i) {
        if (text == OP_TYPE_NAMES[i]) return static_cast<libquarn::Gen_Type>(i);
    }
    return libquarn::Gen_Type::invalid;
}

std::ostream& operator<<(std::ostream& os, File_Status status) { return os << file_status_to_string(status); }

std::wostream& operator<<(std::wostream& os, File_Status status)
{
    const std::string name = file_status_to_string(status);
    // Widening char by char is enough because the names are plain ASCII.
    return os << std::wstring(name.begin(), name.end());
}
