// Plain readers and writers of one data stream: a file's content, or one of its named streams
// (the name travels as its own argument; a path is never split at ':').
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "libquarn/buffer.h"
#include "libquarn/file_access.h"

namespace libquarn {

struct File_Version;

class IReader {
public:
  virtual ~IReader() = default;
  // Bytes read (0 at the end), or a negative number on failure.
  virtual int read(void* destination, std::int32_t count) = 0;
};

class File_Reader : public IReader {
public:
  File_Reader() = default;
  ~File_Reader() override { close(); }
  File_Reader(const File_Reader&) = delete;
  File_Reader& operator=(const File_Reader&) = delete;

  // Confines every later open to paths strictly below root, resolved beneath it.
  void set_root(const std::u16string& root);
  // A regular file's content; a link is not followed and nothing but a regular file is opened.
  bool open(const std::u16string& path);
  // One named stream of a file or folder.
  bool open(const std::u16string& path, const std::u16string& stream_name);
  int read(void* destination, std::int32_t count) override;
  // Reads up to the buffer's capacity at addr() and sets its used size.
  bool read(Buffer& buf);
  // Absolute position from the start.
  bool seek(std::uint64_t offset);
  // Up to count bytes at offset, as many as there are (0 at the end), or -1 with errno set. Neither
  // the position nor the kept error changes, so several threads may read one open file at once.
  long long read_at(std::uint64_t offset, void* destination, std::size_t count) const;
  bool is_open() const noexcept { return fd_.valid(); }
  // The open item's descriptor (-1: none).
  int fd() const noexcept { return fd_.get(); }
  const std::error_code& last_error() const noexcept { return error_; }
  void close();
  // The open file as it is now; one thread may ask while another reads. A named stream is read
  // from a copy taken at the open and has one version only.
  File_Version version() const;

private:
  std::string root_;
  std::u16string path_;
  file_access::Unique_Fd fd_;
  std::error_code error_;
  bool named_ = false;
  std::string value_;
  std::size_t pos_ = 0;
};

class File_Writer {
public:
  File_Writer() = default;
  ~File_Writer() { close(); }
  File_Writer(const File_Writer&) = delete;
  File_Writer& operator=(const File_Writer&) = delete;

  // Confines every later open to paths strictly below root.
  void set_root(const std::u16string& root);
  // Creates the file when missing; truncate empties an existing one, otherwise its content stays and
  // writing starts at offset 0. The last component is never followed when it is a link. A file
  // whose owner may not write is made writable for its owner first.
  bool open(const std::u16string& path, bool truncate);
  // One named stream of the file (created when missing) or of an existing folder.
  bool open(const std::u16string& path, const std::u16string& stream_name, bool truncate);
  // The stream now ends at offset, and the next write continues there.
  bool truncate(std::uint64_t offset);
  // Bytes written, or -1.
  std::int64_t write(const void* source, std::uint64_t count);
  // Writes the buffer's used size from addr().
  std::int64_t write(const Buffer& buf);
  bool is_open() const noexcept { return fd_.valid(); }
  const std::error_code& last_error() const noexcept { return error_; }
  void close();

private:
  bool open_i(const std::u16string& path, const std::string* stream, bool truncate);
  std::int64_t fail(const char* what, int err);

  std::u16string path_;
  std::string root_;
  file_access::Unique_Fd fd_;
  std::error_code error_;
  bool named_ = false;
  std::string stream_;
  std::string value_;
  std::size_t pos_ = 0;
};

}  // namespace libquarn
