// The sending half of one sync session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "libquarn/buffer.h"
#include "libquarn/connection.h"
#include "libquarn/content_pipeline.h"
#include "libquarn/context.h"
#include "libquarn/dir_sender.h"
#include "libquarn/file_sender.h"
#include "libquarn/generator.h"
#include "libquarn/literal_matcher.h"
#include "libquarn/message.h"
#include "libquarn/reparse_file_sender.h"
#include "libquarn/send_common.h"
#include "libquarn/symlink_sender.h"

namespace libquarn {

// How a dialogue about one item ended: done, the item failed (recorded in the Context; the
// session goes on), or the dialogue broke (the session is lost).
enum class Send_Outcome : int { done = 0, skipped = 1, broken = 2 };

class Sender {
public:
  // matcher may be empty: nothing is excluded. reads: how the items are found (see Reads); a sender
  // that serves a peer's pull or copies a tree it was handed reads beneath its root.
  Sender(std::shared_ptr<Context> ctx, std::shared_ptr<Connection> conn, const std::u16string& root,
         std::shared_ptr<Literal_Matcher> matcher = {}, Reads reads = Reads::by_path);
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Every entry of the generator. False when an entry's dialogue broke, or (with report_failures)
  // a fatal failure was met.
  bool send(const std::shared_ptr<IGenerator>& g, std::uint32_t options, std::uint64_t delta_min_size,
            bool report_failures, bool log_finish);
  // One entry; false means the connection can no longer be trusted.
  bool send_entry(const Gen_Info& info, std::uint32_t options, std::uint64_t delta_min_size, bool recv_sync_result);

  bool send_ping();
  // Paths are UTF-8, relative to the peer's root.
  bool send_remove(const std::string& path, bool recv_sync_result);
  // True while the dialogue is intact; a failure the peer reports is recorded as a target failure.
  bool send_rename(const std::string& from, const std::string& to, bool recursive, bool recv_sync_result);
  // The same, telling a failure that the peer reported (skipped) from a broken dialogue.
  Send_Outcome send_rename_ex(const std::string& from, const std::string& to, bool recursive,
                              bool recv_sync_result);

  // Has the content of the whole files among entries [offset, offset + count) stat'ed, read and
  // compressed ahead, in order, by worker threads while this thread sends; send_entry then sends
  // what they made, the very units it would have sent itself.
  void prefetch(const std::vector<Gen_Info>& entries, std::size_t offset, std::size_t count, std::uint32_t options,
                std::uint64_t delta_min_size);
  // Forgets whatever was made ahead and not sent.
  void drop_prefetched();

  bool exchange_failure_list(bool is_client);
  bool end();
  bool end_pull();

private:
  bool send_file(const Gen_Info& info, std::uint32_t options, std::uint64_t delta_min_size, bool recv_sync_result);

  std::shared_ptr<Context> ctx_;
  std::shared_ptr<Connection> conn_;
  std::u16string root_;
  std::shared_ptr<Literal_Matcher> matcher_;
  Reads reads_;
  Buffer buf_{8};
  msg::Rename rename_;
  msg::Remove remove_;
  std::shared_ptr<Dir_Sender> dir_sender_;
  std::shared_ptr<File_Sender> file_sender_;
  std::shared_ptr<Symlink_Sender> symlink_sender_;
  std::shared_ptr<Reparse_File_Sender> reparse_sender_;
  std::unique_ptr<Content_Pipeline> pipeline_;  // made on first use
};

// Test-only: called on the sending thread with each entry that send() is about to send (none:
// nothing).
void set_entry_hook_for_testing(std::function<void(const Gen_Info&)> hook);

}  // namespace libquarn
