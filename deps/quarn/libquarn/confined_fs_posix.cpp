/*
 * Checks the relative paths a peer names, joins them to the root and carries out file operations
 * beneath it. join and local_relative work on text alone; the operations take the joined path, and
 * most resolve it through locate into an open parent folder and a leaf name, then act on that
 * pair. Functions with an error_code parameter report there, the others through errno, which is
 * why errno is read straight after the step that failed. An Update_File is opened or created
 * first, and begin_write must succeed before write_at or truncate.
 */
#include "libquarn/confined_fs.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "libquarn/file_status.h"
#include "orvik/text.h"

namespace libquarn::confined {
namespace fa = file_access;

namespace {

std::error_code to_ec(int err) { return std::error_code(err, std::system_category()); }

// Components of `full` below the root; false when full is not below it textually.
bool relative_parts(const std::u16string& root, const std::u16string& full, std::vector<std::string>& parts) {
  // The root itself gives an empty list, a case that stays_beneath and make_dirs each handle on
  // their own.
  return fa::components_beneath(orvik::utf16_to_utf8(root), orvik::utf16_to_utf8(full), parts);
}

timespec to_timespec(const File_Time& t) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(t.tv_sec);
  ts.tv_nsec = t.tv_nsec;
  return ts;
}

// rel split at the peer's separator, with '/' between its components and none after the last.
std::string in_local_form(std::string r, char peer_separator) {
  // A separator of 0 means that it is not known, and the path is then taken as it stands. From a
  // peer that uses '\', "a\b\" becomes "a/b"; from one that uses '/', "a\b" stays a single name.
  if (peer_separator != '/' && peer_separator != '\0')
    for (auto& c : r)
      if (c == peer_separator) c = '/';
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r;
}

}  // namespace

bool is_safe_relative(const std::string& rel) {
  if (rel.empty()) return false;
  if (rel.find('\0') != std::string::npos) return false;
  if (rel[0] == '/') return false;
  if (rel.size() >= 2 && rel[1] == ':' &&
      ((rel[0] >= 'A' && rel[0] <= 'Z') || (rel[0] >= 'a' && rel[0] <= 'z')))
    return false;
  // Whole components are compared, so "a/../b" is refused at its second component while "a..b"
  // passes as an ordinary name.
  std::size_t i = 0;
  while (i <= rel.size()) {
    std::size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    const std::string part = rel.substr(i, j - i);
    if (part == "." || part == "..") return false;
    i = j + 1;
  }
  // join turns the path into UTF-16, and bytes that do not decode would have no faithful form
  // there.
  return orvik::is_valid_utf8(rel);
}

bool local_relative(const std::string& rel, char peer_separator, std::string& out) {
  // The separator is replaced before the check, because "a\..\b" from a peer that uses '\' shows
  // its ".." component only as "a/../b".
  std::string r = in_local_form(rel, peer_separator);
  if (!is_safe_relative(r)) {
    errno = EXDEV;
    return false;
  }
  out = std::move(r);
  return true;
}

bool join(const std::u16string& root, const std::string& rel, std::u16string& full, bool allow_root,
          char peer_separator) {
  std::string r = in_local_form(rel, peer_separator);
  if (allow_root && (r.empty() || r == ".")) {
    full = root;
    return true;
  }
  // r already has '/' between its components, so '/' is passed here and not the peer's separator,
  // which would be replaced twice. Using r for input and output works because local_relative edits
  // a copy.
  if (!local_relative(r, '/', r)) return false;
  full = root;
  // A root that already ends in '/' gets no second one: "/" and "a/b" give "/a/b", as "/srv" gives
  // "/srv/a/b".
  if (full.empty() || full.back() != u'/') full += u'/';
  full += orvik::utf8_to_utf16(r);
  return true;
}

bool locate(const std::u16string& root, const std::u16string& full, fa::Location& out) {
  std::string r, f;
  if (!to_native_path(root, r) || !to_native_path(full, f)) return false;
  return fa::locate(r, f, out);
}

bool stays_beneath(const std::u16string& root, const std::u16string& full) {
  std::vector<std::string> parts;
  if (!relative_parts(root, full, parts)) return false;
  // The root has no parent beneath itself to resolve, so it is answered before locate is tried.
  if (parts.empty()) return true;
  fa::Location loc;
  if (locate(root, full, loc)) return true;
  // A missing folder on the way cannot lead out; anything else (EXDEV, ELOOP) is refused.
  return errno == ENOENT;
}

int open_folder(const std::u16string& root, const std::u16string& full, bool follow) {
  std::string r, f;
  if (!to_native_path(root, r) || !to_native_path(full, f)) return -1;
  return fa::open_folder_beneath(r, f, follow);
}

