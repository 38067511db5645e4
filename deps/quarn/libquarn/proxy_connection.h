// The relay connection: carries a sync session through the relay in 14-byte-head frames, asking
// first for a channel to the sync instance; with a relay key the payloads are AES-128-CBC.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "libquarn/buffer.h"
#include "libquarn/connection.h"

struct evp_cipher_st;
struct evp_cipher_ctx_st;

namespace libquarn {

// Every error queued by the cryptographic library on this thread, one printed line each (line end
// included), oldest first; reading empties the queue.
std::string openssl_error_string();

// The access key the create-channel request carries unless the options give another one.
inline constexpr const char* DEFAULT_PROXY_AUTH_KEY = "7_3f9c2e5a8b1d4f60a7c3e9b2d5f81c46";

struct Cipher_Ctx_Deleter {
  void operator()(evp_cipher_ctx_st* c) const noexcept;
};
using Cipher_Ctx_Ptr = std::unique_ptr<evp_cipher_ctx_st, Cipher_Ctx_Deleter>;

class Proxy_Connection : public Connection {
public:
  static constexpr std::uint32_t PROXY_HEAD_MARK = 131;
  static constexpr std::uint16_t PROXY_HEAD_CREATE = 2;
  static constexpr std::uint16_t PROXY_HEAD_DATA = 3;
  static constexpr std::uint32_t PROXY_HEAD_LENGTH = 14;
  static constexpr std::uint32_t PROXY_CIPHER_BLOCK_SIZE = 16;
  static constexpr std::uint32_t PROXY_CIPHER_HEAD_LENGTH = 4;
  static constexpr std::uint32_t MAX_STREAM_LENGTH = 52428800;

  // Over a TCP connection of its own with the given socket time-out.
  Proxy_Connection(std::string user, std::uint64_t instance_id, std::string key, std::int64_t socket_timeout,
                   std::string auth_key = DEFAULT_PROXY_AUTH_KEY);
  // Over the given connection (in-process tests).
  Proxy_Connection(Connection_Ptr inner, std::string user, std::uint64_t instance_id, std::string key,
                   std::string auth_key = DEFAULT_PROXY_AUTH_KEY);
  ~Proxy_Connection() override;

  bool connect(const std::string& host, std::uint16_t port, int timeout) override;
  int send_n(const void* data, int len) override;
  int recv_n(void* data, int len) override;
  bool flush() override;
  bool disconnect() override;

  // One clear data frame; len or -1.
  int send_data(const void* data, int len);
  // One data frame, head and payload, into buf.
  bool recv_data(Buffer& buf);

  // The create-channel text for the given values; empty (and an error record) when the user name
  // is not valid UTF-8.
  static std::string create_channel_json(const std::string& auth_key, std::uint64_t instance_id,
                                         const std::string& user);

  const Connection_Ptr& inner() const { return conn_; }

private:
  void write_head(std::uint8_t* p, std::uint16_t type, std::uint32_t len);
  // Takes the next frame into recv_buff_ and sets the span of its deliverable bytes.
  bool next_frame();

  std::string user_;
  std::uint64_t instance_id_;
  std::string key_;
  std::string auth_key_;
  const evp_cipher_st* cipher_ = nullptr;
  Connection_Ptr conn_;
  Cipher_Ctx_Ptr encrypt_ctx_;
  Cipher_Ctx_Ptr decrypt_ctx_;
  std::uint32_t seq_ = 0;
  Buffer buf_{8};
  Buffer recv_buff_{8};
  std::uint32_t read_pos_ = 0;  // 0: no frame held
  std::uint32_t data_end_ = 0;
  bool clear_warned_ = false;
};

}  // namespace libquarn
