/*
 * Checks how libquarn frames messages, streams, compressed frames and failure lists, byte by byte.
 * Small helpers build headers by hand, a scripted connection replays them as input, and the
 * receive functions must accept them, refuse them with a given log line, or stop at an exact
 * position. Sent bytes are often looped back as input, so sender and receiver are checked against
 * each other as well as against fixed offsets. The last test runs both directions between two
 * threads over a pair of in-memory endpoints.
 */
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "script_connection.h"
#include "libquarn/buffer_connection.h"
#include "libquarn/frame.h"
#include "libquarn/network.h"
#include "support/log_capture.h"

using namespace libquarn;
using wire_test::bytes_of;
using wire_test::Script_Connection;
using wire_test::get_u16;
using wire_test::get_u32;
using wire_test::put_u32;

namespace {

// Builds a bare 16-byte message header: length in bytes 0 to 3, type in bytes 4 and 5, low byte
// first, the rest zero. The length counts the header itself, so 16 means a message without a body.
std::vector<std::uint8_t> msg_head(std::uint32_t length, std::uint16_t type) {
  std::vector<std::uint8_t> v(16, 0);
  put_u32(v, 0, length);
  v[4] = std::uint8_t(type);
  v[5] = std::uint8_t(type >> 8);
  return v;
}

// Here the length is the payload alone, unlike in msg_head; the 32 header bytes come on top of it.
std::vector<std::uint8_t> stream_head(Stream_Type t, std::uint64_t length, Compression_Algorithm c) {
  Buffer buf;
  EXPECT_TRUE(msg::gen_stream_header(t, 0, 0, 0, length, c, buf));
  return bytes_of(buf);
}

// A 12-byte head followed by the data: size at 0, last flag at 4, three zero bytes, checksum at 8.
// The checksum covers only the first 8 bytes, so it must be computed after they are set, and again
// by a caller that changes one of them.
std::vector<std::uint8_t> frame(bool last, std::vector<std::uint8_t> data) {
  std::vector<std::uint8_t> v(12, 0);
  put_u32(v, 0, std::uint32_t(data.size()));
  v[4] = last ? 1 : 0;
  put_u32(v, 8, msg::xor_checksum(v.data(), 8));
  v.insert(v.end(), data.begin(), data.end());
  return v;
}

TEST(Net_Messages, SendAndReceiveWhole) {
  Script_Connection conn;
  Buffer buf;
  msg::Remove r;
  r.path = "x/y";
  ASSERT_TRUE(send_msg(conn, r, buf));
  conn.input = conn.output;
  msg::Header hdr;
  Buffer in;
  ASSERT_TRUE(recv_msg(conn, hdr, in));
  EXPECT_EQ(hdr.type, Message_Type::remove);
  // The received buffer keeps the header in front of the body, which is why its size equals the
  // full length and parse can take it as it is.
  EXPECT_EQ(in.used_size(), hdr.length);
  EXPECT_GE(conn.flushes, 1);
  msg::Remove p;
  ASSERT_TRUE(p.parse(in));
  EXPECT_EQ(p.path, "x/y");
}

TEST(Net_Messages, LimitsAndShortReads) {
  {
    // Exactly the limit is accepted.
    Script_Connection conn;
    conn.feed(msg_head(MAX_MESSAGE_LENGTH, 6));
    // Pads with zeros up to the announced total, header included.
    conn.input.resize(MAX_MESSAGE_LENGTH);
    msg::Header hdr;
    Buffer buf;
    EXPECT_TRUE(recv_msg(conn, hdr, buf));
    EXPECT_EQ(buf.used_size(), MAX_MESSAGE_LENGTH);
  }
  {
    test_support::Log_Capture cap;
    Script_Connection conn;
    conn.feed(msg_head(MAX_MESSAGE_LENGTH + 1, 6));
    // The whole body is available, so only the limit can cause the refusal, not a short read.
    conn.input.resize(MAX_MESSAGE_LENGTH + 1);
    msg::Header hdr;
    Buffer buf;
    EXPECT_FALSE(recv_msg(conn, hdr, buf));
    EXPECT_TRUE(cap.contains(" hdr.length(1048577) > MAX_MESSAGE_LENGTH(1048576)"));
    EXPECT_EQ(conn.pos, 16u);  // nothing more was read
  }
  {
    test_support::Log_Capture cap;
    Script_Connection conn;
    auto h = msg_head(16, 6);
    // Cuts the header itself, 10 of 16 bytes, which must be reported differently from a missing
    // body.
    h.resize(10);
    conn.feed(h);
    msg::Header hdr;
    Buffer buf;
    EXPECT_FALSE(recv_msg(conn, hdr, buf));
    EXPECT_TRUE(cap.contains("Failed to recv message header"));
  }
  {
    Script_Connection conn;
    conn.feed(msg_head(16, 6));
    msg::Header hdr;
    Buffer buf;
    EXPECT_TRUE(recv_msg(conn, hdr, buf));
    EXPECT_EQ(buf.used_size(), 16u);
  }
  // 0 and 15 are smaller than the header the length has to include, so taking 16 off them unsigned
  // would wrap; 40 promises 24 body bytes that never come. All three end in the same message.
  for (std::uint32_t len : {0u, 15u, 40u}) {
    test_support::Log_Capture cap;
    Script_Connection conn;
    conn.feed(msg_head(len, 6));
    msg::Header hdr;
    Buffer buf;
    EXPECT_FALSE(recv_msg(conn, hdr, buf));
    EXPECT_TRUE(cap.contains("Failed to recv message content")) << len;
  }
}

TEST(Net_Streams, LimitsCompressionAndSkipping) {
  {
    Script_Connection conn;
    conn.exact = true;
    // The limit applies to header plus payload: MAX_STREAM_LENGTH - 32 + 32 is exactly the
    // maximum. One byte more, in the next block, gives the 52428801 of its log line.
    conn.feed(stream_head(Stream_Type::data, MAX_STREAM_LENGTH - 32, Compression_Algorithm::none));
    conn.input.resize(MAX_STREAM_LENGTH);
    msg::Stream_Header hdr;
    Buffer buf;
    EXPECT_TRUE(recv_stream(conn, hdr, buf));
    EXPECT_EQ(buf.used_size(), MAX_STREAM_LENGTH);
  }
  {
    test_support::Log_Capture cap;
    Script_Connection conn;
    conn.feed(stream_head(Stream_Type::data, MAX_STREAM_LENGTH - 31, Compression_Algorithm::none));
    Buffer buf;
    EXPECT_FALSE(recv_stream(conn, buf));
    EXPECT_TRUE(cap.contains(" hdr.length + sizeof(Stream_Header)(52428801) > MAX_STREAM_LENGTH(52428800)"));
  }
  {
    // A huge announced length never sizes a buffer.
    test_support::Log_Capture cap;
    Script_Connection conn;
    // Adding the 32 header bytes to this length wraps around to 31, so a check on the sum alone
    // would let it through.
    conn.feed(stream_head(Stream_Type::data, ~0ull, Compression_Algorithm::none));
    Buffer buf;
    EXPECT_FALSE(recv_stream(conn, buf));
    EXPECT_LT(buf.size(), 1u << 20);
  }
  {
    // A compressed stream: refused whole, skipped frame by frame; nothing after the last frame is read.
    Script_Connection conn;
    // The announced 100 does not match the 70000 bytes in the frames. Skipping has to follow the
    // frame heads up to the one marked last, here 32 + 12 + 70000 + 12 bytes, leaving just the
    // 32-byte end header.
    auto bytes = stream_head(Stream_Type::data, 100, Compression_Algorithm::zstd);
    auto f1 = frame(false, std::vector<std::uint8_t>(70000, 1));
    auto f2 = frame(true, {});
    bytes.insert(bytes.end(), f1.begin(), f1.end());
    bytes.insert(bytes.end(), f2.begin(), f2.end());
    conn.feed(bytes);
    conn.feed(stream_head(Stream_Type::end, 0, Compression_Algorithm::none));
    // Receiving consumes input even when it refuses, so the skip below needs its own untouched
    // connection.
    Script_Connection copy = conn;
    {
      test_support::Log_Capture cap;
      Buffer buf;
      EXPECT_FALSE(recv_stream(copy, buf));
      EXPECT_TRUE(cap.contains(" hdr.compression != Compression_Algorithm::none"));
    }
    Buffer buf;
    msg::Stream_Header hdr;
    ASSERT_TRUE(skip_stream(conn, hdr, buf));
    EXPECT_EQ(hdr.type, Stream_Type::data);
    EXPECT_EQ(conn.remaining(), 32u);
  }
  {
    // skip_all_stream consumes the end stream itself and nothing after it.
    Script_Connection conn;
    auto data = stream_head(Stream_Type::data, 5, Compression_Algorithm::none);
    conn.feed(data);
    conn.feed(std::vector<std::uint8_t>(5, 9));
    // An empty stream of type none in the middle must not stop the skipping; only the end type
    // does. The 16 bytes left over are the message header fed last.
    conn.feed(stream_head(Stream_Type::none, 0, Compression_Algorithm::none));
    conn.feed(stream_head(Stream_Type::end, 0, Compression_Algorithm::none));
    conn.feed(msg_head(16, 6));
    Buffer buf;
    ASSERT_TRUE(skip_all_stream(conn, buf));
    EXPECT_EQ(conn.remaining(), 16u);
  }
  {
    Script_Connection conn;
    conn.feed(stream_head(Stream_Type::data, 10, Compression_Algorithm::none));
    conn.feed(std::vector<std::uint8_t>(4, 0));
    test_support::Log_Capture cap;
    Buffer buf;
    EXPECT_FALSE(skip_stream(conn, buf));
    EXPECT_TRUE(cap.contains("Failed to recv stream, request=10, n=4"));
  }
}

TEST(Net_Frames, HeadBytesAndChecks) {
  auto conn = std::make_shared<Script_Connection>();
  Compression_Frame f(conn);
  ASSERT_TRUE(f.write(true, nullptr, 0));
  // The checksum is the xor of the two 32-bit words before it: length 0 and flag word 1 give 1. In
  // the next frame 0x12345 xor 0 gives the length back.
  EXPECT_EQ(conn->output, (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}));
  conn->output.clear();
  std::vector<std::uint8_t> data(0x12345, 7);
  ASSERT_TRUE(f.write(false, data.data(), data.size()));
  EXPECT_EQ(std::vector<std::uint8_t>(conn->output.begin() + 8, conn->output.begin() + 12),
            (std::vector<std::uint8_t>{0x45, 0x23, 0x01, 0x00}));
  conn->input = conn->output;
  Buffer out;
  // Starts out true so that the false expected below can only come from read.
  bool last = true;
  ASSERT_TRUE(f.read(out, last));
  EXPECT_FALSE(last);
  EXPECT_EQ(out.used_size(), 0x12345u);

