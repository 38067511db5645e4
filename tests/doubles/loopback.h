// Small blocking-socket helpers for the test doubles and the tests that drive them (loopback only).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace test_doubles {

// A socket bound to 127.0.0.1:port (0: the system picks) and listening; -1 on failure.
int listen_loopback(uint16_t port, uint16_t* bound_port);
// Waits up to timeout_ms for a connection; -1 on time-out or failure.
int accept_within(int listen_fd, int timeout_ms);
// Connects to a numeric IPv4 address; -1 on failure.
int connect_to(const std::string& host, uint16_t port);
bool write_all(int fd, const void* data, size_t n);
// Exactly n bytes: n; orderly close before the first byte: 0; anything else: -1.
long read_exact(int fd, void* data, size_t n);
void close_fd(int& fd);

// Echoes every byte back on each accepted connection until stopped (the "peer" behind the relay).
class Echo_Server {
public:
  Echo_Server();
  ~Echo_Server();
  Echo_Server(const Echo_Server&) = delete;
  Echo_Server& operator=(const Echo_Server&) = delete;
  uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }

private:
  void run();
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::vector<std::thread> workers_;
  std::thread thread_;
};

}  // namespace test_doubles
