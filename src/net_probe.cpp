/*
 * Finds out by non-blocking connects which addresses accept a TCP connection; no data is sent.
 * test_tcp_connections starts a connect for every usable address, then waits on the unfinished
 * ones in rounds, dropping those that failed, until one succeeds or a wait yields nothing.
 * test_tcp_connection takes the same steps for a single address. Each socket is put in a
 * Socket_Holder as soon as it exists, so returns and skipped addresses need no closing code.
 */
#include "net_probe.h"

#include <atomic>
#include <map>

#include "net.h"
#include "orvik/log.h"
#include "orvik_os/errors.h"

namespace {

// Atomic so that the time-out can be changed while another thread probes; each probe reads it
// once.
std::atomic<int> g_single_timeout_ms{3000};

struct Socket_Closer {
  void operator()(int* s) const noexcept {
    if (s && *s != -1) net_os::close_socket(*s);
    delete s;
  }
};

}  // namespace

// If shared_ptr cannot allocate its control block, it runs the deleter on the pointer, so the
// socket is closed then too.
Socket_Holder make_socket_holder(int socket) { return Socket_Holder(new int(socket), Socket_Closer()); }

bool set_nonblocking(int socket, bool on) { return net_os::set_nonblocking(socket, on); }

void set_probe_timeout_for_test(int ms) { g_single_timeout_ms.store(ms); }

std::vector<std::string> get_ips(const std::string& name) {
  std::string host = name;
  int err = 0;
  // The local name is asked for only when `name` is empty; otherwise the && stops before the call.
  if (host.empty() && !net_os::host_name(host, err)) {
    LOGE << "Failed to gethostbyname, err=" << orvik_os::error_text(err);
    return {};
  }
  std::vector<std::string> out;
  if (!net_os::resolve_ipv4(host, out, err)) {
    LOGE << "Failed to gethostbyname, err=" << net_os::resolve_error_text(err);
    return {};
  }
  return out;
}

int test_tcp_connections(const std::vector<Probe_Address>& addresses, int timeout_seconds) {
  std::map<int, Socket_Holder> pending;  // by index, ascending
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const auto& a = addresses[i];
    if (a.address.empty() || a.port <= 0) {
      LOGW << "Skip invalid address: " << a.address << ":" << a.port;
      continue;
    }
    int err = 0;
    int s = net_os::tcp_socket(err);
    if (s == -1) {
      LOGW << "socket() Failed: " << orvik_os::error_text(err);
      continue;
    }
    auto holder = make_socket_holder(s);
    if (!net_os::set_nonblocking(s, true)) {
      LOGW << "Failed to connect " << a.address << ":" << a.port << ", error=" << orvik_os::error_text(orvik_os::last_error());
      continue;
    }
    switch (net_os::connect_ipv4(s, a.address, a.port, err)) {
      // An immediate success wins even over lower indices still in progress: with 0 pending and 1
      // connected at once, the result is 1.
      case net_os::Connect_Result::connected:
        LOGD << a.address << ":" << a.port << " is connectable";
        return static_cast<int>(i);
      case net_os::Connect_Result::in_progress:
        // This copy of the holder keeps the socket open once the loop's own holder goes out of
        // scope.
        pending[static_cast<int>(i)] = holder;
        break;
      case net_os::Connect_Result::failed:
        LOGW << "Failed to connect " << a.address << ":" << a.port << ", error=" << orvik_os::error_text(err);
        break;
    }
  }
  if (pending.empty()) return -1;
  // Only unfinished connects count, not the addresses passed in: 64 pending are accepted, 65 give
  // -1.
  if (pending.size() > PROBE_SET_LIMIT) {
    LOGE << "socks_to_test.size() = " << pending.size() << ", larger than FD_SETSIZE= " << PROBE_SET_LIMIT;
    return -1;
  }
  // A negative value becomes 0, a single look without waiting, because poll would take a negative
  // time-out as endless.
  const int timeout_ms = timeout_seconds < 0 ? 0 : timeout_seconds * 1000;
  // Each round has the full time-out. A round that neither returns nor finds a connection erases
  // at least one entry, so there are at most as many rounds as pending sockets.
  while (!pending.empty()) {
    std::vector<int> sockets;
    for (auto& [i, h] : pending) sockets.push_back(*h);
    std::vector<bool> writable;
    int err = 0;
    int rc = net_os::wait_writable(sockets, timeout_ms, writable, err);
    if (rc < 1) {
      LOGD << "select return <= 0";
      return -1;
    }
    // k is the position in `sockets`, which was filled in map order. It advances on every pass,
    // also when an entry is erased, so writable[k] keeps matching `it`.
    std::size_t k = 0;
    for (auto it = pending.begin(); it != pending.end(); ++k) {
      const auto& a = addresses[static_cast<std::size_t>(it->first)];
      if (writable[k]) {
        // Writable means only that the attempt has ended; SO_ERROR tells success from failure.
        if (net_os::socket_error(*it->second) == 0) {
          LOGD << a.address << ":" << a.port << " is connectable";
          return it->first;
        }
        LOGW << "Failed: " << a.address << ":" << a.port << " doesn't writable";
        // Erasing drops the last holder, which closes the socket; the next round rebuilds its list
        // without it.
        it = pending.erase(it);
      } else {
        LOGD << a.address << ":" << a.port << " doesn't ready";
        ++it;
      }
    }
  }
  return -1;
}

bool test_tcp_connection(const Probe_Address& a) {
  int err = 0;
  int s = net_os::tcp_socket(err);
  if (s == -1) {
    LOGW << "socket() Failed: " << orvik_os::error_text(err);
    return false;
  }
  auto holder = make_socket_holder(s);
  net_os::set_nonblocking(s, true);
  switch (net_os::connect_ipv4(s, a.address, a.port, err)) {
    case net_os::Connect_Result::connected:
      LOGD << a.address << ":" << a.port << " is connectable";
      return true;
    case net_os::Connect_Result::failed:
      LOGW << "Failed to connect " << a.address << ":" << a.port << ", rc=" << -1;
      return false;
    case net_os::Connect_Result::in_progress:
      break;
  }
  std::vector<bool> writable;
  int rc = net_os::wait_writable({s}, g_single_timeout_ms.load(), writable, err);
  // SO_ERROR is asked only after a successful wait: a connect still under way has no error yet and
  // would pass for connected.
  if (rc < 1 || net_os::socket_error(s) != 0) {
    LOGW << "Failed: " << a.address << ":" << a.port << " doesn't writable";
    return false;
  }
  LOGD << a.address << ":" << a.port << " is connectable";
  return true;
}
