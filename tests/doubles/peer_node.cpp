// Peer sync node: stands in for the sync service of a cloud desktop.
//
//   peer_node --root DIR [--port N] [--timeout SECONDS] [--idle-timeout SECONDS] [--log LEVEL]
//             [--script NAME [--bytes N]]
//
// Listens on 127.0.0.1 only (port 0: the system picks; the port is printed as one line on stdout).
// Each connection is one session on a thread of its own: the node answers the handshake (result 1,
// separator '/', linux, zstd when offered) and then runs the sync library's own receiver in the
// server role on DIR, which also serves pulls and listings through the sender.
// Scripts (canned answers instead of a real session):
//   reject          answer the handshake with result 0
//   wrong-reply     answer the handshake with a ping message
//   bad-checksum    answer with a handshake response whose checksum is wrong
//   bad-separator   answer with a handshake response whose separator is ':'
//   close-after     run a real session but close the connection after --bytes N bytes sent
//   close-after-first  the same for the first session only; later sessions are served whole
//   dotdot-pull     accept, then answer any pull with a file entry named "../x" (content "evil")
// Exits on stdin EOF (when stdin is a pipe), when its parent dies, or after --idle-timeout seconds
// (default 60) without a session.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "libquarn/buffer.h"
#include "libquarn/message.h"
#include "libquarn/network.h"
#include "libquarn/receiver.h"
#include "libquarn/socket.h"
#include "libquarn/stream.h"
#include "libquarn/tcp_connection.h"
#include "double_process.h"
#include "loopback.h"
#include "orvik/log.h"
#include "orvik/text.h"

using namespace libquarn;

namespace {

enum class Script { none, reject, wrong_reply, bad_checksum, bad_separator, close_after, close_after_first, dotdot_pull };

struct Settings {
  std::string root;
  uint16_t port = 0;
  int timeout = 30;
  int idle_timeout = 60;
  Script script = Script::none;
  long long bytes = 0;
  orvik::log::Severity log = orvik::log::Severity::warning;
};

Settings g;
test_doubles::Activity g_activity;

void note(const std::string& s) { std::cerr << "peer_node: " << s << std::endl; }

bool parse_args(int argc, char** argv) {
  static const std::pair<const char*, Script> scripts[] = {
      {"none", Script::none},           {"reject", Script::reject},
      {"wrong-reply", Script::wrong_reply}, {"bad-checksum", Script::bad_checksum},
      {"bad-separator", Script::bad_separator}, {"close-after", Script::close_after},
      {"close-after-first", Script::close_after_first}, {"dotdot-pull", Script::dotdot_pull}};
  static const std::pair<const char*, orvik::log::Severity> levels[] = {
      {"none", orvik::log::Severity::none},       {"error", orvik::log::Severity::error},
      {"warning", orvik::log::Severity::warning}, {"info", orvik::log::Severity::info},
      {"debug", orvik::log::Severity::debug},     {"verbose", orvik::log::Severity::verbose}};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    if (a == "--root") {
      g.root = v;
    } else if (a == "--port") {
      g.port = uint16_t(std::stoul(v));
    } else if (a == "--timeout") {
      g.timeout = std::stoi(v);
    } else if (a == "--idle-timeout") {
      g.idle_timeout = std::stoi(v);
    } else if (a == "--bytes") {
      g.bytes = std::stoll(v);
    } else if (a == "--script") {
      bool found = false;
      for (auto& [n, s] : scripts)
        if (v == n) g.script = s, found = true;
      if (!found) return false;
    } else if (a == "--log") {
      bool found = false;
      for (auto& [n, s] : levels)
        if (v == n) g.log = s, found = true;
      if (!found) return false;
    } else {
      return false;
    }
  }
  return !g.root.empty();
}

// Passes everything through until `limit` bytes have been sent, then breaks the connection off.
class Close_After_Connection : public Connection {
public:
  Close_After_Connection(Connection_Ptr inner, long long limit) : inner_(std::move(inner)), left_(limit) {}
  bool connect(const std::string& host, std::uint16_t port, int timeout) override {
    return inner_->connect(host, port, timeout);
  }
  int send_n(const void* data, int len) override {
    if (left_ <= 0) return -1;
    if (len <= left_) {
      left_ -= len;
      return inner_->send_n(data, len);
    }
    inner_->send_n(data, int(left_));
    left_ = 0;
    note("closing after the byte limit");
    inner_->disconnect();
    return -1;
  }
  int recv_n(void* data, int len) override { return inner_->recv_n(data, len); }
  bool flush() override { return inner_->flush(); }
  bool disconnect() override { return inner_->disconnect(); }

private:
  Connection_Ptr inner_;
  long long left_;
};

bool send_raw(Connection& conn, Buffer& buf) {
  const int n = int(buf.used_size());
  return conn.send_n(buf.addr(), n) == n;
}

