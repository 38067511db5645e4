// The instance list and an instance's file pages, answered from local state.
#include <algorithm>
#include <set>
#include <vector>

#include "api.h"
#include "api_read.h"
#include "file_db.h"
#include "frontend_forms.h"
#include "frontend_reply.h"
#include "global_config.h"
#include "icon_manager.h"
#include "instance_manager.h"
#include "orvik/log.h"
#include "orvik/text.h"

namespace api {

// The request is answered from two local sources: Instance_Manager supplies the records that match
// the status filter, and File_DB adds the file counts of each. A missing "params" or a "status"
// that is not an array leaves the filter empty, while an element that is not text throws before
// anything is answered.
void get_instance_list(const nlohmann::json& request) {
  std::string id = read::id(request);
  if (!link_gate(id)) return;
  std::vector<std::string> statuses;
  const auto& params = read::at(request, "params");
  if (params.is_object() && params.contains("status") && params["status"].is_array()) {
    for (const auto& s : params["status"]) {
      statuses.push_back(read::element_text(s, "status"));
    }
  }
  std::vector<Instance_Record> records;
  if (!Instance_Manager::instance().get_instance_list(statuses, records)) {
    response_return("0001", id);
    return;
  }
  // Decides whether archived file rows enter the counts: yes with no filter, or when FINISH or
  // REALTIME is among the statuses. A filter of ["REALTIME"] gives true, a filter naming neither
  // gives false.
  const bool include_archived = statuses.empty() ||
                                std::find(statuses.begin(), statuses.end(), "FINISH") != statuses.end() ||
                                std::find(statuses.begin(), statuses.end(), "REALTIME") != statuses.end();
  nlohmann::json out = {{"instanceList", nlohmann::json::array()}};
  for (const auto& r : records) {
    nlohmann::json j = instance_to_json(r.instance);
    j["instanceId"] = r.id;
    j["id"] = r.id;
    const bool finished = r.instance.status() == INSTANCE_FINISH;
    j["finishTime"] = finished && r.finish_time > 0 ? format_time_ago(r.finish_time) : std::string();
    // The size test has to stay ahead of sync_dirs_src(0), so that index 0 is read only when the
    // instance has a source folder.
    j["permitDeletePath"] = finished && r.instance.sync_dirs_src_size() > 0 &&
                            !ICON_Manager::instance().is_under_registered(r.instance.sync_dirs_src(0));
    std::int64_t files = 0, size = 0, done = 0;
    // A failed summary costs this instance its counts, not the caller the list; the reset also
    // discards values written before the failure.
    if (!File_DB::instance().get_summary(static_cast<std::int32_t>(r.id), include_archived, files, size, done))
      files = size = done = 0;
    j["totalFiles"] = files;
    j["totalSize"] = size;
    j["finishFiles"] = done;
    out["instanceList"].push_back(std::move(j));
  }
  response_return_param("0000", id, std::move(out));
}

// The page comes from three database calls in turn: paginator, rows, totals. A failure in one of
// them answers "0001" and no partial page is sent.
void get_instance_files(const nlohmann::json& request) {
  const bool log_it = Global_Config::instance().get_log_instance_files();
  if (log_it) {
    LOGD << "req: " << frontend_dump(request);
  }
  std::string id = read::id(request);
  if (!link_gate(id)) return;
  const auto& params = read::params(request);
  std::int32_t instance_id = read::int32(params, "instanceId");
  std::int64_t page = read::int64(params, "pageIndex");
  std::int64_t per_page = read::int64(params, "itemsPerPage");
  // Pages are numbered from 1, so pageIndex 0 is refused here, before the database is asked.
  if (page < 1 || per_page < 1) {
    LOGW << "Invalid argument: " << frontend_dump(request);
    response_return("0001", id);
    return;
  }
  std::set<File_Status> set;
  if (params.contains("status") && params["status"].is_array()) {
    for (const auto& s : params["status"]) {
      const std::string text = read::element_text(s, "status");
      File_Status st = file_status_from_string(text);
      // Zero marks a text that names no status; it is skipped, whereas an element that is not text
      // throws. If no element is recognised the set stays empty, which reads the same as no
      // filter.
      if (static_cast<int>(st) == 0) {
        LOGW << "Skip unknown st: " << text;
        continue;
      }
      set.insert(st);
    }
  }
  auto& db = File_DB::instance();
  Paginator_Info pager;
  if (!db.get_paginator(instance_id, set, page, per_page, pager)) {
    response_return("0001", id);
    return;
  }
  std::vector<File_Record> rows;
  // beginIndex counts from 1 and list_files takes an offset from 0: a beginIndex of 21 becomes
  // offset 20.
  if (!db.list_files(instance_id, set, per_page, pager.beginIndex - 1, rows)) {
    response_return("0001", id);
    return;
  }
  const bool finished_view = set.empty() || set.count(File_Status::FINISH) > 0;
  std::int64_t files = 0, size = 0, finished = 0;
  if (!db.get_summary(instance_id, finished_view, files, size, finished)) {
    response_return("0001", id);
    return;
  }
  nlohmann::json out = nlohmann::json::object();
  // A view that includes finished files counts the finished ones, archived rows included.
  out["totalFiles"] = finished_view ? finished : files;
  out["finishFiles"] = finished;
  out["files"] = nlohmann::json::array();
  for (const auto& r : rows) out["files"].push_back(file_to_json(r));
  out["paginator"] = paginator_to_json(pager);
  // The dump has to come before the reply, because the reply moves the contents out of `out`.
  if (log_it) {
    LOGD << "resp: id=" << id << ", params=" << orvik::utf8_to_local(frontend_dump(out));
  }
  response_return_param("0000", id, std::move(out));
}

void get_instance_file(const nlohmann::json& request) {
  LOGW << "Deprecated api";
  std::string id = read::id(request);
  if (!link_gate(id)) return;
  const auto& params = read::params(request);
  std::int32_t instance_id = read::int32(params, "instanceId");
  std::int64_t file_id = read::int64(params, "fileId");
  File_Record record;
  // Both ids are required numbers, and a file that cannot be read answers "0001".
  if (!File_DB::instance().get_file(instance_id, file_id, record)) {
    response_return("0001", id);
    return;
  }
  response_return_param("0000", id, file_to_json(record));
}

}  // namespace api
