// The byte-stream interface under every sync session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace libquarn {

class Connection {
public:
  virtual ~Connection() = default;
  // host is a numeric address (UTF-8); timeout in seconds.
  virtual bool connect(const std::string& host, std::uint16_t port, int timeout) = 0;
  // Bytes sent (= len), -1 on failure.
  virtual int send_n(const void* data, int len) = 0;
  // Bytes received, -1 on failure. A plain TCP connection gives fewer than len when the peer
  // closed; the layered and in-memory connections give exactly len or -1.
  virtual int recv_n(void* data, int len) = 0;
  // Pushes out anything held back.
  virtual bool flush() = 0;
  // May be called from another thread to break a running session off.
  virtual bool disconnect() = 0;
};

using Connection_Ptr = std::shared_ptr<Connection>;

}  // namespace libquarn
