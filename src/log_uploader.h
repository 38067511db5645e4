// The manager's log-upload order: the external `upload_log` program, found beside our executable,
// uploads the log folder to a reachable relay address; the manager is answered with the outcome.
#pragma once

#include <string>
#include <vector>

#include "Message.pb.h"

// The program that uploads the logs: `upload_log` in the folder of the running executable.
std::string upload_log_program();
// The argument vector of the upload (each value one argument, whatever blanks or dashes it holds).
std::vector<std::string> upload_log_arguments(const std::string& address, int port, const std::string& user,
                                              const std::string& host, const std::string& folder);
// True for a dotted numeric IPv4 address.
bool is_numeric_ipv4(const std::string& address);

// Thread body: one log upload, answered with a Message_Common under `sequence`.
void upload_log_thread(ProxyServer proxy, std::string sequence);

// Test hook: the program to run in place of the one beside the executable (empty: that one).
void set_upload_log_program_for_test(std::string path);
