// Whole files sent from content made ahead by the pipeline's workers must be exactly what the file
// sender sends by itself: the same sends (bytes and boundaries) in the same order, the same
// progress reports and the same failures, for files that are plain or compressed, empty, larger
// than a chunk, missing, not regular, unreadable, or that shrink or grow while they are read or
// after they were made.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <utility>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "libquarn/buffer.h"
#include "libquarn/content_pipeline.h"
#include "libquarn/file_sender.h"
#include "orvik/text.h"
#include "quarn/connection_fakes.h"
#include "quarn/process_probe.h"

namespace {

namespace stdfs = std::filesystem;
using namespace libquarn;
using quarn_test::Bytes;

struct Outcome {
  std::vector<Bytes> sends;
  std::vector<Failure_Item> failures;
  std::vector<std::string> progress;
  std::vector<bool> results;
  std::size_t from_pipeline = 0;  // files sent from content made ahead
  std::size_t left_queued = 0;
  std::uint32_t buffer = 0;  // the session buffer's capacity
};

struct Session_Setup {
  OS_Type peer = OS_Type::linux;
  bool compress = true;
  std::uint32_t options = static_cast<std::uint32_t>(Sync_Options::bcdigest) |
                          static_cast<std::uint32_t>(Sync_Options::ignore_security_data);
  Reads reads = Reads::by_path;
  std::uint32_t buffer = 0;  // the session buffer's capacity once grown (0: as it starts)
};

Gen_Info file(const std::string& name, std::uint64_t size, Gen_Type type = Gen_Type::create_file) {
  Gen_Info g;
  g.type = type;
  g.entry.name = orvik::utf8_to_utf16(name);
  g.entry.type = FT_REGULAR_FILE;
  g.entry.attributes = 0x20;
  g.entry.size = size;
  g.entry.mtime = File_Time{1700000000, 5};
  return g;
}

// A file sender on root as a session has one, recording what it sends and reports; queue() hands
// files to a pipeline of its own first.
struct Session {
  Session(const stdfs::path& root, const Session_Setup& s) : setup(s), root16(orvik::utf8_to_utf16(root.string())) {
    ctx->set_peer_os(s.peer);
    ctx->set_peer_separator(s.peer == OS_Type::windows ? '\\' : '/');
    ctx->set_sync_options(s.options);
    ctx->set_compression_algorithms({1});
    ctx->set_compress(s.compress);
    ctx->set_ignore_extensions("zip/7z");
    ctx->set_progress_callback([this](const std::u16string& p, std::uint64_t done, std::uint64_t total, bool fin) {
      out.progress.push_back(orvik::utf16_to_utf8(p) + " " + std::to_string(done) + "/" + std::to_string(total) +
                             (fin ? " finished" : ""));
    });
    // Grown as expand() grows it: by whole pages, plus its alignment.
    if (s.buffer > buf.size()) buf.expand(s.buffer - 8);
  }
  void queue(const std::vector<Gen_Info>& queued, int workers = 1, Content_Pipeline_Limits limits = {}) {
    pipeline = std::make_unique<Content_Pipeline>(root16, workers, limits, setup.reads);
    sender.set_pipeline(pipeline.get());
    std::vector<const Gen_Info*> files;
    for (const auto& g : queued) files.push_back(&g);
    pipeline->prefetch(files, setup.options, buf.size(), *ctx);
  }
  bool send(const Gen_Info& g) { return sender.send(g, setup.options, 1 << 20, false); }
  Outcome outcome() {
    if (pipeline) {
      out.from_pipeline = pipeline->files_sent();
      out.left_queued = pipeline->queued();
    }
    out.sends = conn->sends;
    out.failures = ctx->failure_items();
    out.buffer = buf.size();
    return out;
  }

