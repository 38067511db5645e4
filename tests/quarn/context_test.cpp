/*
 * Checks the settings and failure records a Context keeps, and the free functions that judge file
 * types, failures and times. Each Context test builds its own object, drives it through setters
 * and add_failure, then reads the outcome back through its getters, so no state passes from one
 * test to another. The Entry_Rules and File_Time tests mostly feed plain values to free functions;
 * one goes through ends_session, whose answer depends on a flag in the Context. Where a result
 * shows only in the log, a Log_Capture is created before the calls whose messages are counted.
 */
#include <tuple>

#include <gtest/gtest.h>

#include "libquarn/context.h"
#include "support/log_capture.h"

using namespace libquarn;

namespace {

TEST(Context, NewContextDefaults) {
  // A fresh Context skips compression even for a plain .txt name, so compression has to be
  // switched on before the extension rules matter.
  Context c(Role::source);
  EXPECT_EQ(c.peer_separator(), '\\');
  EXPECT_EQ(c.peer_os(), OS_Type::unknown);
  EXPECT_TRUE(c.failure_items().empty());
  EXPECT_EQ(c.current_failure(), Failure_Item{});
  EXPECT_EQ(c.time_tolerance(), 0u);
  EXPECT_EQ(c.sync_options(), 0u);
  EXPECT_EQ(c.delta_min_size(), 0u);
  EXPECT_FALSE(c.immediate_result());
  EXPECT_TRUE(c.skip_compression(u"a/b.txt"));
}

// With immediate results on, add_failure overwrites the current failure and leaves the list empty,
// so after three calls only "c" can still be read. An add_failure call without a role takes the
// role of the Context, here target.
TEST(Context, ImmediateResultKeepsOnlyCurrentFailure) {
  Context c(Role::target);
  c.set_immediate_result(true);
  c.add_failure("a", Failure_Code::open_failure, 1);
  c.add_failure(Role::source, "b", Failure_Code::read_failure, 2);
  c.add_failure("c", Failure_Code::write_failure, 3);
  EXPECT_TRUE(c.failure_items().empty());
  EXPECT_EQ(c.current_failure(), (Failure_Item{Role::target, "c", Failure_Code::write_failure, 3}));
  // append_failures fills the list even in immediate mode; only add_failure bypasses it.
  c.append_failures({{Role::source, "x", Failure_Code::seek_failure, 4}});
  EXPECT_EQ(c.failure_items().size(), 1u);

  c.set_immediate_result(false);
  c.clear_failures();
  c.add_failure("a", Failure_Code::open_failure, 1);
  c.add_failure(Role::source, "b", Failure_Code::read_failure, 2);
  // Repeats the first failure on purpose: the list does not merge duplicates, so three calls give
  // three items in call order.
  c.add_failure("a", Failure_Code::open_failure, 1);
  ASSERT_EQ(c.failure_items().size(), 3u);
  EXPECT_EQ(c.failure_items()[1], (Failure_Item{Role::source, "b", Failure_Code::read_failure, 2}));
  // Clearing the current failure resets its code but keeps the path, so a caller has to test the
  // code, not the path, to learn whether a failure is pending.
  c.clear_current_failure();
  EXPECT_EQ(c.current_failure().code, Failure_Code::no_failure);
  EXPECT_EQ(c.current_failure().path, "a");
}

// Only the last extension counts, compared without regard to case: "a\b.ZIP" matches zip, while
// "a\b.zip.txt" is judged as txt. Both separators are accepted in the path, and a name without an
// extension, or "..", is never skipped here.
TEST(Context, CompressionRules) {
  Context c(Role::source);
  c.set_compress(true);
  c.set_ignore_extensions("zip/7Z");
  EXPECT_TRUE(c.skip_compression(u"a\\b.ZIP"));
  EXPECT_TRUE(c.skip_compression(u"a/b.7z"));
  EXPECT_FALSE(c.skip_compression(u"a\\b.zip.txt"));
  EXPECT_FALSE(c.skip_compression(u"a\\b"));
  EXPECT_FALSE(c.skip_compression(u".."));
  // The empty part between the two slashes is kept as an extension of its own, stored as ".",
  // which makes three entries rather than two.
  c.set_ignore_extensions("a//b");
  EXPECT_EQ(c.ignore_extensions().size(), 3u);
  EXPECT_TRUE(c.ignore_extensions().count("."));
  EXPECT_EQ(make_compression_algorithms(), (std::unordered_set<std::uint8_t>{1}));
}

TEST(Context, OptionBitsAndProgressCallback) {
  Context c(Role::source);
  // The two bits are set together, and both getters have to find their own bit in the combined
  // value 0xC.
  c.set_sync_options(0x4 | 0x8);
  EXPECT_TRUE(c.ignore_security_data());
  EXPECT_TRUE(c.sync_newer_only());
  std::vector<std::tuple<std::u16string, std::uint64_t, std::uint64_t, bool>> calls;
  // The lambda holds calls by reference, so calls must outlive the last report_progress.
  c.set_progress_callback([&](const std::u16string& p, std::uint64_t d, std::uint64_t t, bool f) {
    calls.emplace_back(p, d, t, f);
  });
  c.report_progress(u"f", 1, 2, false);
  c.report_progress(u"f", 2, 2, true);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], std::make_tuple(std::u16string(u"f"), 2ull, 2ull, true));
}

