/*
 * Finds a manager that answers a probe, opens a blocking TCP socket to it, and carries out the two
 * question-and-answer exchanges that come before a working session. ManagerConnection probes the
 * configured addresses and passes the chosen one to do_connect; the socket goes back to the
 * caller, which stores it. get_manager_config and login_approve then send through
 * Message_Dispatcher and block on a future, so a receive thread must already be running to route
 * the answer back. Their waits and the connect wait read one mutex-guarded timing value.
 */
#include "manager_connection.h"

#include <cerrno>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "global_config.h"
#include "manager_socket.h"
#include "message_dispatcher.h"
#include "message_handler.h"
#include "message_maker.h"
#include "net.h"
#include "net_probe.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"

namespace {

// Allocated once and not deleted, so detached threads can still lock it while the process is
// shutting down.
std::mutex& timing_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

Manager_Session_Timing& timing_value() {
  static auto* t = new Manager_Session_Timing();
  return *t;
}

constexpr int PROBE_TIMEOUT_S = 3;

// Waits for a round trip's outcome in rounds of the round-trip step, at most main.loginTimeout x 10
// of them; a set manager_stop ends the wait. False when no outcome came.
bool wait_outcome(std::future<Message_Handler::error_type>& future, Message_Handler::error_type& out) {
  // A login timeout of 30 gives 300 rounds, about 30 s with the default 100 ms step; zero or less
  // gives no round and an immediate false. Widening before the multiplication keeps a large
  // setting from overflowing int.
  const auto step = manager_session_timing().round_trip_step;
  const std::int64_t rounds = static_cast<std::int64_t>(Global_Config::instance().get_login_timeout()) * 10;
  for (std::int64_t i = 0; i < rounds; ++i) {
    if (manager_stop.load()) return false;
    if (future.wait_for(step) == std::future_status::ready) {
      out = future.get();
      return true;
    }
  }
  return false;
}

std::string join(const std::set<std::string>& items, const char* sep) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

}  // namespace

Manager_Session_Timing manager_session_timing() {
  std::lock_guard<std::mutex> l(timing_mutex());
  return timing_value();
}

void set_manager_session_timing_for_test(const Manager_Session_Timing& timing) {
  std::lock_guard<std::mutex> l(timing_mutex());
  timing_value() = timing;
}

int do_connect(const std::string& address, int port) {
  int err = 0;
  int s = net_os::tcp_socket(err);
  if (s == -1) {
    LOGW << "Failed to create socket: " << orvik_os::error_text(err);
    return -1;
  }
  auto fail = [&](int code) {
    LOGW << "Failed to connect: " << orvik_os::error_text(code);
    net_os::close_socket(s);
    return -1;
  };
  // Non-blocking mode lets the connect return at once, so the wait below can be bounded by
  // connect_timeout instead of the system's own limit.
  if (!net_os::set_nonblocking(s, true)) return fail(orvik_os::last_error());
  const auto result = net_os::connect_ipv4(s, address, port, err);
  if (result != net_os::Connect_Result::connected) {
    if (result == net_os::Connect_Result::failed && !orvik_os::is_would_block(orvik_os::LOCAL_OS, err)) {
      return fail(err);
    }
    std::vector<bool> writable;
    const int ready = net_os::wait_writable({s}, static_cast<int>(manager_session_timing().connect_timeout.count()),
                                            writable, err);
    // A time-out leaves no error code to report, so ETIMEDOUT is supplied for it.
    if (ready <= 0) return fail(ready == 0 ? ETIMEDOUT : err);
    // A socket also turns writable when its connect was refused; the pending socket error tells
    // the two apart.
    const int so_error = net_os::socket_error(s);
    if (so_error != 0) return fail(so_error);
  }
  if (!net_os::set_nonblocking(s, false)) return fail(orvik_os::last_error());
  LOGI << "address: " << address << ":" << port << " connected";
  return s;
}

int ManagerConnection() {
  close_manager_connection();
  const auto addresses = Global_Config::instance().manager_addresses();
  std::vector<Probe_Address> outer, inner;
  for (const auto& a : addresses) {
    outer.push_back({a.host, a.port});
    inner.push_back({a.inner_host, a.inner_port});
  }
  // Both lists keep the configured order, so the index found by the probe picks the matching
  // entry: 2 means outer[2]. Inner addresses are probed only when no outer one answered; a
  // do_connect that fails after a good probe returns -1 without going on to them.
  int i = test_tcp_connections(outer, PROBE_TIMEOUT_S);
  if (i >= 0) return do_connect(outer[static_cast<std::size_t>(i)].address, outer[static_cast<std::size_t>(i)].port);
  i = test_tcp_connections(inner, PROBE_TIMEOUT_S);
  if (i >= 0) return do_connect(inner[static_cast<std::size_t>(i)].address, inner[static_cast<std::size_t>(i)].port);
  LOGW << "All address doesn't connectable";
  for (const auto& a : addresses) {
    LOGW << "\taddress: " << a.host << ":" << a.port;
    LOGW << "\taddress: " << a.inner_host << ":" << a.inner_port;
  }
  return -1;
}

bool get_manager_config(const std::string& user, std::string& host, std::string& inner_host) {
  const std::string describe = join(Global_Config::instance().get_private_line_hosts(), ",");
  auto maker = std::make_shared<Generic_Request_Maker<Manager_Config_Request>>(user.c_str(), describe.c_str());
  auto handler = std::make_shared<Message_Response_Future_Handler>();
  auto future = handler->get_future();
  Message_Dispatcher::instance().send(maker, handler);
  Message_Handler::error_type outcome = Message_Handler::timeout;
  if (!wait_outcome(future, outcome)) {
    LOGW << "receive Manager_Config_Response timeout";
    return false;
  }
  if (outcome != Message_Handler::ok) {
    LOGW << "Failed to get Manager_Config_Response, error=" << error_type_name(outcome);
    return false;
  }
  const Message& msg = handler->response();
  // An absent protobuf sub-message reads as a default one, so without this check a wrong answer
  // would pass as two empty hosts. The outputs are written only past this point.
  if (!msg.has_response() || !msg.response().has_manager_config()) {
    LOGW << "Receive invalid response, no resp or resp.manager_config";
    return false;
  }
  host = msg.response().manager_config().host();
  inner_host = msg.response().manager_config().host_inner();
  LOGD << "host: " << host << ", host_inner: " << inner_host;
  return true;
}

bool login_approve(const std::string& user, const std::set<std::string>& hosts) {
  auto maker = std::make_shared<Spec_Request_Maker<LoginReqMaker, Login_Approve_Request>>(user, hosts);
  auto handler = std::make_shared<Message_Response_Future_Handler>();
  auto future = handler->get_future();
  Message_Dispatcher::instance().send(maker, handler);
  Message_Handler::error_type outcome = Message_Handler::timeout;
  if (!wait_outcome(future, outcome)) {
    LOGW << "Failed to recv login response, err=timeout";
    return false;
  }
  if (outcome != Message_Handler::ok) {
    LOGW << "Failed to login, error=" << error_type_name(outcome);
    return false;
  }
  const Message& msg = handler->response();
  if (!msg.has_response() || !msg.response().has_login()) {
    LOGW << "Failed to login, invalid response";
    return false;
  }
  if (msg.response().login().result()) {
    LOGD << "login sucessful";
    return true;
  }
  // The literal is split because a hex escape takes in every hex digit after it: the E of ERROR
  // would otherwise join \x8C.
  LOGW << "login failed\xEF\xBC\x8C" "ERROR: " << orvik::utf8_to_local(msg.response().error_describe());
  return false;
}
