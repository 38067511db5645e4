// How a file system is told from any other once it is back (mounted anew, after a restart, the
// disk on another port), and which parts of a folder's identity it keeps for the folder's life.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"

namespace app_os {

// Whether a folder on a file system of this type (statfs) keeps its birth time for its whole life.
// Elsewhere it may change while the folder stays (overlayfs gives a folder of a lower layer a new
// one when it is copied up) or not be kept at all (FUSE, network file systems).
bool keeps_birth_for_life(std::int64_t type) noexcept;

// How a file system is told again once it is back (mounted anew, after a restart, the disk on
// another port), and which parts of a folder's identity it keeps for the folder's whole life.
struct Identity_Rule {
  enum class Name {
    file_system_id,  // the id statfs gives lasts (from the UUID, or it lives with the content)
    uuid,            // that id is the device number: the file system's UUID or serial instead
    source,          // none at all (network file systems): its type and source in the mount table
    fuse_source,     // none at all (FUSE): what its source names, where that lasts (fuse_source_form)
    top_layer,       // an overlay without an id of its own gives its top layer's: that layer's folder
  };
  Name name = Name::file_system_id;
  bool inode = true;   // a folder keeps its inode number
  bool birth = false;  // and its birth time
  bool operator==(const Identity_Rule&) const = default;
};
// The rule for a file system of this statfs type, mounted as `mount_type` with `super_options` (as
// the mount table gives them); for an overlay, whether its layers lie on one file system, whether
// the module turns xino on by default, and whether its statfs id is its own (not its top layer's
// file system's: the kernel keeps one with the upper layer, whatever the options show). Types not
// known here keep the inode number.
Identity_Rule identity_rule(std::int64_t type, const std::string& mount_type, const std::string& super_options,
                            bool layers_on_one_file_system, bool xino_by_default, bool own_id) noexcept;

// What tells a folder from any other, as far as its file system keeps it (identity_rule).
struct Folder_Id {
  // The id statfs gives, else the device. Where it does not last, `name` names the file system by
  // what lasts: "uuid:" and the hex digits of its UUID or serial (also of the file system in the
  // device or image a FUSE file system is of); "source:", its type, ":" and its source (a network
  // address); "item:", its type, ":" and the identity of the local folder it is of (bindfs), where
  // that folder's file system keeps a lasting one; "layer:" and the identity of its top layer's
  // folder (an overlay without an id of its own); "mount:", the boot's id and the mount's own number
  // (nothing lasting names it: each mount is another). Empty where the rule needs none or nothing
  // answers (the id alone then).
  std::uint64_t file_system = 0;
  std::string name;
  // Whether the file system part tells it from every other of its kind, rather than a device's or a
  // mount's number that is handed out again: only such a file system is taken for a recorded one
  // found at another folder.
  bool distinct = false;
  std::optional<std::uint64_t> inode;  // where the file system keeps it for the folder's life
  std::optional<std::int64_t> birth;   // likewise; nanoseconds since 1970
  // Whether a file system (or a binding) is mounted at the folder, as the kernel tells it with the rest
  // (Linux 5.8 on): read in one go, it is of the very folder the identity is. Unset where it is not told.
  std::optional<bool> mount_root;
};
// Whether a name of Folder_Id's is of the "mount:" form: nothing lasting names the file system, and
// each of its mounts is another.
bool names_a_mount_only(const std::string& name) noexcept;
// The forms of a FUSE file system's source in the mount table: an absolute path (a block device or
// an image named by the UUID or serial of the file system in it, a folder by its own identity), a
// network address (host:path, user@host:path, remote:path), or anything else, as a daemon's own
// name or a relative path, which names nothing.
enum class Fuse_Source { local, network, nothing };
Fuse_Source fuse_source_form(const std::string& source) noexcept;

// Whether a file system of this type (as the mount table names it) may wait on another process or
// machine to answer: FUSE (and virtiofs), network file systems and the automounter. Nothing of a
// name is read from such a file system.
bool waits_on_another_type(const std::string& mount_type) noexcept;
// Whether reaching the absolute `path` would go through a file system that may wait on another, as
// `table` (the mount table) shows the mounts along it: one of such a type, or an overlay with a layer
// on one (or named by a relative path). Read from the table alone, nothing is looked up; a path that
// is not absolute, or holds "." or "..", cannot be told and counts as waiting.
bool path_waits_on_another(const std::string& path, const std::vector<Mount>& table);

// The folder at the absolute `path` opened (O_PATH) without a call into a file system that may wait
// on another: each mount on the way is judged from the mount table before anything is looked up on it
// (the root's, where the table lists none for it, as a chroot into a folder has it, by the type the
// kernel keeps with it, else by the one its file system gives), and no link is followed. -1 with errno EWOULDBLOCK where the way goes through such a file system (or
// cannot be told from the table now), ENOENT, ENOTDIR or ELOOP where no folder is at the path.
int open_folder_without_waiting(const std::string& path) noexcept;

// The identity of the folder at `path` (not followed when it is a link). 0, or the native error
// (ENOTDIR when something else is there).
int folder_identity(const std::string& path, Folder_Id& out) noexcept;
// The UUID or serial of the file system on the block device as the system knows it (the udev
// database, else the device read by libblkid), in the form of Folder_Id's name; empty when neither
// answers.
std::string device_file_system_name(std::uint64_t device);
// Off: mounts are named as where the kernel does not number them for good.
void set_unique_mount_ids_for_testing(bool on);
}  // namespace app_os
