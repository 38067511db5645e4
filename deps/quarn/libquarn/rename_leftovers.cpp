#include "libquarn/rename_leftovers.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "libquarn/copy_take_back.h"
#include "libquarn/failures_by_reason.h"
#include "libquarn/file_handler.h"
#include "libquarn/temporary_name.h"
#include "libquarn/test_hook.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"

namespace libquarn {

namespace fa = file_access;

namespace {

std::int64_t birth_ns(const fa::Item_Status& st) {
  return static_cast<std::int64_t>(st.btime.tv_sec) * 1000000000 + st.btime.tv_nsec;
}

// An item as recorded: what tells it again once it is back, where its file system keeps that.
struct Recorded {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::optional<std::int64_t> birth;  // nanoseconds since 1970
};

Recorded recorded(const fa::Item_Status& st) {
  Recorded r{st.device, st.inode, {}};
  if (st.btime_kept) r.birth = birth_ns(st);
  return r;
}

// Whether `now` is the item recorded as `was`: on its device, by its inode number (and birth, where
// both tell one); where its file system came back under another device number (mounted again, the disk
// on another port), only by its inode number and its birth, both of which must be told.
bool recognised(const Recorded& was, const fa::Item_Status& now) {
  if (now.inode != was.inode) return false;
  const std::optional<std::int64_t> birth = now.btime_kept ? std::optional(birth_ns(now)) : std::nullopt;
  if (now.device == was.device) return !was.birth || !birth || *birth == *was.birth;
  return was.birth && birth && *birth == *was.birth;
}

// An entry known to be left, as the index of the journal keeps it: the folder that holds what it
// names, that item's name and its kind; for a folder's copy, the folder that holds its source.
struct Left {
  Recorded holder;
  std::string name;
  Rename_Record::Kind kind = Rename_Record::Kind::copy;
  std::optional<Recorded> source_holder;
};

Test_Hook<> taking_up;
Test_Hook<> waiting;

// Whether a folder looked for and not opened (`err`) is known not to be there: nothing at its name,
// something else, or a link on the way.
bool no_folder_there(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

}  // namespace

// The journal's folder, open while it is the one set, and what is known of it in this process.
struct Journal {
  std::string path;
  fa::Unique_Fd folder;
  Folder_Reach reach;

  // The entries known to be left, read at the start or left by a rename of this process, by their names
  // in the journal's folder, and by the inode number of the folder that holds what they name (and of the
  // folder that holds a folder's copy's source): a rename, a walk or a listing that works in that folder
  // takes them up.
  std::mutex mutex;
  std::map<std::string, Left> left;
  std::multimap<std::uint64_t, std::string> left_by_holder;
  std::multimap<std::uint64_t, std::string> left_by_source;
  std::atomic<std::size_t> left_count{0};
  // The entries a take-up of this process holds now: each has one at a time, and any other that comes
  // to it waits for it (under `mutex`).
  std::set<std::string> taking;
  std::condition_variable taken;

  // The take-up the start began, on a thread of its own (none where the journal was empty); `stop`
  // ends it after the entry it is at.
  std::atomic<bool> stop{false};
  std::mutex start_mutex;
  std::condition_variable start_ended;
  bool start_done = false;
  std::mutex taker_mutex;
  std::thread taker;

  Journal() = default;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  // A take-up that has not ended is never waited for (it may be the one letting go of the journal).
  ~Journal() {
    if (taker.joinable()) taker.detach();
  }

  void know(const std::string& entry, Left l) {
    std::lock_guard<std::mutex> lock(mutex);
    const std::uint64_t inode = l.holder.inode;
    const std::optional<std::uint64_t> source = l.source_holder ? std::optional(l.source_holder->inode) : std::nullopt;
    if (!left.emplace(entry, std::move(l)).second) return;
    left_by_holder.emplace(inode, entry);
    if (source) left_by_source.emplace(*source, entry);
    left_count = left.size();
  }
  void forget(const std::string& entry) {
    if (left_count.load() == 0) return;
    std::lock_guard<std::mutex> lock(mutex);
    const auto known = left.find(entry);
    if (known == left.end()) return;
    const auto unindex = [&](std::multimap<std::uint64_t, std::string>& index, std::uint64_t inode) {
      for (auto [it, end] = index.equal_range(inode); it != end; ++it) {
        if (it->second != entry) continue;
        index.erase(it);
        break;
      }
    };
    unindex(left_by_holder, known->second.holder.inode);
    if (known->second.source_holder) unindex(left_by_source, known->second.source_holder->inode);
    left.erase(known);
    left_count = left.size();
  }
  // `take` of each entry left in the folder of status `st` (its name in the journal, and what it
  // names), under `mutex`; with `sources`, of each folder's copy whose source that folder holds too.
  template <typename Take>
  void each_left_in(const fa::Item_Status& st, bool sources, Take take) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto [it, end] = left_by_holder.equal_range(st.inode); it != end; ++it) {
      const Left& l = left.at(it->second);
      if (recognised(l.holder, st)) take(it->second, l);
    }
    for (auto [it, end] = left_by_source.equal_range(st.inode); sources && it != end; ++it) {
      const Left& l = left.at(it->second);
      if (recognised(*l.source_holder, st) && !recognised(l.holder, st)) take(it->second, l);
    }
  }
  // The entries a take-up in the folder of status `st` takes up: those left in it, and the folders'
  // copies whose source it holds.
  std::vector<std::string> left_in(const fa::Item_Status& st) {
    std::vector<std::string> out;
    each_left_in(st, true, [&](const std::string& entry, const Left&) { out.push_back(entry); });
    return out;
  }
  // The items the entries left in the folder of status `st` name.
  std::vector<Pending_Item> pending_in(const fa::Item_Status& st) {
    std::vector<Pending_Item> out;
    each_left_in(st, false, [&](const std::string&, const Left& l) {
      out.push_back({l.name, l.kind == Rename_Record::Kind::folder_copy});
    });
    return out;
  }
  bool is_left(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex);
    return left.count(entry) != 0;
  }
  // Holds `entry` for one take-up of this process once no other holds it (a take-up already at it is
  // waited for, never passed by); false where it is no longer left by then.
  bool claim(const std::string& entry) {
    std::unique_lock<std::mutex> lock(mutex);
    while (taking.count(entry) != 0) {
      lock.unlock();
      waiting();
      lock.lock();
      if (taking.count(entry) != 0) taken.wait(lock);
    }
    if (left.count(entry) == 0) return false;
    taking.insert(entry);
    return true;
  }
  void release(const std::string& entry) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      taking.erase(entry);
    }
    taken.notify_all();
  }
};

