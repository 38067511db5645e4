// The stream parsers over arbitrary bytes, and the stream receiving and skipping functions over
// an arbitrary peer.
#include <memory>

#include "fuzz_input.h"
#include "libquarn/network.h"
#include "libquarn/stream.h"

using namespace libquarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Buffer buf;
  fuzz::load(buf, data, size);
  std::unique_ptr<msg::Stream> parsers[] = {
      std::make_unique<msg::Stream>(),
      std::make_unique<msg::Start_Digest_Stream>(),
      std::make_unique<msg::Data_Digest_Stream>(),
      std::make_unique<msg::Failure_List_Stream>(),
      std::make_unique<msg::Sync_Result_Stream>(),
      std::make_unique<msg::Dir_Entries_Stream>(),
  };
  for (auto& s : parsers) (void)s->parse(buf);
  // Again with the payload length and the head checksum made right.
  if (size >= 32) {
    std::uint8_t* p = buf.addr();
    const std::uint64_t len = size - 32;
    std::memcpy(p + 16, &len, 8);
    const std::uint32_t sum = msg::xor_checksum(p, 28);
    std::memcpy(p + 28, &sum, 4);
  }
  for (auto& s : parsers) {
    if (s->parse(buf) && s->type != Stream_Type::start_digest) {
      Buffer out;
      (void)s->gen(out);
    }
  }
  {
    fuzz::Input_Connection conn(data, size);
    static Buffer rbuf;
    auto ctx = std::make_shared<Context>(Role::source);
    (void)recv_failure(conn, ctx, rbuf);
  }
  {
    fuzz::Input_Connection conn(data, size);
    static Buffer rbuf;
    (void)skip_all_stream(conn, rbuf);
  }
  return 0;
}