TEST(Entry_Rules, FileTypeToKind) {
  test_support::Log_Capture cap;
  EXPECT_EQ(ft_to_gt(2), Gen_Type::update_file);
  EXPECT_EQ(ft_to_gt(3), Gen_Type::create_dir);
  EXPECT_EQ(ft_to_gt(4), Gen_Type::symbolic_link);
  EXPECT_EQ(ft_to_gt(9), Gen_Type::reparse_file);
  // Numbers between the valid ones (5 and 8) are refused just like those at the ends, each with
  // one warning, which gives the five counted below.
  for (int t : {0, 1, 5, 8, 10}) EXPECT_EQ(ft_to_gt(t), Gen_Type::invalid);
  int warnings = 0;
  for (auto& r : cap.records())
    if (r.message.rfind("Invalid file_type: ", 0) == 0) ++warnings;
  EXPECT_EQ(warnings, 5);
  EXPECT_TRUE(cap.contains("Invalid file_type: 10"));
}

// Links and reparse points go to Windows alone; anything else goes to any side.
TEST(Entry_Rules, LinksArePassedOverTowardsAllButWindows) {
  const auto entry = [](Gen_Type type, std::int32_t file_type) {
    Gen_Info e;
    e.type = type;
    e.entry.type = file_type;
    return e;
  };
  // An unknown system is treated like Linux and macOS: links are sent only where the peer is known
  // to be Windows.
  for (OS_Type to : {OS_Type::linux, OS_Type::macos, OS_Type::unknown}) {
    EXPECT_TRUE(passed_over(entry(Gen_Type::symbolic_link, FT_SYMLINK), to));
    EXPECT_TRUE(passed_over(entry(Gen_Type::reparse_file, FT_REPARSE_FILE), to));
    EXPECT_FALSE(passed_over(entry(Gen_Type::update_file, FT_REGULAR_FILE), to));
    EXPECT_FALSE(passed_over(entry(Gen_Type::create_dir, FT_DIRECTORY), to));
    EXPECT_FALSE(passed_over(entry(Gen_Type::remove, FT_UNKNOWN), to));
  }
  EXPECT_FALSE(passed_over(entry(Gen_Type::symbolic_link, FT_SYMLINK), OS_Type::windows));
  EXPECT_FALSE(passed_over(entry(Gen_Type::reparse_file, FT_REPARSE_FILE), OS_Type::windows));
}

TEST(Entry_Rules, FatalFailuresJudgedOnProducerOs) {
  // The code is looked at before the native error: no_failure is not fatal even with 112, which is
  // fatal for a read failure on Windows.
  EXPECT_FALSE(is_fatal_failure(Failure_Code::no_failure, 112, OS_Type::windows));
  EXPECT_TRUE(is_fatal_failure(Failure_Code::network_error, 0));
  EXPECT_TRUE(is_fatal_failure(Failure_Code::unknown_failure, 0));
  EXPECT_TRUE(is_fatal_failure(Failure_Code::read_failure, 112, OS_Type::windows));
  EXPECT_FALSE(is_fatal_failure(Failure_Code::read_failure, 5, OS_Type::windows));
  // 112 is EHOSTDOWN here, not disk full; ENOSPC (28) is.
  EXPECT_FALSE(is_fatal_failure(Failure_Code::write_failure, 112, OS_Type::linux));
  EXPECT_TRUE(is_fatal_failure(Failure_Code::write_failure, 28, OS_Type::linux));
}

