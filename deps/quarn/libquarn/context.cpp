/*
 * Holds the state one session shares and the small rules its parts go by: comparing times,
 * recording failures, choosing what to compress, reporting progress and converting entry kinds and
 * timestamps. Each failure added one at a time goes through set_failure, which remembers it as the
 * current one and may also list it. ends_session judges a failure by its code and, where a full
 * disk counts, by its native error. skip_compression looks names up in the set that
 * set_ignore_extensions built, so both must lower case the same way.
 */
#include "libquarn/context.h"

#include <cstdlib>
#include <ctime>
#include <locale>

#include <boost/algorithm/string/split.hpp>

#include "libquarn/progress.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"

namespace libquarn {
namespace {

// The classic locale keeps the result independent of the process locale: only A-Z change, and the
// bytes of multi-byte UTF-8 characters stay as they are.
std::string lower_ascii(std::string s) {
  const auto& loc = std::locale::classic();
  for (auto& c : s) c = std::tolower(c, loc);
  return s;
}

}  // namespace

// ---- File_Time ----

bool File_Time::equal_within(const File_Time& a, const File_Time& b, std::uint32_t t) noexcept {
  if (t == 0) return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  if (t >= 1000000000u) {
    // A tolerance of 2500000000 gives whole = 2, so times whose seconds differ by 1 are equal and
    // by 2 are not. Subtracting the smaller from the larger as unsigned avoids signed overflow.
    const std::uint64_t whole = t / 1000000000u;
    const std::uint64_t d = a.tv_sec > b.tv_sec ? std::uint64_t(a.tv_sec) - std::uint64_t(b.tv_sec)
                                                : std::uint64_t(b.tv_sec) - std::uint64_t(a.tv_sec);
    return d < whole;
  }
  if (a.tv_sec != b.tv_sec) return false;
  const std::int64_t d = std::llabs(std::int64_t(a.tv_nsec) - std::int64_t(b.tv_nsec));
  // The bound is exclusive: with t = 100, a difference of 99 ns is equal and one of 100 ns is not.
  return d < std::int64_t(t);
}

bool File_Time::newer_within(const File_Time& a, const File_Time& b, std::uint32_t t) noexcept {
  if (equal_within(a, b, t)) return true;
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

// ---- Context ----

Context::Context(Role role) : role_(role) {}

void Context::set_failure(const Failure_Item& item) {
  current_failure_ = item;
  // With immediate results on, a failure is kept only as the current one and the list does not
  // grow.
  if (!immediate_result_) failure_items_.push_back(item);
}

void Context::add_failure(const std::string& path, Failure_Code code, std::uint64_t native) {
  set_failure(Failure_Item{role_, path, code, native});
}

void Context::add_failure(Role role, const std::string& path, Failure_Code code, std::uint64_t native) {
  set_failure(Failure_Item{role, path, code, native});
}

void Context::append_failures(const std::vector<Failure_Item>& items) {
  // Bulk items bypass set_failure: current_failure_ stays as it was, and they are listed even with
  // immediate results on.
  failure_items_.insert(failure_items_.end(), items.begin(), items.end());
}

int Context::clear_failures() {
  failure_items_.clear();
  current_failure_ = Failure_Item{};
  return 0;
}

void Context::clear_current_failure() {
  // The path of the last failure and the whole list stay; clear_failures resets those too.
  current_failure_.role = Role::source;
  current_failure_.code = Failure_Code::no_failure;
  current_failure_.native = 0;
}

void Context::set_ignore_extensions(const std::string& list) {
  std::vector<std::string> pieces;
  boost::algorithm::split(pieces, list, [](char c) { return c == '/'; });
  ignore_extensions_.clear();
  // The dot is stored because the lookup keeps it: "zip/7Z" becomes ".zip" and ".7z". A new list
  // replaces the old one.
  for (auto& p : pieces) ignore_extensions_.insert("." + lower_ascii(p));
}

bool Context::skip_compression(const std::u16string& path) const {
  if (!compress_) return true;
  // The extension of the last element, split on either separator.
  std::u16string_view name(path);
  auto slash = name.find_last_of(u"\\/");
  if (slash != std::u16string_view::npos) name = name.substr(slash + 1);
  if (name == u"." || name == u"..") return false;
  auto dot = name.rfind(u'.');
  if (dot == std::u16string_view::npos) return false;
  // Only the last dot counts, so "a\b.tar.GZ" is looked up as ".gz".
  std::string ext = lower_ascii(orvik::utf16_to_utf8(name.substr(dot)));
  return ignore_extensions_.count(ext) != 0;
}

bool Context::ends_session(const Failure_Item& f) const {
  // What this side records is judged by this side's own OS.
  return is_session_failure(f.code) || (full_disk_ends_session_ && is_fatal_failure(f.code, f.native));
}

void Context::report_progress(const std::u16string& path, std::uint64_t done, std::uint64_t total, bool finished) {
  // A callback replaces both printers, and it alone is given the finished flag.
  if (progress_callback_) {
    progress_callback_(path, done, total, finished);
  } else if (finished) {
    finish_progress(path, done);
  } else {
    print_progress_throttled(path, done, total);
  }
}

// ---- free functions ----

Gen_Type ft_to_gt(std::int32_t file_type) {
  switch (file_type) {
    // A regular file always maps to update_file; create_file never comes from here.
    case FT_REGULAR_FILE: return Gen_Type::update_file;
    case FT_DIRECTORY: return Gen_Type::create_dir;
    case FT_SYMLINK: return Gen_Type::symbolic_link;
    case FT_REPARSE_FILE: return Gen_Type::reparse_file;
    default:
      LOGW << "Invalid file_type: " << file_type;
      return Gen_Type::invalid;
  }
}

bool passed_over(const Gen_Info& entry, OS_Type receiver) noexcept {
  // Any receiver other than Windows, an unknown one included, takes the test below.
  if (receiver == OS_Type::windows) return false;
  // What the Sender hands to the reparse-point sender.
  return entry.type == Gen_Type::reparse_file ||
         (entry.type == Gen_Type::symbolic_link && entry.entry.type == FT_SYMLINK);
}

bool is_session_failure(Failure_Code code) {
  return code == Failure_Code::network_error || code == Failure_Code::unknown_failure;
}

bool is_fatal_failure(Failure_Code code, std::uint64_t native, OS_Type producer) {
  if (code == Failure_Code::no_failure) return false;
  if (is_session_failure(code)) return true;
  // Codes beyond the signed 32-bit range are never taken for a full disk.
  if (native > 0x7FFFFFFFu) return false;
  return orvik_os::is_disk_full(static_cast<orvik_os::Os>(producer), static_cast<std::int64_t>(native));
}

std::unordered_set<std::uint8_t> make_compression_algorithms() {
  return {static_cast<std::uint8_t>(Compression_Algorithm::zstd)};
}

File_Time_Windows to_filetime(const File_Time& t) noexcept {
  // Unsigned wraparound lets times before 1970 work: tv_sec = -1 ends up 10000000 ticks below the
  // epoch offset. Nanoseconds are cut to whole ticks, so 199 ns adds 1.
  const std::uint64_t v = std::uint64_t(t.tv_sec) * 10000000ull + std::uint64_t(std::int64_t(t.tv_nsec) / 100) +
                          116444736000000000ull;
  return {static_cast<std::uint32_t>(v & 0xFFFFFFFFu), static_cast<std::uint32_t>(v >> 32)};
}

std::string now_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return std::string(buf, n);
}

std::uint32_t seconds_since_local_midnight() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  std::time_t midnight = std::mktime(&tm);
  // If mktime fails or midnight comes out later than now, the answer is 0, which keeps the
  // unsigned result from wrapping.
  if (midnight == std::time_t(-1) || now < midnight) return 0;
  return static_cast<std::uint32_t>(now - midnight);
}

std::string op_type_to_string(Gen_Type t) {
  switch (t) {
    case Gen_Type::create_dir: return "create_dir";
    case Gen_Type::create_file: return "create_file";
    case Gen_Type::update_file: return "update_file";
    case Gen_Type::symbolic_link: return "symbolic_link";
    case Gen_Type::reparse_file: return "reparse_file";
    case Gen_Type::rename: return "rename";
    case Gen_Type::remove: return "remove";
    case Gen_Type::ping: return "ping";
    default:
      // The cast to signed makes Gen_Type::invalid print as "(unknown|-1)".
      return "(unknown|" + std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(t))) + ")";
  }
}

std::ostream& print_gen_type(std::ostream& os, Gen_Type t) { return os << op_type_to_string(t); }
std::ostream& operator<<(std::ostream& os, Gen_Type t) { return print_gen_type(os, t); }

}  // namespace libquarn
