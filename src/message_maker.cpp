/*
 * Builds the protobuf requests for the manager out of parameters held by the makers. make_envelope
 * creates the message with version, type and a new sequence, and each fill writes its parameters
 * into its own part of the Request. Host names, keys and ids of this client are read from
 * Global_Config when the message is built, not when the maker is constructed.
 */
#include "message_maker.h"

#include "global_config.h"
#include "message_dispatcher.h"

// The arena owns the message: callers must not delete it, and the pointer is good only while
// arena_ lives. Each call draws a new sequence and replaces msg_, so one request must go through
// here once.
Message* Message_Maker_Base::make_envelope(int type) {
  msg_ = google::protobuf::Arena::CreateMessage<Message>(&arena_);
  msg_->set_version(Global_Config::instance().get_proto_version());
  msg_->set_msg_type(static_cast<MSG_TYPE>(type));
  msg_->set_sequence(Message_Dispatcher::instance().make_sequence());
  return msg_;
}

Create_Instance_Request_Maker::Create_Instance_Request_Maker(std::string dst_desktop_id, std::string src_dir,
                                                             std::string dst_dir, std::string name, int mode,
                                                             bool monitor_fs, bool follow_delete)
    : dst_desktop_id_(std::move(dst_desktop_id)),
      src_dir_(std::move(src_dir)),
      dst_dir_(std::move(dst_dir)),
      name_(std::move(name)),
      mode_(mode),
      monitor_fs_(monitor_fs),
      follow_delete_(follow_delete) {}

Message* Create_Instance_Request_Maker::make() {
  // The dispatcher calls make twice, to file the handler and then to write the request. Building
  // again would draw a new sequence, and the answer would no longer match the filed one.
  if (msg_ != nullptr) return msg_;
  Message* m = make_envelope(Create_Instance_Request);
  auto* req = m->mutable_request()->mutable_create_instance();
  auto* inst = req->mutable_instance();
  const auto& config = Global_Config::instance();
  inst->set_name(name_);
  inst->set_client_src(config.get_host_name());
  inst->set_client_dst(dst_desktop_id_);
  // Source and destination are separate repeated fields; adding one entry to each keeps them
  // paired by index.
  inst->add_sync_dirs_src(src_dir_);
  inst->add_sync_dirs_dst(dst_dir_);
  // The cast checks nothing, so mode_ must already hold a MigrateMode value.
  inst->set_mode(static_cast<MigrateMode>(mode_));
  inst->set_monitor_fs(monitor_fs_);
  inst->set_follow_delete(follow_delete_);
  inst->set_client_uuid(config.get_client_uuid());
  req->set_create_only(true);
  return msg_;
}

// A null host becomes an empty string, which fill then leaves unset in the request; a null pointer
// given to std::string directly would be undefined behaviour.
InstancesReqMaker::InstancesReqMaker(const char* src, const char* dst, std::vector<std::string> st)
    : src_host(src ? src : ""), dst_host(dst ? dst : ""), status(std::move(st)) {}

void InstancesReqMaker::fill(Request& r) const {
  auto* q = r.mutable_get_instance();
  if (!src_host.empty()) q->set_src_host(src_host);
  if (!dst_host.empty()) q->set_dst_host(dst_host);
  q->set_client_uuid(Global_Config::instance().get_client_uuid());
  for (const auto& s : status) q->add_status(s);
}

void StartInstReqMaker::fill(Request& r) const {
  auto* q = r.mutable_start_instance();
  q->set_instance_id(instance_id);
  // Fixed here, so a caller cannot choose it; not_stop_sync in the stop request is fixed the same
  // way.
  q->set_set_pending_only(true);
}

void StopInstReqMaker::fill(Request& r) const {
  auto* q = r.mutable_stop_instance();
  q->set_instance_id(instance_id);
  q->set_not_stop_sync(true);
}

void StartSyncReqMaker::fill(Request& r) const {
  auto* q = r.mutable_start_rsync();
  q->set_instance_id(instance_id);
  q->set_pull_mode(pull_mode);
  q->set_monitor_fs(monitor_fs);
  q->set_extra_opt(extra_opt);
}

void GetDirReqMaker::fill(Request& r) const {
  auto* q = r.mutable_get_dir_request();
  q->set_host_name(host_name);
  q->set_dir_name(dir_name);
  q->set_show_hidden(show_hidden);
}

// The caller supplies only the user name and the cloud hosts. The configuration must hold the
// access key and desktop uuid by the time this runs.
void LoginReqMaker::fill(Request& r) const {
  const auto& config = Global_Config::instance();
  auto* q = r.mutable_login_approve();
  q->set_user_name(user_name);
  q->set_login_host(config.get_host_name());
  q->set_auth_key(config.get_access_key());
  q->set_auth_type(1);
  for (const auto& h : cloud_hosts) q->add_cloud_hosts(h);
  q->set_os(LINUX);
  q->set_desktop_uuid(config.get_desktop_uuid());
}

void MakeDirReqMaker::fill(Request& r) const {
  auto* q = r.mutable_make_new_folder();
  q->set_desktop_id(desktop_id);
  q->set_file_path(file_path);
}

// operate_type is cast unchecked and must be a BatchOperateType value; the ids keep their order,
// and duplicates are passed on.
void BatchOperationMaker::fill(Request& r) const {
  auto* q = r.mutable_batch_operation_request();
  q->set_operatetype(static_cast<BatchOperateType>(operate_type));
  for (auto id : instance_ids) q->add_instance_id(id);
}

void UpdateCloudDesktopReqMaker::fill(Request& r) const {
  auto* q = r.mutable_update_cloud_desks();
  q->set_user_name(user_name);
  for (const auto& h : cloud_hosts) q->add_cloud_hosts(h);
}

// An empty failed_files adds no entries; the status, message and exit code are still set.
void SetSyncStatusReqMaker::fill(Request& r) const {
  auto* q = r.mutable_set_sync();
  q->set_instance_id(instance_id);
  q->set_status(status);
  q->set_errmsg(errmsg);
  q->set_rsync_exit_code(rsync_exit_code);
  for (const auto& f : failed_files) q->add_failed_file_list(f);
}

void GetErrorFilesReqMaker::fill(Request& r) const {
  auto* q = r.mutable_get_error_files();
  q->set_instance_id(instance_id);
  q->set_pageindex(page_index);
  q->set_itemsperpage(items_per_page);
}

void DeletePathReqMaker::fill(Request& r) const {
  auto* q = r.mutable_delete_path();
  q->set_desktop_id(desktop_id);
  q->set_path(path);
}

// One desktop_id goes with both paths, so a rename cannot name two desktops.
void RenameReqMaker::fill(Request& r) const {
  auto* q = r.mutable_rename();
  q->set_desktop_id(desktop_id);
  q->set_old_path(old_path);
  q->set_new_path(new_path);
}
