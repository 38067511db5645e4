// Mode changes beneath a root bind to the item that was looked at, never to what its name leads to
// a moment later.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "file_layer_fixture.h"
#include "libquarn/confined_fs.h"
#include "libquarn/file_access.h"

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

}  // namespace
