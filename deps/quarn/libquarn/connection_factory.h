// Builds the connection chain of one client session from its options: one base connection (plain
// TCP, encryption or relay) and, when a rate limit is configured, a rate-control layer around it.
// It connects nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libquarn/connection.h"
#include "libquarn/proxy_connection.h"
#include "libquarn/rate_control_connection.h"
#include "libquarn/types.h"

namespace libquarn {

struct Connection_Options {
  std::int64_t socket_timeout = 0;  // seconds; 0 or less sets none
  Encryption_Algorithm encryption_algo = Encryption_Algorithm::none;
  std::string encryption_key;
  std::string proxy_user;  // UTF-8; non-empty selects the relay connection
  std::uint64_t instance_id = 0;
  std::string proxy_key;  // empty leaves relay payloads in clear
  std::uint64_t rate = 0;  // bytes per second; 0 unlimited
  std::vector<Rate_Window> rate_windows;
  Rate_Group_Ptr rate_group;
  // Access key of the relay's create-channel request (a setting; never logged).
  std::string proxy_auth_key = DEFAULT_PROXY_AUTH_KEY;
};

class Connection_Factory {
public:
  explicit Connection_Factory(const Connection_Options& options) : options_(options) {}
  // An empty pointer when the options are refused.
  Connection_Ptr make();

private:
  const Connection_Options& options_;
};

}  // namespace libquarn
