// The start-up argument: the JSON object {"ip": text, "port": number} that names the front-end's
// websocket server.
#pragma once

#include <cstdint>
#include <string>

// Reads "ip" and "port" from the argument (comments allowed): whether they name an address to
// connect to, a host (a name or an address, not empty) and a port from 1 to 65535 (a number, its
// fraction cut, or true for 1). A value that is not an object, a member of the wrong type, or an
// address that names no host or no port is logged as a warning beginning "Invalid config: "; what
// was read before the error stays (an "ip" read before a bad "port" stays, the port stays -1).
bool parse_start_argument(const std::string& argument, std::string& ip, std::int32_t& port);

// How the client is started, one line for standard error where its argument is missing or unreadable.
extern const char* const START_USAGE;
