// The client side of one sync session with a peer sync service: connection chain, handshake, push
// and pull of entries, remote status and listing, and the failures of both sides.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libquarn/buffer.h"
#include "libquarn/connection.h"
#include "libquarn/connection_factory.h"
#include "libquarn/context.h"
#include "libquarn/list_dir_sender.h"
#include "libquarn/message.h"
#include "libquarn/sender.h"
#include "libquarn/types.h"

namespace libquarn {

// The outcome of one synced or pulled entry. A failure of the session itself is {source,
// network_error, 0}.
struct Entry_Result {
  Role role = Role::source;
  Failure_Code code = Failure_Code::no_failure;
  std::uint64_t native = 0;

  friend bool operator==(const Entry_Result&, const Entry_Result&) = default;
};

using Symlink_Status_Entry = msg::Symlink_Status_Entry;
class Receiver;

// One session; every call but disconnect runs on the thread that owns the session. Nothing throws.
class Client_Ex {
public:
  // host: a numeric address (UTF-8). Nothing is opened.
  Client_Ex(std::string host, std::uint16_t port, std::u16string local_root);
  ~Client_Ex();
  Client_Ex(const Client_Ex&) = delete;
  Client_Ex& operator=(const Client_Ex&) = delete;

  // Settings take effect at the next open.
  void set_time_tolerance(std::uint32_t ns) noexcept { time_tolerance_ = ns; }
  void set_compress(bool v) noexcept { compress_ = v; }
  void set_no_compress_extensions(const std::string& list);
  void set_bcdigest_min_size(std::uint64_t n) noexcept { delta_min_size_ = n; }
  void set_mode(std::uint64_t mode) noexcept { mode_ = mode; }
  void set_ignore_security_data(bool v) noexcept;
  void set_sync_data_only(bool v) noexcept;
  void set_socket_timeout(int seconds) noexcept { options_.socket_timeout = seconds; }
  void set_proxy_user(const std::string& user);
  void set_instance_id(std::uint64_t id) noexcept { options_.instance_id = id; }
  void set_proxy_key(const std::string& key);
  // Access key of the relay's channel request (a setting; never logged).
  void set_proxy_auth_key(const std::string& key);
  // Connection options beyond the setters above (encryption, rate limits).
  Connection_Options& connection_options() noexcept { return options_; }
  // Remote root sent in the handshake (empty by default: the peer's own root).
  void set_remote_root(const std::u16string& root);
  // Test-only: the connect time-out in seconds (5 by default).
  void set_connect_timeout(int seconds) noexcept { connect_timeout_ = seconds; }

  // Connects, performs the handshake and prepares the session. An empty callback selects the
  // built-in progress logging.
  bool open(Progress_Callback progress = {});

  // One entry, answered at once: a folder by the failure-list exchange that follows it.
  Entry_Result sync(const Gen_Info& entry);
  // Entries [offset, offset + count), then the failure-list exchange; read the failures with failures().
  bool sync(const std::vector<Gen_Info>& entries, std::int64_t offset, std::int64_t count);
  bool sync_range(const std::vector<Gen_Info>& entries, std::int64_t offset, std::int64_t count) {
    return sync(entries, offset, count);
  }

  // Has the peer send one entry: that entry's own outcome (its last failure, or all zero).
  Entry_Result pull(const Gen_Info& entry);
  // The failures of the range name its entries as they were asked for. A file or folder asked for
  // that the peer neither sent nor reported failed is a failure of its own (read_eof, ENODATA).
  bool pull(const std::vector<Gen_Info>& entries, std::int64_t offset, std::int64_t count);
  bool pull_range(const std::vector<Gen_Info>& entries, std::int64_t offset, std::int64_t count) {
    return pull(entries, offset, count);
  }

