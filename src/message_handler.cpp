/*
 * Turns the outcome of a manager request into a return code for the front-end or a value for a
 * waiting thread. The first kind keeps any error description from is_valid and lets reply choose
 * what to send; the second stores the message and then fulfils a promise.
 */
#include "message_handler.h"

#include "frontend_reply.h"
#include "orvik/log.h"
#include "orvik/text.h"

// Leaves send_needed as it was; a type-keyed handler has to override this to combine requests.
void Message_Handler::merge(const std::shared_ptr<Message_Handler>&, bool&) {
  LOGE << "Oops, logical error, don't support mege on this handler";
}

const char* error_type_name(int kind) noexcept {
  switch (kind) {
    case Message_Handler::ok:
      return "ok";
    case Message_Handler::timeout:
      return "timeout";
    case Message_Handler::send_failed:
      return "send-failed";
    case Message_Handler::invalid_response:
      return "invalid-response";
    default:
      return "unknown";
  }
}

// A false result described as "disk full" makes reply send that text instead of "0001". With no
// response part error_text is not touched, so the code itself goes out.
bool Message_Response_Handler::is_valid(const Message& response, std::string& error_text) {
  if (response.has_response()) {
    if (response.response().result()) return true;
    LOGW << "receive message without result, seq=" << orvik::utf8_to_local(response.sequence())
         << ", type=" << MSG_TYPE_Name(response.msg_type())
         << ", error=" << orvik::utf8_to_local(response.response().error_describe());
    error_text = response.response().error_describe();
    return false;
  }
  LOGW << "receive invalid response, seq=" << orvik::utf8_to_local(response.sequence())
       << ", type=" << MSG_TYPE_Name(response.msg_type());
  return false;
}

void Message_Response_Handler::reply(const std::string& code) {
  if (request_id_.empty()) return;
  response_return(error_text_.empty() ? code : error_text_, request_id_);
}

void Message_Response_Handler::handle(const Message& response) {
  bool ok = is_valid(response, error_text_);
  reply(ok ? "0000" : "0001");
}

void Message_Response_Handler::on_error(error_type) { reply("0001"); }

// Setting a promise twice throws; the once flag turns a later outcome into a no-op.
void Message_Response_Future_Handler::settle(error_type kind) {
  std::call_once(settled_, [&] { promise_.set_value(kind); });
}

// A negative result also settles as ok, so the waiter must still check the result in response().
void Message_Response_Future_Handler::handle(const Message& response) {
  if (response.has_response()) {
    std::call_once(settled_, [&] {
      response_.CopyFrom(response);  // written before the promise is set
      promise_.set_value(ok);
    });
    return;
  }
  LOGW << "receive invalid response, seq=" << orvik::utf8_to_local(response.sequence())
       << ", type=" << MSG_TYPE_Name(response.msg_type());
  settle(invalid_response);
}

void Message_Response_Future_Handler::on_error(error_type kind) { settle(kind); }
