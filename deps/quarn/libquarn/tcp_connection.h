// The connection that owns a TCP socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "libquarn/connection.h"
#include "libquarn/socket.h"

namespace libquarn {

class TCP_Connection : public Connection {
public:
  // Sends below this size may be held back (see hold_small_sends).
  static constexpr int HOLD_LIMIT = 64 * 1024;

  // timeout_seconds > 0 sets the socket's send and receive time-outs once connected. With
  // hold_small_sends, sends shorter than HOLD_LIMIT gather in a buffer and go to the socket together
  // (one system call for many protocol units; every unit stays whole and in order on the wire). The
  // buffer is emptied before every receive, by flush, by a send that would not fit, and by the
  // owner's disconnect.
  explicit TCP_Connection(std::int64_t timeout_seconds = 0, bool hold_small_sends = false);
  ~TCP_Connection() override;
  TCP_Connection(const TCP_Connection&) = delete;
  TCP_Connection& operator=(const TCP_Connection&) = delete;

  bool connect(const std::string& host, std::uint16_t port, int timeout) override;
  int send_n(const void* data, int len) override;
  // Reads through a buffer: one system call takes what the socket holds (up to RECV_BUFFER bytes),
  // so many small units cost one receive. Reads of a buffer's size or more go straight to the caller.
  int recv_n(void* data, int len) override;
  bool flush() override;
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

  static constexpr int RECV_BUFFER = 64 * 1024;

private:
  // Takes the socket out of the connection (the owner then closes it).
  Socket release();
  // Sends what is held back; false when the socket failed.
  bool flush_held();
  // One receive into the buffer; the count, 0 when the peer closed, -1 on failure.
  int fill();

  std::mutex close_mutex_;  // held by a foreign shutdown and while the owner takes the socket out
  std::atomic<Socket> sock_{INVALID_SOCKET_HANDLE};
  std::atomic<std::thread::id> owner_{};
  std::int64_t timeout_;
  Test_Hooks hooks_;
  std::unique_ptr<std::uint8_t[]> held_;  // HOLD_LIMIT bytes when small sends are held back
  int held_size_ = 0;
  std::unique_ptr<std::uint8_t[]> rbuf_;  // RECV_BUFFER bytes once the first small read comes
  int rpos_ = 0;                          // received bytes not yet taken: [rpos_, rend_)
  int rend_ = 0;
};

}  // namespace libquarn