  // Any non-zero flag byte is last.
  auto reader = std::make_shared<Script_Connection>();
  auto fr = frame(false, {1, 2});
  fr[4] = 7;
  // Without a new checksum the changed flag would be refused before its meaning is tested.
  put_u32(fr, 8, msg::xor_checksum(fr.data(), 8));
  reader->feed(fr);
  Compression_Frame g(reader);
  ASSERT_TRUE(g.read(out, last));
  EXPECT_TRUE(last);

  test_support::Log_Capture cap;
  auto bad = std::make_shared<Script_Connection>();
  auto b = frame(true, {1});
  b[5] = 1;  // reserved, checksummed
  bad->feed(b);
  Compression_Frame h(bad);
  EXPECT_FALSE(h.read(out, last));
  EXPECT_TRUE(cap.contains("Invalid checksum, hdr_.checksum=0x"));
  EXPECT_TRUE(cap.contains(" recv_frame_hdr(*conn_, hdr, buf_) != true"));

  auto cut = std::make_shared<Script_Connection>();
  auto c = frame(true, {1, 2, 3, 4});
  // Keeps the 12-byte head and 2 of the 4 data bytes, hence rc(2) in the message.
  c.resize(14);
  cut->feed(c);
  Compression_Frame k(cut);
  EXPECT_FALSE(k.read(out, last));
  EXPECT_TRUE(cap.contains(" rc(2) != hdr.length(4)"));

