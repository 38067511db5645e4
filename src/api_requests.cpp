// The front-end requests that the manager answers, and the one-file branches of "stopSync",
// "startSync" and "deleteInstance" that are served locally.
#include <set>
#include <vector>

#include "api.h"
#include "api_read.h"
#include "api_services.h"
#include "error_manager.h"
#include "file_db.h"
#include "file_sync.h"
#include "frontend_forms.h"
#include "frontend_reply.h"
#include "global_config.h"
#include "instance_manager.h"
#include "manager_socket.h"
#include "message_maker.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "own_folders.h"
#include "path_utils.h"
#include "process_exit.h"
#include "realtime_folders.h"
#include "response_handlers.h"

namespace api {
namespace {


// A template so that callers can pass their concrete maker and handler types; the shared pointers
// convert to the base types when the table's function is called.
template <typename Maker, typename Handler>
void send(std::shared_ptr<Maker> maker, std::shared_ptr<Handler> handler) {
  services().send(std::move(maker), std::move(handler));
}

// Sends the creation to the manager once the link is up; the handler answers.
void send_creation(const std::string& id, const std::string& src_dir, const std::string& dst_id,
                   const std::string& dst_dir, int mode, bool realtime, bool follow_delete,
                   std::unique_ptr<Folder_Claim> claim) {
  // When the link is down the gate has already answered, and the claim, owned by this call, is
  // destroyed on return.
  if (!link_gate(id)) return;
  // The name is made once and given to both maker and handler, so the handler works with the same
  // name that was sent to the manager.
  std::string name = make_instance_name();
  send(std::make_shared<Create_Instance_Request_Maker>(dst_id, src_dir, dst_dir, name, mode, realtime, follow_delete),
       std::make_shared<Create_Instance_Response_Handler>(id, src_dir, dst_id, dst_dir, name, mode, realtime,
                                                          follow_delete, std::move(claim)));
}

// The rest of a real-time creation, on a thread of its own: its folder is taken from its check until
// the manager's answer, and stays taken for the instance made.
void create_realtime(const std::string& id, const std::string& src_dir, const std::string& dst_id,
                     const std::string& dst_dir, bool follow_delete, Claim_Turn& turn) {
  std::unique_ptr<Folder_Claim> claim;
  // Zero means the folder was claimed; another value is an error code that get_errmsg turns into
  // the answer below.
  int failure = Realtime_Folders::instance().claim(turn, src_dir, dst_id, claim);
  // The limit is tested only after a successful claim, so a folder problem is reported in
  // preference to it. With a maximum of 3, a count of 3 already refuses. The claim is a local here
  // and goes away with the refusal.
  if (failure == 0 && services().realtime_count() >= Global_Config::instance().get_max_realtime_jobs())
    failure = frontend_error::realtime_limit;
  if (failure != 0) {
    response_return(get_errmsg(failure, src_dir.c_str()), id);
    return;
  }
  // Mode 0 is fixed because create_sync turns away real-time pulls. Ownership of the claim moves
  // on to the response handler.
  send_creation(id, src_dir, dst_id, dst_dir, 0, true, follow_delete, std::move(claim));
}

}  // namespace

void get_dst_hostname(const nlohmann::json& request) {
  std::string id = read::id(request);
  if (!link_gate(id)) return;
  send(std::make_shared<Generic_Request_Maker<5>>("", ""), std::make_shared<Get_Clients_Response_Handler>(id));
}

void get_dst_dir(const nlohmann::json& request) {
  std::string id = read::id(request);
  const auto& params = read::params(request);
  // Required keys are read ahead of the gate, so a malformed request throws whether or not the
  // link is up.
  std::string path = read::text(params, "path");
  std::string host = read::text(params, "hostId");
  if (!link_gate(id)) return;
  bool show_hidden = read::opt_bool(params, "showHidden", true);
  send(std::make_shared<Spec_Request_Maker<GetDirReqMaker, 38>>(host, path, show_hidden),
       std::make_shared<Get_Dir_Response_Handler>(id));
}

// A creation takes one of two ways to send_creation: a real-time one through a claim on its own
// thread, a plain one directly from here. Both end in the link gate there, which is why this
// function has none.
void create_sync(const nlohmann::json& request) {
  std::string id = read::id(request);
  const auto& params = read::params(request);
  std::string dst_id = read::text(params, "dstId");
  std::string src_dir = read::text(params, "srcDir");
  std::string dst_dir = read::text(params, "dstDir");
  const int mode = read::opt_bool(params, "pullMode", false) ? 1 : 0;
  const bool realtime = read::opt_bool(params, "realtime", false);
  const bool follow_delete = read::opt_bool(params, "followDelete", false);

  if (realtime) {
    // Refused before a turn is taken or a thread started, so nothing has to be undone.
    if (mode == 1) {
      response_return(get_errmsg(frontend_error::realtime_pull), id);
      return;
    }
    // The folder is looked at on a thread of its own: a file system that does not answer holds this
    // request alone, never the requests after it, which go on as they come.
    std::shared_ptr<Claim_Turn> turn = Realtime_Folders::instance().take_turn();
    try {
      // Everything is captured by value since this function returns while the thread may still be
      // running; the shared pointer keeps the turn alive until then.
      start_detached([id, src_dir, dst_id, dst_dir, follow_delete, turn] {
        create_realtime(id, src_dir, dst_id, dst_dir, follow_delete, *turn);
      });
    } catch (const std::exception& e) {
      LOGE << "Failed to start the check of the real-time folder " << orvik::quoted(src_dir) << ", e=" << e.what();
      // The thread that would have answered never started, so the answer has to come from here.
      response_return("0001", id);
    }
    return;
  }
  // A pull never writes into the program's own folders.
  std::string pull_root;
  // pull_local_root fills pull_root, so it must run before holds() looks at it; for a push neither
  // is called.
  if (mode == 1 && pull_local_root(src_dir, dst_dir, pull_root) && Own_Folders::of_this_program().holds(pull_root)) {
    LOGE << "Refused to pull into the program's own folders: " << orvik::quoted(pull_root);
    response_return("0001", id);
    return;
  }
  // Only real-time creations hold a folder, so the claim is null here.
  send_creation(id, src_dir, dst_id, dst_dir, mode, false, follow_delete, nullptr);
}

// One request covers two cases: a whole instance goes to the manager and its response handler
// answers later, a single file is stopped locally and answered at once.
void stop_sync(const nlohmann::json& request) {
  std::string id = read::id(request);
  const auto& params = read::params(request);
  std::int32_t instance_id = read::int32(params, "instanceId");
  std::int64_t file_id = read::opt_int64(params, "fileId", -1);
  if (!link_gate(id)) return;
  // An absent fileId reads as -1, so it means the whole instance, as 0 does; a fileId of 7 goes to
  // stop_file below.
  if (file_id <= 0) {
    send(std::make_shared<Spec_Request_Maker<StopInstReqMaker, 18>>(instance_id),
         std::make_shared<Stop_Instance_Response_Handler>(id, instance_id));
    return;
  }
  response_return(services().stop_file(instance_id, file_id) ? "0000" : "0001", id);
}

void start_sync(const nlohmann::json& request) {
  std::string id = read::id(request);
  const auto& params = read::params(request);
  std::int32_t instance_id = read::int32(params, "instanceId");
  std::int64_t file_id = read::opt_int64(params, "fileId", -1);
  if (!link_gate(id)) return;
  LOGD << "id: " << id << ", instance_id: " << instance_id << ", file_id: " << file_id;
  // Same split as in stop_sync: no positive fileId starts the instance through the manager, a
  // positive one starts that file locally.
  if (file_id <= 0) {
    send(std::make_shared<Spec_Request_Maker<StartInstReqMaker, 15>>(instance_id),
         std::make_shared<Start_Instance_Response_Handler>(id, instance_id));
    return;
  }
  response_return(services().start_file(instance_id, file_id) ? "0000" : "0001", id);
}

// Handles three cases: a whole instance through the manager, a finished file by dropping its
// record, and an unfinished file by stopping it first. Deleting from disk is optional and happens
// only when "deletePath" is given.
void delete_instance(const nlohmann::json& request) {
  std::string id = read::id(request);
  if (!link_gate(id)) return;
  const auto& params = read::params(request);
  std::int32_t instance_id = read::int32(params, "instanceId");
  std::int64_t file_id = read::opt_int64(params, "fileId", -1);
  std::string delete_path = read::opt_text(params, "deletePath", "");
  if (!delete_path.empty()) {
    LOGW << "request to deleteInstance id: " << instance_id;
    LOGW << "delete_src=true, src_path=" << delete_path;
    LOGW << "request id=" << id;
  }
  LOGD << "id: " << id << ", instance_id: " << instance_id << ", file_id: " << file_id;

  // Only the instance's own folder, or something inside it, may be deleted.
  auto path_refused = [&] {
    // Without a path nothing is to be removed from disk, so there is nothing to refuse.
    if (delete_path.empty()) return false;
    const std::string folder = instance_local_folder(instance_id);
    if (deletable_inside(delete_path, folder)) return false;
    LOGE << "Refused to delete " << orvik::quoted(delete_path) << ": not inside the folder " << orvik::quoted(folder)
         << " of instance " << instance_id;
    // The refusal is answered here; callers must return on true without sending a second reply.
    response_return("0001", id);
    return true;
  };

  if (file_id < 1) {
    // Checked before the request leaves, so a refused path also leaves the instance itself in
    // place. An accepted path travels with the handler, as the manager's answer is still to come.
    if (path_refused()) return;
    send(std::make_shared<Delete_Instance_Request_Maker>(instance_id),
         std::make_shared<Delete_Instance_Response_Handler>(id, instance_id, delete_path));
    return;
  }
  File_Record record;
  if (!File_DB::instance().get_file(instance_id, file_id, record)) {
    response_return("0001", id);
    return;
  }
  // A finished file has no transfer to stop, so its record is all that is removed; "deletePath" is
  // neither checked nor used in this case.
  if (record.status == File_Status::FINISH) {
    File_DB::instance().remove_file(instance_id, file_id);
    response_return("0000", id);
    return;
  }
  // Must come before stop_file: a refused path then leaves the transfer and its record untouched.
  if (path_refused()) return;
  // Stopping comes first and the rest depends on it: if it fails, the record and the data on disk
  // both stay and the answer is "0001".
  bool ok = services().stop_file(instance_id, file_id);
  if (ok) {
    File_DB::instance().remove_file(instance_id, file_id);
    if (!delete_path.empty()) {
      LOGW << "Begin to deleting: " << orvik::quoted(delete_path);
      // The reply reports whether the stop succeeded; the outcome of this removal does not change
      // it.
      rm_rf(orvik::utf8_to_utf16(delete_path));
    }
  }
  response_return(ok ? "0000" : "0001", id);
}

void mkdir(const nlohmann::json& request) {
  std::string id = read::id(request);
  const auto& params = read::params(request);
  std::string dst_id = read::text(params, "dstId");
  std::string path = read::text(params, "path");
  if (!link_gate(id)) return;
  send(std::make_shared<Spec_Request_Maker<MakeDirReqMaker, 52>>(dst_id, path),
       std::make_shared<Message_Response_Handler>(id));
}

// The path belongs to the destination named by "dstId", so it goes out as received, without the
// local folder check that delete_instance makes.
void delete_path(const nlohmann::json& request) {
  std::string id = read::id(request);
  const auto& params = read::params(request);
  std::string dst_id = read::text(params, "dstId");
  std::string path = read::text(params, "path");
  if (!link_gate(id)) return;
  LOGI << "dst_id: " << dst_id << ", path: " << path;
  send(std::make_shared<Spec_Request_Maker<DeletePathReqMaker, 77>>(dst_id, path),
       std::make_shared<Message_Response_Handler>(id));
}

void rename(const nlohmann::json& request) {
  std::string id = read::id(request);
  const auto& params = read::params(request);
  std::string dst_id = read::text(params, "dstId");
  std::string old_path = read::text(params, "oldPath");
  std::string new_path = read::text(params, "newPath");
  if (!link_gate(id)) return;
  send(std::make_shared<Spec_Request_Maker<RenameReqMaker, 78>>(dst_id, old_path, new_path),
       std::make_shared<Message_Response_Handler>(id));
}

void batch_operation(const nlohmann::json& request) {
  std::string id = read::id(request);
  if (!link_gate(id)) return;
  const auto& params = read::params(request);
  std::string type = read::text(params, "type");
  std::vector<std::int32_t> ids;
  // A missing "ids", or one that is not an array, gives an empty list, and the request is still
  // sent.
  if (params.is_object() && params.contains("ids") && params["ids"].is_array()) {
    const auto& list = params["ids"];
    for (std::size_t i = 0; i < list.size(); ++i) {
      // read::int32 looks values up by key, so each element is wrapped in a one-key object.
      // Elements thus follow the same rules as other int32 keys: numbers and booleans pass, the
      // rest throw.
      nlohmann::json holder{{"v", list[i]}};
      ids.push_back(read::int32(holder, "v"));
    }
  }
  static const std::pair<const char*, int> types[] = {
      {"start", START}, {"stop", STOP}, {"delete", DEL}, {"clearFinish", CLEAR_FINISH}, {"clearAll", CLEAR_ALL}};
  // -1 stands for "no match", which works as long as no operation constant is negative.
  int kind = -1;
  for (const auto& [name, value] : types)
    if (type == name) kind = value;
  if (kind < 0) {
    LOGE << "Invalid request, unknown type: " << type;
    response_return("0001", id);
    return;
  }
  LOGD << "type: " << type;
  // The handler gets the same kind and ids as the request, so it can apply the manager's answer
  // without asking what was sent.
  send(std::make_shared<Spec_Request_Maker<BatchOperationMaker, 61>>(kind, ids),
       std::make_shared<Batch_Operate_Response_Handler>(id, kind, ids));
}

void update_cloud_desktop(const nlohmann::json& request) {
  std::string id = read::id(request);
  if (!link_gate(id)) return;
  const auto& params = read::params(request);
  std::string username = read::text(params, "username");
  std::set<std::string> hosts;
  if (params.is_object() && params.contains("cloudDesks")) {
    std::set<std::string> known = get_cloud_desks();
    const auto& desks = params["cloudDesks"];
    if (desks.is_array()) {
      // Keeps only desks not yet known, and skips entries that are not text. With A known, the
      // list ["A", "B", "B", 5] leaves just B, the set dropping the repeat.
      for (const auto& d : desks)
        if (d.is_string() && known.count(d.get<std::string>()) == 0) hosts.insert(d.get<std::string>());
    }
  }
  // Sent even when no new desk was found, since the user name goes with it; the handler receives
  // the same set of new desks.
  send(std::make_shared<Spec_Request_Maker<UpdateCloudDesktopReqMaker, 64>>(username, hosts),
       std::make_shared<Update_Cloud_Desks_Response_Handler>(id, hosts));
}

void upload_log(const nlohmann::json& request) {
  std::string id = read::id(request);
  if (!link_gate(id)) return;
  send(std::make_shared<Generic_Request_Maker<70>>("", ""), std::make_shared<Message_Response_Handler>(id));
}

void get_error_files(const nlohmann::json& request) {
  LOGW << "Deprecated api";
  std::string id = read::id(request);
  if (!link_gate(id)) return;
  const auto& params = read::params(request);
  // The three numbers are required, and are passed on without a range check here.
  std::int32_t instance_id = read::int32(params, "instanceId");
  std::int32_t page = read::int32(params, "pageIndex");
  std::int32_t per_page = read::int32(params, "itemsPerPage");
  send(std::make_shared<Spec_Request_Maker<GetErrorFilesReqMaker, 76>>(instance_id, page, per_page),
       std::make_shared<Get_Error_Files_Response_Handler>(id));
}

}  // namespace api
