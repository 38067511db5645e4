// Benchmark driver: makes the data, pushes it with the sync library's client session through the
// relay double to the peer node as the transfers do, follows a folder in real time, and times other
// programs (rsync, cp) with their peak memory. Every command prints one line of key=value results.
//
//   bench_driver gen-tree DIR SMALL_COUNT BIG_COUNT BIG_BYTES
//   bench_driver gen-file PATH BYTES [append]
//   bench_driver push LOCAL_DIR RELAY_PORT
//   bench_driver realtime LOCAL_DIR REMOTE_DIR RELAY_PORT COUNT FILE_BYTES
//   bench_driver writes-then LOCAL_DIR COUNT FILE_BYTES -- PROGRAM ARGS...
//   bench_driver time -- PROGRAM ARGS...
//   bench_driver free-port
//
// The relay settings come from the environment: BENCH_RELAY_KEY (32 hex digits; empty: clear relay
// payloads), BENCH_USER, BENCH_INSTANCE.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "libquarn/client_ex.h"
#include "libquarn/generator.h"
#include "libquarn/proxy_connection.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "pelion/monitor.h"
#include "pelion/monitor_factory.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using libquarn::Gen_Info;

// The transfers group entries up to this many bytes into one range and send larger ones alone.
constexpr std::uint64_t GROUP_LIMIT = 10'485'760;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_driver: %s\n", what.c_str());
  std::exit(2);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

long self_maxrss_kb() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

// ---- data ----------------------------------------------------------------------------------------

// Content that is half text-like (compresses well) and half random, in 64 KiB pieces.
void fill(std::vector<char>& buf, std::mt19937_64& gen, std::uint64_t offset) {
  static const char words[] = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor ";
  for (std::size_t i = 0; i < buf.size(); ++i) {
    const std::uint64_t pos = offset + i;
    if ((pos >> 16) & 1)
      buf[i] = char(gen());
    else
      buf[i] = words[pos % (sizeof words - 1)];
  }
}

void write_content(const std::string& path, std::uint64_t bytes, bool append, std::uint64_t seed) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
  if (fd < 0) die("cannot open " + path + ": " + std::strerror(errno));
  std::mt19937_64 gen(seed);
  std::uint64_t offset = 0;
  if (append) {
    struct stat st {};
    ::fstat(fd, &st);
    offset = std::uint64_t(st.st_size);
  }
  std::vector<char> buf;
  std::uint64_t left = bytes;
  while (left > 0) {
    buf.resize(std::size_t(std::min<std::uint64_t>(left, 1 << 20)));
    fill(buf, gen, offset);
    std::size_t done = 0;
    while (done < buf.size()) {
      const ssize_t w = ::write(fd, buf.data() + done, buf.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) die("cannot write " + path + ": " + std::strerror(errno));
      done += std::size_t(w);
    }
    offset += buf.size();
    left -= buf.size();
  }
  ::close(fd);
}

// prefix + number + suffix (snprintf: GCC 12 warns falsely on the string concatenation at -O3).
std::string numbered(const char* prefix, long n, const char* suffix = "") {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%ld%s", prefix, n, suffix);
  return buf;
}

int gen_tree(const std::string& root, long small, long big, std::uint64_t big_bytes) {
  // Small files of 1 to 16 KiB, 100 to a folder, two levels deep.
  std::mt19937_64 sizes(7);
  std::uint64_t total = 0;
  for (long i = 0; i < small; ++i) {
    const stdfs::path dir = stdfs::path(root) / numbered("d", i / 1000) / numbered("s", (i / 100) % 10);
    if (i % 100 == 0) stdfs::create_directories(dir);
    const std::uint64_t n = 1024 + sizes() % (15 * 1024);
    write_content((dir / numbered("f", i, ".txt")).string(), n, false, std::uint64_t(i));
    total += n;
  }
  stdfs::create_directories(stdfs::path(root) / "big");
  for (long i = 0; i < big; ++i) {
    write_content((stdfs::path(root) / "big" / numbered("big", i, ".bin")).string(), big_bytes, false,
                  1000 + std::uint64_t(i));
    total += big_bytes;
  }
  std::printf("files=%ld bytes=%llu\n", small + big, (unsigned long long)total);
  return 0;
}