  // An oversize frame is refused before anything is allocated for it.
  auto big = std::make_shared<Script_Connection>();
  std::vector<std::uint8_t> head(12, 0);
  put_u32(head, 0, MAX_STREAM_LENGTH + 1);
  // A valid checksum gets the head past that check, so the size is what gets it refused.
  put_u32(head, 8, msg::xor_checksum(head.data(), 8));
  big->feed(head);
  Compression_Frame m(big);
  Buffer fresh;
  const auto cap_before = fresh.size();
  EXPECT_FALSE(m.read(fresh, last));
  EXPECT_EQ(fresh.size(), cap_before);
}

TEST(Net_Failures, ChunksOfAThousand) {
  Script_Connection conn;
  Buffer buf;
  std::vector<Failure_Item> items;
  // Size equals index and roles alternate, so a lost, repeated or reordered item shows up in the
  // comparison after the round trip.
  for (int i = 0; i < 2500; ++i)
    items.push_back({Role(i % 2), "p" + std::to_string(i), Failure_Code::read_failure, std::uint64_t(i)});
  ASSERT_TRUE(send_failure(conn, items, buf));
  // Walk the sent streams: 1000, 1000, 500, then end.
  std::vector<std::uint16_t> counts;
  std::size_t pos = 0;
  while (pos < conn.output.size()) {
    // In a stream header the type sits at 0 and the 64-bit payload length at 16. The payload of a
    // failure list opens with a 16-bit item count, at pos + 32.
    const std::uint64_t len = wire_test::get_u64(conn.output, pos + 16);
    const std::uint16_t type = get_u16(conn.output, pos);
    if (type == 0xFFFF) {
      // The end stream is a bare header and must be the last thing sent.
      EXPECT_EQ(pos + 32, conn.output.size());
      break;
    }
    counts.push_back(get_u16(conn.output, pos + 32));
    pos += 32 + len;
  }
  EXPECT_EQ(counts, (std::vector<std::uint16_t>{1000, 1000, 500}));

  conn.input = conn.output;
  auto ctx = std::make_shared<Context>(Role::source);
  ctx->set_immediate_result(true);
  Buffer in;
  ASSERT_TRUE(recv_failure(conn, ctx, in));
  EXPECT_EQ(ctx->failure_items(), items);

  Script_Connection empty;
  // An empty list still sends the end stream, since that is what tells the receiver the list is
  // over.
  ASSERT_TRUE(send_failure(empty, {}, buf));
  EXPECT_EQ(empty.output.size(), 32u);
  EXPECT_EQ(get_u16(empty.output, 0), 0xFFFF);

  // A short send stops at once, without an end stream.
  Script_Connection failing;
  failing.fail_send_after = 100;
  EXPECT_FALSE(send_failure(failing, items, buf));
  EXPECT_TRUE(failing.output.empty());
}

