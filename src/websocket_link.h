// The front-end link's libwebsockets callback; the thread bodies are declared in api.h.
#pragma once

#include <cstddef>
#include <string>

struct lws;

namespace api {

// The protocol's callback: connection events, received requests and writable events. Always 0.
int web_socket_callback(lws* wsi, int reason, void* user, void* in, std::size_t len);

// One whole request text from the front-end: parsed and dispatched; whatever it throws is logged.
void handle_message(const std::string& text);

}  // namespace api
