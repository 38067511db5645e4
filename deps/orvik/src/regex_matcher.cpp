/*
 * Tests UTF-16 text against a list of regular expressions, using Boost.Regex on wide strings.
 * add() compiles a pattern and appends it; match() tries them in order until one fits the whole
 * text. Boost stays hidden from callers: the compiled form lives in Pattern, and compile errors
 * are rethrown as std::regex_error.
 */
#include "orvik/regex_matcher.h"

#include <regex>

#include <boost/locale/encoding_utf.hpp>
#include <boost/regex.hpp>

#include "orvik/log.h"

namespace orvik {

// Boost.Regex's matcher keeps its backtracking state on the heap, not on the call stack, so a long
// text ends in a caught error at worst, never in a stack overflow.
struct Regex_Matcher::Pattern {
  boost::wregex re;
};

namespace {

std::wstring to_wide(std::u16string_view s) {
  // Malformed units, such as a lone surrogate, are skipped rather than reported. Where wchar_t has
  // 32 bits, as on Linux, a surrogate pair becomes one character, so a single "." matches it.
  return boost::locale::conv::utf_to_utf<wchar_t>(s.data(), s.data() + s.size(), boost::locale::conv::skip);
}

std::regex_constants::error_type to_std_error(boost::regex_constants::error_type e) {
  namespace b = boost::regex_constants;
  namespace s = std::regex_constants;
  switch (e) {
    case b::error_collate: return s::error_collate;
    case b::error_ctype: return s::error_ctype;
    case b::error_escape: return s::error_escape;
    case b::error_backref: return s::error_backref;
    case b::error_brack: return s::error_brack;
    case b::error_paren: case b::error_right_paren: return s::error_paren;
    case b::error_brace: return s::error_brace;
    case b::error_badbrace: return s::error_badbrace;
    case b::error_range: return s::error_range;
    case b::error_space: case b::error_size: return s::error_space;
    case b::error_complexity: return s::error_complexity;
    case b::error_stack: return s::error_stack;
    default: return s::error_badrepeat;
  }
}

}  // namespace

Regex_Matcher::Regex_Matcher(bool case_sensitive) : case_sensitive_(case_sensitive) {}
// Defined here because destroying the owned patterns needs the complete Pattern type.
Regex_Matcher::~Regex_Matcher() = default;
Regex_Matcher::Regex_Matcher(Regex_Matcher&&) noexcept = default;
Regex_Matcher& Regex_Matcher::operator=(Regex_Matcher&&) noexcept = default;

void Regex_Matcher::add(const std::u16string& pattern) {
  boost::regex::flag_type flags = boost::regex::ECMAScript;
  if (!case_sensitive_) flags |= boost::regex::icase;
  auto p = std::make_unique<Pattern>();
  try {
    p->re.assign(to_wide(pattern), flags);
  } catch (const boost::regex_error& e) {
    throw std::regex_error(to_std_error(e.code()));
  }
  // Reached only once the pattern has compiled, so a bad one throws and leaves the list as it was.
  patterns_.push_back(std::move(p));
}

// False when there are no patterns. The whole text must match: "a" does not match "ab", but "a.*"
// does.
bool Regex_Matcher::match(std::u16string_view text) const {
  if (patterns_.empty()) return false;
  std::wstring wide;
  try {
    wide = to_wide(text);
  } catch (const std::exception& e) {
    LOGW << "Exception catch, err=" << e.what();
    return false;
  }
  for (const auto& p : patterns_) {
    try {
      if (boost::regex_match(wide, p->re)) return true;
    } catch (const std::exception& e) {
      // A pattern that fails while matching counts as no match, and the next ones are still tried.
      LOGW << "Exception catch, err=" << e.what();
    }
  }
  return false;
}

}  // namespace orvik
