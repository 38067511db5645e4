// The request dispatch and the requests that concern the client itself.
#include "api.h"

#include <filesystem>

#include "api_read.h"
#include "api_services.h"
#include "exclude_filter.h"
#include "file_sync.h"
#include "frontend_reply.h"
#include "global_config.h"
#include "icon_manager.h"
#include "instance_manager.h"
#include "manager_socket.h"
#include "net_probe.h"
#include "process_exit.h"
#include "orvik/log.h"
#include "path_utils.h"
#include "orvik/text.h"

namespace api {
namespace {

constexpr int PRIVATE_LINE_PORT_A = 8026;
constexpr int PRIVATE_LINE_PORT_B = 8027;

}  // namespace

// Raised at the end of register_ and lowered by exit_process.
std::atomic<bool> frontend_registered{false};

// The queue is created on first use and never deleted, so a thread that still uses it while static
// objects are destroyed at exit finds it alive.
Blocking_Queue<std::string>& ws_send_queue() {
  static auto* q = new Blocking_Queue<std::string>();
  return *q;
}

// On false the "0100" answer has already been given, so the caller must return without answering
// again.
bool link_gate(const std::string& id) {
  if (manager_link_status() == "0000") return true;
  response_return("0100", id);
  return false;
}

// ---- the requests that concern the client itself ----

void register_(const nlohmann::json& request) {
  ICON_Manager::instance().init();
  std::string id = read::id(request);
  const auto& params = read::params(request);
  std::string username = read::text(params, "username");
  const auto& list = read::at(params, "serverList");
  if (!list.is_array()) {
    LOGE << "Invalid request, no serverList";
    return;
  }
  std::set<std::string> desks;
  // A set, so a server listed twice counts once.
  for (const auto& server : list) desks.insert(read::text(server, "serverName"));

  auto& config = Global_Config::instance();
  config.set_follow_delete(read::opt_bool(params, "followDelete", false));
  std::string private_line = read::opt_text(params, "privateLine", "");
  // When the private line is switched off or no text came, the addresses set earlier stay as they
  // are.
  if (config.get_use_private_line() != 0 && !private_line.empty()) {
    std::vector<Manager_Address> addresses;
    for (const auto& ip : get_ips(private_line)) {
      // Each IP is entered once per port, so two IPs give four addresses. The inner and outer
      // fields get the same values.
      for (int port : {PRIVATE_LINE_PORT_A, PRIVATE_LINE_PORT_B}) {
        Manager_Address a;
        a.inner_host = ip;
        a.inner_port = port;
        a.host = ip;
        a.port = port;
        addresses.push_back(a);
      }
    }
    config.set_private_line_addresses(addresses);
  }

  std::string retcode = services().register_user(username, desks);
  // The instances are refreshed only after a successful registration; a failed refresh turns the
  // success into "0001".
  if (retcode == "0000" && !services().refresh_instances(desks)) retcode = "0001";
  // Stored before the answer goes out, and whatever the return code is.
  frontend_registered.store(true);
  response_return(retcode, id);
}

void exit_process(const nlohmann::json& request) {
  std::string id = read::id(request);
  std::int32_t ret = read::int32(read::params(request), "return");
  std::string retcode = services().unregister_user();
  frontend_registered.store(false);
  response_return(retcode, id);
  // Only 0 ends the program; any other value unregisters the user and leaves the client running.
  // The exit is requested after the answer has been handed over.
  if (ret == 0) {
    request_exit();
    LOGI << "Exit program";
  }
}

void get_src_hostname(const nlohmann::json& request) {
  std::string id = read::id(request);
  response_return_param("0000", id, nlohmann::json{{"hostname", Global_Config::instance().get_host_name()}});
}

void get_src_dir(const nlohmann::json& request) {
  std::string id = read::id(request);
  const auto& params = read::params(request);
  std::string path = read::text(params, "path");
  bool show_hidden = read::opt_bool(params, "showHidden", true);
  nlohmann::json out = nlohmann::json::object();
  for (const auto& e : list_dir(path, show_hidden)) {
    // The first push_back turns the null that operator[] creates into an array.
    out["dirList"].push_back(nlohmann::json{{"path", orvik::utf16_to_utf8(e.path)},
                                            {"type", e.type},
                                            {"modifytime", e.modifytime},
                                            {"space", e.space}});
  }
  // An empty listing never reaches the push_back above, so the key is added here as null and the
  // answer has "dirList" in every case.
  if (!out.contains("dirList")) out["dirList"] = nullptr;
  response_return_param("0000", id, out);
}

void get_home_dir(const nlohmann::json& request) {
  std::string id = read::id(request);
  response_return_param("0000", id, nlohmann::json{{"home", get_user_home_dir()}});
}

void get_max_running_jobs(const nlohmann::json& request) {
  std::string id = read::id(request);
  response_return_param("0000", id, nlohmann::json{{"maxRunningJobs", services().get_max_running_jobs()}});
}

void set_max_running_jobs(const nlohmann::json& request) {
  std::string id = read::id(request);
  if (!link_gate(id)) return;
  const auto& params = read::params(request);
  // The whole number is checked: a large one is not cut to its low 32 bits first.
  const std::int64_t n = read::at(params, "maxRunningJobs").is_boolean() ? read::int32(params, "maxRunningJobs")
                                                                          : read::int64(params, "maxRunningJobs");
  // Every worker is a thread: a count outside the sane range changes nothing.
  if (n < MIN_RUNNING_JOBS || n > MAX_RUNNING_JOBS) {
    // Answered here, before the service is called, so the current limit stays in force.
    LOGE << "Invalid request, maxRunningJobs=" << n << " is outside " << MIN_RUNNING_JOBS << ".." << MAX_RUNNING_JOBS;
    response_return("0001", id);
    return;
  }
  // The range check above has already bounded n, so the cast to int keeps its value.
  response_return(services().set_max_running_jobs(static_cast<int>(n)) ? "0000" : "0001", id);
}

void settings(const nlohmann::json& request) {
  std::string id = read::id(request);
  if (!link_gate(id)) return;
  // The same setting that register_ writes, but here it changes only while the manager link is up;
  // register_ has no such gate.
  Global_Config::instance().set_follow_delete(read::boolean(read::params(request), "followDelete"));
  response_return("0000", id);
}

void check_private_line(const nlohmann::json& request) {
  std::string id = read::id(request);
  const auto& params = read::params(request);
  std::string line = read::text(params, "privateLine");
  int timeout = 5;
  // Only an upper limit: 90 becomes 60, while 10 stays 10 and smaller values pass as sent. Without
  // the field the 5 above holds.
  if (params.is_object() && params.contains("timeout")) timeout = std::min<std::int32_t>(read::int32(params, "timeout"), 60);
  services().check_private_line(id, line, timeout);  // the checker answers, refused work included
}

// ---- the guard of local deletes ----

std::string instance_local_folder(std::int32_t instance_id) {
  // Finds the local folder of one instance. An unreadable list, an unknown id, an instance without
  // a source folder or a pull without a usable root all give an empty string, and deletable_inside
  // refuses an empty folder, so none of these cases can permit a delete.
  std::vector<Instance_Record> all;
  if (!Instance_Manager::instance().get_instance_list({}, all)) return {};
  for (const auto& r : all) {
    if (r.id != instance_id) continue;
    const MigrateInstance& in = r.instance;
    if (in.sync_dirs_src_size() == 0) return {};
    // Outside PULL the first source folder is the local one. For a pull the local root is worked
    // out from the source and destination together.
    if (in.mode() != PULL) return in.sync_dirs_src(0);
    // A pull writes into its local folder as the reverse transfer does.
    std::string root;
    if (in.sync_dirs_dst_size() == 0 || !pull_local_root(in.sync_dirs_src(0), in.sync_dirs_dst(0), root)) return {};
    return root;
  }
  return {};
}

// Says whether a local path may be deleted on behalf of a synced folder. The path must lie at or
// below the folder in one of its two forms, and must not be denied by is_denied_path. Any doubt on
// the way gives false.
bool deletable_inside(const std::string& path, const std::string& folder) {
  namespace fs = std::filesystem;
  if (path.empty() || folder.empty()) return false;
  // A relative path would depend on the current directory of the process, so both must be
  // absolute.
  if (!fs::path(path).is_absolute() || !fs::path(folder).is_absolute()) return false;
  // Judged is what the removal acts on: a final link is removed itself, never followed.
  const std::string target = rm_rf_target(orvik::utf8_to_utf16(path));
  // The folder as it is named, and as the instance syncs it (every link resolved).
  const std::string named = rm_rf_target(orvik::utf8_to_utf16(folder));
  std::error_code ec;
  // Resolves the part of the path that exists and keeps the rest as written, so a folder that is
  // missing by now does not fail for that alone.
  const fs::path real = fs::weakly_canonical(named, ec);
  if (ec) return false;
  // Whole components are compared.
  auto inside = [&target](const fs::path& f) {
    const fs::path t(target);
    auto ti = t.begin();
    // Walks both paths side by side: for the folder /home/u/sync, /home/u/sync/a passes and
    // /home/u/sync2 does not, though the texts share a beginning. The folder itself passes too,
    // since the loop ends without a difference.
    for (auto fi = f.begin(); fi != f.end(); ++fi, ++ti) {
      // The end test must come first: a target shorter than the folder, such as /home/u, runs out
      // of components and must not be dereferenced.
      if (ti == t.end() || *ti != *fi) return false;
    }
    return true;
  };
  // One form is enough: if the folder is a link to /data/sync, a target below /data/sync matches
  // only the resolved form.
  if (!inside(fs::path(named)) && !inside(real)) return false;
  // Applied last, so lying inside the folder does not lift a denial.
  return !is_denied_path(orvik::utf8_to_utf16(target));
}

}  // namespace api

