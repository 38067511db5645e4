/*
 * Runs the source side of a sync over one connection. open() checks the local root, connects,
 * shakes hands and builds the sender, and the calls that talk to the peer rely on the context,
 * connection and message buffer it leaves behind. Entries are pushed through the sender or fetched
 * through a receiver; their failures gather in the context, and a batch ends by exchanging failure
 * lists with the peer. For a batch, false means that the call or the dialogue failed, while the
 * failures of single entries are read with failures(). Exceptions are logged and become failure
 * results.
 */
#include "libquarn/client_ex.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "libquarn/list_dir_sender.h"
#include "libquarn/network.h"
#include "libquarn/receiver.h"
#include "libquarn/send_common.h"
#include "libquarn/stream.h"
#include "orvik/file_info.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"
#include "orvik_os/files.h"

namespace libquarn {

namespace {
constexpr const char* COMPONENT = "deps/quarn/libquarn/client_ex";
constexpr std::uint16_t HANDSHAKE_VERSION = 3;

// Given when the call or the dialogue failed, so that nothing is known about the entry itself.
const Entry_Result NETWORK_FAILURE{Role::source, Failure_Code::network_error, 0};

Entry_Result to_result(const Failure_Item& f) { return Entry_Result{f.role, f.code, f.native}; }
}  // namespace

Client_Ex::Client_Ex(std::string host, std::uint16_t port, std::u16string local_root)
    : host_(std::move(host)), port_(port), local_root_(std::move(local_root)) {}

// The connection is shut down before the sender is released, and the sender goes before this
// object's own references to the context and connection it was built with.
Client_Ex::~Client_Ex() {
  disconnect();
  sender_.reset();
  ctx_.reset();
  std::lock_guard<std::mutex> lock(conn_mutex_);
  conn_.reset();
}

// The setters only store values. The proxy settings are read when open() makes the connection and
// the others when it shakes hands, so they have to be set before open().
void Client_Ex::set_no_compress_extensions(const std::string& list) { no_compress_ = list; }
void Client_Ex::set_proxy_user(const std::string& user) { options_.proxy_user = user; }
void Client_Ex::set_proxy_key(const std::string& key) { options_.proxy_key = key; }
void Client_Ex::set_proxy_auth_key(const std::string& key) { options_.proxy_auth_key = key; }
void Client_Ex::set_remote_root(const std::u16string& root) { remote_root_ = root; }

// The flags go to the peer in the handshake and are also passed to the sender with each entry. A
// change on an open session therefore reaches the sender, but no new handshake tells the peer.
void Client_Ex::set_ignore_security_data(bool v) noexcept {
  if (v)
    set_flag(sync_options_, Sync_Options::ignore_security_data);
  else
    clear_flag(sync_options_, Sync_Options::ignore_security_data);
}

void Client_Ex::set_sync_data_only(bool v) noexcept {
  if (v)
    set_flag(sync_options_, Sync_Options::sync_data_only);
  else
    clear_flag(sync_options_, Sync_Options::sync_data_only);
}

// Gives out a shared copy made under the lock, so the connection stays alive for the caller even
// if conn_ is replaced or reset in the meantime.
Connection_Ptr Client_Ex::connection() const {
  std::lock_guard<std::mutex> lock(conn_mutex_);
  return conn_;
}

// The lock is held only while the pointer is copied, not during the disconnect itself, so a slow
// disconnect does not block others that need conn_mutex_.
void Client_Ex::disconnect() noexcept {
  try {
    if (Connection_Ptr c = connection()) c->disconnect();
  } catch (...) {
    // A disconnect has nothing to report.
  }
}

// Fetch the sizes before the next sync or pull, because those begin by taking and discarding
// whatever has been noted so far.
std::vector<Sent_Size> Client_Ex::sent_sizes() {
  if (!ctx_) return {};
  return ctx_->take_sent_sizes();
}

// There is no context before open(), hence the fallback values here and below; the real ones come
// from the peer's handshake answer.
OS_Type Client_Ex::peer_os_type() const noexcept { return ctx_ ? ctx_->peer_os() : OS_Type::unknown; }
char Client_Ex::peer_separator() const noexcept { return ctx_ ? ctx_->peer_separator() : '\0'; }

bool Client_Ex::connect() {
  Connection_Ptr c = Connection_Factory(options_).make();
  {
    // Stored before connecting, so that disconnect() can already reach a connection that is still
    // being set up.
    std::lock_guard<std::mutex> lock(conn_mutex_);
    conn_ = c;
  }
  if (!c) {
    ORVIK_CHECK_FAILED(COMPONENT, " conn_.get() is NULL!");
    return false;
  }
  if (!c->connect(host_, port_, connect_timeout_)) {
    LOGE << "Failed to connect";
    return false;
  }
  return true;
}

// Sends this side's settings and stores in the context what the peer answers. ctx_ and conn_ must
// exist already. All the checks on the answer come before the first store, so a refused or
// malformed answer leaves the context untouched.
bool Client_Ex::handshake() {
  const auto offered = make_compression_algorithms();
  msg::Handshake hs(LOCAL_OS_TYPE, HANDSHAKE_VERSION, 0, 0, std::set<std::uint8_t>(offered.begin(), offered.end()),
                    options_.encryption_algo, time_tolerance_, sync_options_, orvik::utf16_to_utf8(remote_root_),
                    delta_min_size_, mode_, second_text_, compress_, no_compress_);
  if (!send_msg(*conn_, hs, buf_)) return false;
  msg::Header hdr;
  if (!recv_msg(*conn_, hdr, buf_)) return false;
  if (hdr.type != Message_Type::handshake_resp) {
    LOGE << "Receive invalid message type: " << msg_type_name(hdr.type);
    return false;
  }
  msg::Handshake_Response resp;
  if (!resp.parse(buf_)) return false;
  if (resp.result != 1) {
    LOGW << "Server reject to sync";
    return false;
  }
  // Remote paths are split with the peer's separator: only the two known ones are taken.
  if (resp.separator != '\\' && resp.separator != '/') {
    LOGE << "Invalid peer separator: " << unsigned(static_cast<unsigned char>(resp.separator));
    return false;
  }
  ctx_->set_sync_options(sync_options_);
  ctx_->set_delta_min_size(delta_min_size_);
  ctx_->set_peer_os(resp.os_type);
  ctx_->set_peer_separator(resp.separator);
  // Only algorithms named by both sides are kept: offering 1 and 2 to a peer that answers 2 and 3
  // leaves 2. Having none in common is no error, and the set is then empty.
  std::unordered_set<std::uint8_t> common;
  for (auto a : resp.compression_algorithms)
    if (offered.count(a)) common.insert(a);
  ctx_->set_compression_algorithms(std::move(common));
  return true;
}

bool Client_Ex::open(Progress_Callback progress) {
  try {
    return open_i(progress);
  } catch (const std::exception& e) {
    LOGE << "Exception catch: " << e.what();
  } catch (...) {
    LOGE << "Exception catch: unknown";
  }
  return false;
}

// The order matters: the context comes first because the handshake writes into it, and the sender
// last because it is built from the context and the connection. On a first open, sender_ is
// therefore set only once everything before it has succeeded, which is what sync and pull check.
bool Client_Ex::open_i(Progress_Callback& progress) {
  ctx_ = std::make_shared<Context>(Role::source);
  if (local_root_.empty()) {
    LOGE << "Failed to open \"\" must be directory";
    return false;
  }
  // Converted in place, so that the check below, the sender and later receivers all work with the
  // same form of the root.
  orvik::to_long_path(local_root_);
  const std::string root8 = orvik::utf16_to_utf8(local_root_);
  orvik_os::File_Status st;
  // A root that does not exist yet is accepted, but any other lookup error ends the open. Of the
  // things that do exist, only a regular file is refused.
  if (int err = orvik_os::lstat_path(root8, st); err != 0) {
    if (!orvik_os::is_not_found(orvik_os::LOCAL_OS, err)) {
      LOGE << "Failed to check " << orvik::quoted(root8) << ", err=" << orvik_os::error_text(err);
      return false;
    }
  } else if (orvik_os::is_regular_mode(st.mode)) {
    LOGE << "Failed to open " << orvik::quoted(root8) << " must be directory";
    return false;
  }
  if (!connect()) {
    LOGE << "Failed to connect";
    return false;
  }
  if (!handshake()) return false;
  ctx_->set_compress(compress_);
  ctx_->set_ignore_extensions(no_compress_);
  // The setting between batches: sync_i() and pull_i() turn it off while entries are transferred
  // and on again before they exchange failure lists.
  ctx_->set_immediate_result(true);
  ctx_->set_progress_callback(std::move(progress));
  ctx_->set_time_tolerance(time_tolerance_);
  auto sender = std::make_unique<Sender>(ctx_, conn_, local_root_);
  sender_ = std::move(sender);
  return true;
}

// A folder goes through the batch path as a range of one, and its outcome is read from the failure
// list. Other entries are sent with the immediate flag set, and their outcome is the context's
// current failure.
Entry_Result Client_Ex::sync(const Gen_Info& entry) {
  try {
    if (!ctx_ || !sender_) {
      ORVIK_CHECK_FAILED(COMPONENT, " sender_.get() is NULL!");
      return NETWORK_FAILURE;
    }
    if (entry.type == Gen_Type::create_dir) {
      // A folder's message asks for no answer of its own: the failure-list exchange after it tells
      // whether the peer made it (and the message no longer waits in the connection's send buffer).
      const std::vector<Gen_Info> one{entry};
      if (!sync_i(one, 0, 1)) {
        LOGE << "Failed to send entry";
        return NETWORK_FAILURE;
      }
      const auto& items = ctx_->failure_items();
      // An empty list means that the folder was made, and the default result says so. The list is
      // cleared afterwards, so that failures() does not report the same item again.
      const Entry_Result r = items.empty() ? Entry_Result{} : to_result(items.back());
      ctx_->clear_failures();
      return r;
    }
    // The current failure is read below as this entry's outcome, so one left by an earlier entry
    // has to go first.
    ctx_->clear_current_failure();
    ctx_->take_sent_sizes();
    // A file's content is read and compressed on a worker while this thread sends it.
    sender_->prefetch({entry}, 0, 1, sync_options_, delta_min_size_);
    const bool sent = sender_->send_entry(entry, sync_options_, delta_min_size_, true);
    sender_->drop_prefetched();
    if (sent) return to_result(ctx_->current_failure());
    LOGE << "Failed to send entry";
  } catch (const std::exception& e) {
    LOGE << "Exception catch: " << e.what();
  } catch (...) {
    LOGE << "Exception catch: unknown";
  }
  return NETWORK_FAILURE;
}

// Uses offset, count and the members of the calling method, and returns false from that method.
// Negative values are ruled out before the casts, and two non-negative 64-bit values add up to at
// most 2^64 - 2, so the unsigned sum cannot wrap. With 10 entries, offset 8 and count 2 pass,
// count 3 does not, and the empty range at offset 10 is accepted.
#define CLIENT_RANGE_CHECKS(size)                                                                              \
  do {                                                                                                         \
    if (offset < 0) {                                                                                          \
      ORVIK_CHECK_FAILED(COMPONENT, " offset < 0");                                                            \
      return false;                                                                                            \
    }                                                                                                          \
    if (count < 0 || std::uint64_t(offset) + std::uint64_t(count) > std::uint64_t(size)) {                     \
      ORVIK_CHECK_FAILED(COMPONENT, " offset + count(") << (offset + count) << ") > entries.size()(" << (size) \
                                                        << ")";                                                \
      return false;                                                                                            \
    }                                                                                                          \
    if (!ctx_) {                                                                                               \
      ORVIK_CHECK_FAILED(COMPONENT, " ctx_.get() is NULL!");                                                   \
      return false;                                                                                            \
    }                                                                                                          \
    if (!sender_) {                                                                                            \
      ORVIK_CHECK_FAILED(COMPONENT, " sender_.get() is NULL!");                                                \
      return false;                                                                                            \
    }                                                                                                          \
  } while (0)

bool Client_Ex::sync(const std::vector<Gen_Info>& entries, std::int64_t offset, std::int64_t count) {
  try {
    CLIENT_RANGE_CHECKS(entries.size());
    return sync_i(entries, offset, count);
  } catch (const std::exception& e) {
    LOGE << "Exception catch: " << e.what();
  } catch (...) {
    LOGE << "Exception catch: unknown";
  }
  return false;
}

// Sends the range in order, then exchanges failure lists once for all of it. The old failures and
// sizes are dropped at the start, so what the context holds afterwards belongs to this batch
// alone. The caller must have checked the range, as entries are indexed without a further test.
bool Client_Ex::sync_i(const std::vector<Gen_Info>& entries, std::int64_t offset, std::int64_t count) {
  ctx_->clear_failures();
  ctx_->take_sent_sizes();
  ctx_->set_immediate_result(false);
  // The range's whole files are read and compressed ahead, in order, while this thread sends.
  sender_->prefetch(entries, std::size_t(offset), std::size_t(count), sync_options_, delta_min_size_);
  for (std::int64_t i = offset; i < offset + count; ++i) {
    if (!sender_->send_entry(entries[std::size_t(i)], sync_options_, delta_min_size_, false)) {
      // The entries after this one will not be sent, so what was read ahead for them is given up.
      sender_->drop_prefetched();
      return false;
    }
  }
  sender_->drop_prefetched();
  ctx_->set_immediate_result(true);
  // This has to follow the last entry: with immediate results off, it is here that the peer's
  // failures for the range come back.
  return sender_->exchange_failure_list(true);
}

// Runs as a batch of one, then looks up the entry's own outcome in the failure list that the batch
// leaves.
Entry_Result Client_Ex::pull(const Gen_Info& entry) {
  try {
    std::vector<Gen_Info> one{entry};
    if (!pull(one, 0, 1)) {
      LOGE << "Failed to pull entry";
      return NETWORK_FAILURE;
    }
    // Other items of the exchange (entries the peer sent unasked) are not this entry's outcome.
    const std::string name = orvik::utf16_to_utf8(entry.entry.name);
    // The search runs from the end, so the newest item with this name decides. settle_pull() has
    // already put the asked spelling back into the items, which is why a plain comparison is
    // enough; no match means success.
    const auto& items = ctx_->failure_items();
    for (auto it = items.rbegin(); it != items.rend(); ++it)
      if (it->path == name) return to_result(*it);
    return Entry_Result{};
  } catch (const std::exception& e) {
    LOGE << "Exception catch: " << e.what();
  } catch (...) {
    LOGE << "Exception catch: unknown";
  }
  return NETWORK_FAILURE;
}

bool Client_Ex::pull(const std::vector<Gen_Info>& entries, std::int64_t offset, std::int64_t count) {
  try {
    CLIENT_RANGE_CHECKS(entries.size());
    return pull_i(entries, offset, count);
  } catch (const std::exception& e) {
    LOGE << "Exception catch: " << e.what();
  } catch (...) {
    LOGE << "Exception catch: unknown";
  }
  return false;
}

#undef CLIENT_RANGE_CHECKS

// Follows a fixed order on the connection: the pull message, the stream of wanted entries and its
// end mark, after which this side acts as the receiver until the peer is done. The failure lists
// are exchanged last and then settled against what was asked.
bool Client_Ex::pull_i(const std::vector<Gen_Info>& entries, std::int64_t offset, std::int64_t count) {
  ctx_->clear_failures();
  ctx_->take_sent_sizes();
  ctx_->set_immediate_result(false);
  msg::Message pull_entries(Message_Type::pull_entries);
  if (!send_msg(*conn_, pull_entries, buf_)) {
    ORVIK_CHECK_FAILED(COMPONENT, " send_msg(*conn_, pull_entries, buf_) != true");
    return false;
  }
  msg::Dir_Entries_Stream dir_entries;
  std::vector<Receiver::Asked_Entry> asked;
  for (std::int64_t i = offset; i < offset + count; ++i) {
    const Gen_Info& e = entries[std::size_t(i)];
    // Pings and invalid entries go neither into the request nor into the list of expected names,
    // and settle_pull() passes over them too, so they are not reported as missing.
    if (e.type == Gen_Type::ping) continue;
    if (e.type == Gen_Type::invalid) {
      LOGW << "skip unknown type";
      continue;
    }
    dir_entries.add_entry(e.entry);
    asked.push_back({orvik::utf16_to_utf8(e.entry.name), e.type});
  }
  if (!send_stream(*conn_, dir_entries, buf_)) {
    ORVIK_CHECK_FAILED(COMPONENT, " send_stream(*conn_, dir_entries, buf_) != true");
    return false;
  }
  if (!send_end_stream(*conn_, buf_)) {
    ORVIK_CHECK_FAILED(COMPONENT, " send_end_stream(*conn_, buf_) != true");
    return false;
  }
  // Only what was asked for is written; anything else the peer sends is refused as a failure.
  Receiver receiver(ctx_, conn_, local_root_);
  receiver.set_pull_entries(asked);
  if (!receiver.process(true)) {
    ORVIK_CHECK_FAILED(COMPONENT, " receiver.process(true) != true");
    return false;
  }
  ctx_->set_immediate_result(true);
  if (!sender_->exchange_failure_list(true)) return false;
  // Must come after the exchange: an entry that the peer reported as failed would otherwise look
  // as if it had simply not been sent, and its real reason would be joined by a made-up one.
  settle_pull(receiver, entries, offset, count);
  return true;
}

// Makes the failure list account for the files and folders that were asked for. If a, b and c are
// wanted, a arrives and b has a failure item, then only c gets a new item, a read_eof with
// ENODATA. Names are compared through pull_key(), since the peer may spell a path differently from
// the request.
void Client_Ex::settle_pull(const Receiver& receiver, const std::vector<Gen_Info>& entries, std::int64_t offset,
                            std::int64_t count) {
  const char sep = ctx_->peer_separator();
  std::unordered_map<std::string, std::string> asked;  // pull_key -> the name as asked
  for (std::int64_t i = offset; i < offset + count; ++i) {
    const Gen_Info& e = entries[std::size_t(i)];
    if (e.type == Gen_Type::ping || e.type == Gen_Type::invalid) continue;
    const std::string name = orvik::utf16_to_utf8(e.entry.name);
    // If two asked names share a key, emplace keeps the first, and failure items for that key get
    // the first one's spelling.
    asked.emplace(pull_key(name, sep), name);
  }
  // Edited as a copy; the context's list is replaced as a whole at the end.
  std::vector<Failure_Item> items = ctx_->failure_items();
  std::unordered_set<std::string> failed;
  for (auto& item : items) {
    const auto it = asked.find(pull_key(item.path, sep));
    // Items about paths that were not asked for stay in the list unchanged.
    if (it == asked.end()) continue;
    item.path = it->second;
    failed.insert(it->first);
  }
  // Links and reparse points are passed over by a peer towards this OS; files and folders come or fail.
  for (std::int64_t i = offset; i < offset + count; ++i) {
    const Gen_Info& e = entries[std::size_t(i)];
    if (e.type != Gen_Type::create_dir && e.type != Gen_Type::create_file && e.type != Gen_Type::update_file) continue;
    const std::string name = orvik::utf16_to_utf8(e.entry.name);
    // A failure item settles the entry even if something was received for it, so no second item is
    // added.
    if (failed.count(pull_key(name, sep))) continue;
    // A size is noted only if it differs from the listed one: listed with 100 bytes and received
    // with 120, the entry gets 120, which the caller can fetch with sent_sizes().
    if (receiver.received(name)) {
      // A file that changed on the peer since it was listed comes as it is now.
      if (const auto size = receiver.received_size(name); size && *size != e.entry.size)
        ctx_->note_sent_size(name, *size);
      continue;
    }
    LOGW << "The peer did not send " << orvik::quoted(name) << ", which was asked for";
    items.push_back(Failure_Item{Role::source, name, Failure_Code::read_eof, ENODATA});
  }
  ctx_->clear_failures();
  ctx_->append_failures(items);
}

// True means that the path must not be sent, and status then already holds its failed answer.
// False means that out holds the name to ask the peer about, and status is left alone.
bool Client_Ex::unasked_status(const std::string& path, std::string& out, Symlink_Status_Entry& status) const {
  if (send_detail::peer_name(path, ctx_->peer_separator(), out)) return false;
  LOGW << "Not asked about " << orvik::quoted(path) << ", the peer cannot hold the name";
  status = Symlink_Status_Entry{};
  status.failure_code = static_cast<std::uint32_t>(Failure_Code::query_failure);
  status.native_code = EILSEQ;
  return true;
}

// Answers are handed out in the order of the requests. Call this only when no earlier request is
// still owed its answer, or that older answer is the one returned.
bool Client_Ex::symlink_status(const std::vector<std::string>& paths, std::vector<Symlink_Status_Entry>& statuses) {
  return send_symlink_status(paths) && recv_symlink_status(statuses);
}

// Several requests may be sent before the first answer is fetched, each needing its own
// recv_symlink_status(). Until those are done, no other exchange may read from the connection,
// because the owed answers come first.
bool Client_Ex::send_symlink_status(const std::vector<std::string>& paths) {
  try {
    return send_symlink_status_i(paths);
  } catch (const std::exception& e) {
    LOGE << "Exception catch: " << e.what();
  } catch (...) {
    LOGE << "Exception catch: unknown";
  }
  return false;
}

bool Client_Ex::recv_symlink_status(std::vector<Symlink_Status_Entry>& statuses) {
  try {
    return recv_symlink_status_i(statuses);
  } catch (const std::exception& e) {
    LOGE << "Exception catch: " << e.what();
  } catch (...) {
    LOGE << "Exception catch: unknown";
  }
  return false;
}

bool Client_Ex::send_symlink_status_i(const std::vector<std::string>& paths) {
  if (!ctx_ || !conn_) {
    ORVIK_CHECK_FAILED(COMPONENT, " ctx_.get() is NULL!");
    return false;
  }
  ctx_->clear_current_failure();
  // Remembers how to rebuild a full result later: all has one slot per path, asked marks the slots
  // that the peer will fill, and the rest already hold their local failure.
  Owed_Status owed;
  owed.all.resize(paths.size());
  owed.asked.assign(paths.size(), false);
  msg::Batch_Symlink_Status request;
  request.paths.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::string name;
    if (unasked_status(paths[i], name, owed.all[i])) continue;
    request.paths.push_back(std::move(name));
    owed.asked[i] = true;
  }
  // An empty path list is still sent and answered. Nothing is sent only when paths were given and
  // the peer can hold none of their names.
  owed.sent = !request.paths.empty() || paths.empty();
  owed.count = request.paths.size();
  if (owed.sent) {
    if (!ask_status(request)) return false;
    // The peer starts on it now, while this side prepares the next one.
    if (!conn_->flush()) {
      ORVIK_CHECK_FAILED(COMPONENT, " conn_->flush() != true");
      return false;
    }
  }
  // Queued even if nothing was sent, so that the matching receive finds its local answers in turn.
  // A failed send returns earlier and leaves nothing in the queue.
  owed_status_.push_back(std::move(owed));
  return true;
}

