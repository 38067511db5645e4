/*
 * Refuses every transfer: send() logs a warning and returns false, leaving the connection and
 * buffer it was given unused.
 */
#include "libquarn/symlink_sender.h"

#include "orvik/log.h"

namespace libquarn {

Symlink_Sender::Symlink_Sender(std::shared_ptr<Context> ctx, std::shared_ptr<Connection> conn, std::u16string root,
                               Buffer& buf)
    : ctx_(std::move(ctx)), conn_(std::move(conn)), root_(std::move(root)), buf_(buf) {}

bool Symlink_Sender::send() {
  LOGW << "Unsupported on Windows";
  return false;
}

}  // namespace libquarn
