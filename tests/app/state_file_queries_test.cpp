// The instance database's indexed reads and batched writes: pages and counts equal to a plain scan
// and sort, the plans that serve them, a file of the previous layout gaining the indexes, statements
// prepared once, and batches of writes as one transaction.
#include "file_manager.h"
#include "state_test_util.h"
#include "support/log_capture.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

namespace {

using libquarn::Gen_Type;
using state_test::file_row;
using state_test::make_record;
using S = File_Status;

// fill_plain indexes this table and the one below by number, so the position of each text matters:
// entry 4, create_dir, is picked by name of position there. Only the first four are the types that
// a page shows in every status.
const char* const TYPES[] = {"create_file", "update_file", "remove", "symbolic_link",
                             "create_dir",  "rename",      "ping",   "reparse_file"};
// FINISH stands twice, so a quarter of the rows filled below are finished and their group in the
// page order is larger than the others.
const char* const STATUSES[] = {"PENDING", "FINISH", "START", "FAIL", "STOP", "UNKNOWN", "weird", "FINISH"};

// A table with many ties in the page order: every status (an unnamed one and a foreign text
// among them) with every type, some rows archived.
void fill_plain(SQLite::Database& db, int rows)
{
    // The six placeholders are, in order, src, status, type, name, size and archive; dst, source,
    // target and fileType are fixed. The table is empty when this runs, so row i gets id i + 1,
    // and the ids written out in the tests rely on that.
    SQLite::Statement insert(db,
                             "INSERT INTO file(src, dst, status, type, source, target, name, fileType, size, archive) "
                             "VALUES (?, 'D:\\x\\', ?, ?, '', '', ?, 'regular_file', ?, ?)");
    // One transaction for all the rows, so that they appear to other connections together and not
    // each insert has to be committed by itself.
    db.exec("BEGIN");
    for (int i = 0; i < rows; ++i) {
        // A statement that has been stepped must be reset before it takes new bindings, or the
        // bind fails.
        insert.reset();
        insert.bind(1, "/src/f" + std::to_string(i));
        // Integer arithmetic from left to right: for i = 5, 35 / 3 is 11 and 11 % 8 is 3, so row 6
        // is FAIL; for i = 22, 154 / 3 is 51 and 51 % 8 is 3, FAIL again. The pattern repeats
        // every 24 rows.
        insert.bind(2, STATUSES[(i * 7 / 3) % 8]);
        // Every eighth row is a create_dir; the others change type every three rows. For i = 5, 5
        // / 3 is 1, an update_file; for i = 22 it is 7, a reparse_file, which a page shows only
        // because that row failed.
        insert.bind(3, TYPES[i % 8 == 0 ? 4 : (i / 3) % 8]);
        insert.bind(4, "f" + std::to_string(i));
        insert.bind(5, i * 10);
        // Rows 1, 6, 11 and so on are archived. Five shares no factor with the 24 rows of the
        // status and type pattern, so archiving falls on all parts of that pattern.
        insert.bind(6, i % 5 == 0);
        insert.exec();
    }
    db.exec("COMMIT");
}

// Today's page and count, computed without any index: a scan and a sort. A page shows the rows of
// the counted types and every failed row, whatever its type.
std::vector<std::int64_t> reference_page(SQLite::Database& db, const std::set<S>& statuses, std::int64_t limit,
                                         std::int64_t offset)
{
    // NOT INDEXED keeps SQLite from using the indexes under test, so an index with missing or
    // misplaced rows cannot spoil both sides of a comparison. The OR needs its parentheses,
    // because a status condition may follow with AND.
    std::string sql = "SELECT id FROM file NOT INDEXED WHERE (type IN ('create_file','remove','symbolic_link',"
                      "'update_file') OR status='FAIL')";
    std::string names;
    for (S s : statuses) names += std::string(names.empty() ? "'" : ",'") + file_status_to_string(s) + "'";
    // An empty set adds no condition and so means every status, including texts that no status
    // value stands for.
    if (!names.empty()) sql += " AND status IN (" + names + ")";
    // Statuses not named in the CASE, PENDING among them, share rank 0. The id breaks ties, which
    // gives one definite order; without it pages of equal rank could not be compared.
    sql += " ORDER BY CASE status WHEN 'START' THEN 4 WHEN 'FAIL' THEN 3 WHEN 'FINISH' THEN 2 WHEN 'STOP' THEN 1 "
           "ELSE 0 END DESC, id DESC LIMIT ? OFFSET ?";
    SQLite::Statement st(db, sql);
    st.bind(1, static_cast<int64_t>(limit));
    st.bind(2, static_cast<int64_t>(offset));
    std::vector<std::int64_t> ids;
    while (st.executeStep()) ids.push_back(st.getColumn(0).getInt64());
    return ids;
}

// Keeps the order of the rows, so comparing the result checks both the selection and the sorting.
std::vector<std::int64_t> ids_of(const std::vector<File_Record>& rows)
{
    std::vector<std::int64_t> ids;
    for (const auto& r : rows) ids.push_back(r.id);
    return ids;
}

// Every status set of the five statuses and an unnamed one, with windows across the whole order.
void expect_pages_equal_reference(File_Manager& fm, SQLite::Database& plain)
{
    const S all[] = {S::PENDING, S::START, S::STOP, S::FINISH, S::FAIL, static_cast<S>(3)};
    // The first window holds the whole table on one page. A negative offset skips nothing in
    // SQLite, so {10, -1} must give the first ten rows, and {5, 1000} starts past the end and must
    // give an empty page without failing.
    const std::pair<std::int64_t, std::int64_t> windows[] = {{1000, 0}, {7, 0}, {7, 5},  {10, -1},
                                                             {25, 40},  {3, 97}, {5, 1000}};
    // Each of the six bits stands for one entry of all, which gives 64 sets. Mask 0 is the empty
    // set, where no status filter applies; mask 5 has bits 0 and 2, so PENDING and STOP.
    for (int mask = 0; mask < 64; ++mask) {
        std::set<S> set;
        for (int b = 0; b < 6; ++b)
            if (mask & (1 << b)) set.insert(all[b]);
        // The limit is far above the number of rows the tests write, so the length of this result
        // is the full count.
        const auto everything = reference_page(plain, set, 1000000, 0);
        EXPECT_EQ(fm.count(set), static_cast<std::int64_t>(everything.size())) << "mask " << mask;
        for (const auto& [limit, offset] : windows) {
            std::vector<File_Record> page;
            ASSERT_TRUE(fm.list(set, limit, offset, page));
            EXPECT_EQ(ids_of(page), reference_page(plain, set, limit, offset))
                << "mask " << mask << " limit " << limit << " offset " << offset;
        }
    }
}

// googletest builds a new fixture for each test, so each starts with its own directory and no
// database file.
class File_Queries_Test : public ::testing::Test {
protected:
    // The hook is static and outlives the test, while the lambdas set below hold references to
    // local containers. Left in place, it would write to a destroyed container as soon as the next
    // test prepared a statement.
    void TearDown() override { File_Manager::set_prepare_hook_for_test({}); }

