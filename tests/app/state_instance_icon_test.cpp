/*
 * Runs a folder-icon registry and an instance cache against real files in a temporary folder,
 * checking both the answers and what is left on disk. The registry counts registrations per
 * folder, writes a desktop.ini and deletes it with the last removal unless the file is foreign.
 * The cache is filled by a reload and then changed by notices; its real-time instances register
 * their source folders in the registry, so cache changes show up as files. Both keep state, so the
 * checks inside a test depend on their order.
 */
#include "file_db.h"
#include "icon_manager.h"
#include "instance_manager.h"
#include "orvik/text.h"
#include "state_test_util.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;
using S = File_Status;

// Stream-buffer iterators skip no white space, so the text can be compared byte for byte. A file
// that cannot be opened also gives "", so a check for an empty file needs a separate check that it
// exists.
std::string read(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Icon_Test : public ::testing::Test {
protected:
    state_test::Temp_Dir dir;
    ICON_Manager icons{[] { return std::u16string(u"/opt/vantorel"); }};
    // The trailing separator matters: the same path without it gets no desktop.ini and is not
    // reported as registered.
    std::string folder = (dir.path() / "data").string() + "/";
    fs::path ini = dir.path() / "data" / "desktop.ini";

    void SetUp() override { fs::create_directories(dir.path() / "data"); }
};

TEST_F(Icon_Test, file_text_and_reference_counting)
{
    ASSERT_TRUE(icons.init());
    const std::string text = icons.desktop_ini();
    EXPECT_EQ(text,
              "[.ShellClassInfo]\r\nIconResource=/opt/vantorel/icons/realtime.ico,0\r\n[ViewState]\r\nMode=\r\n"
              "Vid=\r\nFolderType=Pictures\r\n");
    // The fixed text is 83 bytes, with each \r\n counting as two, and the path is 32, which makes
    // 115.
    EXPECT_EQ(text.size(), 83 + std::string("/opt/vantorel/icons/realtime.ico").size());

    icons.add(folder);
    icons.add(folder);
    EXPECT_EQ(icons.count(folder), 2);
    EXPECT_EQ(read(ini), text);
    icons.remove(folder);
    EXPECT_TRUE(fs::exists(ini));
    EXPECT_EQ(icons.count(folder), 1);
    icons.remove(folder);
    EXPECT_FALSE(fs::exists(ini));
    EXPECT_EQ(icons.count(folder), 0);

    // After clear the files stay and a new registration counts from the start.
    icons.add(folder);
    icons.clear();
    EXPECT_TRUE(fs::exists(ini));
    EXPECT_FALSE(icons.is_under_registered(folder));
    // The file is still on disk from before clear, and meeting it does not disturb the new count.
    icons.add(folder);
    EXPECT_EQ(icons.count(folder), 1);
}

TEST_F(Icon_Test, files_paths_and_prefixes)
{
    icons.init();
    const std::string no_sep = (dir.path() / "data").string();
    icons.add(no_sep);
    EXPECT_FALSE(fs::exists(ini));
    EXPECT_FALSE(icons.is_under_registered(no_sep));

    icons.add(folder);
    EXPECT_TRUE(icons.is_under_registered(folder));
    EXPECT_TRUE(icons.is_under_registered(folder + "x/y.txt"));
    // The registered prefix includes its final separator, so the folder's own path without it
    // falls outside.
    EXPECT_FALSE(icons.is_under_registered(no_sep));
    std::string upper = folder;
    upper[upper.size() - 2] = 'A';  // ".../datA/"
    EXPECT_FALSE(icons.is_under_registered(upper + "x"));

    test_support::Log_Capture cap;
    // The folder does not exist, so no file can be written there: the failure is logged, yet the
    // registration still counts.
    icons.add((dir.path() / "missing").string() + "/");
    EXPECT_TRUE(cap.contains(" status"));
    EXPECT_EQ(icons.count((dir.path() / "missing").string() + "/"), 1);
}

TEST_F(Icon_Test, foreign_desktop_ini_is_never_replaced_or_deleted)
{
    icons.init();
    {
        std::ofstream(ini, std::ios::binary) << "[.ShellClassInfo]\r\nIconResource=C:\\mine.ico,0\r\n";
    }
    const std::string foreign = read(ini);
    icons.add(folder);
    EXPECT_EQ(read(ini), foreign);
    // The count falls to 0 here, which would delete the registry's own file.
    icons.remove(folder);
    EXPECT_EQ(read(ini), foreign);
    EXPECT_EQ(icons.count(folder), 0);

    // A file of ours from an earlier run (another program folder) is ours to delete, even unregistered.
    ICON_Manager earlier([] { return std::u16string(u"/old/place"); });
    earlier.init();
    // The foreign file has to go first, otherwise the earlier manager would leave it in place and
    // write nothing.
    fs::remove(ini);
    earlier.add(folder);
    EXPECT_TRUE(fs::exists(ini));
    // Here icons has no registration for the folder and the file names another icon path, so
    // ownership cannot rest on the count or on equality with desktop_ini().
    icons.remove(folder);
    EXPECT_FALSE(fs::exists(ini));
}

// desktop.ini is never written or read through a link, nor waited on when it is a FIFO.
TEST_F(Icon_Test, desktop_ini_is_never_reached_through_a_link)
{
    icons.init();
    const fs::path target = dir.path() / "elsewhere.txt";
    fs::create_symlink(target, ini);  // dangling: writing through it would create the target
    icons.add(folder);
    // exists follows links, so it is asked about the target; is_symlink looks at the entry itself
    // and shows that the link was not replaced.
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::is_symlink(ini));
    icons.remove(folder);

    // A link to a file holding our own text is neither written through nor counted as ours.
    {
        std::ofstream(target, std::ios::binary) << icons.desktop_ini();
    }
    icons.add(folder);
    icons.remove(folder);
    EXPECT_TRUE(fs::is_symlink(ini));
    EXPECT_EQ(read(target), icons.desktop_ini());

    // This deletes the link and not its target; mkfifo fails while the name is taken.
    fs::remove(ini);
    ASSERT_EQ(::mkfifo(ini.c_str(), 0600), 0);
    // A plain blocking open of a FIFO waits for the other end, so a mistake here would hang the
    // test rather than fail it.
    icons.add(folder);
    icons.remove(folder);
    EXPECT_TRUE(fs::is_fifo(ini));
}

