/*
 * Puts each outgoing message into a frame with a 14-byte head and turns incoming frames back into
 * a plain byte stream. connect() clears the old session, asks for a channel and, when there is a
 * key, sends a random IV as the first data frame; only then can send_n() encrypt. Incoming data
 * runs from recv_data() through next_frame(), which checks and decrypts, to recv_n(), which copies
 * out as much as was asked for. Each direction has its own cipher context, whose CBC chain runs on
 * across frames, so keyed frames must be handled once each and in order.
 */
#include "libquarn/proxy_connection.h"

#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "libquarn/tcp_connection.h"
#include "orvik/log.h"
#include "orvik/text.h"

namespace libquarn {

namespace {

constexpr const char* COMPONENT = "deps/quarn/libquarn/proxy_connection";

// Written byte by byte, so the result does not depend on the host's byte order or on the alignment
// of p: 131 becomes 00 00 00 83.
void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}
// Each byte is widened before the shift; as a plain int, a first byte of 0x80 or more would be
// shifted into the sign bit.
std::uint32_t get_be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// Appends one error line to the string behind u; a result of zero or less would end the walk
// through the queue early.
int collect_error(const char* str, size_t len, void* u) {
  static_cast<std::string*>(u)->append(str, len);
  return 1;
}

}  // namespace


std::string openssl_error_string() {
  std::string out;
  ERR_print_errors_cb(collect_error, &out);
  return out;
}

void Cipher_Ctx_Deleter::operator()(evp_cipher_ctx_st* c) const noexcept { EVP_CIPHER_CTX_free(c); }

Proxy_Connection::Proxy_Connection(std::string user, std::uint64_t instance_id, std::string key,
                                   std::int64_t socket_timeout, std::string auth_key)
    : Proxy_Connection(std::make_shared<TCP_Connection>(socket_timeout), std::move(user), instance_id,
                       std::move(key), std::move(auth_key)) {}

// Nothing is opened or checked here: a null inner is reported by the methods that use it, a key of
// the wrong length once a cipher context is to be set up.
Proxy_Connection::Proxy_Connection(Connection_Ptr inner, std::string user, std::uint64_t instance_id,
                                   std::string key, std::string auth_key)
    : user_(std::move(user)),
      instance_id_(instance_id),
      key_(std::move(key)),
      auth_key_(std::move(auth_key)),
      conn_(std::move(inner)) {}

Proxy_Connection::~Proxy_Connection() = default;

// An empty result can only mean failure, since even an empty object would be "{}". User "bob" on
// instance 7 with key "k" gives {"authKey":"k","authType":1,"instanceId":7,"username":"bob"}. The
// catch covers the other text too, as dump() throws on invalid UTF-8.
std::string Proxy_Connection::create_channel_json(const std::string& auth_key, std::uint64_t instance_id,
                                                  const std::string& user) {
  if (!orvik::is_valid_utf8(user)) {
    LOGE << "Failed to make create channel message, the user name is not valid UTF-8";
    return {};
  }
  try {
    // nlohmann's object keeps its keys sorted; dump() without indent is compact.
    nlohmann::json j;
    j["authKey"] = auth_key;
    j["authType"] = 1;
    j["instanceId"] = instance_id;
    j["username"] = user;
    return j.dump();
  } catch (const std::exception& e) {
    LOGE << "Failed to make create channel message, " << e.what();
    return {};
  }
}

// Head layout, big-endian: mark in bytes 0-3, type in 4-5, payload length without the head in 6-9,
// sequence number in 10-13. Each call uses up a number, so call it once per frame, in sending
// order. The create frame gets 1 and a following IV frame 2.
void Proxy_Connection::write_head(std::uint8_t* p, std::uint16_t type, std::uint32_t len) {
  put_be32(p, PROXY_HEAD_MARK);
  p[4] = std::uint8_t(type >> 8);
  p[5] = std::uint8_t(type);
  put_be32(p + 6, len);
  put_be32(p + 10, ++seq_);
}

