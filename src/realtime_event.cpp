#include "realtime_event.h"

#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {
bool is_add_or_update(const Realtime_Event& e) {
  return e.type == Realtime_Event::ADD || e.type == Realtime_Event::UPDATE;
}
}  // namespace

void compact_realtime_events(std::deque<Realtime_Event>& events) {
  const std::size_t n = events.size();
  if (n < 2) return;
  std::vector<bool> drop(n, false);

  // Pass 1: renames drop earlier adds, updates and removes of their old path.
  for (std::size_t i = 1; i < n; ++i) {
    if (events[i].type != Realtime_Event::RENAME) continue;
    for (std::size_t j = 0; j < i; ++j)
      if (!drop[j] && events[j].type != Realtime_Event::RENAME && events[j].path == events[i].path) drop[j] = true;
  }
  // Pass 2: removes drop earlier adds and updates.
  for (std::size_t i = 1; i < n; ++i) {
    if (drop[i] || events[i].type != Realtime_Event::REMOVE) continue;
    for (std::size_t j = 0; j < i; ++j)
      if (!drop[j] && is_add_or_update(events[j]) && events[j].path == events[i].path) drop[j] = true;
  }
  // Pass 3: the earliest add or update of a path stays.
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < n; ++i) {
    if (drop[i] || !is_add_or_update(events[i])) continue;
    if (!seen.insert(events[i].path).second) drop[i] = true;
  }

  std::deque<Realtime_Event> kept;
  for (std::size_t i = 0; i < n; ++i)
    if (!drop[i]) kept.push_back(std::move(events[i]));
  events.swap(kept);
}
