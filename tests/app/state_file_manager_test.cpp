#include "file_manager.h"
#include "state_test_util.h"
#include "support/log_capture.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <ctime>
#include <thread>

namespace {

using libquarn::Failure_Code;
using libquarn::Gen_Type;
using libquarn::Role;
using state_test::file_row;
using state_test::make_record;
using S = File_Status;

class File_Manager_Test : public ::testing::Test {
protected:
    state_test::Temp_Dir dir;
    std::string path = dir.file("7.db");

    std::unique_ptr<File_Manager> open_manager(int busy_ms = 3000)
    {
        auto fm = std::make_unique<File_Manager>(path, busy_ms);
        EXPECT_TRUE(fm->open());
        return fm;
    }
    std::vector<std::int64_t> ids_of(const std::vector<File_Record>& rows)
    {
        std::vector<std::int64_t> ids;
        for (const auto& r : rows) ids.push_back(r.id);
        return ids;
    }
    std::string column(std::int64_t id, const std::string& name)
    {
        SQLite::Database db(path, SQLite::OPEN_READONLY);
        SQLite::Statement st(db, "SELECT " + name + " FROM file WHERE id=?");
        st.bind(1, static_cast<int64_t>(id));
        EXPECT_TRUE(st.executeStep());
        return st.getColumn(0).getString();
    }
};

TEST(File_Record_Text, names_of_the_enumerations)
{
    EXPECT_STREQ(file_status_to_string(S::FAIL), "FAIL");
    EXPECT_STREQ(file_status_to_string(static_cast<S>(3)), "UNKNOWN");
    for (const char* text : {"UNKNOWN", "start", "Pending", "FINISH ", ""})
        EXPECT_EQ(static_cast<int>(file_status_from_string(text)), 0) << text;
    EXPECT_EQ(file_status_from_string("STOP"), S::STOP);
    EXPECT_EQ(op_type_from_string("remove"), Gen_Type::remove);
    EXPECT_EQ(op_type_from_string("Remove"), Gen_Type::invalid);
    EXPECT_EQ(static_cast<std::uint32_t>(op_type_from_string("x")), 0xFFFFFFFFu);

    std::ostringstream narrow;
    narrow << S::PENDING;
    EXPECT_EQ(narrow.str(), "PENDING");
    std::wostringstream wide;
    wide << S::FINISH;
    EXPECT_EQ(wide.str(), L"FINISH");

    File_Record fresh;
    EXPECT_EQ(fresh.status, S::PENDING);
    EXPECT_EQ(fresh.info.entry.type, 10);
    EXPECT_EQ(fresh.id, 0);
    EXPECT_FALSE(fresh.archive);
}

TEST_F(File_Manager_Test, stored_record_reads_back_with_column_defaults)
{
    auto fm = open_manager();
    File_Record r = file_row("a.txt", 1234, S::FAIL);
    r.info.path = "src/rel";
    r.info.new_path = "dst/rel";
    r.info.entry.name = u"dir/\u00e9t\u00e9.txt";
    r.info.entry.permissions = 0644;
    r.info.entry.attributes = 0x20;
    r.info.entry.mtime = {1700000000, 123456789};
    r.info.entry.ctime = {1600000000, 5};
    r.info.entry.atime = {1650000000, 999999999};
    r.current = 10;
    r.speed = 20;
    r.startTime = 30;
    r.finishTime = 40;
    r.role = Role::target;
    r.failureReason = Failure_Code::write_failure;
    r.failureCode = 28;
    r.errmsg = "disk full";
    r.archive = true;
    ASSERT_TRUE(fm->add(r));

    File_Record back;
    ASSERT_TRUE(fm->get(1, back));
    EXPECT_EQ(back.id, 1);
    EXPECT_EQ(back.src, r.src);
    EXPECT_EQ(back.dst, r.dst);
    EXPECT_EQ(back.status, S::FAIL);
    EXPECT_EQ(back.info.type, Gen_Type::create_file);
    EXPECT_EQ(back.info.path, "src/rel");
    EXPECT_EQ(back.info.new_path, "dst/rel");
    EXPECT_EQ(back.info.entry, r.info.entry);
    EXPECT_EQ(back.current, 10);
    EXPECT_EQ(back.speed, 20);
    EXPECT_EQ(back.startTime, 30);
    EXPECT_EQ(back.finishTime, 40);
    // Failure fields and the archive flag are never inserted.
    EXPECT_EQ(back.role, Role::source);
    EXPECT_EQ(back.failureReason, Failure_Code::no_failure);
    EXPECT_EQ(back.failureCode, 0);
    EXPECT_EQ(back.errmsg, "");
    EXPECT_FALSE(back.archive);
    EXPECT_EQ(column(1, "fileType"), "regular_file");
    EXPECT_EQ(column(1, "type"), "create_file");

    File_Record untouched = r;
    EXPECT_FALSE(fm->get(99, untouched));
    EXPECT_EQ(untouched.src, r.src);
}

TEST_F(File_Manager_Test, enumerations_outside_their_lists_and_every_failure_reason_round_trip)
{
    auto fm = open_manager();
    File_Record odd = file_row("odd", 1);
    odd.status = static_cast<S>(3);
    odd.info.type = static_cast<Gen_Type>(0xFFFFFFFFu);
    ASSERT_TRUE(fm->add(odd));
    EXPECT_EQ(column(1, "status"), "UNKNOWN");
    EXPECT_EQ(column(1, "type"), "(unknown|-1)");
    File_Record back;
    ASSERT_TRUE(fm->get(1, back));
    EXPECT_EQ(static_cast<int>(back.status), 0);
    EXPECT_EQ(back.info.type, Gen_Type::invalid);

    ASSERT_TRUE(fm->update_error(1, static_cast<Role>(7), Failure_Code::no_failure, 0, ""));
    EXPECT_EQ(column(1, "role"), "(unknown|7)");
    ASSERT_TRUE(fm->get(1, back));
    EXPECT_EQ(back.role, Role::invalid);

    for (std::uint32_t code : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 0xFFFFu}) {
        const auto reason = static_cast<Failure_Code>(code);
        ASSERT_TRUE(fm->update_error(1, Role::target, reason, 5, "why"));
        ASSERT_TRUE(fm->get(1, back));
        // The name parser knows 0 to 10; the stored reason itself is read back exactly.
        EXPECT_EQ(back.failureReason, code <= 10 ? reason : Failure_Code::unknown_failure) << code;
        EXPECT_EQ(back.storedFailure, reason) << code;
        EXPECT_EQ(back.role, Role::target);
        EXPECT_EQ(back.status, S::FAIL);
        EXPECT_EQ(back.failureCode, 5);
        EXPECT_EQ(back.errmsg, "why");
    }
}

