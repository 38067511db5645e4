// A pull from a peer whose listing is not to be trusted: the peer double lists what the test tells
// it, records every entry the client asks for and answers the pull as told. Beside the pull's
// folder lies a sentinel folder whose file matches the listed size and time; what the client
// looked at shows in its rows and in what it asked for.
#include <map>
#include <set>

#include "error_manager.h"
#include "job_e2e_fixture.h"
#include "orvik/text.h"

namespace {

using namespace job_test;

constexpr std::int64_t WHEN = 1'600'000'000;
constexpr const char* REMOTE_FOLDER = "/home/alice/data/";

class Job_Pull_Peer : public Job_E2E {
protected:
  void SetUp() override {
    Job_E2E::SetUp();
    configure("", 2);  // a single attempt per run
  }

  // The peer double answering with `listing` (see peer_node's listing script), the relay and the manager.
  void start_listing_peer(const nlohmann::json& listing, const std::vector<std::string>& extra = {}) {
    write_file(base_ / "listing.json", listing.dump());
    std::vector<std::string> args{"--script", "listing", "--listing", (base_ / "listing.json").string(), "--record",
                                  pulls().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    start_peer(args);
    start_relay();
    start_manager();
  }
  fs::path pulls() const { return base_ / "pulls.jsonl"; }

  // The entries the peer was asked for, as "dir:NAME" or "file:NAME".
  std::multiset<std::string> asked() {
    std::multiset<std::string> out;
    std::ifstream in(pulls());
    std::string line;
    while (std::getline(in, line)) {
      const auto j = nlohmann::json::parse(line);
      out.insert(j["type"].get<std::string>() + ":" + j["pulled"].get<std::string>());
    }
    return out;
  }

  // Every status the instance reported but "running".
  std::vector<std::string> outcomes(int id) {
    std::vector<std::string> out;
    for (auto& s : statuses(id))
      if (s != "INSTANCE_RUNNING") out.push_back(s);
    return out;
  }

  // Runs the pull instance (once more); the status it reported at its end.
  std::string run_pull(int id, const fs::path& dst, const std::string& remote = REMOTE_FOLDER) {
    auto& jm = Job_Manager::instance();
    if (!jm.has_job(id)) {
      EXPECT_TRUE(jm.add({id, dst.string(), remote, "pull", PULL, false, {}}));
    }
    const std::size_t before = outcomes(id).size();
    EXPECT_TRUE(jm.start(id));
    EXPECT_TRUE(wait_until([&] { return outcomes(id).size() > before; }, 60s));
    const auto out = outcomes(id);
    return out.empty() ? std::string() : out.back();
  }

  // Every row of the instance, folders included, in id order.
  static std::vector<File_Record> rows_of(int id) {
    std::vector<File_Record> rows;
    EXPECT_TRUE(File_DB::instance().get_file_manager(id)->rows(0, 100'000, std::nullopt, rows));
    return rows;
  }
  static const File_Record* row_named(const std::vector<File_Record>& rows, const std::string& name,
                                      std::int32_t type = libquarn::FT_REGULAR_FILE) {
    for (const auto& r : rows)
      if (orvik::utf16_to_utf8(r.info.entry.name) == name && r.info.entry.type == type) return &r;
    return nullptr;
  }

  static nlohmann::json file(const std::string& name, const std::string& content, std::int64_t when = WHEN) {
    return {{"name", name}, {"size", content.size()}, {"mtime", when}, {"content", content}};
  }
  static nlohmann::json dir(const std::string& name) { return {{"name", name}, {"type", "dir"}, {"mtime", WHEN}}; }

  // Names that must never be looked up, asked for or joined to the folder, and names that stay
  // inside it, listed by one peer; `inside` and `fresh` spell "inside.txt" and "sub/fresh.txt" with
  // that peer's separator.
  void check_names(bool windows, const std::vector<std::string>& outside, const std::string& inside,
                   const std::string& fresh, const std::string& one_name) {
    const fs::path pulled = local() / "pulled";
    const fs::path root = pulled / "data";
    fs::create_directories(root);
    // Beside the folder: the sentinel, and a link to it from inside.
    write_file(pulled / "sentinel/secret.txt", "secret");
    set_mtime(pulled / "sentinel/secret.txt", WHEN, 0);
    fs::create_directory_symlink("../sentinel", root / "lnk");
    write_file(root / "inside.txt", "inside");
    set_mtime(root / "inside.txt", WHEN, 0);

    nlohmann::json listing = nlohmann::json::array();
    const std::string via_link = windows ? "lnk\\secret.txt" : "lnk/secret.txt";
    for (const auto& n : outside) listing.push_back(file(n, "secret"));
    listing.push_back(file(via_link, "secret"));
    listing.push_back(file(inside, "inside"));
    listing.push_back(file(fresh, "fresh"));
    if (!one_name.empty()) listing.push_back(file(one_name, "one"));
    std::vector<std::string> args{"--pull-reply", "nothing"};
    if (windows) args.insert(args.end(), {"--windows", "1"});
    start_listing_peer(listing, args);

    EXPECT_EQ(run_pull(301, pulled), "INSTANCE_ERROR");
    const auto rows = rows_of(301);
    const auto pulls = asked();
    const std::string root_text = root.string() + "/";
    for (const auto& n : outside) {
      SCOPED_TRACE(n);
      const File_Record* r = row_named(rows, n);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->status, File_Status::FAIL);
      EXPECT_NE(r->errmsg, "");
      // Shown as the peer wrote it, never joined to the folder.
      EXPECT_EQ(r->src, n);
      EXPECT_EQ(r->dst, REMOTE_FOLDER);
      EXPECT_EQ(pulls.count("file:" + n), 0u);
    }
    // The one through the link is refused as well.
    const File_Record* linked = row_named(rows, via_link);
    ASSERT_NE(linked, nullptr);
    EXPECT_EQ(linked->status, File_Status::FAIL);
    EXPECT_NE(linked->errmsg, "");
    EXPECT_EQ(pulls.count("file:" + via_link), 0u);
    // Inside the folder the listing is looked at as before: an equal file is finished, a missing one asked for.
    const File_Record* equal = row_named(rows, inside);
    ASSERT_NE(equal, nullptr);
    EXPECT_EQ(equal->status, File_Status::FINISH);
    EXPECT_EQ(equal->src, root_text + "inside.txt");
    EXPECT_EQ(pulls.count("file:" + inside), 0u);
    const File_Record* missing = row_named(rows, fresh);
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->src, root_text + "sub/fresh.txt");
    EXPECT_EQ(missing->dst, std::string(REMOTE_FOLDER) + "sub/");
    EXPECT_EQ(pulls.count("file:" + fresh), 1u);
    if (!one_name.empty()) {
      // A '\' of a Linux peer is part of the name: one item, not a folder and a file.
      const File_Record* one = row_named(rows, one_name);
      ASSERT_NE(one, nullptr);
      EXPECT_EQ(one->src, root_text + one_name);
      EXPECT_EQ(one->dst, REMOTE_FOLDER);
      EXPECT_EQ(pulls.count("file:" + one_name), 1u);
    }
    // No stored path leaves the folder.
    for (const auto& r : rows) {
      if (r.src == orvik::utf16_to_utf8(r.info.entry.name)) continue;  // a refused name, as written
      EXPECT_EQ(r.src.rfind(root_text, 0), 0u) << r.src;
      EXPECT_EQ(r.src.find("/../"), std::string::npos) << r.src;
      EXPECT_EQ(r.dst.find("/../"), std::string::npos) << r.dst;
    }
    // Nothing beside the folder changed.
    EXPECT_EQ(read_file(pulled / "sentinel/secret.txt"), "secret");
    std::set<std::string> beside;
    for (const auto& e : fs::directory_iterator(pulled)) beside.insert(e.path().filename().string());
    EXPECT_EQ(beside, (std::set<std::string>{"data", "sentinel"}));
  }
};

TEST_F(Job_Pull_Peer, LinuxPeerNamesOutsideTheFolderAreRefusedUnlookedAndUnasked) {
  const std::string sentinel = (local() / "pulled/sentinel/secret.txt").string();
  check_names(false,
              {"../sentinel/secret.txt", "a/../../sentinel/secret.txt", sentinel, "../escape_new.txt", "",
               std::string("ok\0name.txt", 11)},
              "inside.txt", "sub/fresh.txt", "back\\slash.txt");
}

TEST_F(Job_Pull_Peer, WindowsPeerNamesOutsideTheFolderAreRefusedUnlookedAndUnasked) {
  check_names(true,
              {"..\\sentinel\\secret.txt", "a\\..\\..\\sentinel\\secret.txt", "C:\\x\\secret.txt",
               "\\\\server\\share\\secret.txt", "\\sentinel\\secret.txt", "..\\escape_new.txt"},
              "inside.txt", "sub\\fresh.txt", "");
}

TEST_F(Job_Pull_Peer, EntriesThePeerNeverDeliversFailAndTheInstanceDoesNotFinish) {
  start_listing_peer(nlohmann::json::array({file("a.txt", "a"), file("b.txt", "b"), dir("sub")}), {"--pull-reply", "nothing"});
  const fs::path pulled = local() / "pulled";
  EXPECT_EQ(run_pull(302, pulled), "INSTANCE_ERROR");
  const auto rows = rows_of(302);
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& r : rows) {
    EXPECT_EQ(r.status, File_Status::FAIL) << r.src;
    EXPECT_NE(r.errmsg, "") << r.src;
  }
  EXPECT_EQ(asked(), (std::multiset<std::string>{"file:a.txt", "file:b.txt", "dir:sub"}));
  EXPECT_TRUE(fs::is_empty(pulled / "data"));
  const auto st = statuses(302);
  EXPECT_EQ(std::count(st.begin(), st.end(), "INSTANCE_FINISH"), 0);
}

// What the peer tells it could not read as it listed is unknown, not empty: the rows of a folder it
// could not read, and of what it listed below it, fail with the peer's reason on the file page and
// are not pulled; an item it could not read at all stands as a failed row of its own; the rest is
// pulled, and the instance does not finish.
TEST_F(Job_Pull_Peer, WhatThePeerCouldNotReadFailsAndIsNotPulled) {
  nlohmann::json deep = dir("deep"), lost = file("lost.txt", "lost");
  deep["unread"] = EACCES;
  lost["listed"] = false;
  lost["unread"] = EIO;
  start_listing_peer(nlohmann::json::array(
      {file("a.txt", "a"), dir("sub"), file("sub/in.txt", "in"), deep, file("deep/partial.txt", "p"), dir("deep/inner"), lost}));
  const fs::path pulled = local() / "pulled";
  EXPECT_EQ(run_pull(310, pulled), "INSTANCE_ERROR");
  const auto rows = rows_of(310);
  const std::string root_text = (pulled / "data").string() + "/";
  std::map<std::string, const File_Record*> by_src;
  for (const auto& r : rows) by_src[r.src] = &r;
  for (const char* ok : {"a.txt", "sub/", "sub/in.txt"}) {
    ASSERT_EQ(by_src.count(root_text + ok), 1u) << ok;
    EXPECT_EQ(by_src[root_text + ok]->status, File_Status::FINISH) << ok;
  }
  const auto shown = failed_page(310);
  EXPECT_EQ(shown.size(), 4u);
  for (const auto& [unread, code] : {std::pair<std::string, int>{"deep/", EACCES}, {"deep/partial.txt", EACCES},
                                     {"deep/inner/", EACCES}, {"lost.txt", EIO}}) {
    SCOPED_TRACE(unread);
    ASSERT_EQ(by_src.count(root_text + unread), 1u);
    const File_Record& r = *by_src[root_text + unread];
    EXPECT_EQ(r.status, File_Status::FAIL);
    EXPECT_EQ(r.failureReason, libquarn::Failure_Code::query_failure);
    EXPECT_EQ(r.failureCode, code);
    EXPECT_NE(r.errmsg, "");
    EXPECT_EQ(shown.count(r.src) == 1 ? shown.at(r.src) : "not on the page", r.errmsg);
  }
  EXPECT_EQ(asked(), (std::multiset<std::string>{"file:a.txt", "dir:sub", "file:sub/in.txt"}));
  EXPECT_EQ(read_file(pulled / "data/a.txt"), "a");
  EXPECT_EQ(read_file(pulled / "data/sub/in.txt"), "in");
  EXPECT_FALSE(fs::exists(pulled / "data/deep"));
  EXPECT_FALSE(fs::exists(pulled / "data/lost.txt"));
  const auto st = statuses(310);
  EXPECT_EQ(std::count(st.begin(), st.end(), "INSTANCE_FINISH"), 0);
}

// A folder the peer could not read at all leaves no row to fail: the error report tells it, with the
// peer's reason.
TEST_F(Job_Pull_Peer, AFolderThePeerCouldNotReadAtAllIsToldInTheErrorReport) {
  nlohmann::json root = file("", "");
  root["listed"] = false;
  root["unread"] = EACCES;
  start_listing_peer(nlohmann::json::array({root}));
  EXPECT_EQ(run_pull(311, local() / "pulled"), "INSTANCE_ERROR");
  const std::string why = Transfer::failure_text(libquarn::Role::target, libquarn::Failure_Code::query_failure,
                                                 EACCES, libquarn::OS_Type::linux);
  EXPECT_EQ(reported_texts(311, "INSTANCE_ERROR"),
            std::vector<std::string>{get_errmsg(15, REMOTE_FOLDER) + "：" + why});
  EXPECT_TRUE(page(311).empty());
}

TEST_F(Job_Pull_Peer, ListedRowsAreStoredWhileTheListingStillArrives) {
  // Three streams of 4,000 entries; the peer then holds back the end of its listing until told.
  const fs::path gate = base_ / "gate";
  nlohmann::json bulk = file("bulk/f{}.txt", "x");
  bulk["count"] = 12'000;
  start_listing_peer(nlohmann::json::array({bulk}), {"--per-stream", "4000", "--hold-after", "12000", "--gate", gate.string()});
  auto& jm = Job_Manager::instance();
  ASSERT_TRUE(jm.add({303, (local() / "pulled").string(), REMOTE_FOLDER, "pull", PULL, false, {}}));
  ASSERT_TRUE(jm.start(303));
  std::int64_t stored = 0;
  const bool early = wait_until(
      [&] {
        std::int64_t size = 0, finished = 0;
        File_DB::instance().get_summary(303, true, stored, size, finished);
        return stored >= 10'000;
      },
      60s);
  write_file(gate, "");
  EXPECT_TRUE(early) << stored << " rows stored while the listing was held";
  ASSERT_TRUE(jm.stop(303, false));
}

TEST_F(Job_Pull_Peer, ASingleFilePullIsJudgedByItsOwnEntry) {
  nlohmann::json extra1 = file("x1.txt", "unasked one"), extra2 = file("x2.txt", "unasked two");
  extra1["listed"] = false;
  extra2["listed"] = false;
  start_listing_peer(nlohmann::json::array({file("file.txt", "payload"), extra1, extra2}));
  const fs::path one = local() / "one";
  fs::create_directories(one);
  EXPECT_EQ(run_pull(304, one, "/home/alice/file.txt"), "INSTANCE_FINISH");
  EXPECT_EQ(read_file(one / "file.txt"), "payload");
  EXPECT_FALSE(fs::exists(one / "x1.txt"));
  EXPECT_FALSE(fs::exists(one / "x2.txt"));
  const auto rows = rows_of(304);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, File_Status::FINISH);
  EXPECT_EQ(rows[0].errmsg, "");
}

