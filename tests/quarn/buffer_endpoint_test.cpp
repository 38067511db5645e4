/*
 * Exercises a bounded byte ring shared by a writing and a reading side, then a pair of connections
 * built over two such rings. Blocking calls run against a second thread, so a test ends when the
 * other side sends, reads or closes. Endpoints are opened before use, and a close must turn a
 * waiting call into -1 with ENDPOINT_CLOSED. Short sleeps let the other thread reach its wait
 * first.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libquarn/buffer_connection.h"
#include "orvik_os/errors.h"
#include "support/log_capture.h"

using namespace libquarn;

namespace {

TEST(Buffer_Endpoint, ConcurrentWriterAndReaderKeepOrder) {
  auto ep = std::make_shared<Buffer_Endpoint>(4096);
  ASSERT_TRUE(ep->open());
  constexpr int TOTAL = 300000;
  std::vector<std::uint8_t> data(TOTAL);
  // Multiplying by 131 permutes the 256 byte values within a block, and i / 256 shifts the next
  // block by one, so data displaced by a whole 256 bytes still compares unequal.
  for (int i = 0; i < TOTAL; ++i) data[i] = std::uint8_t(i * 131 + i / 256);
  std::vector<std::uint8_t> got(TOTAL);
  std::thread writer([&] {
    // Uneven pieces, so writes and reads wrap at the end of the ring.
    int done = 0, step = 1;
    while (done < TOTAL) {
      int n = std::min(TOTAL - done, step);
      ASSERT_EQ(ep->send_n(data.data() + done, n), n);
      done += n;
      // Runs 1, 8, 57, 400, 2801, 4608: some pieces exceed the 4096 asked for at construction.
      step = step * 7 % 5000 + 1;
    }
  });
  int done = 0, step = 3;
  while (done < TOTAL) {
    int n = std::min(TOTAL - done, step);
    ASSERT_EQ(ep->recv_n(got.data() + done, n), n);
    done += n;
    step = step * 5 % 3000 + 1;
  }
  writer.join();
  EXPECT_EQ(got, data);
}

TEST(Buffer_Endpoint, LargerThanCapacityWaitsForReader) {
  auto ep = std::make_shared<Buffer_Endpoint>(4096);
  ep->open();
  const int cap = int(ep->capacity());
  std::vector<std::uint8_t> data(cap + cap / 4);
  std::iota(data.begin(), data.end(), 0);
  // -2 is neither a byte count nor the -1 of a failed send, so a result that was never stored
  // stands out.
  std::atomic<int> sent{-2};
  std::thread writer([&] { sent = ep->send_n(data.data(), int(data.size())); });
  std::vector<std::uint8_t> got(data.size());
  ASSERT_EQ(ep->recv_n(got.data(), int(got.size())), int(got.size()));
  writer.join();
  EXPECT_EQ(sent.load(), int(data.size()));
  EXPECT_EQ(got, data);
}

TEST(Buffer_Endpoint, ReaderWaitsForBytesOrClose) {
  auto ep = std::make_shared<Buffer_Endpoint>(4096);
  ep->open();
  std::vector<std::uint8_t> in(60, 1), more(40, 2), out(100);
  ASSERT_EQ(ep->send_n(in.data(), 60), 60);
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ep->send_n(more.data(), 40);
  });
  // Only 60 bytes are there at first; recv_n must hold out for the late 40 instead of returning a
  // short count.
  ASSERT_EQ(ep->recv_n(out.data(), 100), 100);
  late.join();
  EXPECT_EQ(out[59], 1);
  EXPECT_EQ(out[60], 2);

  std::atomic<int> rc{0};
  std::atomic<int> err{0};
  std::thread reader([&] {
    rc = ep->recv_n(out.data(), 10);
    // Taken on the reading thread straight after its call, before anything else can replace the
    // error.
    err = orvik_os::last_error();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ep->close();
  reader.join();
  EXPECT_EQ(rc.load(), -1);
  EXPECT_EQ(err.load(), ENDPOINT_CLOSED);
  EXPECT_EQ(ep->send_n(in.data(), 1), -1);
  EXPECT_EQ(orvik_os::last_error(), ENDPOINT_CLOSED);
}

TEST(Buffer_Endpoint, TrySendWrapsAroundAndFillsUp) {
  Buffer_Endpoint ep(4096);
  ep.open();
  const int cap = int(ep.capacity());
  std::vector<std::uint8_t> block(cap, 5);
  EXPECT_EQ(ep.try_send(block.data(), cap - 10), cap - 10);
  std::vector<std::uint8_t> sink(100);
  ASSERT_EQ(ep.recv_n(sink.data(), 100), 100);
  // 50 bytes do not fit behind the write position: they wrap to the front, where the reader made room.
  std::vector<std::uint8_t> tail(50, 9);
  EXPECT_EQ(ep.try_send(tail.data(), 50), 50);
  // Of the 10 + 100 bytes free, the 50 above took their share, so 60 of these 100 go in: try_send
  // accepts a part rather than waiting.
  EXPECT_EQ(ep.try_send(block.data(), 100), 60);
  EXPECT_EQ(ep.try_send(block.data(), 1), -1);
  EXPECT_EQ(orvik_os::last_error(), ENDPOINT_WOULD_BLOCK);
  EXPECT_EQ(ep.try_send(block.data(), 0), 0);
  // The ring now holds cap - 110 fives, 50 nines and 60 fives; this reads up to the last nine, so
  // the first nine sits at index cap - 110.
  std::vector<std::uint8_t> rest(cap - 110 + 50);
  ASSERT_EQ(ep.recv_n(rest.data(), int(rest.size())), int(rest.size()));
  EXPECT_EQ(rest[cap - 110 - 1], 5);
  EXPECT_EQ(rest[cap - 110], 9);
  ep.close();
  EXPECT_EQ(ep.try_send(block.data(), 1), -1);
  EXPECT_EQ(orvik_os::last_error(), ENDPOINT_CLOSED);
}

// A writer waiting for room is woken by the close, not left waiting.
TEST(Buffer_Endpoint, CloseEndsAWriterWaitingForRoom) {
  auto ep = std::make_shared<Buffer_Endpoint>(4096);
  ep->open();
  // Twice the capacity with nobody reading, so send_n cannot finish by itself.
  std::vector<std::uint8_t> data(ep->capacity() * 2, 7);
  auto writer = std::async(std::launch::async, [&] {
    const int rc = ep->send_n(data.data(), int(data.size()));
    return std::make_pair(rc, orvik_os::last_error());
  });
  // Fill whatever room the writer leaves: then it waits for room. A moment lets it settle into the
  // wait (the outcome is the same either way; only a close that failed to wake it would show).
  std::uint8_t probe = 0;
  while (ep->try_send(&probe, 1) == 1) {
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ep->close();
  // Well within the 30 s after which a waiting side would look again by itself.
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto [rc, err] = writer.get();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, ENDPOINT_CLOSED);
}

TEST(Buffer_Connection, ConnectClearsAndDisconnectEndsPeer) {
  auto a = std::make_shared<Buffer_Endpoint>(4096);
  auto b = std::make_shared<Buffer_Endpoint>(4096);
  Buffer_Connection left(a, b), right(b, a);
  ASSERT_TRUE(left.connect("ignored", 1, 1));
  std::uint8_t x[4] = {1, 2, 3, 4}, y[4] = {};
  ASSERT_EQ(left.send_n(x, 4), 4);
  ASSERT_TRUE(right.connect("", 0, 0));  // clears the unread bytes
  ASSERT_EQ(left.send_n(x, 2), 2);
  ASSERT_EQ(right.recv_n(y, 2), 2);
  EXPECT_EQ(y[0], 1);
  EXPECT_TRUE(left.flush());
  // Had the four bytes sent before right.connect survived, this read would return 4 at once; -1
  // shows they were cleared and that left.disconnect reaches the peer.
  std::thread waiter([&] { EXPECT_EQ(right.recv_n(y, 4), -1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  left.disconnect();
  waiter.join();

  // One capture serves both broken connections; a missing endpoint must give a failed call and a
  // log line naming the null member.
  test_support::Log_Capture cap;
  Buffer_Connection broken(nullptr, b);
  EXPECT_FALSE(broken.connect("", 0, 0));
  EXPECT_EQ(broken.send_n(x, 1), -1);
  EXPECT_TRUE(cap.contains(" src_.get() is NULL!"));
  Buffer_Connection broken2(a, nullptr);
  EXPECT_EQ(broken2.recv_n(y, 1), -1);
  EXPECT_TRUE(cap.contains(" dst_.get() is NULL!"));
}

}  // namespace
