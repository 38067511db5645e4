/*
 * Turns an inner connection's byte stream into checksummed frames and encrypts it, with an
 * independent cipher state for each direction. Each direction sets up its context on the first
 * call that moves bytes, then chains it from frame to frame, so frames must be handled in the
 * order they were sent. Received bodies are decrypted in place in recv_buff_, and read_pos_ and
 * data_end_ mark the clear bytes no caller has taken yet. With an empty key, sends and receives
 * pass straight to the inner connection. connect() drops the per-session state, so both directions
 * start again with an iv frame.
 */
#include "libquarn/encryption_connection.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "libquarn/tcp_connection.h"
#include "orvik/log.h"

namespace libquarn {

namespace {

constexpr const char* COMPONENT = "deps/quarn/libquarn/encryption_connection";

// Written byte by byte, so the wire order is little-endian on any host: 0x1001 becomes 01 10 00
// 00.
void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
std::uint32_t get_le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

// The 16 header bytes hold length at 0, type at 4, two zero bytes at 6, clear_length at 8 and
// checksum at 12.
struct Frame_Head {
  // Body bytes on the wire, padding included.
  std::uint32_t length;
  std::uint16_t type;
  // Body bytes that are payload; the rest of the body is padding for the receiver to drop.
  std::uint32_t clear_length;
  std::uint32_t checksum;
};

Frame_Head read_head(const std::uint8_t* p) {
  return Frame_Head{get_le32(p), std::uint16_t(p[4] | (p[5] << 8)), get_le32(p + 8), get_le32(p + 12)};
}

}  // namespace

// The enum has a fixed underlying type, so casting any 16-bit value is valid, and one without a
// case falls through to its decimal form: 0x1002 gives "unknown(4098)".
std::string encryption_frame_type_name(std::uint16_t type) {
  switch (Encryption_Frame_Type(type)) {
    case Encryption_Frame_Type::iv:
      return "iv";
    case Encryption_Frame_Type::data:
      return "data";
    case Encryption_Frame_Type::end:
      return "end";
  }
  return "unknown(" + std::to_string(type) + ")";
}

Encryption_Connection::Encryption_Connection(Encryption_Algorithm algorithm, std::string key,
                                             std::int64_t socket_timeout)
    : Encryption_Connection(std::make_shared<TCP_Connection>(socket_timeout), algorithm, std::move(key)) {}

Encryption_Connection::Encryption_Connection(Connection_Ptr inner, Encryption_Algorithm algorithm, std::string key)
    : algorithm_(algorithm), key_(std::move(key)), conn_(std::move(inner)) {
  if (!conn_) {
    ORVIK_CHECK_FAILED(COMPONENT, " conn_.get() is NULL!");
  }
}

Encryption_Connection::~Encryption_Connection() = default;

bool Encryption_Connection::connect(const std::string& host, std::uint16_t port, int timeout) {
  if (!conn_) {
    ORVIK_CHECK_FAILED(COMPONENT, " conn_.get() is NULL!");
    return false;
  }
  // The old chaining state must not outlive its session: with encrypt_ctx_ still set, send_n would
  // skip the iv frame and the new peer would refuse the first data frame. cipher_ and block_size_
  // can stay because they depend on the algorithm alone.
  disconnect();
  encrypt_ctx_.reset();
  decrypt_ctx_.reset();
  read_pos_ = 0;
  data_end_ = 0;
  recv_buff_.set_used_size(0);
  return conn_->connect(host, port, timeout);
}

bool Encryption_Connection::flush() {
  if (!conn_) {
    ORVIK_CHECK_FAILED(COMPONENT, " conn_.get() is NULL!");
    return false;
  }
  return conn_->flush();
}

bool Encryption_Connection::disconnect() {
  if (!conn_) {
    ORVIK_CHECK_FAILED(COMPONENT, " conn_.get() is NULL!");
    return false;
  }
  return conn_->disconnect();
}

// Runs before the first send and the first receive. The cipher is looked up once, but the key is
// measured on each call. It also sets block_size_, by which send_data and recv_frame divide.
bool Encryption_Connection::init_cipher() {
  if (!cipher_) {
    // Only the three AES names are ciphers; none, invalid and other values match nothing.
    switch (algorithm_) {
      case Encryption_Algorithm::aes_128_cbc:
      case Encryption_Algorithm::aes_192_cbc:
      case Encryption_Algorithm::aes_256_cbc:
        cipher_ = EVP_get_cipherbyname(cipher_name(algorithm_).c_str());
        break;
      default:
        break;
    }
    if (!cipher_) {
      ORVIK_CHECK_FAILED(COMPONENT, " cipher_.get() is NULL!");
      return false;
    }
    block_size_ = std::uint32_t(EVP_CIPHER_get_block_size(cipher_));
  }
  // The key's bytes are used as they are, so its size must match exactly: 16, 24 or 32 bytes for
  // the three AES sizes.
  std::size_t key_length = std::size_t(EVP_CIPHER_get_key_length(cipher_));
  if (key_length != key_.size()) {
    ORVIK_CHECK_FAILED(COMPONENT, " key_length(") << key_length << ") != key_.size()(" << key_.size() << ")";
    return false;
  }
  return true;
}

void Encryption_Connection::write_head(std::uint8_t* p, std::uint32_t length, Encryption_Frame_Type type,
                                       std::uint32_t clear_length) {
  std::memset(p, 0, ENCRYPTION_HEADER_LENGTH);
  put_le32(p, length);
  p[4] = std::uint8_t(std::uint16_t(type));
  p[5] = std::uint8_t(std::uint16_t(type) >> 8);
  put_le32(p + 8, clear_length);
  // Must come last, since it covers the twelve bytes before it, including the two zeroed by the
  // memset.
  put_le32(p + 12, msg::xor_checksum(p, 12));
}

// The IV travels unencrypted and unpadded, so both lengths in the header are equal, which
// start_decryption insists on. A 16-byte IV makes a 32-byte frame.
int Encryption_Connection::send_iv(const std::uint8_t* iv, int len) {
  std::uint32_t n = std::uint32_t(len) + ENCRYPTION_HEADER_LENGTH;
  if (len < 0 || !buf_.expand(n)) {
    ORVIK_CHECK_FAILED(COMPONENT, " buf_.expand(uint32_t(n)) != true");
    return -1;
  }
  write_head(buf_.addr(), std::uint32_t(len), Encryption_Frame_Type::iv, std::uint32_t(len));
  std::memcpy(buf_.addr() + ENCRYPTION_HEADER_LENGTH, iv, std::size_t(len));
  buf_.set_used_size(n);
  int rc = conn_->send_n(buf_.addr(), int(n));
  if (rc != int(n)) {
    LOGE << "Failed to send_n, rc= " << rc << ", n=" << n;
    return -1;
  }
  return len;
}

// Needs the context and block size that send_n sets up. Returns the count of clear bytes, not of
// bytes sent.
int Encryption_Connection::send_data(const void* data, int len) {
  if (len < 0 || block_size_ == 0) {
    ORVIK_CHECK_FAILED(COMPONENT, " int(size) < len");
    return -1;
  }
  // Rounds up to whole blocks, in 64 bits so that a len near INT_MAX cannot overflow: with 16-byte
  // blocks, 20 becomes 32 (12 bytes of padding) and 32 stays 32.
  std::int64_t size = (std::int64_t(len) + block_size_ - 1) / block_size_ * block_size_;
  if (size + ENCRYPTION_HEADER_LENGTH > INT32_MAX) {
    ORVIK_CHECK_FAILED(COMPONENT, " int(size) < len");
    return -1;
  }
  std::uint32_t n = std::uint32_t(size) + ENCRYPTION_HEADER_LENGTH;
  if (!buf_.expand(n)) {
    ORVIK_CHECK_FAILED(COMPONENT, " buf_.expand(uint32_t(n)) != true");
    return -1;
  }
  std::uint8_t* p = buf_.addr();
  write_head(p, std::uint32_t(size), Encryption_Frame_Type::data, std::uint32_t(len));
  std::uint8_t* body = p + ENCRYPTION_HEADER_LENGTH;
  if (len) std::memcpy(body, data, std::size_t(len));
  std::memset(body + len, 0, std::size_t(size - len));
  int outl = 0;
  // Encrypts in place. Whole blocks with padding off come out completely, so no final call is
  // needed, and the context keeps the last ciphertext block to chain into the next frame.
  if (size && EVP_EncryptUpdate(encrypt_ctx_.get(), body, &outl, body, int(size)) != 1) {
    LOGE << "Failed to EVP_EncryptUpdate, errmsg=" << openssl_error_string();
    return -1;
  }
  if (outl != int(size)) {
    ORVIK_CHECK_FAILED(COMPONENT, " outl(") << outl << ") != int(size)(" << size << ")";
    return -1;
  }
  buf_.set_used_size(n);
  int rc = conn_->send_n(p, int(n));
  if (rc != int(n)) {
    LOGE << "Failed to send_n, rc= " << rc << ", n=" << n;
    return -1;
  }
  return len;
}

int Encryption_Connection::send_n(const void* data, int len) {
  if (!conn_) {
    ORVIK_CHECK_FAILED(COMPONENT, " conn_.get() is NULL!");
    return -1;
  }
  if (key_.empty()) return conn_->send_n(data, len);
  // An empty send writes nothing, not even the iv frame.
  if (len <= 0) return len == 0 ? 0 : -1;
  if (encrypt_ctx_) return send_data(data, len);

  if (!init_cipher()) return -1;
  Cipher_Ctx_Ptr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    ORVIK_CHECK_FAILED(COMPONENT, " encrypt_ctx_.get() is NULL!");
    return -1;
  }
  int iv_length = EVP_CIPHER_get_iv_length(cipher_);
  std::uint8_t iv[EVP_MAX_IV_LENGTH];
  if (iv_length <= 0 || iv_length > EVP_MAX_IV_LENGTH || RAND_bytes(iv, iv_length) != 1) {
    LOGE << "Failed to generate random iv, err=" << openssl_error_string();
    return -1;
  }
  if (EVP_EncryptInit_ex(ctx.get(), cipher_, nullptr, reinterpret_cast<const unsigned char*>(key_.data()), iv) != 1) {
    LOGE << "Failed to EVP_EncryptInit_ex, errmsg=" << openssl_error_string();
    return -1;
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  if (send_iv(iv, iv_length) != iv_length) {
    LOGE << "Failed to send iv";
    return -1;
  }
  // Stored only after the iv frame has gone out, so a non-null encrypt_ctx_ means that later sends
  // may go straight to data frames.
  encrypt_ctx_ = std::move(ctx);
  return send_data(data, len);
}

// Leaves header and body together in buf, whatever the frame type; callers read the head again
// from there and judge the type. block_size_ must already be set, so init_cipher comes first.
bool Encryption_Connection::recv_frame(Buffer& buf) {
  if (!buf.expand(ENCRYPTION_HEADER_LENGTH)) {
    ORVIK_CHECK_FAILED(COMPONENT, " buf.expand(total_length) != true");
    return false;
  }
  buf.set_used_size(0);
  if (conn_->recv_n(buf.addr(), int(ENCRYPTION_HEADER_LENGTH)) != int(ENCRYPTION_HEADER_LENGTH)) {
    LOGE << "Failed to recv Encryption Header";
    return false;
  }
  Frame_Head h = read_head(buf.addr());
  std::uint32_t check = msg::xor_checksum(buf.addr(), 12);
  if (check != h.checksum) {
    LOGE << "Invalid checksum, type=" << encryption_frame_type_name(h.type) << ", hdr.checksum=0x" << std::hex
         << h.checksum << ", check=0x" << check;
    return false;
  }
  if (h.length % block_size_ != 0) {
    ORVIK_CHECK_FAILED(COMPONENT, " (hdr.length % block_size_)(") << h.length % block_size_ << ") != 0(0)";
    return false;
  }
  // Checked before the buffer grows, so a header cannot ask for more than 50 MiB, and the int
  // casts below stay in range.
  if (h.length > MAX_STREAM_LENGTH) {
    ORVIK_CHECK_FAILED(COMPONENT, " hdr.length(") << h.length << ") > MAX_STREAM_LENGTH(" << MAX_STREAM_LENGTH << ")";
    return false;
  }
  std::uint32_t total_length = h.length + ENCRYPTION_HEADER_LENGTH;
  if (!buf.expand(total_length)) {
    ORVIK_CHECK_FAILED(COMPONENT, " buf.expand(total_length) != true");
    return false;
  }
  if (h.length && conn_->recv_n(buf.addr() + ENCRYPTION_HEADER_LENGTH, int(h.length)) != int(h.length)) {
    LOGE << "Failed to recv encryption frame content";
    return false;
  }
  buf.set_used_size(total_length);
  return true;
}

bool Encryption_Connection::start_decryption() {
  if (!recv_frame(recv_buff_)) return false;
  Frame_Head h = read_head(recv_buff_.addr());
  if (h.type != std::uint16_t(Encryption_Frame_Type::iv)) {
    ORVIK_CHECK_FAILED(COMPONENT, " type != Encryption_Frame_Type::iv");
    return false;
  }
  // Added in 64 bits so that a large clear_length cannot wrap round to a matching sum.
  if (std::uint64_t(h.clear_length) + ENCRYPTION_HEADER_LENGTH != recv_buff_.used_size()) {
    ORVIK_CHECK_FAILED(COMPONENT, " data_length + ENCRYPTION_HEADER_LENGTH != buf.used_size()");
    return false;
  }
  std::uint32_t size = recv_buff_.used_size() - ENCRYPTION_HEADER_LENGTH;
  // The body's size is compared with the IV length only afterwards, and a body longer than the
  // header would overlap its destination, hence memmove.
  std::memmove(recv_buff_.addr(), recv_buff_.addr() + ENCRYPTION_HEADER_LENGTH, size);
  recv_buff_.set_used_size(size);
  int iv_length = EVP_CIPHER_get_iv_length(cipher_);
  if (int(size) != iv_length) {
    ORVIK_CHECK_FAILED(COMPONENT, " recv_buff_.used_size()(") << size << ") != iv_length(" << iv_length << ")";
    return false;
  }
  Cipher_Ctx_Ptr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    ORVIK_CHECK_FAILED(COMPONENT, " decrypt_ctx_.get() is NULL!");
    return false;
  }
  if (EVP_DecryptInit_ex(ctx.get(), cipher_, nullptr, reinterpret_cast<const unsigned char*>(key_.data()),
                         recv_buff_.addr()) != 1) {
    LOGE << "Failed to EVP_DecryptInit_ex, errmsg=" << openssl_error_string();
    return false;
  }
  // With padding on, EVP_DecryptUpdate holds back the last block, so recv_n's comparison of outl
  // with the body length would fail on the first frame.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  decrypt_ctx_ = std::move(ctx);
  recv_buff_.set_used_size(0);
  return true;
}

