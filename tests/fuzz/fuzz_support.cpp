#include "fuzz_support.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "orvik/log.h"

namespace fuzz {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "fuzz jail: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

std::string real_dir(const std::string& path) {
  char out[PATH_MAX];
  if (!::realpath(path.c_str(), out)) return {};
  struct stat st {};
  if (::stat(out, &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return out;
}

// The folder part of a libFuzzer path option (a prefix such as "out/crash-" names "out").
std::string option_dir(const std::string& value) {
  if (value.empty()) return {};
  if (value.back() == '/') return real_dir(value);
  const auto slash = value.rfind('/');
  return real_dir(slash == std::string::npos ? std::string(".") : value.substr(0, slash + 1));
}

// A mount point as /proc/self/mountinfo writes it, octal escapes undone.
std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8)));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string g_work;

// The work folder is a mount point inside the jail and its parent is read-only there, so a helper
// left outside the jail removes it once this process has ended (however it ended): it waits for
// the end of a pipe whose writing end only this process holds.
void remove_work_when_gone() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) die(std::string("pipe: ") + std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0) die(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::close(fds[1]);
    char c;
    for (;;) {
      const ssize_t n = ::read(fds[0], &c, 1);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    std::error_code ec;
    fs::remove_all(g_work, ec);
    ::_exit(0);
  }
  ::close(fds[0]);  // the writing end stays open until this process ends
}

}  // namespace

std::string enter_jail(int* argc, char*** argv, const char* name) {
  const char* parent = std::getenv("VANTOREL_FUZZ_WORK");
  std::string tmpl = std::string(parent && *parent ? parent : "/var/tmp") + "/vantorel-fuzz-" + name + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) die("cannot make a work folder " + tmpl + ": " + std::strerror(errno));
  g_work = tmpl;
  remove_work_when_gone();

  std::set<std::string> keep{g_work};
  const std::string cwd = real_dir(".");
  if (!cwd.empty()) keep.insert(cwd);
  for (int i = 1; argc && argv && i < *argc; ++i) {
    const std::string arg = (*argv)[i];
    if (arg.empty()) continue;
    if (arg[0] != '-') {
      if (auto d = real_dir(arg); !d.empty()) keep.insert(d);
      continue;
    }
    for (const char* opt : {"-artifact_prefix=", "-exact_artifact_path=", "-merge_control_file=", "-features_dir=",
                            "-save_coverage_summary=", "-dict="}) {
      if (arg.rfind(opt, 0) == 0) {
        if (auto d = option_dir(arg.substr(std::strlen(opt))); !d.empty()) keep.insert(d);
      }
    }
  }
  if (keep.count("/")) die("run the target from a folder other than /");

  // libFuzzer's own temporary files (merges) and those of the code under test stay in the work folder;
  // a worker that libFuzzer starts (-jobs) makes its folder inside ours.
  ::setenv("TMPDIR", g_work.c_str(), 1);
  ::setenv("VANTOREL_FUZZ_WORK", g_work.c_str(), 1);

  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) die(std::string("unshare: ") + std::strerror(errno));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    die(std::string("private mounts: ") + std::strerror(errno));
  for (const auto& k : keep) {
    if (::mount(k.c_str(), k.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      die("bind " + k + ": " + std::strerror(errno));
  }
  // The current folder was entered before its writable mount existed: enter it again through that
  // mount, or relative paths (libFuzzer's corpus and logs) would meet the read-only one beneath.
  if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) die("chdir " + cwd + ": " + std::strerror(errno));
  std::ifstream info("/proc/self/mountinfo");
  std::string line;
  while (std::getline(info, line)) {
    std::istringstream in(line);
    std::string id, parent_id, dev, root, point, options;
    if (!(in >> id >> parent_id >> dev >> root >> point >> options)) continue;
    point = unescape(point);
    if (keep.count(point)) continue;
    unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY;
    std::istringstream opts(options);
    for (std::string o; std::getline(opts, o, ',');) {
      if (o == "nosuid") flags |= MS_NOSUID;
      if (o == "nodev") flags |= MS_NODEV;
      if (o == "noexec") flags |= MS_NOEXEC;
    }
    if (::mount(nullptr, point.c_str(), nullptr, flags, nullptr) != 0 && point == "/")
      die(std::string("read-only /: ") + std::strerror(errno));
  }
  // The jail holds: nothing outside the kept folders can be written.
  const std::string probe = "/.vantorel-fuzz-probe";
  const int fd = ::open(probe.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    ::unlink(probe.c_str());
    die("/ is still writable");
  }
  return g_work;
}

void install_logger() {
  std::shared_ptr<spdlog::logger> logger;
  if (const char* v = std::getenv("FUZZ_LOG"); v && std::string(v) == "1") {
    logger = std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  } else {
    logger = std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
  }
  orvik::log::install(logger, orvik::log::Severity::verbose);
}

void finding(const std::string& what) {
  std::fprintf(stderr, "FINDING: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

Tree_Snapshot snapshot_tree(const std::string& folder) {
  Tree_Snapshot out;
  auto describe = [&](const fs::path& p, const std::string& rel) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      out[rel] = "lstat failed";
      return;
    }
    std::ostringstream d;
    d << "mode=" << std::oct << st.st_mode << std::dec << " size=" << st.st_size << " mtime=" << st.st_mtim.tv_sec
      << "." << st.st_mtim.tv_nsec << " links=" << st.st_nlink;
    if (S_ISREG(st.st_mode)) {
      std::ifstream f(p, std::ios::binary);
      d << " content=" << std::string(std::istreambuf_iterator<char>(f), {});
    } else if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      d << " target=" << fs::read_symlink(p, ec).string();
    }
    char names[4096];
    const ssize_t n = ::llistxattr(p.c_str(), names, sizeof names);
    for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(std::strlen(names + i)) + 1) {
      char value[4096];
      const ssize_t v = ::lgetxattr(p.c_str(), names + i, value, sizeof value);
      d << " xattr " << (names + i) << "=" << std::string(value, v > 0 ? static_cast<std::size_t>(v) : 0);
    }
    out[rel] = d.str();
  };
  describe(folder, ".");
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    describe(it->path(), it->path().lexically_relative(folder).string());
  }
  return out;
}

std::string tree_difference(const Tree_Snapshot& before, const Tree_Snapshot& after) {
  for (const auto& [path, what] : before) {
    auto it = after.find(path);
    if (it == after.end()) return "removed: " + path;
    if (it->second != what) return "changed: " + path + " (" + what + " -> " + it->second + ")";
  }
  for (const auto& [path, what] : after) {
    if (!before.count(path)) return "created: " + path + " (" + what + ")";
  }
  return {};
}

void remove_tree(const std::string& folder) {
  std::error_code ec;
  // A folder left without permissions must not stop the clean-up.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(folder, ec);
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace fuzz

// The program gives every thread an alternate signal stack of its own (for its crash handler),
// which takes the place of the one ASan set up for the thread, so ASan's would be lost with every
// thread that ends: ASan sets up none.
extern "C" const char* __asan_default_options() { return "use_sigaltstack=0"; }
