// Management-server double: stands in for the manager on 127.0.0.1.
//
//   manager_double [--port N] [--relay HOST:PORT] [--key TEXT] [--instances FILE] [--record FILE]
//                  [--silent TYPE] [--refuse TYPE:DESCRIPTION] [--no-response TYPE] [--hang-up TYPE]
//                  [--split]
//
// Prints its port as the first line of stdout. Answers requests by their sequence: manager
// configuration (71), login (50), heartbeats (3), instance lists (9, from FILE in protobuf JSON form
// of GetInstancesResponse), start-sync (22: proxy enabled, the relay given by --relay and --key),
// status reports (66) and anything else with result true. Every message received (notifications
// such as progress 67 included) is written as one JSON line {"type":N,"message":{...}} to the record
// file (flushed at once), or to stdout without --record. Switches (repeatable, per type): --silent
// leaves it unanswered, --refuse answers result false with the description, --no-response answers
// without a response part, --hang-up closes the connection when it arrives; --split writes every
// frame in small pieces.
// Stdin: a line "send <Message as JSON>" sends that message to the client; EOF ends the double.
#include <signal.h>
#include <sys/prctl.h>

#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include <google/protobuf/util/json_util.h>

#include "manager_double_core.h"

using namespace test_doubles;

namespace {

int type_of(const std::string& v) { return std::stoi(v); }

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::signal(SIGPIPE, SIG_IGN);
  Manager_Rules rules;
  std::uint16_t port = 0;
  std::string record_path;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    const std::string v = has_value ? argv[i + 1] : "";
    if (a == "--split") {
      rules.split_frames = true;
      continue;
    }
    if (!has_value) {
      std::cerr << "missing value of " << a << "\n";
      return 2;
    }
    ++i;
    if (a == "--port") {
      port = static_cast<std::uint16_t>(std::stoi(v));
    } else if (a == "--relay") {
      const auto colon = v.rfind(':');
      rules.relay_host = v.substr(0, colon);
      rules.relay_port = colon == std::string::npos ? 0 : std::stoi(v.substr(colon + 1));
    } else if (a == "--key") {
      rules.relay_key = v;
    } else if (a == "--instances") {
      std::ifstream in(v);
      std::stringstream ss;
      ss << in.rdbuf();
      if (!google::protobuf::util::JsonStringToMessage(ss.str(), &rules.instances).ok()) {
        std::cerr << "bad instances file " << v << "\n";
        return 2;
      }
    } else if (a == "--record") {
      record_path = v;
    } else if (a == "--silent") {
      rules.silent.insert(type_of(v));
    } else if (a == "--refuse") {
      const auto colon = v.find(':');
      rules.refuse[type_of(v.substr(0, colon))] = colon == std::string::npos ? "" : v.substr(colon + 1);
    } else if (a == "--no-response") {
      rules.no_response.insert(type_of(v));
    } else if (a == "--hang-up") {
      rules.hang_up.insert(type_of(v));
    } else {
      std::cerr << "unknown option " << a << "\n";
      return 2;
    }
  }

  Manager_Double double_(rules);
  std::mutex out_mutex;
  std::ofstream record;
  if (!record_path.empty()) record.open(record_path, std::ios::app);
  double_.set_recorder([&](const Message& m) {
    std::string json;
    google::protobuf::util::JsonPrintOptions o;
    o.preserve_proto_field_names = true;
    o.always_print_primitive_fields = true;
    (void)google::protobuf::util::MessageToJsonString(m, &json, o);
    std::lock_guard l(out_mutex);
    std::ostream& os = record.is_open() ? static_cast<std::ostream&>(record) : std::cout;
    os << "{\"type\":" << m.msg_type() << ",\"message\":" << json << "}" << std::endl;
  });
  if (!double_.start(port)) {
    std::cerr << "cannot listen\n";
    return 1;
  }
  {
    std::lock_guard l(out_mutex);
    std::cout << double_.port() << std::endl;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("send ", 0) != 0) continue;
    Message m;
    if (google::protobuf::util::JsonStringToMessage(line.substr(5), &m).ok()) double_.send(m);
  }
  double_.stop();
  return 0;
}
