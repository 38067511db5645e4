// Sends an item's complete backup-stream sequence, one protocol stream per backup stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "libquarn/backup_stream.h"
#include "libquarn/buffer.h"
#include "libquarn/compressor.h"
#include "libquarn/connection.h"
#include "libquarn/context.h"
#include "libquarn/frame.h"
#include "libquarn/send_common.h"
#include "libquarn/stream.h"

namespace libquarn {

// Turns a 20-byte WIN32_STREAM_ID head into a stream head. Data and alternate data are marked
// compressed when a usable compressor is given.
bool convert_win32_stream_id(const std::uint8_t* stream_id, Compressor* compressor, msg::Stream& hdr);

class NT_Content_Sender {
public:
  NT_Content_Sender(std::shared_ptr<Context> ctx, std::shared_ptr<Connection> conn, std::u16string root, Buffer& buf,
                    Reads reads = Reads::by_path);
  NT_Content_Sender(const NT_Content_Sender&) = delete;
  NT_Content_Sender& operator=(const NT_Content_Sender&) = delete;

  // Content streams only (the caller sends the message before and the end stream after). False
  // when the dialogue broke; true also when the item was given up (recorded, skip stream sent).
  bool send(const Directory_Entry& info);
  bool send_nt_stream(const Directory_Entry& info, msg::Stream& hdr, Compressor* compressor, Backup_Reader& fr,
                      bool& skip);

private:
  std::shared_ptr<Context> ctx_;
  std::shared_ptr<Connection> conn_;
  std::u16string root_;
  std::u16string beneath_;  // reads resolve beneath it; empty: by path
  Buffer& buf_;
  Compressor_Cache cache_;
  Compression_Frame frame_;
};

}  // namespace libquarn