TEST(Net_Failures, ExchangeOverInMemoryPipe) {
  auto a = std::make_shared<Buffer_Endpoint>(64 * 1024);
  auto b = std::make_shared<Buffer_Endpoint>(64 * 1024);
  // The endpoints are crossed, so what one side writes the other reads.
  auto sender = std::make_shared<Buffer_Connection>(a, b);
  auto receiver = std::make_shared<Buffer_Connection>(b, a);
  ASSERT_TRUE(sender->connect("", 0, 0));
  std::vector<Failure_Item> items;
  // The paths alone take 2345 * 40 = 93800 bytes, more than the 64 * 1024 given to each endpoint,
  // so the list is sent while the other thread is reading. It travels as chunks of 1000, 1000 and
  // 345.
  for (int i = 0; i < 2345; ++i)
    items.push_back({Role::target, std::string(40, char('a' + i % 26)), Failure_Code::write_failure, 28});
  auto ctx = std::make_shared<Context>(Role::source);
  bool received = false;
  std::thread reader([&] {
    Buffer buf;
    received = recv_failure(*receiver, ctx, buf);
    // Answer with our own (empty) list.
    send_failure(*receiver, {}, buf);
  });
  Buffer buf;
  ASSERT_TRUE(send_failure(*sender, items, buf));
  auto back = std::make_shared<Context>(Role::source);
  EXPECT_TRUE(recv_failure(*sender, back, buf));
  // received and ctx are written by the reader thread without a lock; the join has to come before
  // they are looked at.
  reader.join();
  EXPECT_TRUE(received);
  EXPECT_EQ(ctx->failure_items(), items);
  EXPECT_TRUE(back->failure_items().empty());

  // A list whose chunk arrives broken fails, keeping what came before.
  Script_Connection conn;
  Buffer out;
  msg::Failure_List_Stream s;
  ASSERT_TRUE(s.gen(items, 0, 3, out));
  conn.feed(out);
  // Forty bytes of 1 stand where the next stream header should be, after a complete chunk of three
  // items.
  conn.feed(std::vector<std::uint8_t>(40, 1));
  auto partial = std::make_shared<Context>(Role::source);
  EXPECT_FALSE(recv_failure(conn, partial, out));
  EXPECT_EQ(partial->failure_items().size(), 3u);
}

}  // namespace
