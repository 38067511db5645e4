// The process log: one rolling UTF-8 file with a byte-order mark and CRLF line ends.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

// The rolling file: stem.ext, stem.1.ext (the newest rolled file), stem.2.ext ...
class Rolling_File_Sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
  // `max_size` below 1000 counts as 1000; `max_files` of 0 or below never rolls.
  Rolling_File_Sink(std::string filename, std::int64_t max_size, std::int32_t max_files);
  ~Rolling_File_Sink() override;

  // The name of file n (0 is the current file).
  std::string file_name(int n) const;
  // One record's line exactly as it is written (before the UTF-8 byte-order mark).
  static std::string format_line(const spdlog::details::log_msg& msg);

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

private:
  bool open_file();
  void roll_over();

  std::string stem_;
  std::string ext_;  // with its leading '.', empty when the name has none
  std::uint64_t max_size_;
  std::int32_t max_files_;
  std::FILE* file_ = nullptr;
  std::uint64_t size_ = 0;
  bool first_write_ = true;
};

// What the crash handler needs of the rolling file, published by the sink and read without a lock
// (the handler may take none): the descriptor being written (-1 while no file is open), the
// current file's name (null before a sink exists) and the local time's offset from UTC in seconds
// as of the last record.
namespace crash_log {
int descriptor() noexcept;
const char* path() noexcept;
long utc_offset() noexcept;
}  // namespace crash_log

// Creates the log folder (errors ignored) and installs the process logger on the rolling file with
// the configured size, count and severity threshold (0 lets nothing through).
void setup_logging(const std::u16string& filename, std::int32_t max_filesize, std::int32_t max_files,
                   std::int32_t max_severity);
