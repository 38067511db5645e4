/*
 * Runs a peer node, a relay and a management-server double together and keeps the instance table
 * that the double answers from. Client data goes through the relay to the peer, either directly
 * or, when a throttle is set, through a proxy here with two pump threads per connection. The parts
 * start in the order peer, proxy, relay, manager, because each later one is told the port of an
 * earlier one. Requests to the manager change instances_ and statuses_ under mutex_, and tests
 * read copies of them through the accessors. The proxy's sockets and threads have their own lock,
 * proxy_mutex_.
 */
#include "sync_cloud.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "loopback.h"

namespace test_doubles {

namespace {

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps bytes above 127 from becoming negative indexes.
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

}  // namespace

bool Sync_Cloud::start(const Options& options, std::string* error) {
  options_ = options;
  // A failed start goes through stop, so the parts that did come up are taken down again.
  auto fail = [&](const std::string& what) {
    if (error) *error = what;
    stop();
    return false;
  };
  if (!restart_peer_and_relay(options.peer_args, options.relay_args)) return fail("the peer node or the relay did not start");
  Manager_Rules rules;
  rules.relay_host = "127.0.0.1";
  rules.relay_port = relay_.port();
  rules.relay_key = relay_key_;
  manager_ = std::make_unique<Manager_Session_Double>(rules);
  // Installed before the manager starts, so the first request already finds its responder.
  install_responders();
  if (!manager_->start()) return fail("the management-server double did not start");
  // The manager-configuration answer names this same manager.
  manager_->redirect_to(manager_->address());
  return true;
}

// Also runs from the destructor and after a failed start, so every step has to cope with a part
// that never started.
void Sync_Cloud::stop() {
  if (manager_) manager_->stop();
  relay_.stop();
  proxy_stop_ = true;
  // Once the accept thread has ended, no further sockets or pumps can be added while the lists are
  // emptied below.
  if (proxy_thread_.joinable()) proxy_thread_.join();
  {
    std::lock_guard l(proxy_mutex_);
    // Wakes pumps blocked in a read or write. The descriptors are closed only after the joins, so
    // a number cannot be reused while a pump still holds it.
    for (int fd : proxy_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : pumps_)
    if (t.joinable()) t.join();
  pumps_.clear();
  for (int& fd : proxy_fds_) close_fd(fd);
  proxy_fds_.clear();
  close_fd(proxy_fd_);
  peer_.stop();
  // Set only for a folder made here, so a state folder given by the caller is never removed. The
  // peer is stopped first because it works in that folder.
  if (!own_peer_state_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(own_peer_state_, ec);
    own_peer_state_.clear();
  }
}

bool Sync_Cloud::start_proxy() {
  proxy_fd_ = listen_loopback(0, &proxy_port_);
  if (proxy_fd_ < 0) return false;
  throttle_ = options_.throttle_bytes_per_second;
  // An earlier stop leaves the flag true, and the new thread would then end at once.
  proxy_stop_ = false;
  proxy_thread_ = std::thread([this] { proxy_loop(); });
  return true;
}

void Sync_Cloud::proxy_loop() {
  while (!proxy_stop_) {
    // The short wait lets the loop notice proxy_stop_ within about 100 ms.
    int client = accept_within(proxy_fd_, 100);
    if (client < 0) continue;
    // The port is asked for at each connection, so the proxy keeps working after the peer was
    // restarted on another port.
    int peer = connect_to("127.0.0.1", peer_.port());
    if (peer < 0) {
      close_fd(client);
      continue;
    }
    std::lock_guard l(proxy_mutex_);
    proxy_fds_.push_back(client);
    proxy_fds_.push_back(peer);
    pumps_.emplace_back([this, client, peer] { pump(client, peer, true); });
    pumps_.emplace_back([this, client, peer] { pump(peer, client, false); });
  }
}

// Carries one direction of a connection until it ends, then shuts down both sockets, which also
// ends the pump of the other direction. The sockets stay open for stop to close.
void Sync_Cloud::pump(int from, int to, bool throttled) {
  char buf[16384];
  while (!proxy_stop_) {
    pollfd p{from, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    // Read again in each round, so set_throttle takes effect from the next chunk.
    const std::size_t rate = throttle_.load();
    // Aims at about 20 chunks a second: at 100000 bytes/s it reads up to 5000 bytes and then
    // sleeps 50 ms. The floor of 1024 avoids tiny reads at low rates; at 10000 bytes/s a full
    // chunk is followed by 102.4 ms of sleep.
    const std::size_t want = throttled && rate > 0 ? std::min(sizeof buf, std::max<std::size_t>(1024, rate / 20)) : sizeof buf;
    const ssize_t n = ::recv(from, buf, want, 0);
    if (n <= 0 || !write_all(to, buf, static_cast<std::size_t>(n))) break;
    if (throttled) carried_ += static_cast<std::uint64_t>(n);
    if (throttled && rate > 0)
      std::this_thread::sleep_for(std::chrono::microseconds(static_cast<std::int64_t>(n) * 1'000'000 / static_cast<std::int64_t>(rate)));
  }
  ::shutdown(from, SHUT_RDWR);
  ::shutdown(to, SHUT_RDWR);
}

// Serves both the first start and later restarts. The manager and a running proxy are left alone.
bool Sync_Cloud::restart_peer_and_relay(const std::vector<std::string>& peer_args,
                                        const std::vector<std::string>& relay_args) {
  // Taken before the relay stops, so that its successor can be told to use the port the manager
  // was already given.
  const std::uint16_t relay_port = relay_.port();
  relay_.stop();
  peer_.stop();
  std::string state = options_.peer_state;
  if (state.empty()) {
    // The temporary folder is made once and kept across restarts, so a new peer finds the state
    // its predecessor left.
    if (own_peer_state_.empty()) {
      std::error_code ec;
      std::string tmpl = (std::filesystem::temp_directory_path(ec) / "sync_cloud-peer-state-XXXXXX").string();
      // mkdtemp replaces the X characters in tmpl itself; the name is stored only after the folder
      // exists.
      if (ec || ::mkdtemp(tmpl.data()) == nullptr) return false;
      own_peer_state_ = tmpl;
    }
    state = own_peer_state_;
  }
  std::vector<std::string> p{"--root", options_.peer_root, "--state", state, "--timeout", "20", "--idle-timeout", "3600",
                             "--log", "none"};
  p.insert(p.end(), peer_args.begin(), peer_args.end());
  if (!peer_.start(options_.doubles_dir + "/peer_node", p)) return false;
  // Must come before the relay, which needs the proxy's port as its target. A proxy that is
  // already listening is reused.
  if (options_.throttle_bytes_per_second > 0 && proxy_fd_ < 0 && !start_proxy()) return false;
  const std::uint16_t target = proxy_fd_ >= 0 ? proxy_port_ : peer_.port();
  std::vector<std::string> r{"--target", "127.0.0.1:" + std::to_string(target), "--key", hex(relay_key_),
                             "--port", std::to_string(relay_port), "--idle-timeout", "3600"};
  r.insert(r.end(), relay_args.begin(), relay_args.end());
  // The old port may still be in use for a moment after the old relay ended.
  for (int i = 0; i < 50; ++i) {
    // Up to 50 tries with 100 ms between them, so about 5 seconds of waiting in addition to the
    // starts themselves.
    if (relay_.start(options_.doubles_dir + "/relay_double", r)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string Sync_Cloud::manager_address() const { return manager_ ? manager_->address() : std::string(); }

// extra_main lands inside [main] and must end with a newline, or the [log] heading would join its
// last line. extra_job continues [job] at the end.
std::string Sync_Cloud::client_config(const std::string& db_dir, const std::string& extra_main,
                                      const std::string& extra_job) const {
  return "[main]\nmanagerAddress=" + manager_address() +
         "\nshuffleManagerAddress=0\nusePrivateLine=0\nloginTimeout=5\n" + extra_main +
         "[log]\nmaxServerity=D\n[job]\nmaxRunningJobs=2\nnotifyProgressInterval=1\ndbDir=" + db_dir +
         "/\n" + extra_job;
}

// The handlers share a pattern: a silent manager answers nothing, the table is changed under
// mutex_, and notices go out after the lock is released. Returning false leaves a request
// unanswered.
void Sync_Cloud::install_responders() {
  auto& core = manager_->core();
  // Heartbeats are answered (as the session double does), and the client's progress reports come
  // back as instance-state notices, which keep the front-end's instance list current.
  core.set_recorder([this](const Message& msg) {
    if (manager_->is_silent()) return;
    if (msg.msg_type() == Heartbeat_Request) {
      Message reply;
      reply.set_msg_type(Heartbeat_Response);
      reply.mutable_response()->set_result(true);
      manager_->core().send(reply);
    } else if (msg.msg_type() == Sync_Progress_Notify && msg.has_notification()) {
      const auto& p = msg.notification().sync_progress();
      // 50 of 200 bytes give 25.0; a total of zero counts as no progress instead of dividing by
      // it.
      const double progress = p.total_size() > 0 ? 100.0 * static_cast<double>(p.current_size()) / static_cast<double>(p.total_size()) : 0.0;
      {
        std::lock_guard l(mutex_);
        auto it = instances_.find(p.instance_id());
        if (it != instances_.end()) {
          it->second.set_instance_progress(progress);
          it->second.set_transfer_speed(p.speed());
        }
      }
      // Sent even when the table has no such instance, in which case nothing was stored above.
      Message notice;
      notice.set_msg_type(Notify_Instance_State);
      auto* s = notice.mutable_notification()->mutable_notify_instance_state();
      s->set_instance_id(p.instance_id());
      s->set_instance_progress(progress);
      s->set_transfer_speed(p.speed());
      manager_->core().send(notice);
    }
  });
  core.set_responder(Create_Instance_Request, [this](const Message& req, Message& reply) {
    if (manager_->is_silent()) return false;
    MigrateInstance inst = req.request().create_instance().instance();
    {
      std::lock_guard l(mutex_);
      // The id and status in the request are overwritten; ids count up from 1001.
      inst.set_instance_id(next_id_++);
      inst.set_status(INSTANCE_PENDING);
      instances_[inst.instance_id()] = inst;
    }
    // The manager announces a new instance before it answers.
    manager_->notify_info(inst);
    reply = Manager_Double::make_reply(req, true);
    reply.mutable_response()->mutable_create_instance()->set_instance_id(inst.instance_id());
    return true;
  });
  core.set_responder(Get_Instances_Request, [this](const Message& req, Message& reply) {
    if (manager_->is_silent()) return false;
    reply = Manager_Double::make_reply(req, true);
    auto* list = reply.mutable_response()->mutable_instances();
    std::lock_guard l(mutex_);
    for (const auto& [id, inst] : instances_) *list->add_instances() = inst;
    return true;
  });
  core.set_responder(Set_Sync_Status_Request, [this](const Message& req, Message& reply) {
    if (manager_->is_silent()) return false;
    const auto& s = req.request().set_sync();
    MigrateInstance changed;
    bool known = false;
    {
      std::lock_guard l(mutex_);
      // Every report is kept, repeats and unknown instances included, since wait_status counts
      // them.
      statuses_[s.instance_id()].push_back(s.status());
      auto it = instances_.find(s.instance_id());
      if (it != instances_.end()) {
        it->second.set_status(s.status());
        if (s.status() == INSTANCE_FINISH) it->second.set_instance_progress(100);
        // Copied under the lock, so the notice below can be sent without holding it.
        changed = it->second;
        known = true;
      }
    }
    // The manager tells the client of every change of an instance.
    if (known) manager_->notify_info(changed);
    reply = Manager_Double::make_reply(req, true);
    return true;
  });
  core.set_responder(Delete_Instance_Request, [this](const Message& req, Message& reply) {
    if (manager_->is_silent()) return false;
    {
      std::lock_guard l(mutex_);
      // The reported statuses stay, so a test can still read them after the deletion. An unknown
      // id is answered as a success too.
      instances_.erase(req.request().delete_instance().instance_id());
    }
    // The manager tells its clients that the instance is gone.
    manager_->notify_delete({req.request().delete_instance().instance_id()});
    reply = Manager_Double::make_reply(req, true);
    return true;
  });
  core.set_responder(Start_Sync_Request, [this](const Message& req, Message& reply) {
    if (manager_->is_silent()) return false;
    // Nothing is queued here, so lifting the hold serves only later requests.
    if (hold_start_sync_.load()) return false;
    reply = Manager_Double::make_reply(req, true);
    auto* sr = reply.mutable_response()->mutable_start_rsync();
    sr->set_enable_proxy(true);
    sr->mutable_proxy()->set_ip("127.0.0.1");
    sr->mutable_proxy()->set_port(relay_.port());
    // The same key the relay was given in hex on its command line, here as the raw string.
    sr->mutable_proxy()->set_secret_key(relay_key_);
    return true;
  });
  core.set_responder(Get_Clients_Request, [this](const Message& req, Message& reply) {
    if (manager_->is_silent()) return false;
    reply = Manager_Double::make_reply(req, true);
    reply.mutable_response()->mutable_clients()->add_clients()->set_host_name(options_.desk);
    return true;
  });
}

// Leaves `out` untouched when the id is unknown.
bool Sync_Cloud::instance(std::int32_t id, MigrateInstance& out) const {
  std::lock_guard l(mutex_);
  auto it = instances_.find(id);
  if (it == instances_.end()) return false;
  out = it->second;
  return true;
}

std::vector<std::int32_t> Sync_Cloud::instance_ids() const {
  std::lock_guard l(mutex_);
  std::vector<std::int32_t> out;
  for (const auto& [id, inst] : instances_) out.push_back(id);
  return out;
}

std::vector<InstanceStatus> Sync_Cloud::statuses(std::int32_t id) const {
  std::lock_guard l(mutex_);
  auto it = statuses_.find(id);
  return it == statuses_.end() ? std::vector<InstanceStatus>{} : it->second;
}

std::size_t Sync_Cloud::count_status(std::int32_t id, InstanceStatus status) const {
  const auto s = statuses(id);
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), status));
}

// Reports made before the call count as well. To wait for a new one, pass the current count_status
// as `after`: with 1 it returns true once a second report is there.
bool Sync_Cloud::wait_status(std::int32_t id, InstanceStatus status, std::chrono::milliseconds limit,
                             std::size_t after) const {
  return wait_until([&] { return count_status(id, status) > after; }, limit);
}

// Replaces the whole entry and sends no notice. next_id_ does not move, so an entry put at 1001
// would be overwritten by the first instance a client creates.
void Sync_Cloud::put_instance(const MigrateInstance& instance) {
  std::lock_guard l(mutex_);
  instances_[instance.instance_id()] = instance;
}

}  // namespace test_doubles