  Session_Setup setup;
  std::u16string root16;
  Outcome out;
  std::shared_ptr<quarn_test::Fake_Connection> conn = std::make_shared<quarn_test::Fake_Connection>();
  std::shared_ptr<Context> ctx = std::make_shared<Context>(Role::source);
  Buffer buf{8};
  File_Sender_Win sender{ctx, conn, root16, buf, setup.reads};
  std::unique_ptr<Content_Pipeline> pipeline;
};

// Sends `sent` (each whole, without asking for results) with a file sender on root; with a
// pipeline, `queued` is handed to it first, and `before_send` runs between the two.
Outcome run(const stdfs::path& root, const Session_Setup& s, const std::vector<Gen_Info>& sent,
            const std::vector<Gen_Info>* queued = nullptr, int workers = 1, Content_Pipeline_Limits limits = {},
            const std::function<void()>& before_send = {}) {
  Session session(root, s);
  if (queued) session.queue(*queued, workers, limits);
  if (before_send) before_send();
  for (const auto& g : sent) session.out.results.push_back(session.send(g));
  return session.outcome();
}

void expect_same(const Outcome& made, const Outcome& direct, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(made.sends.size(), direct.sends.size());
  for (std::size_t i = 0; i < made.sends.size(); ++i) ASSERT_EQ(made.sends[i], direct.sends[i]) << "send " << i;
  EXPECT_EQ(made.failures, direct.failures);
  EXPECT_EQ(made.progress, direct.progress);
  EXPECT_EQ(made.results, direct.results);
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(gen());
  return s;
}

std::string text(std::size_t n) {
  std::string s;
  while (s.size() < n) s += "the quick brown fox jumps over the lazy dog " + std::to_string(s.size()) + "\n";
  s.resize(n);
  return s;
}

class Content_Pipeline_Test : public ::testing::Test {
protected:
  void SetUp() override {
    // Disk-backed, so that named streams (user xattrs) can be made.
    const std::string base = ::access("/var/tmp", W_OK) == 0 ? "/var/tmp" : ::testing::TempDir();
    std::string tmpl = base + "/quarn-pipeline-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    auto write = [&](const std::string& name, const std::string& data) {
      stdfs::create_directories((root_ / name).parent_path());
      std::ofstream(root_ / name, std::ios::binary) << data;
    };
    write("empty.txt", "");
    write("one.txt", "x");
    write("a/chunk.txt", text(65536));
    write("a/chunk_plus.txt", text(65537));
    write("a/text.log", text(300000));
    write("a/noise.bin", random_bytes(200000, 3));
    write("a/archive.zip", text(150000));
    write("b/with_stream.txt", text(5000));
    const std::string note = "a named stream";
    ::setxattr((root_ / "b/with_stream.txt").c_str(), "user.ads.note", note.data(), note.size(), 0);
    stdfs::create_directories(root_ / "b/folder");
    files_ = {file("empty.txt", 0),          file("one.txt", 1),
              file("a/chunk.txt", 65536),    file("missing.txt", 10),
              file("a/chunk_plus.txt", 65537), file("b/folder", 4096),  // not a regular file
              file("a/text.log", 300000, Gen_Type::update_file),  // below the delta size: whole
              file("a/noise.bin", 200000),   file("a/archive.zip", 150000),
              file("b/with_stream.txt", 5000)};
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }

  stdfs::path root_;
  std::vector<Gen_Info> files_;
};

TEST_F(Content_Pipeline_Test, MadeAheadIsExactlyWhatTheSenderSends) {
  for (const OS_Type peer : {OS_Type::linux, OS_Type::windows}) {
    for (const bool compress : {true, false}) {
      Session_Setup s;
      s.peer = peer;
      s.compress = compress;
      const std::string what = std::string(peer == OS_Type::windows ? "windows" : "linux") + " peer, " +
                               (compress ? "compressing" : "plain");
      const Outcome direct = run(root_, s, files_);
      ASSERT_FALSE(direct.failures.empty()) << "the missing file fails (to a Linux peer the folder too)";
      // One worker (so a worker goes on from a failed file to the next), several, and workers held
      // back at every unit.
      for (const auto& [workers, limits, how] :
           {std::tuple{1, Content_Pipeline_Limits{}, ", one worker"}, std::tuple{3, Content_Pipeline_Limits{}, ", three workers"},
            std::tuple{3, Content_Pipeline_Limits{1, 1, 2}, ", three workers one unit ahead"}}) {
        const Outcome made = run(root_, s, files_, &files_, workers, limits);
        expect_same(made, direct, what + how);
        EXPECT_EQ(made.from_pipeline, files_.size()) << what << how;
      }
    }
  }
}

