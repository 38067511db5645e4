/*
 * Tests the encrypting layer by the bytes it writes, the frames it accepts and those it refuses. A
 * direction opens with a frame carrying the IV, then sends data frames that belong to one cipher
 * stream; a frame is a 16-byte little-endian header and its payload. Pair sets two ends on
 * Fake_Connections, so the tests can compare, carry or alter the bytes between them. The last test
 * instead runs both directions over in-memory pipes with a thread at each end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "doubles/relay_protocol.h"
#include "libquarn/buffer.h"
#include "libquarn/buffer_connection.h"
#include "libquarn/encryption_connection.h"
#include "quarn/connection_fakes.h"
#include "support/log_capture.h"

using namespace libquarn;
using quarn_test::Bytes;
using quarn_test::bytes_of;
using quarn_test::Fake_Connection;
namespace td = test_doubles;

namespace {

const std::string KEY16 = "0123456789abcdef";

// The top byte is cast before the shift because a value of 0x80 or more, shifted by 24 as an int,
// would run into the sign bit.
std::uint32_t le32(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }

// Builds a header whose checksum is right whatever the other values are: length at 0, type at 4,
// zeros at 6 and 7, clear length at 8, and at 12 the checksum of the first 12 bytes. A test can so
// offer an impossible length without being stopped by the checksum check.
Bytes head(std::uint32_t length, std::uint16_t type, std::uint32_t clear_length) {
  Bytes h(16, 0);
  for (int i = 0; i < 4; ++i) h[i] = std::uint8_t(length >> (8 * i));
  h[4] = std::uint8_t(type);
  h[5] = std::uint8_t(type >> 8);
  for (int i = 0; i < 4; ++i) h[8 + i] = std::uint8_t(clear_length >> (8 * i));
  std::uint32_t c = msg::xor_checksum(h.data(), 12);
  for (int i = 0; i < 4; ++i) h[12 + i] = std::uint8_t(c >> (8 * i));
  return h;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Pair {
  // The inner connections stand before a and b because members are initialised in the order of
  // their declaration, and a and b are built from them.
  std::shared_ptr<Fake_Connection> a_inner = std::make_shared<Fake_Connection>();
  std::shared_ptr<Fake_Connection> b_inner = std::make_shared<Fake_Connection>();
  Encryption_Connection a, b;
  Pair(Encryption_Algorithm alg, const std::string& key) : a(a_inner, alg, key), b(b_inner, alg, key) {
    a.connect("127.0.0.1", 1, 1);
    b.connect("127.0.0.1", 1, 1);
  }
  // Moves what a sent into b's input.
  void carry() {
    b_inner->feed(a_inner->sent);
    // Emptied so that a second carry() does not deliver the same bytes again.
    a_inner->sent.clear();
  }
};

}  // namespace

TEST(Encryption_Connection_Test, RoundTripsForEveryCipher) {
  struct Case {
    Encryption_Algorithm alg;
    std::string key;
  };
  for (auto& k : {Case{Encryption_Algorithm::aes_128_cbc, KEY16}, Case{Encryption_Algorithm::aes_192_cbc, KEY16 + "01234567"},
                  Case{Encryption_Algorithm::aes_256_cbc, KEY16 + KEY16}}) {
    SCOPED_TRACE(cipher_name(k.alg));
    Pair p(k.alg, k.key);
    Bytes all;
    // The sizes lie around the 16-byte block. The sends end at offsets 1, 16, 32, 49 and 1049, so
    // the 32 bytes from 49 on, searched for below, are the start of the 1000-byte send.
    for (int n : {1, 15, 16, 17, 1000}) {
      Bytes d = td::random_bytes(std::size_t(n));
      ASSERT_EQ(p.a.send_n(d.data(), n), n);
      all.insert(all.end(), d.begin(), d.end());
    }
    // The wire holds no clear run of the data.
    EXPECT_EQ(std::search(p.a_inner->sent.begin(), p.a_inner->sent.end(), all.begin() + 49, all.begin() + 81),
              p.a_inner->sent.end());
    p.carry();
    Bytes got(all.size());
    std::size_t off = 0;
    // The reads ignore the sender's boundaries: the first 7 bytes come from two sends, and the
    // five sizes add up to 1049 (940 and a last 109). What a frame holds beyond one read must be
    // kept for the next.
    for (int n : {7, 30, 3, 900, int(all.size()) - 940}) {
      ASSERT_EQ(p.b.recv_n(got.data() + off, n), n);
      off += std::size_t(n);
    }
    EXPECT_EQ(got, all);
    std::uint8_t x;
    EXPECT_EQ(p.b.recv_n(&x, 1), -1);
  }
}

TEST(Encryption_Connection_Test, GoldenFrameShapes) {
  Pair p(Encryption_Algorithm::aes_192_cbc, KEY16 + "01234567");
  std::uint8_t one = 0x42;
  ASSERT_EQ(p.a.send_n(&one, 1), 1);
  const Bytes& s = p.a_inner->sent;
  // The key has 24 bytes but the block stays at 16: the IV frame is 16 + 16, and the single clear
  // byte is padded to a whole block, again 16 + 16.
  ASSERT_EQ(s.size(), 32u + 32u);
  // iv frame: length 16, type 0x1000, reserved 0, clear length 16, checksum of bytes 0..11.
  EXPECT_EQ(Bytes(s.begin(), s.begin() + 12), td::from_hex("10000000" "0010" "0000" "10000000"));
  EXPECT_EQ(le32(s.data() + 12), msg::xor_checksum(s.data(), 12));
  // data frame: 16-byte payload holding one clear byte.
  EXPECT_EQ(Bytes(s.begin() + 32, s.begin() + 44), td::from_hex("10000000" "0110" "0000" "01000000"));
  EXPECT_EQ(le32(s.data() + 44), msg::xor_checksum(s.data() + 32, 12));
}

TEST(Encryption_Connection_Test, EmptyKeyIsPlainPassThrough) {
  Pair p(Encryption_Algorithm::aes_128_cbc, "");
  ASSERT_EQ(p.a.send_n("hello", 5), 5);
  EXPECT_EQ(p.a_inner->sent, bytes_of("hello"));
  p.b_inner->feed(bytes_of("world"));
  char out[5];
  ASSERT_EQ(p.b.recv_n(out, 5), 5);
  EXPECT_EQ(std::string(out, 5), "world");
}

TEST(Encryption_Connection_Test, KeyOfTheWrongLengthNeverSends) {
  test_support::Log_Capture cap;
  Pair p(Encryption_Algorithm::aes_128_cbc, KEY16 + KEY16);
  EXPECT_EQ(p.a.send_n("x", 1), -1);
  // The second try shows that the refusal lasts and that the first one left no half-started stream
  // behind.
  EXPECT_EQ(p.a.send_n("x", 1), -1);
  EXPECT_TRUE(p.a_inner->sent.empty());
  EXPECT_TRUE(cap.contains(" key_length(16) != key_.size()(32)"));
}

TEST(Encryption_Connection_Test, AlgorithmWithoutCipherFailsAtFirstData) {
  test_support::Log_Capture cap;
  Pair p(Encryption_Algorithm(7), KEY16);
  EXPECT_EQ(p.a.send_n("x", 1), -1);
  EXPECT_TRUE(cap.contains(" cipher_.get() is NULL!"));
}

TEST(Encryption_Connection_Test, RefusesBadFrames) {
  // A valid IV frame, and a data frame of the running stream made by a real sender.
  Pair src(Encryption_Algorithm::aes_128_cbc, KEY16);
  ASSERT_EQ(src.a.send_n("abc", 3), 3);
  Bytes iv_frame(src.a_inner->sent.begin(), src.a_inner->sent.begin() + 32);
  Bytes data_frame(src.a_inner->sent.begin() + 32, src.a_inner->sent.end());

  Bytes beyond = data_frame;  // clear length 17 in a 16-byte payload
  // The header is rebuilt with a matching checksum, so the clear length is the only thing wrong
  // with the frame.
  Bytes h = head(16, 0x1001, 17);
  std::copy(h.begin(), h.end(), beyond.begin());
  Bytes bad_sum = data_frame;
  // Flips one bit of the stored checksum and leaves the fields it covers as they were.
  bad_sum[12] ^= 1;

  struct Case {
    const char* name;
    Bytes wire;
    std::string log;
  };
  // A refused frame gives -1 whatever the reason, so the expected log text shows which check
  // caught it. The values are chosen to pass the other checks: 52428816 is over the limit by 16
  // and still a multiple of the block size, so only the size limit can refuse it.
  std::vector<Case> cases = {
      {"data before iv", data_frame, " type != Encryption_Frame_Type::iv"},
      {"iv of wrong size", cat(head(32, 0x1000, 32), Bytes(32, 1)), " recv_buff_.used_size()(32) != iv_length(16)"},
      {"iv clear length off", cat(head(16, 0x1000, 15), Bytes(16, 1)),
       " data_length + ENCRYPTION_HEADER_LENGTH != buf.used_size()"},
      {"length not whole blocks", cat(iv_frame, head(5, 0x1001, 5)), " (hdr.length % block_size_)(5) != 0(0)"},
      {"oversize", cat(iv_frame, head(52428816, 0x1001, 1)), " hdr.length(52428816) > MAX_STREAM_LENGTH(52428800)"},
      {"clear length beyond payload", cat(iv_frame, beyond), " hdr.data_length(17) > hdr.length(16)"},
      {"second iv", cat(iv_frame, iv_frame), " type != Encryption_Frame_Type::data"},
      {"bad checksum", cat(iv_frame, bad_sum), "Invalid checksum, type=data, hdr.checksum=0x"},
      {"truncated payload", cat(iv_frame, Bytes(data_frame.begin(), data_frame.end() - 1)),
       "Failed to recv encryption frame content"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    test_support::Log_Capture cap;
    auto inner = std::make_shared<Fake_Connection>();
    Encryption_Connection c(inner, Encryption_Algorithm::aes_128_cbc, KEY16);
    ASSERT_TRUE(c.connect("127.0.0.1", 1, 1));
    inner->feed(k.wire);
    char out[4];
    EXPECT_EQ(c.recv_n(out, 1), -1);
    EXPECT_TRUE(cap.contains(k.log)) << k.log;
  }
  // The genuine frames pass.
  auto inner = std::make_shared<Fake_Connection>();
  // Uses the same frames and key as the cases above, which shows that those failed for their
  // alterations and not for the way the frames were captured.
  Encryption_Connection c(inner, Encryption_Algorithm::aes_128_cbc, KEY16);
  ASSERT_TRUE(c.connect("127.0.0.1", 1, 1));
  inner->feed(cat(iv_frame, data_frame));
  char out[3];
  ASSERT_EQ(c.recv_n(out, 3), 3);
  EXPECT_EQ(std::string(out, 3), "abc");
}

TEST(Encryption_Connection_Test, ReconnectStartsNewCipherStreams) {
  Pair p(Encryption_Algorithm::aes_128_cbc, KEY16);
  ASSERT_EQ(p.a.send_n("x", 1), 1);
  Bytes first_iv(p.a_inner->sent.begin() + 16, p.a_inner->sent.begin() + 32);
  ASSERT_TRUE(p.a.connect("127.0.0.1", 1, 1));  // the fake clears what was sent
  ASSERT_EQ(p.a.send_n("x", 1), 1);
  ASSERT_EQ(p.a_inner->sent.size(), 64u);  // a fresh iv frame again
  // The four bytes at offset 4 hold the type and the reserved field; the mask keeps the type.
  EXPECT_EQ(le32(p.a_inner->sent.data() + 4) & 0xffff, 0x1000u);
  EXPECT_NE(Bytes(p.a_inner->sent.begin() + 16, p.a_inner->sent.begin() + 32), first_iv);
}

TEST(Encryption_Connection_Test, BothDirectionsOverTheInMemoryPipeOnTwoThreads) {
  auto ab = std::make_shared<Buffer_Endpoint>(64 * 1024);
  auto ba = std::make_shared<Buffer_Endpoint>(64 * 1024);
  Encryption_Connection a(std::make_shared<Buffer_Connection>(ab, ba), Encryption_Algorithm::aes_256_cbc, KEY16 + KEY16);
  Encryption_Connection b(std::make_shared<Buffer_Connection>(ba, ab), Encryption_Algorithm::aes_256_cbc, KEY16 + KEY16);
  ASSERT_TRUE(a.connect("", 0, 0));
  ASSERT_TRUE(b.connect("", 0, 0));
  Bytes data = td::random_bytes(300000);
  // b echoes everything back in pieces of its own size.
  std::thread echo([&] {
    // With pieces of 7000, four would return 28000 bytes and the fifth would wait for 7000 when
    // only 2000 were left of the chunk, while a waited for those same 2000: neither side could go
    // on.
    Bytes piece(6000);  // divides the sender's chunks, so every chunk comes back whole
    for (std::size_t done = 0; done < data.size();) {
      int n = int(std::min(piece.size(), data.size() - done));
      if (b.recv_n(piece.data(), n) != n || b.send_n(piece.data(), n) != n) return;
      done += std::size_t(n);
    }
  });
  Bytes back(data.size());
  bool ok = true;
  for (std::size_t off = 0; ok && off < data.size(); off += 30000) {
    // Each chunk is read back before the next is sent, so no more than 30000 clear bytes are under
    // way at a time.
    ok = a.send_n(data.data() + off, 30000) == 30000 && a.recv_n(back.data() + off, 30000) == 30000;
  }
  if (!ok) a.disconnect();  // ends the echo's waiting
  echo.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(back, data);
}
