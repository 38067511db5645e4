/*
 * Turns the manager's answers into replies for the front end. Each handle first tests the answer
 * with is_valid and replies "0001" when that fails. The handlers that create, start or stop an
 * instance then act on the local job through api::services(), and "0000" needs both steps to
 * succeed. The listing handlers copy the answer into a JSON object for response_return_param.
 * Removing a folder and refreshing instances go through start_detached, so the reply does not wait
 * for them.
 */
#include "response_handlers.h"

#include <nlohmann/json.hpp>

#include "api.h"
#include "api_services.h"
#include "error_manager.h"
#include "file_sync.h"
#include "frontend_reply.h"
#include "global_config.h"
#include "instance_manager.h"
#include "manager_socket.h"
#include "message_maker.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "process_exit.h"

namespace {

// The path is converted up front and the lambda holds its own copy, since the caller's string
// belongs to a handler that may be gone before rm_rf runs.
void remove_in_background(const std::string& path) {
  LOGW << "Begin to deleting: " << orvik::quoted(path);
  std::u16string wide = orvik::utf8_to_utf16(path);
  start_detached([wide] { rm_rf(wide); });
}

}  // namespace

void Batch_Operate_Response_Handler::handle(const Message& response) {
  reply(is_valid(response, error_text()) ? "0000" : "0001");
}

void Create_Instance_Response_Handler::handle(const Message& response) {
  // A creation that fails frees its folder before it is answered.
  const auto fail = [this](const std::string& code) {
    claim_.reset();
    reply(code);
  };
  if (!is_valid(response, error_text())) {
    fail("0001");
    return;
  }
  // A protobuf getter for an unset message returns its default instance, so without this test the
  // code would go on with a default id the manager never gave.
  if (!response.response().has_create_instance()) {
    fail("0001");
    LOGE << "Invalid response, create_instance not exist";
    return;
  }
  const std::int32_t id = response.response().create_instance().instance_id();
  auto& s = api::services();
  // The new job is not added yet, hence >=: with a limit of 3, a third job passes at a count of 2
  // and a fourth is refused at 3.
  if (realtime_ && s.realtime_count() >= Global_Config::instance().get_max_realtime_jobs()) {
    // The manager has already made the instance, so it must be deleted there too. The empty path
    // keeps the user's source folder on disk; the front end hears of the limit from fail below.
    s.send(std::make_shared<Delete_Instance_Request_Maker>(id),
           std::make_shared<Delete_Instance_Response_Handler>(std::string(), id, std::string()));
    fail(get_errmsg(frontend_error::realtime_limit));
    return;
  }
  api::New_Job job;
  job.instance_id = id;
  job.src_dir = src_dir_;
  job.dst_dir = dst_dir_;
  job.name = name_;
  job.mode = mode_;
  job.monitor_fs = realtime_;
  job.follow_delete = follow_delete_;
  if (!s.add_job(job)) {
    fail("0001");
    return;
  }
  // Its worker is there (started or not): the folder is the instance's now.
  if (claim_) claim_->keep(id);
  // From here a failure no longer frees the folder: the job stays added when it does not start, so
  // "0001" goes out through reply and not through fail.
  reply(s.start_job(id) ? "0000" : "0001");
}

void Create_Instance_Response_Handler::on_error(error_type kind) {
  claim_.reset();
  Message_Response_Handler::on_error(kind);
}

void Delete_Instance_Response_Handler::handle(const Message& response) {
  if (!is_valid(response, error_text())) {
    reply("0001");
    return;
  }
  // The manager has deleted the instance: its folder goes whatever the stop gave (a stop is refused
  // only while every job is already stopped), and is free for a real-time instance at once.
  api::services().stop_job(instance_id_, true);
  Instance_Manager::instance().deletion_answered(instance_id_);
  // Comes after stop_job, so the job is told to stop before its files go. The "0000" below tells
  // that the instance is deleted, not that the removal has finished.
  if (!path_.empty()) remove_in_background(path_);
  reply("0000");
}

void Start_Instance_Response_Handler::handle(const Message& response) {
  if (!is_valid(response, error_text())) {
    reply("0001");
    return;
  }
  reply(api::services().start_job(instance_id_) ? "0000" : "0001");
}

