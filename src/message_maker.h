// Request makers: each holds one request's arguments and builds, on its first make(), the whole
// envelope Message in its own arena; later calls return the same message (same sequence).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/arena.h>

#include "Message.pb.h"

// Lets a sender treat every request kind alike, through one virtual make(), while templates supply
// what differs. Generic_Request_Maker writes two texts on the envelope itself,
// Generic_Instance_Request_Maker attaches one sub-message carrying an instance id, and
// Spec_Request_Maker passes the envelope's Request to a policy's fill(). The arguments are stored
// at construction and first used in make(), so the message reflects what the constructor was
// given. The makers here that define make() inline use msg_ as the mark that the message is built,
// without locking, so concurrent first calls on one maker need outside ordering.
class Message_Maker {
public:
  // Makers are deleted through this type; the virtual destructor is what then releases the arena
  // and the stored arguments of the derived class.
  virtual ~Message_Maker() = default;
  // The result belongs to the maker's arena: callers must not delete it, nor use it after the
  // maker is gone.
  virtual Message* make() = 0;
};

// The arena, the built message and the envelope every maker sets.
class Message_Maker_Base : public Message_Maker {
protected:
  // Creates the message with version, type and the next dispatcher sequence.
  Message* make_envelope(int type);

  // Sub-messages created here share the envelope's lifetime and are freed together with it, in one
  // step, when the maker is destroyed.
  google::protobuf::Arena arena_;
  // The inline make() overrides test and return this pointer but do not assign it: they rely on
  // make_envelope storing its result here.
  Message* msg_ = nullptr;
};

// Policy is any type with a fill() that accepts a Request; it is resolved at compile time, so
// policies need no base class. Type is the number given to make_envelope, which ties one policy to
// one message type per instantiation.
template <typename Policy, int Type>
class Spec_Request_Maker : public Message_Maker_Base {
public:
  // The arguments go straight to the Policy constructor, so a maker is created with exactly the
  // parameters its policy declares, and moved strings or vectors stay moves.
  template <typename... Args>
  explicit Spec_Request_Maker(Args&&... args) : policy_(std::forward<Args>(args)...) {}

  Message* make() override {
    // mutable_request() creates the Request inside the envelope when absent, so fill() gets a live
    // object to write into and has nothing to attach.
    if (msg_ == nullptr) policy_.fill(*make_envelope(Type)->mutable_request());
    return msg_;
  }

private:
  Policy policy_;
};

// For message types whose arguments are fields of the envelope: this maker never calls
// mutable_request(), so it leaves the request part unset.
template <int Type>
class Generic_Request_Maker : public Message_Maker_Base {
public:
  // A null text is taken as empty.
  Generic_Request_Maker(const char* session_id, const char* describe)
      : session_id_(session_id ? session_id : ""), describe_(describe ? describe : "") {}

  Message* make() override {
    if (msg_ == nullptr) {
      Message* m = make_envelope(Type);
      m->set_session_id(session_id_);
      m->set_describe(describe_);
    }
    return msg_;
  }

private:
  std::string session_id_;
  std::string describe_;
};

// Attach is the setter of Request that takes over a Req pointer. With it as a parameter, one
// template serves each sub-message having an instance_id; Delete_Instance_Request_Maker, for
// example, combines DeleteInstanceRequest, its set_allocated setter and type 20.
template <typename Req, void (Request::*Attach)(Req*), int Type>
class Generic_Instance_Request_Maker : public Message_Maker_Base {
public:
  explicit Generic_Instance_Request_Maker(std::int32_t instance_id) : instance_id_(instance_id) {}

  Message* make() override {
    if (msg_ == nullptr) {
      Message* m = make_envelope(Type);
      // Created on the envelope's arena because the set_allocated setter takes the pointer over:
      // with both on one arena it is linked in directly, and no separate delete is due.
      Req* req = google::protobuf::Arena::CreateMessage<Req>(&arena_);
      req->set_instance_id(instance_id_);
      (m->mutable_request()->*Attach)(req);
    }
    return msg_;
  }

private:
  std::int32_t instance_id_;
};

using Delete_Instance_Request_Maker =
    Generic_Instance_Request_Maker<DeleteInstanceRequest, &Request::set_allocated_delete_instance, 20>;

// Derives from the base directly rather than acting as a policy, so its make() has to keep the
// build-once rule itself.
class Create_Instance_Request_Maker : public Message_Maker_Base {
public:
  Create_Instance_Request_Maker(std::string dst_desktop_id, std::string src_dir, std::string dst_dir,
                                std::string name, int mode, bool monitor_fs, bool follow_delete);
  Message* make() override;

private:
  std::string dst_desktop_id_, src_dir_, dst_dir_, name_;
  int mode_;
  bool monitor_fs_, follow_delete_;
};

