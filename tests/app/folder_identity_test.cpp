#include "folder_identity.h"

#include <gtest/gtest.h>

namespace {

// A folder is the one recorded on the same file system with the same inode and, where a birth time
// was recorded and is read now, the same birth time. A record made before birth times were kept, or
// on a file system that is now known not to keep them for a folder's life, compares by the rest.
TEST(Folder_Identity_Rule, SameFolder)
{
    constexpr std::int64_t BORN = 1'797'322'354'550'322'965, LATER = BORN + 128'000'000;
    struct Case {
        const char* what;
        Folder_Identity recorded, now;
        bool same;
    };
    const Case cases[] = {
        {"all alike", {"", 7, 12, BORN}, {"", 7, 12, BORN}, true},
        {"made anew with the old inode number", {"", 7, 12, BORN}, {"", 7, 12, LATER}, false},
        {"recorded without a birth time", {"", 7, 12, std::nullopt}, {"", 7, 12, LATER}, true},
        {"neither keeps one", {"", 7, 12, std::nullopt}, {"", 7, 12, std::nullopt}, true},
        {"none now where one was recorded", {"", 7, 12, BORN}, {"", 7, 12, std::nullopt}, true},
        {"another inode", {"", 7, 12, std::nullopt}, {"", 7, 13, std::nullopt}, false},
        {"another file system", {"d", 7, 12, BORN}, {"d", 8, 12, BORN}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_folder(c.recorded, c.now), c.same) << c.what;
}

}  // namespace
