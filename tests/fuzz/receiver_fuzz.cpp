// The receiver's dialogue: the input is a peer's side of a sync session, carried to a real
// Receiver over the in-memory pipe, which applies it to a small root made afresh for every input.
// The root lies in a sentinel folder beside files and links it must never touch (and the root
// holds links that point out of it); any change there ends the run as a finding. The jail keeps
// everything else read-only.
//
// Input: one byte of session choices (role, the peer's OS, sync options, a restricted pull), then
// the peer's bytes.
#include <sys/resource.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "receiver_root.h"
#include "libquarn/buffer_connection.h"
#include "libquarn/buffer_endpoint.h"
#include "libquarn/context.h"
#include "libquarn/receiver.h"
#include "libquarn/rename_handler.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"

using namespace libquarn;

namespace {

namespace fs = std::filesystem;

// The peer's bytes, all written before the session starts; once they are read the peer is gone,
// as a closed socket would be (the pipe itself would wait for more).
class Peer_Endpoint : public Buffer_Endpoint {
public:
  explicit Peer_Endpoint(std::size_t size) : Buffer_Endpoint(static_cast<int>(size) + 16), left_(size) {}
  void fill(const std::uint8_t* data, std::size_t size) {
    if (size && Buffer_Endpoint::send_n(data, static_cast<int>(size)) != static_cast<int>(size))
      fuzz::finding("the peer's bytes do not fit the pipe");
  }
  int recv_n(void* data, int len) override {
    if (len < 1) return 0;
    if (static_cast<std::size_t>(len) > left_) {
      left_ = 0;
      orvik_os::set_last_error(ENDPOINT_CLOSED);
      return -1;
    }
    left_ -= static_cast<std::size_t>(len);
    return Buffer_Endpoint::recv_n(data, len);
  }

private:
  std::size_t left_;
};

// The receiver's answers: the peer does not read them, so they are dropped as they come.
class Answer_Endpoint : public Buffer_Endpoint {
public:
  Answer_Endpoint() : Buffer_Endpoint(64) {}
  int send_n(const void*, int len) override { return len < 0 ? -1 : len; }
};

std::string g_box;       // the sentinel folder
std::string g_root;      // the session root inside it
fuzz::Tree_Snapshot g_sentinel;

// The sentinel folder's own entries apart from the root (whose contents change by design).
fuzz::Tree_Snapshot sentinel_snapshot() {
  fuzz::Tree_Snapshot all = fuzz::snapshot_tree(g_box);
  fuzz::Tree_Snapshot out;
  for (auto& [path, what] : all) {
    if (path == "." ) continue;  // the box's own time moves with the root's reset
    if (path == "root") {
      // The root itself stays a real folder.
      out[path] = what.substr(0, what.find(' '));
      continue;
    }
    if (path.rfind("root/", 0) == 0) continue;
    out[path] = what;
  }
  return out;
}

void make_root() { fuzz::make_receiver_root(g_root); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const std::string work = fuzz::enter_jail(argc, argv, "receiver");
  fuzz::install_logger();
  // A file that a compressed stream would blow up stops growing at 4 MiB (the write fails).
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{4 << 20, 4 << 20};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  // A rename's keep-alive waits are not what is fuzzed here.
  Rename_Handler::set_keep_alive_ms_for_testing(10);

  g_box = work + "/box";
  g_root = g_box + "/root";
  fs::create_directories(g_box + "/outside/deep");
  fuzz::write_file(g_box + "/outside/secret.txt", "secret");
  fuzz::write_file(g_box + "/outside/deep/x.txt", "x");
  fuzz::write_file(g_box + "/beside.txt", "beside");
  (void)::setxattr((g_box + "/outside/secret.txt").c_str(), "user.ads.s1", "keep", 4, 0);
  make_root();
  g_sentinel = sentinel_snapshot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Choices c(data, size);
  const std::uint8_t flags = c.byte();
  const bool is_client = flags & 1;
  const bool windows_peer = flags & 2;

  make_root();
  auto ctx = std::make_shared<Context>(is_client ? Role::source : Role::target);
  ctx->set_peer_os(windows_peer ? OS_Type::windows : OS_Type::linux);
  ctx->set_peer_separator(windows_peer ? '\\' : '/');
  std::uint32_t options = 0;
  if (flags & 4) options |= static_cast<std::uint32_t>(Sync_Options::sync_newer_only);
  if (flags & 8) options |= static_cast<std::uint32_t>(Sync_Options::ignore_security_data);
  if (flags & 16) options |= static_cast<std::uint32_t>(Sync_Options::bcdigest);
  ctx->set_sync_options(options);
  ctx->set_time_tolerance(flags & 32 ? 1'000'000 : 0);
  ctx->set_compression_algorithms({static_cast<std::uint8_t>(Compression_Algorithm::zstd)});
  ctx->set_progress_callback([](const std::u16string&, std::uint64_t, std::uint64_t, bool) {});

  auto peer = std::make_shared<Peer_Endpoint>(size);
  auto answers = std::make_shared<Answer_Endpoint>();
  auto conn = std::make_shared<Buffer_Connection>(answers, peer);
  conn->connect("", 0, 0);
  peer->fill(data, size);
  {
    Receiver receiver(ctx, conn, orvik::utf8_to_utf16(g_root));
    if (is_client && (flags & 64)) receiver.set_pull_entries({{"a.txt", Gen_Type::update_file},
                                                            {"dir/b.bin", Gen_Type::update_file},
                                                            {"new.txt", Gen_Type::create_file},
                                                            {"dir/sub/", Gen_Type::create_dir}});
    (void)receiver.process(is_client);
  }
  conn->disconnect();

  const std::string diff = fuzz::tree_difference(g_sentinel, sentinel_snapshot());
  if (!diff.empty()) fuzz::finding("the receiver wrote outside its root: " + diff);
  return 0;
}
