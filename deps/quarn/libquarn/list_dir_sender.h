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
// Takes the items of one failure-list stream of a listing as they arrive (they may be moved from):
// what the peer could not read as it listed; false ends the listing there, as Entries_Sink's does.
using Unread_Sink = std::function<bool(std::vector<Failure_Item>& items)>;
// A sink that appends every item to `items`.
Unread_Sink append_to(std::vector<Failure_Item>& items);

class List_Dir_Sender {
public:
  List_Dir_Sender(std::shared_ptr<Context> ctx, std::shared_ptr<Connection> conn, Buffer& buf);
  virtual ~List_Dir_Sender() = default;
  List_Dir_Sender(const List_Dir_Sender&) = delete;
  List_Dir_Sender& operator=(const List_Dir_Sender&) = delete;

  // path is relative to the peer's root (empty: the root). True with reason set when the peer
  // refused the listing; false when the dialogue broke (the entries read so far stay in entries).
  // What the peer could not read as it listed (a folder it could not list, an item whose status it
  // could not read) goes to `unread` (when given), each named as the entries are (an empty name: the
  // path listed), with the peer's reason and code: what lies at or below it is unknown, not gone. It
  // comes after every entry. Without `unread`, a listing that was not whole is a refused one: reason
  // query_failure.
  bool send(const std::u16string& path, const std::vector<std::u16string>& filters, bool recursive, bool follow_link,
            std::uint32_t& reason, std::vector<Directory_Entry>& entries, std::vector<Failure_Item>* unread = nullptr);
  // The same without holding the listing: each stream's entries go to `sink`, and each stream's
  // unread items to `unread`, as they arrive, so that no more than one stream (at most
  // MAX_STREAM_LENGTH on the wire) is held at a time.
  bool send(const std::u16string& path, const std::vector<std::u16string>& filters, bool recursive, bool follow_link,
            std::uint32_t& reason, const Entries_Sink& sink, const Unread_Sink& unread = {});
  bool send_i(const std::u16string& path, const std::vector<std::u16string>& filters, bool recursive,
              bool follow_link, std::uint32_t& reason);
  // The Dir_Entries streams, and the failure-list streams that tell what the peer could not read
  // (`told` set where there was one), up to the end stream.
  bool handle_all_stream(const Entries_Sink& sink, const Unread_Sink& unread, bool& told);

private:
  std::shared_ptr<Context> ctx_;
  std::shared_ptr<Connection> conn_;
  Buffer& buf_;
};

}  // namespace libquarn
