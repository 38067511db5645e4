// The server side of a pull: sends back the entries the client asks for.
#pragma once

#include <string>

#include "libquarn/buffer.h"
#include "libquarn/connection.h"
#include "libquarn/context.h"

namespace libquarn {

class Pull_Entries_Handler {
public:
  Pull_Entries_Handler(Context_Ptr ctx, Connection_Ptr conn, std::u16string root, Buffer& buf);
  bool handle();

private:
  Context_Ptr ctx_;
  Connection_Ptr conn_;
  std::u16string root_;
  Buffer& buf_;
};

}  // namespace libquarn
