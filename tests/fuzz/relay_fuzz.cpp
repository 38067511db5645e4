// The first bytes from the network: the relay connection's receive side (relay heads, IV frame,
// keyed payloads with their clear length) and the encryption connection's frames, read by the real
// connections over an arbitrary peer.
//
// Input: one byte picks the connection (relay clear, relay keyed, encryption with AES-128, -192 or
// -256), one byte seeds the sizes the reader asks for, then the peer's bytes.
// Round trip: what was delivered, sent again through a connection of the same kind and key and read
// back by a fresh one, is delivered the same.
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "libquarn/encryption_connection.h"
#include "libquarn/proxy_connection.h"

using namespace libquarn;
using fuzz::finding;
using fuzz::Rng;

namespace {

constexpr int MAX_DELIVERED = 1 << 20;

using fuzz::Capture_Connection;

enum class Kind { relay_clear, relay_keyed, aes128, aes192, aes256 };

const std::string RELAY_KEY = "0123456789abcdef";

std::shared_ptr<Connection> make(Kind kind, Connection_Ptr inner) {
  switch (kind) {
    case Kind::relay_clear:
      return std::make_shared<Proxy_Connection>(inner, "fuzz", 7, "");
    case Kind::relay_keyed:
      return std::make_shared<Proxy_Connection>(inner, "fuzz", 7, RELAY_KEY);
    case Kind::aes128:
      return std::make_shared<Encryption_Connection>(inner, Encryption_Algorithm::aes_128_cbc, std::string(16, 'k'));
    case Kind::aes192:
      return std::make_shared<Encryption_Connection>(inner, Encryption_Algorithm::aes_192_cbc, std::string(24, 'k'));
    case Kind::aes256:
      return std::make_shared<Encryption_Connection>(inner, Encryption_Algorithm::aes_256_cbc, std::string(32, 'k'));
  }
  return nullptr;
}

bool is_relay(Kind k) { return k == Kind::relay_clear || k == Kind::relay_keyed; }

// Reads in the chunk sizes the generator gives until the peer's bytes run out or a read fails.
std::string read_all(Connection& conn, std::uint32_t seed, std::vector<int>& chunks) {
  Rng rng(seed);
  std::string out;
  std::vector<char> buf;
  while (out.size() < MAX_DELIVERED) {
    const int want = static_cast<int>(rng.size(rng.next() % 4 == 0 ? 70000 : 300));
    buf.resize(static_cast<std::size_t>(want));
    const int n = conn.recv_n(buf.data(), want);
    if (n < 0) break;
    if (n != want) finding("recv_n gave a short count " + std::to_string(n) + " of " + std::to_string(want));
    out.append(buf.data(), static_cast<std::size_t>(n));
    chunks.push_back(n);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::install_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Choices c(data, size);
  const auto kind = static_cast<Kind>(c.byte() % 5);
  const std::uint32_t seed = c.byte();

  auto inner = std::make_shared<fuzz::Input_Connection>(data, size);
  auto conn = make(kind, inner);
  // The relay connection asks for its channel (and with a key sends its IV) before it reads.
  if (is_relay(kind) && !conn->connect("", 0, 0)) return 0;
  std::vector<int> chunks;
  const std::string delivered = read_all(*conn, seed, chunks);
  if (delivered.empty()) return 0;

  // Generate: the same bytes in the same sends through a sending connection of the same kind.
  auto capture = std::make_shared<Capture_Connection>();
  auto sender = make(kind, capture);
  if (is_relay(kind)) {
    if (!sender->connect("", 0, 0)) finding("the sending relay connection did not connect");
    capture->sent = fuzz::after_create_channel(capture->sent);
  }
  std::size_t pos = 0;
  for (int n : chunks) {
    if (sender->send_n(delivered.data() + pos, n) != n) finding("send_n failed");
    pos += static_cast<std::size_t>(n);
  }
  // Parse again.
  const std::string& wire = capture->sent;
  auto again_inner = std::make_shared<fuzz::Input_Connection>(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size());
  auto again = make(kind, again_inner);
  if (is_relay(kind) && !again->connect("", 0, 0)) finding("the reading relay connection did not connect");
  std::string back(delivered.size(), '\0');
  if (again->recv_n(back.data(), static_cast<int>(back.size())) != static_cast<int>(back.size()))
    finding("generated frames did not read back");
  if (back != delivered) finding("generated frames read back differently");
  char extra;
  if (again->recv_n(&extra, 1) != -1) finding("generated frames carry more than was sent");
  return 0;
}
