// User-facing error texts: the fixed error table and the per-OS wording of native error codes.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "orvik_os/errors.h"

// The texts of the front-end's error table, by what they say ("{{1}}" is the argument given).
namespace frontend_error {
constexpr std::int32_t no_network = 0;         // the cloud desktop cannot be reached
constexpr std::int32_t start_failed = 1;       // the sync process could not be started
constexpr std::int32_t not_found = 2;          // {{1}} does not exist
constexpr std::int32_t not_folder = 3;         // {{1}} is not a folder
constexpr std::int32_t too_long = 4;           // the path is too long
constexpr std::int32_t realtime_listed = 5;    // the folder is in the real-time list already
constexpr std::int32_t realtime_limit = 6;     // the real-time folders are at their limit
constexpr std::int32_t realtime_pull = 7;      // real time does not pull
constexpr std::int32_t realtime_remote = 8;    // a third-party store is not watched in real time
constexpr std::int32_t malformed = 9;          // {{1}} is malformed
constexpr std::int32_t dns_failed = 10;        // {{1}}: the DNS lookup failed
constexpr std::int32_t unreachable = 11;       // {{1}} cannot be reached
constexpr std::int32_t denied = 12;            // not allowed: it cannot be synced
constexpr std::int32_t remounted = 13;         // {{1}} was mounted again, synced as a new file system
constexpr std::int32_t other_file_system = 14; // {{1}} is another file system now
constexpr std::int32_t remote_unreadable = 15; // {{1}} on the cloud desktop cannot be read
}  // namespace frontend_error

// The table text of `code` with its first "{{1}}" replaced by `arg` (when not null); empty for a
// code not in the table.
std::string get_errmsg(std::int32_t code, const char* arg = nullptr);

// The name of an OS as the error-message files are named ("windows", "linux", ... "unknown").
const char* os_type_name(orvik_os::Os os) noexcept;

class Error_Manager {
public:
  // The singleton; never destroyed.
  static Error_Manager& instance();

  // The message for `native_code` in the table of the peer's OS when `side` is non-zero, else of the
  // local OS; empty when unknown. `failure_code` takes no part in the lookup.
  std::string get_errmsg(orvik_os::Os local_os, orvik_os::Os peer_os, int side, std::uint32_t failure_code,
                         std::int64_t native_code);

  // Test hook: forget every loaded table (the next lookup reads the files again).
  void reset_for_test();

private:
  void load_errmsg_mapped(orvik_os::Os os);  // with mutex_ held

  std::mutex mutex_;
  std::unordered_map<std::uint8_t, std::unordered_map<std::int64_t, std::string>> maps_;
};
