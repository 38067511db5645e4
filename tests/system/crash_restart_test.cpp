// The process is killed in the middle of a push and started again: its instance database is
// intact and the push ends without sending the finished files again.
#include <sys/stat.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "system_fixture.h"

namespace system_test {
namespace {

class System_Crash_Restart : public System_Test {};

struct Stamp {
  ino_t ino = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const Stamp& o) const { return ino == o.ino && mtime_ns == o.mtime_ns; }
};

Stamp stamp(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return {st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

TEST_F(System_Crash_Restart, KilledDuringAPushTheRestartedClientFinishesIt) {
  // 256 KiB a second towards the cloud desktop: the push takes several seconds.
  test_doubles::Sync_Cloud::Options o;
  o.throttle_bytes_per_second = 256 * 1024;
  start_cloud(o);
  const fs::path src = local() / "big push";
  constexpr int FILES = 16;
  auto name = [](int i) { return "f" + std::to_string(100 + i) + ".bin"; };
  for (int i = 0; i < FILES; ++i) write_file(src / name(i), random_bytes(128 * 1024, 100 + i));
  start_client();
  register_user();
  const auto id = create({{"srcDir", src.string() + "/"}});
  ASSERT_NE(id, 0);

  // Some files complete on the other side, not all: then the process is killed.
  auto complete = [&] {
    std::map<std::string, Stamp> out;
    for (int i = 0; i < FILES; ++i)
      if (read_file(desk() / name(i)) == read_file(src / name(i))) out[name(i)] = stamp(desk() / name(i));
    return out;
  };
  ASSERT_TRUE(wait_until([&] { return complete().size() >= 3; }, 60s)) << client_.log();
  client_.kill_now();
  const auto before = complete();
  ASSERT_LT(before.size(), static_cast<std::size_t>(FILES)) << "the push ended before the kill";

  // The database survived the kill.
  const fs::path db = find_db(id);
  ASSERT_FALSE(db.empty());
  {
    SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(d.execAndGet("PRAGMA integrity_check").getString(), "ok");
  }

  // Started again (same folders, same configuration), the client picks the instance up from the
  // manager's list at login and ends the push.
  cloud_.set_throttle(0);
  const auto finishes = cloud_.count_status(id, INSTANCE_FINISH);
  start_client();
  register_user();
  ASSERT_TRUE(finished(id, 90s, finishes)) << client_.log();
  EXPECT_EQ(contents(desk()), contents(src));
  // The files finished before the kill were not written again.
  for (const auto& [file, st] : before) EXPECT_TRUE(stamp(desk() / file) == st) << file << " was sent again";
  {
    SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(d.execAndGet("PRAGMA integrity_check").getString(), "ok");
  }
}

}  // namespace
}  // namespace system_test
