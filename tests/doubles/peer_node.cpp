// Peer sync node: stands in for the sync service of a cloud desktop.
//
//   peer_node --root DIR [--port N] [--timeout SECONDS] [--idle-timeout SECONDS] [--log LEVEL]
//             [--state DIR] [--full-disk-ends-session 1] [--script NAME [--bytes N]]
//
// Listens on 127.0.0.1 only (port 0: the system picks; the port is printed as one line on stdout).
// Each connection is one session on a thread of its own: the node answers the handshake (result 1,
// separator '/', linux, zstd when offered) and then runs the sync library's own receiver in the
// server role on DIR, which also serves pulls and listings through the sender. --state names the
// node's own state folder, where the sync library keeps its journal of the renames in flight (default:
// peer_node-state-UID in $TMPDIR or /tmp; none where that lies in DIR). --full-disk-ends-session 1:
// the receiver ends the session at a file that does not fit, after its answer when one is asked for
// (the protocol's rule, which a cloud desktop's service may keep), instead of failing that file alone.
// Scripts (canned answers instead of a real session):
//   reject          answer the handshake with result 0
//   wrong-reply     answer the handshake with a ping message
//   bad-checksum    answer with a handshake response whose checksum is wrong
//   bad-separator   answer with a handshake response whose separator is ':'
//   close-after     run a real session but close the connection after --bytes N bytes sent
//   close-after-first  the same for the first session only; later sessions are served whole
//   dotdot-pull     accept, then answer any pull with a file entry named "../x" (content "evil")
//   listing         a peer that says what it is told: answers every listing with the entries of
//                   --listing FILE (not the folder), records each name a pull asks for, and answers
//                   the pull with the asked entries' scripted content (--pull-reply send) or with
//                   nothing at all (--pull-reply nothing). Options of this script:
//                     --listing FILE  a JSON array of entries {"name", "type": "file"|"dir"|"link", "size",
//                                     "mtime", "mtime_nsec", "content", "listed" (false: not listed,
//                                     but sent unasked with every pull), "delivered": "file"|"dir"
//                                     (the kind a pull gets; the listed type, a file for a link,
//                                     unless given), "unread" (an errno: told after the listed entries
//                                     as an item the peer could not read; one not listed is not sent
//                                     unasked either), "count"
//                                     (N entries, "{}" in the name replaced by 0..N-1)}
//                     --record FILE   one JSON line per entry asked for: {"pulled": NAME, "type"}
//                     --windows 1     a Windows peer: os_type windows, separator '\'
//                     --per-stream N  entries per listing stream (10000)
//                     --hold-after N --gate FILE  after N listed entries, wait until FILE exists
// Exits on stdin EOF (when stdin is a pipe), when its parent dies, or after --idle-timeout seconds
// (default 60) without a session.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "libquarn/buffer.h"
#include "libquarn/message.h"
#include "libquarn/network.h"
#include "libquarn/receiver.h"
#include "libquarn/rename_leftovers.h"
#include "libquarn/socket.h"
#include "libquarn/stream.h"
#include "libquarn/tcp_connection.h"
#include "double_process.h"
#include "loopback.h"
#include "orvik/log.h"
#include "orvik/text.h"

using namespace libquarn;

namespace {

enum class Script {
  none,
  reject,
  wrong_reply,
  bad_checksum,
  bad_separator,
  close_after,
  close_after_first,
  dotdot_pull,
  listing
};

struct Settings {
  std::string root;
  std::string state;
  uint16_t port = 0;
  int timeout = 30;
  int idle_timeout = 60;
  Script script = Script::none;
  long long bytes = 0;
  orvik::log::Severity log = orvik::log::Severity::warning;
  bool full_disk_ends_session = false;
  // The listing script.
  std::string listing;
  std::string record;
  bool send_pulled = true;
  bool windows = false;
  std::size_t per_stream = 10000;
  std::size_t hold_after = 0;
  std::string gate;
};

Settings g;
test_doubles::Activity g_activity;

void note(const std::string& s) { std::cerr << "peer_node: " << s << std::endl; }

bool parse_args(int argc, char** argv) {
  static const std::pair<const char*, Script> scripts[] = {
      {"none", Script::none},           {"reject", Script::reject},
      {"wrong-reply", Script::wrong_reply}, {"bad-checksum", Script::bad_checksum},
      {"bad-separator", Script::bad_separator}, {"close-after", Script::close_after},
      {"close-after-first", Script::close_after_first}, {"dotdot-pull", Script::dotdot_pull},
      {"listing", Script::listing}};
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
    } else if (a == "--state") {
      g.state = v;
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
    } else if (a == "--listing") {
      g.listing = v;
    } else if (a == "--record") {
      g.record = v;
    } else if (a == "--pull-reply") {
      if (v != "send" && v != "nothing") return false;
      g.send_pulled = v == "send";
    } else if (a == "--full-disk-ends-session") {
      g.full_disk_ends_session = v == "1";
    } else if (a == "--windows") {
      g.windows = v == "1";
    } else if (a == "--per-stream") {
      g.per_stream = std::max<std::size_t>(1, std::stoul(v));
    } else if (a == "--hold-after") {
      g.hold_after = std::stoul(v);
    } else if (a == "--gate") {
      g.gate = v;
    } else if (a == "--log") {
      bool found = false;
      for (auto& [n, s] : levels)
        if (v == n) g.log = s, found = true;
      if (!found) return false;
    } else {
      return false;
    }
  }
  return !g.root.empty() && (g.script != Script::listing || !g.listing.empty());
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
  resp.separator = g.script == Script::bad_separator ? ':' : g.windows ? '\\' : LOCAL_SEPARATOR;
  resp.os_type = g.windows ? OS_Type::windows : LOCAL_OS_TYPE;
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

