// The front-end link: one libwebsockets client connection at a time to the front-end's server,
// requests handled on this thread in arrival order, replies written from the queue, and the
// network-check notice.
#include "websocket_link.h"

#include <cstring>
#include <thread>
#include <vector>

#include <libwebsockets.h>

#include "api.h"
#include "frontend_reply.h"
#include "manager_socket.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "process_exit.h"

namespace api {
namespace {

std::atomic<long long> g_network_check_ms{10'000};
std::atomic<long long> g_reconnect_ms{2'000};

lws_context* ws_context = nullptr;

// The message being reassembled from its fragments; only the websocket thread touches it.
struct Incoming {
  std::string text;
  bool overflow = false;
  std::size_t dropped = 0;
};
Incoming& incoming() {
  static auto* in = new Incoming();
  return *in;
}

const char* const PROTOCOL_NAME = "example-protocol";

// The websocket library's own lines go to the log at DEBUG, not to standard error.
void library_line(int /*level*/, const char* line) {
  std::string_view text(line != nullptr ? line : "");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  LOGD << "libwebsockets: " << text;
}

int lws_entry(lws* wsi, lws_callback_reasons reason, void* user, void* in, std::size_t len) {
  return web_socket_callback(wsi, static_cast<int>(reason), user, in, len);
}

lws_protocols* protocols() {
  static lws_protocols table[2] = {
      {PROTOCOL_NAME, lws_entry, 1'048'600, 102'400, 0, nullptr, 0},
      {nullptr, nullptr, 0, 0, 0, nullptr, 0},
  };
  return table;
}

// Ends a parse as soon as the text nests deeper than MAX_REQUEST_DEPTH.
struct Too_Deep {};

void on_receive(lws* wsi, const void* in, std::size_t len) {
  Incoming& msg = incoming();
  const char* bytes = static_cast<const char*>(in);
  if (!msg.overflow) {
    if (msg.text.size() + len > MAX_REQUEST_BYTES) {
      msg.overflow = true;
      msg.dropped = msg.text.size();
      msg.text.clear();
      msg.text.shrink_to_fit();
    } else if (len > 0) {
      msg.text.append(bytes, len);
    }
  }
  if (msg.overflow) msg.dropped += len;
  if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi) != 0) return;

  if (msg.overflow) {
    LOGE << "Request too large: " << msg.dropped << " bytes, the limit is " << MAX_REQUEST_BYTES;
    response_return_param("0001", "", nlohmann::json{{"error", "request too large"}});
    msg = Incoming();
    return;
  }
  std::string text = std::move(msg.text);
  msg = Incoming();
  LOGV << "receive: " << orvik::utf8_to_local(text);
  handle_message(text);
}

void on_writeable(lws* wsi) {
  std::string text;
  if (ws_send_queue().pop(text, 0) != 0) return;
  if (text.empty()) return;
  std::vector<unsigned char> block(LWS_PRE + text.size());
  std::memcpy(block.data() + LWS_PRE, text.data(), text.size());
  int n = lws_write(wsi, block.data() + LWS_PRE, text.size(), LWS_WRITE_TEXT);
  if (n < static_cast<int>(text.size())) {
    // Not written: it goes out first on the next writable event (or the next connection).
    LOGW << "Failed to send, len=" << text.size() << ", result=" << n;
    ws_send_queue().push_front(std::move(text));
    return;
  }
  LOGV << "send: " << orvik::utf8_to_local(text) << " len=" << text.size();
}

void connection_gone() {
  ws_connected.store(0);
  ws_handle.store(nullptr);
  incoming() = Incoming();
}

}  // namespace

void handle_message(const std::string& text) {
  try {
    // The parser keeps its own stack; the depth check stops it before a deep value exists, so no
    // recursive walk (a copy, a dump, a comparison, a destruction) ever meets one.
    auto depth_guard = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
      if ((event == nlohmann::json::parse_event_t::object_start ||
           event == nlohmann::json::parse_event_t::array_start) &&
          depth >= MAX_REQUEST_DEPTH)
        throw Too_Deep{};
      return true;
    };
    nlohmann::json request;
    try {
      request = nlohmann::json::parse(text, depth_guard, false, true);
    } catch (const Too_Deep&) {
      LOGE << "Request nested too deeply: more than " << MAX_REQUEST_DEPTH << " levels, " << text.size()
           << " bytes, refused";
      response_return_param("0001", "", nlohmann::json{{"error", "request nested too deeply"}});
      return;
    }
    electron_js_api_request(request);
  } catch (const std::exception& e) {
    LOGW << "Exception catch " << e.what() << ", msg: " << text;
  }
}

int web_socket_callback(lws* wsi, int reason, void*, void* in, std::size_t len) {
  switch (reason) {
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
      connection_gone();
      LOGI << "reason: " << reason;
      LOGI << "error: " << ws_connected.load();
      if (in != nullptr) {
        LOGI << "errmsg: " << std::string(static_cast<const char*>(in), len);
      }
      break;
    case LWS_CALLBACK_CLOSED:
      connection_gone();
      LOGI << "reason: " << reason;
      LOGI << "error: " << ws_connected.load();
      break;
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
      ws_connected.store(1);
      LOGI << "connected:" << ws_connected.load();
      break;
    case LWS_CALLBACK_CLIENT_RECEIVE:
      try {
        on_receive(wsi, in, len);
      } catch (const std::exception& e) {
        LOGW << "Exception catch " << e.what() << ", msg: " << std::string(static_cast<const char*>(in), len);
      }
      break;
    case LWS_CALLBACK_CLIENT_WRITEABLE:
      on_writeable(wsi);
      break;
    case LWS_CALLBACK_WSI_DESTROY:
      connection_gone();
      LOGI << "destroy:" << ws_connected.load();
      break;
    default:
      break;
  }
  return 0;
}

void websocket_thread_i(const std::string& address, std::int32_t port) {
  if (address.empty() || port <= 0) return;
  // Its informational lines alone, and only where the log keeps them.
  lws_set_log_level(orvik::log::enabled(orvik::log::Severity::debug) ? LLL_INFO : 0, library_line);

  lws_context_creation_info info;
  std::memset(&info, 0, sizeof info);
  info.port = CONTEXT_PORT_NO_LISTEN;
  info.protocols = protocols();
  info.gid = -1;
  info.uid = -1;
  info.options = LWS_SERVER_OPTION_SKIP_SERVER_CANONICAL_NAME;
  LOGD << "before lws_create_context";
  ws_context = lws_create_context(&info);
  LOGD << "after lws_create_context";

  if (ws_context != nullptr) {
    lws_client_connect_info ci;
    std::memset(&ci, 0, sizeof ci);
    ci.context = ws_context;
    ci.address = address.c_str();
    ci.port = port;
    ci.ssl_connection = 0;
    ci.path = "/";
    ci.host = lws_canonical_hostname(ws_context);
    ci.origin = "origin";
    ci.protocol = PROTOCOL_NAME;
    LOGD << "before lws_client_connect_via_info";
    lws* handle = lws_client_connect_via_info(&ci);
    // The callback may already have reported a failed connection during the call.
    if (handle != nullptr && ws_handle.load() == nullptr) ws_handle.store(handle);
    LOGD << "after lws_client_connect_via_info";
    if (handle != nullptr) {
      LOGI << "web_socket connected";
      auto exit_seen = std::chrono::steady_clock::time_point::max();
      while (ws_handle.load() != nullptr) {
        lws_service(ws_context, 1000);
        lws* h = ws_handle.load();
        if (h == nullptr) break;
        // Once the process is to end, the remaining replies get a short time to go out.
        if (exit_flag.load()) {
          auto now = std::chrono::steady_clock::now();
          if (exit_seen == std::chrono::steady_clock::time_point::max()) exit_seen = now;
          if (ws_send_queue().size() == 0 || now - exit_seen > std::chrono::milliseconds(300)) break;
        }
        lws_callback_on_writable(h);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
  ws_connected.store(0);
  ws_handle.store(nullptr);
  lws_context_destroy(ws_context);
  ws_context = nullptr;
  incoming() = Incoming();
  LOGI << "socket destroy";
}

void websocket_thread(std::string host, std::int32_t port) {
  while (!exit_flag.load()) {
    websocket_thread_i(host, port);
    if (wait_for_exit(std::chrono::milliseconds(g_reconnect_ms.load()))) break;
  }
}

void notify_network_check(std::string code) {
  nlohmann::json j = nlohmann::json::object();
  j["funcname"] = "networkCheck";
  j["retcode"] = std::move(code);
  websocket_send(ws_handle.load(), frontend_dump(j));
}

void network_check_thread() {
  while (!exit_flag.load()) {
    if (wait_for_exit(std::chrono::milliseconds(g_network_check_ms.load()))) break;
    if (frontend_registered.load()) notify_network_check(manager_link_status());
  }
}

void set_waits_for_test(std::chrono::milliseconds network_check, std::chrono::milliseconds reconnect) {
  g_network_check_ms.store(network_check.count());
  g_reconnect_ms.store(reconnect.count());
}

}  // namespace api
