// The manager session: registration (connect, manager configuration, login), the receive and
// heartbeat threads that keep the link, reconnection after silence, and logout.
#pragma once

#include <set>
#include <string>

// Opens the session: "0000" logged in, "0001" failed (the reason is in the log). A session or a
// receive thread still running from an earlier registration is ended first.
std::string Register(const std::string& user, const std::set<std::string>& hosts);
// Ends the session: both threads, every job, the instances, the connection, the manager addresses
// of the session and the folder icons. The link reports down afterwards. Always "0000".
std::string Unregister();

// Thread bodies (started by Register on detached threads).
void manager_msg_recv_thread();
void manager_heartbeat_thread();
