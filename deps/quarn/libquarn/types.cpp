/*
 * Turns the protocol's enumerations into text, some texts back into enumerators, and file types
 * into wire numbers and back. The *_name functions do the lookup, by switch or by table; the print
 * functions and the stream operators only forward to them, so a changed name shows up in every
 * form of output. Failure names are read back from the same table that writes them. Nothing here
 * keeps state: the tables are constant.
 */
#include "libquarn/types.h"

#include <array>
#include <sstream>
#include <string_view>
#include <utility>

namespace libquarn {
namespace {

// Gives the number in decimal, so an unlisted message type 0x63 prints as "(unknown|99)". Callers
// pass the underlying integer; the cast to one wide type picks a single to_string overload for
// every width.
template <typename T>
std::string unknown_name(T v) {
  return "(unknown|" + std::to_string(static_cast<unsigned long long>(v)) + ")";
}

// Returns nullptr for a value without an enumerator, which msg_type_name turns into the numbered
// form. There is no default label, so a compiler's switch warning can point at an enumerator added
// without a name.
const char* msg_name(Message_Type t) {
  switch (t) {
    case Message_Type::handshake: return "handshake";
    case Message_Type::handshake_resp: return "handshake_resp";
    case Message_Type::inc_check: return "inc_check";
    case Message_Type::dir: return "dir";
    case Message_Type::file: return "file";
    case Message_Type::ping: return "ping";
    case Message_Type::pong: return "pong";
    case Message_Type::rename: return "rename";
    case Message_Type::remove: return "remove";
    case Message_Type::symlink: return "symlink";
    case Message_Type::symlink_status: return "symlink_status";
    case Message_Type::symlink_status_resp: return "symlink_status_resp";
    case Message_Type::failure_list: return "failure_list";
    case Message_Type::reparse_file: return "reparse_file";
    case Message_Type::batch_symlink_status: return "batch_symlink_status";
    case Message_Type::batch_symlink_status_resp: return "batch_symlink_status_resp";
    case Message_Type::list_dir: return "list_dir";
    case Message_Type::list_dir_resp: return "list_dir_resp";
    case Message_Type::pull_entries: return "pull_entries";
    case Message_Type::end_pull: return "end_pull";
    case Message_Type::end: return "end";
  }
  return nullptr;
}

// Type 0 is the keep-alive stream; its printed name is the unknown form, as for messages.
const char* stream_name(Stream_Type t) {
  switch (t) {
    case Stream_Type::none: return nullptr;
    case Stream_Type::data: return "data";
    case Stream_Type::alternate_data: return "alternate_data";
    case Stream_Type::ea_data: return "ea_data";
    case Stream_Type::link: return "link";
    case Stream_Type::object_id: return "object_id";
    case Stream_Type::property_data: return "property_data";
    case Stream_Type::reparse_datas: return "reparse_datas";
    case Stream_Type::security_data: return "security_data";
    case Stream_Type::sparse_block: return "sparse_block";
    case Stream_Type::txfs_data: return "txfs_data";
    case Stream_Type::start_digest: return "start_digest";
    case Stream_Type::digest: return "digest";
    case Stream_Type::skip: return "skip";
    case Stream_Type::xattr: return "xattr";
    case Stream_Type::failure_list: return "failure_list";
    case Stream_Type::unix_stat: return "unix_stat";
    case Stream_Type::sync_result: return "sync_result";
    case Stream_Type::dir_entries: return "dir_entries";
    case Stream_Type::end: return "end";
  }
  return nullptr;
}

// Read in both directions: code to name by failure_name, name to code by parse_failure and
// failure_from_name. Codes and names must therefore both stay unique, as the first match wins. The
// count must match the entries: a larger one would leave zeroed pairs at the end, which read as
// no_failure with an empty name.
constexpr std::array<std::pair<Failure_Code, std::string_view>, 14> FAILURE_NAMES{{
    {Failure_Code::no_failure, "no_failure"},
    {Failure_Code::open_failure, "open_failure"},
    {Failure_Code::read_failure, "read_failure"},
    {Failure_Code::read_eof, "read_eof"},
    {Failure_Code::write_failure, "write_failure"},
    {Failure_Code::seek_failure, "seek_failure"},
    {Failure_Code::truncate_failure, "truncate_failure"},
    {Failure_Code::query_failure, "query_failure"},
    {Failure_Code::network_error, "network_error"},
    {Failure_Code::rename_failure, "rename_failure"},
    {Failure_Code::remove_failure, "remove_failure"},
    {Failure_Code::path_not_found, "path_not_found"},
    {Failure_Code::path_not_dir, "path_not_dir"},
    {Failure_Code::unknown_failure, "unknown_failure"},
}};

// The order here is the order of the names in the printed list. Sync_Options::none has no entry
// because a zero bit can never pass has_flag; sync_options_name supplies that word itself.
constexpr std::array<std::pair<Sync_Options, std::string_view>, 6> OPTION_NAMES{{
    {Sync_Options::bcdigest, "bcdigest"},
    {Sync_Options::sync_dir_self, "sync_dir_self"},
    {Sync_Options::ignore_security_data, "ignore_security_data"},
    {Sync_Options::sync_newer_only, "sync_newer_only"},
    {Sync_Options::relative_path, "relative_path"},
    {Sync_Options::sync_data_only, "sync_data_only"},
}};

}  // namespace

std::string msg_type_name(Message_Type t) {
  const char* n = msg_name(t);
  return n ? std::string(n) : unknown_name(static_cast<std::uint16_t>(t));
}

std::string stream_type_name(Stream_Type t) {
  const char* n = stream_name(t);
  return n ? std::string(n) : unknown_name(static_cast<std::uint16_t>(t));
}

// Joins the names of the set bits: 0x5 gives "bcdigest | ignore_security_data". Bits without a
// table entry add nothing, so 0x40 alone gives "none", just as 0 does.
std::string sync_options_name(std::uint32_t o) {
  std::string out;
  for (auto& [bit, name] : OPTION_NAMES) {
    if (!has_flag(o, bit)) continue;
    // The separator goes in front of each name but the first, so none is left over at the end.
    if (!out.empty()) out += " | ";
    out += name;
  }
  return out.empty() ? std::string("none") : out;
}

// unknown_failure has a table entry and prints by name; only a code outside the table, such as 13,
// takes the numbered form "(unknown|13)".
std::string failure_name(Failure_Code c) {
  for (auto& [code, name] : FAILURE_NAMES)
    if (code == c) return std::string(name);
  return unknown_name(static_cast<std::uint32_t>(c));
}

std::string direction_name(Role r) {
  switch (r) {
    case Role::source: return "source";
    case Role::target: return "target";
    // Role::invalid lands here as well and prints as "(unknown|255)".
    default: return unknown_name(static_cast<std::uint8_t>(r));
  }
}

std::string os_type_name(OS_Type o) {
  switch (o) {
    case OS_Type::windows: return "windows";
    case OS_Type::linux: return "linux";
    case OS_Type::macos: return "macos";
    case OS_Type::android: return "android";
    case OS_Type::ios: return "ios";
    // OS_Type::unknown and values without an enumerator give the same plain word, with no number
    // to tell them apart.
    default: return "unknown";
  }
}

std::string cipher_name(Encryption_Algorithm a) {
  switch (a) {
    case Encryption_Algorithm::none: return "none";
    case Encryption_Algorithm::aes_128_cbc: return "aes-128-cbc";
    case Encryption_Algorithm::aes_192_cbc: return "aes-192-cbc";
    case Encryption_Algorithm::aes_256_cbc: return "aes-256-cbc";
    case Encryption_Algorithm::invalid: return "invalid";
  }
  // The number stands in brackets after the word here, "unknown(7)", unlike the "(unknown|7)" of
  // unknown_name. The cast to unsigned widens the one-byte value for to_string.
  return "unknown(" + std::to_string(static_cast<unsigned>(a)) + ")";
}

Failure_Code parse_failure(const std::string& text) {
  for (auto& [code, name] : FAILURE_NAMES)
    if (code <= Failure_Code::remove_failure && name == text) return code;
  return Failure_Code::unknown_failure;
}

// The numbered form is not parsed: "(unknown|13)" comes back as unknown_failure and the 13 is
// lost.
Failure_Code failure_from_name(const std::string& text) {
  for (auto& [code, name] : FAILURE_NAMES)
    if (name == text) return code;
  return Failure_Code::unknown_failure;
}

// The text "invalid" gets no branch of its own; it gives Role::invalid like any other unmatched
// text.
Role parse_direction(const std::string& text) {
  if (text == "source") return Role::source;
  if (text == "target") return Role::target;
  return Role::invalid;
}

std::ostream& print_msg_type(std::ostream& os, Message_Type t) { return os << msg_type_name(t); }
std::ostream& print_stream_type(std::ostream& os, Stream_Type t) { return os << stream_type_name(t); }
// A Sync_Options value may carry several bits joined by operator|, so it is widened to the option
// word and listed bit by bit.
std::ostream& print_sync_options(std::ostream& os, Sync_Options o) { return os << sync_options_name(to_u32(o)); }
std::ostream& print_sync_options(std::ostream& os, std::uint32_t o) { return os << sync_options_name(o); }
std::ostream& print_failure(std::ostream& os, Failure_Code c) { return os << failure_name(c); }
std::ostream& print_direction(std::ostream& os, Role r) { return os << direction_name(r); }

// Scoped enumerations do not convert to integers by themselves, so without these overloads
// streaming one would not compile.
std::ostream& operator<<(std::ostream& os, Message_Type t) { return print_msg_type(os, t); }
std::ostream& operator<<(std::ostream& os, Stream_Type t) { return print_stream_type(os, t); }
std::ostream& operator<<(std::ostream& os, Failure_Code c) { return print_failure(os, c); }
std::ostream& operator<<(std::ostream& os, Role r) { return print_direction(os, r); }
std::ostream& operator<<(std::ostream& os, OS_Type o) { return os << os_type_name(o); }

// Spells out each number, so the wire values do not depend on how Boost numbers its enumerators.
// Types without a number, file_not_found and type_unknown among them, all become 0xFFFF.
std::uint16_t file_type_to_wire(boost::filesystem::file_type t) noexcept {
  namespace fs = boost::filesystem;
  switch (t) {
    case fs::status_error: return 0;
    case fs::regular_file: return 1;
    case fs::directory_file: return 2;
    case fs::symlink_file: return 3;
    case fs::block_file: return 4;
    case fs::character_file: return 5;
    case fs::fifo_file: return 6;
    case fs::socket_file: return 7;
    case fs::reparse_file: return 8;
    default: return 0xFFFF;
  }
}

// The reverse of file_type_to_wire for 0 to 8; the two switches must be changed together. Every
// other number, 0xFFFF included, gives type_unknown, so a file_not_found sent through both comes
// back as type_unknown.
boost::filesystem::file_type wire_to_file_type(std::uint16_t wire) noexcept {
  namespace fs = boost::filesystem;
  switch (wire) {
    case 0: return fs::status_error;
    case 1: return fs::regular_file;
    case 2: return fs::directory_file;
    case 3: return fs::symlink_file;
    case 4: return fs::block_file;
    case 5: return fs::character_file;
    case 6: return fs::fifo_file;
    case 7: return fs::socket_file;
    case 8: return fs::reparse_file;
    default: return fs::type_unknown;
  }
}

}  // namespace libquarn
