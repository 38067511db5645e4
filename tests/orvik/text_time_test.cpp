/*
 * Checks text conversion between UTF-8, UTF-16 and the local encoding, and time conversion between
 * Unix seconds and 100-nanosecond counts from 1601. Text cases run in both directions, then
 * ill-formed input shows the two policies: conversion gives empty text and a record, display
 * replaces the bad bytes. Time cases cover the exact limits of the range before turning to local
 * texts, which depend on the process-wide TZ setting and so run inside a guard that restores it.
 */
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "orvik/text.h"
#include "orvik/time.h"
#include "support/log_capture.h"

namespace {

using orvik::timespec;

// Sets TZ for one test and puts the old value back.
class Time_Zone {
public:
  explicit Time_Zone(const char* tz) {
    // The old value is copied before setenv, because the pointer from getenv may no longer be
    // valid after it. The tzset call that follows makes the C library take up the new zone.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~Time_Zone() {
    if (had_) ::setenv("TZ", old_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

private:
  std::string old_;
  // Tells an unset TZ from an empty one; the two mean different things to the C library, so the
  // destructor must not turn one into the other.
  bool had_ = false;
};

timespec ts(std::int64_t s, std::int32_t ns = 0) {
  timespec t;
  t.tv_sec = s;
  t.tv_nsec = ns;
  return t;
}

}  // namespace

TEST(Text, EmptyInputsGiveEmptyResultsWithoutRecords) {
  test_support::Log_Capture cap;
  EXPECT_EQ(orvik::local_to_utf8(""), "");
  EXPECT_EQ(orvik::utf8_to_local(""), "");
  EXPECT_EQ(orvik::utf8_to_utf16(""), u"");
  EXPECT_EQ(orvik::utf16_to_utf8(u""), "");
  EXPECT_TRUE(cap.records().empty());
}

TEST(Text, ConversionsOfWellFormedText) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"plain ascii", u"plain ascii"},
      {"caf\xC3\xA9", u"caf\u00E9"},
      {"\xE4\xB8\xAD\xE6\x96\x87", u"\u4E2D\u6587"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},  // beyond U+FFFF: a surrogate pair
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orvik::utf8_to_utf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(orvik::utf16_to_utf8(c.utf16), c.utf8) << c.utf8;
    EXPECT_EQ(orvik::local_to_utf8(c.utf8), c.utf8);
    EXPECT_EQ(orvik::utf8_to_local(c.utf8), c.utf8);
    EXPECT_TRUE(orvik::is_valid_utf8(c.utf8));
  }
  // U+1F600 needs the pair D83D DE00, so the size counts code units, not characters.
  EXPECT_EQ(orvik::utf8_to_utf16("\xF0\x9F\x98\x80").size(), 2u);
}

TEST(Text, ANameThatIsNotUtf8IsShownWithEachBadByteReplaced) {
  const struct {
    std::string text, shown;
  } cases[] = {
      {"caf\xE9.txt", "caf\uFFFD.txt"},                       // Latin-1
      {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},               // UTF-8 as it is
      {"\xC0\xAF", "\uFFFD\uFFFD"},                         // overlong form of '/'
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},             // surrogate code point
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"}, // above U+10FFFF
      {"abc\xE4\xB8", "abc\uFFFD\uFFFD"},                   // truncated sequence
      {"\xF0\x9F\x98\x80\xFF", "\xF0\x9F\x98\x80\uFFFD"},
  };
  // Replacement goes byte by byte, not once per bad sequence: the three bytes ED A0 80 give three
  // marks, and the cut-off E4 B8 gives two. Well-formed sequences next to a bad byte stay as they
  // are.
  for (const auto& c : cases) {
    EXPECT_EQ(orvik::utf8_shown(c.text), c.shown) << c.text;
    EXPECT_TRUE(orvik::is_valid_utf8(orvik::utf8_shown(c.text))) << c.text;
  }
}

TEST(Text, IllFormedUtf8GivesEmptyTextAndOneErrorRecord) {
  // The first literal is split because a hex escape takes in every hex digit that follows, and c
  // and d would count as such.
  const std::string cases[] = {
      "ab\x80" "cd",          // stray continuation byte
      "\xC0\xAF",             // overlong form of '/'
      "\xED\xA0\x80",         // surrogate code point
      "\xF4\x90\x80\x80",     // above U+10FFFF
      "abc\xE4\xB8",          // truncated sequence
  };
  for (const auto& s : cases) {
    test_support::Log_Capture cap;
    EXPECT_EQ(orvik::utf8_to_utf16(s), u"");
    EXPECT_FALSE(orvik::is_valid_utf8(s));
    auto r = cap.records();
    // Both calls above ran under this capture, so a single record also shows that the validity
    // check itself logs nothing.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].severity, orvik::log::Severity::error);
    EXPECT_EQ(r[0].message.rfind("Failed to convert , e=Conversion failed, str=", 0), 0u) << r[0].message;
  }
}

