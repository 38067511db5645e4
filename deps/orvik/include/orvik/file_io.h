// Whole-file reading and writing.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "orvik/buffer.h"
#include "orvik_os/handle.h"

namespace orvik {

// What an open accepts: anything the system opens, or a regular file only, reached safely on any
// path: a final link is not followed and a FIFO or device is never waited on (see
// orvik_os::open_regular_for_read); the cause of a refusal is in error().
enum class Open_Mode { any, regular_only };

class File_Reader {
public:
  File_Reader() = default;
  File_Reader(const File_Reader&) = delete;
  File_Reader& operator=(const File_Reader&) = delete;

  // Opens an existing file for reading; false with error set and one warning on failure.
  bool open(const std::u16string& path, Open_Mode mode = Open_Mode::any);
  bool open(const std::string& path_utf8, Open_Mode mode = Open_Mode::any);
  // Reads up to count bytes: the bytes read (0 at the end of the file), or -1 (error set, one error
  // record).
  std::int32_t read(void* dest, std::int32_t count);
  // Reads up to the buffer's capacity at data + offset and sets its length; false on failure.
  // A file longer than the capacity fills the buffer; the caller decides.
  bool read(Buffer& buffer);

  const std::error_code& error() const noexcept { return error_; }
  const std::u16string& path() const noexcept { return path_; }
  bool is_open() const noexcept { return !handle_.is_invalid(); }
  // Closes the file now (destruction does the same).
  void close() { handle_.reset(); }

private:
  std::u16string path_;
  orvik_os::Handle handle_;
  std::error_code error_;
};

class File_Writer {
public:
  File_Writer() = default;
  File_Writer(const File_Writer&) = delete;
  File_Writer& operator=(const File_Writer&) = delete;

  // Opens for writing, creating the file when missing. truncate: an existing file is emptied;
  // otherwise it keeps its content and writing starts at its beginning. A read-only file is made
  // writable for its owner and opened once more. False with error set and one warning on failure.
  bool open(const std::u16string& path, bool truncate, Open_Mode mode = Open_Mode::any);
  bool open(const std::string& path_utf8, bool truncate, Open_Mode mode = Open_Mode::any);
  // Writes count bytes: the bytes written, or -1 (error set, one error record).
  std::int32_t write(const void* src, std::int32_t count);

  const std::error_code& error() const noexcept { return error_; }
  const std::u16string& path() const noexcept { return path_; }
  bool is_open() const noexcept { return !handle_.is_invalid(); }
  // Closes the file now (destruction does the same).
  void close() { handle_.reset(); }

private:
  std::u16string path_;
  orvik_os::Handle handle_;
  std::error_code error_;
};

}  // namespace orvik
