/*
 * Scripts a manager session by hooking into the core double: three responders answer
 * configuration, login and instance-list requests, and the recorder answers heartbeats. These
 * hooks run on the core's worker threads and read settings that the test thread changes under
 * mutex_, so a change takes effect from the next request. Orders and notices go out through
 * core_.send() on the current connection, and wait_for() and count() look at what the core has
 * recorded.
 */
#include "manager_session_double.h"

#include <thread>

namespace test_doubles {

Manager_Session_Double::Manager_Session_Double(Manager_Rules rules)
    : core_(rules), instances_(rules.instances) {
  core_.set_responder(Manager_Config_Request, [this](const Message& request, Message& reply) {
    // silent() locks mutex_ itself, so it must be called before the lock below is taken; the mutex
    // is not recursive.
    if (silent()) return false;
    reply = Manager_Double::make_reply(request, true);
    std::lock_guard l(mutex_);
    auto* config = reply.mutable_response()->mutable_manager_config();
    config->set_host(config_host_);
    config->set_host_inner(config_inner_);
    return true;
  });
  core_.set_responder(Login_Approve_Request, [this](const Message& request, Message& reply) {
    if (silent()) return false;
    std::lock_guard l(mutex_);
    // A refusal shows in two places, the response's result and the login part's own result; the
    // description is added only when refusing.
    reply = Manager_Double::make_reply(request, !refuse_);
    reply.mutable_response()->mutable_login()->set_result(!refuse_);
    if (refuse_) reply.mutable_response()->set_error_describe(refuse_text_);
    return true;
  });
  core_.set_responder(Get_Instances_Request, [this](const Message& request, Message& reply) {
    if (silent()) return false;
    reply = Manager_Double::make_reply(request, true);
    *reply.mutable_response()->mutable_instances() = instances_;
    return true;
  });
  // Heartbeats carry no sequence, so the core leaves them alone: answer them here.
  core_.set_recorder([this](const Message& msg) {
    // The core calls this on the connection's worker without holding its own lock, so sending from
    // here is possible. The reply carries no sequence, like the heartbeat it answers.
    if (msg.msg_type() != Heartbeat_Request || silent()) return;
    Message reply;
    reply.set_msg_type(Heartbeat_Response);
    reply.mutable_response()->set_result(true);
    core_.send(reply);
  });
}

void Manager_Session_Double::redirect_to(const std::string& host, const std::string& inner) {
  std::lock_guard l(mutex_);
  config_host_ = host;
  config_inner_ = inner;
}

void Manager_Session_Double::refuse_login(const std::string& description) {
  std::lock_guard l(mutex_);
  refuse_ = true;
  refuse_text_ = description;
}

void Manager_Session_Double::accept_login() {
  std::lock_guard l(mutex_);
  refuse_ = false;
}

void Manager_Session_Double::go_silent() {
  std::lock_guard l(mutex_);
  // Silence is tied to the number of connections accepted so far. Called at 2, it holds while the
  // count is 2; the third connection makes it 3 and answers resume with nothing to reset.
  silent_connection_ = core_.connections();
}

bool Manager_Session_Double::silent() const {
  std::lock_guard l(mutex_);
  // The initial -1 means that no connection has been silenced.
  return silent_connection_ >= 0 && silent_connection_ == core_.connections();
}

std::string Manager_Session_Double::send_stop_sync(std::int32_t instance_id, bool with_payload) {
  Message msg;
  msg.set_msg_type(Stop_Sync_Request);
  {
    std::lock_guard l(mutex_);
    // Both kinds of order draw on one counter, so sequences stay distinct: a stop order
    // "manager-1" may be followed by a log order "manager-2".
    msg.set_sequence("manager-" + std::to_string(++order_counter_));
  }
  // Without the payload the message still has its type and sequence, but no instance id.
  if (with_payload) msg.mutable_request()->mutable_stop_rsync()->set_instance_id(instance_id);
  core_.send(msg);
  return msg.sequence();
}

std::string Manager_Session_Double::send_upload_log(const ProxyServer& proxy) {
  Message msg;
  msg.set_msg_type(Upload_Log_File);
  {
    std::lock_guard l(mutex_);
    msg.set_sequence("manager-" + std::to_string(++order_counter_));
  }
  *msg.mutable_request()->mutable_proxy() = proxy;
  // The result is not passed on: the sequence is returned even when no client is connected.
  core_.send(msg);
  return msg.sequence();
}

bool Manager_Session_Double::notify_info(const MigrateInstance& instance) {
  Message msg;
  msg.set_msg_type(Notify_Instance_Info);
  *msg.mutable_notification()->mutable_notify_instance_info()->mutable_instance() = instance;
  return core_.send(msg);
}

bool Manager_Session_Double::notify_delete(const std::vector<std::int32_t>& ids) {
  Message msg;
  msg.set_msg_type(Notify_Instance_Delete);
  // Creating the payload first means that an empty id list still sends a delete notice with its
  // payload present, unlike notify_empty().
  auto* d = msg.mutable_notification()->mutable_notify_instance_delete();
  for (auto id : ids) d->add_instance_id(id);
  return core_.send(msg);
}

bool Manager_Session_Double::notify_state(std::int32_t id, double progress) {
  Message msg;
  msg.set_msg_type(Notify_Instance_State);
  auto* s = msg.mutable_notification()->mutable_notify_instance_state();
  s->set_instance_id(id);
  s->set_instance_progress(progress);
  s->set_transfer_speed("1MB/s");
  return core_.send(msg);
}

bool Manager_Session_Double::notify_empty(MSG_TYPE type) {
  Message msg;
  msg.set_msg_type(type);
  return core_.send(msg);
}

// Each round scans the whole record from the start, so a message that arrived before the call also
// counts. The predicate works on a copy and runs with no lock held.
bool Manager_Session_Double::wait_for(const std::function<bool(const Message&)>& pred,
                                      std::chrono::milliseconds timeout, Message* out) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const auto& m : core_.received()) {
      if (pred(m)) {
        if (out) *out = m;
        return true;
      }
    }
    // Tested after the scan, so even a zero timeout looks at the record once.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int Manager_Session_Double::count(MSG_TYPE type) const {
  int n = 0;
  // Counts over every connection since construction, as the record is not cleared on a reconnect.
  for (const auto& m : const_cast<Manager_Double&>(core_).received())
    if (m.msg_type() == type) ++n;
  return n;
}

}  // namespace test_doubles