// True means that the requests were sent; no answer from the relay is read here.
bool Proxy_Connection::connect(const std::string& host, std::uint16_t port, int timeout) {
  if (!conn_) {
    ORVIK_CHECK_FAILED(COMPONENT, " conn_.get() is NULL!");
    return false;
  }
  // The object can be connected again, so all that belongs to the last session goes first. A
  // decrypt context left over would make next_frame() take the new peer's IV for data, and an old
  // read position would deliver stale bytes.
  disconnect();
  encrypt_ctx_.reset();
  decrypt_ctx_.reset();
  read_pos_ = 0;
  data_end_ = 0;
  recv_buff_.set_used_size(0);
  seq_ = 0;

  // Refused before any socket is opened: a name that cannot be written as JSON.
  std::string json = create_channel_json(auth_key_, instance_id_, user_);
  if (json.empty()) return false;

  if (!conn_->connect(host, port, timeout)) return false;

  std::uint32_t n = PROXY_HEAD_LENGTH + std::uint32_t(json.size());
  if (!buf_.expand(n)) {
    ORVIK_CHECK_FAILED(COMPONENT, " buf_.expand(n) != true");
    return false;
  }
  write_head(buf_.addr(), PROXY_HEAD_CREATE, std::uint32_t(json.size()));
  std::memcpy(buf_.addr() + PROXY_HEAD_LENGTH, json.data(), json.size());
  buf_.set_used_size(n);
  if (conn_->send_n(buf_.addr(), int(n)) != int(n)) {
    LOGE << "Failed to send create channel message";
    return false;
  }

  // Without a key the session is ready now: no IV is sent, and next_frame() expects none. The
  // warning flag outlives reconnects, so it is logged once per object.
  if (key_.empty()) {
    if (!clear_warned_) {
      LOGW << "Relay key is empty, file content goes through the relay in clear";
      clear_warned_ = true;
    }
    return true;
  }

  // The library owns the cipher description, so the plain pointer is kept for later sessions and
  // not freed. next_frame() shares it.
  if (!cipher_) cipher_ = EVP_get_cipherbyname("aes-128-cbc");
  if (!cipher_) {
    ORVIK_CHECK_FAILED(COMPONENT, " cipher_.get() is NULL!");
    return false;
  }
  encrypt_ctx_.reset(EVP_CIPHER_CTX_new());
  if (!encrypt_ctx_) {
    ORVIK_CHECK_FAILED(COMPONENT, " encrypt_ctx_.get() is NULL!");
    return false;
  }
  // OpenSSL takes the key as a bare pointer and reads 16 bytes for this cipher, so the length has
  // to be checked before the call.
  if (key_.size() != PROXY_CIPHER_BLOCK_SIZE) {
    ORVIK_CHECK_FAILED(COMPONENT, " key_.size() != PROXY_CIPHER_BLOCK_SIZE");
    return false;
  }
  // A fresh IV for each session keeps equal content under the same key from giving equal
  // ciphertext.
  std::uint8_t iv[PROXY_CIPHER_BLOCK_SIZE];
  if (RAND_bytes(iv, sizeof iv) != 1) {
    LOGE << "Failed to generate random iv, err=" << openssl_error_string();
    return false;
  }
  if (EVP_EncryptInit_ex(encrypt_ctx_.get(), cipher_, nullptr, reinterpret_cast<const unsigned char*>(key_.data()),
                         iv) != 1) {
    LOGE << "Failed to EVP_EncryptInit_ex, errmsg=" << openssl_error_string();
    return false;
  }
  // send_n() fills up to whole blocks itself and the context is not finalized, so the library's
  // own padding has no place here.
  EVP_CIPHER_CTX_set_padding(encrypt_ctx_.get(), 0);
  // Goes through send_data(), not send_n(): the peer needs the IV in clear before it can decrypt.
  if (send_data(iv, sizeof iv) != int(sizeof iv)) {
    LOGE << "Failed to send iv";
    return false;
  }
  return true;
}

