// Reading the keys of a front-end request: a required key of the wrong type (or absent) throws the
// JSON library's type error, naming the key, which the receive path logs; optional keys fall back
// to a default.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace api::read {

// The value under `key`, a null value when absent; throws when `v` is not an object.
const nlohmann::json& at(const nlohmann::json& v, const char* key);

std::string text(const nlohmann::json& v, const char* key);
// Any number (a fraction cut off) or a boolean.
std::int32_t int32(const nlohmann::json& v, const char* key);
// Any number (a fraction cut off); a boolean does not pass.
std::int64_t int64(const nlohmann::json& v, const char* key);
bool boolean(const nlohmann::json& v, const char* key);
// An element of the array under `key`, which must be text.
std::string element_text(const nlohmann::json& element, const char* key);

// The request's "params" (null when absent).
inline const nlohmann::json& params(const nlohmann::json& request) { return at(request, "params"); }
// The request's "id", read first by every handler.
inline std::string id(const nlohmann::json& request) { return text(request, "id"); }

// Optional keys: used only when present with the expected type.
bool opt_bool(const nlohmann::json& v, const char* key, bool fallback);
std::string opt_text(const nlohmann::json& v, const char* key, const std::string& fallback);
// Present: read as int64 (and so throws on a wrong type); absent: the fallback.
std::int64_t opt_int64(const nlohmann::json& v, const char* key, std::int64_t fallback);

}  // namespace api::read