bool Client_Ex::recv_symlink_status_i(std::vector<Symlink_Status_Entry>& statuses) {
  if (!ctx_ || !conn_ || owed_status_.empty()) {
    ORVIK_CHECK_FAILED(COMPONENT, " no symlink status request is waiting for its answer");
    return false;
  }
  Owed_Status owed = std::move(owed_status_.front());
  // Removed before the answer is read, so a request whose answer fails is not waited for again.
  owed_status_.pop_front();
  if (owed.sent) {
    msg::Batch_Symlink_Status_Resp resp;
    if (!take_status(resp)) return false;
    // One record per path asked, or the answers cannot be matched to the paths.
    if (resp.status.size() != owed.count) {
      ORVIK_CHECK_FAILED(COMPONENT, " resp.status.size() != paths.size()");
      return false;
    }
    // j moves only on asked paths. With three paths of which the middle one was not asked, the two
    // records go to slots 0 and 2, and slot 1 keeps its local failure.
    for (std::size_t i = 0, j = 0; i < owed.all.size(); ++i)
      if (owed.asked[i]) owed.all[i] = resp.status[j++];
  }
  // Written only here, so a failed call leaves the caller's vector as it was.
  statuses = std::move(owed.all);
  return true;
}

// The two halves of a status question: false (with its record) when the dialogue broke.
template <typename Request>
bool Client_Ex::ask_status(Request& request) {
  if (!send_msg(*conn_, request, buf_)) {
    ORVIK_CHECK_FAILED(COMPONENT, " send_msg(*conn_, symlink_status, buf_) != true");
    return false;
  }
  return true;
}

