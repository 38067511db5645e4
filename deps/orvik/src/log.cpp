/*
 * Passes log messages to an installed spdlog logger and turns severities into spdlog levels and
 * back. A Record gathers text through its << operators and hands it to write() when it is
 * destroyed. write() first checks the atomic limit g_max without a lock, then takes a shared copy
 * of the logger under g_mutex. Until install() supplies a logger, g_max is 0 and messages are
 * dropped. The tail of the file holds a quoting helper for paths.
 */
#include "orvik/log.h"

#include <atomic>
#include <mutex>

#include <spdlog/logger.h>

#include "orvik/text.h"

namespace orvik::log {
namespace {

std::mutex g_mutex;
std::shared_ptr<spdlog::logger> g_logger;  // guarded by g_mutex
// Highest severity number let through; 0 lets none through. It is atomic so that enabled() needs
// no lock.
std::atomic<int> g_max{0};

}  // namespace

const char* severity_name(Severity s) noexcept {
  switch (s) {
    case Severity::fatal: return "FATAL";
    case Severity::error: return "ERROR";
    case Severity::warning: return "WARN";
    case Severity::info: return "INFO";
    case Severity::debug: return "DEBUG";
    case Severity::verbose: return "VERB";
    default: return "NONE";
  }
}

int to_spdlog_level(Severity s) noexcept {
  switch (s) {
    case Severity::fatal: return spdlog::level::critical;
    case Severity::error: return spdlog::level::err;
    case Severity::warning: return spdlog::level::warn;
    case Severity::info: return spdlog::level::info;
    case Severity::debug: return spdlog::level::debug;
    case Severity::verbose: return spdlog::level::trace;
    default: return spdlog::level::off;
  }
}

// Reverses to_spdlog_level, so fatal goes to critical and back to fatal. Off and unknown levels
// become none.
Severity from_spdlog_level(int level) noexcept {
  switch (level) {
    case spdlog::level::critical: return Severity::fatal;
    case spdlog::level::err: return Severity::error;
    case spdlog::level::warn: return Severity::warning;
    case spdlog::level::info: return Severity::info;
    case spdlog::level::debug: return Severity::debug;
    case spdlog::level::trace: return Severity::verbose;
    default: return Severity::none;
  }
}

void install(std::shared_ptr<spdlog::logger> logger, Severity max_severity) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_logger = std::move(logger);
  if (g_logger) {
    // The logger gets the same limit as g_max; otherwise its own level could drop messages that
    // enabled() lets through.
    g_logger->set_level(static_cast<spdlog::level::level_enum>(to_spdlog_level(max_severity)));
    g_max.store(static_cast<int>(max_severity));
  } else {
    g_max.store(0);
  }
}

void shutdown() { install(nullptr, Severity::none); }

std::shared_ptr<spdlog::logger> logger() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The copy shares ownership, so a logger in use by write() stays alive if install() replaces it
  // meanwhile.
  return g_logger;
}

Severity max_severity() noexcept { return static_cast<Severity>(g_max.load(std::memory_order_relaxed)); }

bool enabled(Severity s) noexcept {
  int n = static_cast<int>(s);
  return n >= 1 && n <= g_max.load(std::memory_order_relaxed);
}

void write(Severity s, const char* function, int line, std::string_view message) {
  if (!enabled(s)) return;
  auto l = logger();
  // shutdown() may have run since the enabled() check, so the pointer has to be tested as well.
  if (!l) return;
  try {
    l->log(spdlog::source_loc{"", line, function}, static_cast<spdlog::level::level_enum>(to_spdlog_level(s)),
           message);
  } catch (...) {
    // A failing logger never takes the program down.
  }
}

// Shortens a compiler's full signature to the qualified name in three passes. From "void
// ns::A<int>::f(int)" the first leaves "void ns::A<int>::f", the second "ns::A<int>::f" and the
// third "ns::A::f". Null gives an empty string.
std::string function_name(const char* pretty) {
  if (!pretty) return {};
  std::string_view p(pretty);
  // Cut the parameter list: the first '(' at template depth 0 that is not part of "operator()".
  int depth = 0;
  size_t end = p.size();
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '<') ++depth;
    else if (c == '>') { if (depth > 0) --depth; }
    else if (c == '(' && depth == 0) {
      // Here '(' belongs to the name "operator()". Both parentheses are skipped, so the next '('
      // opens the parameter list.
      if (i >= 8 && p.substr(i - 8, 8) == "operator" && i + 1 < p.size() && p[i + 1] == ')') { ++i; continue; }
      end = i;
      break;
    }
  }
  std::string_view head = p.substr(0, end);
  // The name starts after the last blank at template depth 0 (the return type precedes it).
  depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    if (c == '<') ++depth;
    else if (c == '>') { if (depth > 0) --depth; }
    else if (c == ' ' && depth == 0) {
      // "operator new", "operator<<" style names keep their blank.
      if (i >= 8 && head.substr(i - 8, 8) == "operator") continue;
      // Each later blank overrides the former, so "static const int f" ends with start at "f".
      // Blanks inside template arguments do not count.
      start = i + 1;
    }
  }
  std::string_view name = head.substr(start);
  while (!name.empty() && (name.front() == '*' || name.front() == '&')) name.remove_prefix(1);
  // Drop template arguments of the function itself and of its classes: "A<int>::f<x>" -> "A::f".
  std::string out;
  out.reserve(name.size());
  depth = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<' && !(i >= 8 && name.substr(i - 8, 8) == "operator")) { ++depth; continue; }
    if (c == '>' && depth > 0) { --depth; continue; }
    if (depth == 0) out.push_back(c);
  }
  // "{anonymous}::" adds nothing for a reader.
  const std::string anon = "{anonymous}::";
  for (size_t pos; (pos = out.find(anon)) != std::string::npos;) out.erase(pos, anon.size());
  return out;
}

// The message goes out at the end of the record's life. Building the strings can throw, and an
// exception leaving a destructor would end the program, so it is swallowed.
Record::~Record() {
  try {
    write(sev_, function_name(func_).c_str(), line_, out_.str());
  } catch (...) {
  }
}

Record& Record::operator<<(const std::u16string& s) { return *this << std::u16string_view(s); }
Record& Record::operator<<(const char16_t* s) {
  // A string view cannot be built from a null pointer, as it would search for the terminator. The
  // narrow overload takes the null instead.
  if (!s) return *this << static_cast<const char*>(nullptr);
  return *this << std::u16string_view(s);
}
Record& Record::operator<<(std::u16string_view s) {
  // Text that is not valid UTF-16 adds nothing here, and utf16_to_utf8 logs an error of its own.
  out_ << orvik::utf16_to_utf8(s);
  return *this;
}

}  // namespace orvik::log

namespace orvik {
// Wraps the path in double quotes and puts '&' before each inner quote or '&', so a"b&c becomes
// "a&"b&&c". Doubling '&' keeps it distinct from one that marks a quote.
std::string quoted(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 2);
  out.push_back('"');
  for (char c : path) {
    if (c == '"' || c == '&') out.push_back('&');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}
}  // namespace orvik
