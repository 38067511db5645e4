// The sockets seam of the manager link and the network probes: plain BSD sockets on this platform.
// Every socket is close-on-exec, every send passes MSG_NOSIGNAL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace net_os {

using Socket = int;
constexpr Socket INVALID_SOCKET_VALUE = -1;

// A new IPv4 TCP socket, close-on-exec; INVALID_SOCKET_VALUE with `err` set on failure.
Socket tcp_socket(int& err) noexcept;
void close_socket(Socket s) noexcept;
// Both directions; another thread blocked on the socket returns with an error.
void shutdown_socket(Socket s) noexcept;
bool set_nonblocking(Socket s, bool on) noexcept;
// Send and receive time-outs in milliseconds (0 = none); false when either cannot be set.
bool set_timeouts(Socket s, int send_ms, int recv_ms) noexcept;

enum class Connect_Result { connected, in_progress, failed };
// Starts a connection to a numeric IPv4 address; `err` holds the error of a failed start.
// An address that is not numeric IPv4 fails with EINVAL.
Connect_Result connect_ipv4(Socket s, const std::string& address, int port, int& err) noexcept;
// Waits up to `timeout_ms` until one of the sockets is writable. Returns the number of writable
// sockets (0 on time-out, -1 with `err` on failure); `writable` gets one flag per socket.
int wait_writable(const std::vector<Socket>& sockets, int timeout_ms, std::vector<bool>& writable,
                  int& err) noexcept;
// SO_ERROR of the socket (the outcome of a non-blocking connect); the read failure's code when it
// cannot be read.
int socket_error(Socket s) noexcept;

// One send call; the count sent, or -1 with `err` set.
long send_some(Socket s, const void* data, std::size_t length, int& err) noexcept;
// One receive call; the count received (0 when the peer closed), or -1 with `err` set.
long recv_some(Socket s, void* data, std::size_t length, int& err) noexcept;
// Like recv_some, but the bytes stay in the socket (MSG_PEEK).
long peek_some(Socket s, void* data, std::size_t length, int& err) noexcept;

// The local host name (at most 127 bytes); false with `err` on failure.
bool host_name(std::string& out, int& err) noexcept;
// The IPv4 addresses of a host name as dotted texts, in the resolver's order (duplicates once);
// false with `err` (a resolver code, see resolve_error_text) when the name does not resolve.
bool resolve_ipv4(const std::string& name, std::vector<std::string>& out, int& err) noexcept;
std::string resolve_error_text(int err);

}  // namespace net_os
