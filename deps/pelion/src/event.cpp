/*
 * Turns raw action numbers into sets of event flags and holds the Event value that carries a path,
 * a time, those flags and an optional undecoded name. Events get their flags from
 * flags_for_action, which reads a fixed table, while flag_name gives the text of one flag.
 */
#include "pelion/event.h"

#include <map>
#include <utility>

namespace pelion {
namespace {

struct Action_Flags {
  std::uint32_t action;
  std::set<Event_Flag> flags;
};

// A rename arrives as two actions, one for each name. Both rows carry Renamed, and MovedFrom or
// MovedTo tells the halves apart.
const std::vector<Action_Flags> action_flag_table = {
    {ACTION_ADDED, {Event_Flag::Created}},
    {ACTION_REMOVED, {Event_Flag::Removed}},
    {ACTION_MODIFIED, {Event_Flag::Updated}},
    {ACTION_RENAMED_OLD_NAME, {Event_Flag::MovedFrom, Event_Flag::Renamed}},
    {ACTION_RENAMED_NEW_NAME, {Event_Flag::MovedTo, Event_Flag::Renamed}},
    {ACTION_UNMOUNTED, {Event_Flag::Unmounted}},
};

}  // namespace

Time_Point now_ticks() { return std::chrono::time_point_cast<Ticks>(std::chrono::system_clock::now()); }

Event::Event(std::u16string path, Time_Point time, std::set<Event_Flag> flags, std::u16string unread)
    : path_(std::move(path)), time_(time), flags_(std::move(flags)), unread_(std::move(unread)) {}

std::string Event::flag_name(Event_Flag flag) {
  static const std::map<Event_Flag, std::string> names = {
      {Event_Flag::NoOp, "NoOp"},
      {Event_Flag::PlatformSpecific, "PlatformSpecific"},
      {Event_Flag::Created, "Created"},
      {Event_Flag::Updated, "Updated"},
      {Event_Flag::Removed, "Removed"},
      {Event_Flag::Renamed, "Renamed"},
      {Event_Flag::OwnerModified, "OwnerModified"},
      {Event_Flag::AttributeModified, "AttributeModified"},
      {Event_Flag::MovedFrom, "MovedFrom"},
      {Event_Flag::MovedTo, "MovedTo"},
      {Event_Flag::IsFile, "IsFile"},
      {Event_Flag::IsDir, "IsDir"},
      {Event_Flag::IsSymLink, "IsSymLink"},
      {Event_Flag::Link, "Link"},
      {Event_Flag::Overflow, "Overflow"},
      {Event_Flag::Unmounted, "Unmounted"},
      {Event_Flag::NameNotUtf8, "NameNotUtf8"},
  };
  // A flag missing from the map gives an empty string instead of an exception.
  auto it = names.find(flag);
  return it == names.end() ? std::string() : it->second;
}

// An unknown action gives an empty set. Monitor::notify_events drops events without flags, so such
// a change reaches the callback only if another flag was added.
std::set<Event_Flag> flags_for_action(std::uint32_t action) {
  for (const auto& row : action_flag_table)
    if (row.action == action) return row.flags;
  return {};
}

}  // namespace pelion
