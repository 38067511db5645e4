// Runs one test double as a child process: stdin and stdout piped, the listening port read from
// the first line of its output. Closing stdin tells the double to exit; it is killed if it lingers.
#pragma once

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
  bool start(const std::string& program, const std::vector<std::string>& args, int timeout_ms = 10000);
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

}  // namespace test_doubles
