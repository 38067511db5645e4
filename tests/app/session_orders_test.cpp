// What the manager sends unasked: the stop-sync and log-upload orders, the instance notices, and
// frames that cannot be used.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "instance_manager.h"
#include "log_uploader.h"
#include "manager_receive.h"
#include "session_test_util.h"
#include "support/log_capture.h"

using namespace session_test;

namespace {

// Matches on both type and sequence, so an earlier answer of the same type cannot satisfy a later
// wait. The sequence is captured by copy, which keeps the predicate valid after the caller's
// string is gone.
std::function<bool(const Message&)> answer_to(const std::string& sequence, MSG_TYPE type) {
  return [sequence, type](const Message& m) { return m.msg_type() == type && m.sequence() == sequence; };
}

std::string stub_path() {
  return (std::filesystem::path(VANTOREL_DOUBLES_SRC_DIR) / "upload_log_stub").string();
}

// Splits the record at its NUL bytes, each of which ends one argument. "-user\0Ann Lee -v\0" gives
// two entries, so spaces inside an argument survive and an empty argument is kept as an empty
// entry. Bytes after the last NUL are dropped.
std::vector<std::string> read_args(const std::string& path) {
  std::vector<std::string> out;
  const std::string data = app_test::slurp(path);
  std::size_t start = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] != '\0') continue;
    out.push_back(data.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

}  // namespace

TEST_F(Session_Test, StopSyncOrderStopsTheJobAndIsAnswered) {
  test_support::Log_Capture cap;
  register_and_reload();

  const std::string seq = manager.send_stop_sync(1);
  Message answer;
  ASSERT_TRUE(manager.wait_for(answer_to(seq, Stop_Sync_Response), std::chrono::seconds(5), &answer));
  EXPECT_TRUE(answer.response().result());
  EXPECT_TRUE(cap.contains("Receive stop job request, instance_id=1"));
  EXPECT_TRUE(cap.contains("stop: 1"));

  // While all work is paused a stop is refused, and the answer says so.
  Job_Manager::instance().stop_all(false);
  const std::string refused = manager.send_stop_sync(1);
  ASSERT_TRUE(manager.wait_for(answer_to(refused, Stop_Sync_Response), std::chrono::seconds(5), &answer));
  EXPECT_FALSE(answer.response().result());

  // An order without its payload is logged and not answered.
  const std::string invalid = manager.send_stop_sync(0, false);
  // The log line is awaited first: it shows that the order has been handled, so the short wait
  // below tests for a missing answer and not for a slow one.
  ASSERT_TRUE(eventually([&] { return cap.contains("Receive invalid request"); }));
  EXPECT_FALSE(manager.wait_for(answer_to(invalid, Stop_Sync_Response), std::chrono::milliseconds(100)));
}

TEST_F(Session_Test, UploadLogOrderRunsTheProgramWithTheExactArguments) {
  test_support::Log_Capture cap;
  // The space and the dash matter: if the command line were split into words, this name would turn
  // into three arguments, the last looking like an option.
  const std::string user = "Ann Lee -v";
  register_and_reload(user);
  set_upload_log_program_for_test(stub_path());
  const std::string record = dir / "args";
  app_test::Env_Override rec("UPLOAD_LOG_STUB_RECORD", record);
  test_doubles::Manager_Session_Double relay;  // any listening address will do
  ASSERT_TRUE(relay.start());

  // ran tells whether the program is started at all, result what the manager is told. Exit code 3
  // gives ran true and result false; the host name in the last row is turned down before the
  // start, so both are false.
  struct Case {
    const char* ip;
    const char* exit_code;
    bool ran;
    bool result;
  };
  const Case cases[] = {{"127.0.0.1", "0", true, true}, {"127.0.0.1", "3", true, false}, {"localhost", "0", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " exit " + c.exit_code);
    // The record of the previous case has to go, or its presence would be taken for a run of this
    // one.
    std::filesystem::remove(record);
    app_test::Env_Override code("UPLOAD_LOG_STUB_EXIT", c.exit_code);
    ProxyServer proxy;
    proxy.set_ip(c.ip);
    proxy.set_port(relay.port());
    proxy.set_secret_key("relay-secret-0123");
    const std::string seq = manager.send_upload_log(proxy);
    Message answer;
    ASSERT_TRUE(manager.wait_for(answer_to(seq, Message_Common), std::chrono::seconds(10), &answer));
    EXPECT_EQ(answer.response().result(), c.result);
    EXPECT_EQ(std::filesystem::exists(record), c.ran);
    if (!c.ran) continue;
    // The list is compared whole, ten entries in order, so an extra argument fails the test too.
    // The secret key is not among them, and the loop after the cases checks that no captured log
    // line holds it.
    const std::vector<std::string> expected{"-host",    "127.0.0.1",
                                            "-port",    std::to_string(relay.port()),
                                            "-user",    user,
                                            "-desktop", Global_Config::instance().get_host_name(),
                                            "-path",    dir / "logs"};
    EXPECT_EQ(read_args(record), expected);
  }
  EXPECT_TRUE(cap.contains("upload_log stub: 10 arguments"));
  EXPECT_TRUE(cap.contains("upload_log process exit code: 3"));
  for (const auto& r : cap.records()) EXPECT_EQ(r.message.find("relay-secret-0123"), std::string::npos);
  set_upload_log_program_for_test("");
}

