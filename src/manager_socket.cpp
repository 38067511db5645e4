/*
 * Holds what the threads of a manager session share (the current socket with its epoch, the stop,
 * link and finished flags, the desk names) and does the framing and sending. An outgoing message
 * is framed as a varint length plus body, then written whole under one send mutex. Replacing the
 * socket raises the epoch, by which a reader notices that its connection is no longer the current
 * one. Frame_Decoder does the reverse of framing for bytes that arrive in arbitrary pieces.
 */
#include "manager_socket.h"

#include <chrono>
#include <mutex>
#include <thread>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "net.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"

namespace {

std::mutex& manager_send_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

std::mutex& cloud_desks_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

std::set<std::string>& cloud_desks() {
  static auto* s = new std::set<std::string>();
  return *s;
}

std::atomic<int> g_send_timeout_ms{MANAGER_SEND_TIMEOUT_MS};

}  // namespace

Manager_Socket manager_socket;
std::atomic<bool> manager_stop{false};
std::atomic<bool> manager_link_up{false};
std::atomic<bool> message_received{false};
// Starts true, as does heartbeat_finished: with no thread started yet, a stop that waits for both
// must return at once.
std::atomic<bool> recv_finished{true};
std::atomic<bool> heartbeat_finished{true};

// The state packs the epoch into the high 32 bits and the descriptor into the low 32: epoch 5 with
// socket 7, then exchange(-1), gives epoch 6 with low half FFFFFFFF and returns 7. The old
// descriptor is not closed here; that falls to the caller.
int Manager_Socket::exchange(int fd) noexcept {
  if (fd >= 0) net_os::set_timeouts(fd, g_send_timeout_ms.load(), MANAGER_RECV_TIMEOUT_MS);
  std::uint64_t old = state_.load();
  for (;;) {
    std::uint64_t epoch = (old >> 32) + 1;
    // Casting to 32 bits first keeps the sign bits of -1 out of the epoch half; the mask lets the
    // epoch wrap to 0.
    std::uint64_t next = ((epoch & 0xFFFFFFFFu) << 32) | static_cast<std::uint32_t>(fd);
    if (state_.compare_exchange_weak(old, next)) break;
  }
  return static_cast<std::int32_t>(old & 0xFFFFFFFFu);
}

void Manager_Socket::load(int& fd, std::uint32_t& epoch) const noexcept {
  // One load for both halves, so the descriptor and epoch belong to the same connection.
  std::uint64_t s = state_.load();
  fd = static_cast<std::int32_t>(s & 0xFFFFFFFFu);
  epoch = static_cast<std::uint32_t>(s >> 32);
}

std::string manager_link_status() { return manager_link_up.load() ? "0000" : "0001"; }

void close_manager_connection() {
  if (manager_socket.load() == -1) return;
  // When two threads close at once, exchange gives the descriptor to just one of them, so it is
  // closed once. Shutdown comes before close to wake a read blocked on the socket.
  int fd = manager_socket.exchange(-1);
  if (fd == -1) return;
  net_os::shutdown_socket(fd);
  net_os::close_socket(fd);
}

std::set<std::string> get_cloud_desks() {
  std::lock_guard<std::mutex> l(cloud_desks_mutex());
  return cloud_desks();
}

void merge_cloud_desks(const std::set<std::string>& names) {
  std::lock_guard<std::mutex> l(cloud_desks_mutex());
  cloud_desks().insert(names.begin(), names.end());
}

void set_cloud_desks(std::set<std::string> names) {
  std::lock_guard<std::mutex> l(cloud_desks_mutex());
  cloud_desks() = std::move(names);
}

bool frame_message(const Message& msg, std::string& out) {
  using google::protobuf::io::CodedOutputStream;
  out.clear();
  const std::size_t n = msg.ByteSizeLong();
  if (n > MAX_FRAME_BODY) {
    LOGE << "Message too large to send: " << n << " bytes";
    return false;
  }
  const auto body = static_cast<std::uint32_t>(n);
  // A 300-byte body takes a 2-byte header, so out becomes 302 bytes.
  const std::size_t header = CodedOutputStream::VarintSize32(body);
  out.resize(header + n);
  google::protobuf::io::ArrayOutputStream array(out.data(), static_cast<int>(out.size()));
  bool ok;
  {
    CodedOutputStream coded(&array);
    coded.WriteVarint32(body);
    ok = msg.SerializeToCodedStream(&coded) && !coded.HadError();
  }
  if (!ok) {
    LOGE << "Failed to SerializeToCodedStream";
    out.clear();
  }
  return ok;
}

Frame_Header decode_frame_header(const std::uint8_t* data, std::size_t size, std::uint32_t& body_size,
                                 std::size_t& header_size, std::size_t max_header) {
  const std::size_t avail = size < max_header ? size : max_header;
  google::protobuf::io::CodedInputStream in(data, static_cast<int>(avail));
  std::uint32_t value = 0;
  if (in.ReadVarint32(&value)) {
    if (value > MAX_FRAME_BODY) return Frame_Header::invalid;
    body_size = value;
    header_size = static_cast<std::size_t>(in.CurrentPosition());
    return Frame_Header::ok;
  }
  // A prefix of continuation bytes is incomplete, unless it already fills the allowed header.
  for (std::size_t i = 0; i < avail; ++i)
    if ((data[i] & 0x80) == 0) return Frame_Header::invalid;
  // Nothing but continuation bytes was seen. With max_header 4, the single byte AC gives
  // need_more, while four such bytes give invalid, as no allowed header can still come of them.
  return avail >= max_header ? Frame_Header::invalid : Frame_Header::need_more;
}

