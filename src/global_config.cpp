/*
 * Reads an INI file into one process-wide settings object and serves it to concurrent readers.
 * load parses the file and the address lists first, then fills the fields under the exclusive
 * lock, while the getters return copies under a shared one. Manager addresses come from three
 * sources, and manager_addresses picks the first list that is not empty. set_user builds its
 * folder from the database folder that load stored, so it has to come after load, and a later load
 * resets the user's folder.
 */
#include "global_config.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "orvik/log.h"
#include "orvik/text.h"
#include "platform.h"
#include "special_folders.h"

namespace {

// Empty pieces are kept, so "a,,b" gives three pieces and an empty text gives one.
// parse_address_list pairs its lists by position and depends on this.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// C's atoi rules without its undefined overflow: leading blanks, an optional sign, digits.
std::int32_t c_decimal(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\f' || s[i] == '\v'))
    ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  std::int64_t v = 0;
  // Reading stops at the first character that is not a digit, so "80x" gives 80, and a text
  // without digits gives 0.
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
    // Capping after each digit keeps the next multiplication by ten well inside 64 bits, however
    // many digits follow.
    if (v > (std::int64_t{1} << 32)) v = std::int64_t{1} << 32;
  }
  return static_cast<std::int32_t>(neg ? -v : v);
}

}  // namespace

void parse_address_list(const std::string& outer, const std::string& inner, std::vector<Manager_Address>& out) {
  out.clear();
  for (const auto& piece : split(outer, ',')) {
    auto parts = split(piece, ':');
    // A piece must split into exactly a host and a port, so "a" and "a:b:1" are both passed over.
    // An empty outer text gives one empty piece and therefore no address.
    if (parts.size() != 2) continue;
    Manager_Address a;
    a.host = parts[0];
    a.port = c_decimal(parts[1]);
    out.push_back(std::move(a));
  }
  auto inner_pieces = split(inner, ',');
  // Inner pieces belong to the address at the same index. With outer "a:1,b:2" and inner ",c:3",
  // the empty first piece leaves a without an inner address and b gets c with port 3. Surplus
  // inner pieces are ignored.
  for (size_t i = 0; i < inner_pieces.size() && i < out.size(); ++i) {
    auto parts = split(inner_pieces[i], ':');
    if (parts.size() != 2) continue;
    out[i].inner_host = parts[0];
    out[i].inner_port = c_decimal(parts[1]);
  }
}

void expand_appdata_path(const std::u16string& fallback, std::u16string& path) {
  static const std::u16string prefix = u"$APPDATA\\";
  // A path without this prefix, or shorter than it, compares unequal and stays as it is.
  if (path.compare(0, prefix.size(), prefix) != 0) return;
  int err = 0;
  std::string folder = app::special_folder_path(app::Special_Folder::config, err);
  if (folder.empty()) {
    app_os::write_stderr("Failed to get CSIDL_APPDATA, errno=" + std::to_string(err) + "\n");
    // The fallback replaces the whole path, not just the prefix, so a caller has to pass a
    // complete path.
    path = fallback;
    return;
  }
  std::u16string wfolder = orvik::utf8_to_utf16(folder);
  if (wfolder.empty()) {
    path = fallback;
    return;
  }
  // "$APPDATA" goes; its backslash goes too when the folder ends with a separator.
  size_t cut = prefix.size() - 1;
  // For "$APPDATA\db\", a folder "/d" keeps the text from index 8 and gives "/d\db\", while "/d/"
  // keeps it from index 9 and gives "/d/db\". The mixed separators are left for
  // to_local_separators.
  if (wfolder.back() == u'/' || wfolder.back() == u'\\') ++cut;
  path = wfolder + path.substr(cut);
}

std::u16string to_local_separators(std::u16string path) {
  std::replace(path.begin(), path.end(), u'\\', u'/');
  return path;
}

std::string get_hostname() {
  std::string name;
  int err = 0;
  if (!app_os::host_name(name, err)) {
    app_os::write_stderr("Failed to gethostname, err=" + std::to_string(err) + "\n");
    return "UNKNOWNED";
  }
  return orvik::local_to_utf8(name);
}

