// The manager link's request dispatcher: numbers each request, files its response handler under
// the sequence, writes the request from its worker thread and runs each response's handler on a
// thread of its own. Requests that get no answer expire.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "blocking_queue.h"
#include "message_handler.h"
#include "message_maker.h"

class Message_Dispatcher {
public:
  struct Outgoing_Request {
    std::shared_ptr<Message_Maker> maker;
    std::shared_ptr<Message_Handler> handler;
    std::function<void()> task;  // see push
  };

  // With this many pending requests or fewer, only old requests expire.
  static constexpr std::size_t CROWD_THRESHOLD = 1000;
  // Seconds after which any request expires.
  static constexpr std::int64_t OLD_AGE = 600;
  // Seconds after which a request expires while more than CROWD_THRESHOLD are pending; also the
  // age after which a type-keyed handler is told "timeout".
  static constexpr std::int64_t CROWD_AGE = 60;
  static constexpr int IDLE_ROUNDS = 5;
  static constexpr int FILING_ROUNDS = 1;

  // The singleton; never destroyed.
  static Message_Dispatcher& instance();

  Message_Dispatcher();
  ~Message_Dispatcher();
  Message_Dispatcher(const Message_Dispatcher&) = delete;
  Message_Dispatcher& operator=(const Message_Dispatcher&) = delete;

  // Clears the stop flag, takes the host name as the sequence prefix and starts the worker. True.
  bool init();
  // Sets the stop flag and joins the worker (it wakes at once); nothing when already stopped.
  void stop();

  // Files and queues one request. A null maker or handler is refused ("Invalid ptr").
  void send(std::shared_ptr<Message_Maker> maker, std::shared_ptr<Message_Handler> handler);
  // Runs `task` on the worker thread between two requests (kept for callers that only need the
  // worker's order).
  void push(std::function<void()> task) { queue_.push(Outgoing_Request{nullptr, nullptr, std::move(task)}); }
  // 0 a handler took the message, 1 no handler is filed for it, 2 the message has no sequence.
  int dispatch(const Message& msg);
  // prefix "-" n, n counting from 1.
  std::string make_sequence();

  // Up to `rounds` expiries of the oldest pending request; before them, every request written on
  // a manager connection that has since been closed or replaced times out at once.
  void expire(int rounds);
  // Every pending request times out (the link is gone for good).
  void expire_all();

  std::size_t pending_count() const;
  std::string sequence_prefix() const;
  bool running() const noexcept { return thread_.joinable(); }

  // Test hook: the worker's wait (3 s) and the clock of the expiry (seconds since 1970).
  struct Timing {
    std::chrono::milliseconds worker_wait{3000};
    std::function<std::int64_t()> clock;  // empty: the system clock
  };
  static void set_timing_for_test(Timing timing);

private:
  struct Pending {
    std::shared_ptr<Message_Handler> handler;
    std::list<std::pair<std::int64_t, std::string>>::iterator age_pos;
    bool written = false;
    std::uint32_t epoch = 0;  // the connection it was written on
  };
  struct Typed {
    std::int64_t filed = 0;
    std::shared_ptr<Message_Handler> handler;
  };
  struct Tables {
    mutable std::recursive_mutex mutex;
    std::map<std::string, Pending> pending;
    std::list<std::pair<std::int64_t, std::string>> ages;  // oldest first
    std::map<int, Typed> typed;
    std::uint32_t epoch_seen = 0;
    bool rescan = false;
  };

  void run();
  void add_pending(const std::string& sequence, std::shared_ptr<Message_Handler> handler);
  static void remove_pending(Tables& t, const std::string& sequence);
  std::shared_ptr<Message_Handler> find_pending(const std::string& sequence);
  void add_type_handler(int type, std::shared_ptr<Message_Handler>& handler, bool& send_needed);
  void mark_written(const std::string& sequence, std::uint32_t epoch);
  void expire_lost_connections();
  static void fail(const std::shared_ptr<Message_Handler>& handler, Message_Handler::error_type kind);

  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex prefix_mutex_;
  std::string prefix_;
  std::atomic<std::uint64_t> counter_{0};
  std::shared_ptr<Tables> tables_;
  Blocking_Queue<Outgoing_Request> queue_;
};
