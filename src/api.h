// The front-end API: the front-end link's threads, the dispatch of the front-end's requests and one
// handler per request (namespace api).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "blocking_queue.h"

// Dispatches one parsed front-end request by its "funcName" (the websocket thread's receive path).
void electron_js_api_request(const nlohmann::json& request);

namespace api {

// The front-end "register" request was handled and no "exit" came since.
extern std::atomic<bool> frontend_registered;
// Texts waiting to be written to the front-end websocket.
Blocking_Queue<std::string>& ws_send_queue();

// Queues the notice {"funcname":"networkCheck","retcode":code}.
void notify_network_check(std::string code);

// Thread body: every 10 s, while the front-end is registered, queues the networkCheck notice.
void network_check_thread();
// Thread body: one websocket session with the front-end at a time, 2 s between sessions.
void websocket_thread(std::string host, std::int32_t port);
// One websocket session with the front-end; returns when it ends.
void websocket_thread_i(const std::string& host, std::int32_t port);

// Test hook: the network-check and reconnect waits (10 s and 2 s by default).
void set_waits_for_test(std::chrono::milliseconds network_check, std::chrono::milliseconds reconnect);

// The range of job worker counts that "setMaxRunningJobs" accepts.
constexpr std::int32_t MIN_RUNNING_JOBS = 1;
constexpr std::int32_t MAX_RUNNING_JOBS = 64;

// The deepest nesting of arrays and objects a request may have; a deeper one is refused before
// anything walks it.
constexpr int MAX_REQUEST_DEPTH = 64;

// The largest request text the link reassembles from fragments; a longer one gets an error reply.
constexpr std::size_t MAX_REQUEST_BYTES = 4 * 1024 * 1024;

// The request handlers, one per "funcName"; each answers through response_return(_param) or
// hands the request to the manager link.
void register_(const nlohmann::json& request);
void get_src_hostname(const nlohmann::json& request);
void get_dst_hostname(const nlohmann::json& request);
void get_instance_list(const nlohmann::json& request);
void get_src_dir(const nlohmann::json& request);
void get_dst_dir(const nlohmann::json& request);
void create_sync(const nlohmann::json& request);
void stop_sync(const nlohmann::json& request);
void delete_instance(const nlohmann::json& request);
void start_sync(const nlohmann::json& request);
void exit_process(const nlohmann::json& request);
void mkdir(const nlohmann::json& request);
void delete_path(const nlohmann::json& request);
void rename(const nlohmann::json& request);
void batch_operation(const nlohmann::json& request);
void update_cloud_desktop(const nlohmann::json& request);
void upload_log(const nlohmann::json& request);
void get_error_files(const nlohmann::json& request);
void set_max_running_jobs(const nlohmann::json& request);
void get_max_running_jobs(const nlohmann::json& request);
void get_home_dir(const nlohmann::json& request);
void settings(const nlohmann::json& request);
void get_instance_files(const nlohmann::json& request);
void get_instance_file(const nlohmann::json& request);
void check_private_line(const nlohmann::json& request);

// The link-state gate: true when the manager link is up; otherwise answers "0100" to `id`.
bool link_gate(const std::string& id);

// The instance's own local folder (its first source folder; for a pull the folder the pull writes
// into), empty when the instance is not known.
std::string instance_local_folder(std::int32_t instance_id);
// True when what rm_rf would remove for `path` (its parents' links resolved, a final link not
// followed) is `folder` or lies inside it, the folder taken as named or with every link resolved,
// and the guarded delete does not refuse it. Both paths must be absolute.
bool deletable_inside(const std::string& path, const std::string& folder);

}  // namespace api
