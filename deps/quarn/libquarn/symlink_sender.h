// The sender of entries of the symbolic-link kind that has no transfer of its own.
#pragma once

#include <memory>
#include <string>

#include "libquarn/buffer.h"
#include "libquarn/connection.h"
#include "libquarn/context.h"

namespace libquarn {

class Symlink_Sender {
public:
  Symlink_Sender(std::shared_ptr<Context> ctx, std::shared_ptr<Connection> conn, std::u16string root, Buffer& buf);
  virtual ~Symlink_Sender() = default;
  Symlink_Sender(const Symlink_Sender&) = delete;
  Symlink_Sender& operator=(const Symlink_Sender&) = delete;

  // Logs a warning and fails; nothing is written.
  bool send();

private:
  std::shared_ptr<Context> ctx_;
  std::shared_ptr<Connection> conn_;
  std::u16string root_;
  Buffer& buf_;
};

}  // namespace libquarn
