#include "realtime_event.h"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {
bool is_add_or_update(const Realtime_Event& e) {
  return e.type == Realtime_Event::ADD || e.type == Realtime_Event::UPDATE;
}
}  // namespace

// One pass over the records for each rule, with the last position of every path's renames and
// removes looked up in hash maps: linear in the number of records.
void compact_realtime_events(std::deque<Realtime_Event>& events) {
  const std::size_t n = events.size();
  if (n < 2) return;
  // The last rename of each old path, and the last remove of each path.
  std::unordered_map<std::string_view, std::size_t> last_rename, last_remove;
  for (std::size_t i = 0; i < n; ++i) {
    if (events[i].type == Realtime_Event::RENAME)
      last_rename[events[i].path] = i;
    else if (events[i].type == Realtime_Event::REMOVE)
      last_remove[events[i].path] = i;
  }
  auto later = [](const std::unordered_map<std::string_view, std::size_t>& last, const std::string& path,
                  std::size_t i) {
    const auto it = last.find(path);
    return it != last.end() && it->second > i;
  };

  std::vector<bool> drop(n, false);
  std::unordered_set<std::string_view> seen_unread;
  std::unordered_map<std::string_view, std::size_t> stays;  // the add or update of each path that stays
  for (std::size_t i = 0; i < n; ++i) {
    const Realtime_Event& e = events[i];
    if (e.type == Realtime_Event::RENAME) continue;  // a rename is never dropped
    if (e.type == Realtime_Event::UNREAD) {
      drop[i] = !seen_unread.insert(e.path).second;
      continue;
    }
    // 1. A later rename of the path drops an add, update or remove.
    if (later(last_rename, e.path, i)) {
      drop[i] = true;
      continue;
    }
    if (!is_add_or_update(e)) continue;
    // 2. A later remove drops an add or update. (A remove that a rename dropped would only drop
    //    records that the same rename drops already.)
    // 3. Of the adds and updates left, the earliest of each path stays, standing for the later ones.
    if (later(last_remove, e.path, i)) {
      drop[i] = true;
      continue;
    }
    if (const auto [first, added] = stays.emplace(e.path, i); !added) {
      drop[i] = true;
      events[first->second].taken = std::max(events[first->second].taken, e.taken);
    }
  }

  std::deque<Realtime_Event> kept;
  for (std::size_t i = 0; i < n; ++i)
    if (!drop[i]) kept.push_back(std::move(events[i]));
  events.swap(kept);
}
