/*
 * Tests the page arithmetic, the registry that hands out one database manager per instance id, and
 * the cleaner that deletes old databases. The registry tests work on real SQLite files in a
 * temporary folder and check both the answers and which files exist on disk. Several of them write
 * through a manager taken from the registry and read back through the registry by id. The cleaner
 * tests create files with chosen ages and names, then look at which ones survive.
 */
#include "file_db.h"
#include "file_db_cleaner.h"
#include "orvik/text.h"
#include "state_test_util.h"
#include "support/log_capture.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using state_test::file_row;
using S = File_Status;

TEST(Paginator_Info, page_arithmetic)
{
    struct Case {
        std::int64_t n, p, k;
        Paginator_Info want;  // beginIndex, endIndex, firstPage, items, itemsPerPage, lastPage, nextPage, page,
                              // pages, previousPage
    };
    // With 25 items at 10 a page there are 3 pages, and page 3 starts at (3 - 1) * 10 + 1 = 21 and
    // ends at 25, not 30. Page 9 is brought back to 3. Page 0 is kept as 0 with an empty range,
    // and no items give zeros in every field but itemsPerPage.
    const std::vector<Case> cases = {
        {25, 1, 10, {1, 10, 1, 25, 10, 3, 2, 1, 3, 1}},
        {25, 3, 10, {21, 25, 1, 25, 10, 3, 3, 3, 3, 2}},
        {25, 9, 10, {21, 25, 1, 25, 10, 3, 3, 3, 3, 2}},
        {0, 1, 10, {0, 0, 0, 0, 10, 0, 0, 0, 0, 0}},
        {20, 2, 10, {11, 20, 1, 20, 10, 2, 2, 2, 2, 1}},
        {5, 0, 10, {0, 0, 1, 5, 10, 1, 1, 0, 1, 1}},
        {1, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        Paginator_Info got;
        ASSERT_TRUE(got.compute(c.n, c.p, c.k));
        const auto& w = c.want;
        // Compared as whole vectors, so a failure prints all ten fields of the case at once.
        EXPECT_EQ(std::vector<std::int64_t>({got.beginIndex, got.endIndex, got.firstPage, got.items, got.itemsPerPage,
                                             got.lastPage, got.nextPage, got.page, got.pages, got.previousPage}),
                  std::vector<std::int64_t>({w.beginIndex, w.endIndex, w.firstPage, w.items, w.itemsPerPage,
                                             w.lastPage, w.nextPage, w.page, w.pages, w.previousPage}))
            << c.n << "/" << c.p << "/" << c.k;
    }
    Paginator_Info bad;
    // A page size of 0 and a negative item count are refused.
    EXPECT_FALSE(bad.compute(10, 1, 0));
    EXPECT_FALSE(bad.compute(-1, 1, 10));
}

class File_DB_Test : public ::testing::Test {
protected:
    state_test::Temp_Dir dir;
    std::u16string user_dir = orvik::utf8_to_utf16((dir.path() / "user").string());
    // The folder is given as a function that reads user_dir when called, so a test can point an
    // existing registry elsewhere. It captures this, and dir must be declared before user_dir,
    // which is built from it.
    File_DB db{File_DB::Settings{[this] { return user_dir; }, [] { return 3000; }}};

    void SetUp() override { fs::create_directories(dir.path() / "user"); }
    fs::path file(std::int32_t id, const char* suffix = "")
    {
        return dir.path() / "user" / (std::to_string(id) + ".db" + suffix);
    }
};

TEST_F(File_DB_Test, one_manager_per_instance_at_its_path)
{
    // Negative ids are valid and keep their sign in the file name.
    EXPECT_EQ(db.db_path(-4), user_dir + u"/-4.db");
    auto a = db.get_file_manager(12);
    ASSERT_TRUE(a);
    EXPECT_EQ(db.get_file_manager(12), a);
    EXPECT_TRUE(fs::exists(file(12)));
    EXPECT_NE(db.get_file_manager(13), a);
}

TEST_F(File_DB_Test, reads_of_an_instance_without_database_create_nothing)
{
    // Starting at -1 shows that the call really writes zeros: untouched values would add up to -3.
    std::int64_t files = -1, size = -1, finished = -1;
    EXPECT_FALSE(db.has(5, {S::FAIL}));
    EXPECT_TRUE(db.get_summary(5, true, files, size, finished));
    EXPECT_EQ(files + size + finished, 0);
    Paginator_Info page;
    EXPECT_TRUE(db.get_paginator(5, {}, 1, 10, page));
    EXPECT_EQ(page.items, 0);
    // The row put in beforehand shows that listing empties the vector even when there is no
    // database.
    std::vector<File_Record> rows{File_Record{}};
    EXPECT_TRUE(db.list_files(5, {}, 10, 0, rows));
    EXPECT_TRUE(rows.empty());
    File_Record r;
    EXPECT_FALSE(db.get_file(5, 1, r));
    EXPECT_FALSE(db.remove_file(5, 1));
    EXPECT_FALSE(fs::exists(file(5)));

    // A database left by an earlier run is opened.
    {
        // Written by a separate manager that is closed at the end of the block, so the registry
        // has to find this database on disk.
        File_Manager earlier(orvik::utf16_to_utf8(db.db_path(6)), 3000);
        ASSERT_TRUE(earlier.open());
        ASSERT_TRUE(earlier.add(file_row("x", 10, S::FAIL)));
    }
    EXPECT_TRUE(db.has(6, {S::FAIL}));
}

TEST_F(File_DB_Test, pages_summaries_and_status_updates_through_the_registry)
{
    auto fm = db.get_file_manager(3);
    ASSERT_TRUE(fm);
    std::vector<File_Record> rows;
    // Rows 0 to 4 are stopped and the other 20 finished, each of size 10: hence 25 files, a size
    // of 250 and 20 finished below.
    for (int i = 0; i < 25; ++i) rows.push_back(file_row("f" + std::to_string(i), 10, i < 5 ? S::STOP : S::FINISH));
    ASSERT_TRUE(fm->add(rows));

    Paginator_Info page;
    ASSERT_TRUE(db.get_paginator(3, {}, 3, 10, page));
    EXPECT_EQ(page.beginIndex, 21);
    EXPECT_EQ(page.endIndex, 25);
    std::vector<File_Record> out;
    // beginIndex counts from 1 but the offset from 0: 21 - 1 = 20 rows are skipped and 5 remain.
    ASSERT_TRUE(db.list_files(3, {}, 10, page.beginIndex - 1, out));
    EXPECT_EQ(out.size(), 5u);

    std::int64_t files = 0, size = 0, finished = 0;
    ASSERT_TRUE(db.get_summary(3, false, files, size, finished));
    EXPECT_EQ(files, 25);
    EXPECT_EQ(size, 250);
    EXPECT_EQ(finished, 20);

    EXPECT_TRUE(db.has(3, {S::STOP}));
    // No row has failed, so one status of the set matches nothing and the stopped rows still
    // change.
    ASSERT_TRUE(db.update_status(3, {S::STOP, S::FAIL}, S::PENDING));
    EXPECT_FALSE(db.has(3, {S::STOP}));
    EXPECT_TRUE(db.has(3, {S::PENDING}));
    File_Record r;
    ASSERT_TRUE(db.get_file(3, 1, r));
    EXPECT_EQ(r.status, S::PENDING);
    EXPECT_TRUE(db.remove_file(3, 1));
    EXPECT_FALSE(db.get_file(3, 1, r));
}

TEST_F(File_DB_Test, removing_an_instance_deletes_its_database_and_journals)
{
    auto fm = db.get_file_manager(9);
    ASSERT_TRUE(fm);
    ASSERT_TRUE(fm->add(file_row("a", 1)));
    // SQLite keeps these two files beside a database in WAL mode while it is open, so they exist
    // here because fm is still open.
    EXPECT_TRUE(fs::exists(file(9, "-wal")));
    EXPECT_TRUE(fs::exists(file(9, "-shm")));

    db.remove_file_manager(9);
    EXPECT_FALSE(fs::exists(file(9)));
    EXPECT_FALSE(fs::exists(file(9, "-wal")));
    EXPECT_FALSE(fs::exists(file(9, "-shm")));
    EXPECT_FALSE(fm->add(file_row("late", 1)));  // other holders keep a closed manager

    // A new database of the same id starts empty.
    auto again = db.get_file_manager(9);
    ASSERT_TRUE(again);
    EXPECT_NE(again, fm);
    EXPECT_EQ(again->count({}), 0);
    db.remove_file_manager(12345);  // nothing there: no failure
}

TEST_F(File_DB_Test, unopenable_database_is_not_cached)
{
    test_support::Log_Capture cap;
    // The parent folder does not exist, and opening a database does not create it. Once the folder
    // is there the same id opens, which shows that the failure was not remembered.
    user_dir = orvik::utf8_to_utf16((dir.path() / "no" / "such").string());
    EXPECT_FALSE(db.get_file_manager(1));
    EXPECT_FALSE(db.update_status(1, {S::STOP}, S::PENDING));
    EXPECT_TRUE(cap.contains(" file_manager.get() is NULL!"));
    fs::create_directories(dir.path() / "no" / "such");
    EXPECT_TRUE(db.get_file_manager(1));
}

class Cleaner_Test : public ::testing::Test {
protected:
    state_test::Temp_Dir dir;
    // A fixed time from which the ages are counted. It is also passed to process_dir, so that test
    // does not depend on the day it runs.
    const std::int64_t now = 1'800'000'000;

    fs::path touch(const fs::path& rel, std::int64_t age_seconds)
    {
        const fs::path p = dir.path() / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
        const auto when = std::chrono::sys_seconds(std::chrono::seconds(now - age_seconds));
        // Set after the file is written, since writing would renew the time. The file clock may
        // count from another epoch than the system clock, hence the conversion.
        fs::last_write_time(p, std::chrono::file_clock::from_sys(when));
        return p;
    }
    std::u16string root() const { return orvik::utf8_to_utf16(dir.path().string()); }
};

TEST_F(Cleaner_Test, removes_only_stale_unknown_databases_with_their_journals)
{
    const std::int64_t day = 24 * 3600;
    // 31 and 29 days lie on either side of the age limit. The journals of 77 are brand new and
    // must still go, because they follow their database and not their own age.
    const auto stale = touch("user/77.db", 31 * day);
    const auto shm = touch("user/77.db-shm", 0);
    const auto wal = touch("user/77.db-wal", 0);
    // Shows that subfolders are searched at depth and that a negative id counts as a database
    // name.
    const auto deep = touch("a/b/c/-3.db", 40 * day);
    const auto known = touch("user/78.db", 60 * day);
    const auto recent = touch("user/79.db", 29 * day);
    std::vector<fs::path> ignored;
    // All are old enough to go, so only their names save them: the stem must be a whole number and
    // the extension exactly .db in lower case.
    for (const char* name : {"user/80.DB", "user/x80.db", "user/80a.db", "user/.db", "user/80.db.bak", "80.txt"})
        ignored.push_back(touch(name, 60 * day));

    File_DB_Cleaner::process_dir(root(), {78}, now);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(shm));
    EXPECT_FALSE(fs::exists(wal));
    EXPECT_FALSE(fs::exists(deep));
    EXPECT_TRUE(fs::exists(known));
    EXPECT_TRUE(fs::exists(recent));
    for (const auto& p : ignored) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST_F(Cleaner_Test, starts_once_per_process)
{
    const auto stale = touch("5.db", 100 * 24 * 3600);
    const auto other = touch("6.db", 100 * 24 * 3600);
    // Atomic because the folder function may run on the cleaner's own thread while the test reads
    // the count.
    std::atomic<int> runs{0};
    const std::u16string folder = root();
    File_DB_Cleaner cleaner([&runs, folder] {
        ++runs;
        return folder;
    });
    EXPECT_FALSE(cleaner.started());
    cleaner.start({6});
    EXPECT_TRUE(cleaner.started());
    // The cleaning goes on in the background, so its result is awaited for up to 6000 * 10 ms,
    // about a minute.
    for (int i = 0; i < 6000 && fs::exists(stale); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(other));
    // Here 6 is no longer a known id, so a second run would be free to delete 6.db. The file's
    // survival and the count of 1 show that this start did nothing.
    cleaner.start({});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(runs.load(), 1);
    EXPECT_TRUE(fs::exists(other));
}

TEST(Cleaner, empty_database_folder_is_an_error)
{
    test_support::Log_Capture cap;
    // Calls run directly, without start, so the once-per-process rule does not get in the way and
    // the log can be checked straight after.
    File_DB_Cleaner::run([] { return std::u16string(); }, {});
    EXPECT_TRUE(cap.contains("Invalid db dir"));
}

}  // namespace