void Frame_Decoder::feed(const void* data, std::size_t size) {
  if (pos_ > 0 && pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  }
  buffer_.append(static_cast<const char*>(data), size);
}

// Gives 1 for a message, 0 when more bytes are needed and -1 for a broken stream. One feed may
// hold several frames, so call it until it stops returning 1. After -1 the next frame's start is
// unknown, hence the lasting broken_.
int Frame_Decoder::next(Message& out) {
  if (broken_) return -1;
  const auto* p = reinterpret_cast<const std::uint8_t*>(buffer_.data()) + pos_;
  const std::size_t avail = buffer_.size() - pos_;
  std::uint32_t body = 0;
  std::size_t header = 0;
  switch (decode_frame_header(p, avail, body, header)) {
    case Frame_Header::need_more:
      return 0;
    case Frame_Header::invalid:
      broken_ = true;
      return -1;
    case Frame_Header::ok:
      break;
  }
  // pos_ stays put, so the same header is decoded again after the next feed. With a 300-byte body
  // and a 2-byte header, 200 available bytes give 0 here.
  if (avail - header < body) return 0;
  if (!out.ParseFromArray(p + header, static_cast<int>(body))) {
    broken_ = true;
    return -1;
  }
  pos_ += header + body;
  if (pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  }
  return 1;
}

namespace {

// A link that its session closes on purpose meanwhile fails its sends: no fault of the link.
orvik::log::Severity send_failure_severity() {
  return manager_stop.load() ? orvik::log::Severity::debug : orvik::log::Severity::warning;
}

// send_n, also telling how many bytes went out before a failure.
int send_all(int socket, const char* data, int length, int& sent) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_send_timeout_ms.load());
  sent = 0;
  while (sent < length) {
    int err = 0;
    long n = net_os::send_some(socket, data + sent, static_cast<std::size_t>(length - sent), err);
    if (n >= 0) {
      sent += static_cast<int>(n);
      continue;
    }
    if (orvik_os::is_would_block(orvik_os::LOCAL_OS, err) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    ORVIK_LOG(send_failure_severity()) << "socket send failed, err=" << orvik_os::error_text(err);
    orvik_os::set_last_error(err);
    return -1;
  }
  return sent;
}

}  // namespace

int send_n(int socket, const char* data, int length, int /*flags*/) {
  int sent = 0;
  return send_all(socket, data, length, sent);
}

bool send_message(int socket, const Message& msg) {
  // Held until the frame is out or has failed, so frames from different threads cannot mix on the
  // wire.
  std::lock_guard<std::mutex> l(manager_send_mutex());
  if (msg.msg_type() != Heartbeat_Request && msg.msg_type() != Sync_Progress_Notify) {
    LOGD << "Send: " << MSG_TYPE_Name(msg.msg_type()) << ", sequence=" << orvik::utf8_to_local(msg.sequence());
  }
  std::string frame;
  if (!frame_message(msg, frame)) return false;
  int sent = 0;
  if (send_all(socket, frame.data(), static_cast<int>(frame.size()), sent) == -1) {
    const int err = orvik_os::last_error();
    ORVIK_LOG(send_failure_severity()) << "send() Failed: " << err;
    if (sent > 0) {
      // The manager now reads whatever follows as the rest of this frame: no further frame may go
      // out on this connection. Breaking it off makes every later send fail and the session
      // reconnect at once.
      LOGE << "Broke off the manager connection after a partial frame, sent=" << sent << " of " << frame.size()
           << " bytes";
      // Shutdown without close: the descriptor stays with manager_socket, and closing it here
      // would let close_manager_connection close a reused number.
      net_os::shutdown_socket(socket);
      // If a reconnect has already replaced this socket, the link state of the new connection is
      // left alone.
      if (manager_socket.load() == socket) manager_link_up.store(false);
    }
    orvik_os::set_last_error(err);
    return false;
  }
  return true;
}

bool send_heartbeat(int socket, const std::vector<std::string>& ips) {
  Message msg;
  msg.set_msg_type(Heartbeat_Request);
  auto* hb = msg.mutable_request()->mutable_heartbeat();
  for (const auto& ip : ips) hb->add_ips(ip);
  if (!send_message(socket, msg)) {
    LOGW << "Failed to send heartbeat";
    return false;
  }
  return true;
}

void notify_job_progress(std::int32_t instance_id, const std::string& speed, std::int64_t total,
                         std::int64_t current) {
  LOGV << "notify job id=" << instance_id << ", speed=" << speed << ", total=" << total
       << ", current=" << current;
  Message msg;
  msg.set_msg_type(Sync_Progress_Notify);
  auto* p = msg.mutable_notification()->mutable_sync_progress();
  p->set_instance_id(instance_id);
  p->set_speed(speed);
  // A negative size leaves its field unset; 0 is sent as a real value.
  if (total >= 0) p->set_total_size(total);
  if (current >= 0) p->set_current_size(current);
  (void)send_message(manager_socket.load(), msg);
}

void set_manager_send_timeout_for_test(int ms) { g_send_timeout_ms.store(ms); }