namespace config_detail {

// Stricter than c_decimal: the whole text must be a number that fits 32 bits, so "15s" or an
// overflowing value gives the default instead of a partial result.
std::int32_t to_int(const std::string* value, std::int32_t def) {
  if (!value || value->empty()) return def;
  const char* b = value->data();
  const char* e = b + value->size();
  // std::from_chars takes a minus sign but no plus, so the plus is skipped by hand. Without the
  // test for a following minus, "+-5" would be read as -5.
  if (*b == '+') {
    ++b;
    if (b == e || *b == '-') return def;
  }
  std::int32_t v = 0;
  auto r = std::from_chars(b, e, v);
  if (r.ec != std::errc() || r.ptr != e) return def;
  return v;
}

// The match is exact and case-sensitive: "TRUE" or "yes" gives the default, not true.
bool to_bool(const std::string* value, bool def) {
  if (!value) return def;
  if (*value == "1" || *value == "true") return true;
  if (*value == "0" || *value == "false") return false;
  return def;
}

// Only the first letter counts, in either case, so "warning" and "W" both give 3. A missing or
// empty value gives 5, the same as 'D', while an unknown letter gives 0.
std::int32_t to_severity(const std::string* value) {
  if (!value || value->empty()) return 5;
  switch (static_cast<char>(std::toupper(static_cast<unsigned char>((*value)[0])))) {
    case 'D': return 5;
    case 'E': return 2;
    case 'F': return 1;
    case 'I': return 4;
    case 'V': return 6;
    case 'W': return 3;
    default: return 0;
  }
}

std::int32_t default_running_jobs(unsigned hardware_threads) {
  // The standard library reports 0 threads when the number is unknown, which is treated like a
  // large machine: 2 threads give 2 jobs, 0 or 16 give 4.
  return (hardware_threads == 0 || hardware_threads > 4) ? 4 : static_cast<std::int32_t>(hardware_threads);
}

}  // namespace config_detail

Global_Config& Global_Config::instance() {
  // The object is created on first use and never destroyed, so code that runs during static
  // destruction can still read it.
  static Global_Config* config = new Global_Config();
  return *config;
}

Global_Config::Global_Config() = default;