// ---- dispatch ----

void electron_js_api_request(const nlohmann::json& request) {
  // This is the value the JSON parser gives for unparsable text when its exceptions are off; it
  // has no fields to read.
  if (request.is_discarded()) {
    LOGW << "Invalid json";
    return;
  }
  using Handler = void (*)(const nlohmann::json&);
  // Maps a request's "funcName" to its handler and is built once, on the first call. A new request
  // needs an entry here to be reached. Names are compared exactly, and the first match ends the
  // search.
  static const std::pair<const char*, Handler> table[] = {
      {"register", api::register_},
      {"getHostnameSrc", api::get_src_hostname},
      {"getHostnameDst", api::get_dst_hostname},
      {"getInstanceList", api::get_instance_list},
      {"getSrcDir", api::get_src_dir},
      {"getDstDir", api::get_dst_dir},
      {"createSync", api::create_sync},
      {"stopSync", api::stop_sync},
      {"deleteInstance", api::delete_instance},
      {"startSync", api::start_sync},
      {"exit", api::exit_process},
      {"mkDir", api::mkdir},
      {"deletePath", api::delete_path},
      {"rename", api::rename},
      {"batchOperation", api::batch_operation},
      {"updateCloudDesktop", api::update_cloud_desktop},
      {"uploadLog", api::upload_log},
      {"getErrorFiles", api::get_error_files},
      {"setMaxRunningJobs", api::set_max_running_jobs},
      {"getMaxRunningJobs", api::get_max_running_jobs},
      {"getHomeDir", api::get_home_dir},
      {"settings", api::settings},
      {"getInstanceFiles", api::get_instance_files},
      {"getInstanceFile", api::get_instance_file},
      {"checkPrivateLine", api::check_private_line},
  };
  // Read outside the try below, so an exception raised here goes up without the request name
  // added.
  std::string name = api::read::text(request, "funcName");
  for (const auto& [n, h] : table) {
    if (name != n) continue;
    try {
      h(request);
    } catch (const nlohmann::json::type_error& e) {
      // The receive path logs it: with the request it was read for.
      std::string text = e.what();
      const auto tag_end = text.find("] ");
      // create puts a "[json.exception.type_error.N] " tag of its own in front, so the old one is
      // cut off first; otherwise the text would carry it twice. The 2 covers the "] " that ends
      // the tag.
      if (text.rfind("[json.exception.", 0) == 0 && tag_end != std::string::npos) text.erase(0, tag_end + 2);
      // Keeps the original id and adds the request: "type must be string, but is null" becomes the
      // same text followed by: of request "rename". Only type errors are reworded; other
      // exceptions leave the handler unchanged.
      throw nlohmann::json::type_error::create(e.id, text + " of request \"" + name + "\"",
                                               static_cast<const nlohmann::json*>(nullptr));
    }
    return;
  }
}