TEST_F(Job_Pull_Peer, APathListedTwiceFailsItsSecondEntryAndNothingMovesAside) {
  start_listing_peer(
      nlohmann::json::array({dir("dup"), file("dup/child.txt", "child"), file("dup", "a file named like the folder")}));
  const fs::path pulled = local() / "pulled";
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(run_pull(305, pulled), "INSTANCE_ERROR");
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(pulled / "data")) names.insert(e.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{"dup"});
    EXPECT_EQ(read_file(pulled / "data/dup/child.txt"), "child");
    const auto rows = rows_of(305);
    const File_Record* second = row_named(rows, "dup");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->status, File_Status::FAIL);
    EXPECT_NE(second->errmsg, "");
    const File_Record* first = row_named(rows, "dup", libquarn::FT_DIRECTORY);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->status, File_Status::FINISH);
  }
  EXPECT_EQ(asked().count("file:dup"), 0u);
}

// A peer that delivers an asked path as another kind than it listed, or adds an entry of another
// kind for an asked path: only what was asked is taken, and nothing is moved aside for the rest,
// however often the pull runs again.
TEST_F(Job_Pull_Peer, AnEntryOfAnotherKindThanAskedIsRefusedAndNothingMovesAside) {
  nlohmann::json folder_as_file = dir("swap");
  folder_as_file["delivered"] = "file";
  folder_as_file["content"] = "a file in the folder's place";
  nlohmann::json file_as_folder = file("flip.txt", "new");
  file_as_folder["delivered"] = "dir";
  nlohmann::json beside_the_folder = file("dup", "a file named like the folder");
  beside_the_folder["listed"] = false;
  start_listing_peer(nlohmann::json::array(
      {dir("dup"), file("dup/child.txt", "child"), beside_the_folder, folder_as_file, file_as_folder}));
  const fs::path pulled = local() / "pulled";
  write_file(pulled / "data/swap/keep.txt", "keep");
  write_file(pulled / "data/flip.txt", "old");
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(run_pull(306, pulled), "INSTANCE_ERROR");
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(pulled / "data")) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"dup", "swap", "flip.txt"}));
    EXPECT_EQ(read_file(pulled / "data/dup/child.txt"), "child");
    EXPECT_EQ(read_file(pulled / "data/swap/keep.txt"), "keep");
    EXPECT_EQ(read_file(pulled / "data/flip.txt"), "old");
    const auto rows = rows_of(306);
    for (const auto* r : {row_named(rows, "swap", libquarn::FT_DIRECTORY), row_named(rows, "flip.txt")}) {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->status, File_Status::FAIL) << r->src;
      EXPECT_NE(r->errmsg, "") << r->src;
    }
  }
}

