// The logging front every layer writes through.
//
//   LOGE << "Failed to open " << orvik::quoted(path) << ", err=" << orvik_os::error_text(err);
//
// Records go to the process logger installed with orvik::log::install(); before that (and after
// orvik::log::shutdown()) every record is dropped. Each record carries the writing function's
// qualified name (such as "libquarn::Receiver::do_remove") and its source line.
#pragma once

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace orvik::log {

// Severity numbers as the log file names them: 1 FATAL ... 6 VERB; 0 lets nothing through.
enum class Severity : int { none = 0, fatal = 1, error = 2, warning = 3, info = 4, debug = 5, verbose = 6 };

// "FATAL", "ERROR", "WARN", "INFO", "DEBUG", "VERB"; anything else "NONE".
const char* severity_name(Severity s) noexcept;

// Installs the process logger and the highest severity it lets through.
void install(std::shared_ptr<spdlog::logger> logger, Severity max_severity);
// Drops the process logger (records are dropped from then on).
void shutdown();
std::shared_ptr<spdlog::logger> logger();
Severity max_severity() noexcept;
bool enabled(Severity s) noexcept;

// Writes one record (no-op when the severity is not let through).
void write(Severity s, const char* function, int line, std::string_view message);

// "ns::Class::method" from a compiler's pretty function signature.
std::string function_name(const char* pretty_function);

// Maps between our severities and spdlog's levels (spdlog::level::level_enum as int).
int to_spdlog_level(Severity s) noexcept;
Severity from_spdlog_level(int level) noexcept;

class Record {
public:
  Record(Severity s, const char* pretty_function, int line) : sev_(s), func_(pretty_function), line_(line) {}
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  ~Record();

  template <typename T>
  Record& operator<<(const T& v) {
    out_ << v;
    return *this;
  }
  Record& operator<<(const char* s) {
    out_ << (s ? s : "(null)");
    return *this;
  }
  Record& operator<<(char* s) { return *this << static_cast<const char*>(s); }
  Record& operator<<(const std::u16string& s);
  Record& operator<<(std::u16string_view s);
  Record& operator<<(const char16_t* s);

private:
  Severity sev_;
  const char* func_;
  int line_;
  std::ostringstream out_;
};

}  // namespace orvik::log

namespace orvik {
// A path as the log writes it: in double quotes, with '&' before every '"' and '&' inside.
std::string quoted(std::string_view path);
}  // namespace orvik

#define ORVIK_LOG(sev)                     \
  if (!::orvik::log::enabled(sev)) {       \
  } else                                   \
    ::orvik::log::Record(sev, __PRETTY_FUNCTION__, __LINE__)

#define LOGF ORVIK_LOG(::orvik::log::Severity::fatal)
#define LOGE ORVIK_LOG(::orvik::log::Severity::error)
#define LOGW ORVIK_LOG(::orvik::log::Severity::warning)
#define LOGI ORVIK_LOG(::orvik::log::Severity::info)
#define LOGD ORVIK_LOG(::orvik::log::Severity::debug)
#define LOGV ORVIK_LOG(::orvik::log::Severity::verbose)

// A broken internal expectation: logs "Unexpected error in <component>:<line><text>" at error level.
// `component` is the source file without extension as the log names it (e.g. "src/job",
// "deps/quarn/libquarn/receiver"); `text` begins with a blank (" != true", " is NULL!").
#define ORVIK_CHECK_FAILED(component, text) \
  LOGE << "Unexpected error in " << (component) << ":" << __LINE__ << (text)

// Evaluates `cond`; when false, writes the check record and runs `on_fail` (e.g. `return false`).
#define ORVIK_CHECK(component, cond, on_fail)                    \
  do {                                                           \
    if (!(cond)) {                                               \
      ORVIK_CHECK_FAILED(component, " " #cond " != true");       \
      on_fail;                                                   \
    }                                                            \
  } while (0)
