/*
 * Runs the folder walks against real trees in a scratch folder and compares the names they yield,
 * in order, with the expected list. Generator walks a root or one start item, Filter_Generator
 * leaves out what a matcher hits, and Store_Generator replays entries handed to it. The walks are
 * pulled through gen until it returns false; for Generator and Filter_Generator, what could not be
 * read is then taken from failures, so that list is complete only after draining. The remaining
 * tests cover the path order, file status and times on links, and the mapping of stream types.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/moved_ancestor.h"
#include "../support/permission_checks.h"
#include "file_layer_fixture.h"
#include "libquarn/file_status.h"
#include "libquarn/generator.h"

namespace {

using namespace libquarn;
using file_layer_test::Scratch;

// Pulls until gen returns false and gives the names in the order yielded. One Gen_Info is reused
// for the whole walk, so infos receives a copy per step, and infos[i] belongs to names[i].
std::vector<std::string> drain(IGenerator& g, std::vector<Gen_Info>* infos = nullptr) {
  std::vector<std::string> names;
  Gen_Info gi;
  while (g.gen(gi)) {
    names.push_back(orvik::utf16_to_utf8(gi.entry.name));
    if (infos) infos->push_back(gi);
  }
  return names;
}

class Generator_Test : public Scratch {
protected:
  void SetUp() override {
    // The base has to run first: it creates root_, on which write, mkdir and path depend.
    Scratch::SetUp();
    write("b.txt", "b");
    write("A.txt", "A");
    write("B.txt", "BB");
    mkdir("z");
    mkdir("C/D");
    write("C/x.txt", "x");
    write("C/D/y.txt", "y");
    std::filesystem::create_directory_symlink("..", path("C/loop"));  // a loop, never entered
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);                // never opened, left out
  }
};

// Within a folder the files come first, then the subfolders, each followed directly by its
// contents. Names are ordered by code unit, so "B.txt" (0x42) precedes "b.txt" (0x62). The link
// C/loop is sorted among the files although it leads to a folder, and it is yielded without being
// entered; the pipe does not appear.
TEST_F(Generator_Test, WalksFilesBeforeFoldersByCodeUnitAndNeverEntersLinks) {
  Generator g(orvik::utf8_to_utf16(root_), true);
  std::vector<Gen_Info> infos;
  EXPECT_EQ(drain(g, &infos), (std::vector<std::string>{"A.txt", "B.txt", "b.txt", "C", "C/loop", "C/x.txt", "C/D",
                                                        "C/D/y.txt", "z"}));
  const Gen_Info& link = infos[4];
  EXPECT_EQ(link.entry.type, FT_SYMLINK);
  EXPECT_EQ(link.type, Gen_Type::symbolic_link);
  // 0x400 marks a reparse point and 0x10 a directory; the link carries both because its target is
  // a folder.
  EXPECT_EQ(link.entry.attributes & 0x410u, 0x410u);
  EXPECT_EQ(infos[1].entry.size, 2u);
  EXPECT_EQ(infos[1].type, Gen_Type::update_file);
  EXPECT_EQ(infos[3].type, Gen_Type::create_dir);
}

TEST_F(Generator_Test, NonRecursiveWalkListsOnlyTheTopLevel) {
  Generator g(orvik::utf8_to_utf16(root_), false);
  EXPECT_EQ(drain(g), (std::vector<std::string>{"A.txt", "B.txt", "b.txt", "C", "z"}));
}

// The start item is itself the first entry, and names stay relative to the root, not to the start.
// A trailing slash makes no difference, a link is yielded but not followed, and a pipe or a
// missing item gives an empty walk.
TEST_F(Generator_Test, StartItemComesFirstAndNamesKeepItsPrefix) {
  struct Case {
    std::string start;
    std::vector<std::string> names;
  } cases[] = {
      {"C/D/", {"C/D", "C/D/y.txt"}},
      {"C/D", {"C/D", "C/D/y.txt"}},
      {"C/x.txt", {"C/x.txt"}},
      {"C/loop", {"C/loop"}},
      {"pipe", {}},
      {"missing", {}},
  };
  for (const auto& c : cases) {
    Generator g(orvik::utf8_to_utf16(root_), orvik::utf8_to_utf16(c.start));
    EXPECT_EQ(drain(g), c.names) << c.start;
  }
}

TEST_F(Generator_Test, FileRootYieldsTheFileAloneAndMissingRootNothing) {
  Generator file(wpath("C/x.txt"), true);
  // With a file as root the name is its last element, since there is no folder above it in the
  // walk.
  EXPECT_EQ(drain(file), std::vector<std::string>{"x.txt"});
  Generator missing(wpath("nothing"), true);
  Gen_Info gi;
  EXPECT_FALSE(missing.gen(gi));
  // Asking again after the end has to stay false rather than restart the walk.
  EXPECT_FALSE(missing.gen(gi));
}

// What a walk cannot read is told with its errno, never passed over as empty or gone: a folder that
// cannot be listed, entries whose status cannot be read, a root that cannot be listed or is missing.
TEST_F(Generator_Test, WhatCannotBeReadIsToldNotPassedOver) {
  using Told = std::vector<std::pair<std::string, int>>;
  auto told = [](const Generator& g) {
    Told out;
    for (const auto& f : g.failures()) out.emplace_back(orvik::utf16_to_utf8(f.name), f.error);
    return out;
  };
  // Root passes over permission bits, so without this step the chmod calls below would block
  // nothing.
  test_support::Permission_Checks checks;
  if (!checks.apply()) GTEST_SKIP() << "permissions do not apply here: root could not leave CAP_DAC_OVERRIDE";
  write("z/w.txt", "w");
  Generator readable(orvik::utf8_to_utf16(root_), true);
  drain(readable);
  // Baseline: the pipe is left out of the names but is not a failure, so only unreadable items may
  // show up below.
  EXPECT_EQ(told(readable), Told{});

  ASSERT_EQ(::chmod(path("C/D").c_str(), 0), 0);    // cannot be listed
  // Read without search permission lets the names in z be listed while lstat on them fails. So
  // z/w.txt is told but not yielded, whereas C/D is yielded, its own status being readable through
  // C, and told because its listing fails.
  ASSERT_EQ(::chmod(path("z").c_str(), 0444), 0);  // listed, but no status of what it holds
  Generator g(orvik::utf8_to_utf16(root_), true);
  EXPECT_EQ(drain(g), (std::vector<std::string>{"A.txt", "B.txt", "b.txt", "C", "C/loop", "C/x.txt", "C/D", "z"}));
  EXPECT_EQ(told(g), (Told{{"C/D", EACCES}, {"z/w.txt", EACCES}}));

  Generator locked_root(wpath("C/D"), true);
  EXPECT_EQ(drain(locked_root), std::vector<std::string>{});
  // A failure at the root itself has an empty name, as names are relative to the root.
  EXPECT_EQ(told(locked_root), (Told{{"", EACCES}}));
  Generator missing(wpath("nothing"), true);
  EXPECT_EQ(drain(missing), std::vector<std::string>{});
  EXPECT_EQ(told(missing), (Told{{"", ENOENT}}));
}

// A walk deeper than the levels it keeps open opens a closed level again by its name. Where that name
// no longer leads to the folder it listed (moved away; away and back meanwhile; another folder in its
// place), the folder it was about to list below it is unread, told with its errno: never yielded as an
// empty folder with no failure. Both walks, the sync's and the listing's, tell it alike.
TEST_F(Generator_Test, AFolderBelowALevelThatCannotBeOpenedAgainIsUnreadNotEmpty) {
  using test_support::Moved_Ancestor;
  using Told = std::vector<std::pair<std::string, int>>;
  struct Case {
    Moved_Ancestor::Move move;
    Told told;
    bool e_read;  // c/e/e.txt is yielded: c was back when the walk opened it again for e
  };
  const Case cases[] = {
      {Moved_Ancestor::Move::away, {{"c/b", ENOENT}, {"c/e", ENOENT}}, false},
      {Moved_Ancestor::Move::away_and_back, {{"c/b", ENOENT}}, true},
      {Moved_Ancestor::Move::replaced, {{"c/b", ESTALE}, {"c/e", ESTALE}}, false},
  };
  const auto told = [](const std::vector<Read_Failure>& failures) {
    Told out;
    for (const auto& f : failures) out.emplace_back(orvik::utf16_to_utf8(f.name), f.error);
    return out;
  };
  const auto has = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  for (const bool listing : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(listing ? "listing walk, " : "sync walk, ") + Moved_Ancestor::name(c.move));
      // Each pairing of walk and move gets its own folder, so a tree altered in one round cannot
      // affect the next.
      const std::string top = path(std::string(listing ? "l" : "s") + std::to_string(static_cast<int>(c.move)));
      Moved_Ancestor::make_tree(top);
      Moved_Ancestor moved(top, c.move);
      std::vector<std::string> names;
      Told failures;
      if (listing) {
        // A null matcher filters nothing, so both walks face the same tree and the same
        // expectations.
        Filter_Generator g(orvik::utf8_to_utf16(top), true, nullptr);
        names = drain(g);
        failures = told(g.failures());
      } else {
        Generator g(orvik::utf8_to_utf16(top), true);
        names = drain(g);
        failures = told(g.failures());
      }
      EXPECT_EQ(failures, c.told);
      // c is opened again twice, once for b and once for e, which is why away_and_back fails for b
      // but succeeds for e.
      EXPECT_EQ(moved.reopens(), 2);
      EXPECT_TRUE(has(names, Moved_Ancestor::chain_end())) << "the walk never went below the kept levels";
      // c/b is still yielded, because its name came from the listing of c made earlier; only its
      // contents are lost.
      EXPECT_TRUE(has(names, "c/b"));
      EXPECT_FALSE(has(names, "c/b/b.txt"));
      EXPECT_EQ(has(names, "c/e/e.txt"), c.e_read);
      moved.put_back();
    }
  }
}

// Patterns match whole path elements: "C" removes the folder and all below it but leaves Ctmp.txt,
// and "z/" with its slash matches the folder z. A deeper pattern, "C/D", takes out that subtree
// alone and keeps its parent and siblings.
TEST_F(Generator_Test, FilterLeavesOutMatchedSubtrees) {
  write("Ctmp.txt", "");
  auto m = std::make_shared<Literal_Matcher>(true, u'/');
  m->add(u"C");
  m->add(u"z/");
  Filter_Generator g(orvik::utf8_to_utf16(root_), true, m);
  EXPECT_EQ(drain(g), (std::vector<std::string>{"A.txt", "B.txt", "Ctmp.txt", "b.txt"}));

  auto deep = std::make_shared<Literal_Matcher>(true, u'/');
  deep->add(u"C/D");
  Filter_Generator g2(orvik::utf8_to_utf16(root_), true, deep);
  EXPECT_EQ(drain(g2), (std::vector<std::string>{"A.txt", "B.txt", "Ctmp.txt", "b.txt", "C", "C/loop", "C/x.txt", "z"}));
}

// An entry of unknown type is still yielded, as invalid, so the replay keeps its place in the
// order. The failure is recorded under the target role although the Context is a source, and the
// walk goes on to its normal end.
TEST(Store_Generator_Test, ReplaysInOrderAndRecordsInvalidTypes) {
  auto ctx = std::make_shared<Context>(Role::source);
  Store_Generator g(ctx, u"/x");
  Directory_Entry a, bad;
  a.name = u"a";
  a.type = FT_DIRECTORY;
  bad.name = u"odd";
  bad.type = FT_UNKNOWN;
  g.add({a, bad});
  Gen_Info gi;
  ASSERT_TRUE(g.gen(gi));
  EXPECT_EQ(gi.type, Gen_Type::create_dir);
  ASSERT_TRUE(g.gen(gi));
  EXPECT_EQ(gi.type, Gen_Type::invalid);
  ASSERT_EQ(ctx->failure_items().size(), 1u);
  EXPECT_EQ(ctx->failure_items()[0].code, Failure_Code::query_failure);
  EXPECT_EQ(ctx->failure_items()[0].role, Role::target);
  EXPECT_EQ(ctx->failure_items()[0].path, "odd");
  EXPECT_FALSE(g.gen(gi));
}

TEST(Sort_Test, ComparesElementByElement) {
  EXPECT_TRUE(path_less(u"a/b", u"a-b"));  // "a" < "a-b" although '/' > '-'
  EXPECT_TRUE(path_less(u"B", u"a"));
  // A folder sorts before what it holds, as the shorter path is the smaller one.
  EXPECT_TRUE(path_less(u"a", u"a/b"));
  // A path is not less than itself, which std::sort requires of its comparison.
  EXPECT_FALSE(path_less(u"a", u"a"));
}

class File_Status_Test : public Scratch {};

TEST_F(File_Status_Test, DescribesItemsWithoutFollowingLinks) {
  write("run.sh", "12345");
  ::chmod(path("run.sh").c_str(), 0555);
  std::filesystem::create_symlink("run.sh", path("link"));
  boost::filesystem::file_status st;
  std::uint64_t size = 0;
  File_Time a, m, c;
  std::uint32_t attr = 0;
  ASSERT_TRUE(get_file_status(wpath("run.sh"), st, size, a, m, c, attr));
  EXPECT_EQ(st.type(), boost::filesystem::regular_file);
  EXPECT_EQ(static_cast<unsigned>(st.permissions()), 0555u);
  EXPECT_EQ(size, 5u);
  // Mode 0555 has no write bit, which is what turns the read-only attribute on.
  EXPECT_EQ(attr & 0x21u, 0x21u);  // archive, read-only
  ASSERT_TRUE(get_file_status(wpath("link"), st, attr));
  EXPECT_EQ(st.type(), boost::filesystem::symlink_file);
  EXPECT_TRUE(attr & 0x400u);
  EXPECT_FALSE(get_file_status(wpath("nothing"), size));

  std::error_code ec;
  EXPECT_FALSE(is_directory(wpath("nothing"), ec));
  // A missing path is an answer, not an error: the result is false and ec stays clear.
  EXPECT_FALSE(ec);
  mkdir("d");
  EXPECT_TRUE(is_directory(wpath("d"), ec));

  File_Time t{1'600'000'000, 123'456'789};
  // Sets the times on the link itself; lstat reads them back from the link, while stat follows it
  // to run.sh.
  ASSERT_TRUE(set_file_time(wpath("link"), t, t, t));
  struct stat ls {}, fs {};
  ::lstat(path("link").c_str(), &ls);
  ::stat(path("run.sh").c_str(), &fs);
  EXPECT_EQ(ls.st_mtim.tv_sec, t.tv_sec);
  EXPECT_EQ(ls.st_mtim.tv_nsec, t.tv_nsec);
  EXPECT_NE(fs.st_mtim.tv_sec, t.tv_sec);  // the target is untouched
  EXPECT_FALSE(set_file_time(wpath("nothing"), t, t, t));
}

TEST(Stream_Type_Test, TranslatesBothWays) {
  // Going to a stream type and back must return the same id for 1 to 10. The ids just outside, 0
  // and 11, give 0xFFFF, which maps back to 0.
  for (std::uint32_t id = 1; id <= 10; ++id) EXPECT_EQ(to_win32_stream_id(to_stream_type(id)), id);
  EXPECT_EQ(to_stream_type(4), Stream_Type::alternate_data);
  EXPECT_EQ(to_stream_type(3), Stream_Type::security_data);
  EXPECT_EQ(static_cast<unsigned>(to_stream_type(0)), 0xFFFFu);
  EXPECT_EQ(static_cast<unsigned>(to_stream_type(11)), 0xFFFFu);
  EXPECT_EQ(to_win32_stream_id(static_cast<Stream_Type>(0xFFFF)), 0u);
  // Only the low four attribute bits pass: 0x1F loses 0x10 and becomes 0xF.
  EXPECT_EQ(to_stream_attributes(0x1F), 0xFu);
}

}  // namespace
