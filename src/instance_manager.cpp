/*
 * Caches the manager's instance records in a deque and keeps them current from its notices.
 * refresh() asks for the whole list, merges it and only then restarts the jobs; until loaded_ is
 * true again, notices, local status changes and list queries are turned away. mutex_ guards the
 * records and is not recursive, so refresh() and remove_instances_i() call the locking helpers
 * without holding it. Folder icons are added and removed together with the records, under that
 * same lock.
 */
#include "instance_manager.h"

#include <chrono>
#include <future>
#include <optional>
#include <unordered_map>

#include "file_db.h"
#include "global_config.h"
#include "icon_manager.h"
#include "job_manager.h"
#include "manager_socket.h"
#include "message_dispatcher.h"
#include "message_handler.h"
#include "message_maker.h"
#include "orvik/log.h"

namespace {

std::int64_t now_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The size check makes sync_dirs_src(0) valid for callers, which use the first source folder only.
bool is_realtime_with_folder(const MigrateInstance& instance)
{
    return instance.monitor_fs() && instance.sync_dirs_src_size() > 0;
}

struct Status_Selection {
    InstanceStatus instance;
    File_Status file;
};

// The instance and file statuses a front-end status name selects; "REALTIME" selects none.
std::optional<Status_Selection> selection_of(const std::string& name)
{
    // No selection tells get_instance_list() to go by the monitor_fs flag rather than by a status.
    if (name == "REALTIME") return std::nullopt;
    if (name == "STOP") return Status_Selection{INSTANCE_STOP, File_Status::STOP};
    if (name == "FAIL") return Status_Selection{INSTANCE_ERROR, File_Status::FAIL};
    if (name == "FINISH") return Status_Selection{INSTANCE_FINISH, File_Status::FINISH};
    if (name == "PENDING") return Status_Selection{INSTANCE_PENDING, File_Status::PENDING};
    return Status_Selection{INSTANCE_RUNNING, File_Status::START};  // "START" and any other text
}

std::atomic<int> g_refresh_rounds_per_second{10};

}  // namespace

void Instance_Manager::set_refresh_rounds_per_second_for_test(int rounds)
{
    g_refresh_rounds_per_second = rounds > 0 ? rounds : 10;
}

// After a failure loaded_ stays false while the cached records remain, so list queries fail until
// a later refresh() succeeds.
bool Instance_Manager::refresh(const std::set<std::string>& cloud_desks)
{
    LOGD << "refresh";
    loaded_ = false;
    auto maker = std::make_shared<Spec_Request_Maker<InstancesReqMaker, 9>>("", "", std::vector<std::string>{});
    auto handler = std::make_shared<Message_Response_Future_Handler>();
    auto future = handler->get_future();
    Message_Dispatcher::instance().send(maker, handler);
    // One round lasts up to 100 ms: a login timeout of 15 with the usual 10 rounds per second
    // gives 150 rounds, about 15 seconds.
    const int rounds = Global_Config::instance().get_login_timeout() * g_refresh_rounds_per_second.load();
    bool ready = false;
    // Short waits rather than one long one let manager_stop end the reload early.
    for (int i = 0; i < rounds && !manager_stop.load(); ++i) {
        if (future.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) {
            ready = true;
            break;
        }
    }
    if (!ready) {
        LOGW << "Failed to recv get instances response, err=timeout";
        return false;
    }
    const auto outcome = future.get();
    if (outcome != Message_Handler::ok) {
        LOGW << "Failed to get instances, error=" << error_type_name(outcome);
        return false;
    }
    const Message& msg = handler->response();
    if (!msg.has_response() || !msg.response().has_instances()) {
        LOGW << "Failed to get instances, invalid response";
        return false;
    }
    merge_instances(msg.response().instances().instances());
    // Set before the jobs restart, because update_status() drops changes while loaded_ is false.
    loaded_ = true;
    Job_Manager::instance().restart_all(cloud_desks);
    // The ids include cached records that the new list did not mention, since the merge keeps
    // those.
    cleaner_.start(cached_ids());
    return true;
}

