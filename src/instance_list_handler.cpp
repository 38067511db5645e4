/*
 * Passes the manager's instance list to the callback first and then answers the front end, if a
 * request id was given. An invalid answer, one without a list and a transport error end in a
 * failure reply instead, and the callback is not called. The reply code is "0000" or "0001" unless
 * error_text_ holds a text, which then takes its place.
 */
#include "instance_list_handler.h"

#include "frontend_forms.h"
#include "frontend_reply.h"
#include "orvik/log.h"
#include "orvik/text.h"

void Get_Instance_List_Response_Handler::handle(const Message& response) {
  if (!Message_Response_Handler::is_valid(response, error_text_)) {
    if (!request_id_.empty()) response_return(error_text_.empty() ? "0001" : error_text_, request_id_);
    return;
  }
  if (response.response().has_instances()) {
    const auto& list = response.response().instances();
    if (callback_) {
      callback_(list);
    } else {
      LOGE << "No callback for the instance list, seq=" << orvik::utf8_to_local(response.sequence());
    }
    if (request_id_.empty()) return;
    nlohmann::json params;  // null when the list is empty
    // The first push_back turns the null value into an object holding an array.
    for (const auto& inst : list.instances()) params["instanceList"].push_back(instance_to_json(inst));
    response_return_param(error_text_.empty() ? "0000" : error_text_, request_id_, std::move(params));
    return;
  }
  if (!request_id_.empty()) response_return(error_text_.empty() ? "0001" : error_text_, request_id_);
  LOGW << "receive message without instance, seq=" << orvik::utf8_to_local(response.sequence())
       << ", type=" << MSG_TYPE_Name(response.msg_type())
       << ", error=" << orvik::utf8_to_local(response.response().error_describe());
}

void Get_Instance_List_Response_Handler::on_error(error_type) {
  if (!request_id_.empty()) response_return(error_text_.empty() ? "0001" : error_text_, request_id_);
}
