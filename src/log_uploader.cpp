/*
 * Probes the two relay addresses, runs the upload program against the one that answers, copies its
 * output to the log and reports success to the manager when the exit code is 0. If no address can
 * be reached or the program can't be started, the manager gets a negative answer instead.
 */
#include "log_uploader.h"

#include <filesystem>
#include <istream>
#include <mutex>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>
#include <boost/process/pipe.hpp>

#include "global_config.h"
#include "manager_socket.h"
#include "net_probe.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "platform.h"

namespace {

constexpr int PROBE_TIMEOUT_S = 3;

// The mutex and the string it guards are allocated once and never freed, so a thread still running
// while the process destroys its static objects can use them.
std::mutex& program_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

std::string& program_override() {
  static auto* s = new std::string();
  return *s;
}

void send_answer(const std::string& sequence, bool result) {
  Message answer;
  answer.set_sequence(sequence);
  answer.set_msg_type(Message_Common);
  answer.mutable_response()->set_result(result);
  (void)send_message(manager_socket.load(), answer);
}

std::string log_folder() {
  const std::u16string file = to_local_separators(Global_Config::instance().get_log_filename());
  return std::filesystem::path(orvik::utf16_to_utf8(file)).parent_path().string();
}

void upload(const ProxyServer& proxy, const std::string& sequence) {
  // The inner address comes first. This list keeps the addresses as received for the failure
  // message, because the copy below may have some blanked.
  const std::vector<Probe_Address> shown{{proxy.inner_ip(), proxy.inner_port()}, {proxy.ip(), proxy.port()}};
  // Only numeric addresses are ever handed to the program.
  std::vector<Probe_Address> candidates = shown;
  for (auto& c : candidates) {
    if (!c.address.empty() && !is_numeric_ipv4(c.address)) {
      LOGW << "Skip non-numeric proxy address: " << c.address;
      // The entry is blanked and not erased, so the list keeps its length and order.
      c.address.clear();
    }
  }
  // The result is an index into the candidates, negative when none could be connected.
  const int i = test_tcp_connections(candidates, PROBE_TIMEOUT_S);
  if (i < 0) {
    LOGW << "All proxy address doesn't connectable";
    for (const auto& c : shown) LOGW << "\t" << c.address << ":" << c.port;
    send_answer(sequence, false);
    return;
  }
  const auto& chosen = candidates[static_cast<std::size_t>(i)];
  const auto& config = Global_Config::instance();
  const auto args = upload_log_arguments(chosen.address, chosen.port, config.get_user_name(),
                                         orvik::utf8_to_local(config.get_host_name()), log_folder());
  namespace bp = boost::process;
  bp::ipstream out;
  std::error_code ec;
  // With the error code passed in, a failed start is reported there and not thrown. The null input
  // gives the program an immediate end of file if it reads.
  bp::child child(bp::exe = upload_log_program(), bp::args = args, bp::std_out > out, bp::std_in < bp::null, ec);
  if (ec) {
    LOGE << "Failed to upload log, ec.value=" << ec.value() << ", msg=" << ec.message();
    send_answer(sequence, false);
    return;
  }
  // The output is read to its end before the wait. The other way round, a program that fills the
  // pipe would block on its write while this thread waits for it to exit.
  std::string line;
  while (std::getline(out, line)) LOGD << line;
  child.wait();
  const int code = child.exit_code();
  LOGD << "upload_log process exit code: " << code;
  send_answer(sequence, code == 0);
}

}  // namespace

std::string upload_log_program() {
  {
    // The lock covers both the check and the copy of the returned string, as the test hook may
    // replace it from another thread.
    std::lock_guard<std::mutex> l(program_mutex());
    if (!program_override().empty()) return program_override();
  }
  int err = 0;
  const std::string self = app_os::executable_path(err);
  if (self.empty()) {
    LOGE << "Failed to find the program's folder, err=" << err;
    return std::string();
  }
  return (std::filesystem::path(self).parent_path() / "upload_log").string();
}

void set_upload_log_program_for_test(std::string path) {
  std::lock_guard<std::mutex> l(program_mutex());
  program_override() = std::move(path);
}

std::vector<std::string> upload_log_arguments(const std::string& address, int port, const std::string& user,
                                              const std::string& host, const std::string& folder) {
  return {"-host", address, "-port", std::to_string(port), "-user", user, "-desktop", host, "-path", folder};
}

bool is_numeric_ipv4(const std::string& address) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address_v4(address, ec);
  return !ec;
}

void upload_log_thread(ProxyServer proxy, std::string sequence) {
  // A standard exception ends here as a log line, since one that left a thread's function would
  // terminate the whole process.
  try {
    upload(proxy, sequence);
  } catch (const std::exception& e) {
    LOGE << "Exception catch: " << e.what();
  }
}
