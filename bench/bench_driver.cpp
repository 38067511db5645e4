// Benchmark driver: makes the data, pushes it with the sync library's client session through the
// relay double to the peer node as the transfers do, runs the real-time worker, and times other
// programs (rsync, cp) with their peak memory. Results are lines of key=value pairs.
//
//   bench_driver gen-tree DIR SMALL_COUNT BIG_COUNT BIG_BYTES [SMALL_MAX_BYTES]
//   bench_driver gen-file PATH BYTES [append]
//   bench_driver push LOCAL_DIR PORT [direct]
//   bench_driver pull LOCAL_DIR PORT [direct]
//   bench_driver local-sync SRC_DIR DST_DIR
//   bench_driver rename-merge DIR COUNT ROUNDS
//   bench_driver rename-across DIR OTHER_DIR COUNT ROUNDS [NAMES]
//   bench_driver rename-in-folder DIR COUNT ROUNDS [BURST...]
//   bench_driver rename-files-across DIR OTHER_DIR COUNT ROUNDS
//   bench_driver start-take-up DIR OTHER_DIR STALE_ENTRIES COPY_FILES ROUNDS
//   bench_driver realtime-product LOCAL_DIR REMOTE_DIR MANAGER_PORT WORK_DIR AGE_S BURST FILE_BYTES
//   bench_driver realtime-bulk LOCAL_DIR REMOTE_DIR MANAGER_PORT WORK_DIR AGE_S COUNT FILE_BYTES
//   bench_driver realtime-scale LOCAL_DIR REMOTE_DIR MANAGER_PORT WORK_DIR MANAGER_RECORD CHANGES
//   bench_driver realtime-latin LOCAL_DIR REMOTE_DIR MANAGER_PORT WORK_DIR MANAGER_RECORD SECONDS
//   bench_driver realtime-stop LOCAL_DIR MANAGER_PORT WORK_DIR MANAGER_RECORD FOLDERS
//   bench_driver realtime-reread LOCAL_DIR REMOTE_DIR MANAGER_PORT WORK_DIR MANAGER_RECORD COUNT FILE_BYTES
//   bench_driver push-product LOCAL_DIR MANAGER_PORT WORK_DIR
//   bench_driver failures-push LOCAL_DIR MANAGER_PORT WORK_DIR
//   bench_driver failures-closed LOCAL_DIR REMOTE_DIR MANAGER_PORT WORK_DIR MANAGER_RECORD FILES
//   bench_driver failures-beside LOCAL_DIR REMOTE_DIR MANAGER_PORT WORK_DIR MANAGER_RECORD FAILED NEW
//   bench_driver db WORK_DIR ROWS
//   bench_driver realtime-check WORK_DIR LISTED
//   bench_driver writes-then LOCAL_DIR COUNT FILE_BYTES -- PROGRAM ARGS...
//   bench_driver time -- PROGRAM ARGS...
//   bench_driver free-port
//
// The relay settings come from the environment: BENCH_RELAY_KEY (32 hex digits; empty: clear relay
// payloads), BENCH_USER, BENCH_INSTANCE. BENCH_LOG_LEVEL sets the client's log level (2 errors, the
// default; 4 information; 5 debugging), on stderr.
//
// PORT is the relay double's; with `direct` it is the peer node's own and the session goes over a
// plain TCP connection (no relay, no relay key).
// `push` asks the peer for the status of the walked entries first and sends only those that differ,
// as a push transfer does (BENCH_STATUS=0 leaves that out); the walk runs beside the status
// questions, handing them pages as it goes. `pull` lists the peer's folder and has it send every
// entry, as a pull transfer does, into LOCAL_DIR.
// Every result line carries cpu_s, this process's CPU time (user and system), and, when
// BENCH_PEER_PID names the serving process (peer node or rsync daemon), peer_cpu_s, that process's
// CPU time (its reaped children's included) over the same span. `realtime-product` runs the jobs layer's
// real-time worker in this process against the manager double; AGE_S 0 keeps the worker's own wait
// before it stores a change, another value sets it through the worker's test hook. `realtime-bulk`
// runs the same worker on COUNT files created, then renamed as one folder, then deleted.
// `realtime-scale` starts the worker on a folder that already holds a tree (its first pass), then
// changes one file at a time, CHANGES times; MANAGER_RECORD is the manager double's record of the
// requests, where the worker's status reports show when it has fallen idle. `realtime-latin`,
// `realtime-stop` and `realtime-reread`: see their functions. `realtime-check` times the check of a
// real-time createSync with LISTED real-time instances of the desktop cached (each a folder of its
// own): the median of 21 checks of a folder not listed (taken, then let go) and of 21 of the last one
// listed under another spelling (refused). The `failures-` scenarios: see their functions.
// `rename-merge` times a recursive rename on one file system of a folder onto a folder that is there
// (a merge), the folder holding a child of COUNT files (in folders of 1,000) that the destination lacks
// and one file: the child moves whole by one rename; a state folder is set (DIR/state, as the client
// sets one). ROUNDS rounds, the data put back between them (outside the figure); prints the median and
// the spread.
// `rename-across` times a recursive rename of a folder of COUNT files of 4 KiB (in folders of 100) from
// DIR to OTHER_DIR, on another file system, where the rename falls back on the copy; with NAMES above 1
// each file has that many names in its folder. ROUNDS rounds, the data made anew between them (outside
// the figure); prints the median and the spread. With BENCH_INTO_FOLDERS=1 the destination and its
// folders are there already (a merge: the copy goes into them, its writers' files each recorded in the
// journal where OTHER_DIR makes no unnamed files, as FUSE); with BENCH_STATE_FOLDER=1 a state folder is
// set (DIR/state, as the client sets one).
// `rename-in-folder` times recursive renames inside a folder of COUNT files on one file system, with no
// leftover of a rename cut short anywhere and a state folder set (DIR/state, as the client sets one):
// ROUNDS renames of one file, and ROUNDS of a folder of 10 files, each to a new name in that folder and
// back by turns, each timed alone (median and spread); then for each BURST size N, N files of the folder
// renamed one after the other, timed as a whole (and per rename), put back outside the figure. With
// BENCH_STALE_ENTRIES=N, the journal first holds N entries of renames cut short whose folders were moved
// away since (sources set aside, each in a folder of its own, those folders then moved as one); the state
// folder is then set again as a start sets it (the client's own reach of folders), and the time it took to
// return and its take-up to end are printed before the renames.
// `rename-files-across` times a burst of COUNT recursive renames of single files of 4 KiB, one after the
// other, from DIR to OTHER_DIR on another file system, where each falls back on the copy; a state folder
// is set (DIR/state, as the client sets one). ROUNDS rounds, the files made anew between them (outside
// the figure); prints the median of the bursts (whole and per rename) and the spread.
// `start-take-up` times a start (the state folder set as the client sets it, with its reach of folders)
// over what renames cut short left: with STALE_ENTRIES above 0, a journal of that many entries whose
// folders were moved away since (as rename-in-folder leaves them, the journal put back before each round);
// with COPY_FILES above 0, a folder of that many files of 16 bytes (in folders of 1,000) moved from DIR to
// OTHER_DIR on another file system, its process killed about half way through the copy (made anew each
// round). With BENCH_PREVIOUS_ENTRIES=1 the stale entries are written as the previous version wrote them
// (without the tops of their file systems).
// Prints, per kind, the medians over ROUNDS of the time the start took to return and the time until its
// take-up ended (the client waits for that before anything else begins).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "file_db.h"
#include "file_system_name.h"
#include "file_manager.h"
#include "forward_transfer.h"
#include "error_manager.h"
#include "global_config.h"
#include "instance_manager.h"
#include "job.h"
#include "job_manager.h"
#include "libquarn/client_ex.h"
#include "libquarn/generator.h"
#include "libquarn/proxy_connection.h"
#include "libquarn/recursive_rename.h"
#include "libquarn/rename_leftovers.h"
#include "libquarn/temporary_name.h"
#include "manager_socket.h"
#include "message_dispatcher.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "pelion/monitor_factory.h"
#include "support/cut_short_rename.h"
#include "support/permission_checks.h"
#include "realtime_folders.h"
#include "realtime_worker.h"
#include "transfer.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using libquarn::Gen_Info;

// Entries per status request of a push transfer's first pass, and the transfers' time tolerance.
constexpr std::size_t STATUS_BATCH = 1000;
constexpr std::uint32_t TIME_TOLERANCE = 1'000'000;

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