    state_test::Temp_Dir dir;
    // Initialised from dir, so it must stay declared after it.
    std::string path = dir.file("9.db");
};

TEST_F(File_Queries_Test, pages_and_counts_equal_a_plain_scan_and_sort_for_every_status_set)
{
    File_Manager fm(path, 3000);
    ASSERT_TRUE(fm.open());
    {
        // A second connection writes the rows after open() has created the table. It opens without
        // the create flag, so it would fail if the file were not there.
        SQLite::Database db(path, SQLite::OPEN_READWRITE);
        fill_plain(db, 300);
    }
    SQLite::Database plain(path, SQLite::OPEN_READONLY);
    expect_pages_equal_reference(fm, plain);

    // Rows that change status move between the index's groups.
    ASSERT_TRUE(fm.set_status(2, S::START));
    // Failed rows of types that are not counted leave the page here: row 23, a failed
    // reparse_file, is shown only while its status is FAIL.
    ASSERT_TRUE(fm.update({S::FAIL}, S::STOP));
    File_Record r;
    ASSERT_TRUE(fm.get(9, r));
    ASSERT_TRUE(fm.set_finish(r));
    ASSERT_TRUE(fm.remove(10));
    expect_pages_equal_reference(fm, plain);
}

// A file of a previous layout, without indexes besides the primary key or with the page index of
// the counted types alone, keeps its rows and gains today's indexes.
TEST_F(File_Queries_Test, a_file_of_the_previous_layout_keeps_its_rows_and_gains_the_indexes)
{
    for (const bool counted_types_page_index : {false, true}) {
        SCOPED_TRACE(counted_types_page_index ? "the counted types' page index" : "no index");
        // Both rounds use the same path, so the database goes together with its write-ahead log
        // and shared memory files; a leftover log must not meet a new database. In the first round
        // there is nothing to remove, which is no error.
        for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(path + end);
        {
            File_Manager made(path, 3000);
            ASSERT_TRUE(made.open());
            made.close();
            SQLite::Database db(path, SQLite::OPEN_READWRITE);
            // The older layout is made from a current one by taking the indexes away. The version
            // number stays as the first open wrote it, so the next open cannot learn from it that
            // they are gone.
            db.exec("DROP INDEX file_shown; DROP INDEX file_pending; DROP INDEX file_active; DROP INDEX file_failed_item;");
            // Proves that the four drops cover every index of the layout. An index added later and
            // not dropped here fails this line instead of quietly surviving into the test.
            EXPECT_EQ(db.execAndGet("SELECT count(*) FROM sqlite_master WHERE type='index';").getInt(), 0);
            if (counted_types_page_index)
                db.exec("CREATE INDEX file_page ON file((CASE status WHEN 'START' THEN 4 WHEN 'FAIL' THEN 3 WHEN "
                        "'FINISH' THEN 2 WHEN 'STOP' THEN 1 ELSE 0 END), id, status) WHERE (type='create_file' OR "
                        "type='remove' OR type='symbolic_link' OR type='update_file');");
            fill_plain(db, 120);
        }
        File_Manager fm(path, 3000);
        ASSERT_TRUE(fm.open());
        SQLite::Database plain(path, SQLite::OPEN_READONLY);
        EXPECT_EQ(plain.execAndGet("PRAGMA USER_VERSION;").getInt(), 2);
        EXPECT_EQ(plain.execAndGet("SELECT count(*) FROM file;").getInt(), 120);
        // The list is exact, so in the second round it also demands that open() has dropped
        // file_page.
        EXPECT_EQ(plain.execAndGet("SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE "
                                   "type='index' AND tbl_name='file' ORDER BY name);")
                      .getString(),
                  "file_active,file_failed_item,file_pending,file_shown");
        expect_pages_equal_reference(fm, plain);

        std::vector<File_Record> pending;
        ASSERT_TRUE(fm.get(1000, pending));
        // With 120 rows these are 15 ids, starting 1, 8, 15, 25. Row 1 is archived, so the pending
        // read has to return archived rows too.
        SQLite::Statement st(plain, "SELECT id FROM file NOT INDEXED WHERE status='PENDING' ORDER BY id");
        std::vector<std::int64_t> expected;
        while (st.executeStep()) expected.push_back(st.getColumn(0).getInt64());
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(ids_of(pending), expected);
        // The start id is exclusive: expected[1] is 8, so the answer begins at 15, the third
        // entry. The vector still holds the first answer, which the call must replace and not
        // extend.
        ASSERT_TRUE(fm.get(expected[1], 1000, pending));
        EXPECT_EQ(ids_of(pending), std::vector<std::int64_t>(expected.begin() + 2, expected.end()));
    }
}

// Each statement is prepared once, and the pages, counts and pending reads are answered from the
// indexes in their order, never by a scan of the table or a sort.
TEST_F(File_Queries_Test, statements_are_prepared_once_and_the_reads_are_served_by_the_indexes)
{
    std::map<std::string, int> prepared;
    // Set before the manager exists, so that statements prepared while opening are counted as
    // well. The key is the full text, so preparing the same text a second time shows as 2.
    File_Manager::set_prepare_hook_for_test([&](const std::string& sql) { ++prepared[sql]; });
    File_Manager fm(path, 3000);
    ASSERT_TRUE(fm.open());
    // The rounds repeat the same calls with the same status sets, so a statement that is not kept
    // would be prepared again in the second round.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(fm.add(file_row("a" + std::to_string(round), 1)));
        ASSERT_TRUE(fm.add(std::vector<File_Record>{file_row("b", 2), file_row("c", 3)}));
        ASSERT_TRUE(fm.set_status(1, S::START));
        ASSERT_TRUE(fm.update_error(2, libquarn::Role::target, libquarn::Failure_Code::open_failure, 5, "x"));
        std::vector<File_Record> rows;
        ASSERT_TRUE(fm.get(200, rows));
        ASSERT_TRUE(fm.get(std::int64_t{1}, 1000, rows));
        for (const std::set<S>& set : std::vector<std::set<S>>{{}, {S::FINISH}, {S::PENDING}, {S::FAIL, S::STOP},
                                                               {S::PENDING, S::START, S::FINISH}}) {
            ASSERT_TRUE(fm.list(set, 50, 10, rows));
            fm.count(set);
        }
    }
    ASSERT_FALSE(prepared.empty());
    SQLite::Database plain(path, SQLite::OPEN_READONLY);
    int reads = 0;
    for (const auto& [sql, times] : prepared) {
        EXPECT_EQ(times, 1) << sql;
        // The statements are recognised by parts of their text. The type condition marks both
        // pages and counts; the other text marks the pending reads.
        const bool page = sql.find("(type='create_file' OR") != std::string::npos;
        const bool pending = sql.find("status='PENDING' ORDER BY id") != std::string::npos;
        if (!page && !pending) continue;
        ++reads;
        // The plan is only described and the statement does not run, so its placeholders can stay
        // unbound. Column 3 holds the readable text of a step.
        SQLite::Statement plan(plain, "EXPLAIN QUERY PLAN " + sql);
        std::string steps;
        while (plan.executeStep()) steps += plan.getColumn(3).getString() + "; ";
        EXPECT_NE(steps.find(page ? "INDEX file_shown" : "INDEX file_pending"), std::string::npos) << sql << "\n" << steps;
        // SQLite names a temporary b-tree in the plan when it has to sort, so its absence shows
        // that the index already delivers the order.
        EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << sql << "\n" << steps;
    }
    // Two pending reads, five pages and five counts, one of each for every status set. This keeps
    // the loop from passing because its text search found nothing, and it also requires {FINISH}
    // and {PENDING} to have statements of their own.
    EXPECT_EQ(reads, 2 + 5 + 5);
}

