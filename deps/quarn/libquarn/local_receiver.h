// The destination side of a local sync: a Receiver on a thread of its own.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "libquarn/connection.h"
#include "libquarn/file_access.h"
#include "libquarn/kept_modes.h"

namespace libquarn {

class Local_Receiver {
public:
  Local_Receiver(std::u16string root, Connection_Ptr conn);
  // The same for a root held open: root_fd is what the receiver works beneath, root only names it.
  // Nothing is made, written or entered through a mount point beneath it (EXDEV), whenever it came.
  // With `kept`, what it makes keeps its source's permission bits and owner. With `covered`, the root is
  // a folder whose record in the journal of the renames in flight covers its writers' items
  // (file_access::Writers_Items_Covered).
  Local_Receiver(std::u16string root, Connection_Ptr conn, file_access::Unique_Fd root_fd,
                 std::shared_ptr<Kept_Modes> kept = nullptr, bool covered = false);
  // Disconnects the connection (which ends a waiting receiver) and joins the thread.
  ~Local_Receiver();
  Local_Receiver(const Local_Receiver&) = delete;
  Local_Receiver& operator=(const Local_Receiver&) = delete;

  // Runs the receiver on a new thread; throws std::system_error when no thread can be made.
  bool start();
  // The receiver's result, once it has ended.
  std::future<bool>& result() noexcept { return future_; }

private:
  void run();
  bool run_i();

  std::u16string root_;
  file_access::Unique_Fd root_fd_;
  std::shared_ptr<Kept_Modes> kept_;
  bool covered_ = false;
  Connection_Ptr conn_;
  std::promise<bool> promise_;
  std::future<bool> future_;
  std::thread thread_;
};

}  // namespace libquarn
