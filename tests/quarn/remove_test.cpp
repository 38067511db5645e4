/*
 * Builds small trees in a scratch folder, removes them through remove_all and remove_file, then
 * looks at the disk to see what went and what stayed. Links are checked with symlink_status, which
 * does not follow them, so a leftover link still counts as present after its target is gone. The
 * last test needs no disk and checks how error numbers map to file types.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "file_layer_fixture.h"
#include "libquarn/remove.h"

namespace {

using namespace libquarn;
namespace fs = std::filesystem;

class Remove_Test : public file_layer_test::Scratch {};

TEST_F(Remove_Test, RemovesATreeWithReadOnlyItems) {
  mkdir("t/a/b");
  write("t/a/b/ro.txt", "x");
  write("t/top.txt", "y");
  ::chmod(path("t/a/b/ro.txt").c_str(), 0444);
  ::chmod(path("t/a/b").c_str(), 0555);  // a read-only folder that is itself being removed
  // The folder b is mode 0555, so an ordinary user cannot unlink ro.txt until removal makes b
  // writable.
  EXPECT_TRUE(remove_all(wpath("t")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("t"))));
  EXPECT_TRUE(remove_all(wpath("t")));  // missing counts as success
}

TEST_F(Remove_Test, RemovesOnlyTheLinkToAFolder) {
  mkdir("target/inner");
  write("target/inner/keep.txt", "keep");
  mkdir("t");
  fs::create_directory_symlink(path("target"), path("t/link"));
  fs::create_directory_symlink(path("target"), path("direct"));
  EXPECT_TRUE(remove_all(wpath("t")));
  EXPECT_TRUE(remove_all(wpath("direct")));
  EXPECT_TRUE(remove_file(wpath("nothing")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("t"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("direct"))));
  EXPECT_EQ(read("target/inner/keep.txt"), "keep");
}

TEST_F(Remove_Test, RootedRemovalStaysBelowTheRoot) {
  mkdir("root/sub");
  mkdir("outside");
  write("outside/keep.txt", "keep");
  fs::create_directory_symlink(path("outside"), path("root/escape"));
  const std::u16string root = wpath("root");
  EXPECT_FALSE(remove_all(root, root));                        // never the root itself
  EXPECT_FALSE(remove_all(wpath("root/escape/keep.txt"), root));  // not through a link
  // Begins with the root as text, but the two parent steps lead from root/sub to the sibling
  // folder outside.
  EXPECT_FALSE(remove_all(wpath("root/sub/../../outside"), root));
  EXPECT_EQ(read("outside/keep.txt"), "keep");
  EXPECT_TRUE(remove_all(wpath("root/escape"), root));  // the link itself may go
  EXPECT_TRUE(fs::exists(path("outside/keep.txt")));
}

TEST_F(Remove_Test, RemoveFileRefusesAFullFolderAndKeepsTheError) {
  mkdir("d");
  write("d/f", "");
  EXPECT_FALSE(remove_file(wpath("d")));
  // errno is read straight after the failed call, so cleanup inside remove_file must leave it
  // unchanged.
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_TRUE(remove_file(wpath("d/f")));
  EXPECT_TRUE(remove_file(wpath("d")));
}

TEST(Remove_Status_Test, StatusFromError) {
  EXPECT_EQ(status_from_error(ENOENT).type(), boost::filesystem::file_not_found);
  EXPECT_EQ(status_from_error(EBUSY).type(), boost::filesystem::type_unknown);
  EXPECT_EQ(status_from_error(EACCES).type(), boost::filesystem::status_error);
}

}  // namespace