// Files of the system's own that change under the reader: /proc/version is empty to stat and has
// content to read (it grew), /proc/self/mem fails to read, a sysfs attribute is 4096 bytes to stat
// and a few to read (it shrank).
TEST_F(Content_Pipeline_Test, FilesThatChangeOrFailWhileReadFailAlike) {
  struct Case {
    stdfs::path root;
    std::vector<Gen_Info> files;
  };
  std::vector<Case> cases = {{"/proc", {file("version", 0), file("self/mem", 0), file("version", 0)}}};
  if (::access("/sys/class/net/lo/mtu", R_OK) == 0)
    cases.push_back({"/sys/class/net/lo", {file("mtu", 4096), file("mtu", 4096)}});
  for (const auto& c : cases) {
    for (const bool compress : {true, false}) {
      Session_Setup s;
      s.compress = compress;
      const Outcome direct = run(c.root, s, c.files);
      ASSERT_EQ(direct.failures.size(), c.files.size()) << c.root << ": every one of them fails";
      const Outcome made = run(c.root, s, c.files, &c.files, 1);
      expect_same(made, direct, c.root.string() + (compress ? " compressing" : " plain"));
      EXPECT_EQ(made.from_pipeline, c.files.size());
    }
  }
}

// A file that is queued but not sent (passed over) is dropped when a later one is sent; a file
// sent that was never queued goes directly; both leave the rest of the queue in use.
TEST_F(Content_Pipeline_Test, PassedOverAndUnqueuedFilesKeepTheQueueInStep) {
  Session_Setup s;
  const std::vector<Gen_Info> sent = {files_[2], files_[7], files_[6], files_[9]};
  const Outcome direct = run(root_, s, sent);
  std::vector<Gen_Info> queued = {files_[1], files_[2], files_[4], files_[6], files_[9]};  // 7 not queued, 1 and 4 passed over
  const Outcome made = run(root_, s, sent, &queued, 2);
  expect_same(made, direct, "passed over");
  EXPECT_EQ(made.from_pipeline, 3u);
  EXPECT_EQ(made.left_queued, 0u);
}

// A sender that reads beneath its root has its files read ahead beneath it too: a file reached
// through a link to a folder outside fails alike, made ahead or not, and nothing of it is sent.
TEST_F(Content_Pipeline_Test, ReadsBeneathTheRootAreMadeAheadBeneathItToo) {
  stdfs::create_directories(root_ / "outside");
  std::ofstream(root_ / "outside/secret.txt", std::ios::binary) << "SECRET, outside the root";
  const stdfs::path root = root_ / "b";
  stdfs::create_directory_symlink(root_ / "outside", root / "through");
  const std::vector<Gen_Info> files = {file("through/secret.txt", 24), file("with_stream.txt", 5000)};
  for (const OS_Type peer : {OS_Type::linux, OS_Type::windows}) {
    Session_Setup s;
    s.peer = peer;
    s.compress = false;
    s.reads = Reads::beneath_root;
    const std::string what = peer == OS_Type::windows ? "windows peer" : "linux peer";
    const Outcome direct = run(root, s, files);
    const Outcome made = run(root, s, files, &files, 2);
    expect_same(made, direct, what);
    EXPECT_EQ(made.from_pipeline, files.size()) << what;
    for (const auto& send : made.sends)
      EXPECT_EQ(std::string(send.begin(), send.end()).find("SECRET"), std::string::npos) << what;
    ASSERT_EQ(made.failures.size(), 1u) << what;
    EXPECT_EQ(made.failures[0].path, "through/secret.txt") << what;
  }
}

}  // namespace