// Sends in clear even when a key is set. The result counts payload only, and a length of 0 sends a
// bare head.
int Proxy_Connection::send_data(const void* data, int len) {
  if (!conn_) {
    ORVIK_CHECK_FAILED(COMPONENT, " conn_.get() is NULL!");
    return -1;
  }
  if (len < 0) {
    ORVIK_CHECK_FAILED(COMPONENT, " len < 0");
    return -1;
  }
  std::uint32_t n = std::uint32_t(len) + PROXY_HEAD_LENGTH;
  if (std::uint32_t(len) > UINT32_MAX - PROXY_HEAD_LENGTH || !buf_.expand(n)) {
    ORVIK_CHECK_FAILED(COMPONENT, " buf_.expand(n) != true");
    return -1;
  }
  write_head(buf_.addr(), PROXY_HEAD_DATA, std::uint32_t(len));
  // memcpy must not be given a null pointer, even for zero bytes, and an empty frame may come with
  // one.
  if (len) std::memcpy(buf_.addr() + PROXY_HEAD_LENGTH, data, std::size_t(len));
  buf_.set_used_size(n);
  int rc = conn_->send_n(buf_.addr(), int(n));
  if (rc != int(n)) {
    LOGE << "Failed to send_data, rc= " << rc << ", n=" << n;
    return -1;
  }
  return len;
}

