// Manager frames, the send path and the link state.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "manager_socket.h"
#include "../support/log_capture.h"

namespace {

// Checks the bytes exchanged with the manager and the state kept about that link. Frames are
// compared with fixed bytes, the decoder is fed a stream cut into pieces, and the send path meets
// peers that read, close or stall. Socket_Pair gives a test both ends of a local connection and
// closes each descriptor that is not -1, so a test whose end was closed elsewhere must set it to
// -1. The manager socket, link flag, send time-out and cloud desks are shared by the process, so
// tests that change them put them back before they end.
struct Socket_Pair {
  int fd[2] = {-1, -1};
  Socket_Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~Socket_Pair() {
    for (int f : fd)
      if (f != -1) ::close(f);
  }
};

// A message whose serialized body is exactly `n` bytes (n >= 3): field 4 (describe) filled up.
Message message_of_size(std::size_t n) {
  Message m;
  // Leaves room for the tag byte and one length byte. From 128 characters on the length takes two
  // bytes, so the loop shortens the text: for n = 300, 298 characters give 301 bytes and 297 give
  // 300.
  std::size_t text = n - 2;
  m.set_describe(std::string(text, 'x'));
  while (m.ByteSizeLong() > n) m.set_describe(std::string(--text, 'x'));
  // Not every size can be reached: for 130, 127 characters give 129 bytes and 128 give 131, so
  // this check would fail.
  EXPECT_EQ(m.ByteSizeLong(), n);
  return m;
}

std::string read_all(int fd, std::size_t want) {
  std::string out(want, '\0');
  std::size_t got = 0;
  while (got < want) {
    // A stream may deliver less than asked, hence the loop. It blocks while the peer stays open
    // and silent, so want must not exceed what was sent.
    ssize_t n = ::recv(fd, out.data() + got, want - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

TEST(LinkFraming, LengthHeaderTable) {
  struct Case {
    std::size_t body;
    std::string header;
  };
  // Headers hold 7 bits per byte, lowest first, with the high bit set when more follow: 300 = 2 x
  // 128 + 44 gives 0xac 0x02. The entry for 0 needs an explicit length, as a plain literal would
  // end at its zero byte.
  const Case cases[] = {
      {0, std::string("\x00", 1)},
      {127, "\x7f"},
      {128, "\x80\x01"},
      {300, "\xac\x02"},
      {16384, std::string("\x80\x80\x01", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // message_of_size needs at least 3 bytes; a default Message serializes to none.
    Message m = c.body == 0 ? Message() : message_of_size(c.body);
    std::string frame;
    ASSERT_TRUE(frame_message(m, frame));
    ASSERT_EQ(frame.size(), c.header.size() + c.body);
    EXPECT_EQ(frame.substr(0, c.header.size()), c.header);
    std::uint32_t len = 0;
    std::size_t hdr = 0;
    ASSERT_EQ(decode_frame_header(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size(), len, hdr),
              Frame_Header::ok);
    EXPECT_EQ(len, c.body);
    EXPECT_EQ(hdr, c.header.size());
  }
  // The largest body a 4-byte header can carry, and the first one it cannot.
  const std::uint8_t max4[] = {0xff, 0xff, 0xff, 0x7f};
  std::uint32_t len = 0;
  std::size_t hdr = 0;
  ASSERT_EQ(decode_frame_header(max4, 4, len, hdr), Frame_Header::ok);
  // Four bytes of 7 bits carry 28 bits, so the limit is 2^28 - 1 = 268435455.
  EXPECT_EQ(len, MAX_FRAME_BODY);
  EXPECT_EQ(hdr, 4u);
  const std::uint8_t five[] = {0x80, 0x80, 0x80, 0x80, 0x01};
  // The fourth byte still announces another one, which is refused, whereas the two-byte header
  // below is merely unfinished.
  EXPECT_EQ(decode_frame_header(five, 5, len, hdr), Frame_Header::invalid);
  const std::uint8_t partial[] = {0x80, 0x80};
  EXPECT_EQ(decode_frame_header(partial, 2, len, hdr), Frame_Header::need_more);
}

TEST(LinkFraming, DecoderReassemblesSplitFrames) {
  Message a;
  a.set_msg_type(Get_Instances_Response);
  a.set_sequence("host-1");
  Message b = message_of_size(300);  // two-byte header
  // Added on top of the 300 bytes, so the body grows a little but its header stays two bytes long.
  b.set_sequence("host-2");
  Message empty;
  std::string fa, fb, fe;
  ASSERT_TRUE(frame_message(a, fa));
  ASSERT_TRUE(frame_message(b, fb));
  ASSERT_TRUE(frame_message(empty, fe));
  const std::string stream = fa + fe + fb;
  // Every split point, including inside a header, and byte by byte.
  for (std::size_t step : {std::size_t(1), std::size_t(2), std::size_t(7), stream.size()}) {
    SCOPED_TRACE(step);
    Frame_Decoder dec;
    std::vector<Message> got;
    for (std::size_t off = 0; off < stream.size(); off += step) {
      dec.feed(stream.data() + off, std::min(step, stream.size() - off));
      Message m;
      // One piece can complete several frames, so next is called until it stops returning 1; 0
      // then means more bytes are needed.
      int rc;
      while ((rc = dec.next(m)) == 1) got.push_back(m);
      ASSERT_EQ(rc, 0);
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].sequence(), "host-1");
    // A zero-length frame still counts as a message and must not be taken for missing data.
    EXPECT_EQ(got[1].ByteSizeLong(), 0u);
    EXPECT_EQ(got[2].sequence(), "host-2");
    EXPECT_EQ(dec.buffered(), 0u);
  }
  // A body that does not parse breaks the stream for good.
  Frame_Decoder bad;
  // The header promises two bytes, and 0xff 0xff is a field tag that does not end, so parsing
  // fails.
  const char junk[] = {0x02, static_cast<char>(0xff), static_cast<char>(0xff)};
  bad.feed(junk, sizeof junk);
  Message m;
  EXPECT_EQ(bad.next(m), -1);
  // Even a well-formed frame is refused after the failure.
  bad.feed(fa.data(), fa.size());
  EXPECT_EQ(bad.next(m), -1);
}

TEST(LinkFraming, SendMessageWritesOneFrameAndLogsRequestsOnly) {
  Socket_Pair p;
  test_support::Log_Capture cap;
  Message req;
  req.set_msg_type(Get_Instances_Request);
  req.set_sequence("pc-5");
  ASSERT_TRUE(send_message(p.fd[0], req));
  ASSERT_TRUE(send_heartbeat(p.fd[0], {"10.0.0.2", "192.168.1.9"}));
  // notify_job_progress takes no descriptor and writes to the global socket, so the pair's end is
  // lent to it for one call.
  manager_socket.store(p.fd[0]);
  notify_job_progress(12, "1.5MB/s", -1, 40);
  manager_socket.store(-1);

  std::string a, b, c;
  ASSERT_TRUE(frame_message(req, a));
  Message hb;
  hb.set_msg_type(Heartbeat_Request);
  hb.mutable_request()->mutable_heartbeat()->add_ips("10.0.0.2");
  hb.mutable_request()->mutable_heartbeat()->add_ips("192.168.1.9");
  ASSERT_TRUE(frame_message(hb, b));
  Message progress;
  progress.set_msg_type(Sync_Progress_Notify);
  auto* sp = progress.mutable_notification()->mutable_sync_progress();
  sp->set_instance_id(12);
  sp->set_speed("1.5MB/s");
  // No total is set: the -1 passed above means the field is left out, though the log line still
  // shows it.
  sp->set_current_size(40);
  ASSERT_TRUE(frame_message(progress, c));
  // Comparing the joined frames also checks their order and that nothing stands between them.
  EXPECT_EQ(read_all(p.fd[1], a.size() + b.size() + c.size()), a + b + c);

  EXPECT_TRUE(cap.contains("Send: Get_Instances_Request, sequence=pc-5"));
  EXPECT_FALSE(cap.contains("Send: Heartbeat_Request"));
  EXPECT_FALSE(cap.contains("Send: Sync_Progress_Notify"));
  EXPECT_TRUE(cap.contains("notify job id=12, speed=1.5MB/s, total=-1, current=40"));
}

TEST(LinkFraming, SendFailsOnClosedSocketAndOnAStalledReader) {
  test_support::Log_Capture cap;
  {
    Socket_Pair p;
    ::close(p.fd[1]);
    p.fd[1] = -1;
    Message m;
    m.set_msg_type(Get_Clients_Request);
    EXPECT_FALSE(send_message(p.fd[0], m));  // no SIGPIPE: the process lives on
    EXPECT_TRUE(cap.contains("send() Failed: "));
  }
  {
    // A peer that never reads: the send gives up after the send time-out instead of blocking.
    set_manager_send_timeout_for_test(200);
    Socket_Pair p;
    manager_socket.store(p.fd[0]);  // gets the time-outs
    // Must be larger than the socket buffers can take, or the send would succeed without a reader.
    Message big = message_of_size(8 << 20);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(send_message(manager_socket.load(), big));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    manager_socket.store(-1);
    set_manager_send_timeout_for_test(MANAGER_SEND_TIMEOUT_MS);
    EXPECT_TRUE(cap.contains("socket send failed, err="));
  }
}

// A frame cut off part-way breaks the connection off: nothing is ever written after half a frame,
// and the link reports down at once so the session reconnects.
TEST(LinkFraming, PartialFrameBreaksTheConnectionOff) {
  test_support::Log_Capture cap;
  set_manager_send_timeout_for_test(200);
  Socket_Pair p;
  manager_socket.store(p.fd[0]);
  manager_link_up.store(true);
  const Message big = message_of_size(8 << 20);
  std::string frame;
  // Kept for its length, against which the bytes that arrive are measured.
  ASSERT_TRUE(frame_message(big, frame));
  EXPECT_FALSE(send_message(manager_socket.load(), big));  // the peer does not read
  EXPECT_FALSE(manager_link_up.load());
  EXPECT_TRUE(cap.contains("Broke off the manager connection after a partial frame"));

  // The peer reads again: what it gets ends inside the cut frame, and then the connection ends.
  std::size_t got = 0;
  char buf[65536];
  auto drain = [&] {
    for (;;) {
      // Takes what is buffered now and returns instead of waiting for more.
      const ssize_t n = ::recv(p.fd[1], buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return n;
      got += static_cast<std::size_t>(n);
    }
  };
  // Makes room first, so the heartbeat cannot fail merely because the buffers are full.
  drain();
  EXPECT_FALSE(send_heartbeat(manager_socket.load(), {"10.0.0.1"}));
  timeval tv{10, 0};
  // If the connection were not ended, recv would give -1 after 10 s and the check on n would fail
  // instead of hanging.
  ASSERT_EQ(::setsockopt(p.fd[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  ssize_t n;
  while ((n = ::recv(p.fd[1], buf, sizeof buf, 0)) > 0) got += static_cast<std::size_t>(n);
  EXPECT_EQ(n, 0) << "the connection was not ended";
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, frame.size());
  manager_socket.store(-1);
  set_manager_send_timeout_for_test(MANAGER_SEND_TIMEOUT_MS);
}

TEST(LinkState, StatusSocketAndCloudDesks) {
  manager_link_up.store(false);
  EXPECT_EQ(manager_link_status(), "0001");
  manager_link_up.store(true);
  EXPECT_EQ(manager_link_status(), "0000");
  manager_link_up.store(false);

  manager_socket.store(-1);
  const auto epoch = manager_socket.epoch();
  close_manager_connection();  // nothing to close
  EXPECT_EQ(manager_socket.epoch(), epoch);

  Socket_Pair p;
  manager_socket.store(p.fd[0]);
  // The epoch moves when a new connection is stored, but not when there was nothing to close.
  EXPECT_NE(manager_socket.epoch(), epoch);
  close_manager_connection();
  EXPECT_EQ(manager_socket.load(), -1);
  p.fd[0] = -1;  // closed by close_manager_connection
  char byte;
  EXPECT_EQ(::recv(p.fd[1], &byte, 1, 0), 0);  // the peer sees the end

  set_cloud_desks({"b", "a"});
  merge_cloud_desks({"a", "c"});
  // Merging adds to the set: "a" was already there, so only "c" is new.
  EXPECT_EQ(get_cloud_desks(), (std::set<std::string>{"a", "b", "c"}));
  merge_cloud_desks({"a"});
  EXPECT_EQ(get_cloud_desks().size(), 3u);
  set_cloud_desks({});
}

}  // namespace
