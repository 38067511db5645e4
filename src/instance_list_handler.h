// The handler of the manager's answer to an instance-list request: hands the list to a callback
// and, when made for a front-end request, answers it with the instances in their front-end form.
#pragma once

#include <functional>
#include <string>

#include "message_handler.h"

class Get_Instance_List_Response_Handler : public Message_Handler {
public:
  using Callback = std::function<void(const GetInstancesResponse&)>;

  // An empty request id answers nobody.
  Get_Instance_List_Response_Handler(std::string request_id, Callback callback)
      : request_id_(std::move(request_id)), callback_(std::move(callback)) {}
  ~Get_Instance_List_Response_Handler() override = default;

  void handle(const Message& response) override;
  void on_error(error_type kind) override;

private:
  std::string request_id_;
  Callback callback_;
  std::string error_text_;
};
