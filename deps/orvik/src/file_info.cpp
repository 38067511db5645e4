/*
 * Translates file metadata between POSIX mode bits, Windows attribute bits and the file_type
 * numbers with their names. make_file_info is the main path: it takes a raw File_Status and a name
 * and fills a File_Info through file_type_from_mode and file_attributes. file_mode goes the other
 * way and builds permissions from a name and Windows attributes.
 */
#include "orvik/file_info.h"

#include <cstring>

#include "orvik_os/files.h"

namespace orvik {

namespace {

struct Type_Row {
  const char* name;
  std::int32_t type;
};

// Closed by the row without a name.
constexpr Type_Row TYPE_TABLE[] = {
    {"status_error", file_type::status_error},   {"file_not_found", file_type::file_not_found},
    {"regular_file", file_type::regular_file},   {"directory_file", file_type::directory_file},
    {"symlink_file", file_type::symlink_file},   {"block_file", file_type::block_file},
    {"character_file", file_type::character_file}, {"fifo_file", file_type::fifo_file},
    {"socket_file", file_type::socket_file},     {"reparse_file", file_type::reparse_file},
    {"type_unknown", file_type::type_unknown},   {nullptr, file_type::type_unknown},
};

timespec make_time(std::int64_t sec, std::int32_t nsec) {
  timespec t;
  t.tv_sec = sec;
  t.tv_nsec = nsec;
  return t;
}

}  // namespace

const char* file_type_name(std::int32_t type) noexcept {
  for (const auto& row : TYPE_TABLE)
    if (row.name && row.type == type) return row.name;
  return "type_unknown";
}

std::int32_t file_type_from_name(const char* name) noexcept {
  if (!name) return file_type::type_unknown;
  for (const auto& row : TYPE_TABLE)
    if (row.name && std::strcmp(row.name, name) == 0) return row.type;
  return file_type::type_unknown;
}

std::uint32_t file_mode(std::u16string_view name, std::uint32_t attributes) noexcept {
  std::uint32_t mode = 0666;
  if (name != u"." && name != u"..") {
    const auto dot = name.rfind(u'.');
    if (dot != std::u16string_view::npos) {
      const auto ext = name.substr(dot);
      if (ext == u".exe" || ext == u".com" || ext == u".bat" || ext == u".cmd") mode = 0777;
    }
  }
  // Subtraction works only because both possible modes hold all three write bits: 0666 becomes
  // 0444 and 0777 becomes 0555.
  if (attributes & FILE_ATTRIBUTE_READONLY) mode -= 0222;
  return mode;
}

std::int32_t file_type_from_mode(std::uint32_t m) noexcept {
  if (orvik_os::is_regular_mode(m)) return file_type::regular_file;
  if (orvik_os::is_directory_mode(m)) return file_type::directory_file;
  if (orvik_os::is_symlink_mode(m)) return file_type::symlink_file;
  if (orvik_os::is_block_mode(m)) return file_type::block_file;
  if (orvik_os::is_character_mode(m)) return file_type::character_file;
  if (orvik_os::is_fifo_mode(m)) return file_type::fifo_file;
  if (orvik_os::is_socket_mode(m)) return file_type::socket_file;
  return file_type::type_unknown;
}

// Expects the full mode with its type bits. A regular file ".profile" with permissions 0444 gets
// READONLY, HIDDEN and ARCHIVE; only the owner's write bit decides READONLY.
std::uint32_t file_attributes(std::u16string_view name, std::uint32_t m) noexcept {
  std::uint32_t a = 0;
  if (orvik_os::is_directory_mode(m)) a |= FILE_ATTRIBUTE_DIRECTORY;
  if (!orvik_os::owner_can_write(m)) a |= FILE_ATTRIBUTE_READONLY;
  if (!name.empty() && name.front() == u'.') a |= FILE_ATTRIBUTE_HIDDEN;
  if (orvik_os::is_symlink_mode(m)) a |= FILE_ATTRIBUTE_REPARSE_POINT;
  if (orvik_os::is_regular_mode(m)) a |= FILE_ATTRIBUTE_ARCHIVE;
  return a;
}

void make_file_info(const orvik_os::File_Status& st, std::u16string name, File_Info& out) {
  // Only permission and special bits are kept here, so type and attributes below must be taken
  // from st.mode, not from out.mode.
  out.mode = st.mode & 07777;
  out.type = file_type_from_mode(st.mode);
  out.attributes = file_attributes(name, st.mode);
  out.size = st.size;
  out.mtime = make_time(st.mtime_sec, st.mtime_nsec);
  // ctime holds the birth time, not the POSIX status-change time. lstat_at puts the modification
  // time there when the file system reports no birth time.
  out.ctime = make_time(st.btime_sec, st.btime_nsec);
  out.atime = make_time(st.atime_sec, st.atime_nsec);
  // The move comes last because file_attributes still reads the name above.
  out.name = std::move(name);
}

// Paths need no rewriting here, so both forms leave the argument as it is.
void to_long_path(std::u16string&) {}
void to_long_path(std::string&) {}

}  // namespace orvik
