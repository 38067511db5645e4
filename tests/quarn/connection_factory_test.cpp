/*
 * Checks which layers the factory stacks for a set of options, and that the options reach the
 * layer they belong to. chain() turns a connection into text from the outermost layer inwards, so
 * a table can state the expected result as a string such as rate(relay(tcp)). Refused options are
 * expected to give a null connection and a single error record.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "libquarn/connection_factory.h"
#include "libquarn/encryption_connection.h"
#include "libquarn/proxy_connection.h"
#include "libquarn/rate_control_connection.h"
#include "libquarn/tcp_connection.h"
#include "support/log_capture.h"

using namespace libquarn;

namespace {

// Peels off one layer per call and recurses on its inner connection until it meets tcp, a null
// pointer or a type it does not know. A null further down shows up too, as in rate(refused).
std::string chain(const Connection_Ptr& c) {
  if (!c) return "refused";
  if (auto r = std::dynamic_pointer_cast<Rate_Control_Connection>(c)) return "rate(" + chain(r->inner()) + ")";
  if (auto p = std::dynamic_pointer_cast<Proxy_Connection>(c)) return "relay(" + chain(p->inner()) + ")";
  if (auto e = std::dynamic_pointer_cast<Encryption_Connection>(c)) return "encryption(" + chain(e->inner()) + ")";
  if (std::dynamic_pointer_cast<TCP_Connection>(c)) return "tcp";
  return "unknown";
}

}  // namespace

TEST(Connection_Factory_Test, OptionsToChains) {
  struct Case {
    const char* name;
    std::function<void(Connection_Options&)> set;
    std::string chain;
    std::string log;
  };
  // Leaves the plain rate at its default, so the case using it shows that windows alone are enough
  // to add the rate layer.
  auto windows = [](Connection_Options& o) { o.rate_windows = {{0, 3600, 10}}; };
  // The rate layer is expected outermost, around either relay or encryption. Algorithm 254 still
  // yields a chain: of the values tried here, only the one named invalid is refused when the chain
  // is made.
  std::vector<Case> cases = {
      {"nothing", [](Connection_Options&) {}, "tcp", ""},
      {"relay user", [](Connection_Options& o) { o.proxy_user = "u"; }, "relay(tcp)", ""},
      {"relay with key", [](Connection_Options& o) { o.proxy_user = "u", o.proxy_key = "0123456789abcdef"; },
       "relay(tcp)", ""},
      {"encryption 1", [](Connection_Options& o) { o.encryption_algo = Encryption_Algorithm::aes_128_cbc; },
       "encryption(tcp)", ""},
      {"encryption 254", [](Connection_Options& o) { o.encryption_algo = Encryption_Algorithm(254); },
       "encryption(tcp)", ""},
      {"tcp with rate", [](Connection_Options& o) { o.rate = 1000; }, "rate(tcp)", ""},
      {"relay with windows only", [&](Connection_Options& o) { o.proxy_user = "u", windows(o); }, "rate(relay(tcp))", ""},
      {"encryption with group",
       [](Connection_Options& o) {
         o.encryption_algo = Encryption_Algorithm::aes_256_cbc;
         // A group without a rate or windows of its own also brings in the rate layer.
         o.rate_group = std::make_shared<Rate_Group>(5);
       },
       "rate(encryption(tcp))", ""},
      {"encryption and relay",
       [](Connection_Options& o) {
         o.encryption_algo = Encryption_Algorithm::aes_128_cbc;
         o.proxy_user = "u";
       },
       "refused", "Failed to make connection, proxy_user and encryption_algo couldn't use simultaneously"},
      {"invalid algorithm", [](Connection_Options& o) { o.encryption_algo = Encryption_Algorithm::invalid; }, "refused",
       "Invalid encryption algorithm"},
      {"invalid algorithm and relay",
       [](Connection_Options& o) {
         // Two things are wrong at once, and since exactly one record is allowed, this settles the
         // order of the checks: the clash between relay and encryption is reported, not the
         // invalid algorithm.
         o.encryption_algo = Encryption_Algorithm::invalid;
         o.proxy_user = "u";
         o.rate = 5;
       },
       "refused", "couldn't use simultaneously"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    test_support::Log_Capture cap;
    Connection_Options o;
    k.set(o);
    EXPECT_EQ(chain(Connection_Factory(o).make()), k.chain);
    auto records = cap.records();
    if (k.log.empty()) {
      EXPECT_TRUE(records.empty());
    } else {
      // ASSERT rather than EXPECT, because records[0] below must exist.
      ASSERT_EQ(records.size(), 1u);
      EXPECT_NE(records[0].message.find(k.log), std::string::npos) << records[0].message;
      EXPECT_EQ(records[0].severity, orvik::log::Severity::error);
    }
  }
}

TEST(Connection_Factory_Test, LayersCarryTheirOptions) {
  Connection_Options o;
  o.encryption_algo = Encryption_Algorithm::aes_192_cbc;
  o.rate = 3;
  o.rate_windows = {{100, 100, 9}, {10, 20, 4}};
  o.rate_group = std::make_shared<Rate_Group>(1);
  auto r = std::dynamic_pointer_cast<Rate_Control_Connection>(Connection_Factory(o).make());
  ASSERT_TRUE(r);
  // The window whose first two values are equal, {100, 100, 9}, is not kept as a window: its 9
  // becomes the default rate in place of the 3 set above, and only {10, 20, 4} remains.
  EXPECT_EQ(r->limiter().default_rate(), 9u);
  EXPECT_EQ(r->limiter().windows(), (std::vector<Rate_Window>{{10, 20, 4}}));
  EXPECT_EQ(r->group(), o.rate_group);
  auto e = std::dynamic_pointer_cast<Encryption_Connection>(r->inner());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->algorithm(), Encryption_Algorithm::aes_192_cbc);
  // Each make builds a new chain.
  EXPECT_NE(Connection_Factory(o).make(), Connection_Factory(o).make());
  // The default access key is the one the options start with.
  EXPECT_EQ(Connection_Options().proxy_auth_key, DEFAULT_PROXY_AUTH_KEY);
}