TEST(Session_Log_Upload, ProgramIsFoundBesideTheExecutable) {
  set_upload_log_program_for_test("");
  // On Linux this link gives the full path of the running binary, so the expected directory does
  // not depend on where the test was started.
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(upload_log_program(), (self.parent_path() / "upload_log").string());
  EXPECT_TRUE(is_numeric_ipv4("10.1.2.3"));
  for (const char* bad : {"", "localhost", "-rf", "10.1.2", "1.2.3.4 -x"}) EXPECT_FALSE(is_numeric_ipv4(bad)) << bad;
}

TEST_F(Session_Test, NotificationsUpdateAddAndDeleteInstances) {
  test_support::Log_Capture cap;
  register_and_reload();
  auto& im = Instance_Manager::instance();
  // Looks the record up in a fresh list on each call, so it can be polled while notices are
  // applied. It returns false and leaves out untouched when the list cannot be had or the id is
  // absent.
  auto record_of = [&](std::int64_t id, Instance_Record& out) {
    std::vector<Instance_Record> all;
    if (!im.get_instance_list({}, all)) return false;
    for (auto& r : all)
      if (r.id == id) {
        out = r;
        return true;
      }
    return false;
  };

  ASSERT_TRUE(manager.notify_info(make_instance(1, "desk-A", INSTANCE_STOP, "renamed")));
  Instance_Record r;
  EXPECT_TRUE(eventually([&] { return record_of(1, r) && r.instance.name() == "renamed"; }));

  ASSERT_TRUE(manager.notify_info(make_instance(3, "desk-A", INSTANCE_PENDING, "new")));
  EXPECT_TRUE(eventually([&] { return im.cached_ids().count(3) == 1; }));

  // 42.5 has an exact binary form, so comparing with == below is reliable.
  ASSERT_TRUE(manager.notify_state(1, 42.5));
  EXPECT_TRUE(eventually([&] { return record_of(1, r) && r.instance.instance_progress() == 42.5; }));

  ASSERT_TRUE(manager.notify_delete({2}));
  // The set starts as 1 and 2, the notice above added 3, and deleting 2 leaves 1 and 3.
  EXPECT_TRUE(eventually([&] { return im.cached_ids() == std::set<std::int64_t>{1, 3}; }));

  ASSERT_TRUE(manager.notify_empty(Notify_Instance_Delete));
  EXPECT_TRUE(eventually([&] { return cap.contains("Receive invalid request, no notify info"); }));
}

// A connection replaced by a new one that got the same descriptor number is still another
// connection: a read that belongs to the old one ends.
TEST(Session_Receive, ReadOfAReplacedConnectionEndsEvenWithTheSameDescriptor) {
  int fd[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
  manager_socket.store(fd[0]);
  const std::uint32_t old_epoch = manager_socket.epoch();
  // Storing the same descriptor again still moves the epoch on, which makes old_epoch stale
  // although the number is unchanged.
  manager_socket.store(fd[0]);
  // The bytes are waiting before either read, so the first result of 0 cannot come from a lack of
  // data. That read must also consume nothing, since the second one expects all 4 bytes.
  ASSERT_EQ(::write(fd[1], "abcd", 4), 4);
  std::uint8_t buf[4] = {};
  EXPECT_EQ(recv_n(fd[0], old_epoch, buf, 4, 0), 0);
  EXPECT_EQ(recv_n(fd[0], manager_socket.epoch(), buf, 4, 0), 4);
  manager_socket.store(-1);
  ::close(fd[0]);
  ::close(fd[1]);
}

// Frames written straight into the receive path over a socket pair.
TEST(Session_Receive, UnusableFramesAreLoggedAndDropped) {
  // read is the expected result of recv_message. A complete frame counts as read even when its
  // content is useless, as in the first two rows; the third never becomes a whole frame and gives
  // false.
  struct Case {
    std::string bytes;
    bool read;
    const char* log;
  };
  // The lengths are passed explicitly because a string built from "\x00" alone would end at the
  // NUL and come out empty.
  const Case cases[] = {
      {std::string("\x03\xff\xff\xff", 4), true, "Failed to parse the message from the manager"},
      {std::string("\x00", 1), true, "Receive unsupported message Message_Error"},
      {std::string("\x80\x80", 2), false, "Invalid byte in socket len=2, content=80800000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    test_support::Log_Capture cap;
    int fd[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
    manager_socket.store(fd[0]);
    // Reset for each case so that only this frame can set it. Just the one-byte row is expected
    // to.
    message_received.store(false);
    ASSERT_EQ(::write(fd[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    orvik::Buffer buffer(8);
    EXPECT_EQ(recv_message(fd[0], manager_socket.epoch(), buffer), c.read);
    EXPECT_TRUE(cap.contains(c.log));
    // Only a message that parsed counts as traffic.
    EXPECT_EQ(message_received.load(), c.bytes.size() == 1);
    // The shared socket is cleared before the close, so it never names a descriptor the system may
    // hand out again.
    manager_socket.store(-1);
    ::close(fd[0]);
    ::close(fd[1]);
  }
}
