// The sync library's socket layer: the only place that calls the system's socket interface.
#pragma once

#include <cstdint>
#include <string>

namespace libquarn {

using Socket = int;
constexpr Socket INVALID_SOCKET_HANDLE = -1;

// Pushes exactly len bytes: len, 0 for len <= 0, -1 on a socket error (a send time-out included).
int send_n(Socket s, const void* data, int len, int flags);
// Pulls len bytes: len, fewer when the peer closed, 0 for len <= 0, -1 on a socket error (a receive
// time-out included; it is never retried).
int recv_n(Socket s, void* data, int len, int flags);
bool set_socket_nodelay(Socket s, bool on);
// Both the receive and the send time-out, in seconds.
bool set_socket_timeout(Socket s, std::int64_t seconds);

// A numeric IPv4 or IPv6 address and a port; host names are never resolved.
class Address_In {
public:
  Address_In();
  // "a.b.c.d", or an IPv6 address with an optional "%scope" (number or interface name).
  bool parse(const std::string& host, std::uint16_t port);
  int af() const noexcept { return af_; }
  // The socket address (a sockaddr) of the family, or nullptr (with an error record).
  const void* addr() const;
  // 16 for IPv4, 28 for IPv6, 0 (with an error record) otherwise.
  std::uint32_t addr_len() const;
  static std::uint32_t to_scope_id(const std::string& text);

private:
  int af_ = 0;
  alignas(8) unsigned char storage_[128];
};

namespace sock {
// A close-on-exec stream socket of the family, or INVALID_SOCKET_HANDLE.
Socket create(int af);
bool set_blocking(Socket s, bool blocking);
// 0 connected at once, 1 in progress (the caller waits and reads SO_ERROR), -1 failed at once
// (errno says why: no route, network unreachable, ...).
int start_connect(Socket s, const Address_In& addr);
// select() for writability with a timeout in seconds: the select result.
int wait_writable(Socket s, int timeout_seconds);
// The socket's pending error (SO_ERROR); -1 when it cannot be read.
int pending_error(Socket s);
// One receive of up to len bytes: what the socket holds once something has come, 0 when the peer
// closed, -1 on a socket error (a receive time-out included; errno says which), not logged.
int recv_some(Socket s, void* data, int len);
void shutdown_both(Socket s);
void close(Socket s);
}  // namespace sock

}  // namespace libquarn
