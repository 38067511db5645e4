/*
 * Lists a folder one entry at a time and wraps that listing as an iterator. Opening a reader only
 * stores the path; the first find_file call opens the folder, so a missing one is reported there.
 * read loops over find_file until it has an entry to report, then adds its status. The iterator
 * keeps its reader and current entry in one shared handle.
 */
#include "orvik/directory.h"

#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"

namespace orvik {

bool Directory_Reader::open(const std::u16string& folder) { return open(utf16_to_utf8(folder)); }

bool Directory_Reader::open(const std::string& folder_utf8) {
  first_ = true;
  folder_ = folder_utf8;
  std::string pattern = folder_;
  if (pattern.empty() || pattern.back() != orvik_os::LOCAL_SEPARATOR) pattern += orvik_os::LOCAL_SEPARATOR;
  pattern += '*';
  to_long_path(pattern);
  pattern_ = utf8_to_utf16(pattern);
  return true;
}

bool Directory_Reader::find_file() {
  if (first_) {
    // Cleared before the attempt, so a failed open is not repeated until open() sets it again.
    first_ = false;
    if (int err = dir_.open(folder_); err != 0) {
      error_ = std::error_code(err, std::system_category());
      LOGW << "Failed to FindFirstFileW, path=" << quoted(utf16_to_utf8(pattern_))
           << ", error=" << orvik_os::error_text(err);
      orvik_os::set_last_error(err);
      return false;
    }
    error_.clear();
  }
  if (!dir_.is_open()) return false;
  int err = dir_.next(current_);
  if (err == 0) {
    error_.clear();
    return true;
  }
  if (err == -1) {  // the folder has ended
    // False with an empty error_ is how the iterator's constructor tells the end from a failure.
    error_.clear();
    return false;
  }
  error_ = std::error_code(err, std::system_category());
  LOGW << "Failed to FindNextFileW, error=" << orvik_os::error_text(err);
  orvik_os::set_last_error(err);
  return false;
}

bool Directory_Reader::read(File_Info& out) {
  for (;;) {
    if (!find_file()) return false;
    if (current_ == "." || current_ == "..") continue;
    if (!is_valid_utf8(current_)) {
      // Such a name has no wide form; listing it with an empty name would name the folder itself.
      LOGW << "Skipped a name that is not UTF-8, folder=" << quoted(folder_);
      continue;
    }
    orvik_os::File_Status st;
    if (int err = orvik_os::lstat_at(dir_.handle(), current_, st); err != 0) {
      // Gone between listing and status (or unreadable): describe it by name only.
      if (orvik_os::is_not_found(orvik_os::LOCAL_OS, err)) continue;
      LOGW << "Failed to stat, path=" << quoted(folder_ + "/" + current_) << ", error=" << orvik_os::error_text(err);
      // Drops what the previous entry left, since the iterator passes the same info each time.
      out = File_Info{};
      out.name = utf8_to_utf16(current_);
      out.type = file_type::status_error;
      return true;
    }
    make_file_info(st, utf8_to_utf16(current_), out);
    return true;
  }
}

Directory_Iterator::Directory_Iterator(const std::u16string& folder)
    : Directory_Iterator(utf16_to_utf8(folder)) {}

Directory_Iterator::Directory_Iterator(const std::string& folder_utf8) {
  if (folder_utf8.empty()) return;
  auto h = std::make_shared<handle_t>();
  h->reader.open(folder_utf8);
  if (h->reader.read(h->info)) {
    handle_ = std::move(h);
  } else if (!h->reader.error()) {
    // An empty folder gets a handle already at its end; a failed first read leaves handle_ null.
    h->end = true;
    handle_ = std::move(h);
  }
}

Directory_Iterator& Directory_Iterator::operator++() {
  // A read failure ends the iteration too; its cause stays in the reader's error().
  if (handle_) handle_->end = !handle_->reader.read(handle_->info);
  return *this;
}

bool Directory_Iterator::operator==(const Directory_Iterator& other) const {
  if (handle_ == other.handle_) return true;
  if (!handle_) {
    LOGE << "Oops, logical error on Directory_Iterator operator ==";
    return false;
  }
  // With different handles, only the left side's end flag decides; the other position is not
  // examined.
  return handle_->end;
}

}  // namespace orvik
