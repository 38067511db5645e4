#include "libquarn/recursive_rename.h"

#include <boost/filesystem.hpp>

#include <cctype>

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
}  // namespace

bool recursive_rename(const std::u16string& src, const std::u16string& dst, bool& has_failure) {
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
      if (!recursive_rename(join(src, it->name), join(dst, it->name), has_failure)) {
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

bool recursive_rename(const std::u16string& source, const std::u16string& destination) {
  const std::u16string src = trimmed(source);
  const std::u16string dst = trimmed(destination);
  bool has_failure = false;

  if (src.size() == dst.size() && begins_with_ci(src, dst)) {
    // The same item (perhaps in another letter case): rename it directly, never copy or remove it.
    if (src != dst && !recursive_rename(src, dst, has_failure)) return false;
    return !has_failure;
  }
  if (dst.size() > src.size() && begins_with_ci(dst, src) && dst[src.size()] == u'/') {
    // Into itself: the final removal of the source would take the destination with it.
    LOGE << "Failed to rename " << qp(src) << " to " << qp(dst) << ", the destination lies inside the source";
    return false;
  }

  if (begins_with_ci(src, dst) && is_dir(src)) {
    for (Directory_Iterator it(src), end; !(it == end); ++it) {
      if (!recursive_rename(join(src, it->name), join(dst, it->name), has_failure)) {
        ORVIK_CHECK_FAILED(COMPONENT, " recursive_rename( src / i.name, dst / i.name, has_failure) != true");
        return false;
      }
    }
  } else if (!recursive_rename(src, dst, has_failure)) {
    ORVIK_CHECK_FAILED(COMPONENT, " recursive_rename(src, dst, has_failure) != true");
    return false;
  }
  if (has_failure && !local_sync(src, dst)) {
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
