// The cache of the manager's records of the user's sync instances.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Message.pb.h"
#include "file_db_cleaner.h"

class File_DB;
class ICON_Manager;

struct Instance_Record {
    std::int64_t id = 0;
    MigrateInstance instance;
    std::int64_t finish_time = 0;  // UNIX seconds; 0 while not finished
    bool deleted = false;          // the manager answered its deletion; the record goes with its notice
};

// A cached real-time instance's folder, as the manager keeps it: the path as the user gave it.
struct Realtime_Folder {
    std::int64_t id = 0;
    std::string path;
};

class Instance_Manager {
public:
    static Instance_Manager& instance();

    Instance_Manager(File_DB& file_db, ICON_Manager& icons, File_DB_Cleaner::Settings_Dir db_dir = {});
    Instance_Manager(const Instance_Manager&) = delete;
    Instance_Manager& operator=(const Instance_Manager&) = delete;

    // Notices of the manager.
    void update_info(const NotifyInstanceInfo& notice);
    void update_state(const NotifyInstanceState& notice);
    // A local status change of a real-time instance; nothing is sent to the manager.
    void update_status(std::int64_t id, InstanceStatus status);

    // The instances for the front-end's list, selected by status names ("START", "REALTIME" ...).
    bool get_instance_list(const std::vector<std::string>& names, std::vector<Instance_Record>& out);
    // The folders of the cached real-time instances for the cloud desktop `host` (compared byte for
    // byte), but of those whose deletion the manager answered.
    std::vector<Realtime_Folder> realtime_folders(const std::string& host);
    // The manager answered the deletion of the instance `id`: its folder is free at once, though its
    // record stays until the manager's notice of the deletion.
    void deletion_answered(std::int64_t id);
    void clear();

    // Reloads the instances from the manager, then restarts their work (the texts are the user's
    // cloud desktops) and starts the stale-database cleaner. False when the manager gave no list.
    bool refresh(const std::set<std::string>& cloud_desks);
    // A deletion notice: stops the instances' work, deletes their databases, drops their records.
    void remove_instances(const NotifyInstanceDelete& notice);
    void remove_instances_i(const std::set<std::int64_t>& ids);
    // Test hook: the 100 ms rounds a reload waits per second of main.loginTimeout (10).
    static void set_refresh_rounds_per_second_for_test(int rounds);

    // Pieces of the reload from the manager.
    bool loaded() const { return loaded_.load(); }
    void begin_reload() { loaded_.store(false); }
    // Updates known records in place and appends new ones, in order; records not mentioned stay.
    void merge_instances(const google::protobuf::RepeatedPtrField<MigrateInstance>& instances);
    void finish_reload() { loaded_.store(true); }
    std::set<std::int64_t> cached_ids();
    void start_cleaner(const std::set<std::int64_t>& ids) { cleaner_.start(ids); }
    // Drops the records of deleted instances and their folder icons.
    void remove_records(const std::set<std::int64_t>& ids);

    static std::int64_t finish_time_of(const MigrateInstance& instance, std::int64_t now);

private:
    File_DB& file_db_;
    ICON_Manager& icons_;
    std::mutex mutex_;
    std::deque<Instance_Record> instances_;
    std::atomic<bool> loaded_{false};
    File_DB_Cleaner cleaner_;
};
