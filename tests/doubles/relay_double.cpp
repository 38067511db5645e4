// Relay double: stands in for the relay between the client and a cloud desktop's sync service.
//
//   relay_double --target HOST:PORT [--port N] [--key HEX] [--user NAME --instance N --auth-key KEY]
//                [--fault NAME] [--idle-timeout SECONDS] [--delay-ms N] [--rate N] [--plain 1]
//
// Listens on 127.0.0.1 only (port 0: the system picks; the port is printed as one line on stdout).
// Each client must open with the create-channel frame; with --user given its JSON must equal the
// expected text byte for byte. The double then connects to the target and carries bytes both ways:
// relay data frames on the client side, a plain byte stream on the target side; with --key the
// client-side payloads are AES-128-CBC as the relay does it. Faults (instead of carrying data):
//   drop-after-create  close the client right after the create-channel frame
//   bad-mark           answer with a frame whose mark is not 131
//   short-iv           answer with a 15-byte IV frame
//   oversize-length    answer with a head announcing more than 52,428,800 payload bytes
//   stall              accept everything, answer nothing
//   close-mid-frame    send a head for 100 bytes, 10 of them, then close
// --delay-ms N holds every byte N ms in each direction before passing it on (a path with round
// trips of 2N ms; at most 8 MiB wait in each direction). --rate N passes at most N bytes a second
// towards the target, as a slow line does (no more than N times the seconds since the first byte,
// give or take one piece of 16 KiB). --plain carries a plain byte stream on
// both sides with --plain 1 (no create-channel frame, no relay frames): a delaying TCP forwarder for other programs.
// Exits on stdin EOF (when stdin is a pipe), when its parent dies, or after --idle-timeout seconds
// (default 60) without a client.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "double_process.h"
#include "loopback.h"
#include "relay_protocol.h"

using namespace test_doubles;

namespace {

enum class Fault { none, drop_after_create, bad_mark, short_iv, oversize_length, stall, close_mid_frame };

struct Settings {
  uint16_t port = 0;
  std::string target_host;
  uint16_t target_port = 0;
  std::vector<uint8_t> key;
  bool check_json = false;
  std::string user;
  uint64_t instance = 0;
  std::string auth_key;
  Fault fault = Fault::none;
  int idle_timeout = 60;
  int delay_ms = 0;
  uint64_t rate = 0;
  bool plain = false;
};

Settings g;
Activity g_activity;

void note(const std::string& s) { std::cerr << "relay_double: " << s << std::endl; }

bool parse_fault(const std::string& s, Fault& f) {
  static const std::pair<const char*, Fault> names[] = {
      {"none", Fault::none},           {"drop-after-create", Fault::drop_after_create},
      {"bad-mark", Fault::bad_mark},   {"short-iv", Fault::short_iv},
      {"oversize-length", Fault::oversize_length}, {"stall", Fault::stall},
      {"close-mid-frame", Fault::close_mid_frame}};
  for (auto& [n, v] : names)
    if (s == n) {
      f = v;
      return true;
    }
  return false;
}

bool parse_args(int argc, char** argv) {
  bool have_target = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (!value(v)) return false;
    if (a == "--port") {
      g.port = uint16_t(std::stoul(v));
    } else if (a == "--target") {
      auto colon = v.rfind(':');
      if (colon == std::string::npos) return false;
      g.target_host = v.substr(0, colon);
      g.target_port = uint16_t(std::stoul(v.substr(colon + 1)));
      have_target = true;
    } else if (a == "--key") {
      g.key = from_hex(v);
      if (!v.empty() && g.key.size() != RELAY_BLOCK) return false;
    } else if (a == "--user") {
      g.user = v;
      g.check_json = true;
    } else if (a == "--instance") {
      g.instance = std::stoull(v);
    } else if (a == "--auth-key") {
      g.auth_key = v;
    } else if (a == "--fault") {
      if (!parse_fault(v, g.fault)) return false;
    } else if (a == "--idle-timeout") {
      g.idle_timeout = std::stoi(v);
    } else if (a == "--delay-ms") {
      g.delay_ms = std::stoi(v);
    } else if (a == "--rate") {
      g.rate = std::stoull(v);
    } else if (a == "--plain") {
      g.plain = v == "1";
    } else {
      return false;
    }
  }
  return have_target;
}

// Writes to one socket, each piece no sooner than --delay-ms after it was handed over (at once
// without a delay). At most LIMIT bytes wait; a writer beyond that waits for room.
class Outlet {
public:
  static constexpr size_t LIMIT = 8 << 20;
  using Clock = std::chrono::steady_clock;

  explicit Outlet(int fd) : fd_(fd) {
    if (g.delay_ms > 0) thread_ = std::thread([this] { run(); });
  }
  ~Outlet() { close(); }
  Outlet(const Outlet&) = delete;
  Outlet& operator=(const Outlet&) = delete;