namespace {

// The journal's folder in the state folder.
constexpr const char* JOURNAL_FOLDER = "renames-in-flight";
// More than an entry ever holds: what is longer is no entry of ours.
constexpr std::size_t ENTRY_LIMIT = 65536;
// What an entry mostly holds at most: read first.
constexpr std::size_t ENTRY_READ = 4096;
constexpr const char* COPY = "copy";
constexpr const char* SET_ASIDE = "set aside";
constexpr const char* FOLDER_COPY = "folder copy";
constexpr const char* WRITERS_ITEM = "writer's item";
// How long a take-up that was stopped is waited for to stop after the entry it is at.
constexpr std::chrono::seconds TAKE_UP_STOP_WAIT{2};

std::mutex journal_mutex;
std::shared_ptr<Journal> journal;  // none: no state folder, or one that cannot keep the journal
std::atomic<bool> warned{false};

std::shared_ptr<Journal> current_journal() {
  std::lock_guard<std::mutex> lock(journal_mutex);
  return journal;
}

// Leftovers of renames cut short will not be taken up: said once, at warning.
void will_not_take_up(const std::string& why) {
  if (warned.exchange(true)) {
    LOGD << "Leftovers of a rename cut short will not be taken up, " << why;
    return;
  }
  LOGW << "Leftovers of a rename cut short will not be taken up, " << why
       << "; what one leaves stays in sight as any other item";
}

bool write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const long long n = fa::write_fd(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void put(nlohmann::json& j, const std::string& prefix, const Recorded& r) {
  j[prefix + "device"] = r.device;
  j[prefix + "inode"] = r.inode;
  if (r.birth) j[prefix + "birth"] = *r.birth;
}

Recorded get(const nlohmann::json& j, const std::string& prefix) {
  Recorded r{j.at(prefix + "device").get<std::uint64_t>(), j.at(prefix + "inode").get<std::uint64_t>(), {}};
  if (j.contains(prefix + "birth")) r.birth = j.at(prefix + "birth").get<std::int64_t>();
  return r;
}

std::string identity_line(const fa::Item_Status& item) {
  nlohmann::json j;
  put(j, "", recorded(item));
  return j.dump() + "\n";
}

// Whether the open file fd is still the one at `name` in the folder dir_fd.
bool still_named(int dir_fd, const std::string& name, int fd) {
  fa::Item_Status mine, there;
  return fa::stat_fd(fd, mine) && fa::stat_at(dir_fd, name, there) && fa::same_item(mine, there);
}

// Removes the journal's entry `name`, held as fd, while the name still leads to it.
void remove_entry(Journal& j, const std::string& name, int fd) {
  orvik_os::Last_Error_Guard guard;
  j.forget(name);
  if (still_named(j.folder.get(), name, fd) && !fa::remove_at(j.folder.get(), name, false) && errno != ENOENT) {
    LOGW << "Failed to remove " << orvik::quoted(j.path + "/" + name) << ", err=" << orvik_os::error_text(errno);
  }
}

std::string next_entry_name() {
  static std::atomic<unsigned> counter{0};
  return own_name_prefix().substr(TEMPORARY_NAME_PREFIX.size()) + std::to_string(counter++);
}

// The path of `name` in the folder at `folder`.
std::string in_folder(const std::string& folder, const std::string& name) {
  return folder + (folder.ends_with('/') ? "" : "/") + name;
}

// A folder's own name: one component, neither "." nor "..".
bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// A folder as recorded, where it was: its path and identity, and the top of the file system it lay on
// (the folder of its mount's root, or the process's root where that comes first), by its path and
// identity: where that file system is mounted at its path again, the folder is found beneath it.
struct Recorded_Folder {
  std::string path;
  Recorded id;
  std::string top;  // empty: not told (an entry of an earlier version)
  Recorded top_id;
};

// `f` as the entry's fields under `prefix`.
void put_folder(nlohmann::json& j, const std::string& prefix, const Recorded_Folder& f) {
  j[prefix] = f.path;
  put(j, prefix + "_", f.id);
  if (f.top.empty()) return;
  j[prefix + "_top"] = f.top;
  put(j, prefix + "_top_", f.top_id);
}

// The folder recorded under `prefix`; false where it is not told whole: an absolute path, the top
// (where told) an absolute path it lies beneath or at.
bool get_folder(const nlohmann::json& j, const std::string& prefix, Recorded_Folder& f) {
  f.path = j.at(prefix).get<std::string>();
  f.id = get(j, prefix + "_");
  if (j.contains(prefix + "_top")) {
    f.top = j.at(prefix + "_top").get<std::string>();
    f.top_id = get(j, prefix + "_top_");
    std::vector<std::string> parts;
    if (f.top.empty() || f.top[0] != '/' || !fa::components_beneath(f.top, f.path, parts)) return false;
  }
  return !f.path.empty() && f.path[0] == '/';
}

// The folder open as `fd`, at `path` (status `st`), as a record tells it: with the top of its file
// system, found by the way up from the folder itself, where that way matches the path. A writer records
// each item it makes in one folder: the way up from that folder, at that path, is walked once.
Recorded_Folder folder_record(int fd, const std::string& path, const fa::Item_Status& st) {
  thread_local std::optional<std::pair<fa::Item_Status, Recorded_Folder>> last;
  if (last && last->second.path == path && fa::same_item(last->first, st) && recognised(last->second.id, st))
    return last->second;
  Recorded_Folder f{path, recorded(st), {}, {}};
  std::vector<std::string> parts;
  fa::Unique_Fd at(fa::duplicate_fd(fd));
  fa::Item_Status here = st, above;
  if (!at.valid() || !fa::components_beneath("/", path, parts)) return f;
  for (std::size_t up = 0; up <= parts.size(); ++up) {
    fa::Unique_Fd next(fa::open_folder_at(at.get(), "..", false));
    if (!next.valid() || !fa::stat_fd(next.get(), above)) return f;
    if (fa::same_item(above, here) || fa::on_another_mount(above, here)) {
      for (std::size_t i = 0; i + up < parts.size(); ++i) f.top = in_folder(f.top.empty() ? "/" : f.top, parts[i]);
      if (f.top.empty()) f.top = "/";
      f.top_id = recorded(here);
      last.emplace(st, f);
      return f;
    }
    at = std::move(next);
    here = above;
  }
  return f;
}

// One entry of the journal as read back.
struct Entry {
  Recorded_Folder holder;  // the folder that holds the item
  std::string name;
  Rename_Record::Kind kind = Rename_Record::Kind::copy;
  std::string mark;  // the name prefix of the process that wrote it, where told
  std::optional<Recorded> item;
  // A folder's copy: its source, the item `source_name` in the folder `source_holder`.
  Recorded_Folder source_holder;
  std::string source_name;
  Recorded source_id;
};

// Reads the entry held as fd: its first line whole (else false: no record), the identity line where
// it was written whole.
bool read_entry(int fd, Entry& e, bool& unread) {
  unread = false;
  std::string text(ENTRY_READ, '\0');  // grown as it fills, up to ENTRY_LIMIT
  std::size_t got = 0;
  for (long long n; got < ENTRY_LIMIT && (n = fa::pread_fd(fd, text.data() + got, text.size() - got, got)) != 0;) {
    if (n < 0) {
      unread = true;
      return false;
    }
    got += static_cast<std::size_t>(n);
    if (got == text.size()) text.resize(std::min(ENTRY_LIMIT, 2 * text.size()));
  }
  text.resize(got);
  const std::size_t first = text.find('\n');
  if (first == std::string::npos) return false;
  const auto head = nlohmann::json::parse(text.substr(0, first), nullptr, false);
  try {
    if (head.is_discarded() || !get_folder(head, "holder", e.holder)) return false;
    e.name = head.at("name").get<std::string>();
    if (head.contains("mark")) e.mark = head.at("mark").get<std::string>();
    const std::string kind = head.at("kind").get<std::string>();
    if (kind == COPY || kind == SET_ASIDE) {
      e.kind = kind == COPY ? Rename_Record::Kind::copy : Rename_Record::Kind::set_aside;
      if (!has_own_name_form(e.name, kind == COPY ? COPY_KIND : SET_ASIDE_KIND)) return false;
    } else if (kind == WRITERS_ITEM) {
      // A name its writer drew: the mark it tells, and a number.
      e.kind = Rename_Record::Kind::writers_item;
      if (e.mark.empty() || !e.name.starts_with(e.mark) || !has_own_name_form(e.name)) return false;
    } else if (kind == FOLDER_COPY) {
      e.kind = Rename_Record::Kind::folder_copy;
      const auto& source = head.at("source");
      if (!get_folder(source, "holder", e.source_holder)) return false;
      e.source_name = source.at("name").get<std::string>();
      e.source_id = get(source, "");
      // Its writers' files are known by the mark alone.
      if (!is_plain_name(e.name) || !is_plain_name(e.source_name) || !has_own_name_form(e.mark + "0")) return false;
    } else {
      return false;
    }
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  // The identity, where it was written whole; else none.
  const std::size_t second = text.find('\n', first + 1);
  if (second == std::string::npos) return true;
  try {
    const auto id = nlohmann::json::parse(text.substr(first + 1, second - first - 1), nullptr, false);
    if (!id.is_discarded()) e.item = get(id, "");
  } catch (const nlohmann::json::exception&) {
    e.item.reset();
  }
  return true;
}

// What a take-up did with a folder a rename cut short left.
enum class Taken {
  up,     // taken up
  left,   // left to the user, as it is
  gone,   // not where it was left (moved away, replaced or gone): the user's
  later,  // something could not be done now: the entry stays for next time
};

// A folder an entry names, as it was found.
struct Reached {
  Taken how = Taken::later;  // up: found; gone or later: not
  fa::Unique_Fd fd;
  fa::Item_Status st;
  bool away = false;  // later: the file system it was recorded on is not mounted at its path now
};

// How many folders reached by their paths one take-up keeps open for its other entries.
constexpr std::size_t PATHS_KEPT = 64;

// The open folders a rename, a walk or a listing works in, with their statuses; and the folders reached
// by their paths in one take-up (the tops of file systems, the folders above an entry's), kept for its
// other entries.
struct Known {
  std::vector<std::pair<int, fa::Item_Status>> folders;
  std::map<std::string, Reached> paths;
};

// The folder at `path` reached through the journal's reach, where it can be: up, or later (`away`
// where no folder is there); once per take-up, as long as it keeps a few such folders open (what it
// returned before is not used after another call).
const Reached& reach_by_path(const Journal& j, const std::string& path, Known& known) {
  auto at = known.paths.find(path);
  if (at != known.paths.end()) return at->second;
  if (known.paths.size() >= PATHS_KEPT) known.paths.clear();
  Reached r;
  r.fd.reset(j.reach(path));
  if (!r.fd.valid()) r.away = no_folder_there(errno);
  if (r.fd.valid() && fa::stat_fd(r.fd.get(), r.st) && r.st.kind == fa::Kind::directory) r.how = Taken::up;
  return known.paths.emplace(path, std::move(r)).first->second;
}

// The folder `f` of an entry of an earlier version, which tells no top of its file system: looked for
// beneath the folder above it, reached by its path (or by its own path where it is the root of a mount).
// Where no folder is there, or another, it is known gone only where the nearest folder above its path
// that is there lies on the device it was recorded on (its file system is there); else that file system
// may be away (later, `away`), as a folder of another file system made at its path tells nothing of it.
Reached reach_without_top(const Journal& j, const Recorded_Folder& f, Known& known) {
  Reached r;
  // No folder at its path, or another; `st` is that one's status, or that of the nearest folder above
  // its path that is there.
  const auto not_there = [&](const fa::Item_Status& st) {
    r.how = st.device == f.id.device ? Taken::gone : Taken::later;
    r.away = r.how == Taken::later;
  };
  // The folder at its path, opened as `fd` (-1: errno tells why not).
  const auto judge = [&](int fd, const fa::Item_Status& above) {
    r.fd.reset(fd);
    if (!r.fd.valid()) {
      if (no_folder_there(errno)) not_there(above);
    } else if (fa::stat_fd(r.fd.get(), r.st)) {
      if (r.st.kind == fa::Kind::directory && recognised(f.id, r.st))
        r.how = Taken::up;
      else
        not_there(r.st);
    }
  };
  if (f.path == "/") {
    judge(j.reach(f.path), {});
    return r;
  }
  const std::size_t slash = f.path.rfind('/');
  const std::string leaf = f.path.substr(slash + 1);
  for (std::string above = f.path; above != "/";) {
    above = above.substr(0, std::max<std::size_t>(above.rfind('/'), 1));
    const Reached& at = reach_by_path(j, above, known);
    if (at.how == Taken::up && above.size() == std::max<std::size_t>(slash, 1)) {
      // The folder above its own: it is looked for beneath that one, or by its own path where it is the
      // root of a mount.
      int fd = fa::open_folder_here(at.fd.get(), leaf, false);
      if (fd < 0 && errno == EXDEV) fd = j.reach(f.path);
      judge(fd, at.st);
      return r;
    }
    if (at.how == Taken::up) {
      not_there(at.st);  // the folders between are not there
      return r;
    }
    if (!at.away) return r;  // cannot be told now
  }
  return r;
}

// The folder `f`: one of the `known` folders where it is one of them, else beneath the top of the file
// system it was recorded on, reached by its path through the journal's reach, while that file system is
// the one mounted there (another, or none, and nothing is known of the folder: later). Beneath it, the
// way to the folder stays on that file system: where it ends (nothing there, something else, a link on
// the way) or leads to another folder, the folder is known gone; a mount on the way hides what is there
// (later). An entry of an earlier version, without the top, is found by its path (reach_without_top).
Reached reach_folder(const Journal& j, const Recorded_Folder& f, Known& known) {
  Reached r;
  for (const auto& [fd, st] : known.folders) {
    if (recognised(f.id, st)) {
      r.fd.reset(fa::duplicate_fd(fd));
      r.st = st;
      r.how = r.fd.valid() ? Taken::up : Taken::later;
      return r;
    }
  }
  if (!j.reach) return r;
  // The folder opened as `fd` (-1: errno tells why not): up where it is the one recorded; gone where
  // no folder, or another, is there.
  const auto judge = [&](int fd) {
    r.fd.reset(fd);
    if (!r.fd.valid())
      r.how = no_folder_there(errno) ? Taken::gone : Taken::later;
    else if (fa::stat_fd(r.fd.get(), r.st))
      r.how = r.st.kind == fa::Kind::directory && recognised(f.id, r.st) ? Taken::up : Taken::gone;
  };
  if (f.top.empty()) return reach_without_top(j, f, known);
  const Reached& top = reach_by_path(j, f.top, known);
  if (top.how != Taken::up || !recognised(f.top_id, top.st)) {
    r.away = top.how == Taken::up || top.away;
    return r;
  }
  std::vector<std::string> parts;
  std::string rel;
  fa::components_beneath(f.top, f.path, parts);
  for (const auto& part : parts) rel += (rel.empty() ? "" : "/") + part;
  const int beneath = top.fd.get();
  judge(rel.empty() ? fa::duplicate_fd(beneath) : fa::open_folder_here(beneath, rel, false));
  return r;
}

// Removes the copy's folder `name` in `folder`, held as `held` (status `st`): what is in it first,
// then the folder itself while the name still leads to it. What stays is logged.
Taken take_up_copy(int folder, const std::string& name, int held, const fa::Item_Status& st, const std::string& at) {
  std::vector<std::string> names;
  if (!fa::list_names(held, names)) {
    LOGW << "Left " << orvik::quoted(at) << ", a copy's folder, as it is, it cannot be listed, err="
         << orvik_os::error_text(errno);
    return Taken::later;
  }
  std::vector<std::pair<std::string, fa::Item_Status>> items;
  int copies = 0;
  for (const auto& n : names) {
    fa::Item_Status it;
    const bool looked = fa::stat_here(held, n, it);  // a mount point (EXDEV) is no copy's
    if (!looked && errno == ENOENT) continue;
    if (!looked && errno != EXDEV) {
      LOGW << "Left " << orvik::quoted(at) << ", a copy's folder, as it is, " << orvik::quoted(n)
           << " in it cannot be looked at, err=" << orvik_os::error_text(errno);
      return Taken::later;
    }
    if (!looked || (it.kind != fa::Kind::regular && it.kind != fa::Kind::symlink) || fa::on_another_mount(it, st) ||
        (!has_own_name_form(n) && ++copies > 1)) {
      LOGW << "Left " << orvik::quoted(at) << ", a copy's folder, as it is, it holds what no copy makes";
      return Taken::left;
    }
    items.emplace_back(n, it);
  }
  for (const auto& [n, it] : items) {
    fa::Item_Status now;
    if (fa::stat_here(held, n, now) && fa::same_item(now, it) && !fa::remove_at(held, n, false) && errno != ENOENT) {
      LOGW << "Left " << orvik::quoted(at) << ", a copy's folder, " << orvik::quoted(n) << " in it cannot be removed, err="
           << orvik_os::error_text(errno);
      return Taken::later;
    }
  }
  fa::Item_Status now;
  if (fa::stat_here(folder, name, now) && fa::same_item(now, st) && fa::remove_at(folder, name, true)) {
    LOGW << "Removed " << orvik::quoted(at) << ", the folder of a copy that a rename cut short left (its source stayed)";
    return Taken::up;
  }
  LOGW << "Left " << orvik::quoted(at) << ", a copy's folder, err=" << orvik_os::error_text(errno);
  return Taken::later;
}

// Takes back what the copy of a folder, cut short, wrote at `name` in `folder` (held as `held`, status
// `st`): only while its source, where the entry `e` recorded it, is still the very folder it copied,
// and what stands there holds nothing but what the copy wrote (its writers' files included). Else it is
// left to the user as it is (once its source is gone, it is the only one of what it holds), but for its
// writers' files.
Taken take_up_folder_copy(const Journal& j, const Entry& e, int folder, int held, const fa::Item_Status& st,
                          const std::string& at, Known& known) {
  const auto leave = [&](const std::string& why) {
    LOGW << "Left " << orvik::quoted(at) << ", a folder's copy that a rename cut short, as it is, " << why;
    take_back_writers_files(held, st, e.mark, at);
    return Taken::left;
  };
  const Reached source = reach_folder(j, e.source_holder, known);
  if (source.how == Taken::later) {
    LOGD << "Kept the rename journal's entry for " << orvik::quoted(at) << " for later, its source's folder "
         << orvik::quoted(e.source_holder.path) << " cannot be reached now";
    return Taken::later;
  }
  fa::Item_Status item;
  const bool there = source.how == Taken::up && fa::stat_here(source.fd.get(), e.source_name, item);
  // Where a mount point stands at its name, the source copied lies hidden beneath it.
  if (source.how == Taken::up && !there && errno != ENOENT && errno != ENOTDIR && errno != ELOOP) return Taken::later;
  if (!there || item.kind != fa::Kind::directory || !recognised(e.source_id, item) ||
      fa::on_another_mount(item, source.st))
    return leave("its source is no longer where it was");
  const Time_Step step = time_step_of(held);
  Take_Back_Way way;
  way.made = &st;
  way.writers_mark = e.mark;
  way.judge_only = true;
  const std::string source_at = in_folder(e.source_holder.path, e.source_name);
  if (!take_back(folder, e.name, source.fd.get(), e.source_name, at, step, way))
    return leave("it holds what the copy did not write; its source is " + orvik::quoted(source_at));
  way.judge_only = false;
  if (take_back(folder, e.name, source.fd.get(), e.source_name, at, step, way)) {
    LOGW << "Removed " << orvik::quoted(at) << ", what the copy of " << orvik::quoted(source_at)
         << " wrote before a rename cut it short (its source stayed)";
    return Taken::up;
  }
  return Taken::left;  // what stays is logged, and its source is whole
}

// Removes the item a writer left at `e.name` in `folder` (status `st`) under a name of its own: while it
// is the very item recorded, a file or a link whatever it holds (part of a file being written), a folder
// only while empty; where its identity was never recorded (its writer cut short right after it was
// made), only while empty, as nothing went into it yet.
Taken take_up_writers_item(int folder, const Entry& e, const fa::Item_Status& st, const std::string& at) {
  const bool folder_there = st.kind == fa::Kind::directory;
  if (e.item && !recognised(*e.item, st)) {
    LOGI << "Left " << orvik::quoted(at) << " as it is, it is no longer the item a writer cut short left there";
    return Taken::gone;
  }
  if (!e.item && !folder_there && !(st.kind == fa::Kind::regular && st.size == 0)) {
    LOGI << "Left " << orvik::quoted(at) << " as it is, no identity of the item a writer cut short made there was "
         << "recorded, and it is not empty";
    return Taken::left;
  }
  fa::Item_Status now;
  if (fa::stat_here(folder, e.name, now) && fa::same_item(now, st) && fa::remove_at(folder, e.name, folder_there)) {
    LOGW << "Removed " << orvik::quoted(at) << ", an item its writer made under a name of its own and left when it "
         << "was cut short";
    return Taken::up;
  }
  if (errno == ENOENT) return Taken::gone;
  if (errno == ENOTEMPTY || errno == EEXIST) {
    LOGW << "Left " << orvik::quoted(at) << ", a folder its writer left when it was cut short, as it is, it holds what "
         << "no writer puts there";
    return Taken::left;
  }
  LOGW << "Left " << orvik::quoted(at) << ", an item a writer cut short left, for later, err=" << orvik_os::error_text(errno);
  return Taken::later;
}

// Gives back what the source set aside as `name` in `folder`, held as `held` (status `st`), holds:
// each item under its own name in `folder`, or its conflict name beside it where that is taken; the
// folder goes once empty. What stays is logged.
Taken give_back_set_aside(int folder, const std::string& name, int held, const fa::Item_Status& st,
                          const std::string& path, const std::string& at) {
  std::vector<std::string> names;
  if (!fa::list_names(held, names)) {
    LOGW << "Left " << orvik::quoted(at) << ", a source set aside, as it is, it cannot be listed, err="
         << orvik_os::error_text(errno);
    return Taken::later;
  }
  bool kept = false;
  Failures_By_Reason failed;
  for (const auto& n : names) {
    if (is_own_live_name(n)) {
      kept = true;  // a writer of this process at work: its writer's to take
      continue;
    }
    fa::Item_Status it;
    if (!fa::stat_here(held, n, it)) {
      if (errno != ENOENT) kept = true;  // a mount point (EXDEV) stays where it is too
      continue;
    }
    if (fa::on_another_mount(it, st)) {
      kept = true;  // a mount point stays where it is
      continue;
    }
    const std::string own = path + "/" + n;
    if (fa::rename_seen(held, n, it, folder, n)) {
      LOGW << "Put " << orvik::quoted(own) << " back under its own name, out of " << orvik::quoted(at)
           << ", a source set aside that a rename cut short left";
      continue;
    }
    int err = errno;
    if (err == EEXIST || err == ENOTEMPTY) {
      std::u16string new_name;
      std::error_code ec;
      fa::Location item, in;
      item.parent.reset(fa::duplicate_fd(held));
      item.leaf = n;
      in.parent.reset(fa::duplicate_fd(folder));
      in.leaf = n;
      if (move_aside(item, in, orvik::utf8_to_utf16(own), new_name, ec, &it)) {
        LOGW << "Conflict, rename " << orvik::quoted(at + "/" + n) << " to "
             << orvik::quoted(orvik::utf16_to_utf8(new_name));
        continue;
      }
      err = ec.value();
    }
    failed.add("err=" + orvik_os::error_text(err), at + "/" + n);
    kept = true;
  }
  for (const auto& r : failed.reasons()) {
    if (r.count == 1)
      LOGE << "Failed to put " << orvik::quoted(r.first) << " back, " << r.why;
    else
      LOGE << "Failed to put " << r.count << " items of " << orvik::quoted(at) << " back, " << r.why << " (the first "
           << orvik::quoted(r.first) << ")";
  }
  fa::Item_Status now;
  if (kept || !fa::stat_here(folder, name, now) || !fa::same_item(now, st) || !fa::remove_at(folder, name, true)) {
    LOGW << "Left " << orvik::quoted(at) << ", a source set aside that a rename cut short left, with what stays in it";
    return Taken::later;
  }
  return Taken::up;
}

// Takes up the folder the entry `e` names, its folders found among the `known` ones or by their paths
// (take_up_leftovers_in tells how).
Taken take_up(const Journal& j, const Entry& e, Known& known) {
  const std::string at = in_folder(e.holder.path, e.name);
  const Reached holder = reach_folder(j, e.holder, known);
  if (holder.how == Taken::gone) {
    LOGI << "Let go of the rename journal's entry for " << orvik::quoted(at)
         << ", the folder that held it is no longer where it was left";
    return Taken::gone;
  }
  if (holder.how != Taken::up) {
    if (holder.away) {
      LOGI << "Kept the rename journal's entry for " << orvik::quoted(at) << " for later, the file system it was "
           << "left on is not mounted at " << orvik::quoted(e.holder.top.empty() ? e.holder.path : e.holder.top)
           << " now";
    } else {
      LOGD << "Kept the rename journal's entry for " << orvik::quoted(at)
           << " for later, the folder that holds it cannot be reached now";
    }
    return Taken::later;
  }
  fa::Item_Status st;
  if (!fa::stat_here(holder.fd.get(), e.name, st)) {
    // A mount point at its name hides what was left there.
    return errno == ENOENT ? Taken::gone : Taken::later;
  }
  if (e.kind == Rename_Record::Kind::writers_item) return take_up_writers_item(holder.fd.get(), e, st, at);
  if (!e.item) {
    // Cut short before its identity was written. A folder at a name of the user's is theirs: nothing
    // tells it from one they made since. A copy's folder, at a name of the writer's own mark, is ours
    // only while empty.
    if (e.kind == Rename_Record::Kind::folder_copy || e.mark.empty() || !e.name.starts_with(e.mark)) {
      LOGI << "Left " << orvik::quoted(at) << " as it is, no identity of the folder a rename cut short made there "
           << "was recorded";
      return Taken::left;
    }
    if (st.kind != fa::Kind::directory) return Taken::gone;
    if (fa::remove_at(holder.fd.get(), e.name, true)) {
      LOGW << "Removed " << orvik::quoted(at) << ", an empty folder that a rename cut short left";
      return Taken::up;
    }
    return errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST || errno == EBUSY ? Taken::left : Taken::later;
  }
  fa::Unique_Fd held(fa::open_folder_here(holder.fd.get(), e.name, true));
  fa::Item_Status item;
  if (!held.valid() || !fa::stat_fd(held.get(), item))
    return no_folder_there(errno) ? Taken::gone : Taken::later;
  if (!recognised(*e.item, item)) {
    LOGI << "Left " << orvik::quoted(at) << " as it is, it is no longer the folder a rename cut short left there";
    return Taken::gone;
  }
  switch (e.kind) {
    case Rename_Record::Kind::copy: return take_up_copy(holder.fd.get(), e.name, held.get(), item, at);
    case Rename_Record::Kind::folder_copy:
      return take_up_folder_copy(j, e, holder.fd.get(), held.get(), item, at, known);
    case Rename_Record::Kind::set_aside:
    case Rename_Record::Kind::writers_item: break;  // taken up above
  }
  return give_back_set_aside(holder.fd.get(), e.name, held.get(), item, e.holder.path, at);
}

// The entry `name` held open as fd where no rename holds it (locked by this take), read whole; false
// where it is not to be taken up now. An entry without a whole record goes.
bool hold_entry(Journal& j, const std::string& name, fa::Unique_Fd& fd, Entry& e) {
  fd.reset(fa::open_at(j.folder.get(), name, fa::Open_Mode::update));
  if (!fd.valid()) {
    if (errno == ENOENT) j.forget(name);
    return false;
  }
  // Held by a rename that lives, or its lock cannot be told: it stays.
  if (!fa::lock_at_once(fd.get()) || !still_named(j.folder.get(), name, fd.get())) return false;
  bool unread = false;
  if (read_entry(fd.get(), e, unread)) return true;
  if (!unread) {
    // Its rename ended while writing it, before it made anything (it makes nothing before the entry
    // is written whole).
    LOGW << "Removed " << orvik::quoted(j.path + "/" + name) << ", it holds no whole record of a rename";
    remove_entry(j, name, fd.get());
  }
  return false;
}

// Takes up what the journal's entry `name` names, where no rename holds it: once a take-up of this
// process that is at it has ended, where it is still left then.
void take_up_entry(Journal& j, const std::string& name, Known& known) {
  if (!j.claim(name)) return;
  struct Release {
    Journal& j;
    const std::string& name;
    ~Release() { j.release(name); }
  } release{j, name};
  taking_up();
  fa::Unique_Fd fd;
  Entry e;
  if (hold_entry(j, name, fd, e) && take_up(j, e, known) != Taken::later) remove_entry(j, name, fd.get());
}

// The take-up a start begins, of the journal's entries `names` (every one known already, so that a
// rename, a walk or a listing that works where one was left waits for it or takes it up itself): each
// is taken up by its path, until it is stopped.
void take_up_at_start(const std::shared_ptr<Journal>& j, const std::vector<std::string>& names) {
  orvik_os::Last_Error_Guard guard;
  try {
    Known known;
    for (const auto& name : names) {
      if (j->stop) break;
      take_up_entry(*j, name, known);
    }
    const auto kept = std::count_if(names.begin(), names.end(), [&](const std::string& n) { return j->is_left(n); });
    LOGI << "Took up what renames cut short left, " << names.size() - static_cast<std::size_t>(kept)
         << " of the rename journal's entries at the start; " << kept << " kept for later";
  } catch (const std::exception& e) {
    LOGE << "The take-up of what renames cut short left stopped: " << e.what();
  }
  std::lock_guard<std::mutex> lock(j->start_mutex);
  j->start_done = true;
  j->start_ended.notify_all();
}

// How many entries of each kind (by Rename_Record::Kind) a reading of the journal found.
using Kind_Counts = std::array<std::size_t, 4>;

// "1 folder's copy, 2 sources set aside": the kinds counted.
std::string counted(const Kind_Counts& counts) {
  static constexpr const char* ONE[] = {"copy's folder", "source set aside", "folder's copy", "writer's item"};
  static constexpr const char* MORE[] = {"copies' folders", "sources set aside", "folders' copies", "writers' items"};
  std::string out;
  for (std::size_t k = 0; k < counts.size(); ++k) {
    if (counts[k] == 0) continue;
    out += (out.empty() ? "" : ", ") + std::to_string(counts[k]) + " " + (counts[k] == 1 ? ONE[k] : MORE[k]);
  }
  return out;
}

// Reads every entry of the journal `j` that no rename holds into its index; their names, and how many of
// each kind.
std::vector<std::string> read_journal(Journal& j, Kind_Counts& counts) {
  std::vector<std::string> names, known;
  counts = {};
  if (!fa::list_names(j.folder.get(), names)) {
    LOGW << "Failed to list " << orvik::quoted(j.path) << ", err=" << orvik_os::error_text(errno);
  }
  for (const auto& name : names) {
    fa::Unique_Fd fd;
    Entry e;
    if (!hold_entry(j, name, fd, e)) continue;
    Left l{e.holder.id, e.name, e.kind, {}};
    if (e.kind == Rename_Record::Kind::folder_copy) l.source_holder = e.source_holder.id;
    j.know(name, std::move(l));
    known.push_back(name);
    ++counts.at(static_cast<std::size_t>(e.kind));
  }
  return known;
}

}  // namespace

bool set_state_folder(const std::string& folder, Folder_Reach reach) {
  std::shared_ptr<Journal> j;
  std::vector<std::string> names;
  Kind_Counts counts{};
  if (!folder.empty()) {
    j = std::make_shared<Journal>();
    j->path = in_folder(folder, JOURNAL_FOLDER);
    j->reach = std::move(reach);
    std::error_code ec;
    std::filesystem::create_directories(j->path, ec);
    fa::Kind kind = fa::Kind::missing;
    j->folder.reset(fa::open_for_read(j->path, &kind));
    // Whether its file system keeps locks: a second open of the folder locked and let go at once (one
    // taken elsewhere meanwhile tells as much).
    fa::Unique_Fd probe(j->folder.valid() ? fa::open_for_read(j->path) : -1);
    if (ec || !j->folder.valid() || kind != fa::Kind::directory || !probe.valid() ||
        (!fa::lock_at_once(probe.get()) && errno != EWOULDBLOCK)) {
      const int err = ec ? ec.value() : errno;
      will_not_take_up("the journal of the renames in flight cannot be kept in " + orvik::quoted(j->path) +
                       ", err=" + orvik_os::error_text(err));
      j.reset();
    } else {
      // Known before any rename of this process can meet what they name.
      names = read_journal(*j, counts);
    }
  }
  {
    std::lock_guard<std::mutex> lock(journal_mutex);
    journal = j;
  }
  if (j) {
    // Most starts find the journal empty: no thread then.
    bool none = names.empty() || !j->reach;
    if (!none) {
      try {
        LOGI << "Taking up what renames cut short left at the start, " << names.size()
             << " of the rename journal's entries (" << counted(counts) << ")";
        std::lock_guard<std::mutex> lock(j->taker_mutex);
        j->taker = std::thread([j, names = std::move(names)] { take_up_at_start(j, names); });
      } catch (const std::system_error& e) {
        LOGW << "Leftovers of a rename cut short are taken up only as renames meet them, no thread: " << e.what();
        none = true;
      }
    }
    if (none) {
      std::lock_guard<std::mutex> lock(j->start_mutex);
      j->start_done = true;
    }
  }
  return folder.empty() || j;
}

bool wait_for_take_up(std::chrono::milliseconds limit) {
  const auto j = current_journal();
  if (!j) return true;
  {
    std::unique_lock<std::mutex> lock(j->start_mutex);
    if (!j->start_ended.wait_for(lock, limit, [&] { return j->start_done; })) return false;
  }
  // Ended: its thread is gone too once this returns.
  std::lock_guard<std::mutex> lock(j->taker_mutex);
  if (j->taker.joinable() && j->taker.get_id() != std::this_thread::get_id()) j->taker.join();
  return true;
}

bool end_take_up(std::chrono::milliseconds limit) {
  if (wait_for_take_up(limit)) return true;
  const auto j = current_journal();
  if (!j) return true;
  LOGW << "Stopped the take-up of what renames cut short left, the rest is taken up at the next start";
  j->stop = true;
  if (wait_for_take_up(TAKE_UP_STOP_WAIT)) return false;
  // Held up in a call that does not return (it never asks a file system that may not answer, but
  // whatever holds it): the process does not wait for it.
  LOGW << "The take-up of what renames cut short left did not stop, it ends with the process";
  std::lock_guard<std::mutex> lock(j->taker_mutex);
  if (j->taker.joinable()) j->taker.detach();
  return false;
}

void Rename_Record::write(int holder, const std::string& name, const std::string& head, bool durable,
                          const fa::Item_Status* item) {
  const auto j = current_journal();
  if (!j) {
    will_not_take_up("no state folder is set");
    return;
  }
  const int journal_fd = j->folder.get();
  const auto cannot = [&](int err) {
    will_not_take_up("the journal in " + orvik::quoted(j->path) + " cannot be written or locked, err=" +
                     orvik_os::error_text(err));
  };
  const std::string text = head + "\n" + (item ? identity_line(*item) : "");
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string entry = next_entry_name();
    fa::Unique_Fd fd(fa::open_at(journal_fd, entry, fa::Open_Mode::create_new));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return cannot(errno);
    }
    if (!fa::lock_at_once(fd.get())) {
      // A take-up that looks at it between its making and its lock finds it empty and removes it.
      if (errno == EWOULDBLOCK) continue;
      const int err = errno;
      fa::remove_at(journal_fd, entry, false);
      return cannot(err);
    }
    if (!still_named(journal_fd, entry, fd.get())) continue;  // removed so before it was locked
    // A rename killed leaves what the page cache holds; only where a power cut would leave more than a
    // folder of ours in sight is the entry written through to the disk first.
    if (!write_all(fd.get(), text) || (durable && (!fa::sync_fd(fd.get()) || !fa::sync_fd(journal_fd)))) {
      const int err = errno;
      fa::remove_at(journal_fd, entry, false);
      return cannot(err);
    }
    journal_ = j;
    entry_ = std::move(fd);
    entry_name_ = entry;
    holder_.reset(fa::duplicate_fd(holder));
    name_ = name;
    if (item) item_ = *item;
    return;
  }
  will_not_take_up("no free name for an entry of the journal in " + orvik::quoted(j->path));
}