  // Status of the peer's items named by local relative paths (UTF-8, '/' between names; a '\\' is
  // part of a name), one record per path in order. A path that the peer cannot hold (a '\\' for a
  // Windows peer) is not asked about: its record is a query failure, as for an unreadable item.
  bool symlink_status(const std::vector<std::string>& paths, std::vector<Symlink_Status_Entry>& statuses);
  bool symlink_status(const std::string& path, Symlink_Status_Entry& status);
  // The same question in two halves, so that several can wait for their answers at once: the
  // request goes out at once; the peer answers in the order asked, and each receive takes the
  // answer to the oldest request not yet answered. Nothing else may use the session while answers
  // are owed.
  bool send_symlink_status(const std::vector<std::string>& paths);
  bool recv_symlink_status(std::vector<Symlink_Status_Entry>& statuses);
  std::size_t symlink_status_owed() const noexcept { return owed_status_.size(); }

  // Listing of a path relative to the peer's root; reason is 0 when the peer listed it. What the
  // peer could not read goes to `unread` (List_Dir_Sender::send).
  bool list_dir(const std::u16string& path, bool recursive, bool follow_link, std::uint32_t& reason,
                std::vector<Directory_Entry>& entries, std::vector<Failure_Item>* unread = nullptr);
  // The same, handing the entries to `sink` and what the peer could not read to `unread` as they
  // arrive instead of holding them all.
  bool list_dir(const std::u16string& path, bool recursive, bool follow_link, std::uint32_t& reason,
                const Entries_Sink& sink, const Unread_Sink& unread = {});

  // The collected failures of both sides; the list is emptied.
  std::vector<Failure_Item> failures();
  // The files of the last sync or pull call that went at another size than their entries gave (they
  // grew or were cut after they were listed: a file goes as it is when it is sent), each with the
  // size that went.
  std::vector<Sent_Size> sent_sizes();
  OS_Type peer_os_type() const noexcept;
  // The separator of the peer's paths; 0 before a handshake.
  char peer_separator() const noexcept;

  // Breaks the session off; may be called from another thread (the running call then fails).
  void disconnect() noexcept;

private:
  bool open_i(Progress_Callback& progress);
  bool connect();
  bool handshake();
  bool range_checks(const char* op, std::size_t size, std::int64_t offset, std::int64_t count);
  bool sync_i(const std::vector<Gen_Info>& entries, std::int64_t offset, std::int64_t count);
  bool pull_i(const std::vector<Gen_Info>& entries, std::int64_t offset, std::int64_t count);
  void settle_pull(const Receiver& receiver, const std::vector<Gen_Info>& entries, std::int64_t offset,
                   std::int64_t count);
  bool send_symlink_status_i(const std::vector<std::string>& paths);
  bool recv_symlink_status_i(std::vector<Symlink_Status_Entry>& statuses);
  bool symlink_status_one(const std::string& path, Symlink_Status_Entry& status);
  template <typename Request>
  bool ask_status(Request& request);
  template <typename Response>
  bool take_status(Response& resp);
  // The record of a path the peer cannot hold; false when the peer can (out is then its name).
  bool unasked_status(const std::string& path, std::string& out, Symlink_Status_Entry& status) const;
  Connection_Ptr connection() const;

  std::string host_;
  std::uint16_t port_;
  std::u16string local_root_;
  std::u16string remote_root_;
  std::uint32_t sync_options_ = static_cast<std::uint32_t>(Sync_Options::bcdigest);
  std::uint64_t delta_min_size_ = 0;
  std::uint64_t mode_ = ~std::uint64_t(0);
  std::string second_text_;
  bool compress_ = false;
  std::string no_compress_;
  Connection_Options options_;
  int connect_timeout_ = 5;
  std::uint32_t time_tolerance_ = 0;

  // Guards only the pointer, so that disconnect from another thread never sees it replaced.
  mutable std::mutex conn_mutex_;
  Connection_Ptr conn_;
  Context_Ptr ctx_;
  Buffer buf_{8};
  std::unique_ptr<Sender> sender_;
  // A batch status question not yet answered: the records of the paths not asked about, and how
  // many were asked (none may have been: then nothing was sent).
  struct Owed_Status {
    std::vector<Symlink_Status_Entry> all;
    std::vector<bool> asked;
    std::size_t count = 0;
    bool sent = false;
  };
  std::deque<Owed_Status> owed_status_;
};

}  // namespace libquarn
