// A connection that writes into one in-memory endpoint and reads from another.
#pragma once

#include <memory>

#include "libquarn/buffer_endpoint.h"
#include "libquarn/connection.h"

namespace libquarn {

class Buffer_Connection : public Connection {
public:
  Buffer_Connection(std::shared_ptr<Buffer_Endpoint> src, std::shared_ptr<Buffer_Endpoint> dst)
      : src_(std::move(src)), dst_(std::move(dst)) {}

  // Opens (and so clears) both endpoints; the arguments are ignored.
  bool connect(const std::string& host, std::uint16_t port, int timeout) override;
  int send_n(const void* data, int len) override;
  int recv_n(void* data, int len) override;
  bool flush() override { return true; }
  // Closes both endpoints, which ends the peer's waiting too.
  bool disconnect() override;

private:
  std::shared_ptr<Buffer_Endpoint> src_;  // written by send_n
  std::shared_ptr<Buffer_Endpoint> dst_;  // read by recv_n
};

}  // namespace libquarn
