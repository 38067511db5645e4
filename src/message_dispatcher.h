// The manager link's request dispatcher: one worker thread that sends queued requests.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "blocking_queue.h"

class Message_Dispatcher {
public:
  using Request = std::function<void()>;

  // The singleton; never destroyed.
  static Message_Dispatcher& instance();

  // Clears the stop flag, starts the worker and takes the host name as the sequence prefix. True.
  bool init();
  // Sets the stop flag and joins the worker (it ends within one wait); at once when already stopped.
  void stop();

  void push(Request r) { queue_.push(std::move(r)); }
  std::string sequence_prefix() const { return prefix_; }
  bool running() const noexcept { return thread_.joinable(); }

  // Test hook: the worker's wait for a request (3 s by default).
  static void set_pop_wait_for_test(int seconds);

private:
  void run();

  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::string prefix_;
  Blocking_Queue<Request> queue_;
};
