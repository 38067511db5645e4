#include "orvik/text.h"

#include <boost/locale/encoding_utf.hpp>

#include "orvik/log.h"

namespace orvik {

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
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t n = 0;
    char32_t c = 0, least = 0;
    if (b < 0x80) {
      n = 1;
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      n = 2, c = b & 0x1F, least = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3, c = b & 0x0F, least = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      n = 4, c = b & 0x07, least = 0x10000;
    }
    bool whole = n > 0 && i + n <= text.size();
    for (std::size_t k = 1; whole && k < n; ++k) {
      const auto t = static_cast<unsigned char>(text[i + k]);
      whole = (t & 0xC0) == 0x80;
      c = (c << 6) | (t & 0x3F);
    }
    // Overlong forms, surrogates and what lies beyond U+10FFFF are not UTF-8 either.
    if (whole && c >= least && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF)) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out.append(REPLACEMENT);
      ++i;
    }
  }
  return out;
}

}  // namespace orvik
