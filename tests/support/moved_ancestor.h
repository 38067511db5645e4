// A tree deeper than a walk keeps open, and a folder above the walk's way that moves while the walk is
// below the levels it keeps open (Open_Folders::KEPT_OPEN).
//
// The tree: top/f.txt, top/c/a/d/d/.../d (a chain of CHAIN empty folders d below c/a: nothing below c is
// read after c moved but what the walk lists anew), top/c/b/b.txt and top/c/e/e.txt. A walk lists c, goes down the chain (closing c on its way), comes back up and must
// open c again by its name to list b, then again to list e. While a Moved_Ancestor lives, the walk's
// reopen hook (libquarn::set_reopen_hook_for_testing) moves c as its case says: the first reopen finds c
// moved away (and, for `replaced`, a new empty folder c in its place); for `away_and_back` the second
// finds it back. No sleeps: the moves happen at the reopen step itself.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "libquarn/generator.h"

namespace test_support {

class Moved_Ancestor {
public:
  enum class Move { away, away_and_back, replaced };
  static constexpr int CHAIN = 40;  // folders in the chain below c/a: the walk goes below the kept levels

  // Makes the tree below `top` (which may exist).
  static void make_tree(const std::filesystem::path& top) {
    namespace fs = std::filesystem;
    fs::create_directories(top / chain_end());
    fs::create_directories(top / "c/b");
    fs::create_directories(top / "c/e");
    std::ofstream(top / "f.txt") << "f";
    std::ofstream(top / "c/b/b.txt") << "b";
    std::ofstream(top / "c/e/e.txt") << "e";
  }
  // The chain's bottom folder, relative to top.
  static std::string chain_end() {
    std::string p = "c/a";
    for (int i = 0; i < CHAIN; ++i) p += "/d";
    return p;
  }
  static const char* name(Move m) {
    switch (m) {
      case Move::away: return "moved away";
      case Move::away_and_back: return "moved away and back";
      case Move::replaced: return "moved away, another folder in its place";
    }
    return "";
  }

  Moved_Ancestor(std::filesystem::path top, Move move) : top_(std::move(top)), move_(move) {
    libquarn::set_reopen_hook_for_testing([this] { on_reopen(); });
  }
  ~Moved_Ancestor() { libquarn::set_reopen_hook_for_testing(nullptr); }
  Moved_Ancestor(const Moved_Ancestor&) = delete;
  Moved_Ancestor& operator=(const Moved_Ancestor&) = delete;

  // How many reopens the hook saw.
  int reopens() const { return reopens_.load(); }
  // Puts c back where the case left it away (a folder made in its place is removed first).
  void put_back() const {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::exists(top_ / "c.away", ec)) return;
    if (move_ == Move::replaced) fs::remove_all(top_ / "c", ec);
    fs::rename(top_ / "c.away", top_ / "c", ec);
  }

private:
  void on_reopen() {
    namespace fs = std::filesystem;
    const int n = ++reopens_;
    std::error_code ec;
    if (n == 1) {
      fs::rename(top_ / "c", top_ / "c.away", ec);
      if (move_ == Move::replaced) fs::create_directory(top_ / "c", ec);
    } else if (n == 2 && move_ == Move::away_and_back) {
      fs::rename(top_ / "c.away", top_ / "c", ec);
    }
  }

  std::filesystem::path top_;
  Move move_;
  std::atomic<int> reopens_{0};
};

}  // namespace test_support
