// The request dispatcher over a fake manager socket (a socket pair): sequences, responses reaching
// their handlers on threads of their own, expiry on an injected clock, duplicates and lost links.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "manager_socket.h"
#include "message_dispatcher.h"
#include "../support/log_capture.h"

namespace {

using namespace std::chrono_literals;

// Runs a Message_Dispatcher against one end of a socket pair while the test plays the manager on
// the other. Requests go out through the global manager_socket and read_request decodes them at
// the peer end, but answers built by response_to are handed straight to dispatch and do not travel
// back over the socket. Recording_Handler collects outcomes under its own mutex, so the test
// thread can wait for them. The clock, the timing and manager_socket are shared by the whole
// process, so the fixture sets or restores them around each test.
std::atomic<std::int64_t> g_now{1'000'000};
std::int64_t fake_clock() { return g_now.load(); }

// Records every outcome and the thread it came on.
class Recording_Handler : public Message_Handler {
public:
  // Notifies before it blocks, so a test can see the response in progress while hold keeps it
  // there. Waiting gives up the mutex, which lets wait and release in; after 5 s it returns
  // anyway, so a failed test does not hang.
  void handle(const Message& m) override {
    std::unique_lock<std::mutex> l(mutex);
    thread = std::this_thread::get_id();
    sequence = m.sequence();
    ++handled;
    cv.notify_all();
    cv.wait_for(l, 5s, [&] { return !hold; });
  }
  void on_error(error_type kind) override {
    std::lock_guard<std::mutex> l(mutex);
    errors.push_back(kind);
    cv.notify_all();
  }
  // pred runs with the mutex held: it may read the fields directly but must not call release or
  // lock again. The result is false if pred still fails after 5 s.
  bool wait(std::function<bool()> pred) {
    std::unique_lock<std::mutex> l(mutex);
    return cv.wait_for(l, 5s, pred);
  }
  void release() {
    // Without the lock, hold could change between the handler's check and its sleep, and the
    // notification would be lost.
    std::lock_guard<std::mutex> l(mutex);
    hold = false;
    cv.notify_all();
  }

  std::mutex mutex;
  std::condition_variable cv;
  // Set this before the handler is sent, while no other thread can reach it.
  bool hold = false;
  int handled = 0;
  std::thread::id thread;
  std::string sequence;
  std::vector<error_type> errors;
};

// Gives a new maker on each call, because a maker keeps its first message, and two sends of the
// same one would share a sequence.
std::shared_ptr<Message_Maker> maker() { return std::make_shared<Spec_Request_Maker<StartInstReqMaker, 15>>(1); }

Message response_to(const std::string& sequence) {
  Message m;
  m.set_msg_type(Start_Instance_Response);
  // The sequence is what ties an answer to its request, so tests copy it from the request they
  // read.
  m.set_sequence(sequence);
  m.mutable_response()->set_result(true);
  return m;
}

class LinkDispatcher : public ::testing::Test {
protected:
  void SetUp() override {
    // Tests move the clock, and ExpiryByAgeAndCrowd works out its ages from this start value.
    g_now = 1'000'000;
    Message_Dispatcher::set_timing_for_test({50ms, fake_clock});
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd_), 0);
  }
  void TearDown() override {
    // Taken out before the close, so the global does not keep a descriptor number that the system
    // may give to something else.
    manager_socket.store(-1);
    ::close(fd_[0]);
    ::close(fd_[1]);
    Message_Dispatcher::set_timing_for_test({});
  }
  // The next request the fake manager reads.
  Message read_request() {
    Message m;
    char buf[4096];
    for (;;) {
      // The decoder is asked before the socket: one recv may bring two requests, and the second
      // would then sit in the buffer while recv blocked.
      int rc = decoder_.next(m);
      if (rc == 1) return m;
      EXPECT_EQ(rc, 0);
      ssize_t n = ::recv(fd_[1], buf, sizeof buf, 0);
      EXPECT_GT(n, 0);
      if (n <= 0) return m;
      decoder_.feed(buf, static_cast<std::size_t>(n));
    }
  }
  int fd_[2] = {-1, -1};
  // Lasts as long as the fixture, so bytes read beyond one request are kept for the next call.
  Frame_Decoder decoder_;
};

TEST_F(LinkDispatcher, SequencesCountFromOneAfterTheHostName) {
  Message_Dispatcher d;
  ASSERT_TRUE(d.init());
  const std::string prefix = d.sequence_prefix();
  EXPECT_EQ(d.make_sequence(), prefix + "-1");
  EXPECT_EQ(d.make_sequence(), prefix + "-2");
  d.stop();
  d.stop();
}