namespace {

// The head of an entry for the item `name` in the open folder `holder`: its path, identity and `kind`,
// and the writer's mark. False where the folder cannot be named.
bool entry_head(int holder, const std::string& name, const char* kind, nlohmann::json& head, std::string& holder_path,
                fa::Item_Status& holder_st) {
  if (!fa::read_link(fa::descriptor_path(holder), holder_path) || !fa::identity_fd(holder, holder_st)) {
    will_not_take_up("the folder a rename works in cannot be named, err=" + orvik_os::error_text(errno));
    return false;
  }
  put_folder(head, "holder", folder_record(holder, holder_path, holder_st));
  head["name"] = name;
  head["kind"] = kind;
  head["mark"] = own_name_prefix();
  return true;
}

// The entry's text, or empty where a name cannot be written (not UTF-8).
std::string dumped(const nlohmann::json& head, const std::string& holder_path) {
  try {
    return head.dump();
  } catch (const nlohmann::json::exception&) {
    will_not_take_up("the path " + orvik::quoted(holder_path) + " cannot be written in the journal");
    return {};
  }
}

}  // namespace

void Rename_Record::begin(int holder, const std::string& name, Kind kind, const fa::Item_Status* item) {
  orvik_os::Last_Error_Guard guard;
  end();
  if (!current_journal()) return will_not_take_up("no state folder is set");
  nlohmann::json head;
  std::string holder_path;
  const char* text_of_kind = kind == Kind::copy ? COPY : kind == Kind::set_aside ? SET_ASIDE : WRITERS_ITEM;
  if (!entry_head(holder, name, text_of_kind, head, holder_path, holder_st_)) return;
  const std::string text = dumped(head, holder_path);
  if (text.empty()) return;
  // A copy's folder or a writer's item lost in a power cut is an item of ours in sight (a writer's file
  // with part of a user's file in it, it may be); a source set aside, the user's items under a name of
  // ours.
  write(holder, name, text, kind == Kind::set_aside, item);
  kind_ = kind;
  at_ = in_folder(holder_path, name);
}

