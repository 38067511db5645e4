/*
 * Turns each log record into one line, appends it to the current file and rolls the files over by
 * renaming once the size limit is passed. The constructor only works out the names; the file is
 * opened by the first record, and tried again at each later record while it can't be opened. Along
 * the way the sink publishes its descriptor, file name and UTC offset in process-wide variables,
 * which the crash_log functions read without the sink's lock.
 */
#include "log_setup.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <spdlog/logger.h>

#include "orvik/log.h"
#include "orvik/text.h"

namespace {
constexpr std::uint64_t MIN_LOG_SIZE = 1000;

std::atomic<int> g_crash_fd{-1};
std::atomic<long> g_utc_offset{0};
// The name is copied into a fixed block before it is published.
char g_crash_path[4096];
std::atomic<bool> g_crash_path_set{false};

void publish_path(const std::string& name) {
  // The flag goes down before the bytes change, so a reader that checks it meanwhile gets null and
  // not a half-copied name. A name of 4096 bytes or more leaves it down, as the terminating zero
  // would not fit.
  g_crash_path_set.store(false);
  if (name.size() >= sizeof g_crash_path) return;
  std::memcpy(g_crash_path, name.c_str(), name.size() + 1);
  g_crash_path_set.store(true);
}

void publish_utc_offset(std::time_t secs) {
  std::tm tm{};
  if (localtime_r(&secs, &tm)) g_utc_offset.store(tm.tm_gmtoff, std::memory_order_relaxed);
}
}  // namespace

namespace crash_log {
int descriptor() noexcept { return g_crash_fd.load(); }
const char* path() noexcept { return g_crash_path_set.load() ? g_crash_path : nullptr; }
long utc_offset() noexcept { return g_utc_offset.load(std::memory_order_relaxed); }
}  // namespace crash_log

Rolling_File_Sink::Rolling_File_Sink(std::string filename, std::int64_t max_size, std::int32_t max_files)
    : max_files_(max_files) {
  // A negative size is taken as the unsigned value of the same bits: it never rolls in practice.
  max_size_ = static_cast<std::uint64_t>(max_size);
  if (max_size_ < MIN_LOG_SIZE) max_size_ = MIN_LOG_SIZE;
  // Split at the last '.' of the file name (not of a folder name).
  size_t slash = filename.rfind('/');
  size_t dot = filename.rfind('.');
  // "/var/log/app.txt" gives the stem "/var/log/app" and the extension ".txt", so rolled file 1 is
  // "/var/log/app.1.txt". In "/var/log.d/app" the dot comes before the last slash, so the whole
  // name is the stem.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    stem_ = filename.substr(0, dot);
    ext_ = filename.substr(dot);
  } else {
    stem_ = filename;
  }
  publish_path(file_name(0));
  publish_utc_offset(std::time(nullptr));
}

Rolling_File_Sink::~Rolling_File_Sink() {
  if (file_) {
    // The descriptor is withdrawn before the close, because the system may give the same number to
    // the next file opened. The comparison leaves alone a descriptor that another sink has
    // published since.
    if (g_crash_fd.load() == fileno(file_)) g_crash_fd.store(-1);
    std::fclose(file_);
  }
}

std::string Rolling_File_Sink::file_name(int n) const {
  std::string name = stem_;
  if (n > 0) name += "." + std::to_string(n);
  return name + ext_;
}

std::string Rolling_File_Sink::format_line(const spdlog::details::log_msg& msg) {
  using namespace std::chrono;
  auto since = msg.time.time_since_epoch();
  std::time_t secs = static_cast<std::time_t>(duration_cast<seconds>(since).count());
  // The remainder is negative for a time before 1970 that is not a whole second; the line then
  // shows 000.
  auto ms = static_cast<int>(duration_cast<milliseconds>(since).count() % 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  g_utc_offset.store(tm.tm_gmtoff, std::memory_order_relaxed);
  const char* sev = orvik::log::severity_name(orvik::log::from_spdlog_level(msg.level));
  char head[96];
  std::snprintf(head, sizeof head, "%d-%02d-%02d %02d:%02d:%02d.%03d %-5s [%zu] ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms < 0 ? 0 : ms, sev, msg.thread_id);
  std::string line = head;
  line += "[";
  line += msg.source.funcname ? msg.source.funcname : "";
  line += "@" + std::to_string(msg.source.line) + "] ";
  line.append(msg.payload.data(), msg.payload.size());
  line += "\n";
  // CR before every LF, those inside the message too.
  std::string out;
  out.reserve(line.size() + 4);
  for (char c : line) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

bool Rolling_File_Sink::open_file() {
  // "e": close-on-exec, so child processes do not inherit the log.
  file_ = std::fopen(file_name(0).c_str(), "abe");
  if (!file_) return false;
  // The position must be at the end for ftell to give the existing length, which the size limit
  // counts too. The byte-order mark goes only into an empty file, so reopening one with content
  // does not put a second mark in its middle.
  std::fseek(file_, 0, SEEK_END);
  long len = std::ftell(file_);
  size_ = len > 0 ? static_cast<std::uint64_t>(len) : 0;
  if (size_ == 0) {
    static const char bom[] = "\xEF\xBB\xBF";
    size_ += std::fwrite(bom, 1, 3, file_);
    std::fflush(file_);
  }
  publish_path(file_name(0));
  g_crash_fd.store(fileno(file_));
  return true;
}

void Rolling_File_Sink::roll_over() {
  if (file_) {
    g_crash_fd.store(-1);
    std::fclose(file_);
    file_ = nullptr;
  }
  std::error_code ec;
  // The oldest file goes first, then the rest move up from the highest number down, so no rename
  // overwrites a file still to be moved. With a count of 3, file 2 is removed, 1 becomes 2 and 0
  // becomes 1. With a count of 1, the current file itself is removed and begun anew. Errors are
  // ignored, since some numbers may not exist yet.
  std::filesystem::remove(file_name(max_files_ - 1), ec);
  for (int n = max_files_ - 2; n >= 0; --n) std::filesystem::rename(file_name(n), file_name(n + 1), ec);
  open_file();
}

void Rolling_File_Sink::sink_it_(const spdlog::details::log_msg& msg) {
  // The size is checked before a write and not on the first record. With a limit of 1000, a file
  // at 990 bytes still takes a 50-byte line and rolls at the record after it.
  if (first_write_) {
    first_write_ = false;
    open_file();
  } else if (!file_) {
    open_file();  // the folder may exist by now
  } else if (max_files_ > 0 && size_ > max_size_) {
    roll_over();
  }
  // Without an open file the record is dropped.
  if (!file_) return;
  std::string line = format_line(msg);
  size_ += std::fwrite(line.data(), 1, line.size(), file_);
  // Every record reaches the file at once: a crash must not lose the records before it.
  std::fflush(file_);
}

void Rolling_File_Sink::flush_() {
  if (file_) std::fflush(file_);
}

void setup_logging(const std::u16string& filename, std::int32_t max_filesize, std::int32_t max_files,
                   std::int32_t max_severity) {
  std::string name = orvik::utf16_to_utf8(filename);
  auto sink = std::make_shared<Rolling_File_Sink>(name, max_filesize, max_files);
  auto logger = std::make_shared<spdlog::logger>("vantorel", sink);
  logger->flush_on(spdlog::level::trace);
  // A severity outside 0 to 6 becomes 0 before the cast to the enum.
  if (max_severity < 0 || max_severity > 6) max_severity = 0;
  orvik::log::install(logger, static_cast<orvik::log::Severity>(max_severity));
}
