#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <limits.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace app_os {

namespace {
void (*g_on_stop)() = nullptr;
extern "C" void stop_signal_handler(int) {
  if (g_on_stop) g_on_stop();
}

// Unescapes the octal escapes (\040 for a blank ...) of /proc/self/mounts fields.
std::string unescape_mount_field(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7' && s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' &&
        s[i + 3] <= '7') {
      out.push_back(static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}
}  // namespace

void clear_locale_environment() noexcept {
  ::unsetenv("LC_ALL");
  ::unsetenv("LANG");
  ::unsetenv("LC_CTYPE");
}

void ignore_broken_pipe() noexcept {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

void install_stop_signals(void (*on_stop)()) noexcept {
  g_on_stop = on_stop;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = stop_signal_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

std::string executable_path(int& err) {
  std::string buf(PATH_MAX + 1, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) {
    err = errno;
    return {};
  }
  buf.resize(static_cast<size_t>(n));
  err = 0;
  return buf;
}

int change_directory(const std::string& path) noexcept { return ::chdir(path.c_str()) == 0 ? 0 : errno; }

std::string current_directory(int& err) {
  std::string buf(PATH_MAX + 1, '\0');
  if (!::getcwd(buf.data(), buf.size())) {
    err = errno;
    return {};
  }
  buf.resize(std::strlen(buf.c_str()));
  err = 0;
  return buf;
}

bool host_name(std::string& out, int& err) {
  char buf[128] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    err = errno;
    return false;
  }
  out = buf;
  err = 0;
  return true;
}

std::string home_directory() {
  std::string h = env("HOME");
  if (!h.empty() && h[0] == '/') return h;
  struct passwd pw;
  struct passwd* res = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir && res->pw_dir[0] == '/')
    return res->pw_dir;
  return {};
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool file_system_type(const std::string& path, std::int64_t& type, int& err) noexcept {
  struct statfs st;
  if (::statfs(path.c_str(), &st) != 0) {
    err = errno;
    return false;
  }
  type = static_cast<std::int64_t>(st.f_type);
  err = 0;
  return true;
}

bool is_network_file_system_type(std::int64_t type) noexcept {
  switch (static_cast<std::uint32_t>(type)) {
    case 0x6969u:      // NFS
    case 0x517Bu:      // SMB
    case 0xFF534D42u:  // CIFS
    case 0xFE534D42u:  // SMB2
    case 0x564Cu:      // NCP
    case 0x73757245u:  // CODA
    case 0x5346414Fu:  // AFS
    case 0x6B414653u:  // kAFS
    case 0x01021997u:  // 9P
    case 0x00C36400u:  // CEPH
    case 0x47504653u:  // GPFS
      return true;
    default:
      return false;
  }
}

std::vector<Mount> mounts() {
  std::vector<Mount> out;
  std::ifstream in("/proc/self/mounts");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    Mount m;
    if (!(ls >> m.source >> m.target >> m.type)) continue;
    m.source = unescape_mount_field(m.source);
    m.target = unescape_mount_field(m.target);
    out.push_back(std::move(m));
  }
  return out;
}

void write_stderr(const std::string& text) noexcept {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

long long write_whole_file_nofollow(const std::string& path, const std::string& data, bool& open_failed, int& err) {
  open_failed = false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) {
    err = errno;
    open_failed = true;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    err = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(fd);
    open_failed = true;
    return -1;
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      ::close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  err = 0;
  if (::close(fd) != 0) {
    err = errno;
    return -1;
  }
  return static_cast<long long>(done);
}

}  // namespace app_os