TEST_F(Icon_Test, text_before_init_is_empty)
{
    icons.add(folder);
    EXPECT_TRUE(fs::exists(ini));
    EXPECT_EQ(read(ini), "");
}

// An empty src adds no source folder at all, rather than an empty entry. dst_host is what
// realtime_folders is matched against.
MigrateInstance make_instance(int id, InstanceStatus status, bool realtime = false, const std::string& src = "",
                              const std::string& dst_host = "desk")
{
    MigrateInstance inst;
    inst.set_instance_id(id);
    inst.set_status(status);
    inst.set_monitor_fs(realtime);
    inst.set_client_dst(dst_host);
    inst.set_name("PC" + std::to_string(id));
    if (!src.empty()) inst.add_sync_dirs_src(src);
    return inst;
}

// Members are built in this order and destroyed in reverse, so the folder exists before the
// database and the manager and is deleted after both are gone.
class Instance_Manager_Test : public ::testing::Test {
protected:
    state_test::Temp_Dir dir;
    File_DB db{File_DB::Settings{[this] { return orvik::utf8_to_utf16(dir.path().string()); }, [] { return 3000; }}};
    ICON_Manager icons{[] { return std::u16string(u"/opt/v"); }};
    Instance_Manager manager{db, icons, [] { return std::u16string(); }};
    std::string rt_folder = (dir.path() / "rt").string() + "/";

    void SetUp() override
    {
        fs::create_directories(dir.path() / "rt");
        icons.init();
    }
    // The three calls make up one reload, in this order. The cache is not cleared first, so a
    // second load works on the records the first one left.
    void load(const std::vector<MigrateInstance>& list)
    {
        GetInstancesResponse resp;
        for (const auto& i : list) *resp.add_instances() = i;
        manager.begin_reload();
        manager.merge_instances(resp.instances());
        manager.finish_reload();
    }
    std::vector<std::int64_t> list_ids(const std::vector<std::string>& names)
    {
        std::vector<Instance_Record> out;
        // ASSERT returns without a value and would not compile in a function that returns one,
        // hence EXPECT.
        EXPECT_TRUE(manager.get_instance_list(names, out));
        std::vector<std::int64_t> ids;
        for (const auto& r : out) ids.push_back(r.id);
        return ids;
    }
};

