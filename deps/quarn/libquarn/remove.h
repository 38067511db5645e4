// Removal of items and trees.
//
// Nothing here follows a symbolic link: a link is removed as a link, and a tree is entered only
// through real folders. Nothing changes the owner or permissions of anything but the item being
// removed (a folder being removed is made writable for its owner so that its entries can go).
// Taking ownership is not emulated on this platform: a refusal is reported as it is.
// Every function keeps the deciding error in errno across its clean-up.
#pragma once

#include <cstdint>
#include <string>

#include <boost/filesystem/file_status.hpp>

#include "libquarn/file_access.h"

namespace libquarn {

// Deletes the item and, for a folder, everything below it. A missing item counts as success.
// With a root, the path must lie strictly below it and is resolved beneath it (the root itself
// is never removed).
bool remove_all(const std::u16string& path, const std::u16string& root = {});
// The same for the item already located (its folder open); `path` names it in log records.
bool remove_all(const file_access::Location& item, const std::string& path);
// Items deleted, or -1 (no record).
std::int64_t remove_all_impl(const std::u16string& path, const std::u16string& root = {});
std::int64_t remove_all_nt6_by_handle(const file_access::Location& item, const std::string& path);

// Deletes one item: a file, an empty folder, or a link itself. A missing item counts as success.
bool remove_file(const std::u16string& path, const std::u16string& root = {});
bool remove_nt_impl(const std::u16string& path, const std::u16string& root = {});
bool remove_nt6_by_handle(const file_access::Location& item, const std::string& path);

// Not emulated: gives false and leaves errno as it was.
bool take_ownership(const std::u16string& path);

boost::filesystem::file_status status_by_handle(const file_access::Location& item, const std::string& path);
boost::filesystem::file_status status_from_error(int error);

}  // namespace libquarn
