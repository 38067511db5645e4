// Helpers shared by the senders: paths for the peer and local full paths.
#pragma once

#include <string>

#include "libquarn/context.h"

namespace libquarn::send_detail {

// A local relative path ('/' between its names) as the peer names it: '/' becomes the peer's
// separator, and every other character stays, '\' included (an ordinary character in a local name).
// False when a name in the path holds the peer's own separator ('\' for a Windows peer): the peer
// would cut it into folders, so it cannot travel.
bool peer_name(const std::string& utf8, char peer_separator, std::string& out);
bool peer_name(const std::u16string& name, char peer_separator, std::string& out);

// Records that a local name cannot travel to this peer (a failure of the item, on this side).
void refuse_name(Context& ctx, const std::string& utf8);

// A path that names a place on the peer (a folder to list): both '\' and '/' separate its names
// and become the peer's separator.
std::string peer_path(const std::string& utf8, char peer_separator);
std::string peer_path(const std::u16string& name, char peer_separator);

// root joined with a relative entry name (local separator).
std::u16string full_path(const std::u16string& root, const std::u16string& name);

// The Sender's root in long-path form.
std::u16string long_root(std::u16string root);

}  // namespace libquarn::send_detail