namespace {

// A file that grows or shrinks after its content was made ahead goes as the sender sends it by
// itself: the File message and the content are both of the file as it is when it is sent.
TEST_F(Content_Pipeline_Test, FilesChangedAfterTheyWereMadeGoAsTheyAreNow) {
  for (const auto& [peer, compress] : {std::pair{OS_Type::linux, true}, std::pair{OS_Type::linux, false},
                                       std::pair{OS_Type::windows, true}}) {
    Session_Setup s;
    s.peer = peer;
    s.compress = compress;
    SCOPED_TRACE(std::string(peer == OS_Type::windows ? "windows" : "linux") + (compress ? " compressing" : " plain"));
    const stdfs::path dir = root_ / "changing";
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    std::ofstream(dir / "grows.txt", std::ios::binary) << text(100000);
    std::ofstream(dir / "shrinks.txt", std::ios::binary) << text(100000);
    std::ofstream(dir / "stays.txt", std::ios::binary) << text(5000);
    const std::vector<Gen_Info> files = {file("changing/grows.txt", 100000), file("changing/stays.txt", 5000),
                                         file("changing/shrinks.txt", 100000)};
    quarn_test::Closed_Watch made({dir / "grows.txt", dir / "shrinks.txt"});
    const Outcome ahead = run(root_, s, files, &files, 1, {}, [&] {
      // Once the worker has read them both.
      ASSERT_TRUE(made.wait(std::chrono::seconds(60)));
      std::ofstream(dir / "grows.txt", std::ios::binary | std::ios::app) << text(5000);
      stdfs::resize_file(dir / "shrinks.txt", 60000);
    });
    const Outcome direct = run(root_, s, files);
    expect_same(ahead, direct, "changed after they were made");
    EXPECT_EQ(ahead.from_pipeline, 1u) << "only the file that stayed as it was";
    EXPECT_TRUE(direct.failures.empty());
  }
}

// One worker and at most two files ahead: it makes the first two and waits. Sending only the third
// passes over the first two, and the worker must then begin the third. Runs in a child process.
[[noreturn]] void send_only_the_third(const stdfs::path& root, const std::vector<Gen_Info>& files) {
  ::alarm(60);  // a send that never returns ends the child, which fails the test
  const std::vector<Gen_Info> queued = {files[1], files[2], files[4]};
  quarn_test::Closed_Watch made({root / "a/chunk.txt"});
  bool waited = false;
  Content_Pipeline_Limits limits;
  limits.max_files_ahead = 2;
  const Outcome out = run(root, Session_Setup{}, {files[4]}, &queued, 1, limits, [&] {
    waited = made.wait(std::chrono::seconds(30)) && quarn_test::others_asleep(std::chrono::seconds(30));
  });
  std::error_code ec;
  stdfs::remove_all(root, ec);
  std::fprintf(stderr, "waited %d, results %zu, from pipeline %zu\n", int(waited), out.results.size(),
               out.from_pipeline);
  std::_Exit(waited && out.results == std::vector<bool>{true} && out.from_pipeline == 1 ? 0 : 1);
}

TEST_F(Content_Pipeline_Test, PassingOverQueuedFilesLetsTheWorkerBeginTheWantedOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(send_only_the_third(root_, files_), ::testing::ExitedWithCode(0), "");
}

// Removes a folder when the test ends, however it ends.
struct Removed_At_End {
  stdfs::path dir;
  ~Removed_At_End() {
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }
};

// A progress report that throws while a file made ahead goes out (the session's own callback may
// throw) leaves the pipeline to the next file: the worker gives the first one up, and the next is
// made ahead and sent. Runs in a child process under a deadline.
[[noreturn]] void throw_once_then_send_the_next(const stdfs::path& root) {
  ::alarm(60);  // a send that never returns ends the child, which fails the test
  // More than a worker makes ahead of the sending thread: its worker waits for room.
  const std::size_t large = 16u << 20;
  std::ofstream(root / "large.bin", std::ios::binary) << random_bytes(large, 5);
  std::ofstream(root / "five.txt", std::ios::binary) << "five.";
  const std::vector<Gen_Info> files = {file("large.bin", large), file("five.txt", 5)};
  bool threw = false;
  bool next = false;
  bool five_sent = false;
  std::size_t from_pipeline = 0;
  {
    Session_Setup plain;
    plain.compress = false;
    Session session(root, plain);
    bool thrown = false;
    session.ctx->set_progress_callback([&](const std::u16string&, std::uint64_t, std::uint64_t, bool) {
      if (!std::exchange(thrown, true)) throw std::runtime_error("progress could not be stored");
    });
    session.queue(files);
    try {
      session.send(files[0]);
    } catch (const std::runtime_error&) {
      threw = true;
    }
    next = session.send(files[1]);
    const Outcome out = session.outcome();
    from_pipeline = out.from_pipeline;
    five_sent = std::find(out.sends.begin(), out.sends.end(), quarn_test::bytes_of("five.")) != out.sends.end();
  }  // the pipeline ends its worker
  std::error_code ec;
  stdfs::remove_all(root, ec);
  std::fprintf(stderr, "threw %d, next sent %d (%d), from pipeline %zu\n", int(threw), int(next), int(five_sent),
               from_pipeline);
  std::_Exit(threw && next && five_sent && from_pipeline == 1 ? 0 : 1);
}

TEST_F(Content_Pipeline_Test, AThrowingProgressReportLeavesTheNextFileToGo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(throw_once_then_send_the_next(root_), ::testing::ExitedWithCode(0), "");
}

// Every file is made ahead and sent as the sender sends it, under limits of 0 (read as the least
// that lets a file go: one unit, one frame) or 1. Each runs in a child process under a deadline.
[[noreturn]] void send_every_file_under(const stdfs::path& root, const std::vector<Gen_Info>& files,
                                        const Content_Pipeline_Limits& limits) {
  ::alarm(60);  // a send that never returns ends the child, which fails the test
  const Outcome direct = run(root, Session_Setup{}, files);
  const Outcome made = run(root, Session_Setup{}, files, &files, 2, limits);
  const bool same = made.sends == direct.sends && made.failures == direct.failures &&
                    made.progress == direct.progress && made.results == direct.results;
  std::error_code ec;
  stdfs::remove_all(root, ec);
  std::fprintf(stderr, "same %d, from pipeline %zu of %zu\n", int(same), made.from_pipeline, files.size());
  std::_Exit(same && made.from_pipeline == files.size() ? 0 : 1);
}

TEST_F(Content_Pipeline_Test, LimitsOfZeroOrOneStillSendEveryFileMadeAhead) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<std::pair<const char*, Content_Pipeline_Limits>> cases = {
      {"no unit of a file ahead", {.file_ahead_units = 0}},
      {"no byte of a file ahead", {.file_ahead_bytes = 0}},
      {"one unit of a file ahead", {.file_ahead_units = 1}},
      {"one byte of a file ahead", {.file_ahead_bytes = 1}},
      {"every limit 0", {0, 0, 0, 0, 0}},
  };
  for (const auto& [name, limits] : cases)
    EXPECT_EXIT(send_every_file_under(root_, files_, limits), ::testing::ExitedWithCode(0), "") << name;
}

