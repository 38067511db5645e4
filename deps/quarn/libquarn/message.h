// The 16-byte message head and every message of a sync session.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "libquarn/buffer.h"
#include "libquarn/context.h"
#include "libquarn/types.h"

namespace libquarn {

// The largest message a receiver accepts, head included.
constexpr std::uint32_t MAX_MESSAGE_LENGTH = 0x100000;

namespace msg {

struct Header {
  // Counts the whole message, head included: recv_msg subtracts 16 from it to get the body size,
  // so a value of 116 means 100 body bytes follow.
  std::uint32_t length = 0;
  Message_Type type{};
  std::uint8_t recv_sync_result = 0;
  std::uint8_t reserved[5] = {};
  std::uint32_t checksum = 0;
};
// Both sides of the exchange depend on this size: recv_msg reads sizeof(Header) bytes before it
// knows the length, and the body checksum starts at byte 16. A field added here has to come out of
// reserved.
static_assert(sizeof(Header) == 16);

// A variable field's place: offset (from the body start unless a layout says otherwise) and length.
struct Addr {
  // Both members are 16 bits wide, so a field described this way can start no later than offset
  // 65,535 and be no longer than 65,535, well below MAX_MESSAGE_LENGTH.
  std::uint16_t offset = 0;
  std::uint16_t length = 0;
};

// Writes the head at addr() with checksum 0 (does not set the used size).
bool gen_header(Message_Type type, std::uint8_t flag, std::uint32_t length, Buffer& buf);
// Reads the head from the first 16 bytes; does not verify the checksum.
bool parse_header(Buffer& buf, Header& hdr);
// Compares the head's checksum with the XOR checksum of bytes 16 to length - 1.
bool verify_xor_checksum(const Header& hdr, Buffer& buf);

// Common interface that lets send_msg handle each kind of message alike. An override of gen has to
// leave the buffer's used size at the full message length, since send_msg transmits exactly that
// many bytes from the start of the buffer.
class Base_Message {
public:
  virtual ~Base_Message() = default;
  virtual bool parse(Buffer& buf) = 0;
  virtual bool gen(Buffer& buf) = 0;
  const Header& header() const noexcept { return hdr_; }

protected:
  // Protected so that derived classes can fill it, while callers get read access through header().
  Header hdr_;
};

// Head-only messages: ping, pong, failure_list, pull_entries, end_pull, end.
class Message : public Base_Message {
public:
  // Explicit, so a bare Message_Type is not silently turned into a message where a Message is
  // expected.
  explicit Message(Message_Type type = Message_Type::end) : type_(type) {}
  bool parse(Buffer& buf) override;
  bool gen(Buffer& buf) override;
  // Returns type_, which is held apart from the type field in hdr_; the two are separate values.
  Message_Type type() const noexcept { return type_; }

private:
  Message_Type type_;
};

class Handshake : public Base_Message {
public:
  Handshake() = default;
  // Several neighbouring parameters share a type (byte4 and byte5, time_tolerance and
  // sync_options), so swapped arguments compile without complaint. The separator is not among the
  // parameters.
  Handshake(OS_Type os_type, std::uint16_t version, std::uint8_t byte4, std::uint8_t byte5,
            std::set<std::uint8_t> compression_algorithms, Encryption_Algorithm encryption_algorithm,
            std::uint32_t time_tolerance, std::uint32_t sync_options, std::string root, std::uint64_t bcdigest_min_size,
            std::uint64_t mode, std::string second_text, bool compress, std::string no_compress);
  bool parse(Buffer& buf) override;
  bool gen(Buffer& buf) override;

  OS_Type os_type = OS_Type::unknown;
  char separator = LOCAL_SEPARATOR;
  std::uint16_t version = 0;  // body offset 2; kept, not interpreted
  std::uint8_t byte4 = 0;     // kept, not interpreted
  std::uint8_t byte5 = 0;     // kept, not interpreted
  // Being a set, it drops duplicate ids and iterates in ascending order, so the order in which ids
  // were inserted is lost.
  std::set<std::uint8_t> compression_algorithms;
  Encryption_Algorithm encryption_algorithm = Encryption_Algorithm::none;
  std::uint32_t time_tolerance = 0;
  std::uint32_t sync_options = 0;
  std::string root;
  std::uint64_t bcdigest_min_size = 0;
  std::uint64_t mode = 0;
  std::string second_text;
  bool compress = false;
  std::string no_compress;
};

class Handshake_Response : public Base_Message {
public:
  Handshake_Response() = default;
  bool parse(Buffer& buf) override;
  bool gen(Buffer& buf) override;

  // Starts at 2, unlike the zero defaults of most fields here, so a response whose result was
  // never assigned does not read as 0.
  std::uint8_t result = 2;
  char separator = 0;
  OS_Type os_type = OS_Type::unknown;
  std::set<std::uint8_t> compression_algorithms;
};

struct Inc_Entry {
  std::string name;  // UTF-8
  std::uint16_t type = 0;   // wire file type
  std::uint16_t state = 0;  // 1: missing on the answering side
  std::uint64_t size = 0;
  File_Time mtime;
  // The defaulted comparison covers every member, mtime included, so a field added to the struct
  // takes part in equality without further edits.
  friend bool operator==(const Inc_Entry&, const Inc_Entry&) = default;
};

// One gen override works on the entries member; the overload with a list parameter lets a caller
// send a list it already holds without first storing it in the object.
class Incremental_Check : public Base_Message {
public:
  bool parse(Buffer& buf) override;
  bool gen(Buffer& buf) override;
  // Writes the given list instead of the object's own.
  bool gen(const std::vector<Inc_Entry>& entries, Buffer& buf);

