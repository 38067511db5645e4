// Local file functions: folder listings for the front-end, the guarded recursive delete, drive and
// folder questions, and whole small-file reads and writes.
#pragma once

#include <string>
#include <vector>

// One listed item.
struct Dir_Entry {
  std::u16string path;     // folder listing: the name ('/' after a folder); root listing: full path ending in '/'
  std::string type;        // "dir", "file"; root listing: "drive", "remote", "desktop", "documents", "pictures", "music", "video"
  std::string modifytime;  // local "Y/M/D HH:MM"; empty in the root listing
  std::string space;       // size in bytes, "0" for folders; empty in the root listing
};

// The listing of a folder (UTF-8 path), or the drives and special folders for "root". Never throws.
std::vector<Dir_Entry> list_dir(const std::string& path, bool show_hidden);
std::vector<Dir_Entry> list_dir_i(const std::string& path, bool show_hidden);
std::vector<Dir_Entry> get_root_path();
// The folders the "root" listing names as drives: "/", then the mounted real file systems.
std::vector<std::u16string> drive_roots();

// True when the path lies on a network file system.
bool is_remote_drive(const std::u16string& path);
// The current folder, empty on failure.
std::u16string get_current_directory();
// Makes the executable's folder the current folder; prints its own message on standard output.
bool set_current_directory_to_module();
// The user's home folder for the front-end: always empty.
std::string get_user_home_dir();

// Recursive delete of the path, refusing "/", the denied folders (and anything above them) and a
// mount point; the walk never enters another file system.
void rm_rf(std::u16string path);
// The path rm_rf acts on: one trailing separator dropped, made absolute and normal, with the links
// of its parent folders resolved and its last name not followed (a link is removed itself). Empty
// for an empty path.
std::string rm_rf_target(std::u16string path);

// Whole-file read of a regular file below 1 MiB. A link, folder, FIFO or device at the path is not
// opened (error record naming what it is); a missing file gives false without a record.
bool read_file(const std::u16string& path, std::string& out);
// Whole-file write (created or truncated) of at most 1 MiB - 1 bytes; a link at the path is not
// followed, nor is anything but a regular file written.
bool write_file(const std::u16string& path, const std::string& data);

constexpr std::size_t BYTES_PER_MB = 1024 * 1024;
