/*
 * Carries owner and permission bits from source items to their copies. An item handed to give()
 * gets them at once through its descriptor, after source_of() has confirmed that the source still
 * matches what was copied. Folders are recorded by folder_made() and wait for give_folders(),
 * which must run after everything inside them is written. give() also notes the copy of each file
 * with several names, which copy_of() later looks up by the source's identity.
 */
#include "libquarn/kept_modes.h"

#include <sys/stat.h>

#include <cerrno>

#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"

namespace libquarn {

namespace fa = file_access;

namespace {
std::string local_names(std::string path, char separator) {
  // With '\' as separator, a\b becomes a/b; a separator of '/' or NUL leaves the path as it is.
  if (separator != '/' && separator != '\0')
    for (auto& c : path)
      if (c == separator) c = '/';
  return path;
}
}  // namespace

Kept_Modes::Kept_Modes(fa::Unique_Fd source) : source_(std::move(source)) {}

bool Kept_Modes::source_of(const std::string& path, char separator, const fa::Item_Status& copied,
                           fa::Item_Status& out) const {
  fa::Item_Status st;
  if (!fa::stat_on_its_mount(source_.get(), local_names(path, separator), st)) return false;
  // Size and time are compared for regular files only; for other items a matching kind is enough.
  if (st.kind != copied.kind ||
      (st.kind == fa::Kind::regular && (st.size != copied.size || !(st.mtime == copied.mtime)))) {
    errno = ESTALE;  // changed since it was copied
    return false;
  }
  out = st;
  return true;
}

bool Kept_Modes::give(int fd, const std::string& path, char separator, const fa::Item_Status& copied) {
  fa::Item_Status source, made;
  if (!source_of(path, separator, copied, source) || !fa::give_owner_and_mode(fd, source)) return false;
  // The status is read after owner and mode are set, so it describes the finished copy. emplace
  // keeps an earlier entry for the same source file, and a failed stat merely leaves the copy
  // unnoted.
  if (source.kind == fa::Kind::regular && source.links > 1 && fa::stat_fd(fd, made))
    copies_.emplace(fa::Tree_Survey::Identity{source.device, source.inode}, Copy{local_names(path, separator), made});
  return true;
}

const Kept_Modes::Copy* Kept_Modes::copy_of(const fa::Tree_Survey::Identity& source) const {
  const auto it = copies_.find(source);
  return it == copies_.end() ? nullptr : &it->second;
}

// A source folder of mode 0555 is made as 0755; the mask drops file type bits but keeps set-id and
// sticky bits.
std::uint32_t Kept_Modes::making_mode(const fa::Item_Status& source) { return (source.mode | S_IRWXU) & 07777; }

void Kept_Modes::folder_made(const std::string& path, char separator, const fa::Item_Status& made,
                             const fa::Item_Status& source) {
  folders_.push_back(Folder{local_names(path, separator), made, source});
}

bool Kept_Modes::give_folders(int destination) const {
  // Made in walk order, each folder before what it holds: backwards, what a folder holds comes first.
  for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
    // Restoring a parent first could take away the search permission needed here to reach its
    // subfolders.
    fa::Unique_Fd folder(fa::open_folder_on_its_mount(destination, it->path));
    fa::Item_Status now;
    bool made = folder.valid() && fa::stat_fd(folder.get(), now);
    if (made && !fa::same_item(now, it->made)) {
      made = false;
      errno = ESTALE;
    }
    if (!made || !fa::give_owner_and_mode(folder.get(), it->source)) {
      // Logging may change errno, so it is saved for the caller.
      const int err = errno;
      LOGE << "Failed to give the copy of " << orvik::quoted(it->path) << " its source's permissions, err="
           << orvik_os::error_text(err);
      errno = err;
      return false;
    }
  }
  return true;
}

}  // namespace libquarn
