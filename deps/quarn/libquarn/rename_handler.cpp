/*
 * Carries out a peer's rename request and reports its outcome over the connection. Both paths are
 * resolved beneath the session root first; a plain rename then runs on the calling thread, a
 * recursive one on a worker while the calling thread sends empty streams to keep the connection
 * busy. The worker shares no member with the handler: it gets copies and its own root descriptor,
 * and answers through a promise, so only the calling thread touches the connection, buffer and
 * Context.
 */
#include "libquarn/rename_handler.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>

#include "libquarn/confined_fs.h"
#include "libquarn/file_handler.h"
#include "libquarn/network.h"
#include "libquarn/recursive_rename.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/thread_hook.h"

namespace libquarn {

namespace {
constexpr const char* COMPONENT = "deps/quarn/libquarn/rename_handler";
std::atomic<int> g_keep_alive_ms{1000};

std::string qp(const std::u16string& p) { return orvik::quoted(orvik::utf16_to_utf8(p)); }
}  // namespace

void Rename_Handler::set_keep_alive_ms_for_testing(int ms) noexcept { g_keep_alive_ms = ms > 0 ? ms : 1000; }

Rename_Handler::Rename_Handler(Context_Ptr ctx, Connection_Ptr conn, std::u16string root, Buffer& buf)
    : ctx_(std::move(ctx)), conn_(std::move(conn)), root_(std::move(root)), buf_(buf) {}

Rename_Handler::~Rename_Handler() { join_worker(); }

void Rename_Handler::join_worker() {
  if (worker_.joinable()) worker_.join();
}

// A std::exception becomes a false result here, since one leaving the thread's function would
// terminate the process.
void Rename_Handler::rename_task(std::u16string from, std::u16string to, std::u16string root,
                                 file_access::Unique_Fd root_fd, std::promise<bool> result) {
  bool r = false;
  try {
    // Every step beneath the root the session holds, never its path again.
    std::optional<file_access::Held_Root> held;
    if (root_fd.valid())
      held.emplace(orvik::utf16_to_utf8(root), std::move(root_fd));
    else
      held.emplace(orvik::utf16_to_utf8(root));
    r = recursive_rename(from, to, root);
  } catch (const std::exception& e) {
    LOGE << "Exception catch: " << e.what();
    r = false;
  }
  result.set_value(r);
}

// Gives false only when sending fails; a refused or failed rename is recorded, reported to the
// peer where a reply is due, and still gives true.
bool Rename_Handler::handle(const msg::Rename& rename) {
  std::u16string from, to;
  const bool allowed = resolve_peer_path(root_, rename.from, from, ctx_->peer_separator()) &&
                       resolve_peer_path(root_, rename.to, to, ctx_->peer_separator());
  Failure_Item own;  // this rename's outcome, whatever earlier items left in the Context
  if (!allowed) {
    ctx_->add_failure(rename.from, Failure_Code::rename_failure, EXDEV);
    own = Failure_Item{ctx_->role(), rename.from, Failure_Code::rename_failure, EXDEV};
  } else if (rename.recursive) {
    // Assigning to a std::thread that is still joinable terminates the process, so an earlier
    // worker is joined first.
    join_worker();
    std::promise<bool> promise;
    std::future<bool> result = promise.get_future();
    file_access::Unique_Fd root_fd(file_access::duplicate_held_root(orvik::utf16_to_utf8(root_)));
    worker_ = std::thread([from, to, root = root_, root_fd = std::move(root_fd),
                           promise = std::move(promise)]() mutable {
      orvik_os::on_thread_start();
      rename_task(from, to, root, std::move(root_fd), std::move(promise));
    });
    // The wait ends as soon as the promise is set, so the interval never delays the reply: at 1000
    // ms, a move of 3.5 seconds sends three empty streams.
    while (result.wait_for(std::chrono::milliseconds(g_keep_alive_ms.load())) != std::future_status::ready) {
      msg::Stream none_stream;
      if (!send_stream(*conn_, none_stream, buf_)) {
        ORVIK_CHECK_FAILED(COMPONENT, " send_stream(*conn_, none_stream, buf_) != true");
        return false;  // the destructor waits for the worker
      }
    }
    join_worker();
    file_access::forget_all();  // the worker moved folders of the tree
    if (!result.get()) {
      // The worker hands back only a bool, so the native error is recorded as 0.
      ctx_->add_failure(rename.from, Failure_Code::rename_failure, 0);
      own = Failure_Item{ctx_->role(), rename.from, Failure_Code::rename_failure, 0};
      LOGE << "Failed to rename " << qp(from) << " to " << qp(to);
    }
  } else {
    std::error_code ec;
    if (!confined::rename(root_, from, to, ec)) {
      ctx_->add_failure(rename.from, Failure_Code::rename_failure, static_cast<std::uint64_t>(ec.value()));
      own = Failure_Item{ctx_->role(), rename.from, Failure_Code::rename_failure,
                         static_cast<std::uint64_t>(ec.value())};
      LOGE << "Failed to rename " << qp(from) << " to " << qp(to) << ", err=" << ec.value() << ", " << ec.message();
    }
  }
  // A recursive rename is answered even when its paths were refused, with a result and then an end
  // stream; a plain one gets a result only on request, and no end stream.
  if (rename.recursive || rename.header().recv_sync_result == 1) {
    msg::Sync_Result_Stream sync_result(own.code, own.native);
    if (!send_stream(*conn_, sync_result, buf_)) {
      ORVIK_CHECK_FAILED(COMPONENT, " send_stream(*conn_, sync_result, buf_) != true");
      return false;
    }
  }
  if (rename.recursive && !send_end_stream(*conn_, buf_)) {
    ORVIK_CHECK_FAILED(COMPONENT, " send_end_stream(*conn_, buf_) != true");
    return false;
  }
  return true;
}

}  // namespace libquarn