TEST_F(Instance_Manager_Test, nothing_happens_before_a_reload)
{
    NotifyInstanceInfo info;
    *info.mutable_instance() = make_instance(1, INSTANCE_PENDING);
    manager.update_info(info);
    std::vector<Instance_Record> out;
    // The notice sent before the first reload is dropped. False means there is no list yet, unlike
    // the successful empty list after load({}).
    EXPECT_FALSE(manager.get_instance_list({}, out));
    EXPECT_TRUE(manager.realtime_folders("y").empty());
    load({});
    EXPECT_TRUE(list_ids({}).empty());
}

TEST_F(Instance_Manager_Test, notices_update_the_cache)
{
    auto finished = make_instance(2, INSTANCE_FINISH);
    finished.set_finish_interval_time(1999);
    load({make_instance(1, INSTANCE_RUNNING), finished});
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::vector<Instance_Record> out;
    ASSERT_TRUE(manager.get_instance_list({}, out));
    ASSERT_EQ(out.size(), 2u);
    // The interval is in milliseconds: 1999 is between one and two seconds ago, and 90000 below is
    // 90 seconds. The tolerance absorbs rounding and the time that passes between the calls.
    EXPECT_NEAR(out[1].finish_time, now - 1, 2);

    NotifyInstanceInfo info;
    auto changed = make_instance(1, INSTANCE_FINISH);
    changed.set_finish_interval_time(90000);
    *info.mutable_instance() = changed;
    manager.update_info(info);
    ASSERT_TRUE(manager.get_instance_list({}, out));
    EXPECT_EQ(out[0].instance.status(), INSTANCE_FINISH);
    EXPECT_NEAR(out[0].finish_time, now - 90, 2);

    *info.mutable_instance() = make_instance(3, INSTANCE_RUNNING);
    manager.update_info(info);
    // The unknown instance 3 arrives as RUNNING and is not taken in, while the unknown instance 4
    // arrives as PENDING and goes to the front.
    EXPECT_EQ(list_ids({}), (std::vector<std::int64_t>{1, 2}));
    *info.mutable_instance() = make_instance(4, INSTANCE_PENDING, true, rt_folder);
    manager.update_info(info);
    EXPECT_EQ(list_ids({}), (std::vector<std::int64_t>{4, 1, 2}));
    EXPECT_EQ(icons.count(rt_folder), 1);
    EXPECT_TRUE(fs::exists(dir.path() / "rt" / "desktop.ini"));

    NotifyInstanceState state;
    state.set_instance_id(2);
    state.set_instance_progress(0.5);
    state.set_start_time("t0");
    state.set_transfer_speed("");
    state.set_remain_time("5s");
    manager.update_state(state);
    ASSERT_TRUE(manager.get_instance_list({}, out));
    // Index 2 is instance 2, because instance 4 now leads the list.
    EXPECT_DOUBLE_EQ(out[2].instance.instance_progress(), 0.5);
    EXPECT_EQ(out[2].instance.start_time(), "t0");
    EXPECT_EQ(out[2].instance.remain_time(), "5s");

    test_support::Log_Capture cap(orvik::log::Severity::debug);
    // Instance 4 already has this status, so nothing is logged. The change to FINISH is logged and
    // also sets the finish time to the current time.
    manager.update_status(4, INSTANCE_PENDING);
    EXPECT_FALSE(cap.contains("update_status"));
    manager.update_status(4, INSTANCE_FINISH);
    EXPECT_TRUE(cap.contains("update_status, id=4, status=INSTANCE_FINISH"));
    ASSERT_TRUE(manager.get_instance_list({}, out));
    EXPECT_NEAR(out[0].finish_time, now, 2);

    const auto folders = manager.realtime_folders("desk");
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].id, 4);
    EXPECT_EQ(folders[0].path, rt_folder);
    EXPECT_TRUE(manager.realtime_folders("Desk").empty());
    // Its deletion answered, it is no real-time folder any more, though listed until the notice.
    manager.deletion_answered(4);
    EXPECT_TRUE(manager.realtime_folders("desk").empty());
    EXPECT_EQ(list_ids({}), (std::vector<std::int64_t>{4, 1, 2}));

    // The unknown id 99 does no harm to the call. With instance 4 gone its folder is no longer
    // registered, so the desktop.ini is deleted.
    manager.remove_records({4, 99});
    EXPECT_EQ(list_ids({}), (std::vector<std::int64_t>{1, 2}));
    EXPECT_FALSE(fs::exists(dir.path() / "rt" / "desktop.ini"));

    manager.clear();
    manager.update_state(state);
    // After clear the cache is back to having no list, as before the first reload, and the state
    // notice does not bring one back.
    EXPECT_FALSE(manager.get_instance_list({}, out));
}