// Today's progress sums, existence answers and summaries, computed without any index.
struct Plain_Answers {
    explicit Plain_Answers(SQLite::Database& db) : db_(db) {}
    std::int64_t number(const std::string& sql) { return db_.execAndGet(sql).getInt64(); }
    // The types differ from those in counted(): remove is left out here and included there.
    // Without coalesce the sum over no rows would be NULL; it has to be 0 after the table is
    // cleared.
    std::int64_t sum(const char* column)
    {
        return number(std::string("SELECT coalesce(sum(") + column +
                      "), 0) FROM file NOT INDEXED WHERE archive=FALSE AND type IN ('create_file','update_file',"
                      "'symbolic_link')");
    }
    // SQLite accepts an empty IN list and finds nothing in it, so the empty set gives false. That
    // is the opposite of pages and counts, where the empty set means every status.
    bool has(const std::set<S>& statuses)
    {
        std::string names;
        for (S s : statuses) names += std::string(names.empty() ? "'" : ",'") + file_status_to_string(s) + "'";
        return number("SELECT EXISTS (SELECT 1 FROM file NOT INDEXED WHERE status IN (" + names + "))") != 0;
    }
    // With archived set, the answer covers archived and other rows together, not the archived ones
    // alone.
    std::int64_t counted(const std::string& what, bool archived)
    {
        return number("SELECT " + what + " FROM file NOT INDEXED WHERE " + (archived ? "" : "archive=FALSE AND ") +
                      "type IN ('create_file','update_file','symbolic_link','remove')");
    }
    std::vector<std::int64_t> ids(const std::string& where)
    {
        SQLite::Statement st(db_, "SELECT id FROM file NOT INDEXED WHERE " + where + " ORDER BY id");
        std::vector<std::int64_t> out;
        while (st.executeStep()) out.push_back(st.getColumn(0).getInt64());
        return out;
    }

private:
    SQLite::Database& db_;
};

