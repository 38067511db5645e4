#include "libquarn/rename_leftovers.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "libquarn/file_handler.h"
#include "libquarn/temporary_name.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"

namespace libquarn {

// The journal's folder, open while it is the one set.
struct Journal {
  std::string path;
  file_access::Unique_Fd folder;
};

namespace {
namespace fa = file_access;

// The journal's folder in the state folder.
constexpr const char* JOURNAL_FOLDER = "renames-in-flight";
// More than an entry ever holds: what is longer is no entry of ours.
constexpr std::size_t ENTRY_LIMIT = 65536;
constexpr const char* COPY = "copy";
constexpr const char* SET_ASIDE = "set aside";

std::mutex journal_mutex;
std::shared_ptr<const Journal> journal;  // none: no state folder, or one that cannot keep the journal
std::atomic<bool> warned{false};

std::shared_ptr<const Journal> current_journal() {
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

std::string identity_line(const fa::Item_Status& item) {
  return nlohmann::json{{"device", item.device}, {"inode", item.inode}}.dump() + "\n";
}

// Whether the open file fd is still the one at `name` in the folder dir_fd.
bool still_named(int dir_fd, const std::string& name, int fd) {
  fa::Item_Status mine, there;
  return fa::stat_fd(fd, mine) && fa::stat_at(dir_fd, name, there) && fa::same_item(mine, there);
}

// Removes the journal's entry `name`, held as fd, while the name still leads to it.
void remove_entry(const Journal& j, const std::string& name, int fd) {
  orvik_os::Last_Error_Guard guard;
  if (still_named(j.folder.get(), name, fd) && !fa::remove_at(j.folder.get(), name, false) && errno != ENOENT) {
    LOGW << "Failed to remove " << orvik::quoted(j.path + "/" + name) << ", err=" << orvik_os::error_text(errno);
  }
}

std::string next_entry_name() {
  static std::atomic<unsigned> counter{0};
  return own_name_prefix().substr(TEMPORARY_NAME_PREFIX.size()) + std::to_string(counter++);
}

// One entry of the journal as read back.
struct Entry {
  std::string holder;  // the path of the folder that holds the item
  std::uint64_t holder_device = 0, holder_inode = 0;
  std::string name;
  Rename_Record::Kind kind = Rename_Record::Kind::copy;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> item;  // device and inode, where recorded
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
    e.holder_device = head.at("holder_device").get<std::uint64_t>();
    e.holder_inode = head.at("holder_inode").get<std::uint64_t>();
    e.name = head.at("name").get<std::string>();
    const std::string kind = head.at("kind").get<std::string>();
    if (kind != COPY && kind != SET_ASIDE) return false;
    e.kind = kind == COPY ? Rename_Record::Kind::copy : Rename_Record::Kind::set_aside;
    if (!has_own_name_form(e.name, kind == COPY ? COPY_KIND : SET_ASIDE_KIND) || e.holder.empty() ||
        e.holder[0] != '/')
      return false;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  // The identity, where it was written whole; else none.
  const std::size_t second = text.find('\n', first + 1);
  if (second == std::string::npos) return true;
  try {
    const auto id = nlohmann::json::parse(text.substr(first + 1, second - first - 1), nullptr, false);
    if (!id.is_discarded())
      e.item.emplace(id.at("device").get<std::uint64_t>(), id.at("inode").get<std::uint64_t>());
  } catch (const nlohmann::json::exception&) {
    e.item.reset();
  }
  return true;
}

// What a take-up did with a folder a rename cut short left.
enum class Taken {
  up,     // taken up, or gone
  left,   // left to the user
  later,  // something could not be done now: the entry stays for next time
};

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

// Takes up the folder the entry `e` names, as take_up_leftovers tells; whether the entry goes.
bool take_up(const Entry& e) {
  fa::Kind kind = fa::Kind::missing;
  fa::Unique_Fd holder(fa::open_for_read(e.holder, &kind));
  fa::Item_Status holder_st;
  if (!holder.valid() || kind != fa::Kind::directory || !fa::stat_fd(holder.get(), holder_st) ||
      holder_st.device != e.holder_device || holder_st.inode != e.holder_inode) {
    LOGD << "Kept the rename journal's entry for " << orvik::quoted(e.holder + "/" + e.name)
         << " for later, the folder that holds it cannot be reached now";
    return false;
  }
  const std::string at = e.holder + (e.holder.back() == '/' ? "" : "/") + e.name;
  fa::Item_Status st;
  if (!fa::stat_at(holder.get(), e.name, st)) return errno == ENOENT;  // gone, or moved away
  if (!e.item) {
    // Cut short before its identity was written: only an empty folder can be ours.
    if (st.kind != fa::Kind::directory || fa::on_another_mount(st, holder_st)) return true;
    if (fa::remove_at(holder.get(), e.name, true)) {
      LOGW << "Removed " << orvik::quoted(at) << ", an empty folder that a rename cut short left";
      return true;
    }
    return errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST || errno == EBUSY;
  }
  fa::Unique_Fd held(fa::open_folder_at(holder.get(), e.name, true));
  fa::Item_Status item;
  if (!held.valid() || !fa::stat_fd(held.get(), item))
    return errno == ENOENT || errno == ENOTDIR || errno == ELOOP;  // something else is there
  if (item.device != e.item->first || item.inode != e.item->second || fa::on_another_mount(item, holder_st)) {
    LOGI << "Left " << orvik::quoted(at) << " as it is, it is no longer the folder a rename cut short left there";
    return true;
  }
  const Taken taken = e.kind == Rename_Record::Kind::copy
                          ? take_up_copy(holder.get(), e.name, held.get(), item, at)
                          : give_back_set_aside(holder.get(), e.name, held.get(), item, e.holder, at);
  return taken != Taken::later;
}

// Takes up what the journal's entry `name` names, where no rename holds it.
void take_up_entry(const Journal& j, const std::string& name) {
  fa::Unique_Fd fd(fa::open_at(j.folder.get(), name, fa::Open_Mode::update));
  // Not an entry, gone meanwhile, held by a rename that lives, or its lock cannot be told: it stays.
  if (!fd.valid() || !fa::lock_at_once(fd.get()) || !still_named(j.folder.get(), name, fd.get())) return;
  Entry e;
  bool unread = false;
  if (!read_entry(fd.get(), e, unread)) {
    if (unread) return;
    // Its rename ended while writing it, before it made anything (it makes nothing before the entry
    // is written whole).
    LOGW << "Removed " << orvik::quoted(j.path + "/" + name) << ", it holds no whole record of a rename";
    remove_entry(j, name, fd.get());
    return;
  }
  if (take_up(e)) remove_entry(j, name, fd.get());
}

}  // namespace

bool set_state_folder(const std::string& folder) {
  std::shared_ptr<Journal> j;
  if (!folder.empty()) {
    j = std::make_shared<Journal>();
    j->path = folder + (folder.back() == '/' ? "" : "/") + JOURNAL_FOLDER;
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
  if (j) take_up_leftovers();
  return folder.empty() || j;
}

void Rename_Record::begin(int holder, const std::string& name, Kind kind, const fa::Item_Status* item) {
  orvik_os::Last_Error_Guard guard;
  end();
  const auto j = current_journal();
  if (!j) {
    will_not_take_up("no state folder is set");
    return;
  }
  std::string holder_path;
  fa::Item_Status holder_st;
  std::string text;
  if (!fa::read_link(fa::descriptor_path(holder), holder_path) || !fa::stat_fd(holder, holder_st)) {
    will_not_take_up("the folder a rename works in cannot be named, err=" + orvik_os::error_text(errno));
    return;
  }
  try {
    text = nlohmann::json{{"holder", holder_path},
                          {"holder_device", holder_st.device},
                          {"holder_inode", holder_st.inode},
                          {"name", name},
                          {"kind", kind == Kind::copy ? COPY : SET_ASIDE}}
               .dump() +
           "\n" + (item ? identity_line(*item) : "");
  } catch (const nlohmann::json::exception&) {
    will_not_take_up("the path " + orvik::quoted(holder_path) + " cannot be written in the journal");
    return;
  }
  const int journal_fd = j->folder.get();
  const auto cannot = [&](int err) {
    will_not_take_up("the journal in " + orvik::quoted(j->path) + " cannot be written or locked, err=" +
                     orvik_os::error_text(err));
  };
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
    if (!write_all(fd.get(), text) || !fa::sync_fd(fd.get()) || !fa::sync_fd(journal_fd)) {
      const int err = errno;
      fa::remove_at(journal_fd, entry, false);
      return cannot(err);
    }
    journal_ = j;
    entry_ = std::move(fd);
    entry_name_ = entry;
    holder_.reset(fa::duplicate_fd(holder));
    name_ = name;
    at_ = holder_path + "/" + name;
    if (item) item_ = *item;
    return;
  }
  will_not_take_up("no free name for an entry of the journal in " + orvik::quoted(j->path));
}

void Rename_Record::identify(const fa::Item_Status& item) {
  if (!entry_.valid() || item_) return;
  orvik_os::Last_Error_Guard guard;
  item_ = item;
  if (!write_all(entry_.get(), identity_line(item)) || !fa::sync_fd(entry_.get())) {
    // Without it, a take-up removes the folder only while it is empty.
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
  } else {
    remove_entry(*journal_, entry_name_, entry_.get());
  }
  entry_.reset();
  holder_.reset();
  journal_.reset();
  item_.reset();
}

void take_up_leftovers() {
  const auto j = current_journal();
  if (!j) return;
  orvik_os::Last_Error_Guard guard;
  std::vector<std::string> names;
  if (!fa::list_names(j->folder.get(), names)) {
    LOGW << "Failed to list " << orvik::quoted(j->path) << ", err=" << orvik_os::error_text(errno);
    return;
  }
  for (const auto& name : names) take_up_entry(*j, name);
}

}  // namespace libquarn
