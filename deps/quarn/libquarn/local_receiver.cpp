#include "libquarn/local_receiver.h"

#include <optional>

#include "libquarn/buffer_connection.h"
#include "libquarn/buffer_endpoint.h"
#include "libquarn/context.h"
#include "libquarn/generator.h"
#include "libquarn/kept_links.h"
#include "libquarn/receiver.h"
#include "libquarn/recursive_rename.h"
#include "libquarn/sender.h"
#include "libquarn/test_hook.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"
#include "orvik_os/thread_hook.h"

namespace libquarn {

namespace {
constexpr const char* RECEIVER_COMPONENT = "deps/quarn/libquarn/local_receiver";
constexpr const char* SYNC_COMPONENT = "deps/quarn/libquarn/local_sync";

Test_Hook<> copying;

void setup(Context& ctx) {
  ctx.set_progress_callback([](const std::u16string&, std::uint64_t, std::uint64_t, bool) {});
  // Both ends are this machine: every backup stream travels, and names are split at '/' only.
  ctx.set_peer_os(OS_Type::windows);
  ctx.set_peer_separator(LOCAL_SEPARATOR);
  ctx.set_compression_algorithms({static_cast<std::uint8_t>(Compression_Algorithm::zstd)});
}
}  // namespace

void set_copying_hook_for_testing(std::function<void()> hook) { copying.set(std::move(hook)); }

Local_Receiver::Local_Receiver(std::u16string root, Connection_Ptr conn)
    : root_(std::move(root)), conn_(std::move(conn)), future_(promise_.get_future()) {}

Local_Receiver::Local_Receiver(std::u16string root, Connection_Ptr conn, file_access::Unique_Fd root_fd,
                               std::shared_ptr<Kept_Modes> kept, bool covered)
    : root_(std::move(root)),
      root_fd_(std::move(root_fd)),
      kept_(std::move(kept)),
      covered_(covered),
      conn_(std::move(conn)),
      future_(promise_.get_future()) {}

Local_Receiver::~Local_Receiver() {
  if (conn_) conn_->disconnect();
  if (thread_.joinable()) thread_.join();
}

bool Local_Receiver::start() {
  thread_ = std::thread([this] {
    orvik_os::on_thread_start();
    run();
  });
  return true;
}

void Local_Receiver::run() {
  bool r = false;
  try {
    r = run_i();
  } catch (const std::exception& e) {
    LOGE << "Exception catch, e=" << e.what();
    r = false;
  }
  // A receiver that stopped early (a full disk, a broken dialogue) closes the pipe, so the sender
  // fails at once instead of waiting for a reader that is gone.
  if (!r && conn_) conn_->disconnect();
  promise_.set_value(r);
}

bool Local_Receiver::run_i() {
  if (!conn_) {
    ORVIK_CHECK_FAILED(RECEIVER_COMPONENT, " conn_.get() is NULL!");
    return false;
  }
  auto ctx = std::make_shared<Context>(Role::target);
  setup(*ctx);
  ctx->set_kept_modes(kept_);
  // A copy is whole or nothing: once one file does not fit, the rest need not be written.
  ctx->set_full_disk_ends_session(true);
  // A root given open is held on this thread, on its mount: nothing is made, written or entered
  // through a mount point beneath it, whenever it became one. The receiver's own scope of the same
  // root shares it.
  std::optional<file_access::Held_Root> held;
  if (root_fd_.valid()) held.emplace(orvik::utf16_to_utf8(root_), std::move(root_fd_), true);
  const file_access::Writers_Items_Covered covered(covered_);
  Receiver receiver(ctx, conn_, root_);
  return receiver.process(false);
}

namespace {

// One session over the in-memory pipe: the sender reads beneath src (walked by g), the receiver
// writes beneath dst (held by dst_fd when one is given), keeping what `kept` and `links` keep; with
// `covered`, dst's record in the journal covers its writers' items.
bool run_local_sync(const std::u16string& src, const std::shared_ptr<Generator>& g, const std::u16string& dst,
                    file_access::Unique_Fd dst_fd, Reads reads, std::shared_ptr<Kept_Modes> kept = nullptr,
                    Kept_Links* links = nullptr, bool covered = false) {
  auto ctx = std::make_shared<Context>(Role::source);
  setup(*ctx);
  ctx->set_progress_callback([](const std::u16string&, std::uint64_t, std::uint64_t, bool) { copying(); });
  auto a = std::make_shared<Buffer_Endpoint>(Buffer_Endpoint::DEFAULT_SIZE);
  auto b = std::make_shared<Buffer_Endpoint>(Buffer_Endpoint::DEFAULT_SIZE);
  auto src_conn = std::make_shared<Buffer_Connection>(a, b);
  auto dst_conn = std::make_shared<Buffer_Connection>(b, a);
  if (!src_conn->connect("", 0, 0)) {
    ORVIK_CHECK_FAILED(SYNC_COMPONENT, " src_conn->connect(\"\", 0, 0) != true");
    return false;
  }
  if (!dst_conn->connect("", 0, 0)) {
    ORVIK_CHECK_FAILED(SYNC_COMPONENT, " dst_conn->connect(\"\", 0, 0) != true");
    return false;
  }

  // Destroyed in reverse order: the receiver (disconnect, join) first.
  // What the walk listed is read beneath the source folder: a folder in it swapped for a link since
  // leads no read out of it.
  auto sender = std::make_unique<Sender>(ctx, src_conn, src, nullptr, reads);
  auto receiver = std::make_unique<Local_Receiver>(dst, dst_conn, std::move(dst_fd), kept, covered);
  if (!receiver->start()) {
    ORVIK_CHECK_FAILED(SYNC_COMPONENT, " receiver.start() != true");
    return false;
  }
  auto broke = [&](const char* text) {
    ORVIK_CHECK_FAILED(SYNC_COMPONENT, text);
    src_conn->disconnect();
    dst_conn->disconnect();
    return false;
  };
  if (!sender->send(links ? links->walk(g) : g, to_u32(Sync_Options::none), 0, false, true))
    return broke(" sender.send(g, Sync_Options::none, 0, false, true) != true");
  if (links && links->held_back()) {
    // Once the receiving side answers a ping, every copy sent is in place: the further names of its
    // file are made from it, and those that cannot be are sent as any file.
    if (!sender->send_ping()) return broke(" sender.send_ping() != true");
    auto again = std::make_shared<Store_Generator>(nullptr, src);
    again->add(links->make(*kept));
    if (!sender->send(again, to_u32(Sync_Options::none), 0, false, true))
      return broke(" sender.send(again, Sync_Options::none, 0, false, true) != true");
  }
  if (!sender->exchange_failure_list(true)) return broke(" sender.exchange_failure_list(true) != true");
  if (!sender->end()) return broke(" sender.end() != true");

  for (const auto& f : ctx->failure_items())
    LOGW << "Role: " << f.role << ", path: " << orvik::quoted(f.path) << ", reason: " << f.code
         << ", native_code: " << f.native;
  src_conn->disconnect();
  dst_conn->disconnect();
  // The receiver has answered the end message; its thread is done or about to be.
  const bool received = receiver->result().get();
  LOGI << "Local_Receiver, return: " << (received ? 1 : 0);
  receiver.reset();
  if (!ctx->failure_items().empty()) {
    LOGE << "Failed to local sync, have failure items";
    return false;
  }
  // What the walk could not read was not copied: the copy is not whole.
  for (const auto& f : g->failures()) {
    LOGE << "Failed to local sync, could not read " << orvik::quoted(orvik::utf16_to_utf8(f.name))
         << ", err=" << orvik_os::error_text(f.error);
    return false;
  }
  return true;
}

}  // namespace

bool local_sync(const std::u16string& src, const std::u16string& dst, const std::u16string& root) {
  if (!make_folder(dst, root)) return false;
  return run_local_sync(src, std::make_shared<Generator>(src, true), dst, {}, Reads::beneath_root);
}

bool local_sync(Held_Source source, file_access::Unique_Fd destination, bool recorded) {
  namespace fa = file_access;
  // Both sides are named by their descriptors' own paths, which only ever lead to the very folders
  // held; every read and write resolves beneath the descriptors themselves.
  const std::string src_name = fa::descriptor_path(source.folder.get());
  const std::u16string src = orvik::utf8_to_utf16(src_name);
  const std::u16string dst = orvik::utf8_to_utf16(fa::descriptor_path(destination.get()));
  fa::Unique_Fd walked(fa::duplicate_fd(source.folder.get()));
  fa::Unique_Fd held_src(fa::duplicate_fd(source.folder.get()));
  fa::Unique_Fd held_dst(fa::duplicate_fd(destination.get()));
  auto kept = std::make_shared<Kept_Modes>(fa::Unique_Fd(fa::duplicate_fd(source.folder.get())));
  std::optional<Kept_Links> links;
  if (!source.linked.empty())
    links.emplace(fa::Unique_Fd(fa::duplicate_fd(source.folder.get())),
                  fa::Unique_Fd(fa::duplicate_fd(destination.get())), source.linked);
  if (!walked.valid() || !held_src.valid() || !held_dst.valid()) {
    LOGE << "Failed to local sync, err=" << orvik_os::error_text(errno);
    return false;
  }
  // Nothing is read through a mount point in the source, whenever it became one.
  fa::Held_Root held(src_name, std::move(held_src), true);
  auto g = std::make_shared<Generator>(src, std::move(walked), orvik::utf8_to_utf16(source.item), true);
  // The copy stands in for a rename: its folders take their source's bits once it is whole.
  return run_local_sync(src, g, dst, std::move(held_dst), Reads::on_roots_mount, kept, links ? &*links : nullptr,
                        recorded) &&
         kept->give_folders(destination.get());
}

}  // namespace libquarn