// The policies of Spec_Request_Maker: the arguments of one request kind and how they fill it.
struct InstancesReqMaker {
  // The hosts come as C strings but are kept as std::string, so the caller's buffers need not live
  // until make().
  InstancesReqMaker(const char* src_host, const char* dst_host, std::vector<std::string> status);
  void fill(Request& r) const;
  std::string src_host, dst_host;
  std::vector<std::string> status;
};

struct StartInstReqMaker {
  explicit StartInstReqMaker(std::int32_t id) : instance_id(id) {}
  void fill(Request& r) const;
  std::int32_t instance_id;
};

struct StopInstReqMaker {
  explicit StopInstReqMaker(std::int32_t id) : instance_id(id) {}
  void fill(Request& r) const;
  std::int32_t instance_id;
};

struct StartSyncReqMaker {
  // Two bools stand side by side, so swapping them still compiles: (7, true, false, "") means
  // pull_mode on and monitor_fs off for instance 7.
  StartSyncReqMaker(std::int32_t id, bool pull, bool monitor, std::string extra)
      : instance_id(id), pull_mode(pull), monitor_fs(monitor), extra_opt(std::move(extra)) {}
  void fill(Request& r) const;
  std::int32_t instance_id;
  bool pull_mode;
  bool monitor_fs;
  std::string extra_opt;
};

struct GetDirReqMaker {
  GetDirReqMaker(std::string host, std::string dir, bool hidden)
      : host_name(std::move(host)), dir_name(std::move(dir)), show_hidden(hidden) {}
  void fill(Request& r) const;
  std::string host_name, dir_name;
  bool show_hidden;
};

struct LoginReqMaker {
  // The set drops duplicate hosts and hands them to fill() in sorted order, not in the order they
  // were added.
  LoginReqMaker(std::string user, std::set<std::string> hosts)
      : user_name(std::move(user)), cloud_hosts(std::move(hosts)) {}
  void fill(Request& r) const;
  std::string user_name;
  std::set<std::string> cloud_hosts;
};

struct MakeDirReqMaker {
  MakeDirReqMaker(std::string desktop, std::string path) : desktop_id(std::move(desktop)), file_path(std::move(path)) {}
  void fill(Request& r) const;
  std::string desktop_id, file_path;
};

struct BatchOperationMaker {
  // The ids are kept as given, in order and with duplicates; neither they nor the type are checked
  // here.
  BatchOperationMaker(int type, std::vector<std::int32_t> ids) : operate_type(type), instance_ids(std::move(ids)) {}
  void fill(Request& r) const;
  int operate_type;
  std::vector<std::int32_t> instance_ids;
};

struct UpdateCloudDesktopReqMaker {
  UpdateCloudDesktopReqMaker(std::string user, std::set<std::string> hosts)
      : user_name(std::move(user)), cloud_hosts(std::move(hosts)) {}
  void fill(Request& r) const;
  std::string user_name;
  std::set<std::string> cloud_hosts;
};

struct SetSyncStatusReqMaker {
  // A null err is stored as an empty text, so errmsg alone cannot tell "no message" from an empty
  // one.
  SetSyncStatusReqMaker(std::int32_t id, InstanceStatus st, const char* err, std::int32_t exit_code,
                        std::vector<std::string> failed)
      : instance_id(id), status(st), errmsg(err ? err : ""), rsync_exit_code(exit_code), failed_files(std::move(failed)) {}
  void fill(Request& r) const;
  std::int32_t instance_id;
  InstanceStatus status;
  std::string errmsg;
  std::int32_t rsync_exit_code;
  std::vector<std::string> failed_files;
};

struct GetErrorFilesReqMaker {
  // Page values are stored unchecked, zero and negative ones included.
  GetErrorFilesReqMaker(std::int32_t id, std::int32_t page, std::int32_t per_page)
      : instance_id(id), page_index(page), items_per_page(per_page) {}
  void fill(Request& r) const;
  std::int32_t instance_id, page_index, items_per_page;
};

struct DeletePathReqMaker {
  DeletePathReqMaker(std::string desktop, std::string p) : desktop_id(std::move(desktop)), path(std::move(p)) {}
  void fill(Request& r) const;
  std::string desktop_id, path;
};

struct RenameReqMaker {
  // The old path comes before the new one; both are plain strings, so the compiler cannot catch a
  // swap.
  RenameReqMaker(std::string desktop, std::string from, std::string to)
      : desktop_id(std::move(desktop)), old_path(std::move(from)), new_path(std::move(to)) {}
  void fill(Request& r) const;
  std::string desktop_id, old_path, new_path;
};
