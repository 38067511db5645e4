// A held root keeps the folders of one entry; a folder moved meanwhile is resolved afresh.
#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "file_layer_fixture.h"
#include "libquarn/confined_fs.h"
#include "libquarn/file_access.h"

namespace {

using namespace libquarn;
namespace fa = libquarn::file_access;
namespace fs = std::filesystem;

class Held_Root_Test : public file_layer_test::Scratch {};

TEST_F(Held_Root_Test, AFolderMovedDuringAnEntryOrBetweenEntriesIsResolvedAfresh) {
  mkdir("tree/a");
  mkdir("outside");
  const std::string tree = path("tree");
  fa::Held_Root held(tree);
  fa::Location loc;
  ASSERT_TRUE(fa::locate(tree, path("tree/a/x"), loc));

  // Renamed within the entry, a link to outside put in its place: the link is met and refused.
  std::error_code ec;
  ASSERT_TRUE(confined::rename(wpath("tree"), wpath("tree/a"), wpath("tree/c"), ec));
  fs::create_directory_symlink(path("outside"), path("tree/a"));
  fa::Location again;
  EXPECT_FALSE(fa::locate(tree, path("tree/a/y"), again));
  EXPECT_EQ(errno, EXDEV);

  // Moved out by someone else between two entries: the next entry finds it gone.
  ASSERT_TRUE(fa::locate(tree, path("tree/c/x"), loc));
  fs::rename(path("tree/c"), path("outside/c"));
  held.next_entry();
  EXPECT_FALSE(fa::locate(tree, path("tree/c/y"), again));
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
