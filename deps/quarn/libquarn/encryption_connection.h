// End-to-end AES-CBC over a direct TCP connection: the first send chooses an IV and sends it in an
// iv frame, the first receive takes the peer's; data frames carry the ciphertext of whole blocks.
#pragma once

#include <cstdint>
#include <string>

#include "libquarn/buffer.h"
#include "libquarn/connection.h"
#include "libquarn/proxy_connection.h"
#include "libquarn/types.h"

namespace libquarn {

enum class Encryption_Frame_Type : std::uint16_t { iv = 0x1000, data = 0x1001, end = 0xFFFF };

// "iv", "data", "end", "unknown(<n>)".
std::string encryption_frame_type_name(std::uint16_t type);

class Encryption_Connection : public Connection {
public:
  static constexpr std::uint32_t ENCRYPTION_HEADER_LENGTH = 16;
  static constexpr std::uint32_t MAX_STREAM_LENGTH = 52428800;

  // Over a TCP connection of its own with the given socket time-out.
  Encryption_Connection(Encryption_Algorithm algorithm, std::string key, std::int64_t socket_timeout);
  // Over the given connection (in-process tests).
  Encryption_Connection(Connection_Ptr inner, Encryption_Algorithm algorithm, std::string key);
  ~Encryption_Connection() override;

  bool connect(const std::string& host, std::uint16_t port, int timeout) override;
  int send_n(const void* data, int len) override;
  int recv_n(void* data, int len) override;
  bool flush() override;
  bool disconnect() override;

  bool init_cipher();
  int send_iv(const std::uint8_t* iv, int len);
  int send_data(const void* data, int len);
  bool recv_frame(Buffer& buf);

  Encryption_Algorithm algorithm() const { return algorithm_; }
  const Connection_Ptr& inner() const { return conn_; }

private:
  void write_head(std::uint8_t* p, std::uint32_t length, Encryption_Frame_Type type, std::uint32_t clear_length);
  bool start_decryption();

  Encryption_Algorithm algorithm_;
  std::string key_;
  std::uint32_t block_size_ = 0;
  Connection_Ptr conn_;
  const evp_cipher_st* cipher_ = nullptr;
  Cipher_Ctx_Ptr encrypt_ctx_;
  Cipher_Ctx_Ptr decrypt_ctx_;
  Buffer buf_{8};
  Buffer recv_buff_{8};
  std::uint32_t read_pos_ = 0;  // 0: no frame held
  std::uint32_t data_end_ = 0;
};

}  // namespace libquarn
