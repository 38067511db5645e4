// Sends one regular file: the File message, its content (whole or as a block-digest delta), the
// end stream and, when asked, the peer's verdict.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "libquarn/bcdigest_file_sender.h"
#include "libquarn/buffer.h"
#include "libquarn/compressor.h"
#include "libquarn/connection.h"
#include "libquarn/context.h"
#include "libquarn/frame.h"
#include "libquarn/message.h"
#include "libquarn/nt_content_sender.h"
#include "libquarn/send_common.h"

namespace libquarn {

class Content_Pipeline;

class File_Sender {
public:
  File_Sender(std::shared_ptr<Context> ctx, std::shared_ptr<Connection> conn, std::u16string root, Buffer& buf,
              Reads reads = Reads::by_path);
  virtual ~File_Sender() = default;
  File_Sender(const File_Sender&) = delete;
  File_Sender& operator=(const File_Sender&) = delete;

  // Whether the entry goes as a block-digest delta (else whole).
  static bool goes_as_delta(const Gen_Info& info, std::uint32_t options, std::uint64_t delta_min_size);

  // False when the dialogue broke; a file that could not be read is recorded and still gives true.
  virtual bool send(const Gen_Info& info, std::uint32_t options, std::uint64_t delta_min_size, bool recv_sync_result);
  bool send_file_msg(const Directory_Entry& entry, Sync_Options announced, bool recv_sync_result);

  // The content of a whole file (what goes between its File message and its end stream).
  bool send_whole_content(const Gen_Info& info, std::uint32_t options) {
    skip_ = false;
    return send_whole_file(info, options);
  }
  // Whole files whose content the pipeline made ahead are sent from there (may be null).
  void set_pipeline(Content_Pipeline* pipeline) noexcept { pipeline_ = pipeline; }

protected:
  // The main data as one data stream.
  virtual bool send_whole_file(const Gen_Info& info, std::uint32_t options);
  virtual bool send_bcdigest(const Gen_Info& info, std::uint32_t options) = 0;

  std::shared_ptr<Context> ctx_;
  std::shared_ptr<Connection> conn_;
  std::u16string root_;
  std::u16string beneath_;  // reads resolve beneath it; empty: by path
  Buffer& buf_;
  msg::File file_;
  bool skip_ = false;
  Compressor_Cache cache_;
  Compression_Frame frame_;
  Content_Pipeline* pipeline_ = nullptr;
};

// Whole files to a Windows peer go as their complete backup-stream set; deltas through the
// embedded delta sender.
class File_Sender_Win : public File_Sender {
public:
  File_Sender_Win(std::shared_ptr<Context> ctx, std::shared_ptr<Connection> conn, std::u16string root, Buffer& buf,
                  Reads reads = Reads::by_path);

protected:
  bool send_whole_file(const Gen_Info& info, std::uint32_t options) override;
  bool send_bcdigest(const Gen_Info& info, std::uint32_t options) override;

private:
  BCDigest_File_Sender_Win bcdigest_sender_;
  NT_Content_Sender nt_sender_;
};

}  // namespace libquarn
