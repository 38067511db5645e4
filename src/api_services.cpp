/*
 * Binds each entry of the service table to the singleton or function that does the work. Handlers
 * fetch the table through services() at each use, so a replacement takes effect from the next call
 * on.
 */
#include "api_services.h"

#include "instance_manager.h"
#include "job_manager.h"
#include "manager_session.h"
#include "message_dispatcher.h"
#include "private_line_checker.h"
#include "realtime_worker.h"

namespace api {
namespace {

Services& table() {
  // Built on first use and deliberately never deleted, so threads still running at process exit do
  // not meet a destroyed table.
  static auto* s = new Services(default_services());
  return *s;
}

}  // namespace

Services& services() { return table(); }

// The lambdas look up their singleton when called, so building the table does not itself create
// any layer.
Services default_services() {
  Services s;
  s.register_user = [](const std::string& user, const std::set<std::string>& desks) { return Register(user, desks); };
  s.unregister_user = [] { return Unregister(); };
  s.refresh_instances = [](const std::set<std::string>& desks) { return Instance_Manager::instance().refresh(desks); };
  s.add_job = [](const New_Job& j) {
    Job_Params p;
    p.id = j.instance_id;
    p.src = j.src_dir;
    p.dst = j.dst_dir;
    p.name = j.name;
    // Only PULL stays a pull; every other mode value becomes PUSH.
    p.mode = j.mode == PULL ? PULL : PUSH;
    p.monitor_fs = j.monitor_fs;
    p.follow_delete = j.follow_delete;
    return Job_Manager::instance().add(p);
  };
  s.start_job = [](std::int32_t id) { return Job_Manager::instance().start(id); };
  // stop() is overloaded on its second argument: the bool here selects the whole job, the 64-bit
  // file id in stop_file a single file. Changing either type could select the other overload.
  s.stop_job = [](std::int32_t id, bool deleting) { return Job_Manager::instance().stop(id, deleting); };
  s.start_file = [](std::int32_t id, std::int64_t file_id) { return Job_Manager::instance().start(id, file_id); };
  s.stop_file = [](std::int32_t id, std::int64_t file_id) { return Job_Manager::instance().stop(id, file_id); };
  s.realtime_count = [] { return Job_Manager::instance().get_realtime_count(); };
  s.get_max_running_jobs = [] { return Job_Manager::instance().get_max_running_jobs(); };
  s.set_max_running_jobs = [](int n) { return Job_Manager::instance().set_max_running_jobs(n); };
  s.check_private_line = [](const std::string& id, const std::string& line, int timeout_s) {
    return Private_Line_Checker::instance().post_work(id, line, timeout_s);
  };
  s.send = [](std::shared_ptr<Message_Maker> maker, std::shared_ptr<Message_Handler> handler) {
    Message_Dispatcher::instance().send(std::move(maker), std::move(handler));
  };
  return s;
}

// Assigns in place without a lock, so references from services() stay valid, but no other thread
// may be using the table meanwhile.
void set_services_for_test(Services s) { table() = std::move(s); }

}  // namespace api
