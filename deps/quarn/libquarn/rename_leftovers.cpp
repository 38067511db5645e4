#include "libquarn/rename_leftovers.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "libquarn/copy_take_back.h"
#include "libquarn/file_handler.h"
#include "libquarn/temporary_name.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"

namespace libquarn {

namespace fa = file_access;

namespace {
using Identity = std::pair<std::uint64_t, std::uint64_t>;  // device and inode
}  // namespace

// The journal's folder, open while it is the one set, and what is known of it in this process.
struct Journal {
  std::string path;
  fa::Unique_Fd folder;
  Folder_Reach reach;

  // The entries known to be left, read at the start or left by a rename of this process, by the folder
  // that holds what they name: a rename that works in that folder takes them up.
  std::mutex mutex;
  std::multimap<Identity, std::string> left;
  std::map<std::string, Identity> left_by_name;
  std::atomic<std::size_t> left_count{0};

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

  void know(const Identity& holder, const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!left_by_name.emplace(entry, holder).second) return;
    left.emplace(holder, entry);
    left_count = left.size();
  }
  void forget(const std::string& entry) {
    if (left_count.load() == 0) return;
    std::lock_guard<std::mutex> lock(mutex);
    const auto named = left_by_name.find(entry);
    if (named == left_by_name.end()) return;
    for (auto [it, end] = left.equal_range(named->second); it != end; ++it) {
      if (it->second != entry) continue;
      left.erase(it);
      break;
    }
    left_by_name.erase(named);
    left_count = left.size();
  }
  std::vector<std::string> left_in(const Identity& holder) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (auto [it, end] = left.equal_range(holder); it != end; ++it) out.push_back(it->second);
    return out;
  }
};