// A session buffer that grew (expand() adds whole pages and the alignment) still has its files made
// ahead, in chunks of its own size.
TEST_F(Content_Pipeline_Test, AGrownSessionBufferStillHasItsFilesMadeAhead) {
  if (system_page_size() != 4096) GTEST_SKIP() << "the capacities below are those of 4 KiB pages";
  for (const std::uint32_t capacity : {65544u, 69640u, 262152u}) {
    SCOPED_TRACE(capacity);
    Session_Setup s;
    s.buffer = capacity;
    const Outcome direct = run(root_, s, files_);
    ASSERT_EQ(direct.buffer, capacity);
    const Outcome made = run(root_, s, files_, &files_, 2);
    expect_same(made, direct, "grown buffer");
    EXPECT_EQ(made.from_pipeline, files_.size());
  }
}

// A file passed over while its worker reads it is read no further than the worker's next step, also
// when it compresses to almost nothing (and so makes no send for a long way).
TEST_F(Content_Pipeline_Test, AFilePassedOverIsReadNoFurther) {
  const std::uint64_t size = 1ull << 30;
  const stdfs::path zeros = quarn_test::sparse_zeros(root_, size);
  ASSERT_FALSE(zeros.empty());
  const Removed_At_End removed{zeros.parent_path()};
  std::ofstream(removed.dir / "five.txt", std::ios::binary) << "five.";
  const std::vector<Gen_Info> files = {file("zeros.img", size), file("five.txt", 5)};
  Session session(removed.dir, Session_Setup{});
  quarn_test::Closed_Watch reading({zeros}, IN_ACCESS);
  quarn_test::Closed_Watch closed({zeros});
  Content_Pipeline_Limits limits;
  limits.file_ahead_units = 4;
  session.queue(files, 1, limits);
  // Its worker has read some of it and waits for the sending thread to take what it made.
  ASSERT_TRUE(reading.wait(std::chrono::seconds(60)));
  ASSERT_TRUE(quarn_test::others_asleep(std::chrono::seconds(60)));
  const std::uint64_t before = quarn_test::bytes_read();
  EXPECT_TRUE(session.send(files[1]));
  ASSERT_TRUE(closed.wait(std::chrono::seconds(60)));
  const std::uint64_t after = quarn_test::bytes_read() - before;
  EXPECT_LT(after, 16u * session.buf.size()) << "bytes read once the file was passed over";
  EXPECT_EQ(session.outcome().from_pipeline, 1u);
}

