// Applies Rename messages: one file-system rename, or a recursive move on a worker thread.
#pragma once

#include <future>
#include <string>
#include <thread>

#include "libquarn/buffer.h"
#include "libquarn/connection.h"
#include "libquarn/context.h"
#include "libquarn/file_access.h"
#include "libquarn/message.h"

namespace libquarn {

class Rename_Handler {
public:
  Rename_Handler(Context_Ptr ctx, Connection_Ptr conn, std::u16string root, Buffer& buf);
  // Waits for a worker that is still moving items: it never outlives the session.
  ~Rename_Handler();
  Rename_Handler(const Rename_Handler&) = delete;
  Rename_Handler& operator=(const Rename_Handler&) = delete;

  bool handle(const msg::Rename& rename);
  // The worker's body; root_fd: the session root as the receiving thread holds it (none: root is
  // opened by its path).
  static void rename_task(std::u16string from, std::u16string to, std::u16string root, file_access::Unique_Fd root_fd,
                          std::promise<bool> result);

  // Test hook: the keep-alive interval in milliseconds (1000 by default).
  static void set_keep_alive_ms_for_testing(int ms) noexcept;

private:
  void join_worker();

  Context_Ptr ctx_;
  Connection_Ptr conn_;
  std::u16string root_;
  Buffer& buf_;
  std::thread worker_;
};

}  // namespace libquarn
