// The JSON forms the front-end shows as they come: files, instances and page controls, and the
// texts of durations and ages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "Message.pb.h"
#include "file_db.h"
#include "file_record.h"

nlohmann::json file_to_json(const File_Record& record);
nlohmann::json instance_to_json(const MigrateInstance& instance);
nlohmann::json paginator_to_json(const Paginator_Info& page);

// A file status to the instance status the front-end shows; INSTANCE_ERROR (with a warning) for
// any other value.
int file_status_to_instance_status(int status);

// "hh:mm:ss" of end - start (seconds since 1970); "00:00:00" when either is 0 or start >= end;
// at most 99:59:59.
std::string format_duration(std::int64_t start, std::int64_t end);
// How long ago `t` was: minutes, hours or days followed by their Chinese unit, or the local date
// beyond a week; empty for a time not in the past.
std::string format_time_ago(std::int64_t t);
// "PC" followed by nine random letters or digits.
std::string make_instance_name();
std::string random_alnum_string(std::size_t n);

// Test hook: the clock of format_time_ago (seconds since 1970); null for the system clock.
void set_frontend_forms_clock_for_test(std::int64_t (*clock)());
