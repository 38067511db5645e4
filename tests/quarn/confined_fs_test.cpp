// Mode changes beneath a root bind to the item that was looked at, never to what its name leads to
// a moment later; a peer's relative names are split at its own separator and never leave the root.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "file_layer_fixture.h"
#include "libquarn/confined_fs.h"
#include "libquarn/file_access.h"
#include "orvik/text.h"

namespace {

using namespace libquarn;
namespace fa = libquarn::file_access;
namespace fs = std::filesystem;

class Confined_Fs_Test : public file_layer_test::Scratch {};

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Another process keeps swapping the file for a link to a file outside while the mode is changed
// again and again: the file outside keeps its mode.
TEST_F(Confined_Fs_Test, ModeChangesNeverReachThroughALinkSwappedIn) {
  struct Case {
    const char* name;
    mode_t outside_mode;
    std::function<bool(int round)> change;
  };
  mkdir("tree");
  mkdir("outside");
  const std::string tree = path("tree");
  const std::string file = path("tree/f");
  const Case cases[] = {
      {"attributes", 0644,
       [&](int round) {
         std::error_code ec;
         return confined::set_attributes(wpath("tree"), wpath("tree/f"), round % 2 ? 0x20 : 0x1, ec);
       }},
      {"owner's write bit", 0444,
       [&](int) {
         fa::Location loc;
         fa::Item_Status st;
         if (!fa::locate(tree, file, loc) || !fa::stat_at(loc.parent.get(), loc.leaf, st) ||
             st.kind != fa::Kind::regular)
           return false;
         // Taken away again (never through the link), so every round has a bit to give.
         ::fchmodat(AT_FDCWD, file.c_str(), 0444, AT_SYMLINK_NOFOLLOW);
         return fa::make_owner_writable_at(loc, st);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("outside/secret", "secret");
    ASSERT_EQ(::chmod(path("outside/secret").c_str(), c.outside_mode), 0);
    write("tree/f", "in the tree");
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    fs::remove(path("tree/l"));
    fs::create_symlink(path("outside/secret"), path("tree/l"));

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      while (!stop) ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, path("tree/l").c_str(), RENAME_EXCHANGE);
    });
    int changed = 0;
    for (int round = 0; round < 20000 && mode_of(path("outside/secret")) == c.outside_mode; ++round)
      changed += c.change(round) ? 1 : 0;
    stop = true;
    swapper.join();
    EXPECT_EQ(mode_of(path("outside/secret")), c.outside_mode);
    EXPECT_GT(changed, 0);
    fs::remove(path("tree/l"));
    fs::remove(file);
  }
}

// A name the peer gives is split at its separator only, and one that would leave the folder (or
// name it) is refused, in both the relative form and the joined one.
TEST(Confined_Names, APeersNameIsSplitAtItsSeparatorAndNeverLeavesTheFolder) {
  struct Case {
    const char* given;
    char separator;
    const char* local;  // nullptr: refused
  };
  const Case cases[] = {
      {"a\\b\\c.txt", '\\', "a/b/c.txt"},
      {"a\\b\\", '\\', "a/b"},
      {"a\\b.txt", '/', "a\\b.txt"},  // an ordinary character where the peer splits at '/'
      {"a/b/", '/', "a/b"},
      {"..\\x", '\\', nullptr},
      {"a\\..\\..\\x", '\\', nullptr},
      {"C:\\x", '\\', nullptr},
      {"/etc/passwd", '/', nullptr},
      {".", '/', nullptr},
      {"", '/', nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    std::string local = "unchanged";
    std::u16string full;
    errno = 0;
    EXPECT_EQ(confined::local_relative(c.given, c.separator, local), c.local != nullptr);
    EXPECT_EQ(confined::join(u"/r", c.given, full, false, c.separator), c.local != nullptr);
    if (c.local) {
      EXPECT_EQ(local, c.local);
      EXPECT_EQ(full, u"/r/" + orvik::utf8_to_utf16(c.local));
    } else {
      EXPECT_EQ(local, "unchanged");
      EXPECT_EQ(errno, EXDEV);
    }
  }
  std::u16string root;
  EXPECT_TRUE(confined::join(u"/r", ".", root, true));
  EXPECT_EQ(root, u"/r");
}

}  // namespace
