#include "libquarn/literal_matcher.h"

namespace libquarn {

namespace {

// Letter case is folded for ASCII letters only, as the system's default locale does.
char16_t fold(char16_t c) noexcept { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool equal_prefix(const char16_t* a, const char16_t* b, std::size_t n, bool case_sensitive) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    if (case_sensitive ? a[i] != b[i] : fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

Literal_Matcher::Literal_Matcher(bool case_sensitive, char16_t separator)
    : case_sensitive_(case_sensitive), separator_(separator) {}

void Literal_Matcher::add(std::u16string literal) { literals_.push_back(std::move(literal)); }

bool Literal_Matcher::match(const char16_t* path, std::size_t n) const {
  for (const auto& literal : literals_)
    if (match_one(path, n, literal)) return true;
  return false;
}

bool Literal_Matcher::match_one(const char16_t* path, std::size_t n, std::u16string_view literal) const {
  if (literal.empty() || (!path && n != 0)) return false;
  std::size_t l = literal.size();
  const char16_t last = literal.back();
  if (last != separator_ && l < n)  // the path lies under the literal
    return path[l] == separator_ && equal_prefix(path, literal.data(), l, case_sensitive_);
  if (last == separator_ && l == n + 1) --l;  // "dir/" matches the folder "dir" itself
  if (l > n) return false;
  return equal_prefix(path, literal.data(), l, case_sensitive_);
}

}  // namespace libquarn