  bool write(const uint8_t* p, size_t n) {
    if (g.delay_ms <= 0) return write_all(fd_, p, n);
    std::unique_lock<std::mutex> l(m_);
    room_.wait(l, [&] { return failed_ || queue_.empty() || waiting_ + n <= LIMIT; });
    if (failed_) return false;
    queue_.push_back({Clock::now() + std::chrono::milliseconds(g.delay_ms), std::vector<uint8_t>(p, p + n)});
    waiting_ += n;
    ready_.notify_one();
    return true;
  }
  // Waits until everything handed over is written (or writing failed).
  void close() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> l(m_);
      closing_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }

private:
  struct Piece {
    Clock::time_point due;
    std::vector<uint8_t> bytes;
  };
  void run() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      ready_.wait(l, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      const auto due = queue_.front().due;
      while (Clock::now() < due) ready_.wait_until(l, due);
      Piece piece = std::move(queue_.front());
      queue_.pop_front();
      waiting_ -= piece.bytes.size();
      room_.notify_all();
      l.unlock();
      const bool ok = write_all(fd_, piece.bytes.data(), piece.bytes.size());
      l.lock();
      if (!ok) {
        failed_ = true;
        queue_.clear();
        room_.notify_all();
        return;
      }
    }
  }

  int fd_;
  std::mutex m_;
  std::condition_variable ready_, room_;
  std::deque<Piece> queue_;
  size_t waiting_ = 0;
  bool closing_ = false;
  bool failed_ = false;
  std::thread thread_;
};

// Hands bytes to an outlet no faster than --rate: each piece waits until the pieces before it are
// due, and an idle line saves up no credit.
class Paced {
public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t PIECE = 16384;

