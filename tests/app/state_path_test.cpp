/*
 * Checks the path helpers with tables of inputs and expected results, covering slash and backslash
 * paths, repeated and trailing separators, and empty text. The helpers work on the text alone, so
 * none of the paths has to exist.
 */
#include "path_utils.h"

#include <gtest/gtest.h>

namespace {

TEST(Path_Functions, normalize_separators)
{
    // In these cases the first separator decides the kind for the whole path. "rel\dir/x" starts
    // with a backslash, so its slash is converted, while "rel/dir\x" stays as it is. Runs shrink
    // to one, even the leading pair of "\\server".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"//a\\b", "/a\\b"},  // in a slash path a '\' is part of a name
        {"C:\\x//y", "C:\\x\\y"},
        {"", ""},
        {"/home//me/\\docs/", "/home/me/\\docs/"},
        {"/data/a\\..\\b/", "/data/a\\..\\b/"},
        {"\\\\server\\share", "\\server\\share"},
        {"rel/dir\\x", "rel/dir\\x"},
        {"rel\\dir/x", "rel\\dir\\x"},
        {"plain", "plain"},
    };
    for (const auto& [in, want] : cases) {
        std::string text = in;
        normalize_separators(text);
        EXPECT_EQ(text, want) << in;
        // Widening character by character is enough because the cases are plain ASCII.
        std::u16string wide(in.begin(), in.end());
        normalize_separators(wide);
        EXPECT_EQ(wide, std::u16string(want.begin(), want.end())) << in;
    }
}

TEST(Path_Functions, last_component)
{
    struct Case {
        std::string path, name;
        char sep;
        bool trailing;
    };
    const std::vector<Case> cases = {
        {"C:\\a\\b\\", "b", '\\', true},
        {"/home/me/docs/", "docs", '/', true},
        {"/home/me/file.txt", "file.txt", '/', false},
        {"abc", "", '/', false},
        {"///", "", '/', true},
        {"D:\\data", "data", '\\', false},
    };
    for (const auto& c : cases) {
        // The stale value exposes a call that leaves the name unset where it should be empty, as
        // for "abc", which has no separator.
        std::string name = "stale";
        char sep = 0;
        bool trailing = false;
        EXPECT_TRUE(last_component(c.path, name, sep, trailing)) << c.path;
        EXPECT_EQ(name, c.name) << c.path;
        EXPECT_EQ(sep, c.sep) << c.path;
        EXPECT_EQ(trailing, c.trailing) << c.path;
    }
    std::string name = "stale";
    char sep = 0;
    bool trailing = false;
    EXPECT_FALSE(last_component("", name, sep, trailing));
    EXPECT_EQ(name, "");
}

TEST(Path_Functions, parent_path_and_long_path)
{
    EXPECT_EQ(parent_path(u"a\\b\\c\\", u'\\'), u"a\\b");
    EXPECT_EQ(parent_path(u"\\a", u'\\'), u"");
    EXPECT_EQ(parent_path(u"/home/me/x/", u'/'), u"/home/me");
    EXPECT_EQ(parent_path(u"", u'/'), u"");
    EXPECT_EQ(parent_path(u"////", u'/'), u"");
    EXPECT_EQ(parent_path(u"name", u'/'), u"");

    // At 301 characters this is longer than the classic Windows limit of 260, yet a slash path
    // must come back unchanged.
    std::u16string long_path = u"/" + std::u16string(300, u'x');
    const std::u16string before = long_path;
    to_long_path(long_path);
    EXPECT_EQ(long_path, before);
}

}  // namespace
