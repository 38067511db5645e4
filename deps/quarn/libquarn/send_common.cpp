/*
 * Turns local names into the form the peer expects and joins names to a root for local reads. The
 * UTF-16 overloads convert to UTF-8 first and share the UTF-8 logic.
 */
#include "libquarn/send_common.h"

#include <cerrno>

#include "libquarn/types.h"
#include "orvik/file_info.h"
#include "orvik/log.h"
#include "orvik/text.h"

namespace libquarn::send_detail {

// With '/' as the local separator and '\' as the peer's, a/b becomes a\b, but a name already
// holding '\' is refused, since the peer would split it there. On false, out may be half
// converted.
bool peer_name(const std::string& utf8, char peer_separator, std::string& out) {
  out = utf8;
  for (auto& c : out) {
    if (c == LOCAL_SEPARATOR) {
      c = peer_separator;
    } else if (c == peer_separator) {
      return false;
    }
  }
  return true;
}

bool peer_name(const std::u16string& name, char peer_separator, std::string& out) {
  return peer_name(orvik::utf16_to_utf8(name), peer_separator, out);
}

void refuse_name(Context& ctx, const std::string& utf8) {
  LOGE << "Failed to send " << orvik::quoted(utf8) << ", the peer cannot hold the name (it would split it at '"
       << ctx.peer_separator() << "')";
  ctx.add_failure(utf8, Failure_Code::open_failure, EILSEQ);
}

// Unlike peer_name this never refuses: backslashes become separators too.
std::string peer_path(const std::string& utf8, char peer_separator) {
  std::string out = utf8;
  for (auto& c : out)
    if (c == '\\' || c == LOCAL_SEPARATOR) c = peer_separator;
  return out;
}

std::string peer_path(const std::u16string& name, char peer_separator) {
  return peer_path(orvik::utf16_to_utf8(name), peer_separator);
}

// Exactly one slash joins the parts: /a and //b give /a/b.
std::u16string full_path(const std::u16string& root, const std::u16string& name) {
  if (name.empty()) return root;
  std::u16string out = root;
  if (!out.empty() && out.back() != u'/') out += u'/';
  std::size_t start = 0;
  while (start < name.size() && name[start] == u'/') ++start;
  out.append(name, start, std::u16string::npos);
  return out;
}

std::u16string long_root(std::u16string root) {
  orvik::to_long_path(root);
  return root;
}

}  // namespace libquarn::send_detail
