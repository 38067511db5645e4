/*
 * Checks a list of patterns matched against UTF-16 text. Patterns are compiled when added, where
 * bad ones throw, and a text matches when one of them covers it completely. Unless told otherwise
 * the matcher ignores case.
 */
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "orvik/regex_matcher.h"
#include "support/log_capture.h"

TEST(Regex_Matcher, EmptyMatcherMatchesNothing) {
  orvik::Regex_Matcher m;
  EXPECT_FALSE(m.match(u""));
  EXPECT_FALSE(m.match(u"anything"));
}

TEST(Regex_Matcher, WholeTextMatchesWithAndWithoutCase) {
  struct Case {
    bool case_sensitive;
    std::u16string pattern;
    std::u16string text;
    bool match;
  } cases[] = {
      {false, u"abc", u"abc", true},
      {false, u"abc", u"ABC", true},           // lower-case pattern, upper-case text
      {true, u"abc", u"ABC", false},
      {false, u"abc", u"abcd", false},          // prefix only
      {false, u"b", u"abc", false},             // middle piece only
      {false, u".*\\\\temp\\\\.*", u"C:\\Temp\\x", true},
      {false, u"[a-z]+\\.tmp", u"File.TMP", true},
      {true, u"[a-z]+\\.tmp", u"File.TMP", false},
      {false, u"\u00E9t\u00E9", u"\u00E9t\u00E9", true},
      {false, u"(a|b)*c", u"ababc", true},
  };
  // A fresh matcher per case keeps an earlier pattern from supplying the match.
  for (const auto& c : cases) {
    orvik::Regex_Matcher m(c.case_sensitive);
    m.add(c.pattern);
    EXPECT_EQ(m.match(c.text), c.match) << std::string(c.pattern.begin(), c.pattern.end());
  }
}

TEST(Regex_Matcher, AnyPatternInOrderMatches) {
  orvik::Regex_Matcher m;
  m.add(u"first");
  m.add(u"sec.nd");
  EXPECT_EQ(m.size(), 2u);
  EXPECT_TRUE(m.match(u"first"));
  EXPECT_TRUE(m.match(u"SECOND"));
  EXPECT_FALSE(m.match(u"third"));
}

TEST(Regex_Matcher, BadPatternThrowsStdRegexErrorAndLeavesTheListUnchanged) {
  orvik::Regex_Matcher m;
  m.add(u"ok");
  // These are an unclosed group, a reversed range, a repeat with nothing before it, and a repeat
  // whose minimum exceeds its maximum. Each must fail before it enters the list.
  for (std::u16string bad : {u"(unclosed", u"[z-a]", u"*x", u"a{2,1}"}) {
    EXPECT_THROW(m.add(bad), std::regex_error);
  }
  EXPECT_EQ(m.size(), 1u);
  EXPECT_TRUE(m.match(u"ok"));
}

TEST(Regex_Matcher, VeryLongTextDoesNotCrash) {
  orvik::Regex_Matcher m;
  m.add(u"(a|b)*c");      // a group repeat: one backtracking state per character
  m.add(u".*\\$recycle\\.bin.*");
  m.add(u"(?:x+x+)+y");    // exponential backtracking
  // Two million characters with no final c make a matcher that recurses per character run out of
  // stack. The 5000 x without a y aim at the exponential pattern instead.
  const std::u16string long_text(2'000'000, u'a');
  test_support::Log_Capture cap;
  EXPECT_FALSE(m.match(long_text));
  EXPECT_FALSE(m.match(std::u16string(5000, u'x')));
  std::u16string hit(1'000'000, u'q');
  // Only the second pattern fits, so a limit hit on another pattern must not end the search.
  hit += u"\\$Recycle.Bin\\x";
  EXPECT_TRUE(m.match(hit));
  // Whatever limit the engine hit was a warning, never an escape.
  for (const auto& r : cap.records()) EXPECT_EQ(r.message.rfind("Exception catch, err=", 0), 0u) << r.message;
}
