// Replies to the desktop front-end: the one reply form {"id", "params", "retcode"}, its
// serialization and the queue the websocket thread writes from.
#pragma once

#include <atomic>
#include <string>

#include <nlohmann/json.hpp>

struct lws;

// 1 while a front-end connection is established (written by the websocket link).
extern std::atomic<int> ws_connected;
// The connection of the current link cycle, null when there is none.
extern std::atomic<lws*> ws_handle;

// Queues one text for the front-end: 1 when queued, -1 when dropped (empty text, no handle, or no
// connection established).
int websocket_send(lws* handle, const std::string& text);

// Every text for the front-end: compact, keys sorted, non-ASCII as raw UTF-8. Bytes that are not
// valid UTF-8 (free text from the manager) are replaced by U+FFFD, so this never throws.
std::string frontend_dump(const nlohmann::json& value);

// Builds, logs and queues one reply; a null (or discarded) params leaves the key out.
void response_return_param(const std::string& retcode, const std::string& id, nlohmann::json params);
void response_return(const std::string& retcode, const std::string& id);
