// One queued change of a real-time folder, and the merging of queued changes.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

struct Realtime_Event {
  // UNREAD: an item whose name is not UTF-8 was made or written, or something in a folder of such a
  // name changed; `path` is the first item on the way with such a name, as it is shown.
  enum Type : std::int32_t { ADD = 0, UPDATE = 1, RENAME = 2, REMOVE = 3, UNREAD = 4 };

  std::int32_t type = ADD;
  std::string path;      // relative to the local root (UTF-8)
  std::string new_path;  // rename only
  std::int64_t time = 0; // seconds since 1970
  // The order in which the worker took it up, rising (0: none given); a record that stands for later
  // ones merged into it has the latest of theirs.
  std::uint64_t taken = 0;

  friend bool operator==(const Realtime_Event&, const Realtime_Event&) = default;
};

// Drops records that later ones supersede (oldest first in `events`):
//  1. a rename drops every earlier add, update or remove of its old path;
//  2. a remove drops every earlier add or update of its path;
//  3. of several adds and updates of one path only the earliest stays (with the latest order taken of
//     them), and so of several unread records of one path.
void compact_realtime_events(std::deque<Realtime_Event>& events);
