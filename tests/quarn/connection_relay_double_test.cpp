// The relay connection against the relay double over loopback, with an echo server as the peer.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "doubles/double_process.h"
#include "doubles/loopback.h"
#include "doubles/relay_protocol.h"
#include "libquarn/connection_factory.h"
#include "support/log_capture.h"

using namespace libquarn;
namespace td = test_doubles;

namespace {

const std::string AUTH = "3_0f1e2d3c4b5a69788796a5b4c3d2e1f0";
const std::string KEY = "fedcba9876543210";
// Non-ASCII letters and a space, so the name must reach the relay unchanged in encoding and in one
// piece to match.
const std::string USER = "ünï user";
constexpr int SOCKET_TIMEOUT = 1;

// Runs an echo server in the test and the relay double as a separate process that forwards to it.
// A test calls start() first, which fills the options and launches the relay, and then connect(),
// which builds a client from those options. The relay can be stopped and started again within one
// test, while the echo server stays the same.
class Relay_Double_Test : public ::testing::Test {
protected:
  // `expected_user` is what the double insists on; the client always sends USER.
  void start(bool keyed, const std::string& fault = "none", const std::string& expected_user = USER) {
    options.proxy_user = USER;
    options.instance_id = 12345678901234ull;
    options.proxy_key = keyed ? KEY : "";
    options.proxy_auth_key = AUTH;
    options.socket_timeout = SOCKET_TIMEOUT;
    std::vector<std::string> args = {"--target", "127.0.0.1:" + std::to_string(echo.port()), "--user", expected_user,
                                     "--instance", std::to_string(options.instance_id), "--auth-key", AUTH,
                                     "--fault", fault, "--idle-timeout", "30"};
    // The client takes the key as raw bytes, but the command line carries it as hex. Without a key
    // the argument is left out altogether.
    if (keyed) args.insert(args.end(), {"--key", td::to_hex(std::vector<std::uint8_t>(KEY.begin(), KEY.end()))});
    ASSERT_NE(echo.port(), 0);
    ASSERT_TRUE(relay.start(td::Double_Process::built_double("relay_double"), args));
  }
  // Gives null both when the factory makes nothing and when connecting fails, so callers need a
  // single check.
  Connection_Ptr connect() {
    auto c = Connection_Factory(options).make();
    if (c && !c->connect("127.0.0.1", relay.port(), 5)) return nullptr;
    return c;
  }

  td::Echo_Server echo;
  td::Double_Process relay;
  Connection_Options options;
};

}  // namespace

TEST_F(Relay_Double_Test, BytesRoundTripThroughTheRelay) {
  for (bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "keyed" : "plain");
    // The loop reuses one fixture, so the relay of the previous round is ended before another
    // starts with different arguments.
    relay.stop();
    start(keyed);
    auto c = connect();
    ASSERT_TRUE(c);
    // Sizes below, equal to and above the 16-byte cipher block, some not a multiple of it (4099 is
    // 256 blocks and 3 bytes), up to one large transfer.
    for (int n : {1, 16, 100, 4099, 200000}) {
      auto data = td::random_bytes(std::size_t(n));
      ASSERT_EQ(c->send_n(data.data(), n), n);
      std::vector<std::uint8_t> back(static_cast<std::size_t>(n));
      ASSERT_EQ(c->recv_n(back.data(), n), n);  // the echo may come back in several frames
      EXPECT_EQ(back, data) << n;
    }
    EXPECT_TRUE(c->disconnect());
    // A second session on a fresh chain works as well.
    auto d = connect();
    ASSERT_TRUE(d);
    ASSERT_EQ(d->send_n("again", 5), 5);
    char out[5];
    ASSERT_EQ(d->recv_n(out, 5), 5);
    EXPECT_EQ(std::string(out, 5), "again");
  }
}

TEST_F(Relay_Double_Test, RelayRefusingTheChannelRequestFailsTheSession) {
  start(false, "none", "somebody else");
  test_support::Log_Capture cap;
  auto c = connect();
  ASSERT_TRUE(c);  // the request goes out unanswered
  char b[4] = {};
  // The result is not checked, because the send may finish before the refusal is noticed. The
  // receive is where the failure must show.
  c->send_n(b, 4);
  EXPECT_EQ(c->recv_n(b, 4), -1);
  EXPECT_TRUE(cap.contains("Failed to recv Proxy Header"));
  // The relay must refuse before it dials the target, so the echo server sees no connection at
  // all.
  EXPECT_EQ(echo.connections(), 0);
}

TEST_F(Relay_Double_Test, EachFaultFailsTheConnectionCleanlyWithinItsTimeOut) {
  struct Case {
    const char* fault;
    bool keyed;
    std::string log;  // empty: the failure may surface in connect, send or receive
  };
  // Where a value is rejected it misses by one: mark 130 for 131, an IV of 15 bytes for 16, and a
  // length of 52428801 against a maximum of 52428800. This pins the exact comparison as well as
  // the message.
  for (auto& k : {Case{"drop-after-create", false, ""}, Case{"drop-after-create", true, ""},
                  Case{"bad-mark", false, " hdr.mark(130) != PROXY_HEAD_MARK(131)"},
                  Case{"short-iv", true, " iv.size()(15) != PROXY_CIPHER_BLOCK_SIZE(16)"},
                  Case{"oversize-length", true, " hdr.len(52428801) > MAX_STREAM_LENGTH(52428800)"},
                  Case{"stall", false, "Failed to recv Proxy Header"}, Case{"stall", true, "Failed to recv Proxy Header"},
                  Case{"close-mid-frame", false, "Failed to recv proxy content"}}) {
    SCOPED_TRACE(std::string(k.fault) + (k.keyed ? " keyed" : " plain"));
    relay.stop();
    start(k.keyed, k.fault);
    test_support::Log_Capture cap;
    // Taken after start(), so launching the relay process does not count towards the limit.
    auto begin = std::chrono::steady_clock::now();
    auto c = connect();
    // Stays false when connect() gives null, so a failure at that stage also passes the check
    // below.
    bool worked = false;
    if (c) {
      char b[10] = {};
      worked = c->send_n(b, 10) == 10 && c->recv_n(b, 10) == 10;
      c->disconnect();
    }
    EXPECT_FALSE(worked);
    // A hang guard, well above the one-second socket time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    if (!k.log.empty()) {
      EXPECT_TRUE(cap.contains(k.log)) << k.log;
    }
  }
}