// A file that changed on the cloud desktop between its listing and its pull comes as the peer sends
// it then, and its row finishes with the size that came, not the one listed: among files pulled
// together, and alone.
TEST_F(Job_Pull_Peer, AFileThatChangedSizeBeforeItsPullFinishesWithTheSizeThatCame) {
  const auto changed = [](const std::string& name, std::uint64_t listed, const std::string& content) {
    nlohmann::json e = file(name, content);
    e["size"] = listed;
    return e;
  };
  const std::map<std::string, std::string> came = {{"same.txt", "same"},
                                                   {"grown.txt", "grown since"},
                                                   {"cut.txt", "c"},
                                                   {"cut_alone.bin", "was large"}};
  start_listing_peer(nlohmann::json::array({file("same.txt", "same"), changed("grown.txt", 3, "grown since"),
                                            changed("cut.txt", 5000, "c"),
                                            changed("cut_alone.bin", 11 * 1048576, "was large")}));
  const fs::path dst = local() / "pulled";
  EXPECT_EQ(run_pull(321, dst), "INSTANCE_FINISH");
  const auto rows = rows_of(321);
  for (const auto& [name, content] : came) {
    EXPECT_EQ(read_file(dst / "data" / name), content) << name;
    const File_Record* r = row_named(rows, name);
    ASSERT_NE(r, nullptr) << name;
    EXPECT_EQ(r->status, File_Status::FINISH) << name;
    EXPECT_EQ(r->info.entry.size, content.size()) << name;
    EXPECT_EQ(r->current, static_cast<std::int64_t>(content.size())) << name;
  }
}

