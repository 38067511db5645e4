/*
 * Pairs each request to the manager with the handler of its answer. send files the handler in the
 * shared tables, by sequence or by message type, and queues the request; the one worker thread in
 * run writes it, and dispatch later finds the handler and runs it, normally on a detached thread.
 * Entries left unanswered are failed by expire, which runs when the worker is idle and whenever a
 * request is filed by sequence. One recursive mutex guards the tables. Until init has started the
 * worker, requests only queue up.
 */
#include "message_dispatcher.h"

#include <ctime>
#include <vector>

#include "crash_handler.h"
#include "global_config.h"
#include "manager_socket.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "process_exit.h"

namespace {

std::mutex& timing_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

Message_Dispatcher::Timing& timing() {
  static auto* t = new Message_Dispatcher::Timing();
  return *t;
}

// The clock is copied under the lock and called after its release, so a test clock may itself call
// set_timing_for_test.
std::int64_t now_seconds() {
  std::function<std::int64_t()> clock;
  {
    std::lock_guard<std::mutex> l(timing_mutex());
    clock = timing().clock;
  }
  return clock ? clock() : static_cast<std::int64_t>(std::time(nullptr));
}

std::chrono::milliseconds worker_wait() {
  std::lock_guard<std::mutex> l(timing_mutex());
  return timing().worker_wait;
}

}  // namespace

void Message_Dispatcher::set_timing_for_test(Timing t) {
  std::lock_guard<std::mutex> l(timing_mutex());
  timing() = std::move(t);
}

Message_Dispatcher& Message_Dispatcher::instance() {
  static auto* d = new Message_Dispatcher();
  return *d;
}

Message_Dispatcher::Message_Dispatcher() : tables_(std::make_shared<Tables>()) {}

Message_Dispatcher::~Message_Dispatcher() { stop(); }

// A second call while the worker runs changes nothing. stop_ must be cleared before the thread
// starts, or run would leave its loop at once. stop joins the thread, so a later init can start a
// new one.
bool Message_Dispatcher::init() {
  if (thread_.joinable()) return true;
  stop_.store(false);
  {
    std::lock_guard<std::mutex> l(prefix_mutex_);
    prefix_ = Global_Config::instance().get_host_name();
  }
  thread_ = std::thread([this] { run(); });
  return true;
}

void Message_Dispatcher::stop() {
  if (stop_.exchange(true)) return;
  queue_.push(Outgoing_Request{});  // wakes the worker at once; an empty request is skipped
  if (thread_.joinable()) thread_.join();
}

std::string Message_Dispatcher::sequence_prefix() const {
  std::lock_guard<std::mutex> l(prefix_mutex_);
  return prefix_;
}

// fetch_add returns the old count, hence the + 1: with the prefix "host" the first two sequences
// are "host-1" and "host-2". Before init the prefix is empty, so the first would be "-1".
std::string Message_Dispatcher::make_sequence() {
  const std::uint64_t n = counter_.fetch_add(1) + 1;
  return sequence_prefix() + "-" + std::to_string(n);
}

std::size_t Message_Dispatcher::pending_count() const {
  std::lock_guard<std::recursive_mutex> l(tables_->mutex);
  return tables_->ages.size();
}

void Message_Dispatcher::fail(const std::shared_ptr<Message_Handler>& handler, Message_Handler::error_type kind) {
  if (!handler->claim_outcome()) return;  // a response is being handled already
  try {
    handler->on_error(kind);
  } catch (const std::exception& e) {
    LOGE << "Exception catch: " << e.what();
  } catch (...) {
    LOGE << "Exception catch, unknown exception";
  }
}

void Message_Dispatcher::send(std::shared_ptr<Message_Maker> maker, std::shared_ptr<Message_Handler> handler) {
  if (!maker || !handler) {
    LOGE << "Invalid ptr";
    return;
  }
  if (handler->is_type_keyed()) {
    bool send_needed = true;
    // May swap `handler` for the one already filed under this type, so a send failure is reported
    // to the filed handler. send_needed starts true, so a merge that leaves it alone lets the
    // request go out.
    add_type_handler(handler->msg_type(), handler, send_needed);
    if (!send_needed) return;
  } else {
    Message* msg = maker->make();
    // Filed before it is queued, so even the fastest answer finds its handler. The worker calls
    // make again and must get this same sequence.
    add_pending(msg->sequence(), handler);
  }
  queue_.push(Outgoing_Request{std::move(maker), std::move(handler), nullptr});
}

