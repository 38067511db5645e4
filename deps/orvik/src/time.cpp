#include "orvik/time.h"

#include <cerrno>
#include <limits>

#include <boost/format.hpp>

#include "orvik/log.h"
#include "orvik_os/errors.h"
#include "orvik_os/system.h"

namespace orvik {

timespec filetime_to_timespec(std::uint64_t f) noexcept {
  timespec t;
  t.tv_sec = static_cast<std::int64_t>(f / FILETIME_TICKS_PER_SECOND) - EPOCH_DIFFERENCE_SECONDS;
  t.tv_nsec = static_cast<std::int32_t>((f % FILETIME_TICKS_PER_SECOND) * 100);
  return t;
}

timespec filetime_to_timespec(Filetime ft) noexcept { return filetime_to_timespec(ft.value()); }

std::optional<std::uint64_t> timespec_to_filetime(const timespec& t) noexcept {
  // A FILETIME whose top bit is set is out of the system's range; computed in 128 bits so that no
  // seconds value can wrap.
  const __int128 ticks = (static_cast<__int128>(t.tv_sec) + EPOCH_DIFFERENCE_SECONDS) * FILETIME_TICKS_PER_SECOND +
                         t.tv_nsec / 100;
  if (ticks < 0 || ticks > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(ticks);
}

namespace {

enum class Form { date_time, date };

// Both texts come from one routine that differs only in its format, and log as local_time_t.
template <Form F>
std::string local_time_text(const timespec& t, const char* function) {
  auto ft = timespec_to_filetime(t);
  if (!ft) {
    log::Record(::orvik::log::Severity::warning, function, __LINE__)
        << "Failed to FileTimeToLocalFileTime, err=" << orvik_os::error_text(EOVERFLOW);
    return {};
  }
  // Whole seconds of the (valid) FILETIME, back on the 1970 epoch; the sub-second part plays no role.
  const std::int64_t seconds = filetime_to_timespec(*ft).tv_sec;
  orvik_os::Local_Time lt;
  if (int err = orvik_os::to_local_time(seconds, lt); err != 0) {
    log::Record(::orvik::log::Severity::warning, function, __LINE__)
        << "Failed to FileTimeToSystemTime, err=" << orvik_os::error_text(err);
    return {};
  }
  try {
    if constexpr (F == Form::date_time)
      return (boost::format("%d/%d/%d %02d:%02d") % lt.year % lt.month % lt.day % lt.hour % lt.minute).str();
    else
      return (boost::format("%d-%02d-%02d") % lt.year % lt.month % lt.day).str();
  } catch (const std::exception& e) {
    log::Record(::orvik::log::Severity::warning, function, __LINE__) << "Failed to format, e=" << e.what();
    return {};
  }
}

}  // namespace

// The records of both forms name the function orvik::local_time_t.
#define ORVIK_LOCAL_TIME_T_NAME "std::string orvik::local_time_t(const orvik::timespec&)"

std::string local_time_t(const timespec& t) { return local_time_text<Form::date_time>(t, ORVIK_LOCAL_TIME_T_NAME); }

std::string local_time_t_date(const timespec& t) { return local_time_text<Form::date>(t, ORVIK_LOCAL_TIME_T_NAME); }

std::string to_local_time_text(const timespec& t) { return local_time_t(t); }

std::string to_local_date_text(std::uint64_t seconds) {
  timespec t;
  t.tv_sec = seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(seconds);
  return local_time_t_date(t);
}

}  // namespace orvik
