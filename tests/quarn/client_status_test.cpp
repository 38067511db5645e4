// Batch status questions that wait for their answers together: each request reaches the peer as
// soon as it is sent (nothing is held back for a later receive), and the answers are taken in the
// order the questions were asked.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "doubles/loopback.h"
#include "libquarn/client_ex.h"
#include "libquarn/message.h"
#include "libquarn/network.h"
#include "libquarn/tcp_connection.h"
#include "support/log_capture.h"

namespace {

namespace td = test_doubles;
using namespace libquarn;
using namespace std::chrono_literals;

// A peer that answers the handshake, then waits for `expected` batch status questions before it
// answers any; the size in each answer record tells question and path apart (question * 100 + i).
class Status_Peer {
public:
  explicit Status_Peer(int expected) : expected_(expected) { listen_fd_ = td::listen_loopback(0, &port_); }
  ~Status_Peer() {
    if (thread_.joinable()) thread_.join();
    td::close_fd(listen_fd_);
  }
  std::uint16_t port() const { return port_; }
  std::future<void> first_question() { return first_.get_future(); }

  void start() {
    thread_ = std::thread([this] {
      const int fd = td::accept_within(listen_fd_, 30000);
      if (fd < 0) return;
      set_socket_timeout(fd, 30);
      TCP_Connection conn;
      conn.adopt(fd);
      Buffer buf(8);
      msg::Header hdr;
      if (!recv_msg(conn, hdr, buf) || hdr.type != Message_Type::handshake) return;
      msg::Handshake_Response resp;
      resp.result = 1;
      resp.separator = '/';
      resp.os_type = OS_Type::linux;
      if (!send_msg(conn, resp, buf)) return;
      std::vector<std::size_t> sizes;
      for (int q = 0; q < expected_; ++q) {
        msg::Batch_Symlink_Status ask;
        if (!recv_msg(conn, hdr, buf) || !ask.parse(buf)) return;
        if (q == 0) first_.set_value();
        sizes.push_back(ask.paths.size());
      }
      for (std::size_t q = 0; q < sizes.size(); ++q) {
        msg::Batch_Symlink_Status_Resp answer;
        for (std::size_t i = 0; i < sizes[q]; ++i) answer.add_status(1, q * 100 + i, {}, {}, {});
        if (!send_msg(conn, answer, buf)) return;
      }
      recv_msg(conn, hdr, buf);  // until the client goes
    });
  }

private:
  int expected_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::promise<void> first_;
  std::thread thread_;
};

TEST(Client_Ex_Status, QuestionsGoOutAtOnceAndAnswersComeInOrder) {
  Status_Peer peer(3);
  peer.start();
  auto first = peer.first_question();
  Client_Ex client("127.0.0.1", peer.port(), u"/nonexistent-client-root");
  client.set_socket_timeout(30);
  ASSERT_TRUE(client.open([](const std::u16string&, std::uint64_t, std::uint64_t, bool) {}));

  ASSERT_TRUE(client.send_symlink_status({"a"}));
  // The client reads nothing yet: the question must already be on its way.
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(client.send_symlink_status({"b", "c"}));
  ASSERT_TRUE(client.send_symlink_status({"d", "e", "f"}));
  EXPECT_EQ(client.symlink_status_owed(), 3u);

  for (std::size_t q = 0; q < 3; ++q) {
    std::vector<Symlink_Status_Entry> st;
    ASSERT_TRUE(client.recv_symlink_status(st)) << "answer " << q;
    ASSERT_EQ(st.size(), q + 1);
    for (std::size_t i = 0; i < st.size(); ++i) EXPECT_EQ(st[i].size, q * 100 + i);
  }
  EXPECT_EQ(client.symlink_status_owed(), 0u);

  test_support::Log_Capture cap;
  std::vector<Symlink_Status_Entry> none;
  EXPECT_FALSE(client.recv_symlink_status(none)) << "no question is waiting";
  EXPECT_TRUE(cap.contains("no symlink status request is waiting for its answer"));
  client.disconnect();
}

}  // namespace
