// Text conversion between the local code page, UTF-8 and UTF-16.
// The local code page is UTF-8 on this platform, so local <-> UTF-8 is the identity.
// None of these throws: a failure is logged and gives the empty text.
#pragma once

#include <string>
#include <string_view>

namespace orvik {

std::string local_to_utf8(std::string_view local);
std::string utf8_to_local(std::string_view utf8);
// Ill-formed UTF-8 gives the empty text and one error record.
std::u16string utf8_to_utf16(std::string_view utf8);
// Ill-formed UTF-16 (a lone surrogate) gives the empty text and one error record.
std::string utf16_to_utf8(std::u16string_view utf16);
// True when the text is well-formed UTF-8 (no record is written).
bool is_valid_utf8(std::string_view utf8) noexcept;
// The text with each byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD: a
// name that is not UTF-8 as it can be shown (no record is written).
std::string utf8_shown(std::string_view text);

}  // namespace orvik
