/*
 * Builds and recognises the names this process gives its own temporary items. Prefix writes the
 * expected start into a fixed buffer, and both own_name_prefix and the live-name tests use it, so
 * what is written and what is matched cannot drift apart. has_own_name_form checks only the shape,
 * so it also accepts the mark of another process.
 */
#include "libquarn/temporary_name.h"

#include <algorithm>
#include <charconv>

#include "libquarn/system.h"

namespace libquarn {

namespace {

constexpr std::size_t MARK_DIGITS = 16;
// 7 characters of ".quarn-", 16 digits and the closing '-' make 24.
constexpr std::size_t PREFIX_SIZE = TEMPORARY_NAME_PREFIX.size() + MARK_DIGITS + 1;

// own_name_prefix() in a buffer of its own (the mark's top bit is set: always 16 digits).
struct Prefix {
  // Holds no terminating zero, so it must be used together with PREFIX_SIZE.
  char text[PREFIX_SIZE];
  Prefix() {
    char* at = std::copy(TEMPORARY_NAME_PREFIX.begin(), TEMPORARY_NAME_PREFIX.end(), text);
    at = std::to_chars(at, text + PREFIX_SIZE, sys::process_mark(), 16).ptr;
    *at = '-';
  }
};

template <typename Char>
bool begins_with_prefix(std::basic_string_view<Char> leaf) {
  // The length test keeps the loop's indexing in range, and the dot test turns away ordinary names
  // before a Prefix is built.
  if (leaf.size() < PREFIX_SIZE || leaf[0] != static_cast<Char>('.')) return false;
  const Prefix prefix;
  for (std::size_t i = 0; i < PREFIX_SIZE; ++i)
    if (leaf[i] != static_cast<Char>(static_cast<unsigned char>(prefix.text[i]))) return false;
  return true;
}

template <typename Char>
bool passes(std::basic_string_view<Char> rel) {
  for (;;) {
    const std::size_t slash = rel.find(static_cast<Char>('/'));
    // For the last component slash is npos, and substr then takes all that is left.
    if (begins_with_prefix(rel.substr(0, slash))) return true;
    if (slash == std::basic_string_view<Char>::npos) return false;
    rel.remove_prefix(slash + 1);
  }
}

bool all_of(std::string_view s, bool (*digit)(char)) {
  // Without this a name that ends right after its kind, with no number, would pass.
  if (s.empty()) return false;
  for (const char c : s)
    if (!digit(c)) return false;
  return true;
}

}  // namespace

std::string own_name_prefix() {
  const Prefix prefix;
  return std::string(prefix.text, PREFIX_SIZE);
}

bool is_own_live_name(std::string_view leaf) { return begins_with_prefix(leaf); }
bool is_own_live_name(std::u16string_view leaf) { return begins_with_prefix(leaf); }
bool passes_own_live_name(std::string_view rel) { return passes(rel); }
bool passes_own_live_name(std::u16string_view rel) { return passes(rel); }

bool has_own_name_form(std::string_view leaf, std::string_view kind) {
  // The length test comes first: the index and the substr at PREFIX_SIZE rely on it.
  if (leaf.size() < PREFIX_SIZE || leaf.substr(0, TEMPORARY_NAME_PREFIX.size()) != TEMPORARY_NAME_PREFIX ||
      leaf[PREFIX_SIZE - 1] != '-' || leaf.substr(PREFIX_SIZE, kind.size()) != kind)
    return false;
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  const auto decimal = [](char c) { return c >= '0' && c <= '9'; };
  return all_of(leaf.substr(TEMPORARY_NAME_PREFIX.size(), MARK_DIGITS), hex) &&
         all_of(leaf.substr(PREFIX_SIZE + kind.size()), decimal);
}

}  // namespace libquarn