void Rename_Record::begin_copy(int holder, const std::string& name, int source_holder, const std::string& source_name,
                               const fa::Item_Status& source) {
  orvik_os::Last_Error_Guard guard;
  end();
  if (!current_journal()) return will_not_take_up("no state folder is set");
  nlohmann::json head, from;
  std::string holder_path, source_path;
  fa::Item_Status source_holder_st;
  if (!entry_head(holder, name, FOLDER_COPY, head, holder_path, holder_st_)) return;
  if (!fa::read_link(fa::descriptor_path(source_holder), source_path) || !fa::stat_fd(source_holder, source_holder_st)) {
    will_not_take_up("the folder a rename copies from cannot be named, err=" + orvik_os::error_text(errno));
    return;
  }
  put_folder(from, "holder", folder_record(source_holder, source_path, source_holder_st));
  from["name"] = source_name;
  put(from, "", recorded(source));
  head["source"] = from;
  const std::string text = dumped(head, holder_path);
  if (text.empty()) return;
  write(holder, name, text, true, nullptr);
  kind_ = Kind::folder_copy;
  if (entry_.valid()) source_holder_st_ = source_holder_st;
  at_ = in_folder(holder_path, name);
}

void Rename_Record::identify(const fa::Item_Status& item) {
  if (!entry_.valid() || item_) return;
  orvik_os::Last_Error_Guard guard;
  item_ = item;
  // Written, not synced: a power cut that loses it leaves an entry whose folder is taken up only while
  // empty.
  if (!write_all(entry_.get(), identity_line(item))) {
    will_not_take_up("the journal in " + orvik::quoted(journal_->path) + " cannot be written, err=" +
                     orvik_os::error_text(errno));
  }
}

