// Pull: lists a folder (or one file) of the cloud desktop into the instance's database and fetches
// the rows that are not already equal locally.
#pragma once

#include <optional>

#include "own_folders.h"
#include "transfer.h"

class Reverse_Transfer : public Transfer {
public:
  using Transfer::Transfer;
  ~Reverse_Transfer() override;

protected:
  bool run_i() override;
  bool tune_src_path();
  bool check_src_path();
  bool generate_flist();

private:
  // The row of one listed entry: a name that does not stay beneath the folder (or leads out of it
  // through a link) becomes a failed row as the peer wrote it, never a local path or a status query;
  // one that the program's own folders hold is a failed row as well.
  File_Record listed_row(libquarn::Directory_Entry entry, const std::u16string& root, char peer_separator,
                         char remote_separator, Own_Folders& own) const;
  // What the peer told it could not read as it listed (named as its entries): the stored rows at or
  // below each such item fail with the peer's reason (or a failed row of its own stands for an item
  // not listed at all); `folder_unread` is set where it is the folder listed itself. False where a
  // row cannot be written.
  bool fail_unread(const std::vector<libquarn::Failure_Item>& unread, const std::u16string& root, char peer_separator,
                   std::optional<libquarn::Failure_Item>& folder_unread);
  // The run's error where the peer could not list the folder, or the file, at all (`reason`, and the
  // peer's code where it told one): no row can stand for it.
  void not_listed(libquarn::Failure_Code reason, std::uint64_t native);

  bool path_tuned_ = false;
  bool local_root_existed_ = false;
};
