// The reading side of the manager connection: one frame at a time from the current socket, parsed
// and routed (responses to their handlers, orders obeyed, instance notices applied).
#pragma once

#include "Message.pb.h"
#include "orvik/buffer.h"

// Reads and routes one frame from the connection of `epoch` (the manager socket's epoch when
// `socket` was read from it); false when nothing could be read (the caller pauses).
bool recv_message(int socket, std::uint32_t epoch, orvik::Buffer& buffer);
// Receives up to `length` bytes while the manager socket is still the connection of `epoch` (a
// new connection that got the same descriptor number is another connection); the count or -1.
int recv_n(int socket, std::uint32_t epoch, std::uint8_t* data, int length, int flags);
// Reads the frame whose whole size recv_message put in buffer.length, then parses and routes it.
void read_body(int socket, std::uint32_t epoch, orvik::Buffer& buffer);
// Routes one parsed message from the manager.
void route_message(const Message& msg);

// Thread body: obeys one stop-sync order and answers it.
void handle_stop_sync_request(Message msg);
// Accepts one log-upload order and starts its thread.
void handle_upload_log(const Message& msg);