TEST_F(LinkDispatcher, NullPointersAreRefusedWithoutNumbering) {
  test_support::Log_Capture cap;
  Message_Dispatcher d;
  auto m = maker();
  d.send(m, nullptr);
  d.send(nullptr, std::make_shared<Recording_Handler>());
  EXPECT_TRUE(cap.contains("Invalid ptr"));
  EXPECT_EQ(d.pending_count(), 0u);
  // The maker was never made: its first make now takes the very next sequence.
  const std::string before = Message_Dispatcher::instance().make_sequence();
  const std::string seq = m->make()->sequence();
  // If before ends in -41, this must end in -42. Had a refused send made the message, the maker
  // would have kept a number below 41.
  EXPECT_EQ(std::stoull(seq.substr(seq.rfind('-') + 1)), std::stoull(before.substr(before.rfind('-') + 1)) + 1);
}

TEST_F(LinkDispatcher, ResponseReachesItsHandlerOnItsOwnThread) {
  manager_socket.store(fd_[0]);
  Message_Dispatcher d;
  ASSERT_TRUE(d.init());
  auto h = std::make_shared<Recording_Handler>();
  auto m = maker();
  d.send(m, h);
  Message req = read_request();
  // make returns the message already built, so this draws no new number.
  EXPECT_EQ(req.sequence(), m->make()->sequence());
  EXPECT_EQ(req.msg_type(), Start_Instance_Request);
  EXPECT_EQ(d.pending_count(), 1u);

  EXPECT_EQ(d.dispatch(response_to(req.sequence())), 0);
  ASSERT_TRUE(h->wait([&] { return h->handled == 1; }));
  EXPECT_NE(h->thread, std::this_thread::get_id());
  EXPECT_EQ(h->sequence, req.sequence());
  // handle signals before it returns, and the request is unfiled some time after that, so the
  // count is polled for up to 6000 x 10 ms = 60 s.
  for (int i = 0; i < 6000 && d.pending_count() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(d.pending_count(), 0u);

  test_support::Log_Capture cap;
  Message no_seq;
  EXPECT_EQ(d.dispatch(no_seq), 2);
  EXPECT_EQ(d.dispatch(response_to("elsewhere-9")), 1);
  EXPECT_TRUE(cap.contains("Failed to find message handler, seq=elsewhere-9, type=Start_Instance_Response"));
  d.stop();
  EXPECT_TRUE(h->errors.empty());
}

TEST_F(LinkDispatcher, TwoResponsesRunAtOnce) {
  manager_socket.store(fd_[0]);
  Message_Dispatcher d;
  ASSERT_TRUE(d.init());
  auto a = std::make_shared<Recording_Handler>();
  auto b = std::make_shared<Recording_Handler>();
  a->hold = b->hold = true;
  d.send(maker(), a);
  d.send(maker(), b);
  Message ra = read_request(), rb = read_request();
  EXPECT_EQ(d.dispatch(response_to(ra.sequence())), 0);
  EXPECT_EQ(d.dispatch(response_to(rb.sequence())), 0);
  // Both handlers are inside handle at the same time.
  EXPECT_TRUE(a->wait([&] { return a->handled == 1; }));
  EXPECT_TRUE(b->wait([&] { return b->handled == 1; }));
  // Both threads are still held here; the id of an ended thread could be used again and make this
  // comparison meaningless.
  EXPECT_NE(a->thread, b->thread);
  a->release();
  b->release();
  d.stop();
}

TEST_F(LinkDispatcher, DuplicateAndLateResponsesGiveOneOutcome) {
  manager_socket.store(fd_[0]);
  Message_Dispatcher d;
  ASSERT_TRUE(d.init());
  auto h = std::make_shared<Recording_Handler>();
  h->hold = true;
  d.send(maker(), h);
  Message req = read_request();
  ASSERT_EQ(d.dispatch(response_to(req.sequence())), 0);
  ASSERT_TRUE(h->wait([&] { return h->handled == 1; }));
  // While the first is being handled: a duplicate and an expiry of everything change nothing.
  EXPECT_EQ(d.dispatch(response_to(req.sequence())), 0);
  d.expire_all();
  h->release();
  for (int i = 0; i < 6000 && d.pending_count() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(d.dispatch(response_to(req.sequence())), 1);  // late: nothing filed any more
  // Leaves time for a wrong second call to reach the handler before the counts are read.
  std::this_thread::sleep_for(50ms);
  // Held to the end of the test, through d.stop, so h must have no request left by now; the poll
  // above waits for that.
  std::lock_guard<std::mutex> l(h->mutex);
  EXPECT_EQ(h->handled, 1);
  EXPECT_TRUE(h->errors.empty());
  d.stop();

  // A future handler's promise is set once, whatever comes after.
  auto f = std::make_shared<Message_Response_Future_Handler>();
  auto fut = f->get_future();
  f->on_error(Message_Handler::timeout);
  f->handle(response_to("x-1"));
  f->on_error(Message_Handler::send_failed);
  // The first outcome wins. The later calls must not set the promise again, since std::promise
  // throws on a second value.
  EXPECT_EQ(fut.get(), Message_Handler::timeout);
}

TEST_F(LinkDispatcher, ExpiryByAgeAndCrowd) {
  Message_Dispatcher d;  // no worker: requests stay filed
  test_support::Log_Capture cap;
  std::vector<std::shared_ptr<Recording_Handler>> hs;
  for (int i = 0; i < 3; ++i) {
    hs.push_back(std::make_shared<Recording_Handler>());
    d.send(maker(), hs.back());
    // Filing times become 1'000'000, 1'000'001 and 1'000'002, so the requests differ in age.
    g_now += 1;
  }
  // The oldest is 600 s old: not yet.
  g_now = 1'000'000 + 600;
  d.expire(Message_Dispatcher::IDLE_ROUNDS);
  EXPECT_EQ(d.pending_count(), 3u);
  // 601 s: one round expires one request, the oldest first.
  g_now = 1'000'000 + 601;
  // The ages are now 601, 600 and 599, and the limit of 600 must be exceeded, so just the first
  // one goes.
  d.expire(1);
  EXPECT_EQ(d.pending_count(), 2u);
  EXPECT_EQ(hs[0]->errors, std::vector<Message_Handler::error_type>{Message_Handler::timeout});
  EXPECT_TRUE(hs[1]->errors.empty());
  EXPECT_TRUE(cap.contains("Request expired, seq="));
  g_now = 1'000'000 + 700;
  d.expire(Message_Dispatcher::IDLE_ROUNDS);
  EXPECT_EQ(d.pending_count(), 0u);
  EXPECT_EQ(hs[2]->errors.size(), 1u);

  // A crowd: above 1000 pending, 61 s is old enough; at 1000 it is not.
  g_now = 2'000'000;
  auto oldest = std::make_shared<Recording_Handler>();
  d.send(maker(), oldest);
  // With the oldest this makes exactly 1000 pending, which does not yet count as a crowd.
  for (int i = 0; i < 999; ++i) d.send(maker(), std::make_shared<Recording_Handler>());
  g_now = 2'000'000 + 61;
  d.expire(Message_Dispatcher::IDLE_ROUNDS);
  EXPECT_EQ(d.pending_count(), 1000u);
  EXPECT_TRUE(oldest->errors.empty());
  d.send(maker(), std::make_shared<Recording_Handler>());  // the 1001st filing expires the oldest
  // 1001 less the one expired: the other 999 are also 61 s old but stay, because the crowd is
  // gone.
  EXPECT_EQ(d.pending_count(), 1000u);
  EXPECT_EQ(oldest->errors.size(), 1u);
  // Age plays no part here: the last request was filed at the current clock value.
  d.expire_all();
  EXPECT_EQ(d.pending_count(), 0u);
}

TEST_F(LinkDispatcher, SendFailureAndLostConnectionAnswerAtOnce) {
  Message_Dispatcher d;
  ASSERT_TRUE(d.init());
  {
    test_support::Log_Capture cap;
    manager_socket.store(-1);
    auto f = std::make_shared<Message_Response_Future_Handler>();
    auto fut = f->get_future();
    d.send(maker(), f);
    ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(fut.get(), Message_Handler::send_failed);
    EXPECT_EQ(d.pending_count(), 0u);
  }
  // Written on a connection that then closes: times out within one idle wait of the worker.
  manager_socket.store(fd_[0]);
  auto f = std::make_shared<Message_Response_Future_Handler>();
  auto fut = f->get_future();
  d.send(maker(), f);
  // Having read the request proves it was written, so what follows tests the wait for an answer.
  read_request();
  EXPECT_EQ(fut.wait_for(200ms), std::future_status::timeout);  // still waiting while the link lives
  // This changes the stored value without closing the descriptor, which TearDown still closes.
  const int fd = manager_socket.exchange(-1);
  EXPECT_EQ(fd, fd_[0]);
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  // The fake clock has not moved, so the lost link ends the wait, not the age of the request.
  EXPECT_EQ(fut.get(), Message_Handler::timeout);
  d.stop();
}

}  // namespace
