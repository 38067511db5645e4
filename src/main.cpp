// The background client: prepares the process, starts the services and waits for the exit flag.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <boost/locale/util.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <google/protobuf/stubs/common.h>
#include <spdlog/logger.h>

#include "api.h"
#include "crash_handler.h"
#include "exclude_filter.h"
#include "file_sync.h"
#include "file_system_name.h"
#include "global_config.h"
#include "job_manager.h"
#include "libquarn/privilege.h"
#include "libquarn/rename_leftovers.h"
#include "log_setup.h"
#include "message_dispatcher.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"
#include "platform.h"
#include "private_line_checker.h"
#include "process_exit.h"
#include "start_argument.h"
#include "version.h"

namespace {

void on_stop_signal() { exit_flag.store(true); }

std::string version_line() {
  char orvik_version[64];
  std::snprintf(orvik_version, sizeof orvik_version, "%d.%d.%d.%d commit: ", VANTOREL_ORVIK_VERSION_NUMBERS);
  std::string line = "version: " VANTOREL_APP_VERSION " commit: " VANTOREL_COMMIT;
  line += ", proto: " + Global_Config::instance().get_proto_version();
  line += std::string(", orvik_version: ") + orvik_version + VANTOREL_COMMIT;
  line += ", libquarn_version: version: " VANTOREL_LIBQUARN_VERSION " commit: " VANTOREL_COMMIT;
  line += ", locale: " + boost::locale::util::get_system_locale();
  line += ", hostname: " + orvik::utf8_to_local(Global_Config::instance().get_host_name());
  line += ", patch_host: " + Global_Config::instance().get_patch_host();
  return line;
}

void create_parent_folders(const std::u16string& path) {
  std::error_code ec;
  std::filesystem::path p(orvik::utf16_to_utf8(path));
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
}

// One process per configuration folder: a lock on a file in it, held until this process ends
// (however it ends). False, with the reason logged and on standard error, when it cannot be had.
bool claim_config_folder(const std::u16string& folder) {
  create_parent_folders(folder + u"vantorel.lock");
  const std::string path = orvik::utf16_to_utf8(folder);
  const int err = app_os::hold_lock_file(path, "vantorel.lock");
  if (err == 0) return true;
  const std::string text =
      orvik_os::is_would_block(orvik_os::LOCAL_OS, err)
          ? "Another vantorel process runs with the configuration folder " + orvik::quoted(path) + "; this one ends"
          : "Failed to lock the configuration folder " + orvik::quoted(path) + ", err=" + std::to_string(err) + ", " +
                orvik_os::error_text(err);
  LOGE << text;
  app_os::write_stderr(text + "\n");
  return false;
}

// How often a start that waits for the take-up of what renames cut short left looks for a stop; and how
// long that take-up may go on once the process ends (it is then stopped after the entry it is at).
constexpr std::chrono::milliseconds TAKE_UP_POLL{100};
constexpr std::chrono::seconds TAKE_UP_END{2};

}  // namespace

