// Receives the backup streams that follow an entry message and writes them through a backup writer.
#pragma once

#include <memory>
#include <string>

#include "libquarn/backup_stream.h"
#include "libquarn/buffer.h"
#include "libquarn/compressor.h"
#include "libquarn/connection.h"
#include "libquarn/context.h"
#include "libquarn/frame.h"
#include "libquarn/handle_result.h"
#include "libquarn/stream.h"

namespace libquarn {

class NT_Content_Handler {
public:
  // root: the session root; the item that a skip stream gives up is removed beneath it.
  NT_Content_Handler(Context_Ptr ctx, Connection_Ptr conn, std::u16string root, Buffer& buf);
  NT_Content_Handler(const NT_Content_Handler&) = delete;
  NT_Content_Handler& operator=(const NT_Content_Handler&) = delete;

  // Reads streams up to the end (or skip) stream; p is the item the writer is open on, path the
  // relative path as received (failures are recorded under it).
  handle_result handle(Backup_Writer& writer, const std::u16string& p, const std::string& path);
  handle_result handle_stream(Backup_Writer& writer, const std::u16string& p, const std::string& path,
                              const msg::Stream_Header& hdr);
  // Bytes of main data (data streams) that the last handle wrote.
  std::uint64_t data_bytes() const noexcept { return data_bytes_; }

private:
  Context_Ptr ctx_;
  Connection_Ptr conn_;
  std::u16string root_;
  Buffer& buf_;
  Compressor_Cache cache_;
  Compression_Frame frame_;
  std::uint64_t data_bytes_ = 0;
};

}  // namespace libquarn
