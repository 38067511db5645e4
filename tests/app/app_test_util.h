// Small helpers of the application tests: temporary folders and whole-file access.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../support/child_process.h"
#include "../support/test_world.h"

namespace app_test {

class Temp_Dir {
public:
  Temp_Dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantorel-app-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    path_ = p ? p : "";
  }
  // What a test mounted in it (in a mount namespace of its own) goes first.
  ~Temp_Dir() { test_support::remove_world(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
  std::string path_;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void spit(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Sets an environment variable for the scope.
class Env_Override {
public:
  Env_Override(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~Env_Override() {
    if (had_) ::setenv(name_, old_.c_str(), 1);
    else ::unsetenv(name_);
  }

private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// How a child run of this test binary ended.
struct Child_Exit {
  bool started = false;
  bool ended = false;  // false: still running at the deadline, and killed
  int status = 0;      // waitpid status once ended
};

// Runs this test binary again with `extra_env` ("NAME=value" texts) added, standard error into
// `stderr_path`; a static object of the test reads the environment and runs its scenario before
// the test framework starts. Waits up to `limit`, then kills the child; `watch` is called with the
// child's process id as it is waited for.
inline Child_Exit run_self(const std::vector<std::string>& extra_env, const std::string& stderr_path,
                           std::chrono::milliseconds limit, const std::function<void(pid_t)>& watch = {}) {
  Child_Exit r;
  pid_t pid = 0;
  r.started = test_support::spawn_child(pid, "/proc/self/exe", {}, extra_env, "", stderr_path) == 0;
  if (!r.started) return r;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (watch) watch(pid);
    if (::waitpid(pid, &r.status, WNOHANG) == pid) {
      r.ended = true;
      return r;
    }
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &r.status, 0);
  return r;
}

}  // namespace app_test
