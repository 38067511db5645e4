// The process-wide configuration: the values of config.ini beside the executable and the run-time
// values other parts of the program set (client id, user, manager addresses ...).
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "libquarn/proxy_connection.h"

// One candidate endpoint of the manager.
struct Manager_Address {
  std::string inner_host;  // empty when none was given
  std::int32_t inner_port = -1;
  std::string host;
  std::int32_t port = 0;

  friend bool operator==(const Manager_Address&, const Manager_Address&) = default;
};

// Fills `out` from "host:port,host:port" and the inner list paired by position.
void parse_address_list(const std::string& outer, const std::string& inner, std::vector<Manager_Address>& out);

// Replaces a leading "$APPDATA\" by the user's configuration folder; the path becomes `fallback`
// when that folder is unknown. Other paths stay unchanged.
void expand_appdata_path(const std::u16string& fallback, std::u16string& path);

// The local host name in UTF-8, "UNKNOWNED" when the system cannot tell.
std::string get_hostname();

// Turns every '\' of a configured path into '/' (config values may use either separator).
std::u16string to_local_separators(std::u16string path);

class Global_Config {
public:
  // The singleton. It is never destroyed, so threads still running at exit may read it.
  static Global_Config& instance();

  Global_Config();
  Global_Config(const Global_Config&) = delete;
  Global_Config& operator=(const Global_Config&) = delete;

  // Reads the INI file. When it is missing or malformed the built-in defaults apply (expanded like
  // file values), a line goes to standard error and the result is false.
  bool load(const std::string& path);

  std::string get_client_uuid() const;
  std::u16string get_client_uuid_path() const;
  // The program's folder in the user's configuration folder ("$APPDATA\dorvane\"; the program's
  // own folder when the user's is unknown), where the client id, the logs and the databases are
  // kept unless the configuration puts them elsewhere.
  std::u16string get_config_dir() const;
  std::int32_t get_db_busy_timeout() const;
  std::string get_desktop_uuid() const;
  bool get_enable_batch_symlink_status() const;
  std::string get_errmsg_dir() const;
  bool get_follow_delete() const noexcept { return follow_delete_.load(); }
  std::string get_host_name() const;
  std::u16string get_db_dir() const;
  std::u16string get_user_db_dir() const;
  std::int32_t get_notify_progress_interval() const;
  std::int32_t get_retry_times() const;
  std::u16string get_log_filename() const;
  bool get_log_instance_files() const;
  std::int32_t get_log_max_files() const;
  std::int32_t get_log_max_filesize() const;
  std::int32_t get_log_max_severity() const;
  std::int32_t get_login_timeout() const;
  std::int32_t get_max_realtime_jobs() const;
  std::int32_t get_max_running_jobs() const;
  std::string get_patch_host() const;
  std::set<std::string> get_private_line_hosts() const;
  std::string get_proto_version() const;
  std::int32_t get_sync_node_port() const;
  std::int32_t get_use_private_line() const;
  std::string get_user_name() const;
  std::int32_t get_shuffle() const;
  // The fixed access key sent in the relay's create-channel request and in the manager login.
  // Never log it.
  std::string get_access_key() const;

  std::vector<Manager_Address> manager_addresses() const;

  void set_client_uuid(const std::string& id);
  void set_follow_delete(bool v) noexcept { follow_delete_.store(v); }
  // Stores the user and makes <db dir>/<name> the user database folder, creating it. A name that
  // is not one plain folder name (empty, separators, ".", "..") is refused: false, nothing changes.
  bool set_user(const std::string& name);
  void set_manager_config_addresses(const std::string& outer, const std::string& inner);
  void set_private_line_addresses(const std::vector<Manager_Address>& list);
  void clear_manager_config_addresses();
  void clear_private_line_addresses();

  // The fixed access key the manager login and the relay's create-channel request send: one
  // value for both, the sync library's default unless main.accessKey overrides it.
  static constexpr const char* DEFAULT_ACCESS_KEY = libquarn::DEFAULT_PROXY_AUTH_KEY;

private:
  mutable std::shared_mutex mutex_;
  std::int32_t shuffle_ = 1;
  std::vector<Manager_Address> config_addresses_;
  std::vector<Manager_Address> private_line_addresses_;
  std::vector<Manager_Address> manager_config_addresses_;
  std::set<std::string> private_line_hosts_;
  std::int32_t use_private_line_ = 1;
  std::int32_t login_timeout_ = 15;
  std::string proto_version_ = "3.3.3";
  std::string errmsg_dir_ = ".\\locales\\";
  std::string desktop_uuid_;
  std::string client_uuid_;
  std::u16string client_uuid_path_;
  std::u16string config_dir_ = u"$APPDATA\\dorvane\\";
  std::u16string log_filename_ = u"$APPDATA\\dorvane\\logs\\vantorel.log";
  std::int32_t log_max_filesize_ = 10485760;
  std::int32_t log_max_files_ = 2;
  std::int32_t log_max_severity_ = 5;
  bool log_instance_files_ = false;
  std::int32_t max_running_jobs_ = 4;
  std::int32_t max_realtime_jobs_ = 4;
  std::u16string db_dir_ = u"$APPDATA\\dorvane\\db\\";
  std::u16string user_db_dir_ = u"$APPDATA\\dorvane\\db\\";
  std::int32_t db_busy_timeout_ = 3000;
  std::int32_t retry_times_ = 10;
  std::int32_t notify_progress_interval_ = 2;
  bool enable_batch_symlink_status_ = true;
  std::atomic<bool> follow_delete_{false};
  std::string host_name_;
  std::string user_name_;
  std::string patch_host_;
  std::int32_t sync_node_port_ = 16666;
  std::string access_key_ = DEFAULT_ACCESS_KEY;
};

namespace config_detail {
// The conversions of config values, exposed for tests.
// A whole, optionally signed decimal integer that fits 32 bits; else `def`.
std::int32_t to_int(const std::string* value, std::int32_t def);
// "0", "1", "true", "false"; else `def`.
bool to_bool(const std::string* value, bool def);
// The log.maxServerity rule: empty 5; first byte D5 E2 F1 I4 V6 W3; anything else 0.
std::int32_t to_severity(const std::string* value);
// The default of job.maxRunningJobs for a machine with `hardware_threads` threads.
std::int32_t default_running_jobs(unsigned hardware_threads);
}  // namespace config_detail
