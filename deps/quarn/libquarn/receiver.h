// The receiving half of a sync session: reads the peer's messages and applies them beneath the root.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "libquarn/buffer.h"
#include "libquarn/connection.h"
#include "libquarn/context.h"
#include "libquarn/message.h"

namespace libquarn {

// The one spelling by which the paths of a pull are matched: the names of `path`, split at the
// peer's separator and at '/' (which separates on this side too), joined by '/'.
std::string pull_key(const std::string& path, char peer_separator);

class Receiver {
public:
  Receiver(Context_Ptr ctx, Connection_Ptr conn, const std::u16string& root);
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Runs the message loop: as client (a pull) until end_pull, as server until the end message.
  // True when the session ended in order.
  bool process(bool is_client);

  // One entry a pull asks for: its relative path as sent in the pull, and its kind.
  struct Asked_Entry {
    std::string path;
    Gen_Type type = Gen_Type::invalid;
  };
  // Client role: the entries that were asked for. An entry the peer sends is taken only when its
  // path and its kind match one of them; any other is refused as a failure of its own. Without a
  // list every entry is taken.
  void set_pull_entries(const std::vector<Asked_Entry>& entries);
  // Client role, after process: whether the peer sent the asked entry `path` (whatever became of it).
  bool received(const std::string& path) const;
  // The same for a file: the size the peer sent it at; none when it sent no such file.
  std::optional<std::uint64_t> received_size(const std::string& path) const;

private:
  bool process_i(bool is_client);
  bool do_inc_check();
  bool do_remove();
  bool do_symlink_status();
  bool do_batch_symlink_status();
  bool do_failure_list(bool is_client);
  bool do_end();

  msg::Symlink_Status_Entry status_of(const std::string& path);
  // Whether `path` was asked for as the kind that `type` messages bring; marks it received (a file at
  // `size`).
  bool is_asked(const std::string& path, Message_Type type, std::uint64_t size = 0);

  Context_Ptr ctx_;
  Connection_Ptr conn_;
  std::u16string root_;
  Buffer buf_{8};
  msg::Remove remove_;
  bool restrict_pull_ = false;
  struct Asked {
    Message_Type type;  // the message that brings the entry
    bool received = false;
    std::uint64_t size = 0;  // of a file received
  };
  // Asked entries by pull_key.
  std::unordered_map<std::string, Asked> asked_;
};

}  // namespace libquarn
