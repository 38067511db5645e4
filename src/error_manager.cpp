/*
 * Turns error codes into user-facing text from two sources: a built-in table with a placeholder
 * for one argument, and JSON files, one per operating system, that are read on first use and
 * cached. A native-code lookup picks the system, loads its table if none is cached, and searches
 * it, all under one mutex. Load failures are logged and not thrown to the caller, who sees an
 * empty string for a code that did not load.
 */
#include "error_manager.h"

#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "global_config.h"
#include "orvik/log.h"

namespace {

const std::map<std::int32_t, std::string>& error_table() {
  static const std::map<std::int32_t, std::string> table = {
      {frontend_error::no_network, "与云电脑网络不通，请重试"},
      {frontend_error::start_failed, "启动同步进程失败"},
      {frontend_error::not_found, "{{1}} 不存在"},
      {frontend_error::not_folder, "{{1}} 不是目录"},
      {frontend_error::too_long, "目录过长"},
      {frontend_error::realtime_listed, "该目录/文件已存在自动同步列表中"},
      {frontend_error::realtime_limit, "已超出自动同步目录上限"},
      {frontend_error::realtime_pull, "自动同步不支持反向"},
      {frontend_error::realtime_remote, "第三方存储不支持自动同步"},
      {frontend_error::malformed, "{{1}} 格式非法"},
      {frontend_error::dns_failed, "{{1}} DNS查询失败"},
      {frontend_error::unreachable, "{{1}}网络不通"},
      {frontend_error::denied, "权限不足，无法同步"},
      {frontend_error::remounted, "{{1}} 已重新挂载，无法与其他文件系统区分，已作为新的文件系统继续同步；它不在时删除的内容仍保留在云电脑上"},
      {frontend_error::other_file_system, "{{1}} 处是另一个文件系统，原有内容仍保留在云电脑上"},
      {frontend_error::remote_unreadable, "无法读取云电脑上的 {{1}}"},
  };
  return table;
}

}  // namespace

std::string get_errmsg(std::int32_t code, const char* arg) {
  const auto& table = error_table();
  auto it = table.find(code);
  if (it == table.end()) return {};
  // Works on a copy so the shared table keeps its placeholder for the next call.
  std::string msg = it->second;
  if (arg) {
    size_t pos = msg.find("{{1}}");
    // The 5 is the length of "{{1}}": code 2 with "/a" gives "/a 不存在". Without an argument the
    // placeholder stays in the text.
    if (pos != std::string::npos) msg.replace(pos, 5, arg);
  }
  return msg;
}

const char* os_type_name(orvik_os::Os os) noexcept {
  switch (os) {
    case orvik_os::Os::windows: return "windows";
    case orvik_os::Os::linux: return "linux";
    case orvik_os::Os::macos: return "macos";
    case orvik_os::Os::android: return "android";
    case orvik_os::Os::ios: return "ios";
    default: return "unknown";
  }
}

Error_Manager& Error_Manager::instance() {
  static Error_Manager* manager = new Error_Manager();
  return *manager;
}

std::string Error_Manager::get_errmsg(orvik_os::Os local_os, orvik_os::Os peer_os, int side, std::uint32_t,
                                      std::int64_t native_code) {
  std::lock_guard<std::mutex> lock(mutex_);
  orvik_os::Os os = side != 0 ? peer_os : local_os;
  auto key = static_cast<std::uint8_t>(os);
  // Loading creates the map entry even when it fails, so a missing or bad file is tried once and
  // not again until reset_for_test().
  if (maps_.find(key) == maps_.end()) load_errmsg_mapped(os);
  const auto& map = maps_[key];
  auto it = map.find(native_code);
  // Returns a copy, which stays valid after the lock is released and the tables are cleared.
  return it == map.end() ? std::string() : it->second;
}

void Error_Manager::reset_for_test() {
  std::lock_guard<std::mutex> lock(mutex_);
  maps_.clear();
}

void Error_Manager::load_errmsg_mapped(orvik_os::Os os) {
  auto& map = maps_[static_cast<std::uint8_t>(os)];
  map.clear();
  std::string dir = Global_Config::instance().get_errmsg_dir();
  std::replace(dir.begin(), dir.end(), '\\', '/');
  // An empty directory stays empty, so the path becomes relative, such as "linux.json".
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
  std::string path = dir + os_type_name(os) + ".json";
  try {
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    // Checked before ec, which can also be set for a missing file; that case is only a warning.
    if (st.type() == std::filesystem::file_type::not_found) {
      LOGW << "Failed to load errmsg mapped " << orvik::quoted(path) << " not exists";
      return;
    }
    if (ec) throw std::filesystem::filesystem_error("status", path, ec);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    // Only the first JSON value counts; whatever follows it is ignored.
    nlohmann::json j;
    in >> j;
    // Null and [] have no members; any other non-object fails at key() of its first element.
    for (auto it = j.begin(); it != j.end(); ++it) {
      // A key that does not start with a number throws and ends the load, but entries already
      // stored stay usable.
      std::int64_t code = std::stoll(it.key());
      map[code] = it.value().get<std::string>();
    }
  } catch (const std::exception& e) {
    LOGE << "Exception catch: " << e.what();
  }
}
