#include "start_argument.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "orvik/log.h"

namespace {

// The "port" member: a number or a boolean, integers cut to their low 32 bits, fractions truncated.
std::int32_t port_value(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_unsigned()) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v.get<std::uint64_t>()));
  if (v.is_number_integer()) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v.get<std::int64_t>()));
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    if (!(d > -9.2e18 && d < 9.2e18)) return -1;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int64_t>(d)));
  }
  return v.get<std::int32_t>();  // raises the library's type error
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
    return true;
  } catch (const std::exception& e) {
    LOGW << "Invalid config: " << argument << ", what: " << e.what();
    return false;
  }
}
