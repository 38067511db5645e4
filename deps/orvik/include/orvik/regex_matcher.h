// A list of regular expressions, each tried as a whole-text match.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

class Regex_Matcher {
public:
  // Case-insensitive unless built case-sensitive.
  explicit Regex_Matcher(bool case_sensitive = false);
  ~Regex_Matcher();
  Regex_Matcher(Regex_Matcher&&) noexcept;
  Regex_Matcher& operator=(Regex_Matcher&&) noexcept;

  // Compiles an ECMAScript pattern and appends it. A pattern that does not compile raises
  // std::regex_error and leaves the list unchanged.
  void add(const std::u16string& pattern);
  // True when some pattern matches the whole text. Never throws: a pattern whose match fails (the
  // engine's complexity or memory limits on a long text) counts as not matching, with a warning.
  // The engine works without recursion, so a long text cannot exhaust the stack.
  bool match(std::u16string_view text) const;

  bool case_sensitive() const noexcept { return case_sensitive_; }
  std::size_t size() const noexcept { return patterns_.size(); }

private:
  struct Pattern;
  bool case_sensitive_;
  std::vector<std::unique_ptr<Pattern>> patterns_;
};

}  // namespace orvik
