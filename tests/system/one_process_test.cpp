// One client process per configuration folder: a second one on the same folder says why and ends
// at once, touching no database; the first goes on. The claim goes with the process that held it.
#include <sys/stat.h>

#include "system_fixture.h"

namespace system_test {
namespace {

class System_One_Process : public System_Test {};

// Every file below `root`: its content and its modification time.
std::map<std::string, std::pair<std::string, std::int64_t>> files_with_times(const fs::path& root) {
  std::map<std::string, std::pair<std::string, std::int64_t>> out;
  for (const auto& [name, content] : contents(root)) {
    struct stat st {};
    ::stat((root / name).c_str(), &st);
    out[name] = {content, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
  return out;
}

TEST_F(System_One_Process, ASecondProcessOnTheSameConfigurationFolderEndsAndTouchesNoDatabase) {
  start_cloud();
  const fs::path src = local() / "push";
  write_file(src / "a.txt", "alpha");
  start_client();
  register_user();
  const auto id = create({{"srcDir", src.string() + "/"}});
  ASSERT_NE(id, 0);
  ASSERT_TRUE(finished(id)) << client_.log();
  ASSERT_FALSE(find_db(id).empty());
  const auto databases = files_with_times(db_dir());

  // The second process has a folder of its own whose configuration folder is the first one's,
  // reached through a link: the same folder under another name.
  const fs::path second_work = base_ / "second";
  fs::create_directories(second_work);
  fs::create_directory_symlink(work() / "cfg", second_work / "cfg");
  test_doubles::Vantorel_Process second;
  ASSERT_TRUE(second.start(VANTOREL_BIN_DIR, second_work.string(), fe_.port(),
                           cloud_.client_config(db_dir().string())));
  const auto code = second.wait_exit(30s);
  ASSERT_TRUE(code.has_value()) << "the second process keeps running";
  EXPECT_EQ(*code, 255);
  const std::string said = "Another vantorel process runs with the configuration folder ";
  EXPECT_NE(read_file(second_work / "stderr.txt").find(said), std::string::npos) << read_file(second_work / "stderr.txt");
  EXPECT_NE(client_.log().find(said), std::string::npos);
  EXPECT_TRUE(files_with_times(db_dir()) == databases) << "the databases changed";

  // The first goes on; once it is gone (killed), a new process takes the folder.
  EXPECT_TRUE(client_.running());
  EXPECT_EQ(ask("getInstanceList", nullptr).value("retcode", ""), "0000");
  client_.kill_now();
  start_client();
  register_user();
  EXPECT_TRUE(client_.running());
}

}  // namespace
}  // namespace system_test
