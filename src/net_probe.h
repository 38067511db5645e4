// Plain TCP connect probes that find which of several addresses answers now, and the IPv4
// addresses of a host. Probes keep no state, never throw and close every socket they open.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct Probe_Address {
  std::string address;  // numeric IPv4
  int port = 0;
};

// At most this many sockets are probed at once.
constexpr std::size_t PROBE_SET_LIMIT = 64;

// Holds one probe socket and closes it on every way out.
using Socket_Holder = std::shared_ptr<int>;
Socket_Holder make_socket_holder(int socket);

// The IPv4 addresses of `name`, or of the local host when it is empty; empty on failure.
std::vector<std::string> get_ips(const std::string& name = std::string());
// The index of the address chosen (the lowest one connected in a round), or -1.
int test_tcp_connections(const std::vector<Probe_Address>& addresses, int timeout_seconds);
// One address, 3 s at most.
bool test_tcp_connection(const Probe_Address& address);
bool set_nonblocking(int socket, bool on);

// Test hook: the fixed time-out of test_tcp_connection (3000 ms).
void set_probe_timeout_for_test(int ms);
