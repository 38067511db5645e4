/*
 * Tests the relay layer byte by byte against frames written out by hand or made by the relay
 * double. Connecting sends a create-channel request as frame 1 and, when there is a key, the IV as
 * frame 2; data frames carry on the same numbering. A frame is a 14-byte big-endian head (mark,
 * type, length, sequence number) and its payload, which with a key is a 4-byte clear length and
 * whole cipher blocks. Connected holds the layer on a Fake_Connection, and Keyed_Peer produces
 * what the other side would send.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "doubles/relay_protocol.h"
#include "libquarn/proxy_connection.h"
#include "quarn/connection_fakes.h"
#include "support/log_capture.h"

using namespace libquarn;
using quarn_test::Bytes;
using quarn_test::bytes_of;
using quarn_test::Fake_Connection;
namespace td = test_doubles;

namespace {

const std::string AUTH = "4_00112233445566778899aabbccddeeff";
const std::string KEY = "0123456789abcdef";  // 16 bytes

Bytes hex(const std::string& h) { return td::from_hex(h); }

// The defaults give a valid data frame. The mark, the first four bytes, is written over afterwards
// so that a test can ask for a wrong one, and the type can be changed in the same way.
Bytes data_frame(std::uint32_t seq, const Bytes& payload, std::uint32_t mark = 131, std::uint16_t type = 3) {
  Bytes f = td::relay_frame(type, seq, payload.data(), payload.size());
  td::put_be32(f.data(), mark);
  return f;
}

// Keeps the inner connection at hand so that tests can script and inspect it. Connecting is a
// separate step, which lets a test set fail_send first.
struct Connected {
  std::shared_ptr<Fake_Connection> inner = std::make_shared<Fake_Connection>();
  std::unique_ptr<Proxy_Connection> conn;
  explicit Connected(const std::string& key, const std::string& user = "alice", std::uint64_t instance = 7) {
    conn = std::make_unique<Proxy_Connection>(inner, user, instance, key, AUTH);
  }
  bool connect() { return conn->connect("10.0.0.1", 4433, 5); }
};

// The peer's side of a keyed relay: its IV frame, then sealed frames.
struct Keyed_Peer {
  Bytes key = bytes_of(KEY);
  td::Cbc_Stream enc;
  std::uint32_t seq = 0;
  // Has to be called before frame(), because it starts the cipher stream that frame() goes on
  // with. The counter is raised before use, so this frame gets number 1.
  Bytes iv_frame() {
    Bytes iv = td::random_bytes(16);
    enc.start(true, key, iv.data());
    return data_frame(++seq, iv);
  }
  // Each call moves the shared cipher stream on, so frames must be fed in the order they were
  // built.
  Bytes frame(const std::string& s) {
    return data_frame(++seq, td::seal_payload(enc, reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }
};

}  // namespace

TEST(Proxy_Connection_Test, CreateChannelJsonIsCompactSortedAndUtf8) {
  EXPECT_EQ(Proxy_Connection::create_channel_json(AUTH, 42, "Zoë \"x\"\\"),
            "{\"authKey\":\"4_00112233445566778899aabbccddeeff\",\"authType\":1,\"instanceId\":42,"
            "\"username\":\"Zoë \\\"x\\\"\\\\\"}");
  // The largest 64-bit value must come out in full, neither negative as a signed number nor
  // rounded as a floating-point one.
  EXPECT_EQ(Proxy_Connection::create_channel_json(AUTH, 18446744073709551615ull, "u"),
            "{\"authKey\":\"4_00112233445566778899aabbccddeeff\",\"authType\":1,"
            "\"instanceId\":18446744073709551615,\"username\":\"u\"}");
  // The same text the relay double expects, built independently.
  EXPECT_EQ(Proxy_Connection::create_channel_json(AUTH, 9, "Ünïcode\t"), td::create_channel_json(AUTH, 9, "Ünïcode\t"));
}

TEST(Proxy_Connection_Test, DefaultAccessKeyHasTheDocumentedForm) {
  std::string k = DEFAULT_PROXY_AUTH_KEY;
  // 34 is a digit, an underscore and 32 lower-case hex digits. The ASSERT also guards the indexing
  // below.
  ASSERT_EQ(k.size(), 34u);
  EXPECT_TRUE(k[0] >= '0' && k[0] <= '9');
  EXPECT_EQ(k[1], '_');
  EXPECT_EQ(k.find_first_not_of("0123456789abcdef", 2), std::string::npos);
}

TEST(Proxy_Connection_Test, UserNameThatIsNotUtf8FailsConnectBeforeAnySocket) {
  test_support::Log_Capture cap;
  // The bytes 0xff and 0xfe cannot occur in UTF-8. The name is put into the JSON request, so it
  // has to be refused before the inner connection is opened.
  Connected c("", std::string("bad\xff\xfename"));
  EXPECT_FALSE(c.connect());
  EXPECT_EQ(c.inner->connects, 0);
  EXPECT_TRUE(c.inner->sends.empty());
  EXPECT_TRUE(cap.contains("not valid UTF-8"));
}

TEST(Proxy_Connection_Test, PlainGoldenFrames) {
  test_support::Log_Capture cap;
  Connected c("");
  ASSERT_TRUE(c.connect());
  EXPECT_EQ(c.inner->last_host, "10.0.0.1");
  EXPECT_EQ(c.inner->last_port, 4433);
  std::string json = "{\"authKey\":\"" + AUTH + "\",\"authType\":1,\"instanceId\":7,\"username\":\"alice\"}";
  ASSERT_EQ(c.inner->sends.size(), 1u);
  Bytes want = hex("00000083" "0002" "0000005f" "00000001");
  // Ties the length written by hand, 0x5f or 95, to the text. Another user name, instance number
  // or access key length would change it.
  ASSERT_EQ(json.size(), 0x5fu);
  auto j = bytes_of(json);
  want.insert(want.end(), j.begin(), j.end());
  EXPECT_EQ(c.inner->sends[0], want);

  Bytes data(100);
  for (int i = 0; i < 100; ++i) data[i] = std::uint8_t(i);
  // The result counts the caller's 100 bytes, not the 114 that go out with the head.
  EXPECT_EQ(c.conn->send_n(data.data(), 100), 100);
  Bytes frame = hex("00000083" "0003" "00000064" "00000002");
  frame.insert(frame.end(), data.begin(), data.end());
  ASSERT_EQ(c.inner->sends.size(), 2u);
  EXPECT_EQ(c.inner->sends[1], frame);
  EXPECT_EQ(c.inner->sends[1].size(), 114u);

  // Content in clear through the relay is warned about once, and no secret reaches the log.
  int warnings = 0;
  for (auto& r : cap.records()) {
    if (r.message.find("in clear") != std::string::npos) ++warnings;
    EXPECT_EQ(r.message.find(AUTH), std::string::npos);
    EXPECT_EQ(r.message.find("authKey"), std::string::npos);
  }
  EXPECT_EQ(warnings, 1);
}

TEST(Proxy_Connection_Test, KeyedGoldenFramesDecryptAsOneRunningStream) {
  test_support::Log_Capture cap;
  Connected c(KEY);
  ASSERT_TRUE(c.connect());
  // With a key, connecting sends two frames: the channel request and the IV frame of 14 + 16
  // bytes. The first data frame is therefore number 3.
  ASSERT_EQ(c.inner->sends.size(), 2u);
  const Bytes ivf = c.inner->sends[1];
  ASSERT_EQ(ivf.size(), 30u);
  EXPECT_EQ(Bytes(ivf.begin(), ivf.begin() + 14), hex("00000083" "0003" "00000010" "00000002"));

  Bytes data(100, 0xab);
  EXPECT_EQ(c.conn->send_n(data.data(), 100), 100);
  Bytes data32(32, 0xcd);
  EXPECT_EQ(c.conn->send_n(data32.data(), 32), 32);
  ASSERT_EQ(c.inner->sends.size(), 4u);
  const Bytes& f1 = c.inner->sends[2];
  const Bytes& f2 = c.inner->sends[3];
  ASSERT_EQ(f1.size(), 130u);
  // 100 clear bytes are padded to 112, seven blocks; with the 4-byte clear length the payload is
  // 116 (0x74), and with the head the frame is 130.
  EXPECT_EQ(Bytes(f1.begin(), f1.begin() + 18), hex("00000083" "0003" "00000074" "00000003" "00000064"));
  ASSERT_EQ(f2.size(), 14u + 4 + 32);  // no extra padding block
  EXPECT_EQ(Bytes(f2.begin(), f2.begin() + 18), hex("00000083" "0003" "00000024" "00000004" "00000020"));

  td::Cbc_Stream dec;
  // One decryptor opens both payloads, in the order they were sent: in CBC the first block of the
  // second frame is chained to the last cipher block of the first.
  ASSERT_TRUE(dec.start(false, bytes_of(KEY), ivf.data() + 14));
  Bytes p1(f1.begin() + 14, f1.end()), p2(f2.begin() + 14, f2.end()), clear;
  ASSERT_TRUE(td::open_payload(dec, p1, clear));
  EXPECT_EQ(clear, data);
  ASSERT_TRUE(td::open_payload(dec, p2, clear));
  EXPECT_EQ(clear, data32);
  EXPECT_FALSE(cap.contains("in clear"));
}

TEST(Proxy_Connection_Test, ReceivesAcrossFramesAndKeepsTheRest) {
  for (bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "keyed" : "plain");
    Connected c(keyed ? KEY : "");
    // Succeeds although nothing has been fed yet, so connecting does not wait for the peer's IV;
    // that frame is read with the first data.
    ASSERT_TRUE(c.connect());
    Keyed_Peer peer;
    if (keyed) {
      c.inner->feed(peer.iv_frame());
      c.inner->feed(peer.frame("0123456789"));
      // An empty frame must be passed over and not taken for the end of the data.
      c.inner->feed(peer.frame(""));
      c.inner->feed(peer.frame("abcdefghij"));
    } else {
      c.inner->feed(data_frame(1, bytes_of("0123456789")));
      c.inner->feed(data_frame(2, {}));
      c.inner->feed(data_frame(3, bytes_of("abcdefghij")));
    }
    char out[32] = {};
    // Takes all 10 bytes of the first frame, nothing from the empty one and 6 from the third,
    // which leaves "ghij" for the next call.
    ASSERT_EQ(c.conn->recv_n(out, 16), 16);
    EXPECT_EQ(std::string(out, 16), "0123456789abcdef");
    ASSERT_EQ(c.conn->recv_n(out, 4), 4);
    EXPECT_EQ(std::string(out, 4), "ghij");
    EXPECT_EQ(c.conn->recv_n(out, 1), -1);  // nothing more: fails, never a short count
  }
}

TEST(Proxy_Connection_Test, RefusesBadFrames) {
  struct Case {
    const char* name;
    bool keyed;
    std::function<Bytes()> frames;
    std::string log;
  };
  // Puts a valid IV frame in front of the frame under test and hands on the same peer, so
  // numbering and cipher stream continue. The returned lambda holds its own copy of more, since it
  // is called after keyed_then has returned.
  auto keyed_then = [](std::function<Bytes(Keyed_Peer&)> more) {
    return [more] {
      Keyed_Peer p;
      Bytes b = p.iv_frame();
      Bytes m = more(p);
      b.insert(b.end(), m.begin(), m.end());
      return b;
    };
  };
  std::vector<Case> cases = {
      {"create frame type", false, [] { return data_frame(1, bytes_of("x"), 131, 2); },
       " hdr.type(2) != PROXY_HEAD_DATA(3)"},
      {"wrong mark", false, [] { return data_frame(1, bytes_of("x"), 130); }, " hdr.mark(130) != PROXY_HEAD_MARK(131)"},
      {"oversize", false,
       [] {
         // Only the head is supplied, one byte over the limit, so the length must be refused
         // before any payload is read.
         Bytes h(14);
         td::put_head(h.data(), td::Relay_Head{131, 3, 52428801, 1});
         return h;
       },
       " hdr.len(52428801) > MAX_STREAM_LENGTH(52428800)"},
      {"truncated payload", false,
       [] {
         Bytes f = data_frame(1, Bytes(20, 1));
         // Leaves 29 of the 34 bytes: the head still promises 20 but only 15 follow, and the inner
         // connection fails instead of returning fewer.
         f.resize(f.size() - 5);
         return f;
       },
       "Failed to recv proxy content"},
      {"truncated head", false, [] { return Bytes(10, 0); }, "Failed to recv Proxy Header"},
      {"short iv", true, [] { return data_frame(1, Bytes(15, 1)); }, " iv.size()(15) != PROXY_CIPHER_BLOCK_SIZE(16)"},
      {"keyed payload under 4 bytes", true, keyed_then([](Keyed_Peer& p) { return data_frame(++p.seq, Bytes(3, 0)); }),
       " hdr.len(3) < PROXY_CIPHER_HEAD_LENGTH(4)"},
      {"ciphertext not whole blocks", true,
       keyed_then([](Keyed_Peer& p) { return data_frame(++p.seq, hex("00000001" "0102030405")); }),
       " (cipher_len % PROXY_CIPHER_BLOCK_SIZE)(5) != 0(0)"},
      {"clear length beyond payload", true,
       keyed_then([](Keyed_Peer& p) {
         Bytes f = p.frame("abc");
         // "abc" fills one 16-byte block, so a clear length of 17, written just behind the 14-byte
         // head, is one more than the payload can hold.
         td::put_be32(f.data() + 14, 17);
         return f;
       }),
       " clear_len(17) > cipher_len(16)"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    test_support::Log_Capture cap;
    Connected c(k.keyed ? KEY : "");
    ASSERT_TRUE(c.connect());
    c.inner->feed(k.frames());
    char out[8];
    EXPECT_EQ(c.conn->recv_n(out, 1), -1);
    EXPECT_TRUE(cap.contains(k.log)) << k.log;
  }
}

TEST(Proxy_Connection_Test, WrongKeyLengthFailsConnectAfterTheChannelRequest) {
  test_support::Log_Capture cap;
  Connected c("0123456789abcdef01234567");  // 24 bytes
  EXPECT_FALSE(c.connect());
  ASSERT_EQ(c.inner->sends.size(), 1u);
  // Byte 5 is the low byte of the big-endian type, where 2 stands for create-channel and 3 for
  // data.
  EXPECT_EQ(c.inner->sends[0][5], 2);  // only the create-channel frame went out
  EXPECT_TRUE(cap.contains(" key_.size() != PROXY_CIPHER_BLOCK_SIZE"));
}

TEST(Proxy_Connection_Test, ReconnectClosesFirstAndNumbersFromOne) {
  Connected c(KEY);
  ASSERT_TRUE(c.connect());
  Bytes data(5, 1);
  ASSERT_EQ(c.conn->send_n(data.data(), 5), 5);
  c.inner->feed(data_frame(1, Bytes(16, 9)));  // a peer IV left unread... dropped by the reconnect
  // Only the increase is compared, so it does not matter whether the first connect closed the
  // inner connection as well.
  int before = c.inner->disconnects;
  // The fake's connect() clears sent but not sends, so the list is emptied here to make the
  // indexes below count from the reconnect.
  c.inner->sends.clear();
  c.inner->incoming.clear();
  ASSERT_TRUE(c.connect());
  EXPECT_EQ(c.inner->disconnects, before + 1);
  ASSERT_EQ(c.inner->sends.size(), 2u);
  EXPECT_EQ(td::get_head(c.inner->sends[0].data()).seq, 1u);
  EXPECT_EQ(td::get_head(c.inner->sends[1].data()).seq, 2u);
  EXPECT_NE(Bytes(c.inner->sends[1].begin() + 14, c.inner->sends[1].end()), Bytes(16, 9));
}

TEST(Proxy_Connection_Test, FailedSendsReportFailure) {
  test_support::Log_Capture cap;
  Connected c("");
  c.inner->fail_send = true;
  EXPECT_FALSE(c.connect());
  EXPECT_TRUE(cap.contains("Failed to send create channel message"));
  c.inner->fail_send = false;
  // The same object can connect after a failed attempt.
  ASSERT_TRUE(c.connect());
  c.inner->fail_send = true;
  char b[3] = {};
  EXPECT_EQ(c.conn->send_n(b, 3), -1);
  // n is the whole frame: a 14-byte head and 3 bytes of data.
  EXPECT_TRUE(cap.contains("Failed to send_data, rc= -1, n=17"));
}
