/*
 * Runs helper programs as child processes for tests, and provides the accept loop that such a
 * helper can run on its own side. The parent spawns the child with piped stdin and stdout, then
 * waits for a port number on the first line of output. The stdin pipe ties the two together: once
 * the parent closes its end, the loop in the child reads end of file and exits.
 */
#include "double_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include "loopback.h"

extern char** environ;

namespace test_doubles {

std::string Double_Process::built_double(const std::string& name) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return name;
  // readlink adds no terminating null, so the length must come from n. For /build/tests/run and
  // the name echo the result is /build/tests/doubles/echo.
  std::string self(buf, size_t(n));
  return self.substr(0, self.rfind('/')) + "/doubles/" + name;
}

bool Double_Process::start(const std::string& program, const std::vector<std::string>& args, int timeout_ms) {
  stop();
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The dup2 copies lose O_CLOEXEC and survive the exec, while the original pipe ends close in the
  // child. An inherited in[1] would keep the child's stdin from reaching end of file.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return false;
  }
  pid_ = pid;
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];

  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{stdout_fd_, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    char c[64];
    ssize_t r = ::read(stdout_fd_, c, sizeof c);
    if (r <= 0) break;
    line.append(c, size_t(r));
  }
  long port = std::strtol(line.c_str(), nullptr, 10);
  // The newline is required so that a number cut short, such as 451 out of 45123, isn't taken for
  // the port.
  if (line.find('\n') == std::string::npos || port <= 0 || port > 65535) {
    stop();
    return false;
  }
  port_ = uint16_t(port);
  return true;
}

void Double_Process::stop() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
  if (pid_ > 0) {
    int status = 0;
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_)
        gone = true;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  pid_ = -1;
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  stdout_fd_ = -1;
  port_ = 0;
}

long long steady_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Activity::touch() { last = steady_seconds(); }

void serve_until_idle(int listen_fd, int idle_timeout_s, Activity& activity, void (*session)(int fd)) {
  struct stat st{};
  // Only a pipe is watched. With stdin on /dev/null, a read would report end of file at once and
  // end the process.
  const bool watch_stdin = ::fstat(0, &st) == 0 && S_ISFIFO(st.st_mode);
  activity.touch();
  for (;;) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {0, POLLIN, 0}};
    int r = ::poll(p, watch_stdin ? 2 : 1, 200);
    if (r > 0 && watch_stdin && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char c[256];
      if (::read(0, c, sizeof c) <= 0) std::_Exit(0);
    }
    if (r > 0 && (p[0].revents & POLLIN)) {
      int cfd = accept_within(listen_fd, 0);
      if (cfd >= 0) {
        // Counted before the thread starts, so the idle check below can't see zero while a session
        // is about to run.
        ++activity.sessions;
        activity.touch();
        std::thread([session, cfd, &activity] {
          session(cfd);
          // Touching before the decrement makes the idle time run from the end of the last
          // session.
          activity.touch();
          --activity.sessions;
        }).detach();
      }
    }
    // Compares whole seconds: with a timeout of 5 and last at 100, the exit comes when the clock
    // reads 106.
    if (activity.sessions == 0 && steady_seconds() - activity.last > idle_timeout_s) std::_Exit(0);
  }
}

}  // namespace test_doubles
