/*
 * Checks the event value type and its helpers: mapping action codes to flags, naming flags,
 * copying events and reading the tick clock. It works on plain values, without a monitor or a
 * thread. Flags are compared as integers, so their numeric values are pinned down too.
 */
#include <gtest/gtest.h>

#include <vector>

#include "pelion/event.h"

namespace {

using pelion::Event;
using pelion::Event_Flag;

std::vector<int> as_ints(const std::set<Event_Flag>& flags) {
  std::vector<int> v;
  for (auto f : flags) v.push_back(static_cast<int>(f));
  return v;
}

TEST(Event, ActionsMapToFlagsInAscendingOrder) {
  struct Row {
    std::uint32_t action;
    std::vector<int> flags;
  };
  // A rename's two halves, actions 4 and 5, share flag 16 and differ in 128 or 256. Codes without
  // a mapping, such as 0 and 6, give an empty set.
  const Row rows[] = {{1, {2}}, {2, {8}}, {3, {4}}, {4, {16, 128}}, {5, {16, 256}}, {0x100, {16384}}, {0, {}}, {6, {}}, {0xFFFFFFFF, {}}};
  for (const auto& r : rows) EXPECT_EQ(as_ints(pelion::flags_for_action(r.action)), r.flags) << r.action;
}

TEST(Event, FlagNamesCoverEveryFlagAndOnlyThem) {
  const std::pair<int, const char*> names[] = {
      {0, "NoOp"},       {1, "PlatformSpecific"}, {2, "Created"},   {4, "Updated"},  {8, "Removed"},
      {16, "Renamed"},   {32, "OwnerModified"},   {64, "AttributeModified"},          {128, "MovedFrom"},
      {256, "MovedTo"},  {512, "IsFile"},         {1024, "IsDir"},  {2048, "IsSymLink"}, {4096, "Link"},
      {8192, "Overflow"}, {16384, "Unmounted"}, {32768, "NameNotUtf8"}};
  for (const auto& [value, name] : names) EXPECT_EQ(Event::flag_name(value), name);
  EXPECT_EQ(Event::flag_name(3), "");  // a sum of two flags names nothing
  EXPECT_EQ(Event::flag_name(-1), "");
  EXPECT_EQ(Event::flag_name(65536), "");
}

TEST(Event, CopyIsIndependent) {
  const auto t = pelion::now_ticks();
  Event a(u"/r/a.txt", t, {Event_Flag::Created});
  Event b(a);
  EXPECT_EQ(b.path(), a.path());
  EXPECT_EQ(b.time(), t);
  EXPECT_EQ(b.flags(), a.flags());
  // The copy must own its own characters, so replacing b below cannot change a.
  EXPECT_NE(b.path().data(), a.path().data());
  b = Event(u"/r/b.txt", t, {Event_Flag::Removed});
  EXPECT_EQ(a.path(), u"/r/a.txt");
  EXPECT_EQ(as_ints(a.flags()), std::vector<int>{2});
}

TEST(Event, TimeIsHundredNanosecondTicksSince1970) {
  // One second is 10,000,000 ticks of 100 ns. The tolerance covers the time between the two clock
  // reads.
  const auto secs = pelion::now_ticks().time_since_epoch().count() / 10000000;
  const auto expected = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  EXPECT_LE(std::abs(secs - expected), 5);
}

}  // namespace
