// User-facing error texts: the fixed error table and the per-OS wording of native error codes.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "orvik_os/errors.h"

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