void Instance_Manager::remove_instances(const NotifyInstanceDelete& notice)
{
    if (!loaded_) return;
    std::set<std::int64_t> ids;
    for (const auto id : notice.instance_id()) ids.insert(static_cast<std::int64_t>(id));
    remove_instances_i(ids);
}

void Instance_Manager::remove_instances_i(const std::set<std::int64_t>& ids)
{
    if (!loaded_) return;
    // Each instance's work is stopped before its file manager is removed, and the records go last.
    // mutex_ is not held here, so a stop that takes long does not block the other users of the
    // cache.
    for (const auto id : ids) {
        Job_Manager::instance().stop(static_cast<std::int32_t>(id), true);
        file_db_.remove_file_manager(static_cast<std::int32_t>(id));
    }
    remove_records(ids);
}

Instance_Manager& Instance_Manager::instance()
{
    static Instance_Manager manager(File_DB::instance(), ICON_Manager::instance());
    return manager;
}

Instance_Manager::Instance_Manager(File_DB& file_db, ICON_Manager& icons, File_DB_Cleaner::Settings_Dir db_dir)
    : file_db_(file_db), icons_(icons), cleaner_(std::move(db_dir))
{
}

// The interval is in milliseconds and counts back from `now`: now 1,000,000 and interval 5,500
// give 999,995, as the division drops the half second.
std::int64_t Instance_Manager::finish_time_of(const MigrateInstance& instance, std::int64_t now)
{
    return instance.status() == INSTANCE_FINISH ? now - instance.finish_interval_time() / 1000 : 0;
}

void Instance_Manager::update_info(const NotifyInstanceInfo& notice)
{
    const MigrateInstance& instance = notice.instance();
    LOGV << "id: " << instance.instance_id();
    LOGV << "progress: " << instance.instance_progress();
    LOGV << "state: " << InstanceStatus_Name(instance.status());
    LOGV << "name: " << instance.name();
    LOGV << "description: " << instance.instance_description();
    if (!loaded_) return;

    std::lock_guard lock(mutex_);
    const std::int64_t finish = finish_time_of(instance, now_seconds());
    for (auto& record : instances_) {
        if (record.id == instance.instance_id()) {
            record.instance.CopyFrom(instance);
            record.finish_time = finish;
            return;
        }
    }
    // An unknown instance enters the cache by a notice only while it is pending, hence the finish
    // time 0. It goes to the front, whereas a merge appends.
    if (instance.status() != INSTANCE_PENDING) return;
    instances_.push_front(Instance_Record{instance.instance_id(), instance, 0});
    if (is_realtime_with_folder(instance)) icons_.add(instance.sync_dirs_src(0));
}

void Instance_Manager::update_state(const NotifyInstanceState& notice)
{
    if (!loaded_) return;
    std::lock_guard lock(mutex_);
    for (auto& record : instances_) {
        if (record.id != notice.instance_id()) continue;
        auto& inst = record.instance;
        // Only the progress figures are taken over; status and finish time stay as they were.
        inst.set_instance_progress(notice.instance_progress());
        inst.set_start_time(notice.start_time());
        inst.set_transfer_speed(notice.transfer_speed());
        inst.set_transfer_time(notice.transfer_time());
        inst.set_remain_time(notice.remain_time());
        return;
    }
}

void Instance_Manager::update_status(std::int64_t id, InstanceStatus status)
{
    if (!loaded_) return;
    std::lock_guard lock(mutex_);
    for (auto& record : instances_) {
        // A record that already has the status is passed over, so a repeated INSTANCE_FINISH does
        // not move its finish time.
        if (record.id != id || record.instance.status() == status) continue;
        LOGD << "update_status, id=" << id << ", status=" << InstanceStatus_Name(status);
        record.instance.set_status(status);
        if (status == INSTANCE_FINISH) record.finish_time = now_seconds();
        return;
    }
}