void Message_Dispatcher::add_pending(const std::string& sequence, std::shared_ptr<Message_Handler> handler) {
  {
    auto& t = *tables_;
    std::lock_guard<std::recursive_mutex> l(t.mutex);
    auto old = t.pending.find(sequence);
    // A repeated sequence drops its old age entry first, which keeps `ages` and `pending` one to
    // one.
    if (old != t.pending.end()) t.ages.erase(old->second.age_pos);
    t.ages.emplace_back(now_seconds(), sequence);
    t.pending[sequence] = Pending{std::move(handler), std::prev(t.ages.end())};
  }
  // Runs on the sender's thread with the lock released, so a call of send can run on_error of
  // other requests.
  expire(FILING_ROUNDS);
}

void Message_Dispatcher::remove_pending(Tables& t, const std::string& sequence) {
  std::lock_guard<std::recursive_mutex> l(t.mutex);
  auto it = t.pending.find(sequence);
  if (it == t.pending.end()) return;
  t.ages.erase(it->second.age_pos);
  t.pending.erase(it);
}

std::shared_ptr<Message_Handler> Message_Dispatcher::find_pending(const std::string& sequence) {
  std::lock_guard<std::recursive_mutex> l(tables_->mutex);
  auto it = tables_->pending.find(sequence);
  return it == tables_->pending.end() ? nullptr : it->second.handler;
}

void Message_Dispatcher::add_type_handler(int type, std::shared_ptr<Message_Handler>& handler, bool& send_needed) {
  auto& t = *tables_;
  std::lock_guard<std::recursive_mutex> l(t.mutex);
  auto it = t.typed.find(type);
  if (it == t.typed.end()) {
    t.typed[type] = Typed{now_seconds(), handler};
    send_needed = true;
    return;
  }
  it->second.handler->merge(handler, send_needed);
  if (send_needed) it->second.filed = now_seconds();
  handler = it->second.handler;
}

// Called before the write, so a connection lost during the send is noticed. The link may have
// changed since the worker read its epoch: with 4 passed here and epoch_seen already 5, the early
// return in expire_lost_connections would skip this request, so rescan forces one more pass.
void Message_Dispatcher::mark_written(const std::string& sequence, std::uint32_t epoch) {
  auto& t = *tables_;
  std::lock_guard<std::recursive_mutex> l(t.mutex);
  auto it = t.pending.find(sequence);
  if (it == t.pending.end()) return;
  it->second.written = true;
  it->second.epoch = epoch;
  if (epoch != manager_socket.epoch()) t.rescan = true;
}

