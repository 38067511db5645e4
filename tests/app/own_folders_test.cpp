#include "own_folders.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app_test_util.h"
#include "orvik/text.h"

namespace {

namespace fs = std::filesystem;

// A second name of one of the program's own files inside a pull's folder (a hard link) is that file:
// a listed name that would write it is refused, while a file beside it is not.
TEST(Own_Folders_Test, AHardLinkInsideThePullFolderToAnOwnFileIsThatFile) {
  app_test::Temp_Dir dir;
  const std::string own = dir / "conf/client_uuid";
  app_test::spit(own, "id");
  app_test::spit(dir / "pull/beside.txt", "beside");
  fs::create_hard_link(own, dir / "pull/id");
  Own_Folders folders({dir / "conf/logs"}, {own});

  const std::u16string root = orvik::utf8_to_utf16(dir / "pull");
  EXPECT_TRUE(folders.touched_by(root, root + u"/id", false));
  EXPECT_FALSE(folders.touched_by(root, root + u"/beside.txt", false));
  EXPECT_FALSE(folders.touched_by(root, root + u"/new.txt", false));
}

}  // namespace
