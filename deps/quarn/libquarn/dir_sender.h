// Sends one directory: the Dir message, its content streams and the end stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "libquarn/buffer.h"
#include "libquarn/connection.h"
#include "libquarn/context.h"
#include "libquarn/message.h"
#include "libquarn/nt_content_sender.h"
#include "libquarn/send_common.h"

namespace libquarn {

class Dir_Sender {
public:
  Dir_Sender(std::shared_ptr<Context> ctx, std::shared_ptr<Connection> conn, std::u16string root, Buffer& buf);
  virtual ~Dir_Sender() = default;
  Dir_Sender(const Dir_Sender&) = delete;
  Dir_Sender& operator=(const Dir_Sender&) = delete;

  // False when the dialogue broke (or the entry is no directory).
  bool send_dir(const Directory_Entry& info, std::uint32_t options);
  virtual bool send_streams(const Directory_Entry& info, std::uint32_t options) = 0;

protected:
  std::shared_ptr<Context> ctx_;
  std::shared_ptr<Connection> conn_;
  std::u16string root_;
  Buffer& buf_;
  msg::Dir dir_;
};

// Sends the directory's backup streams (named streams and the rest) unless the call is data-only.
class Dir_Sender_Win : public Dir_Sender {
public:
  Dir_Sender_Win(std::shared_ptr<Context> ctx, std::shared_ptr<Connection> conn, std::u16string root, Buffer& buf,
                 Reads reads = Reads::by_path);
  bool send_streams(const Directory_Entry& info, std::uint32_t options) override;

private:
  NT_Content_Sender nt_sender_;
};

}  // namespace libquarn