TEST_F(File_Manager_Test, values_with_quotes_are_stored_verbatim)
{
    auto fm = open_manager();
    File_Record r = file_row("it's'); DROP TABLE file; --", 1);
    ASSERT_TRUE(fm->add(r));
    ASSERT_TRUE(fm->update_error(1, Role::source, Failure_Code::open_failure, 2, "can't open 'x'"));
    File_Record back;
    ASSERT_TRUE(fm->get(1, back));
    EXPECT_EQ(back.src, r.src);
    EXPECT_EQ(back.errmsg, "can't open 'x'");
}

TEST_F(File_Manager_Test, status_transitions)
{
    test_support::Log_Capture cap;
    auto fm = open_manager();
    ASSERT_TRUE(fm->add(std::vector<File_Record>{file_row("a", 100), file_row("b", 200), file_row("c", 300)}));

    EXPECT_FALSE(fm->set_status(1, S::FINISH));
    EXPECT_TRUE(cap.contains("Invalid update 1 to FINISH"));
    File_Record back;
    ASSERT_TRUE(fm->get(1, back));
    EXPECT_EQ(back.status, S::PENDING);

    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    ASSERT_TRUE(fm->update_error(1, Role::target, Failure_Code::read_failure, 9, "bad"));
    ASSERT_TRUE(fm->set_status(1, S::START));
    ASSERT_TRUE(fm->get(1, back));
    EXPECT_EQ(back.status, S::START);
    EXPECT_NEAR(back.startTime, now, 5);
    EXPECT_EQ(back.failureReason, Failure_Code::no_failure);
    EXPECT_EQ(back.errmsg, "");

    ASSERT_TRUE(fm->update(1, 40, 7));
    ASSERT_TRUE(fm->update_error(1, Role::target, Failure_Code::write_failure, 3, "x"));
    ASSERT_TRUE(fm->set_finish(back));
    ASSERT_TRUE(fm->get(1, back));
    EXPECT_EQ(back.status, S::FINISH);
    EXPECT_EQ(back.current, 100);
    EXPECT_EQ(back.speed, 7);
    EXPECT_NEAR(back.finishTime, now, 5);
    EXPECT_EQ(back.failureCode, 0);
    EXPECT_EQ(back.errmsg, "");
    EXPECT_EQ(fm->finish_files(false), 1);

    ASSERT_TRUE(fm->set_status(2, S::STOP));
    ASSERT_TRUE(fm->set_status(3, S::FAIL));
    ASSERT_TRUE(fm->archive_finish_file());
    // Row 1 is archived FINISH; it never changes status in a bulk update.
    ASSERT_TRUE(fm->update({S::STOP, S::FAIL, S::FINISH}, S::PENDING));
    std::vector<File_Record> pending;
    ASSERT_TRUE(fm->get(10, pending));
    EXPECT_EQ(ids_of(pending), (std::vector<std::int64_t>{2, 3}));
    ASSERT_TRUE(fm->get(1, back));
    EXPECT_EQ(back.status, S::FINISH);

    EXPECT_TRUE(fm->update({}, S::STOP));  // an empty set matches nothing
    ASSERT_TRUE(fm->get(10, pending));
    EXPECT_EQ(pending.size(), 2u);

    EXPECT_TRUE(fm->update({S::PENDING}, S::START));
    EXPECT_TRUE(cap.contains("Warning: update multi status to START, will not update startTime/finishTime"));
    EXPECT_TRUE(fm->set_status(12345, S::STOP));  // no such row is no failure
}

