// In-process stand-ins for the connection under a layer: records what is sent, serves scripted bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "libquarn/connection.h"

namespace quarn_test {

using Bytes = std::vector<std::uint8_t>;

class Fake_Connection : public libquarn::Connection {
public:
  bool connect(const std::string& host, std::uint16_t port, int) override {
    ++connects;
    last_host = host;
    last_port = port;
    sent.clear();
    return connect_result;
  }
  int send_n(const void* data, int len) override {
    if (fail_send) return -1;
    auto p = static_cast<const std::uint8_t*>(data);
    sent.insert(sent.end(), p, p + len);
    sends.emplace_back(p, p + len);
    return len;
  }
  // Exactly len bytes from the script, or -1 when it runs dry (a closed peer).
  int recv_n(void* data, int len) override {
    if (std::size_t(len) > incoming.size()) return -1;
    std::copy_n(incoming.begin(), len, static_cast<std::uint8_t*>(data));
    incoming.erase(incoming.begin(), incoming.begin() + len);
    return len;
  }
  bool flush() override { return true; }
  bool disconnect() override {
    ++disconnects;
    return true;
  }

  void feed(const Bytes& b) { incoming.insert(incoming.end(), b.begin(), b.end()); }

  int connects = 0;
  int disconnects = 0;
  bool connect_result = true;
  bool fail_send = false;
  std::string last_host;
  std::uint16_t last_port = 0;
  Bytes sent;
  std::vector<Bytes> sends;
  std::deque<std::uint8_t> incoming;
};

inline Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace quarn_test