  explicit Paced(Outlet& out) : out_(out) {}
  bool write(const uint8_t* p, size_t n) {
    if (g.rate == 0) return out_.write(p, n);
    for (size_t off = 0; off < n; off += PIECE) {
      const size_t k = std::min(PIECE, n - off);
      const auto now = Clock::now();
      if (next_ < now) next_ = now;
      std::this_thread::sleep_until(next_);
      next_ += std::chrono::nanoseconds(k * 1'000'000'000ULL / g.rate);
      if (!out_.write(p + off, k)) return false;
    }
    return true;
  }

private:
  Outlet& out_;
  Clock::time_point next_{};
};

bool send_frame(Outlet& out, uint32_t& seq, const std::vector<uint8_t>& payload) {
  auto f = relay_frame(RELAY_DATA, ++seq, payload.data(), payload.size());
  return out.write(f.data(), f.size());
}

// Plain bytes one way, through an outlet.
void forward_plain(int from, int to) {
  Outlet out(to);
  std::vector<uint8_t> buf(65536);
  for (;;) {
    ssize_t r = ::recv(from, buf.data(), buf.size(), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    g_activity.touch();
    if (!out.write(buf.data(), size_t(r))) break;
  }
  out.close();
  ::shutdown(from, SHUT_RDWR);
  ::shutdown(to, SHUT_RDWR);
}

bool send_frame(int fd, uint32_t& seq, const std::vector<uint8_t>& payload) {
  auto f = relay_frame(RELAY_DATA, ++seq, payload.data(), payload.size());
  return write_all(fd, f.data(), f.size());
}

// Reads and drops whatever the client sends until it closes.
void drain_until_closed(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    g_activity.touch();
  }
}

// Client frames -> clear bytes to the target.
void client_to_target(int cfd, int tfd) {
  Outlet outlet(tfd);
  Paced out(outlet);
  Cbc_Stream dec;
  std::vector<uint8_t> payload, clear;
  uint8_t h[RELAY_HEAD_LENGTH];
  for (;;) {
    long r = read_exact(cfd, h, sizeof h);
    if (r != long(sizeof h)) {
      if (r < 0) note("client closed inside a frame head");
      break;
    }
    Relay_Head head = get_head(h);
    if (head.mark != RELAY_MARK || head.type != RELAY_DATA || head.len > RELAY_MAX_PAYLOAD) {
      note("bad frame from client: mark=" + std::to_string(head.mark) + " type=" + std::to_string(head.type) +
           " len=" + std::to_string(head.len));
      break;
    }
    payload.resize(head.len);
    if (head.len && read_exact(cfd, payload.data(), head.len) != long(head.len)) {
      note("client closed inside a frame");
      break;
    }
    g_activity.touch();
    if (g.key.empty()) {
      if (!out.write(payload.data(), payload.size())) break;
      continue;
    }
    if (!dec.started()) {
      if (payload.size() != RELAY_BLOCK || !dec.start(false, g.key, payload.data())) {
        note("bad IV frame from client, size " + std::to_string(payload.size()));
        break;
      }
      continue;
    }
    if (!open_payload(dec, payload, clear)) {
      note("bad keyed payload from client");
      break;
    }
    if (!out.write(clear.data(), clear.size())) break;
  }
  outlet.close();
  ::shutdown(cfd, SHUT_RDWR);
  ::shutdown(tfd, SHUT_RDWR);
}

// Target bytes -> frames to the client.
void target_to_client(int cfd, int tfd, uint32_t& seq) {
  Outlet out(cfd);
  Cbc_Stream enc;
  if (!g.key.empty()) {
    auto iv = random_bytes(RELAY_BLOCK);
    if (iv.size() != RELAY_BLOCK || !enc.start(true, g.key, iv.data()) || !send_frame(out, seq, iv)) {
      note("failed to start the client-bound cipher");
      ::shutdown(cfd, SHUT_RDWR);
      ::shutdown(tfd, SHUT_RDWR);
      return;
    }
  }
  std::vector<uint8_t> buf(65536);
  for (;;) {
    ssize_t r = ::recv(tfd, buf.data(), buf.size(), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    g_activity.touch();
    std::vector<uint8_t> payload;
    if (g.key.empty())
      payload.assign(buf.begin(), buf.begin() + r);
    else
      payload = seal_payload(enc, buf.data(), size_t(r));
    if (payload.empty() || !send_frame(out, seq, payload)) break;
  }
  out.close();
  ::shutdown(cfd, SHUT_RDWR);
  ::shutdown(tfd, SHUT_RDWR);
}

void session(int cfd) {
  int tfd = -1;
  uint32_t seq = 0;
  uint8_t h[RELAY_HEAD_LENGTH];
  std::string json;
  Relay_Head head{};
  if (g.plain) {
    tfd = connect_to(g.target_host, g.target_port);
    if (tfd < 0) {
      note("cannot reach the target " + g.target_host + ":" + std::to_string(g.target_port));
      goto done;
    }
    std::thread up(forward_plain, cfd, tfd);
    forward_plain(tfd, cfd);
    up.join();
    goto done;
  }
  if (read_exact(cfd, h, sizeof h) != long(sizeof h)) {
    note("no create-channel head");
    goto done;
  }
  head = get_head(h);
  if (head.mark != RELAY_MARK || head.type != RELAY_CREATE || head.seq != 1 || head.len == 0 || head.len > 65536) {
    note("bad create-channel head: mark=" + std::to_string(head.mark) + " type=" + std::to_string(head.type) +
         " len=" + std::to_string(head.len) + " seq=" + std::to_string(head.seq));
    goto done;
  }
  json.resize(head.len);
  if (read_exact(cfd, json.data(), head.len) != long(head.len)) {
    note("short create-channel payload");
    goto done;
  }
  if (g.check_json && json != create_channel_json(g.auth_key, g.instance, g.user)) {
    note("create-channel JSON differs from the expected text");
    goto done;
  }

  switch (g.fault) {
    case Fault::none:
      break;
    case Fault::drop_after_create:
      goto done;
    case Fault::bad_mark: {
      std::vector<uint8_t> f = relay_frame(RELAY_DATA, ++seq, reinterpret_cast<const uint8_t*>("abcd"), 4);
      put_be32(f.data(), 130);
      write_all(cfd, f.data(), f.size());
      drain_until_closed(cfd);
      goto done;
    }
    case Fault::short_iv:
      send_frame(cfd, seq, random_bytes(RELAY_BLOCK - 1));
      drain_until_closed(cfd);
      goto done;
    case Fault::oversize_length: {
      uint8_t o[RELAY_HEAD_LENGTH];
      put_head(o, Relay_Head{RELAY_MARK, RELAY_DATA, RELAY_MAX_PAYLOAD + 1, ++seq});
      write_all(cfd, o, sizeof o);
      drain_until_closed(cfd);
      goto done;
    }
    case Fault::stall:
      drain_until_closed(cfd);
      goto done;
    case Fault::close_mid_frame: {
      std::vector<uint8_t> ten(10, 0x5a);
      uint8_t o[RELAY_HEAD_LENGTH];
      put_head(o, Relay_Head{RELAY_MARK, RELAY_DATA, 100, ++seq});
      write_all(cfd, o, sizeof o);
      write_all(cfd, ten.data(), ten.size());
      goto done;
    }
  }

  tfd = connect_to(g.target_host, g.target_port);
  if (tfd < 0) {
    note("cannot reach the target " + g.target_host + ":" + std::to_string(g.target_port));
    goto done;
  }
  {
    std::thread up(client_to_target, cfd, tfd);
    target_to_client(cfd, tfd, seq);
    up.join();
  }

done:
  close_fd(tfd);
  close_fd(cfd);
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::signal(SIGPIPE, SIG_IGN);
  try {
    if (!parse_args(argc, argv)) {
      note("usage: relay_double --target HOST:PORT [--port N] [--key HEX32] [--user NAME --instance N "
           "--auth-key KEY] [--fault NAME] [--idle-timeout SECONDS] [--delay-ms N] [--rate N] [--plain 1]");
      return 2;
    }
  } catch (const std::exception&) {
    note("bad argument value");
    return 2;
  }
  uint16_t port = 0;
  int lfd = listen_loopback(g.port, &port);
  if (lfd < 0) {
    note("cannot listen on 127.0.0.1:" + std::to_string(g.port));
    return 1;
  }
  std::printf("%u\n", unsigned(port));
  std::fflush(stdout);

  serve_until_idle(lfd, g.idle_timeout, g_activity, session);
}
