// Helpers shared by the senders: paths for the peer and local full paths.
#pragma once

#include <string>

#include "libquarn/context.h"

namespace libquarn {

// How a sender finds what it reads. The local user's own folders are read by path. A sender that
// serves a peer (a pull), or copies a tree it was handed, resolves every read and status query
// beneath its root with no link at the end followed, so that a folder swapped for a link after its
// entries were checked or walked leads no read out of the root: the item fails instead. A copy of a
// tree that may not go through a mount point reads beneath its root on the root's mount alone
// (file_access::Held_Root).
enum class Reads { by_path, beneath_root, on_roots_mount };

}  // namespace libquarn

namespace libquarn::send_detail {

// The root that reads are confined to: empty when they go by path.
inline std::u16string read_root(const std::u16string& root, Reads reads) {
  return reads != Reads::by_path ? root : std::u16string();
}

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