// ---- client session --------------------------------------------------------------------------------

void quiet_logs() {
  auto logger = spdlog::stderr_logger_mt("bench");
  logger->set_pattern("bench %v");
  orvik::log::install(logger, orvik::log::Severity::error);
}

std::string hex_to_bytes(const std::string& hex) {
  if (hex.size() % 2) die("BENCH_RELAY_KEY must have an even number of hex digits");
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A client configured as the transfers configure theirs.
std::unique_ptr<libquarn::Client_Ex> make_client(const std::string& local, std::uint16_t relay_port) {
  auto c = std::make_unique<libquarn::Client_Ex>("127.0.0.1", relay_port, orvik::utf8_to_utf16(local));
  c->set_time_tolerance(1'000'000);
  c->set_compress(true);
  c->set_bcdigest_min_size(1'048'576);
  c->set_no_compress_extensions("7z/bz2/gz/jpg/jpeg/mp3/mp4/png/rar/xz/zip/zst");
  c->set_proxy_user(env_or("BENCH_USER", "bench"));
  c->set_instance_id(std::stoull(env_or("BENCH_INSTANCE", "1")));
  c->set_proxy_key(hex_to_bytes(env_or("BENCH_RELAY_KEY", "")));
  c->set_proxy_auth_key(libquarn::DEFAULT_PROXY_AUTH_KEY);
  c->set_socket_timeout(120);
  c->set_ignore_security_data(true);
  c->set_mode(0755);
  return c;
}

// Bytes sent and received so far on this process's TCP sockets (the session's only one).
std::uint64_t wire_bytes() {
  std::uint64_t total = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    const int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == ::dirfd(d)) continue;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    tcp_info ti{};
    socklen_t len = sizeof ti;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) continue;
    total += ti.tcpi_bytes_acked + ti.tcpi_bytes_received;
  }
  ::closedir(d);
  return total;
}

std::vector<Gen_Info> walk(const std::string& root) {
  libquarn::Generator g(orvik::utf8_to_utf16(root), true);
  std::vector<Gen_Info> out;
  Gen_Info info;
  while (g.gen(info)) out.push_back(info);
  return out;
}

std::size_t group_size(const std::vector<Gen_Info>& entries, std::size_t t) {
  std::uint64_t total = entries[t].entry.size;
  if (total >= GROUP_LIMIT) return 1;
  std::size_t n = 1;
  while (t + n < entries.size() && entries[t + n].entry.size <= GROUP_LIMIT && total < GROUP_LIMIT) {
    total += entries[t + n].entry.size;
    ++n;
  }
  return n;
}

// Sends entries as the transfers do; returns the number of failed entries, -1 when the session broke.
long send_batches(libquarn::Client_Ex& client, const std::vector<Gen_Info>& entries) {
  long failed = 0;
  for (std::size_t t = 0; t < entries.size();) {
    const std::size_t n = group_size(entries, t);
    if (n == 1) {
      const auto r = client.sync(entries[t]);
      if (r.code == libquarn::Failure_Code::network_error) return -1;
      if (r.code != libquarn::Failure_Code::no_failure) ++failed;
    } else {
      if (!client.sync_range(entries, std::int64_t(t), std::int64_t(n))) return -1;
      failed += long(client.failures().size());
    }
    t += n;
  }
  return failed;
}