int main(int argc, char** argv) {
  // 1-2: environment and working folder.
  app_os::clear_locale_environment();
  if (!set_current_directory_to_module()) return 2;

  // 3-5: configuration and log.
  auto& config = Global_Config::instance();
  config.load(".\\config.ini");
  create_parent_folders(config.get_log_filename());
  setup_logging(config.get_log_filename(), config.get_log_max_filesize(), config.get_log_max_files(),
                config.get_log_max_severity());

  // 6-7.
  LOGI << version_line();
  exit_flag.store(false);
  install_crash_handler();
  app_os::install_stop_signals(on_stop_signal);  // SIGTERM / SIGINT end the process in order

  // Before anything of the configuration folder is read or written but the log.
  if (!claim_config_folder(config.get_config_dir())) return -1;
  // The sync library keeps its journal of the renames in flight beside this process's own data, and
  // takes up what one cut short left, never asking a file system that may wait (a failure is logged
  // there, and renames go on without it). Nothing begins before that take-up has ended, so that no job,
  // listing or rename meets what it is about to take up; what it cannot reach now is taken up by the
  // first rename, walk or listing in that folder.
  libquarn::set_state_folder(orvik::utf16_to_utf8(config.get_config_dir()), app_os::open_folder_without_waiting);
  // It ends before the process does, however it ends (before the static objects it logs with go): given
  // a few seconds to end whole, it then stops after the entry it is at, and what it did not reach waits
  // for the next start. One held up longer is not waited for: the process ends at once, with the
  // status it ends with (0 once stopped as asked, else 255).
  struct End_Take_Up {
    ~End_Take_Up() {
      if (libquarn::end_take_up(TAKE_UP_END) || libquarn::wait_for_take_up(std::chrono::milliseconds(0))) return;
      if (auto l = orvik::log::logger()) l->flush();
      std::fflush(nullptr);
      std::_Exit(exit_flag.load() ? 0 : 255);
    }
  } end_take_up_at_exit;
  // The take-up said how much it takes up; a long one leaves the front-end unanswered meanwhile.
  if (!libquarn::wait_for_take_up(std::chrono::milliseconds(0))) {
    LOGI << "The start waits for the take-up of what renames cut short left before anything begins";
  }
  while (!libquarn::wait_for_take_up(TAKE_UP_POLL)) {
    if (exit_flag.load()) {
      LOGI << "Stopped while what renames cut short left was taken up, the rest is taken up at the next start";
      return 0;
    }
  }

  // 8-12. Without an argument, or with one that does not give an address of the front-end to connect
  // to, the process has no front-end to wait for: it says how it is started and ends.
  if (argc < 2) {
    LOGE << "Invalid argument argc < 2";
    app_os::write_stderr(START_USAGE);
    return -1;
  }
  std::string ip;
  std::int32_t port = -1;
  if (!parse_start_argument(argv[1], ip, port)) {
    LOGE << "Invalid argument, no front-end address in it";
    app_os::write_stderr(START_USAGE);
    return -1;
  }
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  if (!init_denied_list()) {
    LOGE << "Failed to init denied list";
    return -1;
  }
  app_os::ignore_broken_pipe();
  {
    libquarn::Unique_Handle token;
    if (!libquarn::enable_backup_privileges(token)) {
      LOGE << "Failed to enable privilege";
      return -1;
    }
  }

  // 13-14: the client id.
  std::u16string uuid_path = config.get_client_uuid_path();
  if (uuid_path.empty()) {
    LOGE << "Failed to get client_uuid_path";
    return -1;
  }
  std::string client_uuid;
  // An empty file gives a new id, as a missing one does.
  if (!read_file(uuid_path, client_uuid) || client_uuid.empty()) {
    create_parent_folders(uuid_path);
    client_uuid = boost::uuids::to_string(boost::uuids::random_generator()());
    LOGI << "generate client_uuid: " << client_uuid;
    if (!write_file(uuid_path, client_uuid)) {
      LOGE << "Failed to write client_uuid, p=" << orvik::quoted(orvik::utf16_to_utf8(uuid_path));
      return -1;
    }
  }
  config.set_client_uuid(client_uuid);

  // 15-18: the services. A failure stops what was started before it.
  Exclude_Filter::instance().init();
  bool jobs_started = false, dispatcher_started = false;
  auto stop_started = [&] {
    if (dispatcher_started) Message_Dispatcher::instance().stop();
    if (jobs_started) Job_Manager::instance().stop_workers();
  };
  try {
    if (!Job_Manager::instance().init()) {
      LOGE << "Failed to init Job_Manager";
      stop_started();
      return -1;
    }
    jobs_started = true;
    if (!Message_Dispatcher::instance().init()) {
      LOGE << "Failed to init Message_Dispatcher";
      stop_started();
      return -1;
    }
    dispatcher_started = true;
    if (!Private_Line_Checker::instance().start()) {
      LOGE << "Failed to init private line checker";
      stop_started();
      return -1;
    }
  } catch (const std::exception& e) {
    LOGE << "Failed to start services, e=" << e.what();
    Private_Line_Checker::instance().stop();
    stop_started();
    return -1;
  }

  // 19-20: the front-end address, read above.
  LOGD << "websocket: " << ip << ":" << port;

  // 21-22: the front-end threads, then wait for the exit flag.
  try {
    start_detached(api::network_check_thread);
    start_detached([ip, port] { api::websocket_thread(ip, port); });
  } catch (const std::exception& e) {
    LOGE << "Failed to start front-end threads, e=" << e.what();
    request_exit();
    wait_detached_threads(std::chrono::seconds(5));
    Private_Line_Checker::instance().stop();
    stop_started();
    return -1;
  }
  while (!exit_flag.load()) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  request_exit();  // wakes the front-end threads' waits

  // Shutdown.
  Private_Line_Checker::instance().stop();
  Message_Dispatcher::instance().stop();
  Job_Manager::instance().stop_workers();
  LOGI << "normal exit";
  // The front-end threads leave by themselves; they must not outlive the process's static objects.
  if (!wait_detached_threads(std::chrono::seconds(5))) {
    if (auto l = orvik::log::logger()) l->flush();
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}
