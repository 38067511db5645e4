/*
 * Converts text between UTF-8 and UTF-16, checks UTF-8, and makes damaged UTF-8 fit to show. The
 * two UTF-16 conversions are strict: one malformed sequence makes the whole result empty and logs
 * an error.
 */
#include "orvik/text.h"

#include <boost/locale/encoding_utf.hpp>
#include <boost/locale/utf.hpp>

#include "orvik/log.h"

namespace orvik {

// Local text is taken to be UTF-8 already; the bytes are copied without a check.
std::string local_to_utf8(std::string_view local) { return std::string(local); }

std::string utf8_to_local(std::string_view utf8) { return std::string(utf8); }

std::u16string utf8_to_utf16(std::string_view utf8) {
  if (utf8.empty()) return {};
  try {
    return boost::locale::conv::utf_to_utf<char16_t>(utf8.data(), utf8.data() + utf8.size(),
                                                     boost::locale::conv::stop);
  } catch (const std::exception& e) {
    LOGE << "Failed to convert , e=" << e.what() << ", str=" << utf8;
    return {};
  }
}

// An empty result can mean empty input or a failed conversion. File_Reader and File_Writer treat
// both as a path that does not exist.
std::string utf16_to_utf8(std::u16string_view utf16) {
  if (utf16.empty()) return {};
  try {
    return boost::locale::conv::utf_to_utf<char>(utf16.data(), utf16.data() + utf16.size(),
                                                 boost::locale::conv::stop);
  } catch (const std::exception& e) {
    LOGE << "Failed to convert utf16 to utf8, e=" << e.what();
    return {};
  }
}

bool is_valid_utf8(std::string_view s) noexcept {
  try {
    boost::locale::conv::utf_to_utf<char32_t>(s.data(), s.data() + s.size(), boost::locale::conv::stop);
    return true;
  } catch (...) {
    return false;
  }
}

std::string utf8_shown(std::string_view text) {
  namespace utf = boost::locale::utf;
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  for (auto it = text.begin(); it != text.end();) {
    const auto from = it;
    // decode moves it forward, possibly past more than one byte, so from is kept to step back on
    // an error. The bytes 'a', 0xFF, 'b' give 'a', the replacement character, 'b'.
    const utf::code_point c = utf::utf_traits<char>::decode(it, text.end());
    if (c == utf::illegal || c == utf::incomplete) {
      // One byte stands for itself; what follows it is read anew.
      out.append(REPLACEMENT);
      it = from + 1;
    } else {
      out.append(from, it);
    }
  }
  return out;
}

}  // namespace orvik