bool stat(const std::u16string& root, const std::u16string& full, fa::Item_Status& st) {
  fa::Location loc;
  if (!locate(root, full, loc)) return false;
  // The leaf is looked up in the parent descriptor just resolved, so a folder swapped on the path
  // in the meantime does not redirect the lookup.
  return fa::stat_at(loc.parent.get(), loc.leaf, st);
}

bool make_dirs(const std::u16string& root, const std::u16string& full, std::error_code& ec, std::uint32_t mode,
               bool* made) {
  ec.clear();
  if (made) *made = false;
  std::vector<std::string> parts;
  if (!relative_parts(root, full, parts)) {
    ec = to_ec(EXDEV);
    return false;
  }
  std::string r;
  if (!to_native_path(root, r)) {
    ec = to_ec(errno);
    return false;
  }
  // Most folders are made beside folders that exist: one mkdirat in the resolved parent. A folder
  // there already is taken only where the root's scope may use it (not another mount's, where the
  // scope keeps to its own).
  fa::Location loc;
  // When locate fails for whatever reason, its error is not reported; the walk from the root below
  // either makes the missing folders or meets the error itself.
  if (!parts.empty() && locate(root, full, loc)) {
    // Creating first and looking only after EEXIST leaves no gap in which another process could
    // make the folder between a check and the call.
    if (::mkdirat(loc.parent.get(), loc.leaf.c_str(), static_cast<mode_t>(mode)) == 0) {
      if (made) *made = true;
      return true;
    }
    if (errno != EEXIST) {
      ec = to_ec(errno);
      return false;
    }
    fa::Item_Status st;
    if (fa::stat_at(loc.parent.get(), loc.leaf, st) && st.kind == fa::Kind::directory) {
      if (fa::within_held_mount(r, st)) return true;
      ec = to_ec(errno);
      return false;
    }
    // The name is taken by something other than a folder, such as a file or a link.
    ec = to_ec(EEXIST);
    return false;
  }
  // From the root held for the session, never its path again (a link may stand there by now).
  fa::Unique_Fd cur(fa::open_root(r));
  if (!cur.valid()) {
    ec = to_ec(errno);
    return false;
  }
  // For "a/b/c" with only "a" present, "a" gives EEXIST and is entered, "b" is made with 0777, and
  // "c" is made with mode and sets made. For the root itself the loop does not run, and success
  // means only that the root could be opened.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    const bool last = i + 1 == parts.size();
    if (::mkdirat(cur.get(), p.c_str(), static_cast<mode_t>(last ? mode : 0777)) == 0) {
      if (made && last) *made = true;
    } else if (errno != EEXIST) {
      ec = to_ec(errno);
      return false;
    }
    // Never step through a link: every folder on the way is opened with O_NOFOLLOW, and judged on
    // its descriptor before anything is made in it.
    fa::Unique_Fd next(::openat(cur.get(), p.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    fa::Item_Status st;
    if (!next.valid() || !fa::stat_fd(next.get(), st) || !fa::within_held_mount(r, st)) {
      int err = errno;
      // ELOOP or ENOTDIR means that a link or a file stands where a folder is needed, so the
      // caller gets the same EEXIST as from the shorter route above.
      ec = to_ec(err == ELOOP || err == ENOTDIR ? EEXIST : err);
      return false;
    }
    // The next round makes its folder in the one just checked, not in a path resolved again.
    cur = std::move(next);
  }
  return true;
}

bool rename(const std::u16string& root, const std::u16string& from, const std::u16string& to, std::error_code& ec) {
  ec.clear();
  fa::Location a, b;
  // Both ends are resolved before anything changes, so a bad target leaves the source where it
  // was.
  if (!locate(root, from, a) || !locate(root, to, b)) {
    ec = to_ec(errno);
    return false;
  }
  if (::renameat(a.parent.get(), a.leaf.c_str(), b.parent.get(), b.leaf.c_str()) != 0) {
    ec = to_ec(errno);
    return false;
  }
  // The rename changes what both names stand for, so forget is called for each, and only after
  // success.
  fa::forget(a);
  fa::forget(b);
  return true;
}

bool set_times(const std::u16string& root, const std::u16string& full, const File_Time& atime, const File_Time& mtime,
               std::error_code& ec) {
  ec.clear();
  fa::Location loc;
  if (!locate(root, full, loc)) {
    ec = to_ec(errno);
    return false;
  }
  timespec ts[2] = {to_timespec(atime), to_timespec(mtime)};
  // utimensat takes the access time first and the write time second. AT_SYMLINK_NOFOLLOW makes a
  // link's own times change and not those of the item it points to.
  if (::utimensat(loc.parent.get(), loc.leaf.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) {
    ec = to_ec(errno);
    return false;
  }
  return true;
}

bool set_attributes(const std::u16string& root, const std::u16string& full, std::uint64_t attributes,
                    std::error_code& ec) {
  ec.clear();
  // The item is held before it is looked at, and its mode changed through that descriptor.
  fa::Location loc;
  fa::Unique_Fd held;
  if (locate(root, full, loc)) held.reset(fa::open_at(loc, fa::Open_Mode::link_itself));
  // A failed locate and a failed open both leave held empty, so one test covers them and errno
  // tells which error it was.
  if (!held.valid()) {
    ec = to_ec(errno);
    return false;
  }
  return set_attributes_fd(held.get(), attributes, ec);
}

bool set_attributes_fd(int fd, std::uint64_t attributes, std::error_code& ec) {
  ec.clear();
  fa::Item_Status st;
  if (!fa::stat_fd(fd, st)) {
    ec = to_ec(errno);
    return false;
  }
  if (st.kind != fa::Kind::regular) return true;
  const bool read_only = (attributes & 0x1) != 0;
  mode_t mode = st.mode & 07777;
  // Read-only turns 0644 or 0664 into 0444. Clearing it turns 0444 into 0644: only the owner's
  // write bit returns, since the earlier group and other bits are not recorded.
  mode_t wanted = read_only ? (mode & ~mode_t(0222)) : (mode | S_IWUSR);
  // Skipping a change that alters nothing leaves the file's change time alone and avoids a failure
  // where this process may not set the mode.
  if (wanted == mode) return true;
  if (!fa::set_mode_fd(fd, wanted)) {
    ec = to_ec(errno);
    return false;
  }
  return true;
}

// Sets errno as well as error_, so callers can use either, and returns false so that a failing
// step can end with one return statement.
bool Update_File::fail(int err) {
  error_ = to_ec(err);
  errno = err;
  return false;
}

bool Update_File::open(const std::u16string& root, const std::u16string& full) {
  close();
  error_.clear();
  fa::Location loc;
  fa::Item_Status st;
  std::string r;
  // The chain stops at the first step that fails, so errno belongs to that step.
  if (!to_native_path(root, r) || !locate(root, full, loc) || !fa::stat_at(loc.parent.get(), loc.leaf, st) ||
      !fa::within_held_mount(r, st))
    return fail(errno);
  if (st.kind != fa::Kind::regular) return fail(st.kind == fa::Kind::directory ? EISDIR : ENXIO);
  // The status just read goes along, so that the open can be held to the very item that was judged
  // regular.
  int fd = fa::open_seen(loc, st, fa::Open_Mode::write);
  if (fd < 0 && errno == EACCES && !(st.mode & S_IWUSR) && fa::owned_by_self(st)) {
    // A read-only file of our own: held as it is until it is written (begin_write).
    fd = fa::open_seen(loc, st, fa::Open_Mode::link_itself);
    // Set only when the second open succeeds; fd() then gives a descriptor that cannot write until
    // begin_write replaces it.
    held_only_ = fd >= 0;
  }
  if (fd < 0) return fail(errno);
  fd_.reset(fd);
  return true;
}

bool Update_File::create(const std::u16string& root, const std::u16string& full) {
  close();
  error_.clear();
  fa::Location loc;
  if (!locate(root, full, loc)) return fail(errno);
  // close has cleared held_only_, so begin_write on a newly created file returns at once.
  const int fd = fa::open_at(loc, fa::Open_Mode::create_new);
  if (fd < 0) return fail(errno);
  fd_.reset(fd);
  return true;
}

bool Update_File::begin_write() {
  if (!fd_.valid()) return fail(EBADF);
  if (!held_only_) return true;
  // The file is reopened from the held descriptor and not from its path, so the same file is
  // written even if the name has since been reused. A failure keeps the old descriptor, and a
  // later call may try again.
  const int fd = fa::reopen_for_write(fd_.get());
  if (fd < 0) return fail(errno);
  // fd() changes here, so a descriptor number fetched before begin_write must not be used
  // afterwards.
  fd_.reset(fd);
  held_only_ = false;
  return true;
}

void Update_File::close() {
  held_only_ = false;
  fd_.reset();
}

bool Update_File::write_at(std::uint64_t offset, const void* data, std::uint64_t count) {
  const auto* p = static_cast<const unsigned char*>(data);
  // A write may take only part of the data: if 4 of 10 bytes go at offset 100, the next round
  // writes 6 at 104. A count of 0 succeeds without a write, and after a failure the bytes already
  // written stay in the file.
  while (count > 0) {
    long long n = fa::pwrite_fd(fd_.get(), p, static_cast<std::size_t>(count), offset);
    if (n < 0) return fail(errno);
    // No progress without an error would otherwise repeat for ever, so it is reported as EIO.
    if (n == 0) return fail(EIO);
    p += n;
    offset += static_cast<std::uint64_t>(n);
    count -= static_cast<std::uint64_t>(n);
  }
  return true;
}

bool Update_File::truncate(std::uint64_t size) {
  // Works on the same descriptor as write_at, so a file that open could only hold needs
  // begin_write before this too.
  if (!fa::truncate_fd(fd_.get(), size)) return fail(errno);
  return true;
}

}  // namespace libquarn::confined