TEST_F(File_Manager_Test, failed_insert_rolls_the_batch_back)
{
    test_support::Log_Capture cap;
    auto fm = open_manager();
    ASSERT_TRUE(fm->add(file_row("keep", 5)));
    {
        SQLite::Database db(path, SQLite::OPEN_READWRITE);
        db.exec("CREATE TRIGGER refuse BEFORE INSERT ON file WHEN NEW.src='/src/bad' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }
    EXPECT_FALSE(fm->add(std::vector<File_Record>{file_row("x", 1), file_row("bad", 2), file_row("y", 3)}));
    EXPECT_TRUE(cap.contains("Exception catch: "));
    std::vector<File_Record> rows;
    ASSERT_TRUE(fm->list({}, 100, 0, rows));
    EXPECT_EQ(rows.size(), 1u);
    std::int64_t files = 0, size = 0;
    fm->summary(false, files, size);
    EXPECT_EQ(files, 1);
    EXPECT_EQ(size, 5);

    EXPECT_TRUE(fm->add(std::vector<File_Record>{}));
}

TEST_F(File_Manager_Test, list_order_filters_and_windows)
{
    auto fm = open_manager();
    std::vector<File_Record> rows;
    for (S s : {S::FAIL, S::START, S::PENDING, S::FINISH, S::STOP, S::START}) rows.push_back(file_row("f", 1, s));
    // Types that pages and counts leave out unless the row failed (what could not go is always
    // shown); existence tests see them all.
    rows.push_back(make_record("d", Gen_Type::create_dir, libquarn::FT_DIRECTORY, 0, S::FAIL));
    rows.push_back(make_record("r", Gen_Type::rename, libquarn::FT_REGULAR_FILE, 0, S::FAIL));
    rows.push_back(make_record("p", Gen_Type::ping, libquarn::FT_UNKNOWN, 0, S::STOP));
    rows.push_back(make_record("rp", Gen_Type::reparse_file, libquarn::FT_REPARSE_FILE, 0, S::STOP));
    rows.push_back(make_record("u", Gen_Type::invalid, libquarn::FT_UNKNOWN, 0, S::FAIL));
    rows.push_back(make_record("dp", Gen_Type::create_dir, libquarn::FT_DIRECTORY, 0, S::PENDING));
    ASSERT_TRUE(fm->add(rows));

    std::vector<File_Record> page;
    ASSERT_TRUE(fm->list({}, 100, 0, page));
    EXPECT_EQ(ids_of(page), (std::vector<std::int64_t>{6, 2, 11, 8, 7, 1, 4, 5, 3}));
    EXPECT_EQ(fm->count({}), 9);
    ASSERT_TRUE(fm->list({S::STOP, S::FAIL}, 100, 0, page));
    EXPECT_EQ(ids_of(page), (std::vector<std::int64_t>{11, 8, 7, 1, 5}));
    EXPECT_EQ(fm->count({S::STOP, S::FAIL}), 5);
    ASSERT_TRUE(fm->list({S::FAIL}, 100, 0, page));
    EXPECT_EQ(ids_of(page), (std::vector<std::int64_t>{11, 8, 7, 1}));
    EXPECT_EQ(fm->count({S::FAIL}), 4);
    ASSERT_TRUE(fm->list({}, 2, 2, page));
    EXPECT_EQ(ids_of(page), (std::vector<std::int64_t>{11, 8}));
    ASSERT_TRUE(fm->list({}, 10, -1, page));  // an empty page's offset
    EXPECT_EQ(page.size(), 9u);
    // A failed folder put back to pending leaves the pages.
    ASSERT_TRUE(fm->set_status(7, S::PENDING));
    EXPECT_EQ(fm->count({}), 8);
    EXPECT_EQ(fm->count({S::PENDING}), 1);

    EXPECT_FALSE(fm->has({}));
    EXPECT_TRUE(fm->has({S::STOP}));
    ASSERT_TRUE(fm->set_status(5, S::PENDING));
    ASSERT_TRUE(fm->set_status(9, S::PENDING));
    EXPECT_TRUE(fm->has({S::STOP}));  // row 10, a reparse file, still has it
    ASSERT_TRUE(fm->set_status(10, S::PENDING));
    EXPECT_FALSE(fm->has({S::STOP}));  // the cache was emptied by the writes
}

TEST_F(File_Manager_Test, pending_rows_in_id_order)
{
    auto fm = open_manager();
    std::vector<File_Record> rows;
    for (int i = 0; i < 250; ++i) rows.push_back(file_row("f" + std::to_string(i), 1));
    ASSERT_TRUE(fm->add(rows));
    ASSERT_TRUE(fm->set_status(3, S::START));
    std::vector<File_Record> out;
    ASSERT_TRUE(fm->get(200, out));
    ASSERT_EQ(out.size(), 200u);
    EXPECT_EQ(out.front().id, 1);
    EXPECT_EQ(out[2].id, 4);
    EXPECT_EQ(out.back().id, 201);
    ASSERT_TRUE(fm->get(std::int64_t{240}, 1000, out));
    EXPECT_EQ(ids_of(out), (std::vector<std::int64_t>{241, 242, 243, 244, 245, 246, 247, 248, 249, 250}));
}

// A row added on its own counts as the same row in a batch: finished or not, as a recount finds.
TEST_F(File_Manager_Test, a_single_row_counts_as_in_a_batch)
{
    auto fm = open_manager();
    ASSERT_TRUE(fm->add(file_row("done", 10, S::FINISH)));
    ASSERT_TRUE(fm->add(file_row("waiting", 20)));
    state_test::expect_counters_match_a_recount(*fm, path, "added one by one");
    EXPECT_EQ(fm->finish_files(false), 1);
}

TEST_F(File_Manager_Test, counters_match_a_recount)
{
    auto fm = open_manager();
    std::vector<File_Record> rows;
    for (int i = 0; i < 20; ++i)
        rows.push_back(file_row("f" + std::to_string(i), 100 + i, i % 4 == 0 ? S::FINISH : S::PENDING));
    rows.push_back(make_record("dir", Gen_Type::create_dir, libquarn::FT_DIRECTORY, 4096, S::FINISH));
    rows.push_back(make_record("mv", Gen_Type::rename, libquarn::FT_REGULAR_FILE, 77, S::PENDING));
    rows.push_back(make_record("rm", Gen_Type::remove, libquarn::FT_REGULAR_FILE, 50, S::PENDING));
    rows.push_back(make_record("ln", Gen_Type::symbolic_link, libquarn::FT_SYMLINK, 9, S::PENDING));
    ASSERT_TRUE(fm->add(rows));
    ASSERT_TRUE(fm->add(file_row("single", 1000)));

    auto expect_recount = [&](const char* step) { state_test::expect_counters_match_a_recount(*fm, path, step); };
    expect_recount("added");
    std::int64_t files = 0, size = 0;
    fm->summary(true, files, size);
    EXPECT_EQ(files, 23);  // 20 files, remove, link, single
    EXPECT_EQ(fm->total_size(), 2190 + 9 + 1000);

    File_Record r;
    ASSERT_TRUE(fm->get(2, r));
    ASSERT_TRUE(fm->set_finish(r));
    ASSERT_TRUE(fm->get(3, r));
    ASSERT_TRUE(fm->get(4, r));
    std::vector<File_Record> batch;
    for (std::int64_t id : {3, 4, 23}) {
        ASSERT_TRUE(fm->get(id, r));
        batch.push_back(r);
    }
    ASSERT_TRUE(fm->set_finish(batch));
    expect_recount("finished");

    // A finished row set back, failed, or finished twice; rows the summaries do not count.
    ASSERT_TRUE(fm->get(2, r));
    ASSERT_TRUE(fm->set_status(2, S::PENDING));
    expect_recount("restarted");
    ASSERT_TRUE(fm->set_finish(r));
    ASSERT_TRUE(fm->set_finish(r));
    ASSERT_TRUE(fm->set_finish(std::vector<File_Record>{r, r}));
    expect_recount("finished twice");
    ASSERT_TRUE(fm->update_error(3, libquarn::Role::source, libquarn::Failure_Code::read_failure, 5, "gone"));
    expect_recount("failed");
    ASSERT_TRUE(fm->get(3, r));
    ASSERT_TRUE(fm->set_finish(r));
    ASSERT_TRUE(fm->add(make_record("rp", Gen_Type::reparse_file, libquarn::FT_REPARSE_FILE, 33, S::FINISH)));
    ASSERT_TRUE(fm->add(make_record("cd", Gen_Type::create_file, libquarn::FT_DIRECTORY, 44, S::PENDING)));
    for (std::int64_t id : {25, 26}) {
        ASSERT_TRUE(fm->get(id, r));
        ASSERT_TRUE(fm->set_finish(r));
    }
    expect_recount("other kinds");
    ASSERT_TRUE(fm->remove(25));
    ASSERT_TRUE(fm->remove(26));
    expect_recount("other kinds removed");

    ASSERT_TRUE(fm->archive_finish_file());
    expect_recount("archived");
    std::int64_t all_files = 0, all_size = 0;
    fm->summary(false, files, size);
    fm->summary(true, all_files, all_size);
    EXPECT_LT(files, all_files);
    EXPECT_EQ(fm->current_size(), 0);  // finished rows are archived

    ASSERT_TRUE(fm->remove(1));   // archived FINISH
    ASSERT_TRUE(fm->remove(6));   // pending
    ASSERT_TRUE(fm->remove(21));  // directory: not counted
    EXPECT_FALSE(fm->remove(999));
    expect_recount("removed");

    ASSERT_TRUE(fm->update({S::PENDING}, S::STOP));
    expect_recount("bulk");

    ASSERT_TRUE(fm->clear());
    fm->summary(true, files, size);
    EXPECT_EQ(files, 0);
    EXPECT_EQ(fm->finish_files(true), 0);
    expect_recount("cleared");
}

// A failure ends once a later row of its item tells of the item as it is now: finished (sent, found
// alike by the status pass, or a removal of it or of a folder above it), or failed itself (added
// failed, or failed as it went). Older rows only, of that item only; the counters follow.
TEST_F(File_Manager_Test, a_failure_ends_with_a_later_row_of_its_item)
{
    auto fm = open_manager();
    const auto failed = [&](File_Record r) {
        r.status = S::FAIL;
        r.role = Role::source;
        r.failureReason = Failure_Code::open_failure;
        r.failureCode = 13;
        r.errmsg = "Permission denied";
        return r;
    };
    const auto folder = [](const std::string& name) {
        File_Record r = make_record(name, Gen_Type::create_dir, libquarn::FT_DIRECTORY, 0);
        r.src += "/";
        return r;
    };
    const auto removal = [](const std::string& name) { return make_record(name, Gen_Type::remove, 0, 0); };
    // Ids 1-10 failed; "late" fails after its finished row; "ab" and "dirx/y" share a beginning only.
    ASSERT_TRUE(fm->add_with_failures({failed(file_row("a", 10)), failed(file_row("ab", 20)), failed(folder("dir")),
                                       failed(file_row("dir/in", 30)), failed(file_row("dirx/y", 40)),
                                       failed(file_row("b", 50)), failed(file_row("c", 60)),
                                       failed(file_row("d", 70)), file_row("late", 80, S::FINISH),
                                       failed(file_row("late", 80))}));
    ASSERT_TRUE(fm->add(file_row("link", 1)));  // 11, passed over
    ASSERT_TRUE(fm->pass_over(11, "passed over"));
    ASSERT_TRUE(fm->add(std::vector<File_Record>{file_row("a", 11), removal("dir"), file_row("b", 51),
                                                 file_row("c", 61), file_row("link", 2)}));  // 12-16
    const auto failed_srcs = [&] {
        std::vector<File_Record> rows;
        EXPECT_TRUE(fm->list({S::FAIL}, 100, 0, rows));
        std::multiset<std::string> out;
        for (const auto& r : rows) out.insert(r.src);
        return out;
    };
    ASSERT_EQ(failed_srcs().size(), 10u);

    File_Record row;
    ASSERT_TRUE(fm->get(12, row));
    ASSERT_TRUE(fm->set_finish(row));  // "a" sent
    ASSERT_TRUE(fm->get(13, row));
    ASSERT_TRUE(fm->set_finish(std::vector<File_Record>{row}));  // "dir" removed, what it held with it
    ASSERT_TRUE(fm->update_error(14, Role::source, Failure_Code::open_failure, 13, "Permission denied"));  // "b" again
    ASSERT_TRUE(fm->add_with_failures({failed(file_row("d", 71))}));  // "d" failed anew: 17
    ASSERT_TRUE(fm->get(16, row));
    ASSERT_TRUE(fm->set_finish(row));  // the link, a file now, sent
    EXPECT_EQ(failed_srcs(), (std::multiset<std::string>{"/src/ab", "/src/dirx/y", "/src/b", "/src/c", "/src/d",
                                                         "/src/late"}));
    for (const std::int64_t gone : {1, 3, 4, 6, 8, 11}) EXPECT_FALSE(fm->get(gone, row)) << gone;
    for (const std::int64_t kept : {2, 5, 7, 10, 14, 17}) EXPECT_TRUE(fm->get(kept, row)) << kept;
    // A row still to go ends nothing.
    EXPECT_TRUE(fm->get(15, row));
    EXPECT_EQ(row.status, S::PENDING);
    state_test::expect_counters_match_a_recount(*fm, path, "ended");

    // Where no row failed, a finished one asks nothing more until a row fails: one that fails later
    // (every way a row can) is ended all the same.
    ASSERT_TRUE(fm->clear());
    ASSERT_TRUE(fm->add(std::vector<File_Record>{file_row("x", 1), file_row("x", 2), file_row("y", 3),
                                                 file_row("z", 4), file_row("z", 5), file_row("w", 6),
                                                 file_row("w", 7)}));  // 18-24
    ASSERT_TRUE(fm->get(20, row));
    ASSERT_TRUE(fm->set_finish(row));
    ASSERT_TRUE(fm->update_error(18, Role::source, Failure_Code::open_failure, 13, "Permission denied"));
    ASSERT_TRUE(fm->get(19, row));
    ASSERT_TRUE(fm->set_finish(row));
    EXPECT_FALSE(fm->get(18, row));
    ASSERT_TRUE(fm->set_status(21, S::FAIL));
    ASSERT_TRUE(fm->get(22, row));
    ASSERT_TRUE(fm->set_finish(std::vector<File_Record>{row}));
    EXPECT_FALSE(fm->get(21, row));
    ASSERT_TRUE(fm->update({S::PENDING}, S::FAIL));  // 23, 24
    ASSERT_TRUE(fm->update({S::FAIL}, S::PENDING));
    ASSERT_TRUE(fm->update({S::PENDING}, S::FAIL));
    ASSERT_TRUE(fm->set_status(24, S::PENDING));
    ASSERT_TRUE(fm->get(24, row));
    ASSERT_TRUE(fm->set_finish(row));
    EXPECT_FALSE(fm->get(23, row));
    state_test::expect_counters_match_a_recount(*fm, path, "ended after none");
}

// Ending the older failures of an item costs what the rows it ends cost: beside four times as many
// failed rows of other items, each way a later row of an item comes (finished, alone or in a batch;
// failed; added failed; a finished removal, which ends what lay below it too) does the same work.
// The work is counted in the database engine's steps, not timed.
TEST_F(File_Manager_Test, ending_older_failures_costs_the_same_beside_more_failed_rows)
{
    std::atomic<std::int64_t> calls{0};
    bool counting = false;
    File_Manager::set_step_hook_for_test([&] {
        if (counting) ++calls;
    });
    struct Unhook {
        ~Unhook() { File_Manager::set_step_hook_for_test({}); }
    } unhook;
    enum class Later { finished, finished_in_a_batch, failed, added_failed, removal_finished };
    constexpr int ITEMS = 40;
    // The engine's steps (in thousands) of the later rows of ITEMS items, each with one older failure,
    // beside `standing` failed rows of other items.
    const auto work = [&](Later later, int standing) {
        const std::string db = dir.file("cost-" + std::to_string(static_cast<int>(later)) + "-" +
                                        std::to_string(standing) + ".db");
        File_Manager fm(db, 3000);
        EXPECT_TRUE(fm.open());
        std::vector<File_Record> rows;
        for (int i = 0; i < standing; ++i) rows.push_back(file_row("other/" + std::to_string(i), 1));
        EXPECT_TRUE(fm.add(rows));
        EXPECT_TRUE(fm.update({S::PENDING}, S::FAIL));
        const bool removal = later == Later::removal_finished;
        rows.clear();
        for (int i = 0; i < ITEMS; ++i) {
            File_Record r = file_row("item" + std::to_string(i) + (removal ? "/in" : ""), 1, S::FAIL);
            r.failureReason = Failure_Code::open_failure;
            r.failureCode = 13;
            rows.push_back(r);
        }
        EXPECT_TRUE(fm.add_with_failures(rows));
        rows.clear();
        for (int i = 0; i < ITEMS; ++i)
            rows.push_back(removal ? make_record("item" + std::to_string(i), Gen_Type::remove, 0, 0)
                                   : file_row("item" + std::to_string(i), 2));
        if (later != Later::added_failed) {
            EXPECT_TRUE(fm.add(rows));
        }
        const std::int64_t first = standing + ITEMS + 1;
        calls = 0;
        counting = true;
        for (int i = 0; i < ITEMS; ++i) {
            File_Record r;
            switch (later) {
            case Later::finished:
            case Later::removal_finished:
                EXPECT_TRUE(fm.get(first + i, r));
                EXPECT_TRUE(fm.set_finish(r));
                break;
            case Later::finished_in_a_batch:
                EXPECT_TRUE(fm.get(first + i, r));
                EXPECT_TRUE(fm.set_finish(std::vector<File_Record>{r}));
                break;
            case Later::failed:
                EXPECT_TRUE(fm.update_error(first + i, Role::source, Failure_Code::open_failure, 13, "x"));
                break;
            case Later::added_failed:
                r = rows[static_cast<std::size_t>(i)];
                r.status = S::FAIL;
                EXPECT_TRUE(fm.add_with_failures({r}));
                break;
            }
        }
        counting = false;
        // Every older failure ended, the other items' stand.
        const std::int64_t failed_later = later == Later::failed || later == Later::added_failed ? ITEMS : 0;
        EXPECT_EQ(fm.count({S::FAIL}), standing + failed_later) << static_cast<int>(later) << " " << standing;
        return calls.load();
    };
    for (const Later later : {Later::finished, Later::finished_in_a_batch, Later::failed, Later::added_failed,
                              Later::removal_finished}) {
        const auto few = work(later, 1'000), many = work(later, 4'000);
        EXPECT_LE(many, few + few / 4 + 2) << "way " << static_cast<int>(later) << ": " << few << " thousand steps beside 1,000 failed rows, "
                                           << many << " thousand beside 4,000";
    }
}

// A clear that keeps the rows below some folders and some rows by id: every other row goes, in
// every range between the kept ones, and the counters follow.
TEST_F(File_Manager_Test, a_clear_keeps_the_rows_below_kept_folders_and_the_rows_named)
{
    auto fm = open_manager();
    std::vector<File_Record> rows;
    for (const char* name : {"a", "keep/x", "b", "keep/y", "c", "d", "keepx", "e"})
        rows.push_back(file_row(name, 1, S::FINISH));  // ids 1-8
    ASSERT_TRUE(fm->add(rows));
    ASSERT_TRUE(fm->clear({"/src/keep/"}, {3, 8, 3}));
    std::vector<File_Record> left;
    ASSERT_TRUE(fm->rows(0, 100, std::nullopt, left));
    EXPECT_EQ(ids_of(left), (std::vector<std::int64_t>{2, 3, 4, 8}));
    state_test::expect_counters_match_a_recount(*fm, path, "kept");
    ASSERT_TRUE(fm->clear({}, {4}));
    ASSERT_TRUE(fm->rows(0, 100, std::nullopt, left));
    EXPECT_EQ(ids_of(left), (std::vector<std::int64_t>{4}));
    state_test::expect_counters_match_a_recount(*fm, path, "kept by id alone");
}

// An item passed over is a failed row that says why and is read back as passed over, shown among the
// failed rows and no failure of the instance, until it goes again; a file that went at another size
// than its row gave takes that size, in the counters and the progress sums as well.
TEST_F(File_Manager_Test, passed_over_rows_and_sizes_that_went)
{
    auto fm = open_manager();
    ASSERT_TRUE(fm->add(std::vector<File_Record>{
        file_row("a", 100), make_record("ln", Gen_Type::symbolic_link, libquarn::FT_SYMLINK, 9), file_row("b", 200),
        file_row("c", 300)}));
    ASSERT_TRUE(fm->pass_over(2, "why"));
    File_Record r;
    ASSERT_TRUE(fm->get(2, r));
    EXPECT_EQ(r.status, S::FAIL);
    EXPECT_TRUE(r.passedOver);
    EXPECT_EQ(r.failureReason, Failure_Code::no_failure);
    EXPECT_EQ(r.storedFailure, Failure_Code::no_failure);
    EXPECT_EQ(r.errmsg, "why");
    EXPECT_EQ(column(2, "failureReason"), "passed_over");
    EXPECT_FALSE(fm->has({S::FAIL}));
    EXPECT_FALSE(fm->has_failures());
    EXPECT_EQ(fm->count({S::FAIL}), 1);  // shown among the failed rows
    ASSERT_TRUE(fm->update_error(3, Role::target, Failure_Code::write_failure, 28, "full"));
    EXPECT_TRUE(fm->has_failures());
    EXPECT_TRUE(fm->has({S::FAIL}));
    ASSERT_TRUE(fm->get(3, r));
    EXPECT_FALSE(r.passedOver);
    ASSERT_TRUE(fm->update({S::FAIL}, S::PENDING));
    EXPECT_FALSE(fm->has_failures());
    ASSERT_TRUE(fm->get(2, r));
    EXPECT_FALSE(r.passedOver);
    EXPECT_EQ(r.status, S::PENDING);

    const auto expect_sums = [&](const char* step) {
        state_test::expect_counters_match_a_recount(*fm, path, step);
        File_Manager fresh(path, 3000);
        ASSERT_TRUE(fresh.open());
        EXPECT_EQ(fm->total_size(), fresh.total_size()) << step;
        EXPECT_EQ(fm->current_size(), fresh.current_size()) << step;
    };
    ASSERT_TRUE(fm->set_size(1, 40));  // cut
    ASSERT_TRUE(fm->get(1, r));
    ASSERT_TRUE(fm->set_finish(r));
    ASSERT_TRUE(fm->set_size(3, 2000));  // grown
    ASSERT_TRUE(fm->get(3, r));
    ASSERT_TRUE(fm->set_finish(r));
    ASSERT_TRUE(fm->get(3, r));
    EXPECT_EQ(r.info.entry.size, 2000u);
    EXPECT_EQ(r.current, 2000);
    EXPECT_EQ(fm->total_size(), 40 + 9 + 2000 + 300);
    expect_sums("sized");
    ASSERT_TRUE(fm->archive_finish_file());
    ASSERT_TRUE(fm->set_size(1, 50));
    ASSERT_TRUE(fm->set_size(999, 1));
    expect_sums("archived");
}

TEST_F(File_Manager_Test, remove_rows_are_counted_but_not_sized)
{
    auto fm = open_manager();
    ASSERT_TRUE(fm->add(make_record("rm", Gen_Type::remove, libquarn::FT_REGULAR_FILE, 500, S::PENDING)));
    File_Record r;
    ASSERT_TRUE(fm->get(1, r));
    ASSERT_TRUE(fm->set_finish(r));
    std::int64_t files = 0, size = 0;
    fm->summary(false, files, size);
    EXPECT_EQ(files, 1);
    EXPECT_EQ(fm->finish_files(false), 1);
    EXPECT_EQ(fm->total_size(), 0);
    EXPECT_EQ(fm->current_size(), 0);
}

// Archiving after each change writes the rows finished since the last time, never those archived
// long ago; the archived rows end up the same.
TEST_F(File_Manager_Test, archiving_writes_only_the_rows_finished_since_the_last_time)
{
    auto fm = open_manager();
    std::vector<File_Record> rows;
    for (int i = 0; i < 6; ++i) rows.push_back(file_row("f" + std::to_string(i), 10));
    ASSERT_TRUE(fm->add(rows));
    auto finish = [&](std::int64_t id) {
        File_Record r;
        ASSERT_TRUE(fm->get(id, r));
        ASSERT_TRUE(fm->set_finish(r));
    };
    for (std::int64_t id : {1, 2, 3}) finish(id);
    ASSERT_TRUE(fm->archive_finish_file());
    SQLite::Database db(path, SQLite::OPEN_READWRITE);
    db.exec("CREATE TABLE written (id INTEGER); CREATE TRIGGER note_archive AFTER UPDATE OF archive ON file "
            "BEGIN INSERT INTO written VALUES (NEW.id); END;");
    auto ids = [&](const char* sql) {
        SQLite::Statement st(db, sql);
        std::vector<std::int64_t> out;
        while (st.executeStep()) out.push_back(st.getColumn(0).getInt64());
        return out;
    };
    for (std::int64_t id : {4, 5}) finish(id);
    ASSERT_TRUE(fm->archive_finish_file());
    EXPECT_EQ(ids("SELECT id FROM written ORDER BY id"), (std::vector<std::int64_t>{4, 5}));
    ASSERT_TRUE(fm->archive_finish_file());  // nothing new
    EXPECT_EQ(ids("SELECT count(*) FROM written"), (std::vector<std::int64_t>{2}));
    EXPECT_EQ(ids("SELECT id FROM file WHERE archive ORDER BY id"), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(fm->finish_files(false), 0);
    EXPECT_EQ(fm->finish_files(true), 5);
}

// A count that cannot be made while the counters are reset stays unknown: the next question counts
// again instead of taking the failure for a count of 0. (The table is moved out of reach meanwhile.)
TEST_F(File_Manager_Test, a_count_that_failed_is_made_again_when_asked)
{
    test_support::Log_Capture cap;
    auto fm = open_manager();
    ASSERT_TRUE(fm->add(std::vector<File_Record>{file_row("a", 10), file_row("b", 20)}));
    File_Record r;
    ASSERT_TRUE(fm->get(1, r));
    ASSERT_TRUE(fm->set_finish(r));
    auto rename = [&](const char* from, const char* to) {
        SQLite::Database db(path, SQLite::OPEN_READWRITE);
        db.exec(std::string("ALTER TABLE ") + from + " RENAME TO " + to + ";");
    };
    rename("file", "file_away");
    EXPECT_FALSE(fm->archive_finish_file());  // and its recount fails as well
    EXPECT_TRUE(cap.contains("Exception catch"));
    rename("file_away", "file");
    EXPECT_EQ(fm->finish_files(false), 1);
    EXPECT_EQ(fm->finish_files(true), 1);
    state_test::expect_counters_match_a_recount(*fm, path);
}

// The progress asks for the two sums every few seconds under the manager's lock: they are kept as
// the rows change, so that an answer reads nothing, whatever the table's size. (The table is moved
// out of reach to show it.)
TEST_F(File_Manager_Test, progress_sums_are_answered_without_reading_the_table)
{
    test_support::Log_Capture cap;
    auto fm = open_manager();
    ASSERT_TRUE(fm->add(std::vector<File_Record>{file_row("a", 100), file_row("b", 200)}));
    ASSERT_TRUE(fm->update(2, 50, 1));
    EXPECT_EQ(fm->total_size(), 300);
    EXPECT_EQ(fm->current_size(), 50);
    {
        SQLite::Database db(path, SQLite::OPEN_READWRITE);
        db.exec("ALTER TABLE file RENAME TO file_away;");
    }
    EXPECT_EQ(fm->total_size(), 300);
    EXPECT_EQ(fm->current_size(), 50);
    EXPECT_FALSE(cap.contains("Exception catch"));
}

TEST_F(File_Manager_Test, schema_version_decides_whether_rows_survive_an_open)
{
    {
        auto fm = open_manager();
        ASSERT_TRUE(fm->add(file_row("a", 1)));
    }
    {
        SQLite::Database db(path, SQLite::OPEN_READONLY);
        EXPECT_EQ(db.execAndGet("PRAGMA USER_VERSION;").getInt(), 2);
        EXPECT_EQ(db.execAndGet("PRAGMA journal_mode;").getString(), "wal");
    }
    {
        auto fm = open_manager();
        EXPECT_EQ(fm->count({}), 1);
    }
    {
        SQLite::Database db(path, SQLite::OPEN_READWRITE);
        db.exec("PRAGMA USER_VERSION = 1;");
    }
    {
        auto fm = open_manager();
        EXPECT_EQ(fm->count({}), 0);
        std::int64_t files = -5, size = -5;
        fm->summary(true, files, size);
        EXPECT_EQ(files, 0);
    }
    // An old layout with another table shape is replaced as well.
    const std::string old_path = dir.file("old.db");
    {
        SQLite::Database db(old_path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE file (id INTEGER PRIMARY KEY, src TEXT); INSERT INTO file(src) VALUES ('x');");
    }
    File_Manager old(old_path, 3000);
    ASSERT_TRUE(old.open());
    EXPECT_TRUE(old.add(file_row("new", 1)));
    EXPECT_EQ(old.count({}), 1);
}

// The folder identities: a table written before birth times were kept opens with its rows, which
// have none; a set written now keeps each one's birth time, or its lack of one.
TEST_F(File_Manager_Test, folder_identities_of_a_table_without_birth_times_are_read_and_then_kept_with_them)
{
    using Id = File_Manager::Folder_Identity;
    {
        SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE folder_identity (path TEXT NOT NULL, file_system INTEGER NOT NULL, inode INTEGER NOT "
                "NULL); INSERT INTO folder_identity VALUES ('', 7, 12), ('disk', 9, 2); PRAGMA USER_VERSION = " +
                std::to_string(File_Manager::SCHEMA_VERSION) + ";");
    }
    auto fm = open_manager();
    std::vector<Id> ids;
    ASSERT_TRUE(fm->folder_identities(ids));
    EXPECT_EQ(ids, (std::vector<Id>{{"", 7, 12, std::nullopt}, {"disk", 9, 2, std::nullopt}}));
    const std::vector<Id> now = {{"", 7, 12, 1'797'322'354'550'322'965}, {"disk", 9, 2, std::nullopt}};
    ASSERT_TRUE(fm->set_folder_identities(now));
    fm.reset();
    fm = open_manager();
    ASSERT_TRUE(fm->folder_identities(ids));
    EXPECT_EQ(ids, now);
}

// A table written before file systems were named, whose inode is required, opens with its rows (no
// name); a set written now keeps each one's name and an inode that is left out.
TEST_F(File_Manager_Test, folder_identities_of_a_table_without_names_are_read_and_then_kept_with_them)
{
    using Id = File_Manager::Folder_Identity;
    constexpr std::int64_t BORN = 1'797'322'354'550'322'965;
    {
        SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE folder_identity (path TEXT NOT NULL, file_system INTEGER NOT NULL, inode INTEGER NOT "
                "NULL, birth INTEGER); INSERT INTO folder_identity VALUES ('', 1792, 128, " +
                std::to_string(BORN) + "), ('disk', 9, 2, NULL); PRAGMA USER_VERSION = " +
                std::to_string(File_Manager::SCHEMA_VERSION) + ";");
    }
    auto fm = open_manager();
    std::vector<Id> ids;
    ASSERT_TRUE(fm->folder_identities(ids));
    EXPECT_EQ(ids, (std::vector<Id>{{"", 1792, 128, BORN}, {"disk", 9, 2, std::nullopt}}));
    const std::vector<Id> now = {{"", 1793, 128, BORN, "uuid:8ce11c5936af49b3a5977f2d6aa16df7"},
                                 {"disk", 9, std::nullopt, std::nullopt, "source:fuse:/srv/disk"}};
    ASSERT_TRUE(fm->set_folder_identities(now));
    fm.reset();
    fm = open_manager();
    ASSERT_TRUE(fm->folder_identities(ids));
    EXPECT_EQ(ids, now);
}

TEST_F(File_Manager_Test, busy_database_waits_up_to_the_time_out)
{
    test_support::Log_Capture cap;
    auto hasty = open_manager(100);
    auto patient = open_manager(10000);
    SQLite::Database other(path, SQLite::OPEN_READWRITE);
    other.exec("BEGIN IMMEDIATE;");
    EXPECT_FALSE(hasty->add(file_row("blocked", 1)));
    EXPECT_TRUE(cap.contains("Exception catch: 5, 5"));

    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        other.exec("COMMIT;");
    });
    EXPECT_TRUE(patient->add(file_row("waited", 1)));
    releaser.join();
    EXPECT_EQ(patient->count({}), 1);
}

TEST_F(File_Manager_Test, closed_or_unopenable_database_fails_cleanly)
{
    test_support::Log_Capture cap;
    auto fm = open_manager();
    fm->close();
    EXPECT_FALSE(fm->add(file_row("a", 1)));
    EXPECT_TRUE(cap.contains(" db_.get() is NULL!"));
    EXPECT_EQ(fm->count({}), 0);
    std::vector<File_Record> out;
    EXPECT_FALSE(fm->get(10, out));

    File_Manager nowhere(dir.file("missing/sub/1.db"), 100);
    EXPECT_FALSE(nowhere.open());
    EXPECT_TRUE(cap.contains("db_path: "));
}

}  // namespace