// A table of every status (an unnamed one and a foreign text among them) with every type, archived
// and not, through every kind of write: the progress sums, the answer to whether rows of any set of
// statuses exist, the rows of one status in id order, the summaries and the rows archived are what
// a plain scan finds.
TEST_F(File_Queries_Test, sums_existence_status_rows_summaries_and_archive_equal_a_plain_scan_through_the_writes)
{
    {
        File_Manager made(path, 3000);
        ASSERT_TRUE(made.open());
        made.close();
        SQLite::Database db(path, SQLite::OPEN_READWRITE);
        fill_plain(db, 300);
        // Written before the manager under test opens, so its sums have to start from what the
        // file holds. Row 2 gets 10 / 3 = 3, and rows with an id divisible by 3 keep the value
        // they were inserted with.
        db.exec("UPDATE file SET current = size / 3 WHERE id % 3 <> 0;");
        // The trigger is stored in the database, so it also acts on the manager's own connection.
        // ABORT undoes the refused statement and leaves the transaction open.
        db.exec("CREATE TRIGGER refuse BEFORE INSERT ON file WHEN NEW.src='/src/bad' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }
    File_Manager fm(path, 3000);
    ASSERT_TRUE(fm.open());
    SQLite::Database db(path, SQLite::OPEN_READONLY);
    Plain_Answers plain(db);
    const S all[] = {S::PENDING, S::START, S::STOP, S::FINISH, S::FAIL, static_cast<S>(3)};

    // The records carry nothing but the id, so the figures must come out right without the caller
    // giving type, size or archive state. A failed ASSERT inside these lambdas leaves only the
    // lambda; the checks after the step still run.
    auto finish = [&](std::initializer_list<std::int64_t> ids) {
        for (std::int64_t id : ids) {
            File_Record r;
            r.id = id;
            ASSERT_TRUE(fm.set_finish(r));
        }
    };
    auto finish_batch = [&](std::initializer_list<std::int64_t> ids) {
        std::vector<File_Record> batch(ids.size());
        std::transform(ids.begin(), ids.end(), batch.begin(), [](std::int64_t id) {
            File_Record r;
            r.id = id;
            return r;
        });
        ASSERT_TRUE(fm.set_finish(batch));
    };
    auto progress = [&](std::int64_t from, std::int64_t to) {
        // Rows 1 to 3 are given more bytes than their size, for example 14 for row 2 with size 10.
        for (std::int64_t id = from; id <= to; ++id) ASSERT_TRUE(fm.update(id, id * 7, 1));
    };
    auto archive = [&] {
        // Read before the call, because archiving changes the very column it selects by. Rows
        // archived earlier must stay archived.
        auto expected = plain.ids("archive OR status='FINISH'");
        ASSERT_TRUE(fm.archive_finish_file());
        EXPECT_EQ(plain.ids("archive"), expected);
    };
    auto typed = [](const char* name, Gen_Type type, std::int64_t current, S status) {
        File_Record r = make_record(name, type, libquarn::FT_REGULAR_FILE, 1000 + current, status);
        r.current = current;
        return r;
    };
    // The steps run in this order on one database and build on each other. The added rows get ids
    // 301 to 307, which is why later steps can name 302 and 303. A repeated id such as 50 or 54
    // would upset running sums if its second finish were counted as a new one.
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"opened", [] {}},
        {"bytes done, archived rows among them", [&] { progress(1, 40); }},
        {"finished one by one, twice", [&] { finish({50, 52, 27, 50}); }},
        {"finished in a batch, twice", [&] { finish_batch({53, 54, 58, 54, 51, 36, 45}); }},
        {"finished, rows that are not there",
         [&] {
             finish({9999});
             finish_batch({9998, 2});
         }},
        {"failed, restarted, stopped, archived rows set back",
         [&] {
             ASSERT_TRUE(fm.update_error(47, libquarn::Role::target, libquarn::Failure_Code::write_failure, 5, "x"));
             ASSERT_TRUE(fm.update_error(30, libquarn::Role::source, libquarn::Failure_Code::read_failure, 2, "y"));
             for (std::int64_t id : {48, 11, 12}) ASSERT_TRUE(fm.set_status(id, S::PENDING));
             for (std::int64_t id : {21, 59}) ASSERT_TRUE(fm.set_status(id, S::START));
             ASSERT_TRUE(fm.set_status(26, S::STOP));
             progress(11, 26);
         }},
        {"added, one and a batch",
         [&] {
             ASSERT_TRUE(fm.add(typed("one", Gen_Type::update_file, 30, S::PENDING)));
             ASSERT_TRUE(fm.add(std::vector<File_Record>{
                 typed("c", Gen_Type::create_file, 5, S::FINISH), typed("u", Gen_Type::update_file, 6, S::START),
                 typed("l", Gen_Type::symbolic_link, 7, S::FAIL), typed("r", Gen_Type::remove, 8, S::FINISH),
                 typed("d", Gen_Type::create_dir, 9, S::FINISH), typed("m", Gen_Type::rename, 10, S::STOP)}));
         }},
        {"a batch the database refused",
         [&] {
             // The first row of the batch is acceptable and the second is refused. Neither may
             // remain in the table, in the sums or in the answers about statuses.
             EXPECT_FALSE(fm.add(std::vector<File_Record>{typed("e", Gen_Type::create_file, 1, S::FINISH),
                                                          typed("bad", Gen_Type::create_file, 2, S::PENDING)}));
         }},
        {"removed, archived and not", [&] {
             for (std::int64_t id : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 302}) ASSERT_TRUE(fm.remove(id));
         }},
        {"archived", archive},
        {"archived rows set back, sent again and finished",
         [&] {
             // Rows 28 and 29 were finished from the start and have just been archived; 303 was
             // added as START. Only 28 and 303 are finished again, so 29 stays pending.
             for (std::int64_t id : {28, 29, 303}) ASSERT_TRUE(fm.set_status(id, S::PENDING));
             progress(28, 29);
             finish({28, 303});
         }},
        {"bulk status change", [&] { ASSERT_TRUE(fm.update({S::FAIL, S::STOP}, S::PENDING)); }},
        {"archived again", archive},
        {"cleared", [&] { ASSERT_TRUE(fm.clear()); }},
    };
    for (const auto& [label, step] : steps) {
        SCOPED_TRACE(label);
        step();
        EXPECT_EQ(fm.total_size(), plain.sum("size"));
        EXPECT_EQ(fm.current_size(), plain.sum("current"));
        for (int mask = 0; mask < 64; ++mask) {
            std::set<S> set;
            for (int b = 0; b < 6; ++b)
                if (mask & (1 << b)) set.insert(all[b]);
            // Asked for every set after every step, so an answer remembered from before the write
            // shows up as a difference.
            EXPECT_EQ(fm.has(set), plain.has(set)) << "mask " << mask;
        }
        for (const std::optional<S> status : {std::optional<S>{}, std::optional<S>{S::FINISH}, std::optional<S>{S::FAIL},
                                              std::optional<S>{S::STOP}, std::optional<S>{static_cast<S>(3)}}) {
            const std::string where = status ? std::string("status='") + file_status_to_string(*status) + "' AND " : "";
            // The first value is an exclusive lower bound for the id and the second a limit: {50,
            // 7} asks for the first seven matching rows from id 51 on.
            for (const auto& [after, limit] : std::vector<std::pair<std::int64_t, std::int32_t>>{{0, 1000}, {50, 7}}) {
                std::vector<File_Record> rows;
                ASSERT_TRUE(fm.rows(after, limit, status, rows));
                auto expected = plain.ids(where + "id>" + std::to_string(after));
                // The minimum means that this only shortens the list and never pads it with zeros.
                expected.resize(std::min<std::size_t>(expected.size(), static_cast<std::size_t>(limit)));
                EXPECT_EQ(ids_of(rows), expected) << where << after;
            }
        }
        for (bool archived : {false, true}) {
            std::int64_t files = 0, size = 0;
            fm.summary(archived, files, size);
            EXPECT_EQ(files, plain.counted("count(*)", archived)) << "archived=" << archived;
            EXPECT_EQ(size, plain.counted("coalesce(sum(size), 0)", archived)) << "archived=" << archived;
            EXPECT_EQ(fm.finish_files(archived), plain.counted("count(*) FILTER (WHERE status='FINISH')", archived))
                << "archived=" << archived;
        }
    }
}