TEST_F(Instance_Manager_Test, reload_updates_in_place_and_appends)
{
    load({make_instance(1, INSTANCE_RUNNING), make_instance(2, INSTANCE_STOP)});
    auto updated = make_instance(2, INSTANCE_ERROR);
    // Instance 1 is absent from this reload but stays. Instance 2 keeps its place and takes the
    // new status, and instance 3 goes to the end, whereas a notice puts a new instance in front.
    load({make_instance(3, INSTANCE_PENDING, true, rt_folder), updated});
    EXPECT_EQ(list_ids({}), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(list_ids({"FAIL"}), (std::vector<std::int64_t>{2}));
    EXPECT_EQ(manager.cached_ids(), (std::set<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(icons.count(rt_folder), 1);
}

TEST_F(Instance_Manager_Test, status_filters)
{
    load({make_instance(1, INSTANCE_RUNNING), make_instance(2, INSTANCE_ERROR), make_instance(3, INSTANCE_STOP),
          make_instance(4, INSTANCE_FINISH, true, rt_folder), make_instance(5, INSTANCE_PENDING),
          make_instance(6, INSTANCE_FINISH)});
    // Instance 3 has a failed file, instance 5 a stopped one; instance 6 one passed over, which is no
    // failure: it is not among the failed ones, as its own status says.
    auto fm6 = db.get_file_manager(6);
    ASSERT_TRUE(fm6);
    ASSERT_TRUE(fm6->add(state_test::file_row("link", 1, S::PENDING)));
    ASSERT_TRUE(fm6->pass_over(1, "passed over"));
    auto fm3 = db.get_file_manager(3);
    ASSERT_TRUE(fm3);
    ASSERT_TRUE(fm3->add(state_test::file_row("a", 1, S::FAIL)));
    auto fm5 = db.get_file_manager(5);
    ASSERT_TRUE(fm5);
    ASSERT_TRUE(fm5->add(state_test::file_row("b", 1, S::STOP)));

    std::vector<Instance_Record> out;
    ASSERT_TRUE(manager.get_instance_list({"FAIL"}, out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].id, 2);
    EXPECT_EQ(out[1].id, 3);
    EXPECT_EQ(out[1].instance.status(), INSTANCE_ERROR);  // the copy takes the one asked status

    ASSERT_TRUE(manager.get_instance_list({"FAIL", "STOP"}, out));
    // Instance 3 matches twice, by its failed file and by its own STOP, but is listed once.
    // Instance 5 is here only for its stopped file.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1].instance.status(), INSTANCE_STOP);  // own statuses kept
    EXPECT_EQ(out[2].id, 5);
    EXPECT_EQ(out[2].instance.status(), INSTANCE_PENDING);

    EXPECT_EQ(list_ids({"REALTIME"}), (std::vector<std::int64_t>{4}));
    // A name the filter does not know selects the running instance, just as "start" does.
    EXPECT_EQ(list_ids({"whatever"}), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(list_ids({"start"}), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(list_ids({"PENDING"}), (std::vector<std::int64_t>{5}));
    EXPECT_EQ(list_ids({}).size(), 6u);

    // Listing created no database for the instances that have none.
    for (int id : {1, 2, 4}) EXPECT_FALSE(fs::exists(dir.path() / (std::to_string(id) + ".db"))) << id;
}

}  // namespace
