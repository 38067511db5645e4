// The configuration file and the start-up argument: the input up to its first zero byte is a
// config.ini that the real Global_Config::load reads (every value then read through its getter and
// the address lists used), the rest is the start-up argument read by the real parse.
//
// Round trip: a config.ini that the INI reader takes, written out by the INI writer and loaded
// again, gives the same configuration.
#include <algorithm>
#include <sstream>
#include <string>

#include <boost/property_tree/ini_parser.hpp>

#include "fuzz_support.h"
#include "global_config.h"
#include "orvik/text.h"
#include "start_argument.h"

namespace {

std::string g_ini;

// Every value of a loaded configuration as one text (the manager addresses in a fixed order: the
// file may ask for them to be shuffled).
std::string describe(const Global_Config& c) {
  std::ostringstream o;
  auto addresses = c.manager_addresses();
  std::sort(addresses.begin(), addresses.end(), [](const Manager_Address& a, const Manager_Address& b) {
    return std::tie(a.host, a.port, a.inner_host, a.inner_port) < std::tie(b.host, b.port, b.inner_host, b.inner_port);
  });
  for (const auto& a : addresses) o << a.host << ':' << a.port << '/' << a.inner_host << ':' << a.inner_port << ';';
  o << '|' << c.get_client_uuid_path().size() << orvik::utf16_to_utf8(c.get_client_uuid_path()) << '|'
    << c.get_db_busy_timeout() << '|' << c.get_desktop_uuid() << '|' << c.get_enable_batch_symlink_status() << '|'
    << c.get_errmsg_dir() << '|' << orvik::utf16_to_utf8(c.get_db_dir()) << '|'
    << orvik::utf16_to_utf8(c.get_user_db_dir()) << '|' << c.get_notify_progress_interval() << '|'
    << c.get_retry_times() << '|' << orvik::utf16_to_utf8(c.get_log_filename()) << '|' << c.get_log_instance_files()
    << '|' << c.get_log_max_files() << '|' << c.get_log_max_filesize() << '|' << c.get_log_max_severity() << '|'
    << c.get_login_timeout() << '|' << c.get_max_realtime_jobs() << '|' << c.get_max_running_jobs() << '|'
    << c.get_patch_host() << '|' << c.get_proto_version() << '|' << c.get_sync_node_port() << '|'
    << c.get_use_private_line() << '|' << c.get_shuffle() << '|' << c.get_access_key();
  return o.str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  g_ini = fuzz::enter_jail(argc, argv, "config") + "/config.ini";
  fuzz::install_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\0');
  const std::string ini = input.substr(0, cut);
  const std::string argument = cut == std::string::npos ? std::string() : input.substr(cut + 1);

  fuzz::write_file(g_ini, ini);
  Global_Config config;
  const bool read = config.load(g_ini);
  const std::string first = describe(config);
  // What the front-end and the login do with the address values.
  config.set_manager_config_addresses(config.get_desktop_uuid(), config.get_patch_host());
  (void)config.manager_addresses();

  if (read) {
    boost::property_tree::ptree tree;
    boost::property_tree::read_ini(g_ini, tree);
    std::string written;
    try {
      std::ostringstream out;
      boost::property_tree::write_ini(out, tree);
      written = out.str();
    } catch (const std::exception&) {
      written.clear();  // a tree the writer cannot express (values before any section beside sections)
    }
    if (!written.empty()) {
      fuzz::write_file(g_ini, written);
      Global_Config again;
      if (!again.load(g_ini)) fuzz::finding("a written config.ini does not read: " + written);
      if (describe(again) != first) fuzz::finding("a written config.ini reads differently: " + written);
    }
  }

  std::string ip;
  std::int32_t port = 0;
  parse_start_argument(argument, ip, port);
  return 0;
}