// The existence tests of the idle checks, the failed rows that a real-time transfer looks at each
// time it starts and the archiving of finished rows seek in an index, in id order where asked;
// none of them reads the whole table.
TEST_F(File_Queries_Test, idle_checks_failed_rows_and_archiving_are_served_by_the_indexes)
{
    std::vector<std::string> prepared;
    File_Manager::set_prepare_hook_for_test([&](const std::string& sql) { prepared.push_back(sql); });
    File_Manager fm(path, 3000);
    ASSERT_TRUE(fm.open());
    ASSERT_TRUE(fm.add(std::vector<File_Record>{file_row("a", 1), file_row("b", 2, S::FINISH)}));
    // Drops what opening and adding prepared, so the plans below belong to the reads and the
    // archiving alone.
    prepared.clear();
    for (const std::set<S>& set :
         std::vector<std::set<S>>{{S::PENDING, S::START}, {S::PENDING}, {S::FAIL}, {S::STOP}, {S::FAIL, S::STOP}})
        fm.has(set);
    std::vector<File_Record> rows;
    ASSERT_TRUE(fm.rows(0, 1000, S::FAIL, rows));
    ASSERT_TRUE(fm.archive_finish_file());
    // Makes sure that the archiving statement is among those examined; rfind with position 0 tests
    // for a prefix.
    ASSERT_EQ(std::count_if(prepared.begin(), prepared.end(),
                            [](const std::string& sql) { return sql.rfind("UPDATE file SET archive", 0) == 0; }),
              1);
    ASSERT_GT(prepared.size(), 1u);
    SQLite::Database plain(path, SQLite::OPEN_READONLY);
    for (const auto& sql : prepared) {
        // This works for the UPDATE on a read-only connection too, since explaining a statement
        // does not execute it.
        SQLite::Statement plan(plain, "EXPLAIN QUERY PLAN " + sql);
        std::vector<std::string> steps;
        std::string all;
        while (plan.executeStep()) {
            steps.push_back(plan.getColumn(3).getString());
            all += steps.back() + "; ";
        }
        // Every read of the table goes through an index, and nothing is sorted.
        int reads = 0;
        for (const auto& step : steps) {
            EXPECT_EQ(step.find("TEMP B-TREE"), std::string::npos) << sql << "\n" << all;
            if (step.rfind("SCAN file", 0) != 0 && step.rfind("SEARCH file", 0) != 0) continue;
            ++reads;
            // The names of the table's own indexes start with file_, so a lookup by primary key
            // does not satisfy this.
            EXPECT_NE(step.find(" INDEX file_"), std::string::npos) << sql << "\n" << all;
        }
        // Steps with other wording are skipped above, so without this check a statement with no
        // recognised read would pass.
        EXPECT_GT(reads, 0) << sql << "\n" << all;
    }
}

