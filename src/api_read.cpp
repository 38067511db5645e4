/*
 * Turns the loosely typed JSON of a request into C++ values, with one lookup and one number
 * conversion shared by the required readers. A failed required read leaves by exception, so a
 * handler needs no check after it.
 */
#include "api_read.h"

#include <cmath>

namespace api::read {
namespace {

// The library's type error, naming the key it was read for (an absent key reads as null).
[[noreturn]] void type_fail(const char* expected, const nlohmann::json& v, const char* key, const char* what = "key") {
  // 302 is the library's own id for a value of the wrong type, so callers can catch this like an
  // error raised by the library.
  throw nlohmann::json::type_error::create(
      302, std::string("type must be ") + expected + ", but is " + v.type_name() + ", " + what + " \"" + key + "\"", &v);
}

// A JSON number as int64, fractions cut toward zero.
std::int64_t number_value(const nlohmann::json& v, const char* key) {
  // The unsigned test comes first because is_number_integer() is also true for unsigned values.
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    // The limits lie just inside the int64 range, as casting a double beyond it is undefined. NaN
    // fails both comparisons and so gives 0 too; -2.7 was cut to -2 above and passes.
    if (!(d > -9.2e18 && d < 9.2e18)) return 0;
    return static_cast<std::int64_t>(d);
  }
  type_fail("number", v, key);
}

}  // namespace

const nlohmann::json& at(const nlohmann::json& v, const char* key) {
  // Static, because the function returns a reference that must outlive the call.
  static const nlohmann::json null_value;
  if (!v.is_object()) return v[key];  // the library's "cannot use operator[] ..." type error
  auto it = v.find(key);
  return it == v.end() ? null_value : *it;
}

std::string text(const nlohmann::json& v, const char* key) {
  const auto& x = at(v, key);
  if (!x.is_string()) type_fail("string", x, key);
  return x.get<std::string>();
}

std::string element_text(const nlohmann::json& element, const char* key) {
  if (!element.is_string()) type_fail("string", element, key, "an element of");
  return element.get<std::string>();
}

std::int32_t int32(const nlohmann::json& v, const char* key) {
  const auto& x = at(v, key);
  // Booleans are taken here, before number_value, which would throw on them.
  if (x.is_boolean()) return x.get<bool>() ? 1 : 0;
  return static_cast<std::int32_t>(number_value(x, key));
}

std::int64_t int64(const nlohmann::json& v, const char* key) { return number_value(at(v, key), key); }

bool boolean(const nlohmann::json& v, const char* key) {
  const auto& x = at(v, key);
  if (!x.is_boolean()) type_fail("boolean", x, key);
  return x.get<bool>();
}

bool opt_bool(const nlohmann::json& v, const char* key, bool fallback) {
  if (!v.is_object()) return fallback;
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::string opt_text(const nlohmann::json& v, const char* key, const std::string& fallback) {
  if (!v.is_object()) return fallback;
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::int64_t opt_int64(const nlohmann::json& v, const char* key, std::int64_t fallback) {
  if (!v.is_object()) return fallback;
  auto it = v.find(key);
  // A key that is present but null is not absent: it reaches number_value and throws, unlike in
  // opt_bool and opt_text, which fall back.
  return it == v.end() ? fallback : number_value(*it, key);
}

}  // namespace api::read
