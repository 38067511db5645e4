/*
 * Runs the manager's side of the link with one accept thread and one worker per connection. Each
 * worker reads a frame, records it, passes it to the recorder, applies the hang-up and stall rules
 * and then writes the answer. The newest connection is the current one, the target of send() and
 * send_raw(), and accepting it shuts the previous one down. mutex_ guards the current descriptor,
 * the hooks and the record, while write_mutex_ keeps frames whole. Hooks should be set before
 * start() if they must see the first message.
 */
#include "manager_double_core.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "loopback.h"

namespace test_doubles {

namespace {

// Checked before the body buffer is allocated, so a broken length prefix cannot demand gigabytes.
constexpr std::uint32_t MAX_BODY = 268'435'455;

// Reads one frame; false on close or a broken frame.
bool read_frame(int fd, Message& out) {
  std::uint32_t size = 0;
  // Each byte carries seven bits, lowest group first, and its top bit says that more follow: 0xAC
  // 0x02 gives 44 + (2 << 7) = 300. A length still unfinished after five bytes is a broken frame.
  for (int i = 0, shift = 0;; ++i, shift += 7) {
    std::uint8_t b = 0;
    if (i >= 5 || read_exact(fd, &b, 1) != 1) return false;
    size |= std::uint32_t(b & 0x7F) << shift;
    if ((b & 0x80) == 0) break;
  }
  if (size > MAX_BODY) return false;
  std::string body(size, '\0');
  if (size > 0 && read_exact(fd, body.data(), size) != static_cast<long>(size)) return false;
  return out.ParseFromString(body);
}

}  // namespace

Manager_Double::Manager_Double(Manager_Rules rules) : rules_(std::move(rules)) {}

Manager_Double::~Manager_Double() { stop(); }

bool Manager_Double::start(std::uint16_t port) {
  listen_fd_ = listen_loopback(port, &port_);
  if (listen_fd_ < 0) return false;
  accept_thread_ = std::thread([this] { accept_loop(); });
  return true;
}

void Manager_Double::stop() {
  // The exchange lets the destructor call this again after an explicit stop(). The flag is not
  // reset, so a stopped object does not serve again.
  if (stop_.exchange(true)) return;
  {
    std::lock_guard l(mutex_);
    // Shutdown wakes a worker blocked in a read but leaves the descriptor open; closing it is the
    // worker's job in serve().
    if (current_fd_ >= 0) ::shutdown(current_fd_, SHUT_RDWR);
  }
  // Joined before the workers, since the accept loop adds to workers_.
  if (accept_thread_.joinable()) accept_thread_.join();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  close_fd(listen_fd_);
}

void Manager_Double::set_responder(int type, Responder responder) {
  std::lock_guard l(mutex_);
  responders_[type] = std::move(responder);
}

void Manager_Double::set_recorder(std::function<void(const Message&)> recorder) {
  std::lock_guard l(mutex_);
  recorder_ = std::move(recorder);
}

std::vector<Message> Manager_Double::received() const {
  std::lock_guard l(mutex_);
  return received_;
}

void Manager_Double::accept_loop() {
  while (!stop_) {
    int fd = accept_within(listen_fd_, 200);
    if (fd < 0) continue;
    ++connections_;
    {
      std::lock_guard l(mutex_);
      // The old worker sees its read end and cleans up by itself. Its descriptor cannot have been
      // closed yet, because serve() clears current_fd_ under this mutex before closing.
      if (current_fd_ >= 0) ::shutdown(current_fd_, SHUT_RDWR);
      current_fd_ = fd;
    }
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

bool Manager_Double::write_frame(int fd, const Message& msg) {
  std::string frame;
  {
    // Both streams hand over their buffered bytes when destroyed, so the frame is complete only
    // after this block ends.
    google::protobuf::io::StringOutputStream sos(&frame);
    google::protobuf::io::CodedOutputStream cos(&sos);
    cos.WriteVarint32(static_cast<std::uint32_t>(msg.ByteSizeLong()));
    if (!msg.SerializeToCodedStream(&cos)) return false;
  }
  // A worker's reply and a send() from another thread may go to the same socket; the lock keeps
  // one from landing inside the other, above all during the pauses of split mode.
  std::lock_guard l(write_mutex_);
  if (!rules_.split_frames) return write_all(fd, frame.data(), frame.size());
  // Pieces of 3 bytes with short pauses, so the reader sees the frame in parts.
  for (std::size_t i = 0; i < frame.size(); i += 3) {
    if (!write_all(fd, frame.data() + i, std::min<std::size_t>(3, frame.size() - i))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool Manager_Double::send(const Message& msg) {
  int fd;
  {
    std::lock_guard l(mutex_);
    fd = current_fd_;
  }
  return fd >= 0 && write_frame(fd, msg);
}

bool Manager_Double::send_raw(const std::string& bytes) {
  int fd;
  {
    std::lock_guard l(mutex_);
    fd = current_fd_;
  }
  std::lock_guard l(write_mutex_);
  return fd >= 0 && write_all(fd, bytes.data(), bytes.size());
}

Message Manager_Double::make_reply(const Message& request, bool result) {
  Message reply;
  // A reply's type is the request's plus one: 50 is answered with 51.
  reply.set_msg_type(static_cast<MSG_TYPE>(request.msg_type() + 1));
  reply.set_sequence(request.sequence());
  reply.set_version(request.version());
  reply.mutable_response()->set_result(result);
  reply.mutable_response()->set_last_response(true);
  return reply;
}

bool Manager_Double::answer(const Message& request, Message& reply) {
  const int type = request.msg_type();
  Responder custom;
  {
    std::lock_guard l(mutex_);
    auto it = responders_.find(type);
    // Copied so that it runs without mutex_ and may itself call methods that lock it. A custom
    // responder also bypasses the silent, refuse and no-response rules below.
    if (it != responders_.end()) custom = it->second;
  }
  if (custom) return custom(request, reply);
  if (rules_.silent.count(type)) return false;
  reply = make_reply(request, true);
  auto ref = rules_.refuse.find(type);
  if (ref != rules_.refuse.end()) {
    reply.mutable_response()->set_result(false);
    reply.mutable_response()->set_error_describe(ref->second);
  } else if (type == Get_Instances_Request) {
    *reply.mutable_response()->mutable_instances() = rules_.instances;
  } else if (type == Start_Sync_Request) {
    auto* sr = reply.mutable_response()->mutable_start_rsync();
    sr->set_enable_proxy(true);
    sr->mutable_proxy()->set_ip(rules_.relay_host);
    sr->mutable_proxy()->set_port(rules_.relay_port);
    sr->mutable_proxy()->set_secret_key(rules_.relay_key);
  } else if (type == Heartbeat_Request) {
    reply.clear_response();
  }
  // Applied last, so it strips a refusal as well as a normal answer.
  if (rules_.no_response.count(type)) reply.clear_response();
  return true;
}

void Manager_Double::serve(int fd) {
  while (!stop_) {
    Message request;
    if (!read_frame(fd, request)) break;
    std::function<void(const Message&)> recorder;
    {
      std::lock_guard l(mutex_);
      // Recorded before any rule is applied, so a message that causes a hang-up or a stall still
      // shows in received().
      received_.push_back(request);
      recorder = recorder_;
    }
    // Called outside the lock because a recorder may call send(), which takes mutex_ and would
    // otherwise deadlock.
    if (recorder) recorder(request);
    const int type = request.msg_type();
    if (rules_.hang_up.count(type)) break;
    if (type == stall_after_.load()) {
      // The socket stays open but unread, so the client's data piles up in the kernel buffers. A
      // newer connection is recognised by current_fd_ no longer holding this descriptor.
      auto replaced = [&] {
        std::lock_guard l(mutex_);
        return current_fd_ != fd;
      };
      while (!stop_ && !replaced()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      break;
    }
    if (request.sequence().empty()) continue;  // notifications get no answer
    Message reply;
    if (answer(request, reply) && !write_frame(fd, reply)) break;
  }
  {
    std::lock_guard l(mutex_);
    // After a replacement the field already belongs to the newer connection and must be left
    // alone.
    if (current_fd_ == fd) current_fd_ = -1;
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace test_doubles