void Stop_Instance_Response_Handler::handle(const Message& response) {
  if (!is_valid(response, error_text())) {
    reply("0001");
    return;
  }
  reply(api::services().stop_job(instance_id_, false) ? "0000" : "0001");
}

void Update_Cloud_Desks_Response_Handler::handle(const Message& response) {
  if (!is_valid(response, error_text())) {
    reply("0001");
    return;
  }
  merge_cloud_desks(hosts_);
  // The lambda needs a local copy: naming hosts_ in it would capture this, and the handler may be
  // destroyed before the refresh runs.
  std::set<std::string> hosts = hosts_;
  start_detached([hosts] { api::services().refresh_instances(hosts); });
  reply("0000");
}

void Get_Clients_Response_Handler::handle(const Message& response) {
  if (!is_valid(response, error_text())) {
    reply("0001");
    return;
  }
  // An answer without a client list still counts as success, sent without parameters; a list that
  // is present but empty gives a null "hostname" instead.
  if (!response.response().has_clients()) {
    reply("0000");
    return;
  }
  LOGV << "Receive clients: ";
  nlohmann::json params = nlohmann::json::object();
  for (const auto& c : response.response().clients().clients()) {
    LOGV << "   hostname: " << orvik::utf8_to_local(c.host_name()) << ", MAC Address: " << c.mac_address();
    // Indexing a missing key makes a null, which push_back turns into an array: hosts a and b give
    // {"hostname":["a","b"]}.
    params["hostname"].push_back(c.host_name());
  }
  if (!params.contains("hostname")) params["hostname"] = nullptr;
  if (!request_id().empty()) response_return_param("0000", request_id(), params);
}

void Get_Dir_Response_Handler::handle(const Message& response) {
  if (!is_valid(response, error_text())) {
    reply("0001");
    return;
  }
  if (!response.response().has_new_send_dir_response()) {
    reply("0001");
    LOGW << "receive message without new send dir response, seq=" << orvik::utf8_to_local(response.sequence())
         << ", type=" << MSG_TYPE_Name(response.msg_type())
         << ", error=" << orvik::utf8_to_local(response.response().error_describe());
    return;
  }
  nlohmann::json params = nlohmann::json::object();
  for (const auto& d : response.response().new_send_dir_response().dir()) {
    params["dirList"].push_back(nlohmann::json{{"path", d.name()},
                                               {"type", d.type()},
                                               {"modifytime", d.modifytime()},
                                               {"space", d.space()},
                                               {"freeSpace", d.freespace()},
                                               {"filesystemName", d.filesystemname()}});
  }
  if (!params.contains("dirList")) params["dirList"] = nullptr;
  if (!request_id().empty()) response_return_param("0000", request_id(), params);
}

void Get_Error_Files_Response_Handler::handle(const Message& response) {
  if (!is_valid(response, error_text())) {
    reply("0001");
    return;
  }
  if (!response.response().has_get_error_files()) {
    reply("0001");
    LOGE << "Invalid response, get_error_files not exist";
    return;
  }
  const auto& ef = response.response().get_error_files();
  LOGV << "Receive error files: ";
  nlohmann::json params = nlohmann::json::object();
  for (const auto& f : ef.file()) {
    LOGV << "   files: " << f;
    params["errorFiles"].push_back(f);
  }
  if (!params.contains("errorFiles")) params["errorFiles"] = nullptr;
  // Not tested for presence: an unset paginator reads as protobuf defaults, so the reply holds
  // these keys in either case.
  const auto& p = ef.paginator();
  params["paginator"] = nlohmann::json{{"page", p.page()},
                                       {"items", p.items()},
                                       {"itemsPerPage", p.itemsperpage()},
                                       {"length", p.length()},
                                       {"beginIndex", p.beginindex()},
                                       {"endIndex", p.endindex()},
                                       {"pages", p.pages()},
                                       {"previousPage", p.previouspage()},
                                       {"nextPage", p.nextpage()},
                                       {"firstPage", p.firstpage()},
                                       {"lastPage", p.lastpage()}};
  if (!request_id().empty()) response_return_param("0000", request_id(), params);
}
