// The desktop front-end's side of the websocket link: a websocket server on 127.0.0.1 that the
// client connects to, sends requests, matches replies by "id", sets the "networkCheck" notices
// aside, and can send malformed, oversized and fragmented messages or drop the connection.
// Vantorel_Process runs the client executable in a folder of its own against it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_doubles {

class Frontend_Double {
public:
  struct Notice {
    std::chrono::steady_clock::time_point at;
    nlohmann::json body;
  };

  Frontend_Double();
  ~Frontend_Double();
  Frontend_Double(const Frontend_Double&) = delete;
  Frontend_Double& operator=(const Frontend_Double&) = delete;

  // The listening port (bound at construction).
  std::uint16_t port() const { return port_; }

  // Waits for a client connection; true once one is open.
  bool wait_connected(std::chrono::milliseconds limit);
  bool connected() const;
  // How many connections were accepted so far, and when the last one was.
  int connections() const;
  std::chrono::steady_clock::time_point last_connect() const;
  std::chrono::steady_clock::time_point last_drop() const;

  // Sends {"funcName", "id", "params"} (params left out when null) and waits for the reply of
  // that id; nullopt on time-out.
  std::optional<nlohmann::json> request(const std::string& func, const nlohmann::json& params,
                                        std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Sends it without waiting: its id, for wait_reply.
  std::string send_request(const std::string& func, const nlohmann::json& params);
  // A fresh request id.
  std::string next_id();
  // The reply to `id` (taken out of the store); nullopt on time-out.
  std::optional<nlohmann::json> wait_reply(const std::string& id, std::chrono::milliseconds limit);

  // Raw sending: one text frame, or one message in several frames.
  void send_text(const std::string& text);
  void send_fragments(const std::vector<std::string>& pieces);
  // Closes the TCP connection without a closing handshake.
  void drop();

  // Texts that were neither replies with an id nor notices (replies with an empty id included).
  std::vector<nlohmann::json> take_other();
  std::vector<Notice> notices() const;
  void clear_notices();
  // Every text received, in order.
  std::vector<std::string> received() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// The client executable in a temporary folder of its own: a copy of the bin folder (executable,
// locales, icons) with its own config.ini, its configuration folder pointed there.
class Vantorel_Process {
public:
  Vantorel_Process() = default;
  ~Vantorel_Process();
  Vantorel_Process(const Vantorel_Process&) = delete;
  Vantorel_Process& operator=(const Vantorel_Process&) = delete;

  // Copies `bin_dir` into `work_dir`/bin, writes `config_ini` there and starts the client with
  // {"ip":"127.0.0.1","port":port}.
  bool start(const std::string& bin_dir, const std::string& work_dir, std::uint16_t port,
             const std::string& config_ini);
  // The exit status once ended (negative signal number for a signal), or nullopt after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  bool running();
  void kill_now();
  std::string log() const;
  std::string work_dir() const { return work_dir_; }

private:
  pid_t pid_ = -1;
  std::string work_dir_;
};

}  // namespace test_doubles
