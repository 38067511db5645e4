// The front-end link's libwebsockets callback; the thread bodies are declared in api.h.
#pragma once

#include <cstddef>

struct lws;

namespace api {

// The protocol's callback: connection events, received requests and writable events. Always 0.
int web_socket_callback(lws* wsi, int reason, void* user, void* in, std::size_t len);

}  // namespace api