bool Global_Config::load(const std::string& path) {
  namespace pt = boost::property_tree;
  using namespace config_detail;
  pt::ptree tree;
  bool ok = true;
  try {
    // Config paths may be written with '\' ("./config.ini" and ".\config.ini" name the same file).
    std::string p = path;
    std::replace(p.begin(), p.end(), '\\', '/');
    pt::read_ini(p, tree);
  } catch (const std::exception& e) {
    app_os::write_stderr(std::string("Failed to read config: ") + e.what() + ", using the built-in defaults\n");
    // With an empty tree each lookup below misses and takes its default, so the settings are
    // filled even when load returns false.
    tree.clear();
    ok = false;
  }
  // The pointer leads into tree and is null only for a missing key. A key with an empty value
  // gives an empty string, which text_or keeps but to_int replaces by its default.
  auto text = [&](const char* key) -> const std::string* {
    auto v = tree.get_child_optional(pt::ptree::path_type(key, '.'));
    return v ? &v->data() : nullptr;
  };
  auto text_or = [&](const char* key, const char* def) {
    const std::string* v = text(key);
    return v ? *v : std::string(def);
  };
  auto path_value = [&](const char* key, const char16_t* def, const char16_t* fallback) {
    const std::string* v = text(key);
    std::u16string p = v ? orvik::utf8_to_utf16(*v) : std::u16string(def);
    // Expansion has to come first: the prefix it looks for ends in a backslash, which the
    // separator change would turn into '/'.
    expand_appdata_path(fallback, p);
    return to_local_separators(p);
  };

  std::string manager_address = text_or("main.managerAddress", "");
  std::string manager_inner = text_or("main.managerInnerAddress", "");
  std::vector<Manager_Address> addresses;
  std::int32_t shuffle = to_int(text("main.shuffleManagerAddress"), 1);
  if (!manager_address.empty()) {
    parse_address_list(manager_address, manager_inner, addresses);
    // Shuffling comes after parsing because inner addresses are paired by position; from here each
    // entry moves as a whole and keeps its inner address.
    if (shuffle != 0) {
      std::random_device rd;
      std::mt19937 gen(rd());
      std::shuffle(addresses.begin(), addresses.end(), gen);
    }
  }
  std::string host = get_hostname();

  // Getters wait from here until load returns, so none reads a field while it is being written.
  // Calling one of them below would deadlock, as the mutex is not recursive. Two separate getter
  // calls may still see settings from before and after a load.
  std::unique_lock<std::shared_mutex> lock(mutex_);
  config_addresses_ = std::move(addresses);
  shuffle_ = shuffle;
  use_private_line_ = to_int(text("main.usePrivateLine"), 1);
  login_timeout_ = to_int(text("main.loginTimeout"), 15);
  proto_version_ = text_or("main.protoVersion", "3.3.3");
  errmsg_dir_ = text_or("main.errmsgDir", ".\\locales\\");
  desktop_uuid_ = text_or("main.desktopUUID", "");
  const std::string* key = text("main.accessKey");
  // Unlike the text_or settings, a key that is present but empty also takes the built-in value.
  access_key_ = (key && !key->empty()) ? *key : std::string(DEFAULT_ACCESS_KEY);
  // This folder has no key in the file; it depends only on whether the prefix can be expanded.
  std::u16string config_dir = u"$APPDATA\\dorvane\\";
  expand_appdata_path(u".\\", config_dir);
  config_dir_ = to_local_separators(config_dir);
  log_filename_ = path_value("log.filename", u"$APPDATA\\dorvane\\logs\\vantorel.log", u".\\logs\\vantorel.log");
  client_uuid_path_ = path_value("main.clientUUIDPath", u"$APPDATA\\dorvane\\sdk\\client_uuid", u"");
  log_max_filesize_ = to_int(text("log.maxFilesize"), 10485760);
  log_max_files_ = to_int(text("log.maxFiles"), 2);
  log_max_severity_ = to_severity(text("log.maxServerity"));
  log_instance_files_ = to_bool(text("log.instanceFiles"), false);
  max_running_jobs_ = to_int(text("job.maxRunningJobs"), default_running_jobs(std::thread::hardware_concurrency()));
  max_realtime_jobs_ = to_int(text("job.maxRealtimeJobs"), 4);
  db_dir_ = path_value("job.dbDir", u"$APPDATA\\dorvane\\db\\", u".\\db\\");
  // Until set_user runs, the user's folder is the common database folder.
  user_db_dir_ = db_dir_;
  db_busy_timeout_ = to_int(text("job.dbBusyTimeout"), 3000);
  retry_times_ = to_int(text("job.retryTimes"), 10);
  notify_progress_interval_ = to_int(text("job.notifyProgressInterval"), 2);
  enable_batch_symlink_status_ = to_bool(text("job.enableBatchSymlinkStatus"), true);
  host_name_ = std::move(host);
  patch_host_ = text_or("job.patchHost", "");
  sync_node_port_ = to_int(text("job.syncNodePort"), 16666);
  return ok;
}

// Each getter returns a copy made under the shared lock, so readers do not block one another and a
// later setter cannot change what a caller holds.
#define GETTER(type, name, field)                   \
  type Global_Config::name() const {                \
    std::shared_lock<std::shared_mutex> l(mutex_);  \
    return field;                                   \
  }