// A receiver ends the session at a broken dialogue; at a full disk only where it is set to (a local
// copy), else the file that does not fit fails alone.
TEST(Entry_Rules, AFullDiskEndsAReceiversSessionOnlyWhereItIsSetTo) {
  const Failure_Item full{Role::target, "big.bin", Failure_Code::write_failure, 28};
  // On Linux 122 is EDQUOT; an exhausted quota is judged just like the full disk (28) above.
  const Failure_Item quota{Role::target, "big.bin", Failure_Code::write_failure, 122};
  const Failure_Item denied{Role::target, "x", Failure_Code::open_failure, 13};
  const Failure_Item broken{Role::target, "x", Failure_Code::network_error, 0};
  const Failure_Item unknown{Role::target, "x", Failure_Code::unknown_failure, 0};
  Context ctx(Role::target);
  // The two flags are the expected answers with full_disk_ends_session off and then on. Only the
  // full and quota rows change between them; broken and unknown end the session either way, denied
  // and the empty item never do.
  for (const auto& [f, judged_alone, whole_or_nothing] :
       std::vector<std::tuple<Failure_Item, bool, bool>>{{full, false, true},
                                                         {quota, false, true},
                                                         {denied, false, false},
                                                         {broken, true, true},
                                                         {unknown, true, true},
                                                         {Failure_Item{}, false, false}}) {
    ctx.set_full_disk_ends_session(false);
    EXPECT_EQ(ctx.ends_session(f), judged_alone) << f.code << " " << f.native;
    ctx.set_full_disk_ends_session(true);
    EXPECT_EQ(ctx.ends_session(f), whole_or_nothing) << f.code << " " << f.native;
  }
  EXPECT_TRUE(is_session_failure(Failure_Code::network_error));
  EXPECT_TRUE(is_session_failure(Failure_Code::unknown_failure));
  EXPECT_FALSE(is_session_failure(Failure_Code::write_failure));
}

TEST(File_Time, EqualAndNewerWithin) {
  const File_Time a{10, 500000}, b{10, 1400000};
  // The times lie 900000 ns apart, inside the 1000000 ns tolerance.
  EXPECT_TRUE(File_Time::equal_within(a, b, 1000000));
  // Only 100000 ns apart, yet unequal: a tolerance below one second does not reach across a change
  // of the seconds value.
  EXPECT_FALSE(File_Time::equal_within({10, 999900000}, {11, 0}, 1000000));
  EXPECT_TRUE(File_Time::equal_within({10, 0}, {11, 900000000}, 2000000000u));
  // The limit itself is outside: two seconds apart with a tolerance of two seconds is unequal,
  // while 1.9 seconds above is equal.
  EXPECT_FALSE(File_Time::equal_within({10, 0}, {12, 0}, 2000000000u));
  // One second apart is unequal even with 1.5 seconds allowed, so the fraction of a tolerance
  // above one second does not widen the match.
  EXPECT_FALSE(File_Time::equal_within({10, 0}, {11, 0}, 1500000000u));
  EXPECT_TRUE(File_Time::equal_within({10, 5}, {10, 5}, 0));
  EXPECT_FALSE(File_Time::equal_within({10, 5}, {10, 6}, 0));
  // Equal times count as newer, so newer_within means "not older" at zero tolerance.
  EXPECT_TRUE(File_Time::newer_within({10, 5}, {10, 5}, 0));
  EXPECT_FALSE(File_Time::newer_within({10, 4}, {10, 5}, 0));
  EXPECT_TRUE(File_Time::newer_within({11, 0}, {10, 5}, 0));
  // Extreme seconds from a peer do not overflow.
  EXPECT_FALSE(File_Time::equal_within({INT64_MIN, 0}, {INT64_MAX, 0}, 2000000000u));
}

TEST(Entry_Rules, ConversionsAndNames) {
  auto ft = to_filetime({0, 0});
  // FILETIME counts 100 ns steps from 1601, and this is its value at the Unix epoch. One second
  // adds 10000000 steps; the 150 ns below add one step and the remaining 50 ns are dropped.
  EXPECT_EQ((std::uint64_t(ft.high) << 32) | ft.low, 116444736000000000ull);
  ft = to_filetime({1, 150});
  EXPECT_EQ((std::uint64_t(ft.high) << 32) | ft.low, 116444736010000001ull);
  EXPECT_EQ(op_type_to_string(Gen_Type::ping), "ping");
  EXPECT_EQ(op_type_to_string(Gen_Type(8)), "(unknown|8)");
  EXPECT_EQ(op_type_to_string(Gen_Type::invalid), "(unknown|-1)");
  EXPECT_EQ(now_timestamp().size(), 14u);
  // 90000 seconds are 25 hours, the length of a day on which the clock is set back by an hour.
  EXPECT_LT(seconds_since_local_midnight(), 90000u);
}

}  // namespace
