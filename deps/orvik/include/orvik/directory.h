// Enumerating one folder entry by entry.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>

#include "orvik/file_info.h"
#include "orvik_os/files.h"

namespace orvik {

class Directory_Reader {
public:
  Directory_Reader() = default;
  Directory_Reader(const Directory_Reader&) = delete;
  Directory_Reader& operator=(const Directory_Reader&) = delete;

  // Remembers the folder (wide, or UTF-8); always true. Called once per reader.
  bool open(const std::u16string& folder);
  bool open(const std::string& folder_utf8);
  // One enumeration step. False at the end of the folder (error 0, no record) or on failure
  // (error set, one warning).
  bool find_file();
  // The next entry other than "." and "..", described into out; false when none or a step failed.
  bool read(File_Info& out);

  // 0 when the last step succeeded or the folder simply ended.
  const std::error_code& error() const noexcept { return error_; }
  // The folder joined with "*", as the records name it.
  const std::u16string& pattern() const noexcept { return pattern_; }

private:
  std::u16string pattern_;
  std::error_code error_;
  orvik_os::Dir_Stream dir_;
  std::string folder_;   // UTF-8, for the system calls
  std::string current_;  // the current entry's name, UTF-8
  bool first_ = true;
};

class Directory_Iterator {
public:
  using iterator_category = std::input_iterator_tag;
  using value_type = File_Info;
  using difference_type = std::ptrdiff_t;
  using pointer = const File_Info*;
  using reference = const File_Info&;

  struct handle_t {
    File_Info info;
    Directory_Reader reader;
    bool end = false;
  };

  // The end iterator.
  Directory_Iterator() = default;
  // Stands on the folder's first entry. An empty path, an empty folder or a folder that cannot be
  // read (one warning) give an iterator equal to the end iterator.
  explicit Directory_Iterator(const std::u16string& folder);
  explicit Directory_Iterator(const std::string& folder_utf8);

  const File_Info& operator*() const { return handle_->info; }
  const File_Info* operator->() const { return &handle_->info; }
  Directory_Iterator& operator++();

  // Equal when both share one handle; an iterator whose folder has ended equals the end iterator.
  // Put the iterator being tested on the left: an end iterator on the left is a logical error.
  bool operator==(const Directory_Iterator& other) const;

private:
  std::shared_ptr<handle_t> handle_;
};

// So a folder can be walked with a range-for.
inline Directory_Iterator begin(Directory_Iterator it) { return it; }
inline Directory_Iterator end(const Directory_Iterator&) { return {}; }

}  // namespace orvik