  std::vector<Inc_Entry> entries;
};

class Dir : public Base_Message {
public:
  bool parse(Buffer& buf) override;
  bool gen(Buffer& buf) override;

  std::string path;
  std::uint64_t attributes = 0;
  File_Time atime, mtime, ctime;
};

class File : public Base_Message {
public:
  bool parse(Buffer& buf) override;
  bool gen(Buffer& buf) override;

  std::string path;
  std::uint32_t sync_options = 0;
  std::uint64_t size = 0;
  std::uint64_t attributes = 0;
  File_Time atime, mtime, ctime;
  bool recv_sync_result = false;
};

class Reparse_File : public Base_Message {
public:
  Reparse_File() = default;
  Reparse_File(std::string path, std::string data, std::uint64_t size, std::uint64_t attributes, File_Time atime,
               File_Time mtime, File_Time ctime, bool recv_sync_result);
  bool parse(Buffer& buf) override;
  bool gen(Buffer& buf) override;

  std::string path;
  // May contain zero bytes, so its extent is data.size() and not the first terminator. The size
  // member below is a separate value.
  std::string data;  // raw reparse data
  std::uint64_t size = 0;
  std::uint64_t attributes = 0;
  File_Time atime, mtime, ctime;
  bool recv_sync_result = false;
};

class Rename : public Base_Message {
public:
  bool parse(Buffer& buf) override;
  bool gen(Buffer& buf) override;

  std::string from;
  std::string to;
  bool recursive = false;
  bool recv_sync_result = false;
};

class Remove : public Base_Message {
public:
  bool parse(Buffer& buf) override;
  bool gen(Buffer& buf) override;

  std::string path;
  bool recv_sync_result = false;
};

class Symbolic_Link : public Base_Message {
public:
  bool parse(Buffer& buf) override;
  bool gen(Buffer& buf) override;

  std::string path;
  std::string target;
};

class Symlink_Status : public Base_Message {
public:
  bool parse(Buffer& buf) override;
  bool gen(Buffer& buf) override;

  std::string path;
};

// The 64-byte status record.
struct Symlink_Status_Entry {
  std::uint16_t type = 0;  // wire file type
  File_Time atime, mtime, ctime;
  std::uint64_t size = 0;
  std::uint32_t failure_code = 0;
  std::uint64_t native_code = 0;
  friend bool operator==(const Symlink_Status_Entry&, const Symlink_Status_Entry&) = default;
};
// Use this constant for record offsets rather than sizeof(Symlink_Status_Entry), because no
// assertion ties the struct to 64 bytes. It also bounds a batch: 1,048,576 bytes less the 16-byte
// head leaves room for at most 16,383 records.
constexpr std::uint32_t SYMLINK_STATUS_ENTRY_SIZE = 64;

class Symlink_Status_Response : public Base_Message {
public:
  bool parse(Buffer& buf) override;
  bool gen(Buffer& buf) override;

  Symlink_Status_Entry entry;
};

class Batch_Symlink_Status : public Base_Message {
public:
  bool parse(Buffer& buf) override;
  bool gen(Buffer& buf) override;

  std::vector<std::string> paths;
};

class Batch_Symlink_Status_Resp : public Base_Message {
public:
  bool parse(Buffer& buf) override;
  bool gen(Buffer& buf) override;
  // Takes size before the three times, whereas Symlink_Status_Entry declares the times first; the
  // codes have their own call, add_failure.
  void add_status(std::uint16_t wire_type, std::uint64_t size, File_Time atime, File_Time mtime, File_Time ctime);
  void add_failure(std::uint32_t failure_code, std::uint64_t native_code);

  std::vector<Symlink_Status_Entry> status;
};

namespace proto {
// The head of one listing filter rule.
struct Filter_Rule {
  // These members have no default initializers, so a plain local Filter_Rule holds indeterminate
  // values; brace-initialize it to get zeros, reserved fields included.
  std::uint8_t kind;
  std::uint8_t reserved0;
  std::uint16_t reserved1;
  std::uint16_t pattern_offset;
  std::uint16_t pattern_length;
};
static_assert(sizeof(Filter_Rule) == 8);
}  // namespace proto

class List_Dir_Request : public Base_Message {
public:
  // FOLLOW_LINK and RECURSIVE are separate bits that can be combined: both together give 0x3.
  static constexpr std::uint8_t FOLLOW_LINK = 0x1;
  static constexpr std::uint8_t RECURSIVE = 0x2;

  List_Dir_Request() = default;
  // The flags are adjacent bools with recursive first, the reverse of the bit order above, so
  // check the order at each call.
  List_Dir_Request(std::string path, std::vector<std::u16string> patterns, bool recursive, bool follow_link);
  bool parse(Buffer& buf) override;
  bool gen(Buffer& buf) override;

  std::string path;
  // Holds 16-bit code units, unlike path, so size() is not a byte count: a pattern of 5 units
  // takes 10 bytes.
  std::vector<std::u16string> patterns;
  bool recursive = false;
  bool follow_link = false;
};

class List_Dir_Response : public Base_Message {
public:
  List_Dir_Response() = default;
  explicit List_Dir_Response(std::uint32_t failure_code) : failure_code(failure_code) {}
  bool parse(Buffer& buf) override;
  bool gen(Buffer& buf) override;

  std::uint32_t failure_code = 0;
};

}  // namespace msg
}  // namespace libquarn
