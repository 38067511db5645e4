/*
 * Builds replies as JSON text and hands them to the send queue, with the shared connection flag
 * and handle deciding whether a text is queued or dropped.
 */
#include "frontend_reply.h"

#include "api.h"
#include "orvik/log.h"
#include "orvik/text.h"

std::atomic<int> ws_connected{0};
std::atomic<lws*> ws_handle{nullptr};

int websocket_send(lws* handle, const std::string& text) {
  // The handle is only tested: the queue gets the text alone, so nothing ties a queued text to
  // this connection.
  if (text.empty() || handle == nullptr || ws_connected.load() == 0) return -1;
  api::ws_send_queue().push(text);
  return 1;
}

std::string frontend_dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void response_return_param(const std::string& retcode, const std::string& id, nlohmann::json params) {
  nlohmann::json reply = nlohmann::json::object();
  reply["retcode"] = retcode;
  reply["id"] = id;
  if (!params.is_null() && !params.is_discarded()) reply["params"] = std::move(params);
  std::string text = frontend_dump(reply);
  LOGV << "result: " << orvik::utf8_to_local(text);
  websocket_send(ws_handle.load(), text);
}

void response_return(const std::string& retcode, const std::string& id) {
  response_return_param(retcode, id, nlohmann::json());
}