namespace {

// The journal's folder in the state folder.
constexpr const char* JOURNAL_FOLDER = "renames-in-flight";
// More than an entry ever holds: what is longer is no entry of ours.
constexpr std::size_t ENTRY_LIMIT = 65536;
constexpr const char* COPY = "copy";
constexpr const char* SET_ASIDE = "set aside";
constexpr const char* FOLDER_COPY = "folder copy";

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

// One entry of the journal as read back.
struct Entry {
  std::string holder;  // the path of the folder that holds the item
  Recorded holder_id;
  std::string name;
  Rename_Record::Kind kind = Rename_Record::Kind::copy;
  std::string mark;  // the name prefix of the process that wrote it, where told
  std::optional<Recorded> item;
  // A folder's copy: its source, the item `source_name` in the folder `source_holder`.
  std::string source_holder;
  Recorded source_holder_id;
  std::string source_name;
  Recorded source_id;
};

// Reads the entry held as fd: its first line whole (else false: no record), the identity line where
// it was written whole.
bool read_entry(int fd, Entry& e, bool& unread) {
  unread = false;
  std::string text(ENTRY_LIMIT, '\0');
  std::size_t got = 0;
  for (long long n; got < text.size() && (n = fa::pread_fd(fd, text.data() + got, text.size() - got, got)) != 0;) {
    if (n < 0) {
      unread = true;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  const std::size_t first = text.find('\n');
  if (first == std::string::npos) return false;
  const auto head = nlohmann::json::parse(text.substr(0, first), nullptr, false);
  try {
    if (head.is_discarded()) return false;
    e.holder = head.at("holder").get<std::string>();
    e.holder_id = get(head, "holder_");
    e.name = head.at("name").get<std::string>();
    if (head.contains("mark")) e.mark = head.at("mark").get<std::string>();
    const std::string kind = head.at("kind").get<std::string>();
    if (kind == COPY || kind == SET_ASIDE) {
      e.kind = kind == COPY ? Rename_Record::Kind::copy : Rename_Record::Kind::set_aside;
      if (!has_own_name_form(e.name, kind == COPY ? COPY_KIND : SET_ASIDE_KIND)) return false;
    } else if (kind == FOLDER_COPY) {
      e.kind = Rename_Record::Kind::folder_copy;
      const auto& source = head.at("source");
      e.source_holder = source.at("holder").get<std::string>();
      e.source_holder_id = get(source, "holder_");
      e.source_name = source.at("name").get<std::string>();
      e.source_id = get(source, "");
      // Its writers' files are known by the mark alone.
      if (!is_plain_name(e.name) || !is_plain_name(e.source_name) || e.source_holder.empty() ||
          e.source_holder[0] != '/' || !has_own_name_form(e.mark + "0"))
        return false;
    } else {
      return false;
    }
    if (e.holder.empty() || e.holder[0] != '/') return false;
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

// The open folders a rename works in, with their statuses.
struct Known {
  std::vector<std::pair<int, fa::Item_Status>> folders;
};

// A folder an entry names, as it was found.
struct Reached {
  Taken how = Taken::later;  // up: found; gone or later: not
  fa::Unique_Fd fd;
  fa::Item_Status st;
};

// The folder `path`, recorded as `was`: one of the `known` folders where it is one of them, else by its
// path through the journal's reach (where it is another folder now, or nothing, it is gone).
Reached reach_folder(const Journal& j, const std::string& path, const Recorded& was, const Known& known) {
  Reached r;
  for (const auto& [fd, st] : known.folders) {
    if (st.device == was.device && recognised(was, st)) {
      r.fd.reset(fa::duplicate_fd(fd));
      r.st = st;
      r.how = r.fd.valid() ? Taken::up : Taken::later;
      return r;
    }
  }
  if (!j.reach) return r;
  r.fd.reset(j.reach(path));
  if (!r.fd.valid()) {
    r.how = errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? Taken::gone : Taken::later;
    return r;
  }
  if (!fa::stat_fd(r.fd.get(), r.st)) return r;
  r.how = r.st.kind == fa::Kind::directory && recognised(was, r.st) ? Taken::up : Taken::gone;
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
    if (!fa::stat_at(held, n, it)) {
      if (errno == ENOENT) continue;
      LOGW << "Left " << orvik::quoted(at) << ", a copy's folder, as it is, " << orvik::quoted(n)
           << " in it cannot be looked at, err=" << orvik_os::error_text(errno);
      return Taken::later;
    }
    if ((it.kind != fa::Kind::regular && it.kind != fa::Kind::symlink) || fa::on_another_mount(it, st) ||
        (!has_own_name_form(n) && ++copies > 1)) {
      LOGW << "Left " << orvik::quoted(at) << ", a copy's folder, as it is, it holds what no copy makes";
      return Taken::left;
    }
    items.emplace_back(n, it);
  }
  for (const auto& [n, it] : items) {
    fa::Item_Status now;
    if (fa::stat_at(held, n, now) && fa::same_item(now, it) && !fa::remove_at(held, n, false) && errno != ENOENT) {
      LOGW << "Left " << orvik::quoted(at) << ", a copy's folder, " << orvik::quoted(n) << " in it cannot be removed, err="
           << orvik_os::error_text(errno);
      return Taken::later;
    }
  }
  fa::Item_Status now;
  if (fa::stat_at(folder, name, now) && fa::same_item(now, st) && fa::remove_at(folder, name, true)) {
    LOGW << "Removed " << orvik::quoted(at) << ", the folder of a copy that a rename cut short left (its source stayed)";
    return Taken::up;
  }
  LOGW << "Left " << orvik::quoted(at) << ", a copy's folder, err=" << orvik_os::error_text(errno);
  return Taken::later;
}

// Takes back what the copy of a folder, cut short, wrote at `name` in `folder` (held as `held`, status
// `st`): only while its source, where the entry `e` recorded it, is still the very folder it copied,
// and what stands there holds nothing but what the copy wrote (its writers' files included).
Taken take_up_folder_copy(const Journal& j, const Entry& e, int folder, int held, const fa::Item_Status& st,
                          const std::string& at, const Known& known) {
  const Reached source = reach_folder(j, e.source_holder, e.source_holder_id, known);
  if (source.how == Taken::later) return Taken::later;
  fa::Item_Status item;
  const bool there = source.how == Taken::up && fa::stat_at(source.fd.get(), e.source_name, item);
  if (source.how == Taken::up && !there && errno != ENOENT) return Taken::later;
  if (!there || item.kind != fa::Kind::directory || !recognised(e.source_id, item) ||
      fa::on_another_mount(item, source.st)) {
    LOGW << "Left " << orvik::quoted(at) << ", a folder's copy that a rename cut short, as it is, its source is no "
         << "longer where it was";
    return Taken::left;
  }
  const Time_Step step = time_step_of(held);
  Take_Back_Way way;
  way.made = &st;
  way.writers_mark = e.mark;
  way.judge_only = true;
  const std::string source_at = in_folder(e.source_holder, e.source_name);
  if (!take_back(folder, e.name, source.fd.get(), e.source_name, at, step, way)) {
    LOGW << "Left " << orvik::quoted(at) << ", a folder's copy that a rename cut short, as it is, it holds what the "
         << "copy did not write; its source is " << orvik::quoted(source_at);
    return Taken::left;
  }
  way.judge_only = false;
  if (take_back(folder, e.name, source.fd.get(), e.source_name, at, step, way)) {
    LOGW << "Removed " << orvik::quoted(at) << ", what the copy of " << orvik::quoted(source_at)
         << " wrote before a rename cut it short (its source stayed)";
    return Taken::up;
  }
  return Taken::left;  // what stays is logged, and its source is whole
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
  for (const auto& n : names) {
    if (is_own_live_name(n)) {
      kept = true;  // a writer of this process at work: its writer's to take
      continue;
    }
    fa::Item_Status it;
    if (!fa::stat_at(held, n, it)) {
      if (errno != ENOENT) kept = true;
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
    LOGE << "Failed to put " << orvik::quoted(at + "/" + n) << " back, err=" << orvik_os::error_text(err);
    kept = true;
  }
  fa::Item_Status now;
  if (kept || !fa::stat_at(folder, name, now) || !fa::same_item(now, st) || !fa::remove_at(folder, name, true)) {
    LOGW << "Left " << orvik::quoted(at) << ", a source set aside that a rename cut short left, with what stays in it";
    return Taken::later;
  }
  return Taken::up;
}

// Takes up the folder the entry `e` names, its folders found among the `known` ones or by their paths
// (take_up_leftovers_in tells how).
Taken take_up(const Journal& j, const Entry& e, const Known& known) {
  const std::string at = in_folder(e.holder, e.name);
  const Reached holder = reach_folder(j, e.holder, e.holder_id, known);
  if (holder.how == Taken::gone) {
    LOGI << "Let go of the rename journal's entry for " << orvik::quoted(at)
         << ", the folder that held it is no longer where it was left";
    return Taken::gone;
  }
  if (holder.how != Taken::up) {
    LOGD << "Kept the rename journal's entry for " << orvik::quoted(at)
         << " for later, the folder that holds it cannot be reached now";
    return Taken::later;
  }
  fa::Item_Status st;
  if (!fa::stat_at(holder.fd.get(), e.name, st)) return errno == ENOENT ? Taken::gone : Taken::later;
  if (!e.item) {
    // Cut short before its identity was written: only an empty folder can be ours.
    if (st.kind != fa::Kind::directory || fa::on_another_mount(st, holder.st)) return Taken::gone;
    if (fa::remove_at(holder.fd.get(), e.name, true)) {
      LOGW << "Removed " << orvik::quoted(at) << ", an empty folder that a rename cut short left";
      return Taken::up;
    }
    return errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST || errno == EBUSY ? Taken::left : Taken::later;
  }
  fa::Unique_Fd held(fa::open_folder_at(holder.fd.get(), e.name, true));
  fa::Item_Status item;
  if (!held.valid() || !fa::stat_fd(held.get(), item))
    return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? Taken::gone : Taken::later;
  if (!recognised(*e.item, item) || fa::on_another_mount(item, holder.st)) {
    LOGI << "Left " << orvik::quoted(at) << " as it is, it is no longer the folder a rename cut short left there";
    return Taken::gone;
  }
  switch (e.kind) {
    case Rename_Record::Kind::copy: return take_up_copy(holder.fd.get(), e.name, held.get(), item, at);
    case Rename_Record::Kind::folder_copy:
      return take_up_folder_copy(j, e, holder.fd.get(), held.get(), item, at, known);
    case Rename_Record::Kind::set_aside: break;
  }
  return give_back_set_aside(holder.fd.get(), e.name, held.get(), item, e.holder, at);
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

// Takes up what the journal's entry `name` names, where no rename holds it.
void take_up_entry(Journal& j, const std::string& name, const Known& known) {
  fa::Unique_Fd fd;
  Entry e;
  if (hold_entry(j, name, fd, e) && take_up(j, e, known) != Taken::later) remove_entry(j, name, fd.get());
}

// The take-up a start begins, of the journal's entries `names`: every entry is read first, so that a
// rename that works where one was left takes it up from then on, whatever happens to the rest; then
// each is taken up by its path, until it is stopped.
void take_up_at_start(const std::shared_ptr<Journal>& j, const std::vector<std::string>& names) {
  orvik_os::Last_Error_Guard guard;
  try {
    std::vector<std::string> left;
    for (const auto& name : names) {
      fa::Unique_Fd fd;
      Entry e;
      if (j->stop) break;
      if (!hold_entry(*j, name, fd, e)) continue;
      j->know({e.holder_id.device, e.holder_id.inode}, name);
      left.push_back(name);
    }
    for (const auto& name : left) {
      if (!j->reach || j->stop) break;
      take_up_entry(*j, name, {});
    }
  } catch (const std::exception& e) {
    LOGE << "The take-up of what renames cut short left stopped: " << e.what();
  }
  std::lock_guard<std::mutex> lock(j->start_mutex);
  j->start_done = true;
  j->start_ended.notify_all();
}

}  // namespace

bool set_state_folder(const std::string& folder, Folder_Reach reach) {
  std::shared_ptr<Journal> j;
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
    }
  }
  {
    std::lock_guard<std::mutex> lock(journal_mutex);
    journal = j;
  }
  if (j) {
    // Most starts find the journal empty: no thread then.
    std::vector<std::string> names;
    if (!fa::list_names(j->folder.get(), names)) {
      LOGW << "Failed to list " << orvik::quoted(j->path) << ", err=" << orvik_os::error_text(errno);
    }
    bool none = names.empty();
    if (!none) {
      try {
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
  while (!wait_for_take_up(std::chrono::hours(1))) {
  }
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
  if (!fa::read_link(fa::descriptor_path(holder), holder_path) || !fa::stat_fd(holder, holder_st)) {
    will_not_take_up("the folder a rename works in cannot be named, err=" + orvik_os::error_text(errno));
    return false;
  }
  head["holder"] = holder_path;
  put(head, "holder_", recorded(holder_st));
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
  nlohmann::json head;
  std::string holder_path;
  if (!entry_head(holder, name, kind == Kind::copy ? COPY : SET_ASIDE, head, holder_path, holder_st_)) return;
  const std::string text = dumped(head, holder_path);
  if (text.empty()) return;
  // A copy's folder lost in a power cut is a folder of ours in sight; a source set aside, the user's
  // items under a name of ours.
  write(holder, name, text, kind != Kind::copy, item);
  at_ = in_folder(holder_path, name);
}

void Rename_Record::begin_copy(int holder, const std::string& name, int source_holder, const std::string& source_name,
                               const fa::Item_Status& source) {
  orvik_os::Last_Error_Guard guard;
  end();
  nlohmann::json head, from;
  std::string holder_path, source_path;
  fa::Item_Status source_holder_st;
  if (!entry_head(holder, name, FOLDER_COPY, head, holder_path, holder_st_)) return;
  if (!fa::read_link(fa::descriptor_path(source_holder), source_path) || !fa::stat_fd(source_holder, source_holder_st)) {
    will_not_take_up("the folder a rename copies from cannot be named, err=" + orvik_os::error_text(errno));
    return;
  }
  from["holder"] = source_path;
  put(from, "holder_", recorded(source_holder_st));
  from["name"] = source_name;
  put(from, "", recorded(source));
  head["source"] = from;
  const std::string text = dumped(head, holder_path);
  if (text.empty()) return;
  write(holder, name, text, true, nullptr);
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
    journal_->know({holder_st_.device, holder_st_.inode}, entry_name_);
  } else {
    remove_entry(*journal_, entry_name_, entry_.get());
  }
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
}

bool leftovers_known() {
  const auto j = current_journal();
  return j && j->left_count.load() != 0;
}

void take_up_leftovers_in(std::initializer_list<int> folders) {
  const auto j = current_journal();
  if (!j || j->left_count.load() == 0) return;
  orvik_os::Last_Error_Guard guard;
  Known known;
  for (const int fd : folders) {
    fa::Item_Status st;
    if (fd >= 0 && fa::stat_fd(fd, st)) known.folders.emplace_back(fd, st);
  }
  for (const auto& [fd, st] : known.folders)
    for (const auto& name : j->left_in({st.device, st.inode})) take_up_entry(*j, name, known);
}

}  // namespace libquarn