GETTER(std::string, get_client_uuid, client_uuid_)
GETTER(std::u16string, get_client_uuid_path, client_uuid_path_)
GETTER(std::u16string, get_config_dir, config_dir_)
GETTER(std::int32_t, get_db_busy_timeout, db_busy_timeout_)
GETTER(std::string, get_desktop_uuid, desktop_uuid_)
GETTER(bool, get_enable_batch_symlink_status, enable_batch_symlink_status_)
GETTER(std::string, get_errmsg_dir, errmsg_dir_)
GETTER(std::string, get_host_name, host_name_)
GETTER(std::u16string, get_db_dir, db_dir_)
GETTER(std::u16string, get_user_db_dir, user_db_dir_)
GETTER(std::int32_t, get_notify_progress_interval, notify_progress_interval_)
GETTER(std::int32_t, get_retry_times, retry_times_)
GETTER(std::u16string, get_log_filename, log_filename_)
GETTER(bool, get_log_instance_files, log_instance_files_)
GETTER(std::int32_t, get_log_max_files, log_max_files_)
GETTER(std::int32_t, get_log_max_filesize, log_max_filesize_)
GETTER(std::int32_t, get_log_max_severity, log_max_severity_)
GETTER(std::int32_t, get_login_timeout, login_timeout_)
GETTER(std::int32_t, get_max_realtime_jobs, max_realtime_jobs_)
GETTER(std::int32_t, get_max_running_jobs, max_running_jobs_)
GETTER(std::string, get_patch_host, patch_host_)
GETTER(std::set<std::string>, get_private_line_hosts, private_line_hosts_)
GETTER(std::string, get_proto_version, proto_version_)
GETTER(std::int32_t, get_sync_node_port, sync_node_port_)
GETTER(std::int32_t, get_use_private_line, use_private_line_)
GETTER(std::string, get_user_name, user_name_)
GETTER(std::int32_t, get_shuffle, shuffle_)
GETTER(std::string, get_access_key, access_key_)
#undef GETTER

std::vector<Manager_Address> Global_Config::manager_addresses() const {
  std::shared_lock<std::shared_mutex> l(mutex_);
  // An empty list counts as not set. If set_manager_config_addresses finds no valid address in its
  // text, the private line list is used, and after that the one from the file.
  if (!manager_config_addresses_.empty()) return manager_config_addresses_;
  if (!private_line_addresses_.empty()) return private_line_addresses_;
  return config_addresses_;
}

void Global_Config::set_client_uuid(const std::string& id) {
  std::unique_lock<std::shared_mutex> l(mutex_);
  client_uuid_ = id;
}

bool Global_Config::set_user(const std::string& name) {
  // The name becomes one folder name under the database folder: it must not climb out of it.
  bool plain = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
               name.find('\\') == std::string::npos && name.find('\0') == std::string::npos &&
               orvik::is_valid_utf8(name);
  // A refused name leaves the current user and folder unchanged.
  if (!plain) {
    LOGE << "Invalid user name, refused as a database folder: " << orvik::quoted(name);
    return false;
  }
  std::u16string dir;
  {
    std::unique_lock<std::shared_mutex> l(mutex_);
    user_name_ = name;
    // Starting from db_dir_ rather than the previous user's folder keeps users side by side: with
    // "/d/db", users a and then b give "/d/db/a" and "/d/db/b".
    dir = db_dir_;
    // load has already turned backslashes into '/', so this is the only separator to test for.
    if (!dir.empty() && dir.back() != u'/') dir.push_back(u'/');
    dir += orvik::utf8_to_utf16(name);
    user_db_dir_ = dir;
  }
  // The folder is created from the local copy after the lock is released, so readers do not wait
  // for the disk.
  std::error_code ec;
  return std::filesystem::create_directories(std::filesystem::path(orvik::utf16_to_utf8(dir)), ec);
}

void Global_Config::set_manager_config_addresses(const std::string& outer, const std::string& inner) {
  std::vector<Manager_Address> list;
  // Parsing into a local list first means the lock is held only for the move.
  parse_address_list(outer, inner, list);
  std::unique_lock<std::shared_mutex> l(mutex_);
  manager_config_addresses_ = std::move(list);
}

void Global_Config::set_private_line_addresses(const std::vector<Manager_Address>& list) {
  std::unique_lock<std::shared_mutex> l(mutex_);
  private_line_addresses_ = list;
  // The address list is replaced but the host set only grows: hosts from earlier lists stay until
  // clear_private_line_addresses. Repeated hosts are stored once.
  for (const auto& a : list) private_line_hosts_.insert(a.host);
}

void Global_Config::clear_manager_config_addresses() {
  std::unique_lock<std::shared_mutex> l(mutex_);
  manager_config_addresses_.clear();
}

// Addresses and hosts go under one lock, so no reader finds the set already emptied while the list
// is still in use.
void Global_Config::clear_private_line_addresses() {
  std::unique_lock<std::shared_mutex> l(mutex_);
  private_line_addresses_.clear();
  private_line_hosts_.clear();
}