template <typename Response>
bool Client_Ex::take_status(Response& resp) {
  // recv_msg() leaves the message in buf_ and parse() reads it from there, so nothing else may use
  // the buffer between the two calls.
  msg::Header hdr;
  if (!recv_msg(*conn_, hdr, buf_)) {
    ORVIK_CHECK_FAILED(COMPONENT, " recv_msg(*conn_, hdr, buf_) != true");
    return false;
  }
  if (!resp.parse(buf_)) {
    ORVIK_CHECK_FAILED(COMPONENT, " resp.parse(buf_) != true");
    return false;
  }
  return true;
}

bool Client_Ex::symlink_status(const std::string& path, Symlink_Status_Entry& status) {
  try {
    return symlink_status_one(path, status);
  } catch (const std::exception& e) {
    LOGE << "Exception catch: " << e.what();
  } catch (...) {
    LOGE << "Exception catch: unknown";
  }
  return false;
}

// Asks and waits in one step without using the queue. It must not run while batch answers are
// owed, because the next message from the peer would then be one of those.
bool Client_Ex::symlink_status_one(const std::string& path, Symlink_Status_Entry& status) {
  if (!ctx_ || !conn_) {
    ORVIK_CHECK_FAILED(COMPONENT, " ctx_.get() is NULL!");
    return false;
  }
  ctx_->clear_current_failure();
  msg::Symlink_Status request;
  // Counts as success: the dialogue is intact, and status says why there is no answer for this
  // path.
  if (unasked_status(path, request.path, status)) return true;
  msg::Symlink_Status_Response resp;
  if (!ask_status(request) || !take_status(resp)) return false;
  status = resp.entry;
  return true;
}