// A pull into a folder that holds the program's own folders (a home folder): every listed name
// that would write, rename or remove something of theirs is refused as a failed row and never
// asked for, whether it names them, reaches them through a link inside the folder, would put a
// file in place of a folder that holds them, or lies below a link the pull would make. Nothing of
// theirs changes; the names beside them arrive.
TEST_F(Job_Pull_Peer, APullIntoAFolderHoldingTheProgramsFoldersLeavesThemAlone) {
  const fs::path home = base_;  // holds the database folder base_/db and, below, a log folder
  configure("[log]\nfilename=" + (home / "conf/.cfg/logs/v.log").string() + "\n", 2);
  write_file(home / "conf/.cfg/logs/v.log", "the log");
  fs::create_directory_symlink("db", home / "dblink");
  // The live database of another instance.
  const fs::path other = orvik::utf16_to_utf8(File_DB::instance().db_path(321));
  {
    File_Manager fm(other.string(), 3000);
    ASSERT_TRUE(fm.open());
    File_Record r;
    r.src = "/somewhere/a.txt";
    r.dst = "/cloud/";
    r.status = File_Status::PENDING;
    ASSERT_TRUE(fm.add(r));
    fm.close();
  }
  const std::string database = read_file(other);
  ASSERT_GT(database.size(), 14u);

  nlohmann::json link = dir("conf/lnk");
  link["type"] = "link";
  const std::vector<std::string> refused = {"db/alice/321.db", "dblink/alice/321.db", "db", "conf/.cfg",
                                            "conf/.cfg/logs/v.log", "conf/lnk/x.txt", "conf/late/y.txt"};
  nlohmann::json late = dir("conf/late");
  late["type"] = "link";
  nlohmann::json listing = nlohmann::json::array({file("db/alice/321.db", "not a database"),
                                                  file("dblink/alice/321.db", "not a database"), file("db", "x"),
                                                  dir("conf"), file("conf/.cfg", "x"), file("conf/.cfg/logs/v.log", "x"),
                                                  link, file("conf/lnk/x.txt", "x"), file("conf/late/y.txt", "x"), late,
                                                  file("beside.txt", "beside"), file("conf/notes.txt", "notes")});
  start_listing_peer(listing);
  const std::string remote = "/home/alice/" + home.filename().string() + "/";
  EXPECT_EQ(run_pull(307, home.parent_path(), remote), "INSTANCE_ERROR");

  EXPECT_TRUE(read_file(other) == database) << "the database changed";
  EXPECT_EQ(read_file(home / "conf/.cfg/logs/v.log"), "the log");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(home / "db")));
  EXPECT_TRUE(fs::is_symlink(home / "dblink"));
  EXPECT_EQ(read_file(home / "beside.txt"), "beside");
  EXPECT_EQ(read_file(home / "conf/notes.txt"), "notes");
  const auto rows = rows_of(307);
  const auto pulls = asked();
  for (const auto& name : refused) {
    SCOPED_TRACE(name);
    const File_Record* r = row_named(rows, name);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, File_Status::FAIL);
    EXPECT_NE(r->errmsg, "");
    EXPECT_EQ(pulls.count("file:" + name), 0u);
  }
  for (const char* name : {"beside.txt", "conf/notes.txt"}) EXPECT_EQ(row_named(rows, name)->status, File_Status::FINISH) << name;
  EXPECT_EQ(row_named(rows, "conf", libquarn::FT_DIRECTORY)->status, File_Status::FINISH);

  // A pull into the database folder itself does not even make its own folder there.
  EXPECT_EQ(run_pull(308, home / "db", REMOTE_FOLDER), "INSTANCE_ERROR");
  EXPECT_FALSE(fs::exists(home / "db/data"));
}

}  // namespace
