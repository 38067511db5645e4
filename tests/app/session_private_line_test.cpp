// The private-line check: answers "0000" when every probed port answers, otherwise a worded failure.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "error_manager.h"
#include "loopback.h"
#include "private_line_checker.h"
#include "support/log_capture.h"

namespace {

// Holds a loopback port open for its scope. Port 0 lets the system choose, and the chosen number
// is written to port; the member defaults are applied before the constructor body, so they do not
// overwrite it.
struct Listener {
  Listener() { fd = test_doubles::listen_loopback(0, &port); }
  ~Listener() { test_doubles::close_fd(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

// Gets a port from the system and releases it at once, which leaves a number with no listener
// behind it.
std::uint16_t closed_port() {
  std::uint16_t port = 0;
  int fd = test_doubles::listen_loopback(0, &port);
  test_doubles::close_fd(fd);
  return port;
}

// The reply text queued for `id`, waited for up to 10 s.
std::string reply_for(test_support::Log_Capture& cap, const std::string& id) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    for (const auto& r : cap.records()) {
      if (r.message.rfind("result: ", 0) != 0) continue;
      // 8 is the length of "result: ", so parsing starts at the JSON. The false argument turns a
      // parse error into a discarded value instead of an exception, and is_object() then rejects
      // it.
      auto j = nlohmann::json::parse(r.message.substr(8), nullptr, false);
      if (j.is_object() && j.value("id", "") == id) return j.value("retcode", "");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Equals no expected code or wording, so a timeout shows up plainly in the failed comparison.
  return "<no reply>";
}

class Private_Line_Test : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(checker.start()); }
  // The checker stops first, so the ports are not changed under a running probe.
  void TearDown() override {
    checker.stop();
    Private_Line_Checker::set_service_ports_for_test({}, {});
  }
  Private_Line_Checker checker;
};

}  // namespace

TEST_F(Private_Line_Test, AllGroupsReachedAnswersSuccess) {
  Listener url, m1, m2, sync;
  Private_Line_Checker::set_service_ports_for_test({m1.port, m2.port}, {sync.port});
  test_support::Log_Capture cap;
  ASSERT_TRUE(checker.post_work("ok-1", "http://127.0.0.1:" + std::to_string(url.port) + "/x", 3));
  EXPECT_EQ(reply_for(cap, "ok-1"), "0000");
}

TEST_F(Private_Line_Test, FailuresAreWorded) {
  Listener url, m1, m2;
  const std::uint16_t dead = closed_port();
  Private_Line_Checker::set_service_ports_for_test({m1.port, m2.port}, {dead});
  const std::string port = std::to_string(url.port);
  struct Case {
    std::string id, url, expected;
  };
  const Case cases[] = {
      {"sync-down", "http://127.0.0.1:" + port, get_errmsg(11, ("127.0.0.1:" + std::to_string(dead) + " ").c_str())},
      {"ftp", "ftp://127.0.0.1/", get_errmsg(9, "ftp://127.0.0.1/")},
      {"no-scheme", "127.0.0.1:" + port, get_errmsg(9, ("127.0.0.1:" + port).c_str())},
      {"garbage", "not a url", get_errmsg(9, "not a url")},
      {"no-host", "file:///etc/passwd", get_errmsg(9, "file:///etc/passwd")},
      {"dns", "http://no-such-host.invalid:" + port, get_errmsg(10, ("http://no-such-host.invalid:" + port).c_str())},
  };
  test_support::Log_Capture cap;
  // Everything is posted before a reply is read, so replies are matched by id and may come in any
  // order.
  for (const auto& c : cases) ASSERT_TRUE(checker.post_work(c.id, c.url, 3)) << c.id;
  for (const auto& c : cases) EXPECT_EQ(reply_for(cap, c.id), c.expected) << c.id;
}