// ---- the listing script ----

struct Scripted_Entry {
  Directory_Entry entry;
  std::string content;
  bool listed = true;
  std::int32_t delivered = FT_REGULAR_FILE;  // the kind a pull gets
  int unread = 0;                            // told as unread, with this errno
};

std::vector<Scripted_Entry> load_listing() {
  std::ifstream in(g.listing);
  const auto doc = nlohmann::json::parse(in);
  std::vector<Scripted_Entry> out;
  for (const auto& j : doc) {
    Scripted_Entry e;
    const std::string type = j.value("type", "file");
    e.entry.type = type == "dir" ? FT_DIRECTORY : type == "link" ? FT_SYMLINK : FT_REGULAR_FILE;
    e.delivered = j.value("delivered", type) == "dir" ? FT_DIRECTORY : FT_REGULAR_FILE;
    e.entry.size = j.value("size", std::uint64_t(0));
    e.entry.mtime.tv_sec = j.value("mtime", std::int64_t(0));
    e.entry.mtime.tv_nsec = j.value("mtime_nsec", 0);
    e.entry.atime = e.entry.ctime = e.entry.mtime;
    e.entry.attributes = e.entry.type == FT_DIRECTORY ? 0x10 : 0x20;
    e.content = j.value("content", std::string());
    e.listed = j.value("listed", true);
    e.unread = j.value("unread", 0);
    const std::string name = j.value("name", std::string());
    const std::size_t count = j.value("count", std::size_t(0));
    if (count == 0) {
      e.entry.name = orvik::utf8_to_utf16(name);
      out.push_back(std::move(e));
      continue;
    }
    const std::size_t at = name.find("{}");
    for (std::size_t i = 0; i < count; ++i) {
      Scripted_Entry copy = e;
      copy.entry.name = orvik::utf8_to_utf16(at == std::string::npos ? name : std::string(name).replace(at, 2, std::to_string(i)));
      out.push_back(std::move(copy));
    }
  }
  return out;
}

