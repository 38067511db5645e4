// What the front-end API asks of the job, instance and manager-session layers, in one table so
// the handlers read the same whichever layer serves them, and tests can stand in for a layer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

class Message_Maker;
class Message_Handler;

namespace api {

// The description of a newly created instance for the job layer.
struct New_Job {
  std::int32_t instance_id = 0;
  std::string src_dir;
  std::string dst_dir;
  std::string name;
  int mode = 0;  // MigrateMode
  bool monitor_fs = false;
  bool follow_delete = false;
};

struct Services {
  // Manager session.
  std::function<std::string(const std::string& user, const std::set<std::string>& desks)> register_user;
  std::function<std::string()> unregister_user;
  std::function<bool(const std::set<std::string>& desks)> refresh_instances;
  // Jobs.
  std::function<bool(const New_Job&)> add_job;
  std::function<bool(std::int32_t id)> start_job;
  std::function<bool(std::int32_t id, bool deleting)> stop_job;
  std::function<bool(std::int32_t id, std::int64_t file_id)> start_file;
  std::function<bool(std::int32_t id, std::int64_t file_id)> stop_file;
  std::function<int()> realtime_count;
  std::function<int()> get_max_running_jobs;
  std::function<bool(int)> set_max_running_jobs;
  // Private line check; the checker answers the request itself, also when it refuses the work.
  std::function<bool(const std::string& id, const std::string& line, int timeout_s)> check_private_line;
  // The manager request path.
  std::function<void(std::shared_ptr<Message_Maker>, std::shared_ptr<Message_Handler>)> send;
};

// The table in force (the real layers unless a test replaced it).
Services& services();
// The table that calls the real layers.
Services default_services();
// Test hook: replace the table; default_services() puts the real one back.
void set_services_for_test(Services s);

}  // namespace api