void Message_Dispatcher::expire_lost_connections() {
  auto& t = *tables_;
  std::vector<std::shared_ptr<Message_Handler>> lost;
  {
    std::lock_guard<std::recursive_mutex> l(t.mutex);
    const std::uint32_t current = manager_socket.epoch();
    if (current == t.epoch_seen && !t.rescan) return;
    t.epoch_seen = current;
    t.rescan = false;
    for (auto it = t.pending.begin(); it != t.pending.end();) {
      if (it->second.written && it->second.epoch != current) {
        lost.push_back(it->second.handler);
        t.ages.erase(it->second.age_pos);
        it = t.pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!lost.empty()) {
    LOGI << "Connection lost, " << lost.size() << " pending requests time out";
  }
  for (auto& h : lost) fail(h, Message_Handler::timeout);
}

void Message_Dispatcher::expire_all() {
  auto& t = *tables_;
  std::vector<std::shared_ptr<Message_Handler>> all;
  {
    std::lock_guard<std::recursive_mutex> l(t.mutex);
    for (auto& [seq, p] : t.pending) all.push_back(p.handler);
    t.pending.clear();
    t.ages.clear();
  }
  for (auto& h : all) fail(h, Message_Handler::timeout);
}

void Message_Dispatcher::expire(int rounds) {
  auto& t = *tables_;
  {
    std::lock_guard<std::recursive_mutex> l(t.mutex);
    const std::int64_t now = now_seconds();
    for (auto& [type, typed] : t.typed) {
      if (now - typed.filed > CROWD_AGE) {
        try {
          // Runs under the table lock; the mutex is recursive, so the handler may use the tables
          // again from this thread. The entry stays filed and its time restarts, so the next
          // timeout is more than 60 seconds away.
          typed.handler->on_error(Message_Handler::timeout);
        } catch (...) {
          LOGE << "Exception catch, unknown exception";
        }
        typed.filed = now;
      }
    }
  }
  expire_lost_connections();
  for (int i = 0; i < rounds; ++i) {
    std::shared_ptr<Message_Handler> handler;
    {
      std::lock_guard<std::recursive_mutex> l(t.mutex);
      if (t.ages.empty()) return;
      const auto& [filed, sequence] = t.ages.front();
      const std::int64_t age = now_seconds() - filed;
      // `ages` is oldest first, so if the front may stay, so may the rest. At age 61 the front
      // expires with 1001 pending but stays with 1000, where it must reach 601.
      if (!(age > OLD_AGE || (t.ages.size() > CROWD_THRESHOLD && age > CROWD_AGE))) return;
      auto it = t.pending.find(sequence);
      if (it != t.pending.end()) {
        handler = it->second.handler;
        LOGW << "Request expired, seq=" << orvik::utf8_to_local(sequence) << ", age=" << age;
        t.pending.erase(it);
      }
      // `filed` and `sequence` refer into this entry, so it is removed last.
      t.ages.pop_front();
    }
    if (handler) fail(handler, Message_Handler::timeout);
  }
}

int Message_Dispatcher::dispatch(const Message& msg) {
  if (msg.sequence().empty()) return 2;
  std::shared_ptr<Message_Handler> handler;
  bool typed = false;
  {
    std::lock_guard<std::recursive_mutex> l(tables_->mutex);
    // A handler filed by type wins over one filed by sequence.
    auto t = tables_->typed.find(msg.msg_type());
    if (t != tables_->typed.end()) {
      handler = t->second.handler;
      typed = true;
    } else {
      handler = find_pending(msg.sequence());
    }
  }
  if (!handler) {
    LOGI << "Failed to find message handler, seq=" << orvik::utf8_to_local(msg.sequence())
         << ", type=" << MSG_TYPE_Name(msg.msg_type());
    return 1;
  }
  // A type-keyed handler can take many messages, so only sequence-filed ones are claimed. A second
  // answer that arrives while the first is being handled still finds the entry and is dropped
  // here; after remove_pending it finds none and the result is 1.
  if (!typed && !handler->claim_outcome()) {
    LOGI << "Duplicate response, seq=" << orvik::utf8_to_local(msg.sequence())
         << ", type=" << MSG_TYPE_Name(msg.msg_type());
    return 0;
  }
  // The thread may outlive both the caller's message and this dispatcher, so it gets its own copy
  // and a share of the tables.
  auto copy = std::make_shared<Message>(msg);
  auto tables = tables_;
  auto body = [tables, handler, copy] {
    try {
      handler->handle(*copy);
    } catch (const std::exception& e) {
      LOGE << "Exception catch: " << e.what();
    } catch (...) {
      LOGE << "Exception catch, unknown exception";
    }
    remove_pending(*tables, copy->sequence());
  };
  try {
    start_detached(body);
  } catch (const std::exception& e) {
    LOGE << "Failed to start a response thread, e=" << e.what();
    body();  // the answer is not lost: handle it here
  }
  return 0;
}

void Message_Dispatcher::run() {
  prepare_thread_for_crash_handler();
  while (!stop_.load()) {
    Outgoing_Request r;
    if (queue_.pop_for(r, worker_wait()) != 0) {
      expire(IDLE_ROUNDS);
      continue;
    }
    try {
      if (r.task) {
        r.task();
        continue;
      }
      if (!r.maker || !r.handler) continue;
      Message* msg = r.maker->make();
      int fd = -1;
      std::uint32_t epoch = 0;
      // Read in one step: with two reads, a reconnect in between could pair the old socket with
      // the new epoch.
      manager_socket.load(fd, epoch);
      // A session ended on purpose (a logout, the process ending) closes its link: what comes for it
      // then is not written, and fails as a send does.
      const bool ended = manager_stop.load();
      if (ended) {
        LOGD << "Not sent, the manager session ends: " << MSG_TYPE_Name(msg->msg_type());
      }
      if (!r.handler->is_type_keyed()) mark_written(msg->sequence(), epoch);
      if (ended || !send_message(fd, *msg)) {
        if (r.handler->is_type_keyed()) {
          r.handler->on_error(Message_Handler::send_failed);
        } else {
          // If an expiry has claimed the handler meanwhile, the fail below does nothing.
          remove_pending(*tables_, msg->sequence());
          fail(r.handler, Message_Handler::send_failed);
        }
      }
    } catch (const std::exception& e) {
      LOGE << "Exception catch: " << e.what();
    } catch (...) {
      LOGE << "Exception catch, unknown exception";
    }
  }
}