// Returns len only once every byte asked for has been gathered, across as many frames as that
// takes. On -1, part of data may already have been written.
int Encryption_Connection::recv_n(void* data, int len) {
  if (!conn_) {
    ORVIK_CHECK_FAILED(COMPONENT, " conn_.get() is NULL!");
    return -1;
  }
  if (key_.empty()) return conn_->recv_n(data, len);
  if (len <= 0) return len == 0 ? 0 : -1;
  if (!decrypt_ctx_) {
    if (!init_cipher()) return -1;
    if (read_pos_ != 0) {
      LOGE << "Failed to recv_n, decrypt_ctx_ is null";
      return -1;
    }
    if (!start_decryption()) return -1;
  }
  auto out = static_cast<std::uint8_t*>(data);
  int done = 0;
  while (done < len) {
    // Clear bytes start after the 16-byte header, so 0 is never a real position and can mark that
    // the next frame is due.
    if (read_pos_ == 0) {
      if (!recv_frame(recv_buff_)) return -1;
      Frame_Head h = read_head(recv_buff_.addr());
      if (h.type != std::uint16_t(Encryption_Frame_Type::data)) {
        ORVIK_CHECK_FAILED(COMPONENT, " type != Encryption_Frame_Type::data");
        return -1;
      }
      // Keeps data_end_ within the decrypted body.
      if (h.clear_length > h.length) {
        ORVIK_CHECK_FAILED(COMPONENT, " hdr.data_length(") << h.clear_length << ") > hdr.length(" << h.length
                                                           << ")";
        return -1;
      }
      std::uint8_t* body = recv_buff_.addr() + ENCRYPTION_HEADER_LENGTH;
      int outl = 0;
      if (h.length && EVP_DecryptUpdate(decrypt_ctx_.get(), body, &outl, body, int(h.length)) != 1) {
        LOGE << "Failed to EVP_DecryptUpdate, errmsg=" << openssl_error_string();
        return -1;
      }
      if (std::uint32_t(outl) != h.length) {
        ORVIK_CHECK_FAILED(COMPONENT, " outl(") << outl << ") != (recv_buff_.used_size() - ENCRYPTION_HEADER_LENGTH)("
                                                << h.length << ")";
        return -1;
      }
      // A frame without payload has still gone through the cipher, which keeps the chain in step;
      // the loop then reads the next one.
      if (h.clear_length == 0) continue;
      read_pos_ = ENCRYPTION_HEADER_LENGTH;
      data_end_ = ENCRYPTION_HEADER_LENGTH + h.clear_length;
    }
    // For a frame with 25 clear bytes, data_end_ is 41. A request for 10 moves read_pos_ from 16
    // to 26; a following request for 20 takes the remaining 15, resets read_pos_ and gets 5 from
    // the next frame.
    std::uint32_t take = std::min<std::uint32_t>(data_end_ - read_pos_, std::uint32_t(len - done));
    std::memcpy(out + done, recv_buff_.addr() + read_pos_, take);
    read_pos_ += take;
    done += int(take);
    if (read_pos_ >= data_end_) read_pos_ = 0;
  }
  return len;
}

}  // namespace libquarn
