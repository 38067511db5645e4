// The core of the management-server double: listens on 127.0.0.1, speaks the manager framing (a
// base-128 varint32 length, then a serialized Message), answers requests by their sequence and
// records every message it gets. Behaviour per message type can be replaced or extended.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Message.pb.h"

namespace test_doubles {

struct Manager_Rules {
  std::set<int> silent;                  // request types left unanswered
  std::map<int, std::string> refuse;     // request types answered with result false and a description
  std::set<int> no_response;             // request types answered without a response part
  std::set<int> hang_up;                 // request types on which the connection is closed
  bool split_frames = false;             // write every frame in small pieces
  std::string relay_host = "127.0.0.1";  // the start-sync answer's relay
  int relay_port = 0;
  std::string relay_key;
  GetInstancesResponse instances;        // the instance list (9)
};

class Manager_Double {
public:
  // Fills `reply` for a request; false leaves the request unanswered.
  using Responder = std::function<bool(const Message& request, Message& reply)>;

  explicit Manager_Double(Manager_Rules rules);
  ~Manager_Double();
  Manager_Double(const Manager_Double&) = delete;
  Manager_Double& operator=(const Manager_Double&) = delete;

  // Binds 127.0.0.1:port (0: any) and starts accepting; false on failure.
  bool start(std::uint16_t port = 0);
  std::uint16_t port() const { return port_; }
  void stop();

  // Replaces the answer of one request type.
  void set_responder(int type, Responder responder);
  // Called for every message received, in order.
  void set_recorder(std::function<void(const Message&)> recorder);
  // Sends a message (a notification, an order) on the current connection.
  bool send(const Message& msg);
  // After a request of `type` arrives, that connection is no longer read (a manager that stops
  // reading) until a newer connection replaces it; -1 reads on.
  void stall_reading_after(int type) { stall_after_.store(type); }
  // Writes bytes as they are (a broken frame) on the current connection.
  bool send_raw(const std::string& bytes);
  std::vector<Message> received() const;
  int connections() const { return connections_.load(); }

  // Standard answers, for responders that extend them.
  static Message make_reply(const Message& request, bool result);

private:
  void accept_loop();
  void serve(int fd);
  bool answer(const Message& request, Message& reply);
  bool write_frame(int fd, const Message& msg);

  Manager_Rules rules_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> stall_after_{-1};
  std::thread accept_thread_;
  std::vector<std::thread> workers_;
  mutable std::mutex mutex_;
  std::map<int, Responder> responders_;
  std::function<void(const Message&)> recorder_;
  std::vector<Message> received_;
  int current_fd_ = -1;
  std::mutex write_mutex_;
};

}  // namespace test_doubles