// Nothing is sent for a length of 0. With a key, connect() must have succeeded first, as it makes
// the encrypt context.
int Proxy_Connection::send_n(const void* data, int len) {
  if (len <= 0) return len == 0 ? 0 : -1;
  if (key_.empty()) return send_data(data, len);
  if (!conn_) {
    ORVIK_CHECK_FAILED(COMPONENT, " conn_.get() is NULL!");
    return -1;
  }
  if (!encrypt_ctx_) {
    ORVIK_CHECK_FAILED(COMPONENT, " encrypt_ctx_.get() is NULL!");
    return -1;
  }
  // Rounds up to whole blocks, in 64 bits so that a length near INT32_MAX cannot overflow. 20
  // bytes give size 32, a length field of 36 and a frame of 50 bytes.
  std::int64_t size = (std::int64_t(len) + PROXY_CIPHER_BLOCK_SIZE - 1) / PROXY_CIPHER_BLOCK_SIZE *
                      PROXY_CIPHER_BLOCK_SIZE;
  if (size + PROXY_HEAD_LENGTH + PROXY_CIPHER_HEAD_LENGTH > INT32_MAX) {
    ORVIK_CHECK_FAILED(COMPONENT, " int(size) < len");
    return -1;
  }
  std::uint32_t n = std::uint32_t(size) + PROXY_HEAD_LENGTH + PROXY_CIPHER_HEAD_LENGTH;
  if (!buf_.expand(n)) {
    ORVIK_CHECK_FAILED(COMPONENT, " buf_.expand(n) != true");
    return -1;
  }
  std::uint8_t* p = buf_.addr();
  write_head(p, PROXY_HEAD_DATA, std::uint32_t(size) + PROXY_CIPHER_HEAD_LENGTH);
  // The true length travels in clear ahead of the ciphertext; the receiver needs it to drop the
  // fill.
  put_be32(p + PROXY_HEAD_LENGTH, std::uint32_t(len));
  std::uint8_t* body = p + PROXY_HEAD_LENGTH + PROXY_CIPHER_HEAD_LENGTH;
  std::memcpy(body, data, std::size_t(len));
  // buf_ is reused, so without this the tail would carry bytes of an earlier frame.
  std::memset(body + len, 0, std::size_t(size - len));
  int outl = 0;
  // Encrypts in place and moves the CBC chain on. If the frame is then not delivered, the peer's
  // chain no longer matches; connect() starts a new one.
  if (EVP_EncryptUpdate(encrypt_ctx_.get(), body, &outl, body, int(size)) != 1) {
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

// Reads in two steps, as the payload size is known only from the head. The payload is left as it
// came, still encrypted in a keyed session.
bool Proxy_Connection::recv_data(Buffer& buf) {
  if (!conn_) {
    ORVIK_CHECK_FAILED(COMPONENT, " conn_.get() is NULL!");
    return false;
  }
  if (!buf.expand(PROXY_HEAD_LENGTH)) {
    ORVIK_CHECK_FAILED(COMPONENT, " buf.expand(PROXY_HEAD_LENGTH) != true");
    return false;
  }
  buf.set_used_size(0);
  if (conn_->recv_n(buf.addr(), int(PROXY_HEAD_LENGTH)) != int(PROXY_HEAD_LENGTH)) {
    LOGE << "Failed to recv Proxy Header";
    return false;
  }
  // The fields are copied out here, so nothing below relies on h after the next expand().
  const std::uint8_t* h = buf.addr();
  std::uint32_t mark = get_be32(h);
  std::uint16_t type = std::uint16_t((h[4] << 8) | h[5]);
  std::uint32_t len = get_be32(h + 6);
  if (mark != PROXY_HEAD_MARK) {
    ORVIK_CHECK_FAILED(COMPONENT, " hdr.mark(") << mark << ") != PROXY_HEAD_MARK(" << PROXY_HEAD_MARK << ")";
    return false;
  }
  if (type != PROXY_HEAD_DATA) {
    ORVIK_CHECK_FAILED(COMPONENT, " hdr.type(") << type << ") != PROXY_HEAD_DATA(" << PROXY_HEAD_DATA << ")";
    return false;
  }
  // Checked before expand(), so a length from the wire cannot claim more than 50 MiB, and the sums
  // and int casts below cannot overflow.
  if (len > MAX_STREAM_LENGTH) {
    ORVIK_CHECK_FAILED(COMPONENT, " hdr.len(") << len << ") > MAX_STREAM_LENGTH(" << MAX_STREAM_LENGTH << ")";
    return false;
  }
  if (!buf.expand(PROXY_HEAD_LENGTH + len)) {
    ORVIK_CHECK_FAILED(COMPONENT, " buf.expand(PROXY_HEAD_LENGTH + hdr.len) != true");
    return false;
  }
  if (len && conn_->recv_n(buf.addr() + PROXY_HEAD_LENGTH, int(len)) != int(len)) {
    LOGE << "Failed to recv proxy content";
    return false;
  }
  buf.set_used_size(PROXY_HEAD_LENGTH + len);
  return true;
}

// Loops at most twice: the IV frame, if still due, then the data frame behind it.
bool Proxy_Connection::next_frame() {
  for (;;) {
    if (!recv_data(recv_buff_)) return false;
    std::uint32_t used = recv_buff_.used_size();
    std::uint8_t* p = recv_buff_.addr();
    if (key_.empty()) {
      read_pos_ = PROXY_HEAD_LENGTH;
      data_end_ = used;
      return true;
    }
    std::uint32_t payload = used - PROXY_HEAD_LENGTH;
    // No decrypt context yet means that the peer's IV is still to come, and it must be the whole
    // payload.
    if (!decrypt_ctx_) {
      if (payload != PROXY_CIPHER_BLOCK_SIZE) {
        ORVIK_CHECK_FAILED(COMPONENT, " iv.size()(") << payload << ") != PROXY_CIPHER_BLOCK_SIZE("
                                                     << PROXY_CIPHER_BLOCK_SIZE << ")";
        return false;
      }
      if (!cipher_) cipher_ = EVP_get_cipherbyname("aes-128-cbc");
      if (!cipher_) {
        ORVIK_CHECK_FAILED(COMPONENT, " cipher_.get() is NULL!");
        return false;
      }
      if (key_.size() != PROXY_CIPHER_BLOCK_SIZE) {
        ORVIK_CHECK_FAILED(COMPONENT, " key_.size() != PROXY_CIPHER_BLOCK_SIZE");
        return false;
      }
      decrypt_ctx_.reset(EVP_CIPHER_CTX_new());
      if (!decrypt_ctx_) {
        ORVIK_CHECK_FAILED(COMPONENT, " decrypt_ctx_.get() is NULL!");
        return false;
      }
      if (EVP_DecryptInit_ex(decrypt_ctx_.get(), cipher_, nullptr,
                             reinterpret_cast<const unsigned char*>(key_.data()), p + PROXY_HEAD_LENGTH) != 1) {
        LOGE << "Failed to EVP_DecryptInit_ex, errmsg=" << openssl_error_string();
        // A context left here would count as "IV received" on the next call.
        decrypt_ctx_.reset();
        return false;
      }
      // With padding on, OpenSSL would hold back the last block, and the length check after
      // decryption would fail.
      EVP_CIPHER_CTX_set_padding(decrypt_ctx_.get(), 0);
      continue;  // the IV frame delivers nothing
    }
    // Keyed data: big-endian clear length, then whole cipher blocks holding at least that much.
    if (payload < PROXY_CIPHER_HEAD_LENGTH) {
      ORVIK_CHECK_FAILED(COMPONENT, " hdr.len(") << payload << ") < PROXY_CIPHER_HEAD_LENGTH("
                                                 << PROXY_CIPHER_HEAD_LENGTH << ")";
      return false;
    }
    std::uint32_t cipher_len = payload - PROXY_CIPHER_HEAD_LENGTH;
    if (cipher_len % PROXY_CIPHER_BLOCK_SIZE != 0) {
      ORVIK_CHECK_FAILED(COMPONENT, " (cipher_len % PROXY_CIPHER_BLOCK_SIZE)(")
          << cipher_len % PROXY_CIPHER_BLOCK_SIZE << ") != 0(0)";
      return false;
    }
    std::uint32_t clear_len = get_be32(p + PROXY_HEAD_LENGTH);
    if (clear_len > cipher_len) {
      ORVIK_CHECK_FAILED(COMPONENT, " clear_len(") << clear_len << ") > cipher_len(" << cipher_len << ")";
      return false;
    }
    std::uint8_t* body = p + PROXY_HEAD_LENGTH + PROXY_CIPHER_HEAD_LENGTH;
    int outl = 0;
    if (cipher_len && EVP_DecryptUpdate(decrypt_ctx_.get(), body, &outl, body, int(cipher_len)) != 1) {
      LOGE << "Failed to EVP_DecryptUpdate, errmsg=" << openssl_error_string();
      return false;
    }
    if (std::uint32_t(outl) != cipher_len) {
      // The value compared is the ciphertext length.
      ORVIK_CHECK_FAILED(COMPONENT, " outl(") << outl << ") != (recv_buff_.used_size() - PROXY_CIPHER_HEAD_LENGTH)("
                                              << cipher_len << ")";
      return false;
    }
    // Steps over head and clear length and stops before the fill: for 20 bytes in 32 of ciphertext
    // the span is 18 to 38, and 12 bytes are dropped.
    read_pos_ = PROXY_HEAD_LENGTH + PROXY_CIPHER_HEAD_LENGTH;
    data_end_ = read_pos_ + clear_len;
    return true;
  }
}

// Fills all of len or fails; frame borders do not show. Asking for 10 bytes with frames of 6 and
// 20 takes 6, then 4, and keeps 16 for the next call. After -1, data may be partly written.
int Proxy_Connection::recv_n(void* data, int len) {
  if (len <= 0) return len == 0 ? 0 : -1;
  auto out = static_cast<std::uint8_t*>(data);
  int done = 0;
  while (done < len) {
    if (read_pos_ == 0 || read_pos_ >= data_end_) {
      read_pos_ = 0;
      if (!next_frame()) {
        read_pos_ = 0;
        return -1;
      }
      if (read_pos_ >= data_end_) {
        read_pos_ = 0;  // an empty frame
        continue;
      }
    }
    std::uint32_t take = std::min<std::uint32_t>(data_end_ - read_pos_, std::uint32_t(len - done));
    std::memcpy(out + done, recv_buff_.addr() + read_pos_, take);
    read_pos_ += take;
    done += int(take);
    if (read_pos_ >= data_end_) read_pos_ = 0;
  }
  return len;
}

// Frames are handed on whole by each send, so this layer holds nothing back itself.
bool Proxy_Connection::flush() {
  if (!conn_) {
    ORVIK_CHECK_FAILED(COMPONENT, " conn_.get() is NULL!");
    return false;
  }
  return conn_->flush();
}

// Closes the inner connection only; cipher contexts and undelivered bytes stay until connect()
// clears them.
bool Proxy_Connection::disconnect() {
  if (!conn_) {
    ORVIK_CHECK_FAILED(COMPONENT, " conn_.get() is NULL!");
    return false;
  }
  return conn_->disconnect();
}

}  // namespace libquarn