bool Client_Ex::list_dir(const std::u16string& path, bool recursive, bool follow_link, std::uint32_t& reason,
                         std::vector<Directory_Entry>& entries, std::vector<Failure_Item>* unread) {
  // Both vectors start empty and are filled through sinks that append, so after a false return
  // they may still hold what came before the failure.
  entries.clear();
  if (!unread) return list_dir(path, recursive, follow_link, reason, append_to(entries));
  unread->clear();
  return list_dir(path, recursive, follow_link, reason, append_to(entries), append_to(*unread));
}

bool Client_Ex::list_dir(const std::u16string& path, bool recursive, bool follow_link, std::uint32_t& reason,
                         const Entries_Sink& sink, const Unread_Sink& unread) {
  try {
    if (!ctx_ || !conn_) {
      ORVIK_CHECK_FAILED(COMPONENT, " ctx_.get() is NULL!");
      return false;
    }
    // The sender borrows this object's message buffer, so no other exchange may be under way
    // during the listing.
    List_Dir_Sender lds(ctx_, conn_, buf_);
    return lds.send(path, {}, recursive, follow_link, reason, sink, unread);
  } catch (const std::exception& e) {
    LOGE << "Exception catch: " << e.what();
  } catch (...) {
    LOGE << "Exception catch: unknown";
  }
  return false;
}

// Hands over the collected failures and empties the list, so a second call gives nothing new. The
// list is emptied even when copying it throws.
std::vector<Failure_Item> Client_Ex::failures() {
  std::vector<Failure_Item> out;
  if (!ctx_) return out;
  try {
    out = ctx_->failure_items();
  } catch (...) {
    LOGE << "Exception catch: unknown";
  }
  ctx_->clear_failures();
  return out;
}

}  // namespace libquarn
