// A byte pump between the client and the relay for the sync-job tests. It can be frozen (from then
// on nothing passes, so the session call in flight waits until the client is disconnected), and it
// can break the way off: cut the session after a number of bytes towards the relay, then refuse
// every new connection until it heals, as a relay that died and comes back.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "doubles/loopback.h"

namespace job_test {

class Gate {
public:
  explicit Gate(std::uint16_t target) : target_(target) {
    listen_fd_ = test_doubles::listen_loopback(0, &port_);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~Gate() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& t : pumps_) t.join();
    test_doubles::close_fd(listen_fd_);
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  std::uint16_t port() const { return port_; }
  void freeze() { frozen_ = true; }
  void thaw() { frozen_ = false; }
  // Once `bytes` more bytes went towards the relay, that session is cut and the gate is down.
  void cut_after(long long bytes) {
    down_ = false;
    cut_at_ = sent_.load() + bytes;
  }
  bool is_down() const { return down_.load(); }
  void heal() { down_ = false; }

private:
  void accept_loop() {
    while (!stop_) {
      int fd = test_doubles::accept_within(listen_fd_, 50);
      if (fd < 0) continue;
      if (down_) {
        test_doubles::close_fd(fd);
        continue;
      }
      pumps_.emplace_back([this, fd] { pump(fd); });
    }
  }
  void pump(int client) {
    int relay = test_doubles::connect_to("127.0.0.1", target_);
    char buf[16384];
    while (!stop_ && relay >= 0 && !down_) {
      if (frozen_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      pollfd p[2] = {{client, POLLIN, 0}, {relay, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      bool open = true;
      for (int i = 0; i < 2 && open; ++i) {
        if (p[i].revents == 0) continue;
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        open = n > 0 && test_doubles::write_all(p[1 - i].fd, buf, static_cast<std::size_t>(n));
        if (open && i == 0) {
          const long long at = cut_at_.load();
          if (at >= 0 && (sent_ += n) >= at) {
            cut_at_ = -1;
            down_ = true;
          }
        }
      }
      if (!open) break;
    }
    test_doubles::close_fd(relay);
    test_doubles::close_fd(client);
  }

  std::uint16_t target_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> frozen_{false};
  std::atomic<bool> down_{false};
  std::atomic<long long> cut_at_{-1};
  std::atomic<long long> sent_{0};
  std::thread thread_;
  std::vector<std::thread> pumps_;
};

}  // namespace job_test
