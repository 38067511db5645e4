// Every message parser over arbitrary bytes, and recv_msg over an arbitrary peer.
#include <memory>

#include "fuzz_input.h"
#include "libquarn/message.h"
#include "libquarn/network.h"

using namespace libquarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Buffer buf;
  fuzz::load(buf, data, size);
  std::unique_ptr<msg::Base_Message> parsers[] = {
      std::make_unique<msg::Message>(Message_Type::ping),
      std::make_unique<msg::Handshake>(),
      std::make_unique<msg::Handshake_Response>(),
      std::make_unique<msg::Incremental_Check>(),
      std::make_unique<msg::Dir>(),
      std::make_unique<msg::File>(),
      std::make_unique<msg::Rename>(),
      std::make_unique<msg::Remove>(),
      std::make_unique<msg::Symbolic_Link>(),
      std::make_unique<msg::Symlink_Status>(),
      std::make_unique<msg::Symlink_Status_Response>(),
      std::make_unique<msg::Reparse_File>(),
      std::make_unique<msg::Batch_Symlink_Status>(),
      std::make_unique<msg::Batch_Symlink_Status_Resp>(),
      std::make_unique<msg::List_Dir_Request>(),
      std::make_unique<msg::List_Dir_Response>(),
  };
  // Let the type in the input pick its own parser too, so its checks get past the type test.
  for (auto& m : parsers) (void)m->parse(buf);
  // Again with the length and checksum made right, so the parsers' own checks are reached.
  if (size >= 16 && size <= MAX_MESSAGE_LENGTH) {
    std::uint8_t* p = buf.addr();
    const auto len = static_cast<std::uint32_t>(size);
    std::memcpy(p, &len, 4);
    const std::uint32_t sum = msg::xor_checksum(p + 16, size - 16);
    std::memcpy(p + 12, &sum, 4);
    for (auto& m : parsers) {
      // A parsed message generates again without trouble.
      Buffer out;
      if (m->parse(buf)) (void)m->gen(out);
    }
  }
  fuzz::Input_Connection conn(data, size);
  static Buffer rbuf;
  msg::Header hdr;
  while (recv_msg(conn, hdr, rbuf)) {
  }
  return 0;
}
