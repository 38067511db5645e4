/*
 * Pins down the text names, flag helpers and file type numbers of the protocol. Values are turned
 * into names and, where a parser exists, back again, with undefined values and misspelled names
 * included. The expected strings are exact, so changing a name or the form used for an unknown
 * value breaks these tests.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "libquarn/types.h"

using namespace libquarn;

namespace {

// Runs a printer that writes to a stream and returns its text, so that it can be compared like the
// functions that return a string.
template <typename F>
std::string print(F f) {
  std::ostringstream os;
  f(os);
  return os.str();
}

TEST(Protocol_Names, MessageAndStreamTypes) {
  EXPECT_EQ(print([](auto& os) { print_msg_type(os, Message_Type(0)); }), "(unknown|0)");
  EXPECT_EQ(print([](auto& os) { print_msg_type(os, Message_Type(21)); }), "(unknown|21)");
  EXPECT_EQ(print([](auto& os) { print_msg_type(os, Message_Type::end); }), "end");
  EXPECT_EQ(msg_type_name(Message_Type::batch_symlink_status_resp), "batch_symlink_status_resp");
  // The keep-alive stream type prints in the unknown form, like message type 0.
  EXPECT_EQ(print([](auto& os) { print_stream_type(os, Stream_Type::none); }), "(unknown|0)");
  EXPECT_EQ(stream_type_name(Stream_Type::reparse_datas), "reparse_datas");
  EXPECT_EQ(stream_type_name(Stream_Type(19)), "(unknown|19)");
  EXPECT_EQ(stream_type_name(Stream_Type::end), "end");
}

// Each set bit adds its name, joined in a fixed order: 0x21 is 0x01 for bcdigest plus 0x20 for
// sync_data_only. A word with only undefined bits, such as 0x40, reads the same as an empty one.
TEST(Protocol_Names, SyncOptions) {
  EXPECT_EQ(sync_options_name(0), "none");
  EXPECT_EQ(sync_options_name(0x40), "none");
  EXPECT_EQ(sync_options_name(0x21), "bcdigest | sync_data_only");
  EXPECT_EQ(sync_options_name(0x3F),
            "bcdigest | sync_dir_self | ignore_security_data | sync_newer_only | relative_path | sync_data_only");
}

// Two parsers are covered, and they differ for some defined codes. Both match case exactly and
// return unknown_failure for text they do not know, so that result alone does not tell a bad name
// from the real code.
TEST(Protocol_Names, FailureNamesAndTheirParser) {
  EXPECT_EQ(failure_name(Failure_Code(13)), "(unknown|13)");
  EXPECT_EQ(parse_failure("read_eof"), Failure_Code::read_eof);
  EXPECT_EQ(parse_failure("Read_eof"), Failure_Code::unknown_failure);
  EXPECT_EQ(parse_failure(""), Failure_Code::unknown_failure);
  // The parser knows the names of 0 to 10 only: the last three names fold into unknown_failure.
  for (std::uint32_t v = 0; v <= 10; ++v) EXPECT_EQ(parse_failure(failure_name(Failure_Code(v))), Failure_Code(v)) << v;
  for (const char* name : {"path_not_found", "path_not_dir", "unknown_failure"})
    EXPECT_EQ(parse_failure(name), Failure_Code::unknown_failure) << name;
  // The exact reading gives every defined code back from its name.
  for (std::uint32_t v : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 0xFFFFu}) {
    EXPECT_EQ(failure_from_name(failure_name(Failure_Code(v))), Failure_Code(v)) << v;
  }
  EXPECT_EQ(failure_from_name("Path_not_found"), Failure_Code::unknown_failure);
  // The text printed for an undefined code does not parse back to its number.
  EXPECT_EQ(failure_from_name("(unknown|13)"), Failure_Code::unknown_failure);
}

// The fallback differs by type: a direction gives its number as (unknown|255), a cipher as
// unknown(4), and an operating system gives no number at all.
TEST(Protocol_Names, DirectionsOsAndCiphers) {
  EXPECT_EQ(direction_name(Role::source), "source");
  EXPECT_EQ(direction_name(Role::target), "target");
  EXPECT_EQ(direction_name(Role(255)), "(unknown|255)");
  EXPECT_EQ(parse_direction("target"), Role::target);
  EXPECT_EQ(parse_direction(""), Role::invalid);
  EXPECT_EQ(os_type_name(OS_Type(0)), "unknown");
  EXPECT_EQ(os_type_name(OS_Type(6)), "unknown");
  EXPECT_EQ(os_type_name(OS_Type::linux), "linux");
  EXPECT_EQ(cipher_name(Encryption_Algorithm(4)), "unknown(4)");
  EXPECT_EQ(cipher_name(Encryption_Algorithm::invalid), "invalid");
  EXPECT_EQ(cipher_name(Encryption_Algorithm::aes_192_cbc), "aes-192-cbc");
}

TEST(Protocol_Flags, SetClearHas) {
  std::uint32_t w = 0;
  set_flag(w, Sync_Options::bcdigest);
  set_flag(w, Sync_Options::sync_data_only);
  EXPECT_EQ(w, 0x21u);
  EXPECT_TRUE(has_flag(w, Sync_Options::bcdigest));
  clear_flag(w, Sync_Options::bcdigest);
  EXPECT_FALSE(has_flag(w, Sync_Options::bcdigest));
  std::uint8_t b = 0;
  set_flag_u8(b, 0x2);
  // One shared bit is enough: 0x2 matches the mask 0x3 although bit 0x1 is not set.
  EXPECT_TRUE(has_flag_u8(b, 0x3));
  EXPECT_FALSE(has_flag_u8(b, 0x1));
}

// Wire values 0 to 8 map one to one. A missing file and an unknown type both become 0xFFFF, which
// reads back as type_unknown, so the difference between them is lost on the wire.
TEST(Protocol_File_Types, WireMapping) {
  namespace fs = boost::filesystem;
  EXPECT_EQ(file_type_to_wire(fs::regular_file), 1);
  EXPECT_EQ(file_type_to_wire(fs::reparse_file), 8);
  EXPECT_EQ(file_type_to_wire(fs::file_not_found), 0xFFFF);
  EXPECT_EQ(file_type_to_wire(fs::type_unknown), 0xFFFF);
  EXPECT_EQ(wire_to_file_type(9), fs::type_unknown);
  EXPECT_EQ(wire_to_file_type(0xFFFF), fs::type_unknown);
  for (std::uint16_t w = 0; w <= 8; ++w) EXPECT_EQ(file_type_to_wire(wire_to_file_type(w)), w);
}

}  // namespace
