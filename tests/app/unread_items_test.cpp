// What real time could not read: which failed rows it looks at again itself, and one look at what it
// noted: what is read now (with what it holds), what is gone, what still cannot be read.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "../support/permission_checks.h"
#include "../support/test_world.h"
#include "libquarn/temporary_name.h"
#include "orvik/text.h"
#include "file_manager.h"
#include "unread_items.h"

namespace {

namespace fs = std::filesystem;

File_Record failed_row(libquarn::Gen_Type type, libquarn::Failure_Code why, int error,
                       libquarn::Role role = libquarn::Role::source) {
  File_Record r;
  r.src = "/w/x";
  r.status = File_Status::FAIL;
  r.role = role;
  r.info.type = type;
  r.storedFailure = why;
  r.failureReason = why;
  r.failureCode = error;
  return r;
}

TEST(Unread_Items, WhichFailedRowsAreLookedAtAgainHere) {
  using G = libquarn::Gen_Type;
  using F = libquarn::Failure_Code;
  struct Case {
    const char* name;
    File_Record row;
    bool owned, taken_up;
  };
  const Case cases[] = {
      // A folder's row is the worker's whatever may pass: sent again alone it would be made empty.
      {"folder denied", failed_row(G::create_dir, F::query_failure, EACCES), true, true},
      {"folder timed out", failed_row(G::create_dir, F::open_failure, ETIMEDOUT), true, true},
      // What does not pass by itself is never sent again by the transfer: the worker takes it up.
      {"file denied", failed_row(G::update_file, F::open_failure, EACCES), false, true},
      {"removal denied", failed_row(G::remove, F::query_failure, EACCES), false, true},
      {"stand-in denied", failed_row(G::invalid, F::query_failure, EACCES), false, true},
      // What passes by itself is the transfer's to send again.
      {"file timed out", failed_row(G::update_file, F::read_failure, ETIMEDOUT), false, false},
      // Gone, a name that is not UTF-8, a copy a rename left: nothing to look at again.
      {"file gone", failed_row(G::update_file, F::open_failure, ENOENT), false, false},
      {"name not UTF-8", failed_row(G::invalid, F::query_failure, EILSEQ), false, false},
      {"folder's copy", failed_row(G::create_dir, F::query_failure, EBUSY), false, false},
      // The peer's failures and failures of another kind are not what could not be read here.
      {"peer denied", failed_row(G::update_file, F::open_failure, 5, libquarn::Role::target), false, false},
      {"write failed", failed_row(G::update_file, F::write_failure, EACCES), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Unread_Items::owned(c.row), c.owned) << c.name;
    EXPECT_EQ(Unread_Items::taken_up(c.row), c.taken_up) << c.name;
  }
  File_Record finished = failed_row(G::create_dir, F::query_failure, EACCES);
  finished.status = File_Status::FINISH;
  EXPECT_FALSE(Unread_Items::taken_up(finished));
}

TEST(Unread_Items, KnowsWhatLiesAtOrBelowAndAboveAPath) {
  Unread_Items u("/w/", nullptr);
  EXPECT_TRUE(u.note("a/b", EACCES));
  EXPECT_FALSE(u.note("a/b", EIO));  // known: kept as first noted
  EXPECT_EQ(u.items().at("a/b").error, EACCES);
  EXPECT_TRUE(u.at_or_below("a"));
  EXPECT_TRUE(u.at_or_below("a/b"));
  EXPECT_TRUE(u.at_or_below(""));
  EXPECT_FALSE(u.at_or_below("a/b/c"));
  EXPECT_FALSE(u.at_or_below("a/bc"));
  EXPECT_FALSE(u.at_or_below("ab"));
  EXPECT_EQ(u.above("a/b/c"), "a/b");
  EXPECT_EQ(u.above("a/b"), "a/b");
  EXPECT_EQ(u.above("a"), std::nullopt);
  EXPECT_EQ(u.above("a/bc"), std::nullopt);
  u.note("a", EACCES);
  EXPECT_EQ(u.above("a/b/c"), "a");  // the outermost
  u.note("", EACCES);
  EXPECT_EQ(u.above("x"), "");
}

TEST(Unread_Items, KeepsWhatWasReadLatelyUntilForgotten) {
  Unread_Items u("/w/", nullptr);
  u.read_at("r", 100);
  u.read_at("s/t", 105);
  EXPECT_TRUE(u.read_lately("r"));
  EXPECT_TRUE(u.read_lately("r/x/y"));
  EXPECT_FALSE(u.read_lately("rx"));
  EXPECT_FALSE(u.read_lately("s"));
  u.forget_reads(100);
  EXPECT_TRUE(u.read_lately("r/x"));
  u.forget_reads(101);
  EXPECT_FALSE(u.read_lately("r/x"));
  EXPECT_TRUE(u.read_lately("s/t/u"));
}

class Unread_Items_Look : public ::testing::Test {
protected:
  void SetUp() override {
    base_ = test_support::make_world("vantorel-unread");
    ASSERT_FALSE(base_.empty());
    root_ = base_.string() + "/";
  }
  void TearDown() override {
    // Whatever a case closed is opened again, so that its world goes.
    for (auto it = fs::recursive_directory_iterator(base_, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it)
      if (it->is_directory(ec_)) fs::permissions(it->path(), fs::perms::owner_all, ec_);
    fs::permissions(base_ / "locked", fs::perms::owner_all, ec_);
    fs::permissions(base_ / "open/shut", fs::perms::owner_all, ec_);
    test_support::remove_world(base_, HasFailure());
  }
  void write(const std::string& rel, const std::string& text = "x") {
    fs::create_directories((base_ / rel).parent_path());
    std::ofstream(base_ / rel) << text;
  }
  static std::vector<std::string> names(const std::vector<libquarn::Gen_Info>& found) {
    std::vector<std::string> out;
    for (const auto& f : found) out.push_back(orvik::utf16_to_utf8(f.entry.name));
    return out;
  }
  static std::vector<std::string> names(const std::vector<libquarn::Read_Failure>& failed) {
    std::vector<std::string> out;
    for (const auto& f : failed) out.push_back(orvik::utf16_to_utf8(f.name));
    return out;
  }

  fs::path base_;
  std::string root_;
  std::error_code ec_;
};

// One look sorts what was noted: a folder that can be read now (with what it holds, a folder in it
// that still cannot be listed told apart), a file in a folder that can be entered now, a name gone;
// a folder still closed stays with what was noted below it, which is not looked at on its own.
TEST_F(Unread_Items_Look, SortsWhatWasNotedIntoReadGoneAndStill) {
  test_support::Permission_Checks checks;
  if (!checks.apply()) GTEST_SKIP() << "permissions do not apply here: root could not leave CAP_DAC_OVERRIDE";
  write("open/a.txt");
  write("open/sub/b.txt");
  write("open/shut/c.txt");
  write("file.txt");
  write("locked/d.txt");
  fs::permissions(base_ / "open/shut", fs::perms::none);
  fs::permissions(base_ / "locked", fs::perms::none);
  const std::string temporary = libquarn::own_name_prefix() + "tmp";
  write("open/" + temporary);

  Unread_Items u(root_, nullptr);
  u.note("open", EACCES, true);
  u.note("open/sub", EACCES);  // below one read now: forgotten with it
  u.note("file.txt", EACCES);
  u.note("gone.txt", EACCES);
  u.note("locked", EACCES, true);
  u.note("locked/d.txt", EACCES);  // below one still closed: stays, not looked at

  const std::atomic<bool> go{false};
  Unread_Items::Look look;
  ASSERT_TRUE(u.look("", go, look));
  EXPECT_EQ(look.read, (std::vector<std::string>{"file.txt", "open"}));
  EXPECT_EQ(look.gone, (std::vector<std::string>{"gone.txt"}));
  // Each item read first, then what it holds in the walk's order; nothing at or below what could not
  // be read, nor the sync library's own temporary items.
  EXPECT_EQ(names(look.found), (std::vector<std::string>{"file.txt", "open", "open/a.txt", "open/sub", "open/sub/b.txt"}));
  EXPECT_EQ(names(look.failed), (std::vector<std::string>{"open/shut"}));
  ASSERT_EQ(look.failed.size(), 1u);
  EXPECT_EQ(look.failed[0].error, EACCES);
  std::vector<std::string> left;
  for (const auto& [rel, item] : u.items()) left.push_back(rel);
  EXPECT_EQ(left, (std::vector<std::string>{"locked", "locked/d.txt"}));
  EXPECT_TRUE(u.items().at("locked").folder_row);

  // Opened: read now, with what it holds.
  fs::permissions(base_ / "locked", fs::perms::owner_all);
  ASSERT_TRUE(u.look("", go, look));
  EXPECT_EQ(look.read, (std::vector<std::string>{"locked"}));
  EXPECT_EQ(names(look.found), (std::vector<std::string>{"locked", "locked/d.txt"}));
  EXPECT_TRUE(u.empty());
}

// What a start noted sent where it could not look (the rows say so) is judged once what holds it is read:
// what is no longer there, or is of another kind now, is told missing (a folder alone, not again what
// lay below it); what is there as it was is forgotten; what lies below what still cannot be read stays
// noted; what lay below a folder gone is forgotten with it. A look cut short takes nothing.
TEST_F(Unread_Items_Look, TellsWhatWasSentThereAndIsNoLongerThere) {
  test_support::Permission_Checks checks;
  if (!checks.apply()) GTEST_SKIP() << "permissions do not apply here: root could not leave CAP_DAC_OVERRIDE";
  write("locked/here.txt");
  write("locked/now_a_folder/x.txt");
  write("locked/shut/in.txt");
  fs::permissions(base_ / "locked/shut", fs::perms::none);
  Unread_Items u(root_, nullptr);
  u.note("locked", EACCES, true);
  u.note("away", EACCES, true);
  for (const auto& [rel, dir] : std::vector<std::pair<std::string, bool>>{
           {"locked/here.txt", false}, {"locked/gone.txt", false}, {"locked/now_a_folder", false},
           {"locked/old", true}, {"locked/old/a.txt", false}, {"locked/shut/in.txt", false},
           {"locked/shut/gone.txt", false}, {"away/x.txt", false}, {"other.txt", false}})
    u.note_sent(rel, dir);

  const std::atomic<bool> stop{true};
  Unread_Items::Look look;
  EXPECT_FALSE(u.look("", stop, look));
  EXPECT_EQ(u.sent().size(), 9u);

  const std::atomic<bool> go{false};
  ASSERT_TRUE(u.look("", go, look));
  EXPECT_EQ(look.read, (std::vector<std::string>{"locked"}));
  EXPECT_EQ(look.gone, (std::vector<std::string>{"away"}));
  EXPECT_EQ(look.missing, (std::vector<std::string>{"locked/gone.txt", "locked/now_a_folder", "locked/old"}));
  std::vector<std::string> left;
  for (const auto& [rel, dir] : u.sent()) left.push_back(rel);
  EXPECT_EQ(left, (std::vector<std::string>{"locked/shut/gone.txt", "locked/shut/in.txt", "other.txt"}));
  // Where nothing noted could not be read, it is the caller's to judge.
  const auto in_sight = u.take_sent_in_sight();
  EXPECT_EQ(in_sight, (std::map<std::string, bool>{{"locked/shut/gone.txt", false}, {"locked/shut/in.txt", false},
                                                    {"other.txt", false}}));
  EXPECT_TRUE(u.sent().empty());
}

// A look at a folder takes only what lies at or below it; one cut short by a stop takes nothing.
TEST_F(Unread_Items_Look, KeepsToItsScopeAndTakesNothingWhenStopped) {
  write("a/one.txt");
  write("b/two.txt");
  Unread_Items u(root_, nullptr);
  u.note("a/one.txt", EACCES);
  u.note("b", EACCES, true);
  const std::atomic<bool> stop{true};
  Unread_Items::Look look;
  EXPECT_FALSE(u.look("", stop, look));
  EXPECT_EQ(u.items().size(), 2u);

  const std::atomic<bool> go{false};
  ASSERT_TRUE(u.look("a", go, look));
  EXPECT_EQ(look.read, (std::vector<std::string>{"a/one.txt"}));
  EXPECT_EQ(names(look.found), (std::vector<std::string>{"a/one.txt"}));
  EXPECT_TRUE(u.has("b"));
  EXPECT_FALSE(u.has("a/one.txt"));
}

// The failed rows it takes as what could not be read: at the rounds, its own folders' and the removals
// that could not look at their item; at a change of a folder's mode, also what failed reading below it
// for what does not pass by itself. Once looked at, they settle: a removal goes again, the others go.
TEST_F(Unread_Items_Look, TakesUpAndSettlesTheRowsThatFailedReading) {
  auto rows = std::make_shared<File_Manager>((base_ / "rows.db").string(), 3000);
  ASSERT_TRUE(rows->open());
  using G = libquarn::Gen_Type;
  using F = libquarn::Failure_Code;
  const auto stored = [&](const std::string& rel, G type, F why, int error, libquarn::Role role = libquarn::Role::source) {
    File_Record r = failed_row(type, why, error, role);
    r.src = root_ + rel + (type == G::create_dir ? "/" : "");
    r.info.entry.name = orvik::utf8_to_utf16(rel);
    r.errmsg = "why";
    EXPECT_TRUE(rows->add_with_failures({r}));
  };
  stored("locked", G::create_dir, F::query_failure, EACCES);            // 1
  stored("locked/f", G::update_file, F::open_failure, EACCES);          // 2
  stored("locked/r", G::remove, F::query_failure, EACCES);              // 3
  stored("other/g", G::update_file, F::read_failure, ETIMEDOUT);        // 4: the transfer's
  stored("locked/p", G::update_file, F::open_failure, 5, libquarn::Role::target);  // 5: the peer's

  Unread_Items u(root_, rows);
  ASSERT_TRUE(u.take_failed_rows());
  const auto taken = [&] {
    std::vector<std::string> out;
    for (const auto& [rel, item] : u.items()) out.push_back(rel);
    return out;
  };
  EXPECT_EQ(taken(), (std::vector<std::string>{"locked", "locked/r"}));
  EXPECT_TRUE(u.items().at("locked").folder_row);
  ASSERT_TRUE(u.take_failed_rows("locked", true));
  EXPECT_EQ(taken(), (std::vector<std::string>{"locked", "locked/f", "locked/r"}));
  ASSERT_TRUE(u.take_failed_rows("", true));
  EXPECT_EQ(taken(), (std::vector<std::string>{"locked", "locked/f", "locked/r"}));

  u.settle_failed_rows("locked");
  File_Record r;
  EXPECT_FALSE(rows->get(1, r));
  EXPECT_FALSE(rows->get(2, r));
  ASSERT_TRUE(rows->get(3, r));
  EXPECT_EQ(r.status, File_Status::PENDING);  // judged anew as it goes
  ASSERT_TRUE(rows->get(4, r));
  EXPECT_EQ(r.status, File_Status::FAIL);
  ASSERT_TRUE(rows->get(5, r));
  EXPECT_EQ(r.status, File_Status::FAIL);
}

// A failed row whose item is gone now goes, with what is known unread of it; not one whose item is
// there, one out of sight, nor one the transfer sends again itself.
TEST_F(Unread_Items_Look, EndsTheFailuresOfWhatIsGone) {
  auto rows = std::make_shared<File_Manager>((base_ / "rows.db").string(), 3000);
  ASSERT_TRUE(rows->open());
  using G = libquarn::Gen_Type;
  using F = libquarn::Failure_Code;
  write("here.txt");
  const auto stored = [&](const std::string& rel, F why, int error) {
    File_Record r = failed_row(G::update_file, why, error);
    r.src = root_ + rel;
    r.info.entry.name = orvik::utf8_to_utf16(rel);
    r.errmsg = "why";
    EXPECT_TRUE(rows->add_with_failures({r}));
  };
  stored("gone.txt", F::open_failure, EACCES);     // 1
  stored("here.txt", F::open_failure, EACCES);     // 2
  stored("away/x.txt", F::open_failure, EACCES);   // 3: out of sight
  stored("later.txt", F::read_failure, ETIMEDOUT); // 4: the transfer's
  Unread_Items u(root_, rows);
  u.note("gone.txt", EACCES);
  EXPECT_EQ(u.end_failures_of_gone([](const std::string& rel) { return rel.rfind("away/", 0) == 0; }), 1u);
  File_Record r;
  EXPECT_FALSE(rows->get(1, r));
  for (const std::int64_t kept : {2, 3, 4}) EXPECT_TRUE(rows->get(kept, r)) << kept;
  EXPECT_TRUE(u.empty());
}

}  // namespace
