// Front-end replies and the reply queue, the JSON forms of files, instances and pages, the
// general response handlers and the instance-list response handler.
#include <gtest/gtest.h>

#include <future>

#include <filesystem>
#include <limits>

#include "api.h"
#include "api_services.h"
#include "app_test_util.h"
#include "file_db.h"
#include "process_exit.h"
#include "response_handlers.h"
#include "frontend_forms.h"
#include "frontend_reply.h"
#include "global_config.h"
#include "instance_list_handler.h"
#include "message_handler.h"
#include "orvik/time.h"
#include "../support/log_capture.h"

namespace {

// Points at no object. The tests need a non-null handle because websocket_send refuses a null one
// with -1.
lws* const FAKE_HANDLE = reinterpret_cast<lws*>(0x10);
constexpr std::int64_t NOW = 1'700'000'000;
std::int64_t fixed_clock() { return NOW; }

// The reply queue, the connection handle, its flag and the clock of the form texts are
// process-wide, so each test starts from an empty queue, a front-end marked as connected and a
// fixed time. Replies are then read back with drain() instead of going out over a socket.
class LinkReply : public ::testing::Test {
protected:
  void SetUp() override {
    api::ws_send_queue().clear();
    ws_handle.store(FAKE_HANDLE);
    ws_connected.store(1);
    set_frontend_forms_clock_for_test(fixed_clock);
  }
  void TearDown() override {
    // Undone in the opposite order to SetUp: the connection is marked down before its handle goes,
    // and the queue is emptied for whichever test runs next.
    ws_connected.store(0);
    ws_handle.store(nullptr);
    api::ws_send_queue().clear();
    set_frontend_forms_clock_for_test(nullptr);
  }
  // Every queued text, oldest first.
  std::vector<std::string> drain() {
    // Popping empties the queue, so a second drain() in the same test returns just what was queued
    // since the first.
    std::vector<std::string> out;
    std::string s;
    while (api::ws_send_queue().pop(s, 0) == 0) out.push_back(s);
    return out;
  }
};

TEST_F(LinkReply, ReplyFormIsCompactSortedAndRawUtf8) {
  nlohmann::json params;
  // Inserted out of order on purpose: nlohmann::json keeps object keys sorted, so alpha precedes
  // zeta in the text.
  params["zeta"] = 1;
  params["alpha"] = "文件";
  response_return_param("0000", "req-1", params);
  response_return("0100", "req-2");
  // An empty object still shows as "params":{}, whereas response_return leaves the key out
  // altogether.
  response_return_param("0001", "req-3", nlohmann::json::object());
  EXPECT_EQ(drain(), (std::vector<std::string>{
                         "{\"id\":\"req-1\",\"params\":{\"alpha\":\"文件\",\"zeta\":1},\"retcode\":\"0000\"}",
                         R"({"id":"req-2","retcode":"0100"})",
                         R"({"id":"req-3","params":{},"retcode":"0001"})",
                     }));
}

// nlohmann's dump() throws on invalid UTF-8 by default, so a description from the manager needs
// replacement handling to get through as a reply.
TEST_F(LinkReply, InvalidUtf8FromTheManagerNeverThrows) {
  const std::string bad = "disk \xff\xfe full";
  EXPECT_NO_THROW(response_return(bad, "r"));
  auto out = drain();
  ASSERT_EQ(out.size(), 1u);
  // Neither 0xFF nor 0xFE can occur in UTF-8, so each becomes its own U+FFFD (EF BF BD), two in
  // all, and the text around them is kept.
  EXPECT_EQ(out[0], "{\"id\":\"r\",\"retcode\":\"disk \xEF\xBF\xBD\xEF\xBF\xBD full\"}");
}

TEST_F(LinkReply, QueueDropsWhileNoFrontEndIsConnected) {
  // The handle stays set, so the cleared flag alone has to make the reply drop.
  ws_connected.store(0);
  response_return("0000", "lost");
  EXPECT_EQ(websocket_send(FAKE_HANDLE, "x"), -1);
  ws_connected.store(1);
  EXPECT_EQ(websocket_send(nullptr, "x"), -1);
  EXPECT_EQ(websocket_send(FAKE_HANDLE, ""), -1);
  EXPECT_TRUE(drain().empty());  // not delivered after the next connection either
  response_return("0000", "kept");
  EXPECT_EQ(drain(), std::vector<std::string>{R"({"id":"kept","retcode":"0000"})"});
}

TEST_F(LinkReply, FileForm) {
  File_Record r;
  r.id = 42;
  r.src = "/home/u/a.txt";
  r.dst = "D:\\a.txt";
  r.status = File_Status::START;
  r.info.entry.size = 1'000'000;
  r.current = 0;
  // With no speed there is nothing to divide by, and the remaining time shows its ceiling,
  // 99:59:59.
  r.speed = 0;
  r.startTime = 100;
  // 3825 - 100 = 3725 seconds, which is 1 h, 2 min and 5 s, hence "01:02:05". The finishTime text
  // stays empty until the status is FINISH.
  r.finishTime = 3825;
  EXPECT_EQ(file_to_json(r).dump(),
            R"({"currentSize":0,"dst":"D:\\a.txt","errmsg":"","fileId":42,"fileSize":1000000,"finishTime":"",)"
            R"("remainTime":"99:59:59","src":"/home/u/a.txt","status":0,"transferSpeed":"0","transferTime":"01:02:05"})");

  r.status = File_Status::FINISH;
  // Two hours before the fixed clock, so the text is relative to NOW and not to the machine's
  // time.
  r.finishTime = NOW - 7200;
  r.current = 1'000'000;
  r.speed = 2048;
  nlohmann::json j = file_to_json(r);
  EXPECT_EQ(j["status"], 3);
  EXPECT_EQ(j["remainTime"], "00:00:00");
  EXPECT_EQ(j["finishTime"], "2小时前");
  // A finished removal gets its own front-end status, 5, where a finished transfer gives 3.
  r.info.type = libquarn::Gen_Type::remove;
  EXPECT_EQ(file_to_json(r)["status"], 5);

  // The record's type is still remove, yet a failure reports 2: the type matters to the status
  // only once finished.
  r.status = File_Status::FAIL;
  r.errmsg = "denied";
  r.current = 100;
  r.speed = 300'000;
  j = file_to_json(r);
  EXPECT_EQ(j["status"], 2);
  EXPECT_EQ(j["errmsg"], "denied");
  EXPECT_EQ(j["finishTime"], "");
  EXPECT_EQ(j["remainTime"], "00:00:03");  // 999,900 / 300,000 = 3
  r.status = File_Status::PENDING;
  // Nothing is left to transfer, but an unfinished record shows at least one second; 00:00:00 is
  // kept for FINISH.
  r.current = 1'000'000;
  EXPECT_EQ(file_to_json(r)["remainTime"], "00:00:01");
}

TEST_F(LinkReply, InstanceForm) {
  MigrateInstance in;
  in.set_name("PCabc");
  in.set_client_src("host-a");
  in.set_client_dst("desk-1");
  in.add_sync_dirs_src("/home/u/");
  // The form carries a single source folder, so the second one must not appear in the text below.
  in.add_sync_dirs_src("/ignored/");
  in.set_status(INSTANCE_FINISH);
  in.set_instance_id(7);
  in.set_instance_progress(0.5);
  in.set_mode(PULL);
  in.set_monitor_fs(true);
  in.set_follow_delete(false);
  in.set_error_count(2);
  // Set so that the exact comparison below proves that the form leaves the client's uuid out.
  in.set_client_uuid("secret-uuid");
  EXPECT_EQ(instance_to_json(in).dump(),
            R"({"clientDst":"desk-1","clientDstName":"","clientSrc":"host-a","errorCount":2,"followDelete":false,)"
            R"("instanceDescription":"","instanceId":7,"instanceProgress":0.5,"instanceProgressDesc":"",)"
            R"("mode":"PULL","name":"PCabc","realtime":true,"remainTime":"","startTime":"","status":3,)"
            R"("syncdirsSrc":"/home/u/","transferSpeed":"","transferTime":""})");

  // Without the flag the current default shows, read at each call.
  in.clear_follow_delete();
  auto& config = Global_Config::instance();
  // The configuration is a singleton shared with the other tests, so its value is put back after
  // the two checks.
  const bool saved = config.get_follow_delete();
  config.set_follow_delete(true);
  EXPECT_EQ(instance_to_json(in)["followDelete"], true);
  config.set_follow_delete(false);
  EXPECT_EQ(instance_to_json(in)["followDelete"], false);
  config.set_follow_delete(saved);
  // A value outside the enum gives an empty mode name rather than a failure.
  in.set_mode(static_cast<MigrateMode>(9));
  EXPECT_EQ(instance_to_json(in)["mode"], "");
}

TEST_F(LinkReply, PageForm) {
  Paginator_Info p;
  // 25 items in pages of 10: page 3 starts after 20 items and holds numbers 21 to 25.
  ASSERT_TRUE(p.compute(25, 3, 10));
  const auto j = paginator_to_json(p);
  EXPECT_EQ(j["beginIndex"], 21);
  EXPECT_EQ(j["endIndex"], 25);
  // Page numbers and sizes at the edge of 64 bits: nothing overflows.
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  ASSERT_TRUE(p.compute(0, MAX, 10));
  EXPECT_EQ(p.nextPage, 0);
  // Three items fit on one page of any such size, so the huge page number is brought down to 1 and
  // the end to 3.
  ASSERT_TRUE(p.compute(3, MAX, MAX));
  EXPECT_EQ(p.page, 1);
  EXPECT_EQ(p.nextPage, 1);
  EXPECT_EQ(p.endIndex, 3);
  const std::int64_t big = std::int64_t{1} << 62;
  // One item more than a page holds makes two pages, and the second has just item big + 1.
  // Multiplying page by size here would give 2 * 2^62 = 2^63, one past the largest int64.
  ASSERT_TRUE(p.compute(big + 1, 2, big));
  EXPECT_EQ(p.beginIndex, big + 1);
  EXPECT_EQ(p.endIndex, big + 1);
  EXPECT_EQ(p.nextPage, 2);
  // Ten different values, so that two fields swapped in the form would show in the text.
  Paginator_Info q{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(paginator_to_json(q).dump(),
            R"({"beginIndex":1,"endIndex":2,"firstPage":3,"items":4,"itemsPerPage":5,"lastPage":6,)"
            R"("nextPage":7,"page":8,"pages":9,"previousPage":10})");
}

TEST_F(LinkReply, DurationAgeAndNameTexts) {
  EXPECT_EQ(format_duration(100, 100), "00:00:00");
  // A start of 0 counts as not started, so the 50 seconds are not shown; an end before its start
  // gives zero as well.
  EXPECT_EQ(format_duration(0, 50), "00:00:00");
  EXPECT_EQ(format_duration(200, 100), "00:00:00");
  EXPECT_EQ(format_duration(100, 3700), "01:00:00");
  // 359,999 seconds is exactly 99:59:59, the longest text; the longer span after it is held there.
  EXPECT_EQ(format_duration(1, 360'000), "99:59:59");
  EXPECT_EQ(format_duration(1, 1'000'000), "99:59:59");

  struct Case {
    std::int64_t ago;
    const char* text;
  };
  // Less than a minute is rounded up to one minute, while the larger units are cut: 25 hours is 1
  // day, and 6 days 23 hours is still 6 days.
  const Case cases[] = {{30, "1分钟前"},       {59 * 60, "59分钟前"},     {3600, "1小时前"},
                        {25 * 3600, "1天前"}, {6 * 86400 + 23 * 3600, "6天前"}};
  for (const auto& c : cases) EXPECT_EQ(format_time_ago(NOW - c.ago), c.text) << c.ago;
  // No age at all gives an empty text, and from seven days on the local date replaces the relative
  // one.
  EXPECT_EQ(format_time_ago(NOW), "");
  EXPECT_EQ(format_time_ago(NOW - 7 * 86400), orvik::to_local_date_text(NOW - 7 * 86400));
  EXPECT_EQ(file_status_to_instance_status(2), 0);
  {
    test_support::Log_Capture cap;
    EXPECT_EQ(file_status_to_instance_status(3), 2);
    EXPECT_TRUE(cap.contains("Invalid file status: 3"));
  }
  const std::string a = make_instance_name(), b = make_instance_name();
  EXPECT_NE(a, b);
  for (const auto& n : {a, b}) {
    // The prefix "PC" and nine letters or digits.
    ASSERT_EQ(n.size(), 11u);
    EXPECT_EQ(n.substr(0, 2), "PC");
    for (char c : n.substr(2)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << n;
  }
}

// Builds the manager's answer. With has_response false the message has no response part at all,
// which the handlers must tell apart from a response whose result is false.
Message answer(bool has_response, bool result, const std::string& error = "") {
  Message m;
  m.set_sequence("h-3");
  m.set_msg_type(Get_Instances_Response);
  if (has_response) {
    m.mutable_response()->set_result(result);
    m.mutable_response()->set_error_describe(error);
  }
  return m;
}

TEST_F(LinkReply, ResponseHandlerAnswersWithCodeOrDescription) {
  test_support::Log_Capture cap;
  // In turn: success gives "0000", a refusal its description, and a refusal without one, a missing
  // response or a time-out "0001". The last two handlers have no request id and so queue nothing,
  // which leaves five replies for seven calls.
  Message_Response_Handler("a").handle(answer(true, true));
  Message_Response_Handler("b").handle(answer(true, false, "名称重复"));
  Message_Response_Handler("c").handle(answer(true, false));
  Message_Response_Handler("d").handle(answer(false, false));
  Message_Response_Handler("e").on_error(Message_Handler::timeout);
  Message_Response_Handler("").handle(answer(true, true));
  Message_Response_Handler("").on_error(Message_Handler::send_failed);
  EXPECT_EQ(drain(), (std::vector<std::string>{
                         R"({"id":"a","retcode":"0000"})",
                         R"({"id":"b","retcode":"名称重复"})",
                         R"({"id":"c","retcode":"0001"})",
                         R"({"id":"d","retcode":"0001"})",
                         R"({"id":"e","retcode":"0001"})",
                     }));
  EXPECT_TRUE(cap.contains("receive message without result, seq=h-3, type=Get_Instances_Response, error="));
  EXPECT_TRUE(cap.contains("receive invalid response, seq=h-3, type=Get_Instances_Response"));
  EXPECT_STREQ(error_type_name(7), "unknown");
  EXPECT_STREQ(error_type_name(2), "send-failed");
}

// The manager deleted the instance: its folder goes and the reply is success, also when the local
// stop is refused (as it is while every job is already stopped).
TEST_F(LinkReply, DeletedInstanceFolderGoesWhenTheStopIsRefused) {
  app_test::Temp_Dir dir;
  app_test::spit(dir / "inst/a.txt", "a");
  auto saved = api::services();
  api::Services s = saved;
  int stops = 0;
  s.stop_job = [&](std::int32_t, bool deleting) {
    EXPECT_TRUE(deleting);
    ++stops;
    return false;
  };
  api::set_services_for_test(s);
  Delete_Instance_Response_Handler("del", 5, dir / "inst").handle(answer(true, true));
  // The replacement stop_job refers to the local counter, so work left on detached threads has to
  // end before the services are restored and the folder and reply are checked.
  EXPECT_TRUE(wait_detached_threads(std::chrono::seconds(10)));
  api::set_services_for_test(saved);
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "inst"));
  EXPECT_EQ(drain(), (std::vector<std::string>{R"({"id":"del","retcode":"0000"})"}));
}

TEST_F(LinkReply, FutureHandlerOutcomes) {
  auto ok = std::make_shared<Message_Response_Future_Handler>();
  auto f1 = ok->get_future();
  // The future reports ok because a response arrived, although its result is false; only a message
  // without a response gives invalid_response.
  ok->handle(answer(true, false, "no"));  // result is for the waiting code to judge
  ASSERT_EQ(f1.get(), Message_Handler::ok);
  EXPECT_EQ(ok->response().response().error_describe(), "no");

  auto bad = std::make_shared<Message_Response_Future_Handler>();
  auto f2 = bad->get_future();
  bad->handle(answer(false, false));
  EXPECT_EQ(f2.get(), Message_Handler::invalid_response);
}

TEST_F(LinkReply, InstanceListHandler) {
  Message m = answer(true, true);
  auto* list = m.mutable_response()->mutable_instances();
  list->add_instances()->set_name("one");
  list->add_instances()->set_name("two");

  int calls = 0;
  std::size_t seen = 0;
  auto cb = [&](const GetInstancesResponse& r) {
    ++calls;
    seen = static_cast<std::size_t>(r.instances_size());
  };
  // No request id: the callback only, nothing to the front-end, for any outcome.
  Get_Instance_List_Response_Handler quiet("", cb);
  quiet.handle(m);
  quiet.handle(answer(true, false, "x"));
  quiet.on_error(Message_Handler::timeout);
  // Of the three outcomes only the successful list reached the callback.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, 2u);
  EXPECT_TRUE(drain().empty());

  Get_Instance_List_Response_Handler loud("req", cb);
  loud.handle(m);
  auto out = drain();
  ASSERT_EQ(out.size(), 1u);
  auto reply = nlohmann::json::parse(out[0]);
  EXPECT_EQ(reply["retcode"], "0000");
  ASSERT_EQ(reply["params"]["instanceList"].size(), 2u);
  EXPECT_EQ(reply["params"]["instanceList"][1]["name"], "two");

  test_support::Log_Capture cap;
  calls = 0;
  Get_Instance_List_Response_Handler none("r2", cb);
  // A successful result without an instance list counts as a failure: code "0001" and no callback.
  none.handle(answer(true, true));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(cap.contains("receive message without instance, seq=h-3"));
  Get_Instance_List_Response_Handler negative("r3", cb);
  negative.handle(answer(true, false, "denied"));
  // The refusal came first, so the later time-out answers with "denied" again and not with "0001".
  negative.on_error(Message_Handler::timeout);  // keeps the manager's text
  EXPECT_EQ(drain(), (std::vector<std::string>{R"({"id":"r2","retcode":"0001"})", R"({"id":"r3","retcode":"denied"})",
                                               R"({"id":"r3","retcode":"denied"})"}));
}

}  // namespace
