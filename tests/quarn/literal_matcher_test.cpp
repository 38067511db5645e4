/*
 * Pins down how a literal matches a path: the whole path or a leading run of it that ends at a
 * separator. The two table tests differ in case rule and separator, and send their rows through
 * one helper that builds a fresh matcher for each row. The last two tests drive a matcher
 * directly, to cover the empty states and several literals held at once.
 */
#include <gtest/gtest.h>

#include "libquarn/literal_matcher.h"

namespace {

struct Case {
  const char16_t* literal;
  const char16_t* path;
  bool match;
};

void check(const libquarn::Literal_Matcher& proto, std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    // Copied per row because a matcher accepts a path when one of its literals does, so a literal
    // left from an earlier row could turn an expected false into true.
    auto m = proto;
    m.add(c.literal);
    // The message narrows each char16_t to char, so only ASCII rows print legibly on failure.
    EXPECT_EQ(m.match(std::u16string_view(c.path)), c.match)
        << std::string(c.literal, c.literal + std::char_traits<char16_t>::length(c.literal)) << " vs "
        << std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path));
  }
}

}  // namespace

TEST(Literal_Matcher, CaseInsensitiveBackslash) {
  // A literal's trailing separator is optional at the path's end but still a boundary: "Dir\"
  // takes "dir" and "DIR\x", not "dirx".
  check(libquarn::Literal_Matcher(false, u'\\'), {
                                                     {u"Dir\\", u"dir", true},
                                                     {u"Dir\\", u"dir\\", true},
                                                     {u"Dir\\", u"DIR\\x", true},
                                                     {u"Dir\\", u"dirx", false},
                                                     {u"Dir\\", u"di", false},
                                                     {u"dir", u"dirx", false},
                                                     {u"dir", u"DIR", true},
                                                     {u"dir", u"Dir\\sub\\file", true},
                                                     {u"doc", u"docs", false},
                                                     {u"doc", u"do", false},
                                                     {u"doc", u"", false},
                                                     {u"a\\b", u"a\\B\\c", true},
                                                 });
}

TEST(Literal_Matcher, CaseSensitiveSlash) {
  // With '/' as separator a backslash is an ordinary character, so "a\b" fails against "a/b".
  check(libquarn::Literal_Matcher(true, u'/'), {
                                                   {u"a/b", u"a/b", true},
                                                   {u"a/b", u"a/b/c", true},
                                                   {u"a/b", u"A/b", false},
                                                   {u"a/b", u"a/bc", false},
                                                   {u"a/b", u"a\\b", false},
                                                   {u"a/b/", u"a/b", true},
                                                   {u"a/b/", u"a/bx", false},
                                                   {u"a/b/", u"a/b/c/d", true},
                                               });
}

TEST(Literal_Matcher, EmptyMatcherAndEmptyLiteralMatchNothing) {
  libquarn::Literal_Matcher m(false, u'/');
  EXPECT_FALSE(m.match(u"x"));
  EXPECT_FALSE(m.match(u""));
  // An empty literal is a prefix of every path, yet adding one must not make the matcher accept
  // everything.
  m.add(u"");
  EXPECT_FALSE(m.match(u"x"));
  EXPECT_FALSE(m.match(u""));
}

TEST(Literal_Matcher, AnyLiteralMatchesAndLengthIsHonoured) {
  libquarn::Literal_Matcher m(true, u'/');
  m.add(u"one");
  m.add(u"two/");
  EXPECT_TRUE(m.match(u"one/x"));
  EXPECT_TRUE(m.match(u"two"));
  EXPECT_FALSE(m.match(u"three"));
  // Only the first n characters count: "one/x" cut to 3 is "one".
  EXPECT_TRUE(m.match(u"onex", 3));
  EXPECT_FALSE(m.match(u"on", 2));
  // The length 3 ends the path just before the literal's final '/', which still counts as a match.
  EXPECT_TRUE(m.match_one(u"two", 3, u"two/"));
}
