// Handlers of the Receiver for symbolic links, reparse points and listing requests.
#pragma once

#include <string>
#include <vector>

#include "libquarn/buffer.h"
#include "libquarn/connection.h"
#include "libquarn/context.h"
#include "libquarn/file_access.h"
#include "libquarn/message.h"
#include "libquarn/nt_content_handler.h"

namespace libquarn {

class Symlink_Handler {
public:
  Symlink_Handler(Context_Ptr ctx, Connection_Ptr conn, std::u16string root, Buffer& buf);
  // Logs the entry and reads the end stream that closes it; nothing is created.
  bool handle(const msg::Symbolic_Link& symlink);

private:
  Context_Ptr ctx_;
  Connection_Ptr conn_;
  std::u16string root_;
  Buffer& buf_;
};

class Reparse_File_Handler {
public:
  Reparse_File_Handler(Context_Ptr ctx, Connection_Ptr conn, std::u16string root, Buffer& buf);
  virtual ~Reparse_File_Handler() = default;
  bool handle(const msg::Reparse_File& reparse);

private:
  // Gives the complete item of our own reparse's times and attributes and p's name; false (the
  // failure recorded) where it cannot take it.
  bool put_in_place(file_access::Own_File& own, const std::u16string& p, const msg::Reparse_File& reparse);

  Context_Ptr ctx_;
  Connection_Ptr conn_;
  std::u16string root_;
  Buffer& buf_;
  NT_Content_Handler nt_;
};

class List_Dir_Handler {
public:
  List_Dir_Handler(Context_Ptr ctx, Connection_Ptr conn, std::u16string root, Buffer& buf);
  virtual ~List_Dir_Handler() = default;
  bool handle(const msg::List_Dir_Request& req);
  // Streams the entries of the folder p, already open as `folder`; what the walk could not read goes
  // to `unread`, named as the entries are (an empty name: p itself), as query_failure with its errno.
  bool send_entries(const std::u16string& p, file_access::Unique_Fd folder, const msg::List_Dir_Request& req,
                    std::vector<Failure_Item>& unread);

private:
  Context_Ptr ctx_;
  Connection_Ptr conn_;
  std::u16string root_;
  Buffer& buf_;
};

}  // namespace libquarn