void wait_for_gate() {
  while (::access(g.gate.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool answer_listing(Connection& conn, Buffer& buf, const std::vector<Scripted_Entry>& all) {
  msg::List_Dir_Request req;
  if (!req.parse(buf)) return false;
  msg::List_Dir_Response resp(0);
  if (!send_msg(conn, resp, buf)) return false;
  msg::Dir_Entries_Stream stream;
  std::size_t sent = 0;
  auto flush = [&] {
    if (stream.entries().empty()) return true;
    const bool ok = send_stream(conn, stream, buf) && conn.flush();
    sent += stream.entries().size();
    stream.clear_entries();
    if (ok && g.hold_after > 0 && !g.gate.empty() && sent >= g.hold_after) {
      wait_for_gate();
      g.hold_after = 0;
    }
    return ok;
  };
  std::vector<Failure_Item> unread;
  for (const auto& e : all) {
    if (e.unread != 0)
      unread.push_back({Role::source, orvik::utf16_to_utf8(e.entry.name), Failure_Code::query_failure,
                        static_cast<std::uint64_t>(e.unread)});
    if (!e.listed) continue;
    stream.add_entry(e.entry);
    if (stream.entries().size() >= g.per_stream && !flush()) return false;
  }
  // What it could not read is told after the entries; the end stream closes the answer.
  return flush() && send_failure(conn, unread, buf);
}

void record_pulled(const Directory_Entry& e) {
  if (g.record.empty()) return;
  static std::mutex m;
  std::lock_guard<std::mutex> l(m);
  const char* type = e.type == FT_DIRECTORY ? "dir" : e.type == FT_SYMLINK ? "link" : "file";
  std::ofstream(g.record, std::ios::app) << nlohmann::json{{"pulled", orvik::utf16_to_utf8(e.name)}, {"type", type}}.dump()
                                         << "\n";
}

bool send_scripted(Connection& conn, Buffer& buf, const Scripted_Entry& e) {
  const std::string path = orvik::utf16_to_utf8(e.entry.name);
  if (e.delivered == FT_DIRECTORY) {
    msg::Dir dir;
    dir.path = path;
    dir.attributes = 0x10;
    dir.atime = dir.mtime = dir.ctime = e.entry.mtime;
    return send_msg(conn, dir, buf) && send_end_stream(conn, buf);
  }
  msg::File file;
  file.path = path;
  file.size = e.content.size();
  file.attributes = 0x20;
  file.atime = file.mtime = file.ctime = e.entry.mtime;
  if (!send_msg(conn, file, buf)) return false;
  if (!e.content.empty()) {
    msg::Stream data(Stream_Type::data, 0, 0, 0, e.content.size(), Compression_Algorithm::none);
    if (!send_stream(conn, data, buf)) return false;
    if (conn.send_n(e.content.data(), int(e.content.size())) != int(e.content.size())) return false;
  }
  return send_end_stream(conn, buf);
}

// The asked entries (as recorded), their scripted content and then every unlisted entry; or nothing.
bool answer_pull(Connection& conn, Buffer& buf, const std::vector<Scripted_Entry>& all) {
  std::vector<Directory_Entry> asked;
  for (;;) {
    msg::Stream_Header hdr;
    if (!recv_stream_hdr(conn, hdr, buf)) return false;
    if (hdr.type == Stream_Type::end) break;
    if (hdr.type != Stream_Type::dir_entries || !recv_stream_data(conn, hdr, buf)) return false;
    msg::Dir_Entries_Stream stream;
    if (!stream.parse(buf)) return false;
    for (const auto& e : stream.entries()) {
      record_pulled(e);
      asked.push_back(e);
    }
  }
  if (g.send_pulled) {
    for (const auto& a : asked)
      for (const auto& e : all)
        if (e.listed && e.entry.name == a.name && e.entry.type == a.type) {
          if (!send_scripted(conn, buf, e)) return false;
          break;
        }
    for (const auto& e : all)
      if (!e.listed && e.unread == 0 && !send_scripted(conn, buf, e)) return false;
  }
  msg::Message end_pull(Message_Type::end_pull);
  return send_msg(conn, end_pull, buf);
}

void listing_session(Connection& conn, Buffer& buf) {
  std::vector<Scripted_Entry> all;
  try {
    all = load_listing();
  } catch (const std::exception& e) {
    note(std::string("cannot read the listing: ") + e.what());
    return;
  }
  for (;;) {
    msg::Header hdr;
    if (!recv_msg(conn, hdr, buf)) return;
    bool ok = false;
    switch (hdr.type) {
      case Message_Type::list_dir: ok = answer_listing(conn, buf, all); break;
      case Message_Type::pull_entries: ok = answer_pull(conn, buf, all); break;
      case Message_Type::failure_list: {
        // The client's failure-list exchange: ours is empty.
        msg::Message failure_list(Message_Type::failure_list);
        ok = send_msg(conn, failure_list, buf) && send_failure(conn, {}, buf);
        break;
      }
      default: note("unexpected message in the listing script"); break;
    }
    if (!ok) return;
  }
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
  ctx->set_full_disk_ends_session(g.full_disk_ends_session);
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
      case Script::listing:
        listing_session(*conn, buf);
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

// The node's own state folder: --state, else one of its own in the temporary folder, never in the
// folder it serves (none then).
std::string state_folder() {
  if (!g.state.empty()) return g.state;
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path base = tmp && *tmp == '/' ? tmp : "/tmp";
  const auto state = base / ("peer_node-state-" + std::to_string(::getuid()));
  std::error_code ec;
  const auto root = std::filesystem::weakly_canonical(g.root, ec);
  const auto in = std::filesystem::weakly_canonical(state, ec).lexically_relative(root);
  if (!ec && !in.empty() && *in.begin() != "..") {
    note("no state folder: " + state.string() + " lies in the folder served");
    return {};
  }
  return state.string();
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::signal(SIGPIPE, SIG_IGN);
  try {
    if (!parse_args(argc, argv)) {
      note("usage: peer_node --root DIR [--port N] [--timeout SECONDS] [--idle-timeout SECONDS] [--log LEVEL] "
           "[--state DIR] [--script reject|wrong-reply|bad-checksum|bad-separator|close-after|close-after-first|dotdot-pull|listing "
           "[--bytes N] [--listing FILE] [--record FILE] [--pull-reply send|nothing] [--windows 1] [--per-stream N] "
           "[--hold-after N --gate FILE]]");
      return 2;
    }
  } catch (const std::exception&) {
    note("bad argument value");
    return 2;
  }
  auto logger = spdlog::stderr_logger_mt("peer_node");
  logger->set_pattern("peer_node %v");
  orvik::log::install(logger, g.log);
  set_state_folder(state_folder());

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
