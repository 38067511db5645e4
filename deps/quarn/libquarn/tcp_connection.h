// The connection that owns a TCP socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "libquarn/connection.h"
#include "libquarn/socket.h"

namespace libquarn {

class TCP_Connection : public Connection {
public:
  // timeout_seconds > 0 sets the socket's send and receive time-outs once connected.
  explicit TCP_Connection(std::int64_t timeout_seconds = 0);
  ~TCP_Connection() override;
  TCP_Connection(const TCP_Connection&) = delete;
  TCP_Connection& operator=(const TCP_Connection&) = delete;

  bool connect(const std::string& host, std::uint16_t port, int timeout) override;
  int send_n(const void* data, int len) override;
  int recv_n(void* data, int len) override;
  bool flush() override { return true; }
  // From the owning thread: shutdown and close. From another thread: shutdown only, which makes
  // the owner's blocked calls return; the owner closes the descriptor later. The two never overlap,
  // so another thread's shutdown only ever reaches this connection's own live socket, never a
  // descriptor number that a close has already freed for another socket.
  bool disconnect() override;

  // Takes an accepted socket (for listeners and tests); the calling thread becomes the owner.
  void adopt(Socket s);
  Socket socket() const noexcept { return sock_.load(); }

  // Test hooks: another thread's disconnect calls the first just before it shuts the socket down;
  // the owner's close calls the second when it has to wait for such a disconnect to end.
  struct Test_Hooks {
    std::function<void(Socket)> before_foreign_shutdown;
    std::function<void()> owner_waits;
  };
  void set_test_hooks(Test_Hooks hooks) { hooks_ = std::move(hooks); }

private:
  // Takes the socket out of the connection (the owner then closes it).
  Socket release();

  std::mutex close_mutex_;  // held by a foreign shutdown and while the owner takes the socket out
  std::atomic<Socket> sock_{INVALID_SOCKET_HANDLE};
  std::atomic<std::thread::id> owner_{};
  std::int64_t timeout_;
  Test_Hooks hooks_;
};

}  // namespace libquarn
