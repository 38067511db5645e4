#include "libquarn/recursive_rename.h"

#include <boost/filesystem.hpp>

#include <atomic>
#include <cctype>
#include <random>

#include "libquarn/confined_fs.h"
#include "libquarn/file_status.h"
#include "libquarn/generator.h"
#include "libquarn/remove.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"

namespace libquarn {

namespace {
constexpr const char* COMPONENT = "deps/quarn/libquarn/recursive_rename";
namespace fs = boost::filesystem;

std::string qp(const std::u16string& p) { return orvik::quoted(orvik::utf16_to_utf8(p)); }

char16_t upper(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - u'a' + u'A') : c; }

// src begins with dst, ignoring case.
bool begins_with_ci(const std::u16string& src, const std::u16string& dst) {
  if (dst.size() > src.size()) return false;
  for (std::size_t i = 0; i < dst.size(); ++i)
    if (upper(src[i]) != upper(dst[i])) return false;
  return true;
}

std::u16string trimmed(std::u16string p) {
  while (p.size() > 1 && p.back() == u'/') p.pop_back();
  return p;
}

std::u16string join(const std::u16string& a, const std::u16string& b) {
  return a.empty() || a.back() == u'/' ? a + b : a + u'/' + b;
}

bool is_dir(const std::u16string& p) {
  std::error_code ec;
  return is_directory(p, ec);
}

fs::path native(const std::u16string& p) { return fs::path(orvik::utf16_to_utf8(p)); }

std::u16string parent_of(const std::u16string& p) {
  const auto slash = p.rfind(u'/');
  return slash == std::u16string::npos || slash == 0 ? std::u16string() : p.substr(0, slash);
}

// p lies strictly below folder (whole names compared, letter case counts: these are local names).
bool lies_below(const std::u16string& p, const std::u16string& folder) {
  return p.size() > folder.size() && p.compare(0, folder.size(), folder) == 0 && p[folder.size()] == u'/';
}

// Moves src, which lies below folder, to a free name directly in folder.
bool move_to_free_name(const std::u16string& src, const std::u16string& folder, std::u16string& moved) {
  static std::atomic<unsigned> counter{std::random_device{}()};
  std::error_code ec;
  for (int attempt = 0; attempt < 100; ++attempt) {
    moved = join(folder, u".quarn-move-" + orvik::utf8_to_utf16(std::to_string(counter++)));
    if (confined::rename_noreplace(folder, src, moved, ec)) return true;
    if (ec.value() != EEXIST && ec.value() != ENOTEMPTY) break;
  }
  LOGE << "Failed to rename " << qp(src) << " to " << qp(moved) << ", err=" << ec.value() << ", " << ec.message();
  return false;
}

bool move_one(const std::u16string& src, const std::u16string& dst, bool& has_failure) {
  if (!begins_with_ci(src, dst)) {
    orvik_os::Last_Error_Guard guard;
    boost::system::error_code ec;
    fs::remove(native(dst), ec);  // a file or an empty folder; anything else stays
  }
  boost::system::error_code ec;
  fs::rename(native(src), native(dst), ec);
  if (!ec) return true;
  LOGV << "Failed to rename " << qp(src) << " to " << qp(dst) << ", err=" << ec.value() << ", " << ec.message();
  if (is_dir(src) && is_dir(dst)) {
    for (Directory_Iterator it(src), end; !(it == end); ++it) {
      if (!move_one(join(src, it->name), join(dst, it->name), has_failure)) {
        ORVIK_CHECK_FAILED(COMPONENT, " recursive_rename( src / i.name, dst / i.name, has_failure) != true");
        return false;
      }
    }
    boost::system::error_code ignored;
    fs::remove(native(src), ignored);
  } else {
    has_failure = true;
  }
  return true;
}
}  // namespace

bool make_folder(const std::u16string& folder, const std::u16string& root) {
  if (folder.empty() || folder == root) return true;
  if (!root.empty()) {
    std::error_code ec;
    if (confined::make_dirs(root, folder, ec)) return true;
    LOGE << "Failed to create directories: " << qp(folder) << ", err=" << ec.value() << ", " << ec.message();
    return false;
  }
  boost::system::error_code ec;
  fs::create_directories(native(folder), ec);
  if (!ec) return true;
  LOGE << "Failed to create directories: " << qp(folder) << ", err=" << ec.value() << ", " << ec.message();
  return false;
}

bool recursive_rename(const std::u16string& src, const std::u16string& dst, bool& has_failure) {
  return move_one(src, dst, has_failure);
}

bool recursive_rename(const std::u16string& source, const std::u16string& destination, const std::u16string& root) {
  std::u16string src = trimmed(source);
  const std::u16string dst = trimmed(destination);
  bool has_failure = false;

  if (src.size() == dst.size() && begins_with_ci(src, dst)) {
    // The same item (perhaps in another letter case): rename it directly, never copy or remove it.
    if (src != dst && !move_one(src, dst, has_failure)) return false;
    return !has_failure;
  }
  if (dst.size() > src.size() && begins_with_ci(dst, src) && dst[src.size()] == u'/') {
    // Into itself: the final removal of the source would take the destination with it.
    LOGE << "Failed to rename " << qp(src) << " to " << qp(dst) << ", the destination lies inside the source";
    return false;
  }

  if (lies_below(src, dst) && is_dir(src)) {
    // Into a folder above it: the source first moves to a free name directly in that folder, so no
    // child of the source can meet the source itself there (p/q into p while p/q holds a q), and the
    // final removal takes only what is left of the source.
    std::u16string moved;
    if (!move_to_free_name(src, dst, moved)) return false;
    src = moved;
  }
  if (lies_below(src, dst) && is_dir(src)) {
    for (Directory_Iterator it(src), end; !(it == end); ++it) {
      if (!move_one(join(src, it->name), join(dst, it->name), has_failure)) {
        ORVIK_CHECK_FAILED(COMPONENT, " recursive_rename( src / i.name, dst / i.name, has_failure) != true");
        return false;
      }
    }
  } else {
    make_folder(parent_of(dst), root);
    if (!move_one(src, dst, has_failure)) {
      ORVIK_CHECK_FAILED(COMPONENT, " recursive_rename(src, dst, has_failure) != true");
      return false;
    }
  }
  if (has_failure && !local_sync(src, dst, root)) {
    ORVIK_CHECK_FAILED(COMPONENT, " local_sync(src, dst) != true");
    return false;
  }
  if (!remove_all(src)) {
    const int err = errno;
    LOGW << "Failed to remove_all " << qp(src) << ", err=" << err << ", " << orvik_os::error_text(err);
  }
  return true;
}

}  // namespace libquarn