int push(const std::string& local, std::uint16_t port) {
  quiet_logs();
  const auto t0 = Clock::now();
  auto client = make_client(local, port);
  if (!client->open([](const std::u16string&, std::uint64_t, std::uint64_t, bool) {})) die("open failed");
  const double open_secs = seconds_since(t0);
  const auto entries = walk(local);
  const long failed = send_batches(*client, entries);
  const std::uint64_t wire = wire_bytes();
  client->disconnect();
  const double secs = seconds_since(t0);
  if (failed < 0) die("the session broke off");
  std::printf("time_s=%.3f open_s=%.3f wire_bytes=%llu maxrss_kb=%ld entries=%zu failed=%ld\n", secs, open_secs,
              (unsigned long long)wire, self_maxrss_kb(), entries.size(), failed);
  return failed == 0 ? 0 : 1;
}

// ---- real time -------------------------------------------------------------------------------------

std::string rt_name(long i) { return numbered("rt", i, ".txt"); }

// Writes `count` files into dir, returning each file's write time.
std::vector<Clock::time_point> write_burst(const std::string& dir, long count, std::uint64_t bytes) {
  auto at = std::vector<Clock::time_point>(std::size_t(count));
  for (long i = 0; i < count; ++i) {
    at[std::size_t(i)] = Clock::now();
    write_content(dir + "/" + rt_name(i), bytes, false, 5000 + std::uint64_t(i));
  }
  return at;
}

// Watches local with the directory-change monitor and sends every file it reports as a single entry
// (or a range, when several are waiting); measures from each file's write to the return of the call
// that sent it (the peer has then stored it).
int realtime(const std::string& local, const std::string& remote, std::uint16_t port, long count,
             std::uint64_t bytes) {
  quiet_logs();
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::string> queue;  // relative names reported by the monitor
  auto on_events = [&](const std::vector<pelion::Event>& events, void*) {
    std::lock_guard lock(m);
    for (const auto& e : events) {
      if (std::getenv("BENCH_DEBUG")) {
        std::fprintf(stderr, "event %s", orvik::utf16_to_utf8(e.path()).c_str());
        for (auto f : e.flags()) std::fprintf(stderr, " %s", pelion::Event::flag_name(f).c_str());
        std::fprintf(stderr, "\n");
      }
      if (e.flags().count(pelion::Event_Flag::Removed) || e.flags().count(pelion::Event_Flag::IsDir)) continue;
      std::string full = orvik::utf16_to_utf8(e.path());
      if (full.size() <= local.size() + 1) continue;
      queue.push_back(full.substr(local.size() + 1));
    }
    cv.notify_one();
  };
  auto monitor = pelion::Monitor_Factory::create_monitor(pelion::SYSTEM_DEFAULT_MONITOR, {local}, on_events, nullptr);
  if (!monitor) die("no monitor");
  monitor->set_recursive(true);
  std::thread monitor_thread([&] { monitor->start(); });
  // The monitor sets its watch up on its first pass: touch a probe file until it is reported.
  const std::string probe = local + "/.bench-probe";
  for (int i = 0;; ++i) {
    if (i == 100) die("the monitor reports nothing");
    write_content(probe, 1, false, 1);
    std::unique_lock lock(m);
    if (cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return !queue.empty(); })) break;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::unlink(probe.c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  {
    std::lock_guard lock(m);
    queue.clear();
  }

  auto client = make_client(local, port);
  if (!client->open([](const std::u16string&, std::uint64_t, std::uint64_t, bool) {})) die("open failed");

  std::vector<Clock::time_point> written;
  std::atomic<bool> writes_done{false};
  const auto t0 = Clock::now();
  std::thread writer([&] {
    written = write_burst(local, count, bytes);
    writes_done = true;
  });

  std::map<std::string, Clock::time_point> arrived;
  const auto deadline = Clock::now() + std::chrono::seconds(300);
  bool broke = false;
  while (long(arrived.size()) < count && Clock::now() < deadline && !broke) {
    std::vector<std::string> names;
    {
      std::unique_lock lock(m);
      cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return !queue.empty(); });
      std::set<std::string> seen;
      for (auto& n : queue)
        if (seen.insert(n).second) names.push_back(n);
      queue.clear();
    }
    std::vector<Gen_Info> entries;
    for (const auto& n : names) {
      libquarn::Generator g(orvik::utf8_to_utf16(local), orvik::utf8_to_utf16(n));
      Gen_Info info;
      if (g.gen(info) && info.type != libquarn::Gen_Type::create_dir) entries.push_back(info);
    }
    if (entries.empty()) continue;
    if (send_batches(*client, entries) < 0) broke = true;
    const auto now = Clock::now();
    for (const auto& e : entries) {
      const std::string n = orvik::utf16_to_utf8(e.entry.name);
      // A file caught before its content was complete arrives again with its next change.
      if (e.entry.size == bytes) arrived[n] = now;
    }
  }
  const std::uint64_t wire = wire_bytes();
  client->disconnect();
  writer.join();
  monitor->stop();
  monitor_thread.join();
  if (broke) die("the session broke off");

  std::vector<double> lat;
  double last = 0;
  for (long i = 0; i < count; ++i) {
    auto it = arrived.find(rt_name(i));
    if (it == arrived.end()) continue;
    lat.push_back(std::chrono::duration<double>(it->second - written[std::size_t(i)]).count());
    last = std::max(last, std::chrono::duration<double>(it->second - t0).count());
  }
  long present = 0;
  for (long i = 0; i < count; ++i) {
    struct stat st {};
    if (::stat((remote + "/" + rt_name(i)).c_str(), &st) == 0 && std::uint64_t(st.st_size) == bytes) ++present;
  }
  std::sort(lat.begin(), lat.end());
  const double median = lat.empty() ? 0 : lat[lat.size() / 2];
  std::printf("time_s=%.3f median_s=%.3f wire_bytes=%llu maxrss_kb=%ld arrived=%zu present=%ld\n", last, median,
              (unsigned long long)wire, self_maxrss_kb(), lat.size(), present);
  return long(lat.size()) == count && present == count ? 0 : 1;
}

