// The whole outside world of the client on 127.0.0.1, for the demo and the system tests: a peer
// sync node serving a folder (the cloud desktop), the relay double in front of it, and the
// management-server double keeping an instance table the way the manager does (instances created,
// listed, their statuses reported, deleted), with the start-sync answer pointing at the relay.
// Plus the client executable's configuration for that world.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "double_process.h"
#include "manager_session_double.h"

namespace test_doubles {

class Sync_Cloud {
public:
  struct Options {
    std::string doubles_dir;           // folder of relay_double and peer_node
    std::string peer_root;             // the cloud desktop's folder
    std::string desk = "desk-A";       // the cloud desktop's host name
    std::vector<std::string> peer_args;  // extra peer_node options (a script)
    std::vector<std::string> relay_args; // extra relay_double options (a fault)
    // The peer node's own state folder (its journal of the renames in flight). Empty: a temporary
    // folder of this object's own, removed as it stops.
    std::string peer_state;
    // Above 0: the relay reaches the peer through a proxy that passes at most this many bytes a
    // second towards the peer, so that a push takes a while.
    std::size_t throttle_bytes_per_second = 0;
  };

  Sync_Cloud() = default;
  ~Sync_Cloud() { stop(); }
  Sync_Cloud(const Sync_Cloud&) = delete;
  Sync_Cloud& operator=(const Sync_Cloud&) = delete;

  // Starts peer, relay and manager; false with `error` set on failure.
  bool start(const Options& options, std::string* error = nullptr);
  void stop();

  // Restarts the peer node (with other options) and the relay on the relay's old port.
  bool restart_peer_and_relay(const std::vector<std::string>& peer_args,
                              const std::vector<std::string>& relay_args = {});

  Manager_Session_Double& manager() { return *manager_; }
  std::string manager_address() const;
  std::uint16_t relay_port() const { return relay_.port(); }

  // config.ini for a client using this manager; `db_dir` holds the instance databases.
  std::string client_config(const std::string& db_dir, const std::string& extra_main = std::string(),
                            const std::string& extra_job = std::string()) const;

  // The manager's view of an instance; false when it does not know it.
  bool instance(std::int32_t id, MigrateInstance& out) const;
  std::vector<std::int32_t> instance_ids() const;
  // Statuses the client reported for an instance, in order.
  std::vector<InstanceStatus> statuses(std::int32_t id) const;
  // Waits until the client reported `status` for `id` (after `after` earlier reports of it).
  bool wait_status(std::int32_t id, InstanceStatus status, std::chrono::milliseconds limit,
                   std::size_t after = 0) const;
  std::size_t count_status(std::int32_t id, InstanceStatus status) const;
  // Sets the instance table's entry (created by the test, not through the client).
  void put_instance(const MigrateInstance& instance);

  // While held, start-sync requests are left unanswered (a run waits for its relay).
  void hold_start_sync(bool hold) { hold_start_sync_.store(hold); }

  // Sets the throttle of the proxy (0: no limit); only with a throttle given at start.
  void set_throttle(std::size_t bytes_per_second) { throttle_.store(bytes_per_second); }
  // Bytes the proxy has passed towards the peer so far (with a throttle given at start).
  std::uint64_t carried() const { return carried_.load(); }

private:
  void install_responders();
  bool start_proxy();
  void proxy_loop();
  void pump(int from, int to, bool throttled);

  Options options_;
  std::string own_peer_state_;  // the temporary state folder made for the peer node, if any
  Double_Process peer_;
  Double_Process relay_;
  std::unique_ptr<Manager_Session_Double> manager_;
  std::string relay_key_ = "0123456789abcdef";
  mutable std::mutex mutex_;
  std::map<std::int32_t, MigrateInstance> instances_;
  std::map<std::int32_t, std::vector<InstanceStatus>> statuses_;
  std::int32_t next_id_ = 1001;
  std::atomic<bool> hold_start_sync_{false};
  // The throttling proxy.
  int proxy_fd_ = -1;
  std::uint16_t proxy_port_ = 0;
  std::atomic<bool> proxy_stop_{false};
  std::atomic<std::size_t> throttle_{0};
  std::atomic<std::uint64_t> carried_{0};
  std::thread proxy_thread_;
  std::mutex proxy_mutex_;
  std::vector<std::thread> pumps_;
  std::vector<int> proxy_fds_;
};

// Polls `f` every 20 ms until it holds or `limit` passes; the last result.
template <typename F>
bool wait_until(F f, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

}  // namespace test_doubles