double self_cpu_s() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double children_cpu_s() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of another process (user and system, its reaped children's included); -1 unknown.
double process_cpu_s(long pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return -1;
  char buf[4096];
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');  // the command name may hold blanks
  if (!p) return -1;
  // After ")": state (field 3) ... utime is field 14, stime 15, cutime 16, cstime 17.
  unsigned long long v[17] = {};
  int field = 3;
  for (const char* q = p + 2; *q && field <= 17; ++field) {
    if (field >= 14) v[field - 1] = std::strtoull(q, nullptr, 10);
    q = std::strchr(q, ' ');
    if (!q) break;
    ++q;
  }
  return double(v[13] + v[14] + v[15] + v[16]) / double(::sysconf(_SC_CLK_TCK));
}

// Child processes of pid still running (their CPU is counted once they are reaped).
bool has_children(long pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children").c_str(), "r");
  if (!f) return false;
  const int c = std::fgetc(f);
  std::fclose(f);
  return c != EOF;
}

// The serving process named by BENCH_PEER_PID: its CPU time now, after its children of a session
// that just ended are gone (at most 2 s).
double peer_cpu_now() {
  const char* v = std::getenv("BENCH_PEER_PID");
  if (!v || !*v) return -1;
  const long pid = std::atol(v);
  for (int i = 0; i < 200 && has_children(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return process_cpu_s(pid);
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

int gen_tree(const std::string& root, long small, long big, std::uint64_t big_bytes, std::uint64_t small_max) {
  // Small files of 1 KiB to small_max (excluded), 100 to a folder, two levels deep.
  if (small_max <= 1024) die("the small files' largest size must be above 1 KiB");
  std::mt19937_64 sizes(7);
  std::uint64_t total = 0;
  for (long i = 0; i < small; ++i) {
    const stdfs::path dir = stdfs::path(root) / numbered("d", i / 1000) / numbered("s", (i / 100) % 10);
    if (i % 100 == 0) stdfs::create_directories(dir);
    const std::uint64_t n = 1024 + sizes() % (small_max - 1024);
    write_content((dir / numbered("f", i, ".txt")).string(), n, false, std::uint64_t(i));
    total += n;
  }
  if (big > 0) stdfs::create_directories(stdfs::path(root) / "big");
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
  const char* level = std::getenv("BENCH_LOG_LEVEL");
  orvik::log::install(logger, level && *level ? orvik::log::Severity(std::atoi(level)) : orvik::log::Severity::error);
}

std::string hex_to_bytes(const std::string& hex) {
  if (hex.size() % 2) die("BENCH_RELAY_KEY must have an even number of hex digits");
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A client configured as the transfers configure theirs; `direct` leaves the relay out.
std::unique_ptr<libquarn::Client_Ex> make_client(const std::string& local, std::uint16_t port, bool direct) {
  auto c = std::make_unique<libquarn::Client_Ex>("127.0.0.1", port, orvik::utf8_to_utf16(local));
  c->set_time_tolerance(TIME_TOLERANCE);
  c->set_compress(true);
  c->set_bcdigest_min_size(1'048'576);
  c->set_no_compress_extensions("7z/bz2/gz/jpg/jpeg/mp3/mp4/png/rar/xz/zip/zst");
  if (!direct) {
    c->set_proxy_user(env_or("BENCH_USER", "bench"));
    c->set_instance_id(std::stoull(env_or("BENCH_INSTANCE", "1")));
    c->set_proxy_key(hex_to_bytes(env_or("BENCH_RELAY_KEY", "")));
    c->set_proxy_auth_key(libquarn::DEFAULT_PROXY_AUTH_KEY);
  }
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

// Sends entries as the transfers do; returns the number of failed entries, -1 when the session broke.
long send_batches(libquarn::Client_Ex& client, const std::vector<Gen_Info>& entries, bool pull) {
  long failed = 0;
  for (std::size_t t = 0; t < entries.size();) {
    const std::size_t n = Transfer::group_size(entries, t);
    if (n == 1) {
      const auto r = pull ? client.pull(entries[t]) : client.sync(entries[t]);
      if (r.code == libquarn::Failure_Code::network_error) return -1;
      if (r.code != libquarn::Failure_Code::no_failure) ++failed;
    } else {
      const bool ok = pull ? client.pull_range(entries, std::int64_t(t), std::int64_t(n))
                           : client.sync_range(entries, std::int64_t(t), std::int64_t(n));
      if (!ok) return -1;
      failed += long(client.failures().size());
    }
    t += n;
  }
  return failed;
}

void print_result(Clock::time_point t0, double open_secs, double peer_cpu0, const char* extra) {
  const double secs = seconds_since(t0);
  const double peer_cpu1 = peer_cpu_now();
  std::printf("time_s=%.3f open_s=%.3f wire_bytes=%llu maxrss_kb=%ld cpu_s=%.3f peer_cpu_s=%.3f %s\n", secs, open_secs,
              (unsigned long long)wire_bytes(), self_maxrss_kb(), self_cpu_s(),
              peer_cpu0 < 0 || peer_cpu1 < 0 ? -1.0 : peer_cpu1 - peer_cpu0, extra);
}

// A session opened as the transfers open theirs, with the clocks of a timed run started.
struct Opened {
  double peer_cpu0 = peer_cpu_now();
  Clock::time_point t0 = Clock::now();
  std::unique_ptr<libquarn::Client_Ex> client;
  double open_secs = 0;
};
Opened open_session(const std::string& local, std::uint16_t port, bool direct) {
  quiet_logs();
  Opened o;
  o.client = make_client(local, port, direct);
  if (!o.client->open([](const std::u16string&, std::uint64_t, std::uint64_t, bool) {})) die("open failed");
  o.open_secs = seconds_since(o.t0);
  return o;
}

int push(const std::string& local, std::uint16_t port, bool direct) {
  auto [peer_cpu0, t0, client, open_secs] = open_session(local, port, direct);
  // The walk on a thread of its own hands out pages of STATUS_BATCH entries as it goes.
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::vector<Gen_Info>> pages;
  bool walked_all = false;
  std::size_t walked = 0;
  std::thread walker([&] {
    libquarn::Generator g(orvik::utf8_to_utf16(local), true);
    std::vector<Gen_Info> page;
    Gen_Info info;
    auto hand_out = [&] {
      std::lock_guard<std::mutex> l(m);
      walked += page.size();
      pages.push_back(std::move(page));
      page.clear();
      cv.notify_one();
    };
    while (g.gen(info)) {
      page.push_back(info);
      if (page.size() == STATUS_BATCH) hand_out();
    }
    if (!page.empty()) hand_out();
    std::lock_guard<std::mutex> l(m);
    walked_all = true;
    cv.notify_one();
  });
  std::vector<Gen_Info> entries;
  std::size_t equal = 0;
  const bool ask = env_or("BENCH_STATUS", "1") == "1";
  // As a push transfer does before sending: ask for the status of a page at a time, a few pages
  // waiting for their answers at once, and leave out what the peer holds alike.
  Status_Window window(*client, TIME_TOLERANCE);
  std::deque<std::vector<Gen_Info>> asked;
  for (;;) {
    std::unique_lock<std::mutex> l(m);
    if (!pages.empty() && (!ask || !window.full())) {
      std::vector<Gen_Info> page = std::move(pages.front());
      pages.pop_front();
      l.unlock();
      if (!ask) {
        entries.insert(entries.end(), page.begin(), page.end());
        continue;
      }
      if (!window.ask(page)) die("the status request failed");
      asked.push_back(std::move(page));
      continue;
    }
    if (window.empty()) {
      if (walked_all && pages.empty()) break;
      cv.wait(l, [&] { return !pages.empty() || walked_all; });
      continue;
    }
    l.unlock();
    std::vector<bool> alike;
    if (!window.answer(alike)) die("the status request failed");
    const std::vector<Gen_Info> page = std::move(asked.front());
    asked.pop_front();
    for (std::size_t i = 0; i < page.size(); ++i) {
      if (alike[i])
        ++equal;
      else
        entries.push_back(page[i]);
    }
  }
  walker.join();
  const long failed = send_batches(*client, entries, false);
  char extra[160];
  std::snprintf(extra, sizeof extra, "entries=%zu equal=%zu sent=%zu failed=%ld", walked, equal, entries.size(), failed);
  print_result(t0, open_secs, peer_cpu0, extra);
  client->disconnect();
  if (failed < 0) die("the session broke off");
  return failed == 0 ? 0 : 1;
}

// As a pull transfer: the peer's folder listed, then every entry fetched in the transfers' groups.
int pull(const std::string& local, std::uint16_t port, bool direct) {
  auto [peer_cpu0, t0, client, open_secs] = open_session(local, port, direct);
  std::uint32_t reason = 0;
  std::vector<libquarn::Directory_Entry> listed;
  if (!client->list_dir(u"", true, true, reason, listed) || reason != 0) die("the listing failed");
  std::vector<Gen_Info> entries;
  entries.reserve(listed.size());
  for (auto& e : listed) {
    Gen_Info g;
    g.type = libquarn::ft_to_gt(e.type);
    g.entry = std::move(e);
    entries.push_back(std::move(g));
  }
  const long failed = send_batches(*client, entries, true);
  char extra[96];
  std::snprintf(extra, sizeof extra, "entries=%zu failed=%ld", entries.size(), failed);
  print_result(t0, open_secs, peer_cpu0, extra);
  client->disconnect();
  if (failed < 0) die("the session broke off");
  return failed == 0 ? 0 : 1;
}

// The local copy behind a recursive rename: sender and receiver joined by the in-memory pipe.
int local_sync_cmd(const std::string& src, const std::string& dst) {
  quiet_logs();
  const auto t0 = Clock::now();
  const bool ok = libquarn::local_sync(orvik::utf8_to_utf16(src), orvik::utf8_to_utf16(dst));
  const double secs = seconds_since(t0);
  std::printf("time_s=%.3f wire_bytes=0 maxrss_kb=%ld cpu_s=%.3f peer_cpu_s=-1 ok=%d\n", secs, self_maxrss_kb(),
              self_cpu_s(), ok ? 1 : 0);
  return ok ? 0 : 1;
}

// A merge on one file system whose large child moves whole (see the head of this file).
int rename_merge_cmd(const std::string& dir, long count, long rounds) {
  if (count < 1 || rounds < 1) die("rename-merge needs a COUNT and ROUNDS of 1 or more");
  quiet_logs();
  stdfs::create_directories(dir + "/state");
  libquarn::set_state_folder(dir + "/state");  // as the client sets one
  const std::string a = dir + "/a", m = dir + "/m";
  stdfs::create_directories(a + "/big");
  for (long i = 0; i < count; ++i) {
    const std::string folder = a + "/big/" + numbered("d", i / 1000);
    if (i % 1000 == 0) stdfs::create_directories(folder);
    write_content(folder + "/" + numbered("f", i % 1000), 16, false, std::uint64_t(i));
  }
  write_content(a + "/one.txt", 16, false, 1);
  std::vector<double> ms;
  for (long r = 0; r < rounds; ++r) {
    stdfs::create_directories(m);
    write_content(m + "/keep.txt", 16, false, 2);
    ::sync();
    const auto t0 = Clock::now();
    const bool ok = libquarn::recursive_rename(orvik::utf8_to_utf16(a), orvik::utf8_to_utf16(m),
                                               orvik::utf8_to_utf16(dir));
    ms.push_back(seconds_since(t0) * 1000);
    if (!ok || stdfs::exists(a) || !stdfs::exists(m + "/big")) die("the merge failed");
    stdfs::create_directories(a);
    stdfs::rename(m + "/big", a + "/big");
    stdfs::rename(m + "/one.txt", a + "/one.txt");
    stdfs::remove_all(m);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("items=%ld rounds=%ld median_ms=%.3f min_ms=%.3f max_ms=%.3f cpu_s=%.3f\n", count + 2, rounds,
              ms[ms.size() / 2], ms.front(), ms.back(), self_cpu_s());
  stdfs::remove_all(a);
  return 0;
}

// A rename to another file system, which copies (see the head of this file).
int rename_across_cmd(const std::string& dir, const std::string& other, long count, long rounds, long names) {
  if (count < 1 || rounds < 1 || names < 1) die("rename-across needs a COUNT, ROUNDS and NAMES of 1 or more");
  quiet_logs();
  const std::string a = dir + "/a", b = other + "/b";
  const bool into = env_or("BENCH_INTO_FOLDERS", "0") == "1";
  if (env_or("BENCH_STATE_FOLDER", "0") == "1") libquarn::set_state_folder(dir + "/state");
  std::vector<double> ms;
  for (long r = 0; r < rounds; ++r) {
    stdfs::remove_all(a);
    stdfs::remove_all(b);
    for (long i = 0; i < count; ++i) {
      const std::string folder = a + "/" + numbered("d", i / 100), file = folder + "/" + numbered("f", i % 100);
      if (i % 100 == 0) stdfs::create_directories(folder);
      if (i % 100 == 0 && into) stdfs::create_directories(b + "/" + numbered("d", i / 100));
      write_content(file, 4096, false, std::uint64_t(i));
      for (long n = 1; n < names; ++n) stdfs::create_hard_link(file, file + "." + std::to_string(n));
    }
    ::sync();
    const auto t0 = Clock::now();
    const bool ok = libquarn::recursive_rename(orvik::utf8_to_utf16(a), orvik::utf8_to_utf16(b));
    ms.push_back(seconds_since(t0) * 1000);
    if (!ok || stdfs::exists(a) || !stdfs::exists(b)) die("the rename failed");
  }
  struct stat st {};
  const bool linked = ::stat((b + "/" + numbered("d", 0) + "/" + numbered("f", 0)).c_str(), &st) == 0 &&
                      st.st_nlink == static_cast<nlink_t>(names);
  std::sort(ms.begin(), ms.end());
  std::printf("files=%ld names=%ld rounds=%ld median_ms=%.1f min_ms=%.1f max_ms=%.1f links_kept=%d cpu_s=%.3f\n",
              count, names, rounds, ms[ms.size() / 2], ms.front(), ms.back(), linked ? 1 : 0, self_cpu_s());
  stdfs::remove_all(b);
  return 0;
}

// Leaves `n` entries in the journal of the state folder set now whose folders are moved away then: each a
// source set aside in a folder of its own below `dir`, those folders moved as one (to DIR/stale-moved).
void make_stale_entries(const std::string& dir, long n) {
  const std::string stale = dir + "/stale";
  for (long i = 0; i < n; ++i) {
    const std::string holder = stale + "/" + numbered("h", i), name = libquarn::own_name_prefix() + "move-" + std::to_string(i);
    stdfs::create_directories(holder + "/" + name);
    libquarn::file_access::Unique_Fd fd(::open(holder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    libquarn::file_access::Item_Status st;
    if (!fd.valid() || !libquarn::file_access::stat_at(fd.get(), name, st)) die("cannot make " + holder);
    libquarn::Rename_Record record;
    record.begin(fd.get(), name, libquarn::Rename_Record::Kind::set_aside, &st);
  }  // each record ends with its folder still at its name: the entry stays
  stdfs::rename(stale, dir + "/stale-moved");
}

// The same in the journal of the state folder `state`; then sets the state folder again as a start does,
// and prints how long that took to return and its take-up to end.
void leave_stale_entries(const std::string& dir, const std::string& state, long n) {
  make_stale_entries(dir, n);
  const auto t0 = Clock::now();
  libquarn::set_state_folder(state, app_os::open_folder_without_waiting);
  const double returned = seconds_since(t0) * 1000;
  libquarn::wait_for_take_up(std::chrono::hours(1));
  std::printf("stale_entries=%ld start_returned_ms=%.3f take_up_ended_ms=%.3f\n", n, returned,
              seconds_since(t0) * 1000);
}

// The median of `v` (sorted here).
double median_of(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One start over the journal in `state`, timed: when it returned and when its take-up ended, in ms.
std::pair<double, double> timed_start(const std::string& state) {
  const auto t0 = Clock::now();
  libquarn::set_state_folder(state, app_os::open_folder_without_waiting);
  const double returned = seconds_since(t0) * 1000;
  libquarn::wait_for_take_up(std::chrono::hours(1));
  const double ended = seconds_since(t0) * 1000;
  libquarn::set_state_folder({});
  return {returned, ended};
}

long files_below(const std::string& folder) {
  long n = 0;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(folder, ec); it != stdfs::recursive_directory_iterator();
       it.increment(ec))
    n += it->is_regular_file() ? 1 : 0;
  return n;
}

// A start over stale entries and over a copy cut short (see the head of this file).
int start_take_up_cmd(const std::string& dir, const std::string& other, long stale, long files, long rounds) {
  if (rounds < 1 || stale < 0 || files < 0) die("start-take-up needs ROUNDS of 1 or more");
  quiet_logs();
  const std::string state = dir + "/state", journal = state + "/renames-in-flight", kept = dir + "/journal-kept";
  stdfs::create_directories(state);
  if (stale > 0) {
    libquarn::set_state_folder(state);
    make_stale_entries(dir, stale);
    libquarn::set_state_folder({});
    if (env_or("BENCH_PREVIOUS_ENTRIES", "0") == "1" && !test_support::write_as_the_previous_version(state))
      die("cannot write the entries as the previous version");
    stdfs::copy(journal, kept, stdfs::copy_options::recursive);
    std::vector<double> returned, ended;
    for (long r = 0; r < rounds; ++r) {
      stdfs::remove_all(journal);
      stdfs::copy(kept, journal, stdfs::copy_options::recursive);
      ::sync();
      const auto [ret, end] = timed_start(state);
      returned.push_back(ret);
      ended.push_back(end);
    }
    const long left = static_cast<long>(std::distance(stdfs::directory_iterator(journal), stdfs::directory_iterator()));
    std::printf("stale_entries=%ld rounds=%ld start_returned_ms=%.3f take_up_ended_ms=%.3f entries_left=%ld\n", stale,
                rounds, median_of(returned), median_of(ended), left);
    stdfs::remove_all(kept);
    stdfs::remove_all(dir + "/stale-moved");
  }
  if (files > 0) {
    const std::string from = dir + "/from", to = other + "/to";
    std::vector<double> returned, ended;
    long copied = 0, left = 0;
    for (long r = 0; r < rounds; ++r) {
      stdfs::remove_all(from);
      stdfs::remove_all(to);
      for (long i = 0; i < files; ++i) {
        const std::string folder = from + "/" + numbered("d", i / 1000);
        if (i % 1000 == 0) stdfs::create_directories(folder);
        write_content(folder + "/" + numbered("f", i % 1000), 16, false, std::uint64_t(i));
      }
      ::sync();
      const pid_t pid = ::fork();
      if (pid == 0) {
        libquarn::set_state_folder(state);
        long items = 0;
        libquarn::set_copying_hook_for_testing([&items, files] {
          if (++items == files * 3 / 2) ::kill(::getpid(), SIGKILL);
        });
        libquarn::recursive_rename(orvik::utf8_to_utf16(from), orvik::utf8_to_utf16(to));
        ::_exit(0);
      }
      int status = 0;
      if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFSIGNALED(status)) die("the copy was not cut short");
      copied = files_below(to);
      ::sync();
      const auto [ret, end] = timed_start(state);
      returned.push_back(ret);
      ended.push_back(end);
      left = files_below(to);
    }
    std::printf("copy_files=%ld copied_when_cut=%ld rounds=%ld start_returned_ms=%.3f take_up_ended_ms=%.3f "
                "files_left=%ld\n",
                files, copied, rounds, median_of(returned), median_of(ended), left);
    stdfs::remove_all(from);
    stdfs::remove_all(to);
  }
  return 0;
}

// Renames inside a large folder (see the head of this file).
int rename_in_folder_cmd(const std::string& dir, long count, long rounds, const std::vector<long>& bursts) {
  if (count < 1 || rounds < 1) die("rename-in-folder needs a COUNT and ROUNDS of 1 or more");
  quiet_logs();
  stdfs::create_directories(dir + "/state");
  libquarn::set_state_folder(dir + "/state");
  if (const char* stale = std::getenv("BENCH_STALE_ENTRIES"); stale && std::atol(stale) > 0)
    leave_stale_entries(dir, dir + "/state", std::atol(stale));
  const std::string big = dir + "/big";
  stdfs::create_directories(big + "/small");
  for (long i = 0; i < count; ++i) write_content(big + "/" + numbered("f", i), 16, false, std::uint64_t(i));
  for (long i = 0; i < 10; ++i) write_content(big + "/small/" + numbered("s", i), 16, false, std::uint64_t(i));
  const auto rename = [&](const std::string& from, const std::string& to) {
    if (!libquarn::recursive_rename(orvik::utf8_to_utf16(big + "/" + from), orvik::utf8_to_utf16(big + "/" + to),
                                    orvik::utf8_to_utf16(dir)))
      die("the rename of " + from + " failed");
  };
  ::sync();
  for (const auto& [kind, name] : {std::pair{"file", std::string("f0")}, std::pair{"folder", std::string("small")}}) {
    std::vector<double> ms;
    for (long r = 0; r < rounds; ++r) {
      const std::string from = r % 2 ? name + ".renamed" : name, to = r % 2 ? name : name + ".renamed";
      const auto t0 = Clock::now();
      rename(from, to);
      ms.push_back(seconds_since(t0) * 1000);
    }
    if (rounds % 2) rename(name + ".renamed", name);
    std::sort(ms.begin(), ms.end());
    std::printf("rename=%s items=%ld rounds=%ld median_ms=%.3f min_ms=%.3f max_ms=%.3f\n", kind, count + 11, rounds,
                ms[ms.size() / 2], ms.front(), ms.back());
  }
  for (const long n : bursts) {
    if (n < 1 || n > count) die("a BURST must lie between 1 and COUNT");
    const auto t0 = Clock::now();
    for (long i = 0; i < n; ++i) rename(numbered("f", i), numbered("g", i));
    const double ms = seconds_since(t0) * 1000;
    for (long i = 0; i < n; ++i) rename(numbered("g", i), numbered("f", i));
    std::printf("burst=%ld items=%ld total_ms=%.3f per_rename_ms=%.4f\n", n, count + 11, ms, ms / double(n));
  }
  std::printf("cpu_s=%.3f\n", self_cpu_s());
  stdfs::remove_all(big);
  stdfs::remove_all(dir + "/stale-moved");
  return 0;
}

// A burst of single files renamed to another file system (see the head of this file).
int rename_files_across_cmd(const std::string& dir, const std::string& other, long count, long rounds) {
  if (count < 1 || rounds < 1) die("rename-files-across needs a COUNT and ROUNDS of 1 or more");
  quiet_logs();
  stdfs::create_directories(dir + "/state");
  libquarn::set_state_folder(dir + "/state");  // as the client sets one
  const std::string a = dir + "/a", b = other + "/b";
  std::vector<double> ms;
  for (long r = 0; r < rounds; ++r) {
    stdfs::remove_all(a);
    stdfs::remove_all(b);
    stdfs::create_directories(a);
    stdfs::create_directories(b);
    for (long i = 0; i < count; ++i) write_content(a + "/" + numbered("f", i), 4096, false, std::uint64_t(i));
    ::sync();
    const auto t0 = Clock::now();
    for (long i = 0; i < count; ++i)
      if (!libquarn::recursive_rename(orvik::utf8_to_utf16(a + "/" + numbered("f", i)),
                                      orvik::utf8_to_utf16(b + "/" + numbered("f", i))))
        die("the rename of " + numbered("f", i) + " failed");
    ms.push_back(seconds_since(t0) * 1000);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("files=%ld rounds=%ld median_ms=%.1f per_rename_ms=%.3f min_ms=%.1f max_ms=%.1f cpu_s=%.3f\n", count,
              rounds, ms[ms.size() / 2], ms[ms.size() / 2] / double(count), ms.front(), ms.back(), self_cpu_s());
  stdfs::remove_all(a);
  stdfs::remove_all(b);
  return 0;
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

// Bytes sent and received on this process's TCP sockets, each socket's counters kept at their
// highest seen, so that a socket closed between two samples still counts (with its bytes up to
// the last sample).
class Wire_Sampler {
public:
  void sample() {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
      const int fd = std::atoi(e->d_name);
      if (fd <= 2 || fd == ::dirfd(d)) continue;
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
      tcp_info ti{};
      socklen_t len = sizeof ti;
      if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) continue;
      auto& v = seen_[std::uint64_t(st.st_ino)];
      v = std::max<std::uint64_t>(v, ti.tcpi_bytes_acked + ti.tcpi_bytes_received);
    }
    ::closedir(d);
  }
  std::uint64_t total() const {
    std::uint64_t t = 0;
    for (const auto& [ino, v] : seen_) t += v;
    return t;
  }

private:
  std::map<std::uint64_t, std::uint64_t> seen_;
};

int connect_local(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("cannot reach the manager");
  return fd;
}

// The client's jobs layer inside this process: its configuration (databases under WORK_DIR/db),
// the manager link to the manager double with the receive path handing its messages to the
// dispatcher, and the job workers.
class Product_Link {
public:
  // `job_settings`: more lines of the configuration's job section.
  Product_Link(const std::string& work, std::uint16_t manager_port, const std::string& job_settings = "") {
    stdfs::create_directories(work + "/db");
    const std::string ini = work + "/config.ini";
    std::FILE* f = std::fopen(ini.c_str(), "w");
    if (!f) die("cannot write " + ini);
    std::fprintf(f, "[job]\ndbDir=%s/db/\n%s", work.c_str(), job_settings.c_str());
    std::fclose(f);
    Global_Config::instance().load(ini);
    Global_Config::instance().set_user(env_or("BENCH_USER", "bench"));
    fd_ = connect_local(manager_port);
    manager_socket.store(fd_);
    manager_link_up = true;
    manager_stop = false;
    if (!Message_Dispatcher::instance().init()) die("the dispatcher did not start");
    receiver_ = std::thread([this] {
      Frame_Decoder decoder;
      char buf[4096];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return;
        decoder.feed(buf, std::size_t(n));
        Message m;
        while (decoder.next(m) == 1) Message_Dispatcher::instance().dispatch(m);
      }
    });
    Job_Manager::instance().init();
  }
  void stop() {
    auto& jm = Job_Manager::instance();
    jm.stop_all(true);
    jm.stop_workers();
    stop_ = true;
    if (receiver_.joinable()) receiver_.join();
    Message_Dispatcher::instance().stop();
    close_manager_connection();
  }

private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread receiver_;
};

// The real-time push instance of the real-time scenarios (follow-delete on), watching `local`; its id.
std::int32_t add_realtime_instance(const std::string& local) {
  const std::int32_t id = std::int32_t(std::stol(env_or("BENCH_INSTANCE", "1")));
  if (!Job_Manager::instance().add({id, local + "/", "D:\\bench", "bench", PUSH, true, true}))
    die("the real-time job was not added");
  return id;
}

// The jobs layer's real-time worker, as the client runs it, on an empty folder: once its watch is
// up, one file is written and then a burst of `burst` files; each file's time runs from its write
// to its appearance, complete, in the peer's folder. Prints one result line per phase.
int realtime_product(const std::string& local, const std::string& remote, std::uint16_t manager_port,
                     const std::string& work, long age, long burst, std::uint64_t bytes) {
  quiet_logs();
  if (age > 0) Realtime_Worker::set_timing_for_test({age, 0});
  Product_Link link(work, manager_port);
  auto& jm = Job_Manager::instance();
  const std::int32_t id = add_realtime_instance(local);

  Wire_Sampler wire;
  // Waits until every named file is in the peer's folder with `bytes` bytes; returns arrival times.
  auto wait_arrivals = [&](const std::vector<std::string>& names, std::chrono::seconds limit) {
    std::vector<Clock::time_point> at(names.size());
    std::vector<bool> done(names.size(), false);
    std::size_t left = names.size();
    const auto end = Clock::now() + limit;
    while (left > 0 && Clock::now() < end) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (done[i]) continue;
        struct stat st {};
        if (::stat((remote + "/" + names[i]).c_str(), &st) == 0 && std::uint64_t(st.st_size) == bytes) {
          at[i] = Clock::now();
          done[i] = true;
          --left;
        }
      }
      wire.sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (left > 0) die(std::to_string(left) + " files did not arrive");
    return at;
  };

  // The watch is set up by the monitor's first pass: a probe file shows it is up.
  write_content(local + "/.bench-probe", bytes, false, 1);
  wait_arrivals({".bench-probe"}, std::chrono::seconds(120));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the worker goes idle again

  auto phase = [&](const char* label, const std::string& prefix, long count) {
    wire.sample();
    const std::uint64_t wire0 = wire.total();
    std::vector<std::string> names;
    for (long i = 0; i < count; ++i) names.push_back(numbered(prefix.c_str(), i, ".txt"));
    std::vector<Clock::time_point> written(names.size());
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < names.size(); ++i) {
      written[i] = Clock::now();
      write_content(local + "/" + names[i], bytes, false, 5000 + i);
    }
    const auto arrived = wait_arrivals(names, std::chrono::seconds(300));
    std::vector<double> lat;
    double last = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
      lat.push_back(std::chrono::duration<double>(arrived[i] - written[i]).count());
      last = std::max(last, std::chrono::duration<double>(arrived[i] - t0).count());
    }
    std::sort(lat.begin(), lat.end());
    std::printf("phase=%s time_s=%.3f median_s=%.3f min_s=%.3f wire_bytes=%llu maxrss_kb=%ld arrived=%zu\n", label,
                last, lat[lat.size() / 2], lat.front(), (unsigned long long)(wire.total() - wire0), self_maxrss_kb(),
                lat.size());
    std::fflush(stdout);
  };
  phase("one", "one", 1);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  phase("burst", "rt", burst);

  jm.stop(id, true);
  link.stop();
  std::fflush(stdout);
  std::_Exit(0);
}

// CPU seconds of the client: the whole process but the calling (driver) thread, which writes,
// renames and deletes the files and watches the peer's folder.
double client_cpu_seconds() {
  auto secs = [](const rusage& ru) {
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  };
  rusage all{}, self{};
  ::getrusage(RUSAGE_SELF, &all);
  ::getrusage(RUSAGE_THREAD, &self);
  return secs(all) - secs(self);
}

// The real-time worker as shipped (or with AGE_S set) on a bulk of COUNT files: created in a new
// folder, then that folder renamed, then moved aside with COUNT other files made in a new folder of its
// name, then that folder deleted (follow-delete on). Each phase prints the time from the local change
// (the last file's write; the rename; the last new file's write; the start of the deletion) to the
// arrival of its last effect on the peer (the last file complete; every file under the new name and the
// old folder gone; the folder moved aside complete and the new one holding the new files alone; the
// folder gone), and the client's CPU seconds over the phase.
int realtime_bulk(const std::string& local, const std::string& remote, std::uint16_t manager_port,
                  const std::string& work, long age, long count, std::uint64_t bytes) {
  quiet_logs();
  if (age > 0) Realtime_Worker::set_timing_for_test({age, 0});
  Product_Link link(work, manager_port);
  const std::int32_t id = add_realtime_instance(local);
  auto complete = [bytes](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && std::uint64_t(st.st_size) == bytes;
  };
  auto absent = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
  };
  // Polls `done` every 10 ms for up to 300 s; the time it first held.
  auto wait_for = [](const char* what, const std::function<bool()>& done) {
    const auto end = Clock::now() + std::chrono::seconds(300);
    while (!done()) {
      if (Clock::now() > end) die(std::string(what) + " did not arrive");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Clock::now();
  };
  // Waits until every file of `dir` (on the peer) named with `prefix` is complete (with `gone`, absent);
  // files arrive about in order, so each round looks at the first ones not yet seen.
  auto wait_files = [&](const std::string& dir, const char* prefix = "f", bool gone = false) {
    std::size_t next = 0;
    return wait_for(gone ? "the old files' removal" : "the files", [&] {
      while (next < std::size_t(count)) {
        const std::string path = dir + "/" + numbered(prefix, long(next), ".txt");
        if (gone ? !absent(path) : !complete(path)) break;
        ++next;
      }
      return next == std::size_t(count);
    });
  };
  auto report = [](const char* label, double secs, double cpu, long files) {
    std::printf("phase=%s time_s=%.3f cpu_s=%.3f files=%ld maxrss_kb=%ld\n", label, secs, cpu, files, self_maxrss_kb());
    std::fflush(stdout);
  };
  auto since = [](Clock::time_point t0, Clock::time_point t1) { return std::chrono::duration<double>(t1 - t0).count(); };

  // The instance is up once a probe file has arrived; then it falls idle.
  write_content(local + "/.bench-probe", bytes, false, 1);
  wait_for("the probe", [&] { return complete(remote + "/.bench-probe"); });
  std::this_thread::sleep_for(std::chrono::seconds(3));

  double cpu0 = client_cpu_seconds();
  stdfs::create_directories(local + "/bulk");
  Clock::time_point last_write{};
  for (long i = 0; i < count; ++i) {
    last_write = Clock::now();
    write_content(local + "/bulk/" + numbered("f", i, ".txt"), bytes, false, 7000 + std::uint64_t(i));
  }
  const auto created = wait_files(remote + "/bulk");
  report("create", since(last_write, created), client_cpu_seconds() - cpu0, count);
  std::this_thread::sleep_for(std::chrono::seconds(3));

  cpu0 = client_cpu_seconds();
  const auto renamed_at = Clock::now();
  stdfs::rename(local + "/bulk", local + "/bulk2");
  wait_files(remote + "/bulk2");
  const auto renamed = wait_for("the old folder's removal", [&] { return absent(remote + "/bulk"); });
  report("rename", since(renamed_at, renamed), client_cpu_seconds() - cpu0, count);
  std::this_thread::sleep_for(std::chrono::seconds(3));

  // Moved aside, and as many other files made in a new folder of its name: the peer's folder holds
  // the new files alone once the old one's removal, held because a folder is there again, has looked
  // below it.
  cpu0 = client_cpu_seconds();
  stdfs::rename(local + "/bulk2", local + "/bulk2.old");
  stdfs::create_directories(local + "/bulk2");
  for (long i = 0; i < count; ++i) {
    last_write = Clock::now();
    write_content(local + "/bulk2/" + numbered("g", i, ".txt"), bytes, false, 9000 + std::uint64_t(i));
  }
  wait_files(remote + "/bulk2.old");
  wait_files(remote + "/bulk2", "g");
  const auto replaced = wait_files(remote + "/bulk2", "f", true);
  report("replace", since(last_write, replaced), client_cpu_seconds() - cpu0, count);
  std::this_thread::sleep_for(std::chrono::seconds(3));

  cpu0 = client_cpu_seconds();
  const auto deleted_at = Clock::now();
  stdfs::remove_all(local + "/bulk2");
  const auto deleted = wait_for("the folder's removal", [&] { return absent(remote + "/bulk2"); });
  report("delete", since(deleted_at, deleted), client_cpu_seconds() - cpu0, count);
  Job_Manager::instance().stop(id, true);
  link.stop();
  std::fflush(stdout);
  std::_Exit(0);
}

// The status reports of the manager double's record, read as the file grows: how many of them
// said `status` so far. An error report ends the run, unless errors are counted as the others.
class Status_Reports {
public:
  explicit Status_Reports(std::string path, bool count_errors = false)
      : path_(std::move(path)), count_errors_(count_errors) {}
  long count(const std::string& status) {
    std::FILE* f = std::fopen(path_.c_str(), "r");
    if (!f) return 0;
    std::fseek(f, long(offset_), SEEK_SET);
    char buf[65536];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) partial_.append(buf, n);
    std::fclose(f);
    std::size_t start = 0;
    for (std::size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string line = partial_.substr(start, nl - start);
      if (line.rfind("{\"type\":66,", 0) != 0) continue;
      if (!count_errors_ && line.find("\"INSTANCE_ERROR\"") != std::string::npos)
        die("the instance reported an error: " + line);
      for (const char* s : {"INSTANCE_FINISH", "INSTANCE_STOP", "INSTANCE_ERROR"})
        if (line.find(std::string("\"") + s + "\"") != std::string::npos) ++seen_[s];
    }
    offset_ += start;
    partial_.erase(0, start);
    return seen_[status];
  }

private:
  std::string path_;
  bool count_errors_ = false;
  std::size_t offset_ = 0;
  std::string partial_;
  std::map<std::string, long> seen_;
};

// The real-time worker as shipped on a folder that already holds a tree: the time and the client's
// CPU from the instance's start to the end of its first pass (every file sent, the instance idle
// and its finished rows archived), then for each of `changes` single changed files the same from
// the change to the instance's next idle. Prints one result line per phase.
int realtime_scale(const std::string& local, const std::string& remote, std::uint16_t manager_port,
                   const std::string& work, const std::string& record, long changes) {
  quiet_logs();
  long files = 0;
  for (auto it = stdfs::recursive_directory_iterator(local); it != stdfs::recursive_directory_iterator(); ++it)
    files += it->is_regular_file() ? 1 : 0;
  if (files <= changes) die("too few files for the changes");
  Product_Link link(work, manager_port);
  Status_Reports reports(record);
  const long finished0 = reports.count("INSTANCE_FINISH");
  std::int32_t id = 0;
  // Waits for the next report of the instance falling idle with every row sent, then for its
  // finished rows to be archived (which follows the report).
  auto wait_idle = [&](long finished_before) {
    const auto end = Clock::now() + std::chrono::seconds(1800);
    while (reports.count("INSTANCE_FINISH") <= finished_before) {
      if (reports.count("INSTANCE_STOP") > 0) die("the instance stopped");
      if (Clock::now() > end) die("the instance did not fall idle");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (;;) {
      std::int64_t rows = 0, size = 0, unarchived = 0;
      File_DB::instance().get_summary(id, false, rows, size, unarchived);
      if (unarchived == 0) break;
      if (Clock::now() > end) die("the finished rows were not archived");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Clock::now();
  };
  auto report = [](const char* label, double secs, double cpu, long n) {
    std::printf("phase=%s time_s=%.3f cpu_s=%.3f files=%ld maxrss_kb=%ld\n", label, secs, cpu, n, self_maxrss_kb());
    std::fflush(stdout);
  };

  double cpu0 = client_cpu_seconds();
  auto t0 = Clock::now();
  id = add_realtime_instance(local);
  auto idle = wait_idle(finished0);
  report("pass", std::chrono::duration<double>(idle - t0).count(), client_cpu_seconds() - cpu0, files);
  long arrived = 0;
  for (auto it = stdfs::recursive_directory_iterator(remote); it != stdfs::recursive_directory_iterator(); ++it)
    arrived += it->is_regular_file() ? 1 : 0;
  if (arrived != files) die(std::to_string(files - arrived) + " files did not arrive");

  for (long c = 0; c < changes; ++c) {
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the instance at rest
    const std::string rel = numbered("d0/s0/f", c, ".txt");
    const std::uint64_t bytes = 5000 + std::uint64_t(c);  // no file of the tree has this size
    const long finished_before = reports.count("INSTANCE_FINISH");
    cpu0 = client_cpu_seconds();
    t0 = Clock::now();
    write_content(local + "/" + rel, bytes, false, 9000 + std::uint64_t(c));
    idle = wait_idle(finished_before);
    const double cpu = client_cpu_seconds() - cpu0;
    struct stat st {};
    if (::stat((remote + "/" + rel).c_str(), &st) != 0 || std::uint64_t(st.st_size) != bytes)
      die("the changed file " + rel + " did not arrive");
    report("change", std::chrono::duration<double>(idle - t0).count(), cpu, 1);
  }
  Job_Manager::instance().stop(id, true);
  link.stop();
  std::fflush(stdout);
  std::_Exit(0);
}

// The real-time worker as shipped on a folder that already holds a tree: once its first pass is over,
// a log file at the top of the folder appended with a line once a second for `seconds` seconds, first
// under a UTF-8 name (app-cafe.log), then under a Latin-1 one (app-caf\xe9.log, which is not sent: its
// row fails). Each phase prints the client's CPU from the log's first write to 12 s after its last
// (the worker stores a change once it is 10 s old), and how many items the worker's rescans walked
// meanwhile (`rescans`: that count over the items of the tree).
int realtime_latin(const std::string& local, const std::string& remote, std::uint16_t manager_port,
                   const std::string& work, const std::string& record, long seconds) {
  quiet_logs();
  long items = 0;
  for (auto it = stdfs::recursive_directory_iterator(local); it != stdfs::recursive_directory_iterator(); ++it) ++items;
  std::atomic<long> walked{0};
  Realtime_Worker::set_hooks_for_test({.rescan_item = [&walked](std::int32_t) { ++walked; }});
  Product_Link link(work, manager_port);
  Status_Reports reports(record);
  const long finished0 = reports.count("INSTANCE_FINISH");
  const std::int32_t id = add_realtime_instance(local);
  const auto end = Clock::now() + std::chrono::seconds(1800);
  while (reports.count("INSTANCE_FINISH") <= finished0) {
    if (Clock::now() > end) die("the first pass did not end");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const char* name : {"app-cafe.log", "app-caf\xe9.log"}) {
    const bool utf8 = orvik::is_valid_utf8(name);
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the instance at rest
    const long walked0 = walked;
    const double cpu0 = client_cpu_seconds();
    const auto t0 = Clock::now();
    const std::string path = local + "/" + name;
    for (long s = 0; s < seconds; ++s) {
      std::FILE* f = std::fopen(path.c_str(), "a");
      if (!f) die("cannot append to the log");
      std::fprintf(f, "%ld a line of the log, written once a second\n", s);
      std::fclose(f);
      std::this_thread::sleep_until(t0 + std::chrono::seconds(s + 1));
    }
    std::this_thread::sleep_for(std::chrono::seconds(12));
    const double cpu = client_cpu_seconds() - cpu0;
    const long n = walked - walked0;
    struct stat here {}, there {};
    if (utf8 && (::stat(path.c_str(), &here) != 0 || ::stat((remote + "/" + name).c_str(), &there) != 0 ||
                 here.st_size != there.st_size))
      die("the log did not arrive whole");
    if (!utf8 && !File_DB::instance().has(id, {File_Status::FAIL})) die("the Latin-1 log has no failed row");
    std::printf("phase=%s cpu_s=%.3f walked=%ld rescans=%.1f seconds=%ld items=%ld maxrss_kb=%ld\n",
                utf8 ? "utf8" : "latin1", cpu, n, double(n) / double(items), seconds, items, self_maxrss_kb());
    std::fflush(stdout);
  }
  Realtime_Worker::set_hooks_for_test({});
  Job_Manager::instance().stop(id, true);
  link.stop();
  std::fflush(stdout);
  std::_Exit(0);
}

// A stop and a pause of a real-time instance while its monitor sets up the watches of a tree of
// `folders` folders (100 folders of folders, the rest below them), at the instance's start and, where
// this process may mount (root), again once a file system is mounted below the folder (the worker
// watches the whole tree anew). Each line gives the time the order took to return (`time_s`); the
// first line gives how long the watch of the tree takes on its own (`watch_s`), so that the orders,
// given `delay_s` after the start or the mount, come while it runs.
int realtime_stop(const std::string& local, std::uint16_t manager_port, const std::string& work,
                  const std::string& record, long folders) {
  quiet_logs();
  for (long i = 0; i < folders; ++i) {
    const stdfs::path dir = stdfs::path(local) / numbered("d", i % 100) / numbered("e", i / 100);
    stdfs::create_directories(dir);
  }
  stdfs::create_directories(local + "/mnt");
  // The watch alone: a monitor of the tree, from its start until it watches.
  double watch_s = 0;
  {
    auto m = pelion::Monitor_Factory::create_monitor(pelion::SYSTEM_DEFAULT_MONITOR, {local},
                                                     [](const std::vector<pelion::Event>&, void*) {}, nullptr);
    m->set_recursive(true);
    const auto t0 = Clock::now();
    std::thread t([&m] { m->start(); });
    while (!m->wait_watching(std::chrono::milliseconds(100))) {
      if (seconds_since(t0) > 300) die("the tree was never watched");
    }
    watch_s = seconds_since(t0);
    m->stop();
    t.join();
  }
  std::printf("phase=watch watch_s=%.3f folders=%ld\n", watch_s, folders);
  std::fflush(stdout);
  const double delay_s = std::min(0.5, watch_s / 4);
  const auto delay = std::chrono::duration<double>(delay_s);
  Product_Link link(work, manager_port);
  Status_Reports reports(record);
  auto& jm = Job_Manager::instance();
  auto timed = [](const char* label, const std::function<bool()>& order) {
    const auto t0 = Clock::now();
    if (!order()) die(std::string("the order did not go: ") + label);
    std::printf("phase=%s time_s=%.3f\n", label, seconds_since(t0));
    std::fflush(stdout);
  };
  std::int32_t id = 0;
  // At the start: a pause, then a stop of the paused instance; a stop alone.
  id = add_realtime_instance(local);
  std::this_thread::sleep_for(delay);
  timed("pause-at-start", [&] { return jm.stop(id, false); });
  timed("stop-after-pause", [&] { return jm.stop(id, true); });
  id = add_realtime_instance(local);
  std::this_thread::sleep_for(delay);
  timed("stop-at-start", [&] { return jm.stop(id, true); });
  if (::geteuid() == 0) {
    // Watched anew: a file system mounted below the folder, once the instance is idle.
    for (const char* order : {"pause-watched-anew", "stop-watched-anew"}) {
      const long finished0 = reports.count("INSTANCE_FINISH");
      id = add_realtime_instance(local);
      const auto end = Clock::now() + std::chrono::seconds(600);
      while (reports.count("INSTANCE_FINISH") <= finished0) {
        if (Clock::now() > end) die("the instance did not fall idle");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      std::this_thread::sleep_for(std::chrono::seconds(2));
      if (::mount("tmpfs", (local + "/mnt").c_str(), "tmpfs", 0, "size=1m") != 0) die("cannot mount");
      std::this_thread::sleep_for(delay + std::chrono::milliseconds(500));  // the mount table is followed each turn
      const bool pause = std::string(order).rfind("pause", 0) == 0;
      timed(order, [&] { return jm.stop(id, !pause); });
      if (pause) timed("stop-after-pause-watched-anew", [&] { return jm.stop(id, true); });
      ::umount2((local + "/mnt").c_str(), MNT_DETACH);
    }
  }
  link.stop();
  std::fflush(stdout);
  std::_Exit(0);
}

// Root passes every permission check: while `checks` lives, the client's threads started from here are
// held to them. Where they cannot be, the scenario `name` says it is skipped and the driver ends.
void skip_unless_held_to_permissions(const test_support::Permission_Checks& checks, const char* name) {
  if (checks.apply()) return;
  std::fprintf(stderr, "bench_driver: %s skipped: permissions do not apply here (root could not leave "
                       "CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH)\n", name);
  std::printf("phase=skipped\n");
  std::fflush(stdout);
  std::_Exit(0);
}

// The real-time worker as shipped on a folder holding a few small files and a folder `held` of `count`
// files of `bytes` bytes (in folders of 100 when more than 100), which the peer holds once the first
// pass is over. The instance is then added again (a restart) twice: first with everything readable;
// then with `held` closed to the client (mode 0, the client's threads held to permissions) until the
// instance reported it failed, when it is made readable again. Each prints the time from the restart,
// or from the folder made readable, to the instance's next INSTANCE_FINISH report, the client's CPU over
// it, the bytes on the client's sockets (the manager link included) and how many of the peer's files of
// `held` were written anew (a file sent again is written under a new inode).
int realtime_reread(const std::string& local, const std::string& remote, std::uint16_t manager_port,
                    const std::string& work, const std::string& record, long count, std::uint64_t bytes) {
  quiet_logs();
  const std::string held = local + "/held";
  auto held_file = [count](long i) {
    return (count > 100 ? numbered("d", i / 100) + "/" : std::string()) + numbered("f", i, ".bin");
  };
  for (long i = 0; i < 10; ++i) write_content(local + "/" + numbered("a", i, ".txt"), 4096, false, 100 + std::uint64_t(i));
  for (long i = 0; i < count; ++i) {
    const std::string path = held + "/" + held_file(i);
    if (i % 100 == 0) stdfs::create_directories(stdfs::path(path).parent_path());
    write_content(path, bytes, false, 20000 + std::uint64_t(i));
  }
  ::sync();
  test_support::Permission_Checks checks;
  skip_unless_held_to_permissions(checks, "realtime-reread");
  Product_Link link(work, manager_port);
  Status_Reports reports(record, true);
  auto& jm = Job_Manager::instance();
  Wire_Sampler wire;
  // Waits for the next report of `status` after `before` of them, sampling the wire meanwhile; an error
  // report beyond `errors` of them ends the run.
  auto wait_report = [&](const char* status, long before, long errors) {
    const auto end = Clock::now() + std::chrono::seconds(1800);
    while (reports.count(status) <= before) {
      if (reports.count("INSTANCE_ERROR") > errors) die("the instance reported an error");
      if (Clock::now() > end) die(std::string("no ") + status + " report came");
      wire.sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    wire.sample();
    return Clock::now();
  };
  // The peer's files of `held` and their inodes (a file sent again is written under a new one).
  auto peer_held = [&] {
    std::map<std::string, ino_t> out;
    for (long i = 0; i < count; ++i) {
      struct stat st {};
      const std::string rel = held_file(i);
      if (::stat((remote + "/held/" + rel).c_str(), &st) != 0 || std::uint64_t(st.st_size) != bytes)
        die("the peer lacks held/" + rel);
      out[rel] = st.st_ino;
    }
    return out;
  };
  const auto since = [](Clock::time_point t0, Clock::time_point t1) {
    return std::chrono::duration<double>(t1 - t0).count();
  };

  const long finished0 = reports.count("INSTANCE_FINISH");
  const auto t_pass = Clock::now();
  std::int32_t id = add_realtime_instance(local);
  wait_report("INSTANCE_FINISH", finished0, reports.count("INSTANCE_ERROR"));
  const double pass_s = seconds_since(t_pass);
  auto first = peer_held();
  std::printf("phase=pass time_s=%.3f files=%ld bytes=%llu\n", pass_s, count, (unsigned long long)bytes);
  std::fflush(stdout);

  for (const bool closed : {false, true}) {
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the instance at rest
    if (!jm.stop(id, true)) die("the instance did not stop");
    if (closed) ::chmod(held.c_str(), 0);
    const long finished = reports.count("INSTANCE_FINISH"), errors = reports.count("INSTANCE_ERROR");
    wire.sample();
    std::uint64_t wire0 = wire.total();
    double cpu0 = client_cpu_seconds();
    auto t0 = Clock::now();
    id = add_realtime_instance(local);
    double closed_s = 0;
    if (closed) {
      // The restart reads everything but the folder, and reports that the folder failed.
      closed_s = since(t0, wait_report("INSTANCE_ERROR", errors, errors + 1));
      if (reports.count("INSTANCE_FINISH") != finished) die("the instance finished with the folder closed");
      std::this_thread::sleep_for(std::chrono::seconds(1));
      wire.sample();
      wire0 = wire.total();
      cpu0 = client_cpu_seconds();
      t0 = Clock::now();
      ::chmod(held.c_str(), 0755);
    }
    const auto done = wait_report("INSTANCE_FINISH", finished, reports.count("INSTANCE_ERROR"));
    const double cpu = client_cpu_seconds() - cpu0;
    const auto now = peer_held();
    long anew = 0;
    for (const auto& [rel, ino] : now) anew += first.at(rel) != ino ? 1 : 0;
    first = now;
    std::printf("phase=%s time_s=%.3f cpu_s=%.3f wire_bytes=%llu sent_again=%ld files=%ld closed_s=%.3f maxrss_kb=%ld\n",
                closed ? "reread" : "restart", since(t0, done), cpu, (unsigned long long)(wire.total() - wire0), anew,
                count, closed_s, self_maxrss_kb());
    std::fflush(stdout);
  }
  jm.stop(id, true);
  link.stop();
  std::fflush(stdout);
  std::_Exit(0);
}

// A push job as the client runs it, through Job_Manager, against the manager double: the walk, the
// instance's rows, the start-sync round trip, the session with its status pass and sends, each
// outcome written back, and the final status report. Time runs from the start order to the job's end.
int push_product(const std::string& local, std::uint16_t manager_port, const std::string& work) {
  quiet_logs();
  Product_Link link(work, manager_port);
  auto& jm = Job_Manager::instance();
  const std::int32_t id = std::int32_t(std::stol(env_or("BENCH_INSTANCE", "1")));
  if (!jm.add({id, local + "/", "D:\\bench", "bench", PUSH, false, {}})) die("the push job was not added");
  const auto job = jm.find_job(id);
  if (!job) die("the push job is missing");
  Wire_Sampler wire;
  const auto t0 = Clock::now();
  if (!jm.start(id)) die("the push job did not start");
  auto wait_for = [&](bool running) {
    const auto end = Clock::now() + std::chrono::seconds(600);
    while (job->is_running() != running) {
      if (Clock::now() > end) die("the push job did not " + std::string(running ? "start" : "end"));
      wire.sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  wait_for(true);
  wait_for(false);
  const double secs = seconds_since(t0);
  std::int64_t files = 0, size = 0, finished = 0;
  File_DB::instance().get_summary(id, true, files, size, finished);
  const bool failed = File_DB::instance().has(id, {File_Status::FAIL, File_Status::STOP, File_Status::PENDING});
  std::printf("time_s=%.3f wire_bytes=%llu maxrss_kb=%ld files=%lld finished=%lld unfinished=%d\n", secs,
              (unsigned long long)wire.total(), self_maxrss_kb(), (long long)files, (long long)finished,
              failed ? 1 : 0);
  link.stop();
  std::fflush(stdout);
  std::_Exit(failed ? 1 : 0);
}

// ---- failures at scale ----------------------------------------------------------------------------

// The front-end's first page of an instance's files (20 rows of every status, with the page count),
// asked every 200 ms on a thread of its own while it lives, as the file page is while a job runs: the
// slowest answer, in seconds.
class Page_Probe {
public:
  explicit Page_Probe(std::int32_t id)
      : thread_([this, id] {
          while (!stop_) {
            const auto t0 = Clock::now();
            std::vector<File_Record> rows;
            Paginator_Info pager;
            File_DB::instance().get_paginator(id, {}, 1, 20, pager);
            File_DB::instance().list_files(id, {}, 20, 0, rows);
            const double s = seconds_since(t0);
            {
              std::lock_guard l(mutex_);
              slowest_ = std::max(slowest_, s);
            }
            for (int i = 0; i < 20 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~Page_Probe() { stop(); }
  double slowest() {
    stop();
    std::lock_guard l(mutex_);
    return slowest_;
  }

private:
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  double slowest_ = 0;
  std::thread thread_;
};

// How many rows of the instance are of `status`.
std::int64_t rows_of_status(std::int32_t id, File_Status status) {
  Paginator_Info pager;
  File_DB::instance().get_paginator(id, {status}, 1, 1, pager);
  return pager.items;
}

// Waits (sampling every 20 ms, up to 30 minutes) for the instance's report of `status` beyond `before`
// of them; the time it came.
Clock::time_point wait_for_report(Status_Reports& reports, const char* status, long before) {
  const auto end = Clock::now() + std::chrono::seconds(1800);
  while (reports.count(status) <= before) {
    if (Clock::now() > end) die(std::string("no ") + status + " report came");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Clock::now();
}

// The instance's idle reports so far: how many said it finished, how many that it failed.
struct Idle_Reports {
  long finished = 0, failed = 0;
  explicit Idle_Reports(Status_Reports& reports)
      : finished(reports.count("INSTANCE_FINISH")), failed(reports.count("INSTANCE_ERROR")) {}
};
// Waits as wait_for_report for the next idle report after `before`, whichever it says (a version that
// does not see a failure finishes); calls `meanwhile` at each sample. Which it was.
const char* wait_for_idle_report(Status_Reports& reports, const Idle_Reports& before,
                                 const std::function<void()>& meanwhile = {}) {
  const auto end = Clock::now() + std::chrono::seconds(1800);
  for (;;) {
    if (reports.count("INSTANCE_ERROR") > before.failed) return "ERROR";
    if (reports.count("INSTANCE_FINISH") > before.finished) return "FINISH";
    if (meanwhile) meanwhile();
    if (Clock::now() > end) die("no idle report came");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A push job as the client runs it (one attempt: its failures are reported at once) of the folder
// LOCAL to a cloud desktop whose disk is full after a few hundred files (the peer's folder is a file
// system of its own, as bench/run sets it up): every file after those fails with the full disk. Prints
// the time from the start order to the job's end, the client's CPU over it, the rows failed and
// finished, and the file page's slowest answer meanwhile.
int failures_push(const std::string& local, std::uint16_t manager_port, const std::string& work) {
  quiet_logs();
  Product_Link link(work, manager_port, "retryTimes=2\n");
  auto& jm = Job_Manager::instance();
  const std::int32_t id = std::int32_t(std::stol(env_or("BENCH_INSTANCE", "1")));
  if (!jm.add({id, local + "/", "D:\\bench", "bench", PUSH, false, {}})) die("the push job was not added");
  const auto job = jm.find_job(id);
  if (!job) die("the push job is missing");
  const double cpu0 = client_cpu_seconds();
  const auto t0 = Clock::now();
  Page_Probe page(id);
  if (!jm.start(id)) die("the push job did not start");
  const auto end = Clock::now() + std::chrono::seconds(1800);
  for (bool started = false; !started || job->is_running();) {
    started = started || job->is_running();
    if (Clock::now() > end) die("the push job did not end");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double secs = seconds_since(t0), cpu = client_cpu_seconds() - cpu0;
  std::printf("phase=push time_s=%.3f cpu_s=%.3f failed=%lld finished=%lld page_s=%.3f maxrss_kb=%ld\n", secs, cpu,
              (long long)rows_of_status(id, File_Status::FAIL), (long long)rows_of_status(id, File_Status::FINISH),
              page.slowest(), self_maxrss_kb());
  link.stop();
  std::fflush(stdout);
  std::_Exit(0);
}

// The real-time worker as shipped on a folder holding `files` files of 1 KiB in folders of 50 (below
// tree/) and one beside them, which the peer holds once the first pass is over. The whole tree is then
// closed at once (chmod -R 000, as root, the client's threads held to permissions) and a file written
// beside it: the time and the client's CPU from the closing to the instance's next idle report (an
// error; a version that does not see the failures finishes), which it was, the rows failed then, and
// the time from the write to the file's arrival on the peer. Then the tree is opened again at once: the
// same to the next idle report. The file page's slowest answer over each phase.
int failures_closed(const std::string& local, const std::string& remote, std::uint16_t manager_port,
                    const std::string& work, const std::string& record, long files) {
  quiet_logs();
  const std::string tree = local + "/tree";
  for (long i = 0; i < files; ++i) {
    const std::string dir = tree + "/" + numbered("d", i / 50);
    if (i % 50 == 0) stdfs::create_directories(dir);
    write_content(dir + "/" + numbered("f", i, ".txt"), 1024, false, 30000 + std::uint64_t(i));
  }
  write_content(local + "/a.txt", 1024, false, 7);
  ::sync();
  test_support::Permission_Checks checks;
  skip_unless_held_to_permissions(checks, "failures-closed");
  Product_Link link(work, manager_port);
  Status_Reports reports(record, true);
  const std::int32_t id = add_realtime_instance(local);
  wait_for_report(reports, "INSTANCE_FINISH", 0);
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the instance at rest
  // Root gives a command back every capability as it starts.
  const auto as_root = [](const std::string& command) {
    if (std::system(command.c_str()) != 0) die(command + " failed");
  };

  double cpu0 = client_cpu_seconds();
  auto t0 = Clock::now();
  std::optional<Page_Probe> page(std::in_place, id);
  Idle_Reports before(reports);
  as_root("chmod -R 000 '" + tree + "'");
  const auto written = Clock::now();
  write_content(local + "/beside.txt", 1024, false, 8);
  double beside_s = -1;
  const auto beside_arrived = [&] {
    struct stat st {};
    if (beside_s < 0 && ::stat((remote + "/beside.txt").c_str(), &st) == 0 && st.st_size == 1024)
      beside_s = seconds_since(written);
  };
  const char* said = wait_for_idle_report(reports, before, beside_arrived);
  const double idle_s = seconds_since(t0), idle_cpu = client_cpu_seconds() - cpu0;
  const std::int64_t failed = rows_of_status(id, File_Status::FAIL);
  for (const auto end = Clock::now() + std::chrono::seconds(1800); beside_s < 0;) {
    beside_arrived();
    if (Clock::now() > end) die("the file beside did not arrive");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("phase=closed time_s=%.3f cpu_s=%.3f report=%s failed=%lld beside_s=%.3f page_s=%.3f files=%ld "
              "maxrss_kb=%ld\n",
              idle_s, idle_cpu, said, (long long)failed, beside_s, page->slowest(), files, self_maxrss_kb());
  std::fflush(stdout);

  std::this_thread::sleep_for(std::chrono::seconds(3));
  cpu0 = client_cpu_seconds();
  t0 = Clock::now();
  page.emplace(id);
  before = Idle_Reports(reports);
  as_root("chmod -R a+rX,u+w '" + tree + "'");
  said = wait_for_idle_report(reports, before);
  std::printf("phase=opened time_s=%.3f cpu_s=%.3f report=%s failed=%lld page_s=%.3f files=%ld maxrss_kb=%ld\n",
              seconds_since(t0), client_cpu_seconds() - cpu0, said, (long long)rows_of_status(id, File_Status::FAIL),
              page->slowest(), files, self_maxrss_kb());
  Job_Manager::instance().stop(id, true);
  link.stop();
  std::fflush(stdout);
  std::_Exit(0);
}

// The real-time worker as shipped on a folder holding `failed` files this machine may not read (mode
// 000, in folders of 100, below closed/; the client's threads held to permissions) and one it may: the
// time and the client's CPU from the start to the instance's error report (its first pass: every file
// that cannot be read fails its row). Then `fresh` new files of 1 KiB written in folders of 100 below
// new/, beside the failed rows standing: the time from the last write to the last arrival on the peer,
// and the client's CPU from the first write to then. The file page's slowest answer over each phase.
int failures_beside(const std::string& local, const std::string& remote, std::uint16_t manager_port,
                    const std::string& work, const std::string& record, long failed, long fresh) {
  quiet_logs();
  for (long i = 0; i < failed; ++i) {
    const std::string dir = local + "/closed/" + numbered("d", i / 100);
    if (i % 100 == 0) stdfs::create_directories(dir);
    const std::string path = dir + "/" + numbered("f", i, ".txt");
    write_content(path, 1024, false, 40000 + std::uint64_t(i));
    ::chmod(path.c_str(), 0);
  }
  write_content(local + "/a.txt", 1024, false, 7);
  ::sync();
  test_support::Permission_Checks checks;
  skip_unless_held_to_permissions(checks, "failures-beside");
  Product_Link link(work, manager_port);
  Status_Reports reports(record, true);
  double cpu0 = client_cpu_seconds();
  auto t0 = Clock::now();
  std::int32_t id = 0;
  {
    id = add_realtime_instance(local);
    Page_Probe page(id);
    wait_for_report(reports, "INSTANCE_ERROR", 0);
    std::printf("phase=pass time_s=%.3f cpu_s=%.3f failed=%lld page_s=%.3f maxrss_kb=%ld\n", seconds_since(t0),
                client_cpu_seconds() - cpu0, (long long)rows_of_status(id, File_Status::FAIL), page.slowest(),
                self_maxrss_kb());
    std::fflush(stdout);
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the instance at rest
  Page_Probe page(id);
  cpu0 = client_cpu_seconds();
  std::vector<std::string> names;
  for (long i = 0; i < fresh; ++i) {
    const std::string dir = numbered("d", i / 100);
    if (i % 100 == 0) stdfs::create_directories(local + "/new/" + dir);
    names.push_back("new/" + dir + "/" + numbered("f", i, ".txt"));
    write_content(local + "/" + names.back(), 1024, false, 50000 + std::uint64_t(i));
  }
  t0 = Clock::now();
  // Files arrive about in order: each round looks at the first ones not seen yet.
  const auto end = Clock::now() + std::chrono::seconds(1800);
  for (std::size_t next = 0; next < names.size();) {
    struct stat st {};
    if (::stat((remote + "/" + names[next]).c_str(), &st) == 0 && st.st_size == 1024) {
      ++next;
      continue;
    }
    if (Clock::now() > end) die(std::to_string(names.size() - next) + " new files did not arrive");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("phase=new time_s=%.3f cpu_s=%.3f failed=%lld page_s=%.3f files=%ld maxrss_kb=%ld\n", seconds_since(t0),
              client_cpu_seconds() - cpu0, (long long)rows_of_status(id, File_Status::FAIL), page.slowest(), fresh,
              self_maxrss_kb());
  Job_Manager::instance().stop(id, true);
  link.stop();
  std::fflush(stdout);
  std::_Exit(0);
}

// ---- instance database -----------------------------------------------------------------------------

// Median milliseconds of `runs` calls of f.
template <typename F>
double median_ms(int runs, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// One instance database as a push fills and drains it: `rows` file rows added in the jobs'
// batches of 10,000, a page of 50 at offsets 0, half way and at the end, the front-end's page (the
// count and a page) half way, the transfers' pending batch of 200; then the first nine rows in ten finished the way a
// group's outcomes are written, and the page and the pending batch again.
int db_scenario(const std::string& work, long rows) {
  quiet_logs();
  stdfs::create_directories(work);
  const std::string path = work + "/bench.db";
  for (const char* suffix : {"", "-wal", "-shm"}) stdfs::remove(path + suffix);
  File_Manager fm(path, 3000);
  if (!fm.open()) die("cannot open " + path);

  std::vector<File_Record> all;
  all.reserve(std::size_t(rows));
  std::mt19937_64 sizes(7);
  for (long i = 0; i < rows; ++i) {
    const std::string rel = numbered("d", i / 1000) + numbered("/s", (i / 100) % 10) + numbered("/f", i, ".txt");
    File_Record r;
    r.src = work + "/tree/" + rel;
    r.dst = "D:\\bench\\" + rel;
    r.info.type = libquarn::Gen_Type::create_file;
    r.info.entry.type = libquarn::FT_REGULAR_FILE;
    r.info.entry.name = orvik::utf8_to_utf16(rel);
    r.info.entry.size = 1024 + sizes() % (15 * 1024);
    r.info.entry.mtime = {1700000000 + i, 0};
    all.push_back(std::move(r));
  }
  constexpr std::size_t ADD_BATCH = 10000;
  auto t0 = Clock::now();
  for (std::size_t t = 0; t < all.size(); t += ADD_BATCH) {
    const std::vector<File_Record> part(all.begin() + long(t), all.begin() + long(std::min(all.size(), t + ADD_BATCH)));
    if (!fm.add(part)) die("add failed");
  }
  const double add_s = seconds_since(t0);

  std::vector<File_Record> out;
  auto page = [&](std::int64_t offset) {
    return median_ms(5, [&] {
      if (!fm.list({}, 50, offset, out) || out.empty()) die("the page failed");
    });
  };
  auto front_end_page = [&](std::int64_t offset) {
    return median_ms(5, [&] {
      if (fm.count({}) != rows || !fm.list({}, 50, offset, out)) die("the page failed");
    });
  };
  auto pending = [&] {
    return median_ms(5, [&] {
      if (!fm.get(200, out) || out.empty()) die("the pending batch failed");
    });
  };
  const std::int64_t half = rows / 2;
  const double page0 = page(0), page_half = page(half), page_last = page(rows - 50),
               fe_half = front_end_page(half), pending0 = pending();

  // Outcomes as a group writes them: one set_finish per row, one transaction per 200 rows (the
  // transfers' batch of rows).
  std::vector<File_Record> done;
  for (long i = 0; i < rows - rows / 10; ++i) {
    all[std::size_t(i)].id = i + 1;
    done.push_back(all[std::size_t(i)]);
  }
  t0 = Clock::now();
  for (std::size_t t = 0; t < done.size(); t += 200) {
    File_Manager::Batch batch(fm);
    for (std::size_t i = t; i < std::min(done.size(), t + 200); ++i)
      if (!fm.set_finish(done[i])) die("set_finish failed");
  }
  const double finish_s = seconds_since(t0);
  const double page_after = page(half), fe_after = front_end_page(half), pending_after = pending();

  std::printf("rows=%ld add_s=%.3f page0_ms=%.2f page_half_ms=%.2f page_last_ms=%.2f fe_page_half_ms=%.2f "
              "pending_ms=%.2f outcomes=%zu outcomes_s=%.3f page_half_after_ms=%.2f fe_page_half_after_ms=%.2f "
              "pending_after_ms=%.2f\n",
              rows, add_s, page0, page_half, page_last, fe_half, pending0, done.size(), finish_s, page_after,
              fe_after, pending_after);
  fm.close();
  return 0;
}

// The check of a real-time createSync (see the head of this file).
int realtime_check(const std::string& work, long listed) {
  if (listed < 1) die("realtime-check needs LISTED of 1 or more");
  quiet_logs();
  stdfs::create_directories(work + "/free");
  google::protobuf::RepeatedPtrField<MigrateInstance> instances;
  for (long i = 0; i < listed; ++i) {
    const std::string folder = work + numbered("/l", i) + "/";
    stdfs::create_directories(folder);
    MigrateInstance* m = instances.Add();
    m->set_instance_id(std::int32_t(1000 + i));
    m->set_monitor_fs(true);
    m->set_status(INSTANCE_FINISH);
    m->set_client_dst("desk");
    m->add_sync_dirs_src(folder);
  }
  auto& listing = Instance_Manager::instance();
  listing.begin_reload();
  listing.merge_instances(instances);
  listing.finish_reload();
  auto& folders = Realtime_Folders::instance();
  const auto check = [&](const std::string& src, int answer) {
    return median_ms(21, [&] {
      const auto turn = folders.take_turn();
      std::unique_ptr<Folder_Claim> claim;
      if (folders.claim(*turn, src, "desk", claim) != answer) die("unexpected answer for " + src);
    });
  };
  const double free_ms = check(work + "/free/", 0);
  const double listed_ms = check(work + numbered("/l", listed - 1) + "//", frontend_error::realtime_listed);
  std::printf("listed=%ld free_ms=%.3f listed_ms=%.3f cpu_s=%.3f\n", listed, free_ms, listed_ms, self_cpu_s());
  return 0;
}

// ---- other programs --------------------------------------------------------------------------------

// Runs argv, waits, and reports its time and peak memory; its output goes to stderr.
int run_timed(char** argv, Clock::time_point t0) {
  const double peer_cpu0 = peer_cpu_now();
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
  const double peer_cpu1 = peer_cpu_now();
  std::printf("time_s=%.3f maxrss_kb=%ld cpu_s=%.3f peer_cpu_s=%.3f rc=%d\n", secs, ru.ru_maxrss, children_cpu_s(),
              peer_cpu0 < 0 || peer_cpu1 < 0 ? -1.0 : peer_cpu1 - peer_cpu0, rc);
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
    if (cmd == "gen-tree" && (argc == 6 || argc == 7))
      return gen_tree(argv[2], std::atol(argv[3]), std::atol(argv[4]), std::stoull(argv[5]),
                      argc == 7 ? std::stoull(argv[6]) : 16 * 1024);
    if (cmd == "gen-file" && (argc == 4 || argc == 5)) {
      write_content(argv[2], std::stoull(argv[3]), argc == 5, 99);
      return 0;
    }
    const bool direct = argc == 5 && std::strcmp(argv[4], "direct") == 0;
    if (cmd == "push" && (argc == 4 || direct)) return push(argv[2], std::uint16_t(std::stoul(argv[3])), direct);
    if (cmd == "pull" && (argc == 4 || direct)) return pull(argv[2], std::uint16_t(std::stoul(argv[3])), direct);
    if (cmd == "local-sync" && argc == 4) return local_sync_cmd(argv[2], argv[3]);
    if (cmd == "rename-merge" && argc == 5) return rename_merge_cmd(argv[2], std::atol(argv[3]), std::atol(argv[4]));
    if (cmd == "rename-across" && (argc == 6 || argc == 7))
      return rename_across_cmd(argv[2], argv[3], std::atol(argv[4]), std::atol(argv[5]),
                               argc == 7 ? std::atol(argv[6]) : 1);
    if (cmd == "rename-files-across" && argc == 6)
      return rename_files_across_cmd(argv[2], argv[3], std::atol(argv[4]), std::atol(argv[5]));
    if (cmd == "start-take-up" && argc == 7)
      return start_take_up_cmd(argv[2], argv[3], std::atol(argv[4]), std::atol(argv[5]), std::atol(argv[6]));
    if (cmd == "rename-in-folder" && argc >= 5) {
      std::vector<long> bursts;
      for (int i = 5; i < argc; ++i) bursts.push_back(std::atol(argv[i]));
      return rename_in_folder_cmd(argv[2], std::atol(argv[3]), std::atol(argv[4]), bursts);
    }
    if (cmd == "realtime-product" && argc == 9)
      return realtime_product(argv[2], argv[3], std::uint16_t(std::stoul(argv[4])), argv[5], std::atol(argv[6]),
                              std::atol(argv[7]), std::stoull(argv[8]));
    if (cmd == "push-product" && argc == 5)
      return push_product(argv[2], std::uint16_t(std::stoul(argv[3])), argv[4]);
    if (cmd == "failures-push" && argc == 5)
      return failures_push(argv[2], std::uint16_t(std::stoul(argv[3])), argv[4]);
    if (cmd == "failures-closed" && argc == 8)
      return failures_closed(argv[2], argv[3], std::uint16_t(std::stoul(argv[4])), argv[5], argv[6], std::atol(argv[7]));
    if (cmd == "failures-beside" && argc == 9)
      return failures_beside(argv[2], argv[3], std::uint16_t(std::stoul(argv[4])), argv[5], argv[6], std::atol(argv[7]),
                             std::atol(argv[8]));
    if (cmd == "db" && argc == 4) return db_scenario(argv[2], std::atol(argv[3]));
    if (cmd == "realtime-check" && argc == 4) return realtime_check(argv[2], std::atol(argv[3]));
    if (cmd == "realtime-bulk" && argc == 9)
      return realtime_bulk(argv[2], argv[3], std::uint16_t(std::stoul(argv[4])), argv[5], std::atol(argv[6]),
                           std::atol(argv[7]), std::stoull(argv[8]));
    if (cmd == "realtime-scale" && argc == 8)
      return realtime_scale(argv[2], argv[3], std::uint16_t(std::stoul(argv[4])), argv[5], argv[6], std::atol(argv[7]));
    if (cmd == "realtime-latin" && argc == 8)
      return realtime_latin(argv[2], argv[3], std::uint16_t(std::stoul(argv[4])), argv[5], argv[6], std::atol(argv[7]));
    if (cmd == "realtime-reread" && argc == 9)
      return realtime_reread(argv[2], argv[3], std::uint16_t(std::stoul(argv[4])), argv[5], argv[6], std::atol(argv[7]),
                             std::stoull(argv[8]));
    if (cmd == "realtime-stop" && argc == 7)
      return realtime_stop(argv[2], std::uint16_t(std::stoul(argv[3])), argv[4], argv[5], std::atol(argv[6]));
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
