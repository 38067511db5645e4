// New bytes for a file, kept aside until all of them have arrived.
//
// The bytes go into a file without a name, in the target's own folder where it can be written (the
// same file system, beneath the session root), so the target is not touched while they arrive: a
// transfer that is given up or cut off leaves the target as it was, and nothing behind. Once complete
// they are written into the target in one step, inside the kernel where both lie on one file system
// (blocks are shared where it allows it), so a short tail added to a large file costs the tail, never
// the file.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "libquarn/file_access.h"

namespace libquarn {

class Staging_File {
public:
  Staging_File() = default;
  ~Staging_File() = default;
  Staging_File(const Staging_File&) = delete;
  Staging_File& operator=(const Staging_File&) = delete;

  // An empty staging file in the folder dir_fd; a previous one is dropped.
  bool open(int dir_fd);
  // The same for bytes that will be written into an existing target rather than named (place): a
  // folder dir_fd that may not be written gives way to the folder `spare` (a path; empty: none), then
  // to the system's temporary folder.
  bool open_for_copy(int dir_fd, const std::string& spare);
  bool append(const void* data, std::uint64_t count);
  std::uint64_t size() const noexcept { return size_; }
  bool is_open() const noexcept { return fd_.valid(); }
  int fd() const noexcept { return fd_.get(); }
  // Writes the staged bytes into target at offset and makes offset + size() the target's length.
  // Space is reserved first, so a full disk is met before the target's first byte changes where the
  // file system can tell; `touched` says whether the target was changed at all.
  bool apply(int target_fd, std::uint64_t offset, bool& touched);
  // Makes the staged bytes the new file loc, when nothing is there (no copy at all); false leaves
  // them staged (EEXIST when something is there).
  bool place(const file_access::Location& loc);
  // Drops the staged bytes.
  void discard() noexcept;
  const std::error_code& error() const noexcept { return error_; }

private:
  bool fail(int err);

  file_access::Unique_Fd fd_;
  std::uint64_t size_ = 0;
  std::error_code error_;
};

}  // namespace libquarn
