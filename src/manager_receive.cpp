/*
 * Turns the byte stream of the manager connection into messages and acts on them, one
 * length-prefixed frame per call of recv_message. The length is peeked first, so that the buffer
 * can grow before read_body takes header and body off the socket together. A parsed message marks
 * the link as alive and goes to route_message, which offers responses to waiting handlers and
 * sends the rest to the instance, job or log code. Stop and upload orders run on detached threads
 * while reading goes on. The epoch passed down ties a read to one connection.
 */
#include "manager_receive.h"

#include <cstdio>
#include <thread>

#include <google/protobuf/io/coded_stream.h>

#include "crash_handler.h"
#include "instance_manager.h"
#include "job_manager.h"
#include "log_uploader.h"
#include "manager_socket.h"
#include "message_dispatcher.h"
#include "net.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"

namespace {

constexpr int PEEK_BYTES = 4;

// Each varint byte carries 7 bits of the value, so 127 fits in one byte and 300 needs two.
// recv_message adds this to the body size to learn how much to take off the socket.
int varint_size(std::uint32_t v) {
  if (v <= 127) return 1;
  if (v <= 16'383) return 2;
  if (v <= 2'097'151) return 3;
  if (v <= 268'435'455) return 4;
  return 5;
}

void read_hdr_varint_size(int n) { LOGV << "Varint size is " << n; }
void read_hdr(std::uint32_t n) { LOGV << "size of payload is " << n; }

void handle_notify_instance_info(const Message& msg) {
  if (!msg.has_notification() || !msg.notification().has_notify_instance_info()) {
    LOGW << "Receive invalid request, no notify info";
    return;
  }
  Instance_Manager::instance().update_info(msg.notification().notify_instance_info());
}

void handle_notify_instance_delete(const Message& msg) {
  if (!msg.has_notification() || !msg.notification().has_notify_instance_delete()) {
    LOGW << "Receive invalid request, no notify info";
    return;
  }
  Instance_Manager::instance().remove_instances(msg.notification().notify_instance_delete());
}

void handle_notify_instance_state(const Message& msg) {
  if (!msg.has_notification() || !msg.notification().has_notify_instance_state()) {
    LOGW << "Receive invalid request, no notify info";
    return;
  }
  Instance_Manager::instance().update_state(msg.notification().notify_instance_state());
}

}  // namespace

// Returns a short count when the peer closes or the epoch moves on, and -1 on an error even if
// some bytes had come; read_body treats anything but the full length as a failed read.
int recv_n(int socket, std::uint32_t epoch, std::uint8_t* data, int length, int /*flags*/) {
  if (length <= 0) return 0;
  int got = 0;
  while (got < length && manager_socket.epoch() == epoch) {
    int err = 0;
    const long n = net_os::recv_some(socket, data + got, static_cast<std::size_t>(length - got), err);
    LOGV << "request=" << (length - got) << ", receive=" << n;
    if (n < 0) {
      // A receive time-out of the blocking socket ends the read like any other error.
      LOGW << "socket recv failed, err=" << orvik_os::error_text(err);
      orvik_os::set_last_error(err);
      return -1;
    }
    if (n == 0) break;
    got += static_cast<int>(n);
  }
  return got;
}

// True means that a usable header was found and read_body was called, not that a message was
// handled: a failed body read or parse also ends in true, and the receive loop then goes on
// without its pause.
bool recv_message(int socket, std::uint32_t epoch, orvik::Buffer& buffer) {
  if (socket == -1) return false;
  std::uint8_t head[PEEK_BYTES] = {};
  int err = 0;
  const long peeked = net_os::peek_some(socket, head, sizeof head, err);
  if (peeked == 0) return false;
  if (peeked < 0) {
    LOGW << "Failed to recv() SOCKET_ERROR, error=" << orvik_os::error_text(err);
    return false;
  }
  const int n = static_cast<int>(peeked);
  std::uint32_t size_value = 0;
  std::uint32_t body = 0;
  bool ok;
  {
    google::protobuf::io::CodedInputStream in(head, n);
    int v = 0;
    ok = in.ReadVarintSizeAsInt(&v);
    if (ok) {
      size_value = static_cast<std::uint32_t>(v);
      read_hdr_varint_size(varint_size(size_value));
    }
  }
  if (ok) {
    google::protobuf::io::CodedInputStream in(head, n);
    ok = in.ReadVarint32(&body);
    if (ok) read_hdr(body);
  }
  // Peeking consumed nothing, so a header cut short by slow arrival is looked at again on the next
  // call.
  if (!ok || body > MAX_FRAME_BODY) {
    if (n >= PEEK_BYTES) return false;
    char hex[2 * PEEK_BYTES + 1] = {};
    for (int i = 0; i < PEEK_BYTES; ++i) std::snprintf(hex + 2 * i, 3, "%02x", head[i]);
    LOGE << "Invalid byte in socket len=" << n << ", content=" << hex;
    return false;
  }
  // A body of 300 bytes makes a total of 302. The sum is done in 64 bits so it cannot wrap before
  // expand judges it.
  const std::uint64_t total = static_cast<std::uint64_t>(varint_size(body)) + body;
  if (!buffer.expand(total)) {
    LOGE << "Failed to expand buffer";
    return false;
  }
  buffer.length = static_cast<std::uint32_t>(total);
  read_body(socket, epoch, buffer);
  return true;
}

void read_body(int socket, std::uint32_t epoch, orvik::Buffer& buffer) {
  std::uint8_t* data = buffer.data + buffer.offset;
  const int length = static_cast<int>(buffer.length);
  const int got = recv_n(socket, epoch, data, length, 0);
  if (got != length) {
    LOGW << "Error receiving data, request=" << length << ", receive=" << got << " err=" << orvik_os::last_error();
    return;
  }
  google::protobuf::io::CodedInputStream in(data, length);
  std::uint32_t body = 0;
  if (!in.ReadVarint32(&body)) {
    LOGE << "Failed to ReadVarint32";
    return;
  }
  const int header = static_cast<int>(in.CurrentPosition());
  Message msg;
  // A body that does not parse is never acted on.
  if (static_cast<std::int64_t>(header) + body > length ||
      !msg.ParseFromArray(data + header, static_cast<int>(body))) {
    LOGE << "Failed to parse the message from the manager, size=" << body << ", dropped";
    return;
  }
  if (msg.msg_type() != Heartbeat_Response && msg.msg_type() != Notify_Instance_State) {
    LOGD << "Receive: " << MSG_TYPE_Name(msg.msg_type()) << ", sequence: " << orvik::utf8_to_local(msg.sequence());
  }
  // Set before routing, and for unsupported types too: a message that parses is proof enough for
  // the heartbeat thread that the link works.
  message_received.store(true);
  route_message(msg);
}

// A response that dispatch does not take (non-zero result) falls through to the switch, and is
// logged as unsupported if its type has no case there.
void route_message(const Message& msg) {
  if (msg.has_response() && Message_Dispatcher::instance().dispatch(msg) == 0) return;
  switch (msg.msg_type()) {
    case Heartbeat_Response:
      return;
    case Stop_Sync_Request:
      std::thread([msg] {
        prepare_thread_for_crash_handler();
        handle_stop_sync_request(msg);
      }).detach();
      return;
    case Upload_Log_File:
      handle_upload_log(msg);
      return;
    case Notify_Instance_Info:
      handle_notify_instance_info(msg);
      return;
    case Notify_Instance_Delete:
      handle_notify_instance_delete(msg);
      return;
    case Notify_Instance_State:
      handle_notify_instance_state(msg);
      return;
    default:
      LOGE << "Receive unsupported message " << MSG_TYPE_Name(msg.msg_type());
      return;
  }
}

void handle_stop_sync_request(Message msg) {
  // An exception that left a detached thread's body would end the process.
  try {
    const std::int32_t id = msg.request().stop_rsync().instance_id();
    LOGI << "Receive stop job request, instance_id=" << id;
    if (!msg.has_request() || !msg.request().has_stop_rsync()) {
      LOGW << "Receive invalid request";
      return;
    }
    const bool result = Job_Manager::instance().stop(id, false);
    Message answer;
    answer.set_msg_type(Stop_Sync_Response);
    answer.set_sequence(msg.sequence());
    answer.mutable_response()->set_result(result);
    (void)send_message(manager_socket.load(), answer);
  } catch (const std::exception& e) {
    LOGE << "Exception catch: " << e.what();
  }
}

void handle_upload_log(const Message& msg) {
  if (!msg.has_request() || !msg.request().has_proxy()) {
    LOGW << "Receive invalid request";
    return;
  }
  // Proxy and sequence are copied because msg belongs to read_body and is gone soon after this
  // returns.
  std::thread([proxy = msg.request().proxy(), sequence = msg.sequence()] {
    prepare_thread_for_crash_handler();
    upload_log_thread(proxy, sequence);
  }).detach();
}
