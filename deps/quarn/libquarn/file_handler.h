// Applying Dir and File messages under the session root.
#pragma once

#include <memory>
#include <string>

#include "libquarn/bcdigest_file_handler.h"
#include "libquarn/buffer.h"
#include "libquarn/connection.h"
#include "libquarn/context.h"
#include "libquarn/file_access.h"
#include "libquarn/frame.h"
#include "libquarn/handle_result.h"
#include "libquarn/message.h"
#include "libquarn/nt_content_handler.h"

namespace libquarn {

// The name an item is moved aside to: its path followed by "(YYYYmmddHHMMSS)" in local time.
std::u16string conflict_name(const std::u16string& p);

// Moves the item at p aside to its conflict name (never over an existing item: a taken name gets
// "(1)", "(2)" ... appended). Logs under the caller's name; true when moved.
bool move_aside(const std::u16string& root, const std::u16string& p, std::u16string& new_name, std::error_code& ec);
// The same for `item` (any name in any folder of the same file system), which takes p's conflict name
// beside p (`at`: p located); with `seen`, only while it is still that item (file_access::rename_seen).
bool move_aside(const file_access::Location& item, const file_access::Location& at, const std::u16string& p,
                std::u16string& new_name, std::error_code& ec, const file_access::Item_Status* seen = nullptr);

// Makes the missing folders above p (beneath root); nothing when p's parent is there.
void make_parent(const std::u16string& root, const std::u16string& p);

// Turns a relative path from the peer into the full local path beneath root. A path that is not
// safe, or that would lead out of the root through a link, is refused (false, logged).
bool resolve_peer_path(const std::u16string& root, const std::string& rel, std::u16string& full, char peer_separator);

// Gives a received item its last-access and last-write times and, when non-zero, its attributes.
// Failures are logged as warnings: the content is already in place.
void apply_times_and_attributes(const std::u16string& root, const std::u16string& p, const File_Time& atime,
                                const File_Time& mtime, std::uint64_t attributes);
// The same on the open file fd, which p names in the log lines.
void apply_times_and_attributes(int fd, const std::u16string& p, const File_Time& atime, const File_Time& mtime,
                                std::uint64_t attributes);
// In a copy that stands in for a rename (Context::kept_modes), gives the item fd, received for the
// entry `path` (at p) as the item `copied` (its kind and, for a file, its size and modification time),
// the permission bits and owner of its source; a failure is logged and recorded. True where there is
// nothing to keep.
bool keep_source_mode(Context& ctx, int fd, const std::string& path, const std::u16string& p,
                      const file_access::Item_Status& copied);

class Dir_Handler {
public:
  Dir_Handler(Context_Ptr ctx, Connection_Ptr conn, std::u16string root, Buffer& buf);
  virtual ~Dir_Handler() = default;
  Dir_Handler(const Dir_Handler&) = delete;
  Dir_Handler& operator=(const Dir_Handler&) = delete;

  bool handle(const msg::Dir& dir);
  virtual bool handle_streams(const msg::Dir& dir, const std::u16string& p) = 0;

protected:
  Context_Ptr ctx_;
  Connection_Ptr conn_;
  std::u16string root_;
  Buffer& buf_;
};

class Dir_Handler_Win : public Dir_Handler {
public:
  Dir_Handler_Win(Context_Ptr ctx, Connection_Ptr conn, std::u16string root, Buffer& buf);
  bool handle_streams(const msg::Dir& dir, const std::u16string& p) override;

private:
  NT_Content_Handler nt_;
};

class File_Handler {
public:
  File_Handler(Context_Ptr ctx, Connection_Ptr conn, std::u16string root, Buffer& buf);
  virtual ~File_Handler() = default;
  File_Handler(const File_Handler&) = delete;
  File_Handler& operator=(const File_Handler&) = delete;

  // p: the full local path (root joined with the message's path). A file written completely gets
  // its times and attributes from the handler that wrote it, before the answer.
  bool handle(const msg::File& file, const std::u16string& p);
  virtual handle_result handle_whole_file(const msg::File& file, const std::u16string& p) = 0;
  virtual handle_result handle_bcdigest(const msg::File& file, const std::u16string& p) = 0;

protected:
  Context_Ptr ctx_;
  Connection_Ptr conn_;
  std::u16string root_;
  Buffer& buf_;
  bool ended_ = false;  // a skipped item whose end stream has been read already
};

class File_Handler_Win : public File_Handler {
public:
  File_Handler_Win(Context_Ptr ctx, Connection_Ptr conn, std::u16string root, Buffer& buf);
  handle_result handle_whole_file(const msg::File& file, const std::u16string& p) override;
  handle_result handle_bcdigest(const msg::File& file, const std::u16string& p) override;

private:
  NT_Content_Handler nt_;
  Compression_Frame frame_;
  BCDigest_File_Handler_Win bcdigest_;
};

}  // namespace libquarn
