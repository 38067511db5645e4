// Sends a reparse point (on this platform: a symbolic link) to a Windows peer.
#pragma once

#include <memory>
#include <string>

#include "libquarn/buffer.h"
#include "libquarn/connection.h"
#include "libquarn/context.h"
#include "libquarn/message.h"
#include "libquarn/nt_content_sender.h"
#include "libquarn/send_common.h"

namespace libquarn {

// The target that the link at `path` names (the link is not followed; with a root, its folder is
// resolved beneath it).
bool read_reparse_point(const std::u16string& path, std::u16string& target, const std::u16string& root = {});

class Reparse_File_Sender {
public:
  Reparse_File_Sender(std::shared_ptr<Context> ctx, std::shared_ptr<Connection> conn, std::u16string root,
                      Buffer& buf, Reads reads = Reads::by_path);
  virtual ~Reparse_File_Sender() = default;
  Reparse_File_Sender(const Reparse_File_Sender&) = delete;
  Reparse_File_Sender& operator=(const Reparse_File_Sender&) = delete;

  // Nothing goes to a peer that is not Windows. False when the dialogue broke.
  bool send(const Directory_Entry& info, bool recv_sync_result);

private:
  std::shared_ptr<Context> ctx_;
  std::shared_ptr<Connection> conn_;
  std::u16string root_;
  std::u16string beneath_;  // reads resolve beneath it; empty: by path
  Buffer& buf_;
  NT_Content_Sender nt_sender_;
};

}  // namespace libquarn
