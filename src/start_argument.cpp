#include "start_argument.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "orvik/log.h"

namespace {

// The "port" member: a number or a boolean (true is 1), fractions truncated toward zero. -1 where that
// lies outside 1 to 65535 and so names no port.
std::int32_t port_value(const nlohmann::json& v) {
  double n = -1;
  if (v.is_boolean()) n = v.get<bool>() ? 1 : 0;
  else if (v.is_number_unsigned()) n = static_cast<double>(v.get<std::uint64_t>());
  else if (v.is_number_integer()) n = static_cast<double>(v.get<std::int64_t>());
  else if (v.is_number_float()) n = std::trunc(v.get<double>());
  else return v.get<std::int32_t>();  // raises the library's type error
  return n >= 1 && n <= 65535 ? static_cast<std::int32_t>(n) : -1;
}

}  // namespace

const char* const START_USAGE =
    "usage: vantorel '{\"ip\": \"127.0.0.1\", \"port\": 8080}' (the file-sync client's background process: "
    "its desktop front-end starts it with the address of the front-end's websocket server)\n";

bool parse_start_argument(const std::string& argument, std::string& ip, std::int32_t& port) {
  ip.clear();
  port = -1;
  try {
    nlohmann::json value = nlohmann::json::parse(argument, nullptr, false, true);
    if (value.is_null()) value = nlohmann::json::object();
    ip = value["ip"].get<std::string>();
    port = port_value(value["port"]);
  } catch (const std::exception& e) {
    LOGW << "Invalid config: " << argument << ", what: " << e.what();
    return false;
  }
  // A host is a name or an address: any text but the empty one (or one the C layer would cut short).
  const char* unusable = nullptr;
  if (ip.empty() || ip.find('\0') != std::string::npos) unusable = "\"ip\" names no host";
  else if (port == -1) unusable = "\"port\" names no port, a number from 1 to 65535";
  if (unusable != nullptr) {
    LOGW << "Invalid config: " << argument << ", what: " << unusable;
    return false;
  }
  return true;
}
