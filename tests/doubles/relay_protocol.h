// Relay wire pieces shared by the relay double and the tests that talk to it: the 14-byte
// big-endian frame head, the create-channel text and the AES-128-CBC stream of one direction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace test_doubles {

constexpr uint32_t RELAY_MARK = 131;
constexpr uint16_t RELAY_CREATE = 2;
constexpr uint16_t RELAY_DATA = 3;
constexpr size_t RELAY_HEAD_LENGTH = 14;
constexpr uint32_t RELAY_MAX_PAYLOAD = 52428800;
constexpr size_t RELAY_BLOCK = 16;

struct Relay_Head {
  uint32_t mark = RELAY_MARK;
  uint16_t type = RELAY_DATA;
  uint32_t len = 0;
  uint32_t seq = 0;
};

void put_be32(uint8_t* p, uint32_t v);
void put_be16(uint8_t* p, uint16_t v);
uint32_t get_be32(const uint8_t* p);
uint16_t get_be16(const uint8_t* p);

void put_head(uint8_t* p, const Relay_Head& h);
Relay_Head get_head(const uint8_t* p);

// Head and payload as one frame.
std::vector<uint8_t> relay_frame(uint16_t type, uint32_t seq, const uint8_t* payload, size_t n);

// The create-channel text the client must send, written out key by key (not through a JSON
// library's object), so that a test of the client's own dump compares with an independent text.
std::string create_channel_json(const std::string& auth_key, uint64_t instance_id, const std::string& user);

// One direction of AES-128-CBC without padding, continued across frames after one IV.
class Cbc_Stream {
public:
  Cbc_Stream();
  ~Cbc_Stream();
  Cbc_Stream(const Cbc_Stream&) = delete;
  Cbc_Stream& operator=(const Cbc_Stream&) = delete;

  bool start(bool encrypt, const std::vector<uint8_t>& key, const uint8_t* iv);
  bool started() const { return started_; }
  // In place; n must be a multiple of 16.
  bool update(uint8_t* data, size_t n);

private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  bool started_ = false;
};

// Keyed data payload: 4-byte big-endian clear length, then the ciphertext of the data padded
// with zeros to a multiple of 16.
std::vector<uint8_t> seal_payload(Cbc_Stream& enc, const uint8_t* data, size_t n);
// Refuses payloads shorter than 4, ciphertext not a multiple of 16, or a clear length beyond it.
bool open_payload(Cbc_Stream& dec, std::vector<uint8_t>& payload, std::vector<uint8_t>& clear);

std::vector<uint8_t> random_bytes(size_t n);
std::vector<uint8_t> from_hex(const std::string& hex);
std::string to_hex(const std::vector<uint8_t>& bytes);

}  // namespace test_doubles
