#include "api_services.h"

#include "global_config.h"
#include "job_manager.h"
#include "message_dispatcher.h"
#include "orvik/log.h"

namespace api {
namespace {

// Entry points whose layer is not part of this build answer as a refusal, with a log line.
template <typename R>
R unavailable(const char* what, R result) {
  LOGE << "Not available in this build: " << what;
  return result;
}

Services& table() {
  static auto* s = new Services(default_services());
  return *s;
}

}  // namespace

Services& services() { return table(); }

Services default_services() {
  Services s;
  s.register_user = [](const std::string&, const std::set<std::string>&) {
    return unavailable("Register", std::string("0001"));
  };
  s.unregister_user = [] { return unavailable("Unregister", std::string("0001")); };
  s.refresh_instances = [](const std::set<std::string>&) { return unavailable("Instance_Manager::refresh", false); };
  s.add_job = [](const New_Job&) { return unavailable("Job_Manager::add", false); };
  s.start_job = [](std::int32_t) { return unavailable("Job_Manager::start", false); };
  s.stop_job = [](std::int32_t, bool) { return unavailable("Job_Manager::stop", false); };
  s.start_file = [](std::int32_t, std::int64_t) { return unavailable("Job_Manager::start (file)", false); };
  s.stop_file = [](std::int32_t, std::int64_t) { return unavailable("Job_Manager::stop (file)", false); };
  s.job_known = [](std::int32_t) { return unavailable("Job_Manager job lookup", false); };
  s.realtime_count = [] { return 0; };
  s.get_max_running_jobs = [] { return static_cast<int>(Global_Config::instance().get_max_running_jobs()); };
  s.set_max_running_jobs = [](int) { return unavailable("Job_Manager::set_max_running_jobs", false); };
  s.check_private_line = [](const std::string&, const std::string&, int) {
    return unavailable("Private_Line_Checker::post_work", false);
  };
  s.send = [](std::shared_ptr<Message_Maker> maker, std::shared_ptr<Message_Handler> handler) {
    Message_Dispatcher::instance().send(std::move(maker), std::move(handler));
  };
  return s;
}

void set_services_for_test(Services s) { table() = std::move(s); }

}  // namespace api
