// Control of the sync jobs on loopback: retries and deletion, status reports and their tries,
// fewer workers, stopping and restarting everything, pausing a real-time instance, and a manager
// that answers badly (no response part, a hang-up, frames in pieces).
#include <future>

#include "job_e2e_fixture.h"

namespace {

using namespace job_test;

class Job_Control : public Job_E2E {
protected:
  // Runs a job the way a worker does; the result arrives on the future.
  static std::future<Job_Result> run_async(const std::shared_ptr<Job>& job) {
    return std::async(std::launch::async, [job] {
      const Job_Result r = job->run();
      job->set_running(false);
      return r;
    });
  }
  int start_sync_requests(int id) {
    int n = 0;
    for (auto& m : requests(22))
      if (m["request"]["start_rsync"]["instance_id"] == id) ++n;
    return n;
  }
};

TEST_F(Job_Control, AJobDeletedDuringItsRetryWaitReportsDeletion) {
  start_all({"--refuse", "22:busy"});
  Job::set_retry_base_for_test(60'000);
  write_file(local() / "d/a.txt", "a");
  test_support::Log_Capture cap;
  auto job = std::make_shared<Forward_Job>(501, (local() / "d").string(), "D:\\x");
  ASSERT_TRUE(job->start());
  auto run = run_async(job);
  ASSERT_TRUE(wait_until([&] { return cap.contains("Job: 501 [") && cap.contains("], result: error"); }));
  job->stop(true);
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(run.get(), JOB_DELETING);
}

TEST_F(Job_Control, TheLastFailureIsReportedWithoutAFurtherSleep) {
  start_all({"--refuse", "22:busy"});
  configure("", 2);  // a single attempt
  Job::set_retry_base_for_test(60'000);
  write_file(local() / "e/a.txt", "a");
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({502, (local() / "e").string(), "D:\\x", "once", PUSH, false, {}}));
  ASSERT_TRUE(jm.start(502));
  // Well before the back-off of 60 s would have ended.
  ASSERT_TRUE(wait_until([&] { return reported(502, "INSTANCE_ERROR"); }));
  // One run: the start-sync round trip's own two tries.
  EXPECT_EQ(start_sync_requests(502), 2);
}

TEST_F(Job_Control, AStatusReportIsTriedThreeTimes) {
  start_peer();
  start_relay();
  start_manager_in_process();
  Job_Manager::set_status_rounds_for_test(3);
  enum class Answer { none, refused, bare, ok };
  struct Case {
    const char* name;
    std::vector<Answer> answers;  // per try; a try past the list is answered ok
    bool result;
    const char* logged;  // once per failed try
  };
  const std::vector<Case> cases = {
      {"never answered", {Answer::none, Answer::none, Answer::none}, false,
       ", st=INSTANCE_STOP, rsync_exit_code: 0"},
      {"answered the second time", {Answer::none}, true, ", st=INSTANCE_STOP, rsync_exit_code: 0"},
      {"refused, then accepted", {Answer::refused}, true, "Failed to set_job_status, err_desc=full"},
      {"no response part, then accepted", {Answer::bare}, true, "Failed to set_job_status"},
  };
  std::int32_t id = 510;
  for (const auto& c : cases) {
    ++id;
    std::atomic<std::size_t> tries{0};
    in_process().set_responder(66, [&c, &tries](const Message& request, Message& reply) {
      const std::size_t i = tries++;
      const Answer a = i < c.answers.size() ? c.answers[i] : Answer::ok;
      if (a == Answer::none) return false;
      reply = td::Manager_Double::make_reply(request, a != Answer::refused);
      if (a == Answer::refused) reply.mutable_response()->set_error_describe("full");
      if (a == Answer::bare) reply.clear_response();
      return true;
    });
    test_support::Log_Capture cap;
    auto job = std::make_shared<Forward_Job>(id, (local() / "s").string(), "D:\\x");
    ASSERT_TRUE(job->start());
    EXPECT_EQ(Job_Manager::instance().set_job_status(job, INSTANCE_STOP), c.result) << c.name;
    const int failed = c.result ? static_cast<int>(c.answers.size()) : 3;
    EXPECT_EQ(static_cast<int>(tries.load()), c.result ? failed + 1 : 3) << c.name;
    EXPECT_EQ(count_lines(cap, c.logged), failed) << c.name << dump(cap);
    EXPECT_FALSE(job->is_running()) << c.name;  // released once the first report went out
    EXPECT_EQ(statuses(id).size(), tries.load()) << c.name;
  }
}

TEST_F(Job_Control, AJobRequeuedWhenTheWorkersShrinkRunsAgainToTheEnd) {
  start_peer();
  start_relay();
  start_manager_in_process();
  // Start-sync answers are held back until the shrink is done: both workers are busy meanwhile.
  std::atomic<bool> answer{false};
  in_process().set_responder(22, [this, &answer](const Message& request, Message& reply) {
    if (!answer) return false;
    reply = start_sync_reply(request, relay_.port());
    return true;
  });
  Transfer::set_waits_for_test({50, 10, 200, 400});
  write_file(local() / "j1/one.txt", "one");
  write_file(local() / "j2/two.txt", "two");
  auto& jm = Job_Manager::instance();
  ASSERT_EQ(jm.get_max_running_jobs(), 2);
  ASSERT_TRUE(jm.add({521, (local() / "j1").string(), "D:\\x", "one", PUSH, false, {}}));
  ASSERT_TRUE(jm.add({522, (local() / "j2").string(), "D:\\x", "two", PUSH, false, {}}));
  ASSERT_TRUE(jm.start(521));
  ASSERT_TRUE(jm.start(522));
  ASSERT_TRUE(wait_until([&] { return start_sync_requests(521) > 0 && start_sync_requests(522) > 0; }));
  ASSERT_TRUE(jm.set_max_running_jobs(1));
  EXPECT_EQ(jm.get_max_running_jobs(), 1);
  // The job of the worker taken away reports pending and is queued again.
  const bool first = reported(521, "INSTANCE_PENDING");
  EXPECT_NE(first, reported(522, "INSTANCE_PENDING"));
  answer = true;
  EXPECT_TRUE(wait_until([&] { return reported(521, "INSTANCE_FINISH") && reported(522, "INSTANCE_FINISH"); }))
      << "521: " << nlohmann::json(statuses(521)).dump() << " 522: " << nlohmann::json(statuses(522)).dump();
  EXPECT_EQ(read_file(remote() / "one.txt"), "one");
  EXPECT_EQ(read_file(remote() / "two.txt"), "two");
  EXPECT_FALSE(reported(521, "INSTANCE_STOP"));
  EXPECT_FALSE(reported(522, "INSTANCE_STOP"));
}

// A notice (a status report with a text for the user) lost while the link is broken, before the
// client noticed, is told once the link is back: on its own once another connection is up, or before
// the instance's next report. Meanwhile no later report overtakes it and nothing is tried on the
// broken connection again; a report without a text is not kept, and a logout forgets what is owed.
TEST_F(Job_Control, ANoticeThatCouldNotGoIsToldOnceTheLinkIsBack) {
  start_manager_in_process();
  const std::atomic<bool> never{false};
  enum class Then { on_its_own, next_report, logout };
  struct Case {
    const char* name;
    std::int32_t id;
    const char* text;
    Then then;
    std::vector<std::string> told;  // "status:text" of each report the manager got, in order
  };
  const Case cases[] = {
      {"told on its own", 541, "mounted again", Then::on_its_own, {"INSTANCE_ERROR:mounted again"}},
      {"told before the next report", 542, "mounted again", Then::next_report,
       {"INSTANCE_ERROR:mounted again", "INSTANCE_FINISH:"}},
      {"no text, not kept", 543, "", Then::on_its_own, {}},
      {"forgotten at a logout", 544, "mounted again", Then::logout, {}},
  };
  const auto told = [&](std::int32_t id) {
    std::vector<std::string> out;
    for (auto& m : requests(66)) {
      auto& s = m["request"]["set_sync"];
      if (s["instance_id"] == id) out.push_back(s["status"].get<std::string>() + ":" + s.value("errmsg", ""));
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    break_link();
    EXPECT_FALSE(report_instance_status(c.id, INSTANCE_ERROR, c.text, 20, never, false));
    if (c.then == Then::on_its_own) {
      // Neither a later report nor another try on the same connection goes before it.
      EXPECT_FALSE(report_instance_status(c.id, INSTANCE_STOP, "", 20, never, false));
      send_owed_reports(c.id, 20, never);
    }
    if (c.then == Then::logout) Job_Manager::instance().stop_all(true);
    reconnect_link(in_process().port());
    EXPECT_TRUE(told(c.id).empty());
    if (c.then == Then::next_report) {
      EXPECT_TRUE(report_instance_status(c.id, INSTANCE_FINISH, "", 20, never, false));
    } else {
      send_owed_reports(c.id, 20, never);
    }
    EXPECT_EQ(told(c.id), c.told);
    send_owed_reports(c.id, 20, never);  // told once
    EXPECT_EQ(told(c.id).size(), c.told.size());
  }
}

TEST_F(Job_Control, StopAllRefusesUntilTheReloadRestartsTheRightInstances) {
  start_peer();
  start_relay();
  write_file(local() / "run/r.txt", "run");
  write_file(local() / "pend/p.txt", "pend");
  write_file(local() / "stop/s.txt", "stop");
  write_file(local() / "live/l.txt", "live");
  nlohmann::json list = {{"instances", nlohmann::json::array()}};
  auto inst = [&](int id, const char* status, const char* dir, const char* host, bool realtime = false) {
    list["instances"].push_back({{"instance_id", id}, {"status", status}, {"client_dst", host},
                                 {"name", "i" + std::to_string(id)}, {"sync_dirs_src", {(local() / dir).string()}},
                                 {"sync_dirs_dst", {"D:\\x"}}, {"mode", "PUSH"}, {"monitor_fs", realtime}});
  };
  inst(531, "INSTANCE_RUNNING", "run", "desk1");
  inst(532, "INSTANCE_PENDING", "pend", "desk1");
  inst(533, "INSTANCE_STOP", "stop", "desk1");
  inst(534, "INSTANCE_PENDING", "stop", "desk2");
  inst(535, "INSTANCE_STOP", "live", "desk1", true);
  write_file(base_ / "instances.json", list.dump());
  start_manager({"--instances", (base_ / "instances.json").string()});

  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({533, (local() / "stop").string(), "D:\\x", "i533", PUSH, false, {}}));
  ASSERT_TRUE(jm.add({535, (local() / "live").string(), "D:\\x", "i535", PUSH, true, {}}));
  ASSERT_TRUE(wait_until([&] { return fs::exists(remote() / "l.txt"); }));

  test_support::Log_Capture cap;
  jm.stop_all(false);  // a lost link: the real-time worker survives, halted
  EXPECT_FALSE(jm.has_job(533));
  ASSERT_EQ(jm.get_realtime_count(), 1);
  EXPECT_FALSE(jm.find_realtime(535)->is_running());
  EXPECT_FALSE(jm.start(531));
  EXPECT_FALSE(jm.start(535, 1));
  EXPECT_FALSE(jm.stop(535, std::int64_t{1}));
  EXPECT_FALSE(jm.stop(535, false));
  EXPECT_TRUE(cap.contains("Failed to start job: 531, stop_all=true"));
  EXPECT_TRUE(cap.contains("Failed to stop job: 535, stop_all=true"));

  jm.restart_all({"desk1"});  // a bare name counts as the host
  EXPECT_TRUE(wait_until([&] { return reported(531, "INSTANCE_FINISH") && reported(532, "INSTANCE_FINISH"); }));
  EXPECT_EQ(read_file(remote() / "r.txt"), "run");
  EXPECT_EQ(read_file(remote() / "p.txt"), "pend");
  EXPECT_TRUE(wait_until([&] { return jm.find_realtime(535) && jm.find_realtime(535)->is_running(); }));
  EXPECT_TRUE(jm.has_job(533));  // stopped: known, not started
  EXPECT_TRUE(statuses(533).empty());
  EXPECT_FALSE(jm.has_job(534));  // another cloud desktop
  EXPECT_TRUE(statuses(534).empty());
  EXPECT_FALSE(fs::exists(remote() / "s.txt"));
}

TEST_F(Job_Control, ARealtimePauseStopsSendingAndTheResumeSendsWhatChangedMeanwhile) {
  start_all();
  auto& jm = Job_Manager::instance();
  // Two real-time folders; the second stays running while the first is paused.
  const fs::path root = local() / "rt";
  const fs::path other = local() / "rt2";
  write_file(root / "keep.txt", "kept");
  write_file(other / "other.txt", "other");
  ASSERT_TRUE(jm.add({541, root.string(), "D:\\rt", "rt", PUSH, true, {}}));
  ASSERT_TRUE(jm.add({542, other.string(), "D:\\rt2", "rt2", PUSH, true, {}}));
  ASSERT_TRUE(wait_until([&] { return read_file(remote() / "keep.txt") == "kept"; }));
  ASSERT_TRUE(wait_until([&] { return read_file(remote() / "other.txt") == "other"; }));
  // A folder's watch is set up by the monitor's first pass: probe until a change comes through.
  auto watch = [&](const fs::path& folder, const std::string& name) {
    for (int i = 0; i < 20; ++i) {
      const std::string probe = name + std::to_string(i);
      write_file(folder / probe, "p");
      if (wait_until([&] { return fs::exists(remote() / probe); }, 3s)) return true;
    }
    return false;
  };
  ASSERT_TRUE(watch(root, "probe"));
  ASSERT_TRUE(watch(other, "other-probe"));

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(jm.stop(541, false));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(jm.find_realtime(541)->is_running());
  EXPECT_TRUE(wait_until([&] { return reported(541, "INSTANCE_STOP"); }));

  test_support::Log_Capture cap;
  write_file(root / "new.txt", "created while paused");
  write_file(root / "keep.txt", "changed while paused");
  // The paused folder's monitor has seen both changes ...
  ASSERT_TRUE(wait_until([&] {
    return cap.contains("path: \"new.txt\"") && cap.contains("path: \"keep.txt\"");
  })) << dump(cap);
  // ... and a change made after them in the running folder has gone out: had the pause not held,
  // they would have gone out too.
  write_file(other / "after.txt", "after");
  ASSERT_TRUE(wait_until([&] { return read_file(remote() / "after.txt") == "after"; }));
  EXPECT_FALSE(fs::exists(remote() / "new.txt"));
  EXPECT_EQ(read_file(remote() / "keep.txt"), "kept");

  ASSERT_TRUE(jm.start(541));
  EXPECT_TRUE(wait_until([&] {
    return read_file(remote() / "new.txt") == "created while paused" &&
           read_file(remote() / "keep.txt") == "changed while paused";
  }));
  ASSERT_TRUE(jm.stop(541, true));
  ASSERT_TRUE(jm.stop(542, true));
}

// ---- a manager that answers badly ----------------------------------------------------------------

TEST_F(Job_Control, AStartSyncAnswerWithoutItsResponsePartFailsTheAttemptCleanly) {
  start_all({"--no-response", "22"});
  configure("", 2);
  write_file(local() / "n/a.txt", "a");
  test_support::Log_Capture cap;
  auto job = std::make_shared<Forward_Job>(551, (local() / "n").string(), "D:\\x");
  ASSERT_TRUE(job->start());
  auto run = run_async(job);
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(run.get(), JOB_ERROR);
  // Both tries of the round trip: the handler takes an answer without its response part as invalid.
  EXPECT_EQ(count_lines(cap, "Failed to get Start_Sync_Response, error=invalid-response"), 2) << dump(cap);
  EXPECT_FALSE(fs::exists(remote() / "a.txt"));
  // The link is still usable.
  ASSERT_TRUE(job->start());
  EXPECT_TRUE(Job_Manager::instance().set_job_status(job, INSTANCE_ERROR));
}

TEST_F(Job_Control, AManagerHangingUpOnAStartSyncFailsTheJob) {
  start_all({"--hang-up", "22"});
  configure("", 2);
  Transfer::set_waits_for_test({50, 10, 200, 400});
  write_file(local() / "h/a.txt", "a");
  test_support::Log_Capture cap;
  auto job = std::make_shared<Forward_Job>(552, (local() / "h").string(), "D:\\x");
  ASSERT_TRUE(job->start());
  auto run = run_async(job);
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(run.get(), JOB_ERROR);
  EXPECT_TRUE(cap.contains("Failed to start_sync")) << dump(cap);
  EXPECT_FALSE(fs::exists(remote() / "a.txt"));
}

TEST_F(Job_Control, FramesWrittenInPiecesStillCarryAPush) {
  start_all({"--split"});
  write_file(local() / "p/a.txt", "alpha");
  write_file(local() / "p/sub/b.txt", "beta");
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({553, (local() / "p").string(), "D:\\x", "split", PUSH, false, {}}));
  ASSERT_TRUE(jm.start(553));
  ASSERT_TRUE(wait_until([&] { return reported(553, "INSTANCE_FINISH"); }));
  EXPECT_EQ(statuses(553).front(), "INSTANCE_RUNNING");
  EXPECT_EQ(read_file(remote() / "a.txt"), "alpha");
  EXPECT_EQ(read_file(remote() / "sub/b.txt"), "beta");
  // The finish report's answer was read from its pieces: the job left the table.
  EXPECT_TRUE(wait_until([&] { return !jm.has_job(553); }));
}

}  // namespace