// A sparse file of 4 GiB of zeros compresses to almost nothing, but still makes a progress report
// per chunk: made ahead, it must neither pile those up in memory nor hold them back until its end.
// Runs in a child process, whose peak memory is its own.
[[noreturn]] void send_zeros_made_ahead(const stdfs::path& fallback) {
  const std::uint64_t size = 4ull << 30;
  const stdfs::path root = quarn_test::sparse_zeros(fallback, size).parent_path();
  if (root.empty()) std::_Exit(2);
  const Gen_Info zeros = file("zeros.img", size);
  auto conn = std::make_shared<quarn_test::Fake_Connection>();
  auto ctx = std::make_shared<Context>(Role::source);
  ctx->set_peer_os(OS_Type::linux);
  ctx->set_peer_separator('/');
  ctx->set_compression_algorithms({1});
  ctx->set_compress(true);
  const std::u16string root16 = orvik::utf8_to_utf16(root.string());
  Buffer buf(8);
  File_Sender_Win sender(ctx, conn, root16, buf);
  quarn_test::Read_Ahead_Probe probe;
  ctx->set_progress_callback(
      [&](const std::u16string&, std::uint64_t done, std::uint64_t, bool) { probe.progress(done); });
  bool sent = false;
  {
    Content_Pipeline pipeline(root16, 1);
    sender.set_pipeline(&pipeline);
    pipeline.prefetch({&zeros}, 0, buf.size(), *ctx);
    sent = sender.send(zeros, 0, 1 << 20, false) && pipeline.files_sent() == 1;
  }
  const bool within = probe.within(size, 12u << 20);
  std::error_code ec;
  stdfs::remove_all(root, ec);
  stdfs::remove_all(fallback, ec);
  std::_Exit(sent && within ? 0 : 1);
}

TEST_F(Content_Pipeline_Test, ZerosMadeAheadKeepMemoryFlatAndProgressComing) {
#if defined(QUARN_TEST_SANITIZER_HOLDS_MEMORY)
  GTEST_SKIP() << "the sanitizer holds memory of its own: the peak says nothing of what waits";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(send_zeros_made_ahead(root_), ::testing::ExitedWithCode(0), "");
}

}  // namespace
