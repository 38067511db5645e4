// Session behaviour plugged into the management-server double: heartbeat answers, the
// manager-configuration answer (redirection), the login answer (accepted or refused), silence on
// the current connection, and the orders and notices the manager sends unasked.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "manager_double_core.h"

namespace test_doubles {

class Manager_Session_Double {
public:
  explicit Manager_Session_Double(Manager_Rules rules = {});
  bool start() { return core_.start(); }
  void stop() { core_.stop(); }
  Manager_Double& core() { return core_; }
  std::uint16_t port() const { return core_.port(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(core_.port()); }

  // The manager-configuration answer: the manager lists to use ("host:port,...").
  void redirect_to(const std::string& host, const std::string& inner = std::string());
  // Refuses every login with this description (empty: none); accept_login() undoes it.
  void refuse_login(const std::string& description);
  void accept_login();
  // Answers nothing more on the current connection (heartbeats included); a new one is served.
  void go_silent();
  // True while the current connection is the silenced one.
  bool is_silent() const { return silent(); }

  // Orders; each returns the sequence it carries.
  std::string send_stop_sync(std::int32_t instance_id, bool with_payload = true);
  std::string send_upload_log(const ProxyServer& proxy);
  // Notices.
  bool notify_info(const MigrateInstance& instance);
  bool notify_delete(const std::vector<std::int32_t>& ids);
  bool notify_state(std::int32_t id, double progress);
  // A notice of type `type` without its payload.
  bool notify_empty(MSG_TYPE type);

  // Waits until some received message satisfies `pred`; the first such message in `out`.
  bool wait_for(const std::function<bool(const Message&)>& pred, std::chrono::milliseconds timeout,
                Message* out = nullptr);
  int count(MSG_TYPE type) const;

private:
  bool silent() const;

  Manager_Double core_;
  GetInstancesResponse instances_;
  mutable std::mutex mutex_;
  std::string config_host_;
  std::string config_inner_;
  bool refuse_ = false;
  std::string refuse_text_;
  int silent_connection_ = -1;
  int order_counter_ = 0;
};

}  // namespace test_doubles
