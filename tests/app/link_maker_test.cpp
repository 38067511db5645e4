// Request makers: every maker's envelope and request part against the request tables.
#include <gtest/gtest.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include <functional>
#include <memory>

#include "global_config.h"
#include "message_dispatcher.h"
#include "message_maker.h"

namespace {

// Builds requests through their makers and compares them with requests written by hand in protobuf
// text format. A table drives the common checks of envelope and content; the other tests look at
// presence on the wire, at makers without a request part, and at the message a maker keeps after
// its first make. Sequences come from the shared Message_Dispatcher instance, so tests compare
// prefixes and differences, not fixed numbers. The counter is read after the last dash because the
// host name before it may contain dashes too.
std::uint64_t counter_of(const std::string& sequence) {
  return std::stoull(sequence.substr(sequence.rfind('-') + 1));
}

Request parse_request(const std::string& text) {
  Request r;
  // Field names are looked up while the test runs, so a misspelt one in the table shows up here,
  // with its text, and not when compiling.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &r)) << text;
  return r;
}

struct Maker_Case {
  const char* name;
  // A function, so that each maker is built inside the loop under its own trace, and makers of
  // different types fit one table through their base class.
  std::function<std::shared_ptr<Message_Maker>()> make;
  // Equals the number given to the maker as template argument, where it has one.
  int type;
  std::string expected;  // the request part, text format; empty: no request part
};

TEST(LinkMaker, EveryMakerBuildsItsRequest) {
  const auto& config = Global_Config::instance();
  // These values depend on the machine, so the expected texts are put together from them at run
  // time.
  const std::string uuid = config.get_client_uuid();
  const std::string host = config.get_host_name();
  const std::string key = config.get_access_key();
  // A field missing from an expected text must be unset in the request: null texts, an exit code
  // of 0 and the false third argument of "start sync" leave no trace. Names held in a std::set
  // come out sorted, so 'a-desk' precedes 'z-desk', while the batch ids keep the order given, 5,
  // 1, 3. Backslashes are escaped twice, once for C++ and once for the text format, so four in the
  // source stand for one in the path.
  const std::vector<Maker_Case> cases = {
      {"instances", [] { return std::make_shared<Spec_Request_Maker<InstancesReqMaker, 9>>("", "dst-1", std::vector<std::string>{"RUNNING", "FINISH"}); },
       9, "get_instance { dst_host: 'dst-1' status: 'RUNNING' status: 'FINISH' client_uuid: '" + uuid + "' }"},
      {"instances null hosts", [] { return std::make_shared<Spec_Request_Maker<InstancesReqMaker, 9>>(nullptr, nullptr, std::vector<std::string>{}); },
       9, "get_instance { client_uuid: '" + uuid + "' }"},
      {"create", [] { return std::make_shared<Create_Instance_Request_Maker>("desk-9", "/home/a/", "D:\\b\\", "PCabc", 1, true, false); },
       13, "create_instance { instance { name: 'PCabc' client_src: '" + host + "' client_dst: 'desk-9' sync_dirs_src: '/home/a/' sync_dirs_dst: 'D:\\\\b\\\\' mode: PULL monitor_fs: true follow_delete: false client_uuid: '" + uuid + "' } create_only: true }"},
      {"start", [] { return std::make_shared<Spec_Request_Maker<StartInstReqMaker, 15>>(7); },
       15, "start_instance { instance_id: 7 set_pending_only: true }"},
      {"stop", [] { return std::make_shared<Spec_Request_Maker<StopInstReqMaker, 18>>(8); },
       18, "stop_instance { instance_id: 8 not_stop_sync: true }"},
      {"delete", [] { return std::make_shared<Delete_Instance_Request_Maker>(9); },
       20, "delete_instance { instance_id: 9 }"},
      {"start sync", [] { return std::make_shared<Spec_Request_Maker<StartSyncReqMaker, 22>>(StartSyncReqMaker{3, true, false, "-x"}); },
       22, "start_rsync { instance_id: 3 pull_mode: true extra_opt: '-x' }"},
      {"get dir", [] { return std::make_shared<Spec_Request_Maker<GetDirReqMaker, 38>>("h1", "/d/", false); },
       38, "get_dir_request { host_name: 'h1' dir_name: '/d/' show_hidden: false }"},
      {"login", [] { return std::make_shared<Spec_Request_Maker<LoginReqMaker, 50>>("alice", std::set<std::string>{"z-desk", "a-desk"}); },
       50, "login_approve { user_name: 'alice' login_host: '" + host + "' auth_key: '" + key + "' auth_type: 1 cloud_hosts: 'a-desk' cloud_hosts: 'z-desk' os: LINUX desktop_uuid: '" + config.get_desktop_uuid() + "' }"},
      {"make dir", [] { return std::make_shared<Spec_Request_Maker<MakeDirReqMaker, 52>>("desk", "/new"); },
       52, "make_new_folder { desktop_id: 'desk' file_path: '/new' }"},
      {"batch", [] { return std::make_shared<Spec_Request_Maker<BatchOperationMaker, 61>>(2, std::vector<std::int32_t>{5, 1, 3}); },
       61, "batch_operation_request { operateType: STOP instance_id: [5, 1, 3] }"},
      {"cloud desks", [] { return std::make_shared<Spec_Request_Maker<UpdateCloudDesktopReqMaker, 64>>("bob", std::set<std::string>{"b", "a"}); },
       64, "update_cloud_desks { user_name: 'bob' cloud_hosts: 'a' cloud_hosts: 'b' }"},
      {"set status", [] { return std::make_shared<Spec_Request_Maker<SetSyncStatusReqMaker, 66>>(4, INSTANCE_ERROR, "disk full", 23, std::vector<std::string>{"f1", "f2"}); },
       66, "set_sync { instance_id: 4 status: INSTANCE_ERROR errmsg: 'disk full' rsync_exit_code: 23 failed_file_list: ['f1', 'f2'] }"},
      {"set status null text", [] { return std::make_shared<Spec_Request_Maker<SetSyncStatusReqMaker, 66>>(4, INSTANCE_FINISH, nullptr, 0, std::vector<std::string>{}); },
       66, "set_sync { instance_id: 4 status: INSTANCE_FINISH }"},
      {"error files", [] { return std::make_shared<Spec_Request_Maker<GetErrorFilesReqMaker, 76>>(6, 2, 50); },
       76, "get_error_files { instance_id: 6 pageIndex: 2 itemsPerPage: 50 }"},
      {"delete path", [] { return std::make_shared<Spec_Request_Maker<DeletePathReqMaker, 77>>("desk", "/p"); },
       77, "delete_path { desktop_id: 'desk' path: '/p' }"},
      {"rename", [] { return std::make_shared<Spec_Request_Maker<RenameReqMaker, 78>>("desk", "/a", "/b"); },
       78, "rename { desktop_id: 'desk' old_path: '/a' new_path: '/b' }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto maker = c.make();
    const Message* m = maker->make();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->msg_type(), c.type);
    EXPECT_EQ(m->version(), config.get_proto_version());
    // rfind with position 0 looks only at the start, so this tests that the sequence begins with
    // the prefix.
    EXPECT_EQ(m->sequence().rfind(Message_Dispatcher::instance().sequence_prefix() + "-", 0), 0u);
    EXPECT_FALSE(m->has_response());
    EXPECT_FALSE(m->has_notification());
    EXPECT_TRUE(m->session_id().empty());
    // Stops the test here, as the comparison below would otherwise run against a default request.
    ASSERT_TRUE(m->has_request());
    Request expected = parse_request(c.expected);
    std::string diff;
    google::protobuf::util::MessageDifferencer d;
    // Has to be set before Compare, which fills diff with the differences that the failure message
    // prints.
    d.ReportDifferencesToString(&diff);
    // Besides the values, this compares which fields are set and the order of repeated ones.
    EXPECT_TRUE(d.Compare(expected, m->request())) << diff;
  }
}

TEST(LinkMaker, ExplicitPresenceFieldsAreSentWhenFalse) {
  Create_Instance_Request_Maker create("d", "s", "t", "n", 0, false, false);
  // A field without explicit presence would be dropped when false, and the receiver could not tell
  // "false" from "not given".
  EXPECT_TRUE(create.make()->request().create_instance().instance().has_follow_delete());
  Spec_Request_Maker<GetDirReqMaker, 38> dir("h", "/", false);
  EXPECT_TRUE(dir.make()->request().get_dir_request().has_show_hidden());
  // An empty source host is not on the wire at all.
  Spec_Request_Maker<InstancesReqMaker, 9> list("", "", std::vector<std::string>{});
  std::string wire = list.make()->request().get_instance().SerializeAsString();
  InstancesRequest back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_TRUE(back.src_host().empty());
  // The tag is (1 << 3) | 2 = 0x0a: field 1, length-delimited. The search covers the whole
  // message, so it relies on client_uuid, the one field left, being neither 10 bytes long nor
  // containing that byte.
  EXPECT_EQ(wire.find('\x0a'), std::string::npos);  // field 1 (src_host) tag
}

TEST(LinkMaker, GenericMakersCarryTheirTextsAndNoRequest) {
  // The first text travels as session_id and the second as describe, in the envelope itself.
  Generic_Request_Maker<71> config_req("carol", "10.0.0.1,10.0.0.2");
  const Message* m = config_req.make();
  EXPECT_EQ(m->msg_type(), Manager_Config_Request);
  EXPECT_EQ(m->session_id(), "carol");
  EXPECT_EQ(m->describe(), "10.0.0.1,10.0.0.2");
  EXPECT_FALSE(m->has_request());

  // Null must be checked for before a std::string is made from it; it then reads back as empty
  // text.
  Generic_Request_Maker<5> clients(nullptr, nullptr);
  EXPECT_TRUE(clients.make()->session_id().empty());
  EXPECT_TRUE(clients.make()->describe().empty());
  Generic_Request_Maker<70> upload(nullptr, nullptr);
  EXPECT_EQ(upload.make()->msg_type(), Upload_File_Request);
}

TEST(LinkMaker, MakeOnceKeepsMessageAndSequence) {
  Spec_Request_Maker<StartInstReqMaker, 15> a(1);
  Spec_Request_Maker<StopInstReqMaker, 18> b(1);
  const Message* first = a.make();
  // A copy, because comparing the kept message with itself later would prove nothing.
  const std::string seq = first->sequence();
  const Message* second_b = b.make();
  // The same address shows that the message was not built again. Answers are matched by sequence,
  // so a new number on a later make would lose the answer to the one sent.
  EXPECT_EQ(a.make(), first);
  EXPECT_EQ(a.make()->sequence(), seq);
  // b's first make followed a's: one counter step apart, same prefix.
  EXPECT_EQ(counter_of(second_b->sequence()), counter_of(seq) + 1);
  EXPECT_EQ(second_b->sequence().substr(0, second_b->sequence().rfind('-')), seq.substr(0, seq.rfind('-')));
}

}  // namespace
