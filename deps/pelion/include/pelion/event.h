// One change seen by the directory-change monitor, and the flags that say what happened.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ratio>
#include <set>
#include <string>
#include <vector>

namespace pelion {

enum class Event_Flag : int {
  NoOp = 0,
  PlatformSpecific = 1,
  Created = 2,
  Updated = 4,
  Removed = 8,
  Renamed = 16,
  OwnerModified = 32,
  AttributeModified = 64,
  MovedFrom = 128,
  MovedTo = 256,
  IsFile = 512,
  IsDir = 1024,
  IsSymLink = 2048,
  Link = 4096,
  Overflow = 8192,
  // The file system of a watched folder below the root was unmounted: what the folder held is out
  // of sight, not gone. The event names the folder.
  Unmounted = 16384,
  // The changed item's name, or that of a folder it lies in, is not UTF-8: it cannot be named in a
  // path, which shows it with U+FFFD in place of each byte that is not (orvik::utf8_shown). The event
  // carries it beside the flags of the change, and names the topmost item on the way whose name is
  // not UTF-8 (Event::unread_path).
  NameNotUtf8 = 32768,
};

// System-clock time in 100-nanosecond ticks since 1970-01-01 UTC.
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
using Time_Point = std::chrono::time_point<std::chrono::system_clock, Ticks>;

Time_Point now_ticks();

class Event {
public:
  // `path` is the full path: the watched root joined with the changed item's relative name. `unread`
  // (NameNotUtf8 only): the full path, shown the same way, of the topmost item on the way whose name
  // is not UTF-8 (the changed item itself, or a folder it lies in).
  Event(std::u16string path, Time_Point time, std::set<Event_Flag> flags, std::u16string unread = {});
  Event(const Event&) = default;
  Event(Event&&) noexcept = default;
  Event& operator=(const Event&) = default;
  Event& operator=(Event&&) noexcept = default;
  virtual ~Event() = default;

  const std::u16string& path() const { return path_; }
  Time_Point time() const { return time_; }
  const std::set<Event_Flag>& flags() const { return flags_; }
  const std::u16string& unread_path() const { return unread_; }

  // "Created", "Overflow" ...; the empty text for a value that names no single flag.
  static std::string flag_name(Event_Flag flag);
  static std::string flag_name(int flag) { return flag_name(static_cast<Event_Flag>(flag)); }

private:
  std::u16string path_;
  Time_Point time_;
  std::set<Event_Flag> flags_;
  std::u16string unread_;
};

// Called on the monitor thread with one batch and the context given to the monitor.
using Event_Callback = std::function<void(const std::vector<Event>&, void*)>;

// Actions of a directory-change record.
enum Change_Action : std::uint32_t {
  ACTION_ADDED = 1,
  ACTION_REMOVED = 2,
  ACTION_MODIFIED = 3,
  ACTION_RENAMED_OLD_NAME = 4,
  ACTION_RENAMED_NEW_NAME = 5,
  // Not a Windows action: the record's folder lost its file system (unmounted).
  ACTION_UNMOUNTED = 0x100,
};

// The flags of a change record's action; an unknown action gives the empty set.
std::set<Event_Flag> flags_for_action(std::uint32_t action);

}  // namespace pelion
