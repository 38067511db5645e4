// The push transfer's status pass over several pages of rows, with several questions waiting for
// their answers at once: rows the peer already holds alike (same size and modification time)
// finish without being sent, the others are sent.
#include <fcntl.h>
#include <sys/stat.h>

#include "job_e2e_fixture.h"

namespace {

using namespace job_test;

void set_mtime(const fs::path& p, std::int64_t sec, long nsec) {
  const timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST_F(Job_E2E, StatusPassOverManyPagesFinishesWhatThePeerHoldsAlike) {
  start_all();
  const fs::path src = local() / "data";
  // 3,300 files in 33 folders: more than three pages of 1,000 rows, the last one short. The peer
  // holds most of them with other content but the same size and time: those must not be sent.
  constexpr int FOLDERS = 33, PER_FOLDER = 100;
  int alike = 0, sent = 0;
  for (int d = 0; d < FOLDERS; ++d) {
    for (int f = 0; f < PER_FOLDER; ++f) {
      const std::string rel = "d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt";
      const std::string content = "local " + rel + std::string(std::size_t(f), 'x');
      write_file(src / rel, content);
      set_mtime(src / rel, 1700000000 + d, f * 1000);
      if ((d * PER_FOLDER + f) % 17 == 0) {
        ++sent;  // not on the peer
        continue;
      }
      ++alike;
      write_file(remote() / rel, std::string(content.size(), 'R'));
      set_mtime(remote() / rel, 1700000000 + d, f * 1000);
    }
  }

  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({111, src.string(), "D:\\x", "push", PUSH, false, {}}));
  ASSERT_TRUE(jm.start(111));
  ASSERT_TRUE(wait_until([&] { return reported(111, "INSTANCE_FINISH"); }, 60s));

  int kept = 0, written = 0;
  for (int d = 0; d < FOLDERS; ++d) {
    for (int f = 0; f < PER_FOLDER; ++f) {
      const std::string rel = "d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt";
      const std::string there = read_file(remote() / rel);
      if (there == read_file(src / rel))
        ++written;
      else if (there == std::string(there.size(), 'R'))
        ++kept;
    }
  }
  EXPECT_EQ(kept, alike) << "files the peer held alike were sent again";
  EXPECT_EQ(written, sent);
  std::vector<File_Record> rows;
  ASSERT_TRUE(File_DB::instance().list_files(111, {File_Status::PENDING, File_Status::FAIL}, 10, 0, rows));
  EXPECT_TRUE(rows.empty());
}

}  // namespace
