// Response handlers of manager requests: the interface the dispatcher calls, the front-end
// handler that answers one request with a return code, and the handler a waiting thread uses.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "Message.pb.h"

class Message_Handler {
public:
  enum error_type { ok = 0, timeout = 1, send_failed = 2, invalid_response = 3 };

  virtual ~Message_Handler() = default;
  virtual void handle(const Message& response) = 0;
  virtual void on_error(error_type kind) = 0;
  virtual bool is_type_keyed() { return msg_type() != Message_Error; }
  // 0: filed by sequence.
  virtual MSG_TYPE msg_type() { return Message_Error; }
  virtual void merge(const std::shared_ptr<Message_Handler>& newer, bool& send_needed);

  // True for exactly one caller: the dispatcher gives a sequence-filed handler one outcome only,
  // whichever of a response, a send failure or an expiry comes first.
  bool claim_outcome() noexcept { return !outcome_claimed_.exchange(true); }

private:
  std::atomic<bool> outcome_claimed_{false};
};

// "ok", "timeout", "send-failed", "invalid-response"; "unknown" for any other value.
const char* error_type_name(int kind) noexcept;

class Message_Response_Handler : public Message_Handler {
public:
  explicit Message_Response_Handler(std::string request_id) : request_id_(std::move(request_id)) {}

  void handle(const Message& response) override;
  void on_error(error_type kind) override;

  // True when the message has a response part whose result is true. A negative response stores
  // the manager's description in `error_text`.
  static bool is_valid(const Message& response, std::string& error_text);

protected:
  // Answers the front-end (when a request id is set) with the error text, or else `code`.
  void reply(const std::string& code);

  const std::string& request_id() const noexcept { return request_id_; }
  std::string& error_text() noexcept { return error_text_; }

private:
  std::string request_id_;
  std::string error_text_;
};

class Message_Response_Future_Handler : public Message_Handler {
public:
  Message_Response_Future_Handler() = default;

  void handle(const Message& response) override;
  void on_error(error_type kind) override;

  // The outcome; may be taken once.
  std::future<error_type> get_future() { return promise_.get_future(); }
  // The received message; meaningful after the future delivered ok.
  const Message& response() const noexcept { return response_; }

private:
  // Sets the promise unless it was set before.
  void settle(error_type kind);

  std::once_flag settled_;
  std::promise<error_type> promise_;
  Message response_;
};
