/*
 * Builds and takes apart relay frames and keyed payloads in memory, without touching a socket. A
 * sender passes clear data through seal_payload and wraps the result with relay_frame; a receiver
 * reads the head with get_head and hands the payload to open_payload. The CBC chain lives in the
 * Cbc_Stream, so payloads must be opened in the order they were sealed, and start must succeed
 * first.
 */
#include "relay_protocol.h"

#include <cstring>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace test_doubles {

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
void put_be16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
uint32_t get_be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint16_t get_be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

// Written field by field, so struct padding never reaches the wire: mark at 0, type at 4, len at
// 6, seq at 10.
void put_head(uint8_t* p, const Relay_Head& h) {
  put_be32(p, h.mark);
  put_be16(p + 4, h.type);
  put_be32(p + 6, h.len);
  put_be32(p + 10, h.seq);
}

Relay_Head get_head(const uint8_t* p) {
  return Relay_Head{get_be32(p), get_be16(p + 4), get_be32(p + 6), get_be32(p + 10)};
}

// The length field counts the payload alone: 20 bytes of payload give a 34-byte frame with len 20.
std::vector<uint8_t> relay_frame(uint16_t type, uint32_t seq, const uint8_t* payload, size_t n) {
  std::vector<uint8_t> f(RELAY_HEAD_LENGTH + n);
  put_head(f.data(), Relay_Head{RELAY_MARK, type, uint32_t(n), seq});
  if (n) std::memcpy(f.data() + RELAY_HEAD_LENGTH, payload, n);
  return f;
}

std::string create_channel_json(const std::string& auth_key, uint64_t instance_id, const std::string& user) {
  // Only the string values go through the library, for their escaping.
  return "{\"authKey\":" + nlohmann::json(auth_key).dump() + ",\"authType\":1,\"instanceId\":" +
         std::to_string(instance_id) + ",\"username\":" + nlohmann::json(user).dump() + "}";
}

struct Cbc_Stream::Ctx {
  EVP_CIPHER_CTX* c = nullptr;
  ~Ctx() {
    if (c) EVP_CIPHER_CTX_free(c);
  }
};

Cbc_Stream::Cbc_Stream() : ctx_(std::make_unique<Ctx>()) {}
Cbc_Stream::~Cbc_Stream() = default;

bool Cbc_Stream::start(bool encrypt, const std::vector<uint8_t>& key, const uint8_t* iv) {
  if (key.size() != RELAY_BLOCK) return false;
  if (!ctx_->c) ctx_->c = EVP_CIPHER_CTX_new();
  if (!ctx_->c) return false;
  int ok = encrypt ? EVP_EncryptInit_ex(ctx_->c, EVP_aes_128_cbc(), nullptr, key.data(), iv)
                   : EVP_DecryptInit_ex(ctx_->c, EVP_aes_128_cbc(), nullptr, key.data(), iv);
  if (ok != 1) return false;
  // With padding on, decryption would hold back the last block and update would see fewer bytes
  // than it passed in.
  EVP_CIPHER_CTX_set_padding(ctx_->c, 0);
  started_ = true;
  return true;
}

bool Cbc_Stream::update(uint8_t* data, size_t n) {
  // Whole blocks leave nothing buffered in the context, which is what lets the output replace the
  // input exactly.
  if (!started_ || n % RELAY_BLOCK) return false;
  if (n == 0) return true;
  int outl = 0;
  int ok = EVP_CIPHER_CTX_encrypting(ctx_->c) ? EVP_EncryptUpdate(ctx_->c, data, &outl, data, int(n))
                                              : EVP_DecryptUpdate(ctx_->c, data, &outl, data, int(n));
  return ok == 1 && size_t(outl) == n;
}

// For n = 20, padded is 35 / 16 * 16 = 32 and the result has 36 bytes. Success gives at least the
// 4 length bytes, so an empty result means failure.
std::vector<uint8_t> seal_payload(Cbc_Stream& enc, const uint8_t* data, size_t n) {
  size_t padded = (n + RELAY_BLOCK - 1) / RELAY_BLOCK * RELAY_BLOCK;
  std::vector<uint8_t> p(4 + padded, 0);
  put_be32(p.data(), uint32_t(n));
  if (n) std::memcpy(p.data() + 4, data, n);
  if (!enc.update(p.data() + 4, padded)) return {};
  return p;
}

bool open_payload(Cbc_Stream& dec, std::vector<uint8_t>& payload, std::vector<uint8_t>& clear) {
  if (payload.size() < 4) return false;
  size_t cipher_len = payload.size() - 4;
  uint32_t n = get_be32(payload.data());
  // Checked before decrypting, so a refused payload does not advance the chain.
  if (cipher_len % RELAY_BLOCK || n > cipher_len) return false;
  if (!dec.update(payload.data() + 4, cipher_len)) return false;
  // Drops the zero padding: a clear length of 20 in 32 decrypted bytes leaves 12 behind. The
  // payload itself now holds clear text.
  clear.assign(payload.begin() + 4, payload.begin() + 4 + n);
  return true;
}

std::vector<uint8_t> random_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  // An empty result for a nonzero n means the generator failed.
  if (n && RAND_bytes(v.data(), int(n)) != 1) v.clear();
  return v;
}

// Odd length or a bad digit gives an empty result, the same as empty input. "1f" gives 1 * 16 + 15
// = 31.
std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2) return {};
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(uint8_t(hi * 16 + lo));
  }
  return out;
}

std::string to_hex(const std::vector<uint8_t>& bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

}  // namespace test_doubles
