// The front-end's requests: the input is one request text as the websocket delivers it, handled by
// the real receive path (parse, electron_js_api_request, the request handlers) with the job,
// manager-session and private-line services faked. A request that goes to the manager has its
// request message made and framed, and its response handler answered (a positive answer, a negative
// one with a description, or a time-out, in turn), so the response handlers run as well. Every reply
// queued for the front-end must be JSON. The jail keeps the file system read-only apart from the
// work folder (configuration, databases) and has no network.
//
// Round trip: a request that parses as JSON, written out again, parses to the same value.
#include <chrono>
#include <memory>
#include <string>

#include "api.h"
#include "api_services.h"
#include "file_db.h"
#include "file_manager.h"
#include "frontend_reply.h"
#include "fuzz_support.h"
#include "global_config.h"
#include "manager_socket.h"
#include "process_exit.h"
#include "message_handler.h"
#include "message_maker.h"
#include "websocket_link.h"

namespace {

using namespace std::chrono_literals;

int g_reply_slot = 0;  // stands in for the front-end connection; never dereferenced
int g_answers = 0;     // manager answers given during this input

void answer(const std::shared_ptr<Message_Maker>& maker, const std::shared_ptr<Message_Handler>& handler) {
  Message* request = maker->make();
  if (!request) fuzz::finding("a request maker made nothing");
  std::string framed;
  if (!frame_message(*request, framed)) fuzz::finding("a request does not frame");
  switch (g_answers++ % 3) {
    case 0: {
      Message response;
      response.set_sequence(request->sequence());
      response.set_msg_type(request->msg_type());
      response.mutable_response()->set_result(true);
      handler->handle(response);
      break;
    }
    case 1: {
      Message response;
      response.set_sequence(request->sequence());
      response.mutable_response()->set_result(false);
      response.mutable_response()->set_error_describe("refused \xff");
      handler->handle(response);
      break;
    }
    default:
      handler->on_error(Message_Handler::timeout);
  }
}

api::Services fake_services() {
  api::Services s;
  s.register_user = [](const std::string& user, const std::set<std::string>&) {
    return std::string(user.empty() ? "0001" : "0000");
  };
  s.unregister_user = [] { return std::string("0000"); };
  s.refresh_instances = [](const std::set<std::string>& desks) { return desks.size() % 2 == 0; };
  s.add_job = [](const api::New_Job& j) { return j.instance_id % 2 == 0; };
  s.start_job = [](std::int32_t id) { return id % 3 != 0; };
  s.stop_job = [](std::int32_t id, bool) { return id % 5 != 0; };
  s.start_file = [](std::int32_t, std::int64_t f) { return f % 2 == 0; };
  s.stop_file = [](std::int32_t, std::int64_t f) { return f % 2 == 0; };
  s.realtime_count = [] { return 1; };
  s.get_max_running_jobs = [] { return 4; };
  s.set_max_running_jobs = [](int n) { return n > 0 && n < 64; };
  s.check_private_line = [](const std::string& id, const std::string&, int) {
    response_return("0000", id);
    return true;
  };
  s.send = answer;
  return s;
}

// Instance 1 has a small file table, put back whenever an input changed it.
void seed_files() {
  auto fm = File_DB::instance().get_file_manager(1);
  if (!fm) fuzz::finding("no database for instance 1");
  if (fm->count({}) == 3) return;
  fm->clear();
  std::vector<File_Record> rows(3);
  const File_Status statuses[] = {File_Status::PENDING, File_Status::FINISH, File_Status::FAIL};
  for (int i = 0; i < 3; ++i) {
    rows[i].src = "/src/f" + std::to_string(i);
    rows[i].dst = "/dst/f" + std::to_string(i);
    rows[i].status = statuses[i];
    rows[i].info.entry.size = 100u * static_cast<unsigned>(i);
  }
  fm->add(rows);
}

// The deepest nesting of arrays and objects in a JSON text (strings skipped).
int nesting(const std::string& text) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char ch : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (ch == '\\') escaped = true;
      else if (ch == '"') in_string = false;
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (ch == ']' || ch == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const std::string work = fuzz::enter_jail(argc, argv, "frontend");
  fuzz::install_logger();
  fuzz::write_file(work + "/config.ini", "[main]\nloginTimeout=1\n[job]\ndbDir=" + work + "/db/\n[log]\nfilename=" +
                                             work + "/logs/vantorel.log\n");
  Global_Config::instance().load(work + "/config.ini");
  Global_Config::instance().set_user("fuzz");
  api::set_services_for_test(fake_services());
  ws_connected.store(1);
  ws_handle.store(reinterpret_cast<lws*>(&g_reply_slot));
  seed_files();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  g_answers = 0;
  // Both link states, so the gated requests get past the gate too.
  manager_link_up.store(size % 2 == 0);
  seed_files();

  api::handle_message(text);

  if (!wait_detached_threads(60s)) fuzz::finding("a request's thread did not end");
  std::string reply;
  while (api::ws_send_queue().pop(reply, 0) == 0) {
    if (nlohmann::json::parse(reply, nullptr, false).is_discarded()) fuzz::finding("a reply is not JSON: " + reply);
  }
  // What the requests change in the process goes back to its start.
  exit_flag.store(false);
  api::frontend_registered.store(false);
  Global_Config::instance().clear_private_line_addresses();
  set_cloud_desks({});

  // The check's own writer and comparison recurse: it looks at texts of a sane depth only.
  if (nesting(text) > 512) return 0;
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false, true);
  if (!parsed.is_discarded()) {
    const std::string dumped = parsed.dump();
    if (nlohmann::json::parse(dumped, nullptr, false) != parsed) fuzz::finding("a request does not write back");
  }
  return 0;
}
