#include "reverse_transfer.h"

#include <boost/filesystem.hpp>

#include "libquarn/file_status.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"
#include "path_utils.h"

namespace {

constexpr const char* COMPONENT = "src/reverse_transfer";
constexpr std::size_t CHUNK = 10'000;

std::string join(std::string base, const std::string& name, char sep) {
  if (!base.empty() && base.back() != '/' && base.back() != '\\') base += sep;
  return base + name;
}

// Element-by-element comparison of two relative paths, either separator.
bool same_path(std::string a, std::string b) {
  for (auto& c : a)
    if (c == '\\') c = '/';
  for (auto& c : b)
    if (c == '\\') c = '/';
  while (!a.empty() && a.back() == '/') a.pop_back();
  while (!b.empty() && b.back() == '/') b.pop_back();
  return a == b;
}

}  // namespace

Reverse_Transfer::~Reverse_Transfer() { stop(); }

bool Reverse_Transfer::tune_src_path() {
  if (path_tuned_) return true;
  std::string root;
  if (!pull_local_root(local_path(), remote_path_, root)) {
    LOGE << "Failed to get path info";
    return false;
  }
  set_local_path(root);
  path_tuned_ = true;
  return true;
}

bool Reverse_Transfer::check_src_path() {
  std::string p = local_path();
  if (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  boost::system::error_code ec;
  const auto st = boost::filesystem::symlink_status(p, ec);
  if (!ec && st.type() == boost::filesystem::directory_file) {
    local_root_existed_ = true;
    return true;
  }
  if (st.type() == boost::filesystem::file_not_found) {
    boost::filesystem::create_directories(p, ec);
    if (ec) {
      LOGE << "Failed to create_directories, p=" << p << ", err=" << ec.value() << ", " << ec.message();
      if (orvik_os::is_access_denied(orvik_os::LOCAL_OS, ec.value())) permission_denied_ = true;
      return false;
    }
    return true;
  }
  LOGE << "Path: " << p << " not directory, type=" << static_cast<int>(st.type());
  return false;
}

bool Reverse_Transfer::generate_flist() {
  if (!file_manager_->clear()) {
    ORVIK_CHECK_FAILED(COMPONENT, " file_manager_->clear() != true");
    return false;
  }
  std::string name;
  char sep = '\\';
  bool trailing = false;
  if (!last_component(remote_path_, name, sep, trailing)) {
    LOGE << "Failed to get path info";
    return false;
  }
  std::uint32_t reason = 0;
  std::vector<libquarn::Directory_Entry> entries;
  if (trailing) {
    if (!client_->list_dir(u"", true, true, reason, entries)) {
      ORVIK_CHECK_FAILED(COMPONENT, " client_->list_dir(\"\", true, true, reason, entries) != true");
      return false;
    }
    if (reason != 0) {
      LOGW << "Failed to list_dir, id=" << id_ << ", reason: " << libquarn::failure_name(libquarn::Failure_Code(reason));
      return false;
    }
  } else {
    std::vector<libquarn::Directory_Entry> tmp_entries;
    if (!client_->list_dir(u"", false, false, reason, tmp_entries)) {
      ORVIK_CHECK_FAILED(COMPONENT, " client_->list_dir(\"\", false, false, reason, tmp_entries) != true");
      return false;
    }
    if (reason != 0) {
      LOGW << "Failed to list_dir, id=" << id_ << ", reason: " << libquarn::failure_name(libquarn::Failure_Code(reason));
      return false;
    }
    for (auto& e : tmp_entries) {
      if (e.type != libquarn::FT_DIRECTORY && same_path(orvik::utf16_to_utf8(e.name), name)) {
        entries.push_back(e);
        break;
      }
    }
    if (entries.empty()) {
      LOGW << "Failed to found: " << name;
      return false;
    }
  }

  const std::string local_root = local_path();
  std::vector<File_Record> rows;
  for (std::size_t i = 0; i < entries.size(); i += CHUNK) {
    if (stopping_) return true;
    rows.clear();
    for (std::size_t j = i; j < std::min(entries.size(), i + CHUNK); ++j) {
      const auto& e = entries[j];
      const std::string rel = orvik::utf16_to_utf8(e.name);
      const bool dir = e.type == libquarn::FT_DIRECTORY;
      File_Record r;
      r.src = join(local_root, rel, '/') + (dir ? "/" : "");
      normalize_separators(r.src);
      const std::u16string parent = parent_path(e.name, static_cast<char16_t>(sep));
      r.dst = join(remote_path_, orvik::utf16_to_utf8(parent), sep) + sep;
      normalize_separators(r.dst);
      r.status = File_Status::PENDING;
      r.info.entry = e;
      r.info.type = libquarn::ft_to_gt(e.type);
      if (local_root_existed_ && !dir) {
        boost::filesystem::file_status st;
        std::uint64_t size = 0;
        libquarn::File_Time mtime;
        std::u16string local = orvik::utf8_to_utf16(r.src);
        if (libquarn::query_file_status(local, st, size, mtime) && static_cast<std::int32_t>(st.type()) == e.type &&
            size == e.size && libquarn::File_Time::equal_within(mtime, e.mtime, time_tolerance_))
          r.status = File_Status::FINISH;
      }
      rows.push_back(std::move(r));
    }
    if (!file_manager_->add(rows)) {
      ORVIK_CHECK_FAILED(COMPONENT, " file_manager_->add(records) != true");
      return false;
    }
  }
  return true;
}

bool Reverse_Transfer::run_i() {
  if (!tune_src_path()) {
    ORVIK_CHECK_FAILED(COMPONENT, " tune_src_path() != true");
    return false;
  }
  if (!check_src_path()) {
    ORVIK_CHECK_FAILED(COMPONENT, " check_src_path() != true");
    return false;
  }
  progress_base_ = -1;
  std::string ip, key;
  int port = 0;
  if (!start_sync(ip, port, key)) {
    LOGE << "Failed to start_sync";
    return false;
  }
  if (!open_client(ip, port, key)) {
    ORVIK_CHECK_FAILED(COMPONENT, " open_client(ip, port, key) != true");
    return false;
  }
  if (!generate_flist()) {
    ORVIK_CHECK_FAILED(COMPONENT, " generate_flist() != true");
    return false;
  }
  bool fatal = false;
  while (!paused_ && !stopping_ && !fatal) {
    std::vector<File_Record> rows;
    std::unique_lock l(client_mutex_);
    if (!file_manager_->get(BATCH_ROWS, rows)) return false;
    if (rows.empty()) break;
    std::vector<libquarn::Gen_Info> entries;
    entries.reserve(rows.size());
    for (const auto& r : rows) entries.push_back(r.info);
    l.unlock();
    fatal = !batch_sync(rows, entries, true);
  }
  return stopping_ || paused_ || !fatal;
}
