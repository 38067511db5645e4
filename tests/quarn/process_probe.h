// What tests read from the kernel about this process and the files it reads: peak memory, bytes
// read, whether its other threads sleep, and when a file read by another thread has been closed.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

// A sanitizer that keeps memory of its own (freed blocks, shadow, access history): a peak of the
// process then says nothing of what the code under test holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUARN_TEST_SANITIZER_HOLDS_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QUARN_TEST_SANITIZER_HOLDS_MEMORY 1
#endif
#endif

namespace quarn_test {

// A value of /proc/self/status or /proc/self/io ("VmHWM:", "rchar:"), with the unit the file gives.
inline std::uint64_t proc_self_value(const std::string& file, const std::string& key) {
  std::ifstream in("/proc/self/" + file);
  std::string k;
  std::uint64_t v = 0;
  while (in >> k) {
    if (k == key && in >> v) return v;
  }
  return 0;
}

// Peak resident memory in bytes; restart_peak() makes the present size the peak where the kernel
// allows it.
inline std::uint64_t peak_resident() { return proc_self_value("status", "VmHWM:") * 1024; }
inline void restart_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
// Bytes the process has read so far (every read, of files or anything else).
inline std::uint64_t bytes_read() { return proc_self_value("io", "rchar:"); }

// True once every thread of the process but the caller sleeps (state S: it waits on a lock, a
// condition or a timer), or false at the deadline.
inline bool others_asleep(std::chrono::seconds limit) {
  const auto self = std::to_string(::syscall(SYS_gettid));
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool all = true;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
      if (t.path().filename() == self) continue;
      std::ifstream in(t.path() / "stat");
      std::string line;
      std::getline(in, line);
      const auto close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'S') all = false;
    }
    if (all) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    ::poll(nullptr, 0, 1);
  }
}

// Watches the send of a large file that compresses to almost nothing: how far the peak memory
// grows from here, and how much had been read when the first report of content sent came. At
// that report the sending side stalls, as on a slow link, until every other thread sleeps: the
// worker waits for room, or has read everything.
class Read_Ahead_Probe {
public:
  Read_Ahead_Probe() {
    restart_peak();
    peak_ = peak_resident();
    read_ = bytes_read();
  }
  // From the session's progress callback.
  void progress(std::uint64_t done) {
    if (done == 0 || read_at_first_ != 0) return;
    read_at_first_ = bytes_read();
    stalled_ = others_asleep(std::chrono::seconds(60));
  }
  // Tells the figures on standard error; true when the peak grew by less than `max_growth` and
  // the first report came before a quarter of `size` was read.
  bool within(std::uint64_t size, std::uint64_t max_growth) const {
    const std::uint64_t grown = peak_resident() - peak_;
    const std::uint64_t read = read_at_first_ - read_;
    std::fprintf(stderr, "stalled %d, peak grew by %llu bytes, %llu bytes read before the first progress\n",
                 int(stalled_), static_cast<unsigned long long>(grown), static_cast<unsigned long long>(read));
    return stalled_ && grown < max_growth && read_at_first_ != 0 && read < size / 4;
  }

private:
  std::uint64_t peak_ = 0;
  std::uint64_t read_ = 0;
  std::uint64_t read_at_first_ = 0;
  bool stalled_ = false;
};

// A sparse file of `size` zero bytes in a new folder, on a memory file system where there is one
// (a hole there reads without filling the page cache), else under `fallback`. Empty on failure.
inline std::filesystem::path sparse_zeros(const std::filesystem::path& fallback, std::uint64_t size) {
  const std::string base = ::access("/dev/shm", W_OK) == 0 ? std::string("/dev/shm") : fallback.string();
  std::string tmpl = base + "/quarn-zeros-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return {};
  const std::filesystem::path f = std::filesystem::path(tmpl) / "zeros.img";
  std::ofstream(f).close();
  std::error_code ec;
  std::filesystem::resize_file(f, size, ec);
  return ec ? std::filesystem::path() : f;
}

// Watches files for being closed after reading (or for other inotify events), by anyone.
class Closed_Watch {
public:
  explicit Closed_Watch(const std::vector<std::filesystem::path>& files, std::uint32_t events = IN_CLOSE_NOWRITE)
      : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    for (const auto& f : files) pending_.insert(::inotify_add_watch(fd_, f.c_str(), events));
  }
  ~Closed_Watch() { ::close(fd_); }
  Closed_Watch(const Closed_Watch&) = delete;
  Closed_Watch& operator=(const Closed_Watch&) = delete;

  // True once each file met the event at least once since the watch began, false at the deadline.
  bool wait(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pending_.empty() && pending_.count(-1) == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      alignas(inotify_event) char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        pending_.erase(e->wd);
        at += ssize_t(sizeof(inotify_event) + e->len);
      }
    }
    return pending_.empty();
  }

private:
  int fd_;
  std::set<int> pending_;
};

}  // namespace quarn_test