TEST(Text, LoneSurrogateGivesEmptyUtf8AndOneErrorRecord) {
  test_support::Log_Capture cap;
  std::u16string lone = u"ab";
  lone += static_cast<char16_t>(0xD800);
  EXPECT_EQ(orvik::utf16_to_utf8(lone), "");
  EXPECT_EQ(cap.records().size(), 1u);
}

TEST(Time, FiletimeToTimespec) {
  // The 1970 origin is 116444736000000000 units, or 11644473600 seconds, after 1601. The third
  // case lies 19999999 units past it: one second and 9999999 units, which is 999999900 ns. A count
  // of 0 gives negative seconds.
  struct Case {
    std::uint64_t ft;
    std::int64_t sec;
    std::int32_t nsec;
  } cases[] = {
      {116444736000000000ull, 0, 0},
      {116444736000000001ull, 0, 100},
      {116444736019999999ull, 1, 999999900},
      {0, -11644473600, 0},
      {133534080000000000ull, 1708934400, 0},  // 2024-02-26 08:00:00 UTC
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orvik::filetime_to_timespec(c.ft), ts(c.sec, c.nsec)) << c.ft;
    EXPECT_EQ(orvik::filetime_to_timespec(orvik::Filetime::from_value(c.ft)), ts(c.sec, c.nsec));
  }
}

TEST(Time, TimespecToFiletime) {
  EXPECT_EQ(orvik::timespec_to_filetime(ts(0, 0)), 116444736000000000ull);
  EXPECT_EQ(orvik::timespec_to_filetime(ts(0, 99)), 116444736000000000ull);  // below 100 ns: no change
  EXPECT_EQ(orvik::timespec_to_filetime(ts(0, 999999999)), 116444736000000000ull + 9999999);
  EXPECT_EQ(orvik::timespec_to_filetime(ts(-11644473600, 0)), 0u);
  EXPECT_FALSE(orvik::timespec_to_filetime(ts(-11644473601, 0)));  // before 1601
  // Multiplying this many seconds by 10,000,000 does not fit in 64 bits, so the range has to be
  // settled before any 64-bit product is formed.
  EXPECT_FALSE(orvik::timespec_to_filetime(ts(INT64_MAX, 0)));     // beyond the range, no wrap
  EXPECT_FALSE(orvik::timespec_to_filetime(ts(INT64_MIN, 0)));
}

TEST(Time, LocalTimeTexts) {
  // In a POSIX TZ string a positive offset lies west of UTC: CST-8 is eight hours ahead, and EST5
  // falls back to 19:00 on the day before. The date and time form leaves month and day unpadded,
  // while the date form pads them.
  struct Case {
    const char* tz;
    std::int64_t sec;
    const char* date_time;
    const char* date;
  } cases[] = {
      {"UTC0", 0, "1970/1/1 00:00", "1970-01-01"},
      {"CST-8", 0, "1970/1/1 08:00", "1970-01-01"},
      {"EST5", 0, "1969/12/31 19:00", "1969-12-31"},
      {"UTC0", 1709622540, "2024/3/5 07:09", "2024-03-05"},
      {"UTC0", 1735689599, "2024/12/31 23:59", "2024-12-31"},
  };
  for (const auto& c : cases) {
    Time_Zone tz(c.tz);
    // The fraction must be cut off, not rounded: in the last case one more second would turn
    // 2024/12/31 23:59 into the next year.
    EXPECT_EQ(orvik::local_time_t(ts(c.sec, 999999999)), c.date_time) << c.tz << " " << c.sec;
    EXPECT_EQ(orvik::to_local_time_text(ts(c.sec)), c.date_time);
    EXPECT_EQ(orvik::local_time_t_date(ts(c.sec)), c.date);
    // The function below takes unsigned seconds, so a negative value would turn into a huge one.
    if (c.sec >= 0) {
      EXPECT_EQ(orvik::to_local_date_text(static_cast<std::uint64_t>(c.sec)), c.date);
    }
  }
}

TEST(Time, OutOfRangeTimeGivesEmptyTextAndOneWarning) {
  Time_Zone tz("UTC0");
  for (std::int64_t s : {std::int64_t{-11644473601}, std::int64_t{INT64_MAX}}) {
    test_support::Log_Capture cap;
    EXPECT_EQ(orvik::local_time_t(ts(s)), "");
    EXPECT_EQ(orvik::local_time_t_date(ts(s)), "");
    auto r = cap.records();
    // One record comes from each of the two calls, and both carry the name orvik::local_time_t.
    ASSERT_EQ(r.size(), 2u);
    for (const auto& rec : r) {
      EXPECT_EQ(rec.severity, orvik::log::Severity::warning);
      EXPECT_EQ(rec.function, "orvik::local_time_t");
      EXPECT_EQ(rec.message.rfind("Failed to FileTimeToLocalFileTime, err=", 0), 0u) << rec.message;
    }
  }
  // Cast to a signed type this would be -1 and give a day in 1969, so the empty text shows that it
  // is refused.
  EXPECT_EQ(orvik::to_local_date_text(UINT64_MAX), "");
}
