// Response handlers of the front-end's manager-backed requests: each turns the manager's answer
// into the front-end reply and, for instance operations, drives the job layer.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "message_handler.h"
#include "realtime_folders.h"

class Batch_Operate_Response_Handler : public Message_Response_Handler {
public:
  Batch_Operate_Response_Handler(std::string request_id, int type, std::vector<std::int32_t> ids)
      : Message_Response_Handler(std::move(request_id)), type_(type), ids_(std::move(ids)) {}
  ~Batch_Operate_Response_Handler() override = default;
  void handle(const Message& response) override;

private:
  int type_;
  std::vector<std::int32_t> ids_;
};

// Keeps what the request asked for until the manager answers, since handle takes only the new id
// from the answer and builds the local job from the two together.
class Create_Instance_Response_Handler : public Message_Response_Handler {
public:
  // The handler becomes the sole owner of claim. Null is allowed: handle tests it before keep, and
  // reset on a null pointer does nothing.
  Create_Instance_Response_Handler(std::string request_id, std::string src_dir, std::string dst_id,
                                   std::string dst_dir, std::string name, int mode, bool realtime,
                                   bool follow_delete, std::unique_ptr<Folder_Claim> claim = nullptr)
      : Message_Response_Handler(std::move(request_id)), src_dir_(std::move(src_dir)), dst_id_(std::move(dst_id)),
        dst_dir_(std::move(dst_dir)), name_(std::move(name)), mode_(mode), realtime_(realtime),
        follow_delete_(follow_delete), claim_(std::move(claim)) {}
  ~Create_Instance_Response_Handler() override = default;
  void handle(const Message& response) override;
  // Frees the claimed folder before the base class handles the error, so the folder is not held
  // until the handler is destroyed.
  void on_error(error_type kind) override;

private:
  std::string src_dir_, dst_id_, dst_dir_, name_;
  int mode_;
  // Decides two things in handle: whether the limit on real-time jobs applies, and the new job's
  // monitor_fs.
  bool realtime_;
  bool follow_delete_;
  // A real-time instance's folder, freed with the handler unless the instance is made.
  std::unique_ptr<Folder_Claim> claim_;
};

// Also undoes a creation over the real-time limit, then with an empty request id and an empty
// path. The result of stopping the local job does not change the reply.
class Delete_Instance_Response_Handler : public Message_Response_Handler {
public:
  // An empty path removes nothing; the path was checked against the instance's folder before.
  Delete_Instance_Response_Handler(std::string request_id, std::int32_t instance_id, std::string path)
      : Message_Response_Handler(std::move(request_id)), instance_id_(instance_id), path_(std::move(path)) {}
  ~Delete_Instance_Response_Handler() override = default;
  void handle(const Message& response) override;

private:
  std::int32_t instance_id_;
  std::string path_;
};

// Holds only the request id: the reply is made from the answer alone, and a valid list is not sent
// when that id is empty.
class Get_Clients_Response_Handler : public Message_Response_Handler {
public:
  using Message_Response_Handler::Message_Response_Handler;
  ~Get_Clients_Response_Handler() override = default;
  void handle(const Message& response) override;
};

// An answer without the directory list is a failure here, while Get_Clients_Response_Handler
// replies with success when its list is missing.
class Get_Dir_Response_Handler : public Message_Response_Handler {
public:
  using Message_Response_Handler::Message_Response_Handler;
  ~Get_Dir_Response_Handler() override = default;
  void handle(const Message& response) override;
};

class Get_Error_Files_Response_Handler : public Message_Response_Handler {
public:
  using Message_Response_Handler::Message_Response_Handler;
  ~Get_Error_Files_Response_Handler() override = default;
  void handle(const Message& response) override;
};

// Starts the local job only after a valid answer from the manager, so a refused start leaves the
// job as it was.
class Start_Instance_Response_Handler : public Message_Response_Handler {
public:
  Start_Instance_Response_Handler(std::string request_id, std::int32_t instance_id)
      : Message_Response_Handler(std::move(request_id)), instance_id_(instance_id) {}
  ~Start_Instance_Response_Handler() override = default;
  void handle(const Message& response) override;

private:
  std::int32_t instance_id_;
};

// Passes false to stop_job where the delete handler passes true, and unlike it reports a failed
// stop as "0001".
class Stop_Instance_Response_Handler : public Message_Response_Handler {
public:
  Stop_Instance_Response_Handler(std::string request_id, std::int32_t instance_id)
      : Message_Response_Handler(std::move(request_id)), instance_id_(instance_id) {}
  ~Stop_Instance_Response_Handler() override = default;
  void handle(const Message& response) override;

private:
  std::int32_t instance_id_;
};

class Update_Cloud_Desks_Response_Handler : public Message_Response_Handler {
public:
  Update_Cloud_Desks_Response_Handler(std::string request_id, std::set<std::string> hosts)
      : Message_Response_Handler(std::move(request_id)), hosts_(std::move(hosts)) {}
  ~Update_Cloud_Desks_Response_Handler() override = default;
  void handle(const Message& response) override;

private:
  // Used twice in handle: merged into the cloud desks, then copied for the refresh. Being a set,
  // it holds a host named twice only once.
  std::set<std::string> hosts_;
};