// An empty name list selects every record. {"FAIL"} selects instances in INSTANCE_ERROR and those
// with failed files in their database; once "REALTIME" is among the names, the monitor_fs flag
// takes the place of the database question. When nothing is loaded the result is false and `out`
// keeps its content.
bool Instance_Manager::get_instance_list(const std::vector<std::string>& names, std::vector<Instance_Record>& out)
{
    if (!loaded_) return false;
    bool realtime = false;
    std::set<int> instance_statuses;
    std::set<File_Status> file_statuses;
    for (const auto& name : names) {
        const auto selection = selection_of(name);
        if (!selection) {
            realtime = true;
            continue;
        }
        instance_statuses.insert(selection->instance);
        file_statuses.insert(selection->file);
    }

    out.clear();
    std::lock_guard lock(mutex_);
    for (const auto& record : instances_) {
        const auto& inst = record.instance;
        const bool include = names.empty() || instance_statuses.count(inst.status()) != 0 ||
                             (realtime ? inst.monitor_fs()
                                       : file_db_.has(static_cast<std::int32_t>(inst.instance_id()), file_statuses));
        if (!include) continue;
        out.push_back(record);
        // With exactly one status asked for, the copy is shown under that status, even when only
        // its files matched: a running instance with a failed file appears under "FAIL" as
        // INSTANCE_ERROR. The cached record is not changed.
        if (instance_statuses.size() == 1)
            out.back().instance.set_status(static_cast<InstanceStatus>(*instance_statuses.begin()));
    }
    return true;
}

std::vector<Realtime_Folder> Instance_Manager::realtime_folders(const std::string& host)
{
    // Also while a reload runs: the records it updates stay cached meanwhile.
    std::vector<Realtime_Folder> out;
    std::lock_guard lock(mutex_);
    for (const auto& record : instances_) {
        const auto& inst = record.instance;
        if (!record.deleted && is_realtime_with_folder(inst) && inst.client_dst() == host)
            out.push_back({record.id, inst.sync_dirs_src(0)});
    }
    return out;
}

// Does not ask for loaded_, so an answer that arrives during a reload counts too. The mark
// outlives a merge, which replaces only the instance and its finish time.
void Instance_Manager::deletion_answered(std::int64_t id)
{
    std::lock_guard lock(mutex_);
    for (auto& record : instances_)
        if (record.id == id) record.deleted = true;
}

void Instance_Manager::clear()
{
    if (!loaded_) return;
    loaded_ = false;
    std::lock_guard lock(mutex_);
    instances_.clear();
}

void Instance_Manager::merge_instances(const google::protobuf::RepeatedPtrField<MigrateInstance>& instances)
{
    // Read once, so that all finish times of one list are reckoned from the same moment.
    const std::int64_t now = now_seconds();
    std::lock_guard lock(mutex_);
    std::unordered_map<std::int64_t, std::size_t> index;
    // emplace keeps the first index of an id, the same record the notice methods find by their
    // search from the front. The positions stay right during the loop because new records are only
    // appended.
    for (std::size_t i = 0; i < instances_.size(); ++i) index.emplace(instances_[i].id, i);
    const std::size_t known = instances_.size();
    for (const auto& instance : instances) {
        const std::int64_t finish = finish_time_of(instance, now);
        auto it = index.find(instance.instance_id());
        if (it != index.end() && it->second < known) {
            instances_[it->second].instance.CopyFrom(instance);
            instances_[it->second].finish_time = finish;
            continue;
        }
        instances_.push_back(Instance_Record{instance.instance_id(), instance, finish});
        if (is_realtime_with_folder(instance)) icons_.add(instance.sync_dirs_src(0));
    }
}

std::set<std::int64_t> Instance_Manager::cached_ids()
{
    std::lock_guard lock(mutex_);
    std::set<std::int64_t> ids;
    for (const auto& record : instances_) ids.insert(record.id);
    return ids;
}

void Instance_Manager::remove_records(const std::set<std::int64_t>& ids)
{
    std::lock_guard lock(mutex_);
    for (auto it = instances_.begin(); it != instances_.end();) {
        if (ids.count(it->id) == 0) {
            ++it;
            continue;
        }
        // Gives back the registration made when the record was added; the icon file goes once no
        // other record uses the folder.
        if (is_realtime_with_folder(it->instance)) icons_.remove(it->instance.sync_dirs_src(0));
        // Erasing from a deque invalidates its iterators, so the loop must go on from the returned
        // one.
        it = instances_.erase(it);
    }
}
