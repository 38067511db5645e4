// Helpers shared by the senders: paths for the peer and local full paths.
#pragma once

#include <string>

#include "libquarn/context.h"

namespace libquarn::send_detail {

// A relative path as the peer names it: both separators ('\' and the local '/') become the peer's.
std::string peer_path(const std::string& utf8, char peer_separator);
std::string peer_path(const std::u16string& name, char peer_separator);

// root joined with a relative entry name (local separator).
std::u16string full_path(const std::u16string& root, const std::u16string& name);

// The Sender's root in long-path form.
std::u16string long_root(std::u16string root);

}  // namespace libquarn::send_detail
