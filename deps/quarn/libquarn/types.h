// The protocol's enumerations, their names, and the option-flag helpers.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include <boost/filesystem/file_status.hpp>

namespace libquarn {

enum class Message_Type : std::uint16_t {
  handshake = 1,
  handshake_resp = 2,
  inc_check = 3,
  dir = 4,
  file = 5,
  ping = 6,
  pong = 7,
  rename = 8,
  remove = 9,
  symlink = 10,
  symlink_status = 11,
  symlink_status_resp = 12,
  failure_list = 13,
  reparse_file = 14,
  batch_symlink_status = 15,
  batch_symlink_status_resp = 16,
  list_dir = 17,
  list_dir_resp = 18,
  pull_entries = 19,
  end_pull = 20,
  end = 0xFFFF,
};

enum class Stream_Type : std::uint16_t {
  none = 0,  // empty keep-alive stream
  data = 1,
  alternate_data = 2,
  ea_data = 3,
  link = 4,
  object_id = 5,
  property_data = 6,
  reparse_datas = 7,
  security_data = 8,
  sparse_block = 9,
  txfs_data = 10,
  start_digest = 11,
  digest = 12,
  skip = 13,
  xattr = 14,
  failure_list = 15,
  unix_stat = 16,
  sync_result = 17,
  dir_entries = 18,
  end = 0xFFFF,
};

// Bits of a u32 option word.
enum class Sync_Options : std::uint32_t {
  none = 0,
  bcdigest = 0x1,
  sync_dir_self = 0x2,
  ignore_security_data = 0x4,
  sync_newer_only = 0x8,
  relative_path = 0x10,
  sync_data_only = 0x20,
};

enum class Failure_Code : std::uint32_t {
  no_failure = 0,
  open_failure = 1,
  read_failure = 2,
  read_eof = 3,
  write_failure = 4,
  seek_failure = 5,
  truncate_failure = 6,
  query_failure = 7,
  network_error = 8,
  rename_failure = 9,
  remove_failure = 10,
  path_not_found = 11,
  path_not_dir = 12,
  unknown_failure = 0xFFFF,
};

enum class OS_Type : std::uint8_t { unknown = 0, windows = 1, linux = 2, macos = 3, android = 4, ios = 5 };

// The OS this client reports of itself, and its path separator.
constexpr OS_Type LOCAL_OS_TYPE = OS_Type::linux;
constexpr char LOCAL_SEPARATOR = '/';

enum class Role : std::uint8_t { source = 0, target = 1, invalid = 255 };

enum class Compression_Algorithm : std::uint8_t { none = 0, zstd = 1 };

enum class Encryption_Algorithm : std::uint8_t {
  none = 0,
  aes_128_cbc = 1,
  aes_192_cbc = 2,
  aes_256_cbc = 3,
  invalid = 255,
};

// Narrow printers: names from the tables, "(unknown|<n>)" for anything else.
std::ostream& print_msg_type(std::ostream& os, Message_Type t);
std::ostream& print_stream_type(std::ostream& os, Stream_Type t);
std::ostream& print_sync_options(std::ostream& os, Sync_Options o);
std::ostream& print_sync_options(std::ostream& os, std::uint32_t o);
std::ostream& print_failure(std::ostream& os, Failure_Code c);
std::ostream& print_direction(std::ostream& os, Role r);

std::string msg_type_name(Message_Type t);
std::string stream_type_name(Stream_Type t);
std::string sync_options_name(std::uint32_t o);
std::string failure_name(Failure_Code c);
std::string direction_name(Role r);
std::string os_type_name(OS_Type o);
std::string cipher_name(Encryption_Algorithm a);

// Exact, case-sensitive; unknown texts give unknown_failure / Role::invalid. parse_failure knows
// the names of no_failure to remove_failure only: "path_not_found" and "path_not_dir" give
// unknown_failure too.
Failure_Code parse_failure(const std::string& text);
// Every name failure_name writes for a defined code back to that code; any other text gives
// unknown_failure.
Failure_Code failure_from_name(const std::string& text);
Role parse_direction(const std::string& text);

// Streaming the enumerations into log records.
std::ostream& operator<<(std::ostream& os, Message_Type t);
std::ostream& operator<<(std::ostream& os, Stream_Type t);
std::ostream& operator<<(std::ostream& os, Failure_Code c);
std::ostream& operator<<(std::ostream& os, Role r);
std::ostream& operator<<(std::ostream& os, OS_Type o);

// Option-word helpers.
inline void set_flag(std::uint32_t& word, Sync_Options bit) noexcept { word |= static_cast<std::uint32_t>(bit); }
inline void clear_flag(std::uint32_t& word, Sync_Options bit) noexcept { word &= ~static_cast<std::uint32_t>(bit); }
inline bool has_flag(std::uint32_t word, Sync_Options bit) noexcept {
  return (word & static_cast<std::uint32_t>(bit)) != 0;
}
inline void set_flag_u8(std::uint8_t& byte, std::uint8_t flag) noexcept { byte = std::uint8_t(byte | flag); }
inline bool has_flag_u8(std::uint8_t byte, std::uint8_t flag) noexcept { return std::uint8_t(byte & flag) != 0; }

constexpr std::uint32_t to_u32(Sync_Options o) noexcept { return static_cast<std::uint32_t>(o); }
constexpr Sync_Options operator|(Sync_Options a, Sync_Options b) noexcept {
  return static_cast<Sync_Options>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}

// Local file type <-> wire file type (u16).
std::uint16_t file_type_to_wire(boost::filesystem::file_type t) noexcept;
boost::filesystem::file_type wire_to_file_type(std::uint16_t wire) noexcept;

}  // namespace libquarn
