#include "unread_items.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <unordered_map>

#include "folder_identity.h"
#include "libquarn/file_access.h"
#include "libquarn/temporary_name.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"
#include "path_utils.h"
#include "transfer.h"

namespace {
// Failed rows read at a time.
constexpr std::int32_t ROW_BATCH = 10'000;

// The entries of `items` (keyed by relative paths, ordered) that lie below `rel`, not `rel` itself:
// the keys that begin with `rel` and '/', which come before those that begin with `rel` and '0';
// below the root ("") every other key.
template <typename Map>
auto below(Map& items, const std::string& rel) {
  if (rel.empty()) return std::make_pair(items.upper_bound(rel), items.end());
  return std::make_pair(items.lower_bound(rel + "/"), items.lower_bound(rel + "0"));
}

template <typename Map>
void erase_at_or_below(Map& items, const std::string& rel) {
  items.erase(rel);
  const auto [first, last] = below(items, rel);
  items.erase(first, last);
}
}  // namespace

bool Unread_Items::may_be_read_later(int error) {
  return error != 0 && !orvik_os::is_not_found(orvik_os::LOCAL_OS, error) &&
         !orvik_os::is_not_unicode(orvik_os::LOCAL_OS, error) && error != EBUSY;
}

bool Unread_Items::failed_reading(const File_Record& row) {
  using F = libquarn::Failure_Code;
  const F why = row.storedFailure;
  return row.status == File_Status::FAIL && row.role == libquarn::Role::source &&
         (why == F::query_failure || why == F::open_failure || why == F::read_failure) &&
         may_be_read_later(static_cast<int>(row.failureCode));
}

bool Unread_Items::owned(const File_Record& row) {
  return row.info.type == libquarn::Gen_Type::create_dir && failed_reading(row);
}

bool Unread_Items::taken_up(const File_Record& row) {
  return failed_reading(row) &&
         (owned(row) || !Transfer::failure_can_pass(row.role, row.storedFailure, row.failureCode,
                                                    libquarn::OS_Type::unknown));
}

bool Unread_Items::note(const std::string& rel, int error, bool folder_row) {
  return items_.emplace(rel, Item{error, folder_row}).second;
}

