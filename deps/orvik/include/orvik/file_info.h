// One folder entry's description, file-type names and the long-path rule.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orvik/time.h"

namespace orvik_os {
struct File_Status;
}

namespace orvik {

// File-type numbers (those of Boost.Filesystem's file_type); a type is stored by its name.
namespace file_type {
constexpr std::int32_t status_error = 0, file_not_found = 1, regular_file = 2, directory_file = 3,
                       symlink_file = 4, block_file = 5, character_file = 6, fifo_file = 7, socket_file = 8,
                       reparse_file = 9, type_unknown = 10;
}

// The Windows attribute bits an entry carries.
constexpr std::uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
constexpr std::uint32_t FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr std::uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr std::uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr std::uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr std::uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;

struct File_Info {
  std::u16string name;                          // the entry's own name, no folder part
  std::uint32_t mode = 0;                       // Unix-style permission bits
  std::int32_t type = file_type::type_unknown;  // a file_type number
  std::uint32_t attributes = 0;                 // FILE_ATTRIBUTE_* bits
  std::uint64_t size = 0;
  timespec mtime;  // last write
  timespec ctime;  // creation
  timespec atime;  // last access
  // Which file it is and how many names it has, where the reader tells them (0: unknown).
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t links = 0;

  friend bool operator==(const File_Info&, const File_Info&) = default;
};

// The name of a file-type number: "status_error" ... "type_unknown"; any number outside 0..10 gives
// "type_unknown".
const char* file_type_name(std::int32_t type) noexcept;
// The number of a type name (exact, case-sensitive); a null pointer or an unknown name gives 10.
std::int32_t file_type_from_name(const char* name) noexcept;

// Permission bits synthesised from a name and Windows attributes: 0777 for the extensions exactly
// ".exe", ".com", ".bat", ".cmd", else 0666; minus 0222 when read-only. (For entries described by
// a Windows-style source; local entries carry their real permission bits.)
std::uint32_t file_mode(std::u16string_view name, std::uint32_t attributes) noexcept;

// The type of a local item from its lstat mode: regular, directory, symlink (a link is never
// followed), block, character, fifo, socket; anything else type_unknown.
std::int32_t file_type_from_mode(std::uint32_t st_mode) noexcept;
// Windows attributes of a local item: directory from the mode, read-only when the owner has no
// write bit, hidden for names starting with '.', reparse point for symbolic links, archive for
// regular files.
std::uint32_t file_attributes(std::u16string_view name, std::uint32_t st_mode) noexcept;

// Describes one local item from its status: name, real permission bits, type, attributes, size,
// and the modification, creation (else modification) and access times.
void make_file_info(const orvik_os::File_Status& st, std::u16string name, File_Info& out);

// Prefixes a path for long-path access; on this platform paths have no length prefix and the path
// stays as it is.
void to_long_path(std::u16string& path);
void to_long_path(std::string& path);

}  // namespace orvik
