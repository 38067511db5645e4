// The client side of a remote listing: asks the peer for the entries under a path of its tree.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libquarn/buffer.h"
#include "libquarn/connection.h"
#include "libquarn/context.h"

namespace libquarn {

// Takes the entries of one Dir_Entries stream as they arrive (they may be moved from); false ends
// the listing there, which leaves the dialogue broken off.
using Entries_Sink = std::function<bool(std::vector<Directory_Entry>& entries)>;
// A sink that appends every entry to `entries`.
Entries_Sink append_to(std::vector<Directory_Entry>& entries);

class List_Dir_Sender {
public:
  List_Dir_Sender(std::shared_ptr<Context> ctx, std::shared_ptr<Connection> conn, Buffer& buf);
  virtual ~List_Dir_Sender() = default;
  List_Dir_Sender(const List_Dir_Sender&) = delete;
  List_Dir_Sender& operator=(const List_Dir_Sender&) = delete;

  // path is relative to the peer's root (empty: the root). True with reason set when the peer
  // refused the listing; false when the dialogue broke (the entries read so far stay in entries).
  bool send(const std::u16string& path, const std::vector<std::u16string>& filters, bool recursive, bool follow_link,
            std::uint32_t& reason, std::vector<Directory_Entry>& entries);
  // The same without holding the listing: each stream's entries go to `sink` as they arrive, so
  // that no more than one stream (at most MAX_STREAM_LENGTH on the wire) is held at a time.
  bool send(const std::u16string& path, const std::vector<std::u16string>& filters, bool recursive, bool follow_link,
            std::uint32_t& reason, const Entries_Sink& sink);
  bool send_i(const std::u16string& path, const std::vector<std::u16string>& filters, bool recursive,
              bool follow_link, std::uint32_t& reason);
  bool handle_all_stream(const Entries_Sink& sink);

private:
  std::shared_ptr<Context> ctx_;
  std::shared_ptr<Connection> conn_;
  Buffer& buf_;
};

}  // namespace libquarn