// Reads the client's handshake and sets the session up from it; false when it is not one.
bool read_handshake(Connection& conn, Buffer& buf, Context& ctx, msg::Handshake& hs) {
  msg::Header hdr;
  if (!recv_msg(conn, hdr, buf)) return false;
  if (hdr.type != Message_Type::handshake || !hs.parse(buf)) {
    note("the first message is not a handshake");
    return false;
  }
  if (hs.separator != '\\' && hs.separator != '/') {
    note("the client's separator is neither '\\' nor '/'");
    return false;
  }
  ctx.set_peer_os(hs.os_type);
  ctx.set_peer_separator(hs.separator);
  ctx.set_sync_options(hs.sync_options);
  ctx.set_delta_min_size(hs.bcdigest_min_size);
  ctx.set_time_tolerance(hs.time_tolerance);
  ctx.set_compress(hs.compress);
  ctx.set_ignore_extensions(hs.no_compress);
  std::unordered_set<std::uint8_t> common;
  for (auto a : hs.compression_algorithms)
    if (a == std::uint8_t(Compression_Algorithm::zstd)) common.insert(a);
  ctx.set_compression_algorithms(std::move(common));
  return true;
}

bool answer_handshake(Connection& conn, Buffer& buf, const msg::Handshake& hs) {
  msg::Handshake_Response resp;
  resp.result = g.script == Script::reject ? 0 : 1;
  resp.separator = g.script == Script::bad_separator ? ':' : LOCAL_SEPARATOR;
  resp.os_type = LOCAL_OS_TYPE;
  for (auto a : hs.compression_algorithms)
    if (a == std::uint8_t(Compression_Algorithm::zstd)) resp.compression_algorithms.insert(a);
  if (g.script == Script::wrong_reply) {
    msg::Message ping(Message_Type::ping);
    return send_msg(conn, ping, buf);
  }
  if (g.script == Script::bad_checksum) {
    if (!resp.gen(buf)) return false;
    buf.addr()[12] ^= 0x5a;  // the head's checksum
    return send_raw(conn, buf);
  }
  return send_msg(conn, resp, buf);
}

// Answers a pull with one file entry that names a place outside the client's root, then takes part
// in the failure-list exchange.
bool dotdot_pull(Connection& conn, Buffer& buf) {
  msg::Header hdr;
  if (!recv_msg(conn, hdr, buf) || hdr.type != Message_Type::pull_entries) return false;
  if (!skip_all_stream(conn, buf)) return false;
  static const char content[] = "evil";
  msg::File file;
  file.path = "../x";
  file.size = sizeof content - 1;
  file.attributes = 0x20;
  if (!send_msg(conn, file, buf)) return false;
  msg::Stream data(Stream_Type::data, 0, 0, 0, sizeof content - 1, Compression_Algorithm::none);
  if (!send_stream(conn, data, buf)) return false;
  if (conn.send_n(content, int(sizeof content - 1)) != int(sizeof content - 1)) return false;
  if (!send_end_stream(conn, buf)) return false;
  msg::Message end_pull(Message_Type::end_pull);
  if (!send_msg(conn, end_pull, buf)) return false;
  // The client's failure-list exchange: its message, ours and our (empty) list.
  if (!recv_msg(conn, hdr, buf) || hdr.type != Message_Type::failure_list) return false;
  msg::Message failure_list(Message_Type::failure_list);
  if (!send_msg(conn, failure_list, buf)) return false;
  if (!send_failure(conn, {}, buf)) return false;
  // Wait for the client to go.
  return recv_msg(conn, hdr, buf);
}

void session(Socket s) {
  set_socket_timeout(s, g.timeout);
  auto tcp = std::make_shared<TCP_Connection>();
  tcp->adopt(s);
  Connection_Ptr conn = tcp;
  // close-after-first: only the first session breaks off; every later one is served whole.
  static std::atomic<bool> first{true};
  if (g.script == Script::close_after || (g.script == Script::close_after_first && first.exchange(false)))
    conn = std::make_shared<Close_After_Connection>(tcp, g.bytes);
  auto ctx = std::make_shared<Context>(Role::target);
  Buffer buf(8);
  msg::Handshake hs;
  if (read_handshake(*conn, buf, *ctx, hs) && answer_handshake(*conn, buf, hs)) {
    switch (g.script) {
      case Script::none:
      case Script::close_after:
      case Script::close_after_first: {
        Receiver receiver(ctx, conn, orvik::utf8_to_utf16(g.root));
        receiver.process(false);
        break;
      }
      case Script::dotdot_pull:
        dotdot_pull(*conn, buf);
        break;
      default: {
        // Canned handshake answers: wait for the client to close.
        msg::Header hdr;
        recv_msg(*conn, hdr, buf);
        break;
      }
    }
  }
  tcp->disconnect();
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::signal(SIGPIPE, SIG_IGN);
  try {
    if (!parse_args(argc, argv)) {
      note("usage: peer_node --root DIR [--port N] [--timeout SECONDS] [--idle-timeout SECONDS] [--log LEVEL] "
           "[--script reject|wrong-reply|bad-checksum|bad-separator|close-after|close-after-first|dotdot-pull [--bytes N]]");
      return 2;
    }
  } catch (const std::exception&) {
    note("bad argument value");
    return 2;
  }
  auto logger = spdlog::stderr_logger_mt("peer_node");
  logger->set_pattern("peer_node %v");
  orvik::log::install(logger, g.log);

  uint16_t port = 0;
  int lfd = test_doubles::listen_loopback(g.port, &port);
  if (lfd < 0) {
    note("cannot listen on 127.0.0.1:" + std::to_string(g.port));
    return 1;
  }
  std::printf("%u\n", unsigned(port));
  std::fflush(stdout);

  test_doubles::serve_until_idle(lfd, g.idle_timeout, g_activity, session);
}
