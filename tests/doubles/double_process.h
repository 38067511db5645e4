// Runs one test double as a child process: stdin and stdout piped, the listening port read from
// the first line of its output. Closing stdin tells the double to exit; it is killed if it lingers.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace test_doubles {

class Double_Process {
public:
  Double_Process() = default;
  ~Double_Process() { stop(); }
  Double_Process(const Double_Process&) = delete;
  Double_Process& operator=(const Double_Process&) = delete;

  // Starts the program and waits up to timeout_ms for its port line.
  bool start(const std::string& program, const std::vector<std::string>& args, int timeout_ms = 60000);
  uint16_t port() const { return port_; }
  bool running() const { return pid_ > 0; }
  // Closes its stdin and waits up to two seconds before killing it.
  void stop();

  // Path of a double built beside the test executables: <dir of this executable>/doubles/<name>.
  static std::string built_double(const std::string& name);

private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  uint16_t port_ = 0;
};

// Seconds on the steady clock.
long long steady_seconds();

// Inside a double's own process: how many sessions run and when it last did anything.
struct Activity {
  std::atomic<int> sessions{0};
  std::atomic<long long> last{0};  // seconds on the steady clock
  void touch();
};

// Inside a double's own process: the accept loop. Each connection is served by `session` on a
// detached thread. The process exits (status 0) when its stdin is a pipe that closes, or when no
// session runs and nothing has happened for more than idle_timeout_s seconds.
[[noreturn]] void serve_until_idle(int listen_fd, int idle_timeout_s, Activity& activity, void (*session)(int fd));

}  // namespace test_doubles