// ---- other programs --------------------------------------------------------------------------------

// Runs argv, waits, and reports its time and peak memory; its output goes to stderr.
int run_timed(char** argv, Clock::time_point t0) {
  const pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    ::dup2(2, 1);
    ::execvp(argv[0], argv);
    std::_Exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double secs = seconds_since(t0);
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  const int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  std::printf("time_s=%.3f maxrss_kb=%ld rc=%d\n", secs, ru.ru_maxrss, rc);
  return rc;
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    die("no free port");
  std::printf("%u\n", unsigned(ntohs(a.sin_port)));
  ::close(fd);
  return 0;
}

char** after_dashes(int argc, char** argv, int from) {
  for (int i = from; i < argc; ++i)
    if (std::strcmp(argv[i], "--") == 0 && i + 1 < argc) return argv + i + 1;
  die("missing -- PROGRAM");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  try {
    if (cmd == "gen-tree" && argc == 6) return gen_tree(argv[2], std::atol(argv[3]), std::atol(argv[4]), std::stoull(argv[5]));
    if (cmd == "gen-file" && (argc == 4 || argc == 5)) {
      write_content(argv[2], std::stoull(argv[3]), argc == 5, 99);
      return 0;
    }
    if (cmd == "push" && argc == 4) return push(argv[2], std::uint16_t(std::stoul(argv[3])));
    if (cmd == "realtime" && argc == 7)
      return realtime(argv[2], argv[3], std::uint16_t(std::stoul(argv[4])), std::atol(argv[5]), std::stoull(argv[6]));
    if (cmd == "writes-then" && argc > 6) {
      const auto t0 = Clock::now();
      write_burst(argv[2], std::atol(argv[3]), std::stoull(argv[4]));
      return run_timed(after_dashes(argc, argv, 5), t0);
    }
    if (cmd == "time" && argc > 3) return run_timed(after_dashes(argc, argv, 2), Clock::now());
    if (cmd == "free-port") return free_port();
  } catch (const std::exception& e) {
    die(e.what());
  }
  std::fprintf(stderr, "usage: see the head of bench/bench_driver.cpp\n");
  return 2;
}
