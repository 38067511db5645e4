// Decides whether a relative path equals, or lies under, one of a list of path literals.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace libquarn {

class Literal_Matcher {
public:
  Literal_Matcher(bool case_sensitive, char16_t separator);

  // Appends a copy of a literal. A literal ending in the separator matches the folder itself and
  // everything under it; one without matches the path equal to it and everything under it.
  void add(std::u16string literal);
  // True when some literal matches (the first match ends the search); false for an empty matcher.
  bool match(const char16_t* path, std::size_t n) const;
  bool match(std::u16string_view path) const { return match(path.data(), path.size()); }
  // One literal against a path. An empty literal matches nothing.
  bool match_one(const char16_t* path, std::size_t n, std::u16string_view literal) const;

  bool case_sensitive() const noexcept { return case_sensitive_; }
  char16_t separator() const noexcept { return separator_; }
  const std::vector<std::u16string>& literals() const noexcept { return literals_; }

private:
  bool case_sensitive_;
  char16_t separator_;
  std::vector<std::u16string> literals_;
};

}  // namespace libquarn