void Rename_Record::end() {
  if (!entry_.valid()) return;
  orvik_os::Last_Error_Guard guard;
  fa::Item_Status now;
  if (item_ && holder_.valid() && fa::stat_at(holder_.get(), name_, now) && fa::same_item(now, *item_)) {
    LOGW << "Left " << orvik::quoted(at_) << " to be taken up later";
    // Known once its lock is let go: a take-up that meets it then holds it, rather than passing it by.
    const auto j = journal_;
    const std::string entry = entry_name_;
    Left l{recorded(holder_st_), name_, kind_, {}};
    if (source_holder_st_) l.source_holder = recorded(*source_holder_st_);
    let_go();
    j->know(entry, std::move(l));
    return;
  }
  remove_entry(*journal_, entry_name_, entry_.get());
  let_go();
}

void Rename_Record::done() {
  if (!entry_.valid()) return;
  orvik_os::Last_Error_Guard guard;
  remove_entry(*journal_, entry_name_, entry_.get());
  let_go();
}

void Rename_Record::let_go() {
  entry_.reset();
  holder_.reset();
  journal_.reset();
  item_.reset();
  source_holder_st_.reset();
}

bool leftovers_known() {
  const auto j = current_journal();
  return j && j->left_count.load() != 0;
}

namespace {

// take_up_leftovers_in of the journal `j`; the folders, with their statuses.
Known take_up_in(Journal& j, std::initializer_list<int> folders) {
  Known known;
  for (const int fd : folders) {
    fa::Item_Status st;
    if (fd >= 0 && fa::stat_fd(fd, st)) known.folders.emplace_back(fd, st);
  }
  for (std::size_t i = 0; i < known.folders.size(); ++i)
    for (const auto& name : j.left_in(known.folders[i].second)) take_up_entry(j, name, known);
  return known;
}

}  // namespace

void take_up_leftovers_in(std::initializer_list<int> folders) {
  const auto j = current_journal();
  if (!j || j->left_count.load() == 0) return;
  orvik_os::Last_Error_Guard guard;
  take_up_in(*j, folders);
}

std::vector<Pending_Item> take_up_before_listing(int folder) {
  const auto j = current_journal();
  if (!j || j->left_count.load() == 0) return {};
  orvik_os::Last_Error_Guard guard;
  const Known known = take_up_in(*j, {folder});
  return known.folders.empty() ? std::vector<Pending_Item>{} : j->pending_in(known.folders.front().second);
}

void set_taking_up_hook_for_testing(std::function<void()> hook) { taking_up.set(std::move(hook)); }
void set_waiting_for_take_up_hook_for_testing(std::function<void()> hook) { waiting.set(std::move(hook)); }

}  // namespace libquarn
