// The manager's receive path: the input is what the manager sends on the link, read by the real
// recv_message (the 4-byte peek, the varint length, the Message parse) and routed by the real
// routing to the real dispatcher, orders and instance cache. Before every input the response
// handlers of the front-end's manager-backed requests are filed under the sequences "fz-1" to
// "fz-12", so responses reach them; the job, instance-reload and private-line services they call are
// faked, and every reply they queue for the front-end must be JSON. The jail has no network, so the
// log-upload order's probes fail at once.
//
// Round trip: every frame of the input that decodes, framed again, decodes to the same message.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>

#include "api.h"
#include "api_services.h"
#include "frontend_reply.h"
#include "fuzz_support.h"
#include "global_config.h"
#include "instance_list_handler.h"
#include "instance_manager.h"
#include "log_uploader.h"
#include "manager_receive.h"
#include "manager_socket.h"
#include "process_exit.h"
#include "message_dispatcher.h"
#include "response_handlers.h"

namespace {

using namespace std::chrono_literals;

// Links of earlier inputs, closed only after many more inputs: a thread of an earlier input that
// still sends on the socket it read must not hit a descriptor of a later one.
std::deque<std::array<int, 2>> g_old_links;
int g_reply_slot = 0;       // stands in for the front-end connection; never dereferenced

// A request whose message is made here: only its sequence matters to the dispatcher.
class Fixed_Maker : public Message_Maker {
public:
  explicit Fixed_Maker(std::string sequence) {
    msg_.set_msg_type(Heartbeat_Request);
    msg_.set_sequence(std::move(sequence));
  }
  Message* make() override { return &msg_; }

private:
  Message msg_;
};

api::Services fake_services() {
  api::Services s;
  s.register_user = [](const std::string&, const std::set<std::string>&) { return std::string("0000"); };
  s.unregister_user = [] { return std::string("0000"); };
  s.refresh_instances = [](const std::set<std::string>&) { return true; };
  s.add_job = [](const api::New_Job& j) { return j.instance_id % 2 == 0; };
  s.start_job = [](std::int32_t id) { return id % 3 != 0; };
  s.stop_job = [](std::int32_t id, bool) { return id % 5 != 0; };
  s.start_file = [](std::int32_t, std::int64_t) { return true; };
  s.stop_file = [](std::int32_t, std::int64_t) { return true; };
  s.realtime_count = [] { return 1; };
  s.get_max_running_jobs = [] { return 4; };
  s.set_max_running_jobs = [](int n) { return n > 0; };
  s.check_private_line = [](const std::string&, const std::string&, int) { return true; };
  s.send = [](std::shared_ptr<Message_Maker> m, std::shared_ptr<Message_Handler> h) {
    Message_Dispatcher::instance().send(std::move(m), std::move(h));
  };
  return s;
}

void file_handlers() {
  int n = 0;
  auto file = [&n](std::shared_ptr<Message_Handler> h) {
    Message_Dispatcher::instance().send(std::make_shared<Fixed_Maker>("fz-" + std::to_string(++n)), std::move(h));
  };
  file(std::make_shared<Message_Response_Handler>("r1"));
  file(std::make_shared<Batch_Operate_Response_Handler>("r2", 0, std::vector<std::int32_t>{1, 2}));
  file(std::make_shared<Create_Instance_Response_Handler>("r3", "/src/", "desk", "/dst/", "n", 0, false, false));
  file(std::make_shared<Create_Instance_Response_Handler>("r4", "/src/", "desk", "/dst/", "n", 0, true, true));
  file(std::make_shared<Delete_Instance_Response_Handler>("r5", 5, ""));
  file(std::make_shared<Get_Clients_Response_Handler>("r6"));
  file(std::make_shared<Get_Dir_Response_Handler>("r7"));
  file(std::make_shared<Get_Error_Files_Response_Handler>("r8"));
  file(std::make_shared<Start_Instance_Response_Handler>("r9", 9));
  file(std::make_shared<Stop_Instance_Response_Handler>("r10", 10));
  file(std::make_shared<Update_Cloud_Desks_Response_Handler>("r11", std::set<std::string>{"a", "b"}));
  file(std::make_shared<Message_Response_Future_Handler>());
}

// A fresh link carrying the input, closed by the manager's side after it, so that the end of the
// input reads as a closed connection. Returns the client's end.
int open_link(const std::uint8_t* data, std::size_t size) {
  std::array<int, 2> link{-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link.data()) != 0) fuzz::finding("socketpair");
  const int big = 4 << 20;
  for (int fd : link) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::send(link[1], data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) fuzz::finding("the input does not fit the socket");
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(link[1], SHUT_WR);
  g_old_links.push_back(link);
  while (g_old_links.size() > 256) {
    ::close(g_old_links.front()[0]);
    ::close(g_old_links.front()[1]);
    g_old_links.pop_front();
  }
  return link[0];
}

void check_replies() {
  std::string reply;
  while (api::ws_send_queue().pop(reply, 0) == 0) {
    if (nlohmann::json::parse(reply, nullptr, false).is_discarded()) fuzz::finding("a reply is not JSON: " + reply);
  }
}

void round_trip(const std::uint8_t* data, std::size_t size) {
  Frame_Decoder in;
  in.feed(data, size);
  Message msg;
  while (in.next(msg) == 1) {
    std::string framed;
    if (!frame_message(msg, framed)) continue;
    Frame_Decoder again;
    again.feed(framed.data(), framed.size());
    Message back;
    if (again.next(back) != 1 || !google::protobuf::util::MessageDifferencer::Equals(msg, back))
      fuzz::finding("a framed message decodes differently");
    if (again.buffered() != 0) fuzz::finding("a framed message leaves bytes behind");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const std::string work = fuzz::enter_jail(argc, argv, "manager");
  fuzz::install_logger();
  // The protocol-buffer library's own complaints (invalid UTF-8 in a text field) are expected here.
  google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  fuzz::write_file(work + "/config.ini", "[main]\nusePrivateLine=0\nloginTimeout=1\n[job]\ndbDir=" + work +
                                             "/db/\n[log]\nfilename=" + work + "/logs/vantorel.log\n");
  Global_Config::instance().load(work + "/config.ini");
  Global_Config::instance().set_user("fuzz");
  set_upload_log_program_for_test("/bin/false");
  api::set_services_for_test(fake_services());
  ws_connected.store(1);
  ws_handle.store(reinterpret_cast<lws*>(&g_reply_slot));
  manager_link_up.store(true);
  Message_Dispatcher::instance().init();
  // libFuzzer ends with exit(): the dispatcher's thread must be gone before the logger it writes
  // to is destroyed.
  std::atexit([] { Message_Dispatcher::instance().stop(); });
  // The instance list's handler is filed by message type, once.
  Message_Dispatcher::instance().send(std::make_shared<Fixed_Maker>("fz-list"),
                                      std::make_shared<Get_Instance_List_Response_Handler>(
                                          "r0", [](const GetInstancesResponse&) {}));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& instances = Instance_Manager::instance();
  instances.clear();
  instances.finish_reload();
  set_cloud_desks({});
  const int socket = open_link(data, size);
  manager_socket.store(socket);
  const std::uint32_t epoch = manager_socket.epoch();
  file_handlers();
  orvik::Buffer buffer(8);
  while (recv_message(socket, epoch, buffer)) {
  }
  manager_socket.store(-1);
  Message_Dispatcher::instance().expire_all();
  if (!wait_detached_threads(60s)) fuzz::finding("a response handler did not end");
  check_replies();
  round_trip(data, size);
  return 0;
}
