// The one connection to the management server: its process-wide state, the frame format (a
// base-128 varint32 length, then the serialized Message) and the one way to write a frame.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "Message.pb.h"

// The current manager connection, -1 when there is none. Every stored socket gets the link's send
// and receive time-outs first, and every change of the value (a new connection, a close) advances
// the connection epoch, so requests written on an earlier connection can be told apart.
class Manager_Socket {
public:
  int load() const noexcept { return static_cast<std::int32_t>(state_.load() & 0xFFFFFFFFu); }
  operator int() const noexcept { return load(); }
  void store(int fd) noexcept { (void)exchange(fd); }
  Manager_Socket& operator=(int fd) noexcept {
    store(fd);
    return *this;
  }
  // Stores `fd` and returns the socket held before.
  int exchange(int fd) noexcept;
  // The socket and the epoch it belongs to, read together.
  void load(int& fd, std::uint32_t& epoch) const noexcept;
  std::uint32_t epoch() const noexcept { return static_cast<std::uint32_t>(state_.load() >> 32); }

private:
  std::atomic<std::uint64_t> state_{0xFFFFFFFFu};  // epoch 0, socket -1
};

extern Manager_Socket manager_socket;
// The session is ending (set by logout, cleared by registration).
extern std::atomic<bool> manager_stop;
// The link is usable (the same flag the front-end side reads).
extern std::atomic<bool> manager_link_up;
// A message was parsed by the receive path since the heartbeat last cleared it.
extern std::atomic<bool> message_received;
// No receive / heartbeat thread runs.
extern std::atomic<bool> recv_finished;
extern std::atomic<bool> heartbeat_finished;

// "0000" when the link is up, else "0001".
std::string manager_link_status();
// Shuts down and closes the current connection and sets the socket to -1; nothing when it is -1.
void close_manager_connection();

// The user's cloud-desktop host names.
std::set<std::string> get_cloud_desks();
void merge_cloud_desks(const std::set<std::string>& names);
void set_cloud_desks(std::set<std::string> names);

// Frames. A receiver reads the length from at most 4 bytes, so a body is below 2^28 bytes.
constexpr std::uint32_t MAX_FRAME_BODY = 268'435'455;

// The whole frame of `msg`; false (and `out` empty) when the message is too large or does not
// serialize.
bool frame_message(const Message& msg, std::string& out);

enum class Frame_Header { ok, need_more, invalid };
// Decodes the length at the start of `data`. `max_header` limits how many bytes the length may take.
Frame_Header decode_frame_header(const std::uint8_t* data, std::size_t size, std::uint32_t& body_size,
                                 std::size_t& header_size, std::size_t max_header = 4);

// Collects bytes as they arrive and yields whole messages, however the frames were split.
class Frame_Decoder {
public:
  void feed(const void* data, std::size_t size);
  // 1 with the next message in `out`, 0 when more bytes are needed, -1 when the stream is broken
  // (an invalid length or a body that does not parse); the decoder stays broken.
  int next(Message& out);
  std::size_t buffered() const noexcept { return buffer_.size() - pos_; }

private:
  std::string buffer_;
  std::size_t pos_ = 0;
  bool broken_ = false;
};

// Frames and sends one message under the send lock; true when every byte was sent.
bool send_message(int socket, const Message& msg);
// Sends all bytes (`flags` is reserved, pass 0); the count sent or -1. A socket that would block is
// retried every 50 ms, but never beyond the send time-out.
int send_n(int socket, const char* data, int length, int flags);
bool send_heartbeat(int socket, const std::vector<std::string>& ips);
void notify_job_progress(std::int32_t instance_id, const std::string& speed, std::int64_t total,
                         std::int64_t current);

// The time-outs every manager socket gets (milliseconds).
constexpr int MANAGER_SEND_TIMEOUT_MS = 10'000;
constexpr int MANAGER_RECV_TIMEOUT_MS = 30'000;
// Test hook: the send time-out (applied to sockets stored afterwards and to send_n's bound).
void set_manager_send_timeout_for_test(int ms);