bool Unread_Items::at_or_below(const std::string& rel) const {
  if (items_.empty()) return false;
  if (rel.empty() || items_.count(rel) != 0) return true;
  const std::string prefix = rel + "/";
  const auto it = items_.lower_bound(prefix);
  return it != items_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

std::optional<std::string> Unread_Items::above(const std::string& rel) const {
  if (items_.empty()) return std::nullopt;
  std::optional<std::string> top;
  for (std::string p = rel;;) {
    if (items_.count(p) != 0) top = p;
    if (p.empty()) return top;
    const auto slash = p.rfind('/');
    p.resize(slash == std::string::npos ? 0 : slash);
  }
}

bool Unread_Items::read_lately(const std::string& rel) const { return ::at_or_below(rel, read_); }

void Unread_Items::forget_reads(std::int64_t before) {
  std::erase_if(read_, [before](const auto& read) { return read.second < before; });
}

void Unread_Items::forget_at_or_below(const std::string& rel) { erase_at_or_below(items_, rel); }

bool Unread_Items::look(const std::string& scope, const std::atomic<bool>& stop, Look& out) {
  out = {};
  std::vector<std::string> due;
  if (items_.count(scope) != 0) due.push_back(scope);
  for (auto [it, last] = below(items_, scope); it != last; ++it) due.push_back(it->first);
  // What still cannot be read, and what was read or is gone: what lies below either is not looked at
  // on its own.
  std::set<std::string> still, done;
  std::vector<std::string> judged;  // what was noted sent and is judged by this look
  const std::u16string root16 = orvik::utf8_to_utf16(root_);
  for (const auto& rel : due) {
    if (::at_or_below(rel, still) || ::at_or_below(rel, done)) continue;
    libquarn::Generator gen = rel.empty() ? libquarn::Generator(root16, true)
                                          : libquarn::Generator(root16, orvik::utf8_to_utf16(rel));
    std::vector<libquarn::Gen_Info> found;
    libquarn::Gen_Info info;
    while (!stop && gen.gen(info)) {
      if (libquarn::passes_own_live_name(orvik::utf16_to_utf8(info.entry.name))) continue;
      found.push_back(std::move(info));
    }
    if (stop) return false;  // looked at again when the instance goes on
    const auto& failures = gen.failures();
    const auto itself = std::find_if(failures.begin(), failures.end(), [&rel](const libquarn::Read_Failure& f) {
      return orvik::utf16_to_utf8(f.name) == rel;
    });
    const bool gone = itself != failures.end() && orvik_os::is_not_found(orvik_os::LOCAL_OS, itself->error);
    if (itself != failures.end() && !gone) {
      still.insert(rel);
      continue;
    }
    done.insert(rel);
    if (gone) {
      out.gone.push_back(rel);
      // Noted sent itself: gone as any item that was sent (what lay below it goes with it).
      if (sent_.count(rel) != 0) out.missing.push_back(rel);
      continue;
    }
    out.read.push_back(rel);
    // Nothing at or below what could not be read below it goes.
    std::set<std::string> failed_below;
    for (const auto& f : failures) {
      const std::string name = orvik::utf16_to_utf8(f.name);
      if (libquarn::passes_own_live_name(name) || orvik_os::is_not_found(orvik_os::LOCAL_OS, f.error)) continue;
      failed_below.insert(name);
      out.failed.push_back(f);
    }
    judge_sent(rel, found, failed_below, out.missing, judged);
    for (auto& e : found)
      if (!::at_or_below(orvik::utf16_to_utf8(e.entry.name), failed_below)) out.found.push_back(std::move(e));
  }
  for (const auto& rel : done) forget_at_or_below(rel);
  // What was sent below what is gone goes with it (its removal, where removals are followed).
  for (const auto& rel : out.gone) forget_sent_at_or_below(rel);
  for (const auto& rel : judged) sent_.erase(rel);
  return true;
}

void Unread_Items::judge_sent(const std::string& rel, const std::vector<libquarn::Gen_Info>& found,
                              const std::set<std::string>& still, std::vector<std::string>& missing,
                              std::vector<std::string>& judged) const {
  std::vector<std::string> noted;
  if (sent_.count(rel) != 0) noted.push_back(rel);
  for (auto [it, last] = below(sent_, rel); it != last; ++it) noted.push_back(it->first);
  if (noted.empty()) return;
  std::unordered_map<std::string, bool> here;  // whether a folder
  for (const auto& e : found) here.emplace(orvik::utf16_to_utf8(e.entry.name), e.entry.type == libquarn::FT_DIRECTORY);
  std::set<std::string> gone;
  for (const auto& n : noted) {
    if (::at_or_below(n, still)) continue;
    const bool dir = sent_.at(n);
    judged.push_back(n);
    const auto now = here.find(n);
    if ((now != here.end() && now->second == dir) || ::at_or_below(n, gone)) continue;
    gone.insert(n);
    missing.push_back(n);
  }
}

void Unread_Items::forget_sent_at_or_below(const std::string& rel) { erase_at_or_below(sent_, rel); }

std::map<std::string, bool> Unread_Items::take_sent_in_sight() {
  std::map<std::string, bool> out;
  for (auto it = sent_.begin(); it != sent_.end();) {
    if (above(it->first)) {
      ++it;
      continue;
    }
    out.insert(*it);
    it = sent_.erase(it);
  }
  return out;
}

bool Unread_Items::take_failed_rows(const std::string& scope, bool mode) {
  const std::set<std::string> in_scope{scope};
  const bool read = rows_->each_failed_at_or_below(root_ + scope, ROW_BATCH, [&](File_Record& r) {
    std::string rel;
    if (!relative_below(r.src, root_, rel) || has(rel) || !::at_or_below(rel, in_scope)) return true;
    const bool removal = r.info.type == libquarn::Gen_Type::remove;
    if (owned(r) || ((mode || removal) && taken_up(r)))
      note(rel, static_cast<int>(r.failureCode), r.info.type == libquarn::Gen_Type::create_dir);
    return true;
  });
  if (!read) {
    LOGE << "Failed to read the failed rows of " << root_;
  }
  return read;
}

void Unread_Items::settle_failed_rows(const std::string& rel) {
  // A folder's rows lie below its path; the watched folder's own row is its path.
  const std::string path = root_ + rel;
  const std::set<std::string> folder{rel};
  std::vector<std::int64_t> dropped, again;
  const bool read = rows_->each_failed_at_or_below(path, ROW_BATCH, [&](File_Record& r) {
    if (!failed_reading(r)) return true;
    std::string below;  // empty: the watched folder's own row
    if ((relative_below(r.src, root_, below) || r.src == root_) && ::at_or_below(below, folder))
      (r.info.type == libquarn::Gen_Type::remove ? again : dropped).push_back(r.id);
    return true;
  });
  if (!read) {
    LOGE << "Failed to read the failed rows of " << orvik::quoted(path);
  }
  for (const auto row : dropped)
    if (!rows_->remove(row)) {
      LOGE << "Failed to drop the row " << row << " of " << orvik::quoted(path);
    }
  for (const auto row : again)
    if (!rows_->set_status(row, File_Status::PENDING)) {
      LOGE << "Failed to send the removal " << row << " at " << orvik::quoted(path) << " again";
    }
}

std::size_t Unread_Items::end_failures_of_gone(const std::function<bool(const std::string& rel)>& out_of_sight) {
  std::vector<std::pair<std::int64_t, std::string>> gone;
  const bool read = rows_->each_row(File_Status::FAIL, ROW_BATCH, [&](File_Record& r) {
    // A row standing for a name that is not UTF-8 names no item by its path.
    using G = libquarn::Gen_Type;
    const bool item = r.info.type == G::create_dir || r.info.type == G::create_file ||
                      r.info.type == G::update_file || r.info.type == G::symbolic_link ||
                      (r.info.type == G::invalid && failed_reading(r));
    std::string rel;
    // What was noted sent is judged by a look: gone, it is removed.
    if (!item || owned(r) ||
        Transfer::failure_can_pass(r.role, r.storedFailure, r.failureCode, libquarn::OS_Type::unknown) ||
        !relative_below(r.src, root_, rel) || sent_.count(rel) != 0 || (out_of_sight && out_of_sight(rel)))
      return true;
    libquarn::file_access::Item_Status st;
    if (!libquarn::file_access::stat_item(root_, root_ + rel, st) && orvik_os::is_not_found(orvik_os::LOCAL_OS, errno))
      gone.emplace_back(r.id, std::move(rel));
    return true;
  });
  if (!read) {
    LOGE << "Failed to read the failed rows of " << root_;
    return 0;
  }
  for (const auto& [row, rel] : gone) {
    LOGI << orvik::quoted(root_ + rel) << " is gone: its failure ends";
    if (!rows_->remove(row)) {
      LOGE << "Failed to drop the row " << row << " of " << orvik::quoted(root_ + rel);
    }
    forget_at_or_below(rel);
  }
  return gone.size();
}
