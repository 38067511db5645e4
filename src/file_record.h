// One file row of an instance: where it comes from and goes to, its status, the sync entry, its
// progress and its last failure. Enumerated fields are stored by name.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "libquarn/context.h"
#include "libquarn/types.h"

// One bit per status, so a set of statuses folds into a mask.
enum class File_Status : std::int32_t {
    PENDING = 1,
    START = 2,
    STOP = 4,
    FINISH = 8,
    FAIL = 16,
};

struct File_Record {
    std::int64_t id = 0;
    std::string src;
    std::string dst;
    File_Status status = File_Status::PENDING;
    libquarn::Gen_Info info = default_info();
    std::int64_t current = 0;
    std::int64_t speed = 0;
    std::int64_t startTime = 0;
    std::int64_t finishTime = 0;
    libquarn::Role role = libquarn::Role::source;
    libquarn::Failure_Code failureReason = libquarn::Failure_Code::no_failure;
    // The stored reason read exactly, for the decisions that need it: failureReason is read with
    // the name parser, which takes "path_not_found" and "path_not_dir" for unknown_failure.
    libquarn::Failure_Code storedFailure = libquarn::Failure_Code::no_failure;
    std::int64_t failureCode = 0;
    std::string errmsg;
    bool archive = false;
    // A FAIL row of an item passed over (nothing of it goes, by design: a link to a side that is not
    // Windows): shown among the failed rows with why (errmsg), yet no failure of the instance. It is
    // stored with the failureReason PASSED_OVER_REASON, read as no_failure.
    bool passedOver = false;

    static libquarn::Gen_Info default_info()
    {
        libquarn::Gen_Info info;
        info.entry.type = libquarn::FT_UNKNOWN;
        return info;
    }
};

// The failureReason a passed-over row is stored with.
inline constexpr const char* PASSED_OVER_REASON = "passed_over";

// "PENDING" ... "FAIL"; "UNKNOWN" for any other value (a mask of several bits included).
const char* file_status_to_string(File_Status status) noexcept;
// Exact, case-sensitive; any other text gives File_Status(0).
File_Status file_status_from_string(const std::string& text) noexcept;
// "create_dir" ... "ping" to 0..7; any other text gives Gen_Type::invalid (all bits set).
libquarn::Gen_Type op_type_from_string(const std::string& text) noexcept;

std::ostream& operator<<(std::ostream& os, File_Status status);
std::wostream& operator<<(std::wostream& os, File_Status status);