TEST_F(File_Queries_Test, a_batch_of_writes_is_one_transaction)
{
    File_Manager fm(path, 3000);
    ASSERT_TRUE(fm.open());
    ASSERT_TRUE(fm.add(std::vector<File_Record>{file_row("a", 10), file_row("b", 20), file_row("c", 30)}));
    // Another connection sees committed data only, which makes it the witness for whether the
    // batch is still open.
    SQLite::Database reader(path, SQLite::OPEN_READONLY);
    auto committed = [&](const char* where) {
        return reader.execAndGet(std::string("SELECT count(*) FROM file WHERE ") + where).getInt();
    };
    {
        SQLite::Database db(path, SQLite::OPEN_READWRITE);
        db.exec("CREATE TRIGGER refuse BEFORE INSERT ON file WHEN NEW.src='/src/bad' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }
    {
        File_Manager::Batch batch(fm);
        File_Record r;
        ASSERT_TRUE(fm.get(1, r));
        ASSERT_TRUE(fm.set_finish(r));
        ASSERT_TRUE(fm.update_error(2, libquarn::Role::source, libquarn::Failure_Code::read_failure, 5, "x"));
        ASSERT_TRUE(fm.add(std::vector<File_Record>{file_row("d", 40), file_row("f", 50)}));
        {
            File_Manager::Batch inner(fm);  // joins the open one
            // The end of the inner batch must not commit: the reader's checks below come after it
            // and still expect the old state.
            ASSERT_TRUE(fm.remove(3));
        }
        // A failing batch insert inside takes back its own rows only.
        EXPECT_FALSE(fm.add(std::vector<File_Record>{file_row("e", 1), file_row("bad", 2)}));
        // Three rows at first, two added and one removed make four; the refused pair adds nothing.
        // The reader still counts the original three.
        EXPECT_EQ(fm.count({}), 4);  // this connection sees its own writes
        EXPECT_EQ(committed("status='FINISH'"), 0);
        EXPECT_EQ(committed("status='FAIL'"), 0);
        EXPECT_EQ(committed("1"), 3);
    }
    // The outer batch has gone out of scope, and that is what commits its writes.
    EXPECT_EQ(committed("status='FINISH'"), 1);
    EXPECT_EQ(committed("status='FAIL'"), 1);
    EXPECT_EQ(committed("src IN ('/src/c', '/src/e', '/src/bad')"), 0);
    EXPECT_EQ(committed("1"), 4);

    state_test::expect_counters_match_a_recount(fm, path);
}

// A write that makes SQLite roll the whole transaction back loses the batch's earlier writes too:
// the counters and the cached answers then follow the table again.
TEST_F(File_Queries_Test, a_batch_rolled_back_by_the_database_leaves_no_stale_counters)
{
    test_support::Log_Capture cap;
    File_Manager fm(path, 3000);
    ASSERT_TRUE(fm.open());
    ASSERT_TRUE(fm.add(std::vector<File_Record>{file_row("a", 10), file_row("b", 20)}));
    {
        SQLite::Database db(path, SQLite::OPEN_READWRITE);
        // Unlike ABORT, ROLLBACK ends the whole transaction, so the finish of row 1 made earlier
        // in the batch is lost with it.
        db.exec("CREATE TRIGGER undo BEFORE UPDATE OF status ON file WHEN NEW.id=2 AND NEW.status='FINISH' "
                "BEGIN SELECT RAISE(ROLLBACK, 'undone'); END;");
    }
    // Asks once before the batch, so both a remembered no and, further down, a remembered yes have
    // to give way to the table's state.
    EXPECT_FALSE(fm.has({S::FINISH}));
    {
        File_Manager::Batch batch(fm);
        File_Record r;
        ASSERT_TRUE(fm.get(1, r));
        ASSERT_TRUE(fm.set_finish(r));
        EXPECT_TRUE(fm.has({S::FINISH}));  // cached
        ASSERT_TRUE(fm.get(2, r));
        EXPECT_FALSE(fm.set_finish(r));  // rolls everything back
        // No transaction is open any more, so this write is committed at once. The batch object
        // still exists, and its end must not disturb that write.
        ASSERT_TRUE(fm.update(1, 5, 6));  // after the rollback: a write of its own
    }
    EXPECT_TRUE(cap.contains("undone"));
    EXPECT_EQ(fm.finish_files(true), 0);
    EXPECT_EQ(fm.finish_files(false), 0);
    EXPECT_FALSE(fm.has({S::FINISH}));
    File_Record r;
    ASSERT_TRUE(fm.get(1, r));
    // The status is back to what it was before the batch, while the 5 below shows that the write
    // after the rollback was kept.
    EXPECT_EQ(r.status, S::PENDING);
    EXPECT_EQ(r.current, 5);
}

}  // namespace
