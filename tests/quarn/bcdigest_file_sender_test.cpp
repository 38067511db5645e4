#include "libquarn/bcdigest_file_sender.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "libquarn/frame.h"
#include "libquarn/sender.h"
#include "libquarn/wire.h"
#include "orvik/text.h"
#include "quarn/connection_fakes.h"
#include "quarn/process_probe.h"
#include "sender_peer.h"
#include "support/log_capture.h"

namespace {

using namespace libquarn;
using namespace sender_test;
using Trace = std::vector<std::string>;

constexpr std::uint32_t BS = DEFAULT_BLOCK_SIZE;
const std::uint32_t DELTA = to_u32(Sync_Options::bcdigest);

std::shared_ptr<Context> make_ctx(bool compress = false) {
  auto ctx = std::make_shared<Context>(Role::source);
  ctx->set_peer_os(OS_Type::linux);
  ctx->set_peer_separator('/');
  ctx->set_progress_callback([](const std::u16string&, std::uint64_t, std::uint64_t, bool) {});
  if (compress) {
    ctx->set_compress(true);
    ctx->set_compression_algorithms({1});
  }
  return ctx;
}

Gen_Info update_entry(const Temp_Dir& dir, const std::string& name) {
  Gen_Info g;
  g.type = Gen_Type::update_file;
  g.entry.name = std::u16string(name.begin(), name.end());
  g.entry.type = FT_REGULAR_FILE;
  g.entry.size = std::filesystem::file_size(dir.path / name);
  return g;
}

// The peer side of one delta: File message, Start_Digest, the digest exchange against `copy`, then
// the item's streams.
void delta_peer(Peer& p, const std::string& copy, std::string& content, std::uint16_t max_answer = 4000) {
  if (p.msg() != Message_Type::file) Peer::fail("file expected");
  auto f = p.parse<msg::File>();
  p.trace.push_back("file opts=" + std::to_string(f.sync_options));
  auto h = p.stream();
  if (h.type != Stream_Type::start_digest) Peer::fail("start_digest expected");
  p.body(h);
  p.trace.push_back("start_digest name_size=" + std::to_string(h.name_size));
  p.answer_digests(copy, max_answer);
  p.item_streams(&content);
}

// Scripts the peer's one answer to the first digest request: these digests of blocks it holds
// alike, and its end, so the rest of the file goes.
void answer_once(quarn_test::Fake_Connection& conn, const std::vector<std::string>& digests) {
  msg::Data_Digest_Stream answer(BS, 0, 1, 0, std::uint16_t(digests.size()), 16, 0, digests);
  quarn_test::Fake_Connection scratch;
  Buffer sbuf(8);
  ASSERT_TRUE(send_stream(scratch, answer, sbuf));
  conn.feed(scratch.sent);
}

// The file grows by a few bytes or is cut to one block and a bit.
void grow_or_cut(const std::filesystem::path& file, bool grow) {
  if (grow) {
    std::ofstream(file, std::ios::binary | std::ios::app) << "more";
  } else {
    std::filesystem::resize_file(file, BS + 3);
  }
}

// The same at the first progress report of content sent.
void change_at_first_content_report(Context& ctx, std::filesystem::path file, bool grow, bool& changed) {
  ctx.set_progress_callback([file, grow, &changed](const std::u16string&, std::uint64_t done, std::uint64_t, bool) {
    if (changed || done == 0) return;
    changed = true;
    grow_or_cut(file, grow);
  });
}

// A changed 3 MiB file goes from its first differing block; the unchanged prefix never travels.
TEST(BCDigest_File_Sender, ChangedFileSendsFromFirstDifferingBlock) {
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress);
    Temp_Dir dir;
    std::string local = pattern(3 * 1024 * 1024, 3);
    std::string copy = local;
    copy[20 * BS + 5] ^= 0x55;
    dir.write("f.bin", local);
    Pipe pipe;
    Sender sender(make_ctx(compress), pipe.near, dir.root());
    Trace trace;
    std::string content;
    bool ok = run(
        pipe, [&] { return sender.send_entry(update_entry(dir, "f.bin"), DELTA, 1024 * 1024, false); },
        [&](Peer& p) { delta_peer(p, copy, content); }, trace);
    EXPECT_TRUE(ok);
    const std::string tail = std::to_string(local.size() - 20 * BS);
    EXPECT_EQ(trace, (Trace{"file opts=1", "start_digest name_size=0", "request off=0 last=0 blocks=4000 bs=65536",
                            "request off=1310720 last=1 blocks=0 bs=65536",
                            "data off=1310720 len=" + tail + " c=" + (compress ? "1" : "0") + " got=" + tail, "end"}));
    EXPECT_EQ(content, local.substr(20 * BS));
  }
}

// Answers shorter than asked make the sender ask again from the new offset; a missing peer copy
// sends everything; identical files send only the short last block.
TEST(BCDigest_File_Sender, DigestExchangeRounds) {
  struct Case {
    std::string name;
    std::size_t size;
    bool peer_has_copy;
    std::uint16_t max_answer;
    Trace requests;
    std::uint64_t offset;
  };
  const std::vector<Case> cases = {
      {"rounds", 5 * BS + 10, true, 2,
       {"request off=0 last=0 blocks=4000 bs=65536", "request off=131072 last=0 blocks=4000 bs=65536",
        "request off=262144 last=0 blocks=4000 bs=65536", "request off=327680 last=1 blocks=0 bs=65536"},
       5 * BS},
      {"missing", 3 * BS, false, 4000,
       {"request off=0 last=0 blocks=4000 bs=65536", "request off=0 last=1 blocks=0 bs=65536"}, 0},
      {"identical", 3 * BS + 10, true, 4000,
       {"request off=0 last=0 blocks=4000 bs=65536", "request off=196608 last=1 blocks=0 bs=65536"}, 3 * BS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Temp_Dir dir;
    const std::string local = pattern(c.size, 9);
    dir.write("f.bin", local);
    Pipe pipe;
    Sender sender(make_ctx(), pipe.near, dir.root());
    Trace trace;
    std::string content;
    bool ok = run(
        pipe, [&] { return sender.send_entry(update_entry(dir, "f.bin"), DELTA, 0, false); },
        [&](Peer& p) { delta_peer(p, c.peer_has_copy ? local : std::string(), content, c.max_answer); }, trace);
    EXPECT_TRUE(ok);
    Trace expected{"file opts=1", "start_digest name_size=0"};
    expected.insert(expected.end(), c.requests.begin(), c.requests.end());
    const std::string len = std::to_string(c.size - c.offset);
    expected.push_back("data off=" + std::to_string(c.offset) + " len=" + len + " c=0 got=" + len);
    expected.push_back("end");
    EXPECT_EQ(trace, expected);
    EXPECT_EQ(content, local.substr(c.offset));
  }
}

// A create_file entry, or one below the minimum size, goes whole even with bcdigest.
TEST(BCDigest_File_Sender, WholeWhenNewOrSmall) {
  Temp_Dir dir;
  dir.write("f.bin", pattern(1000));
  for (auto [type, min] : {std::pair{Gen_Type::create_file, 0}, {Gen_Type::update_file, 1001}}) {
    Pipe pipe;
    Sender sender(make_ctx(), pipe.near, dir.root());
    auto g = update_entry(dir, "f.bin");
    g.type = type;
    Trace trace;
    bool ok = run(
        pipe, [&] { return sender.send_entry(g, DELTA, std::uint64_t(min), false); },
        [&](Peer& p) {
          p.trace.push_back("file opts=" + std::to_string(p.msg() == Message_Type::file
                                                              ? p.parse<msg::File>().sync_options
                                                              : 99));
          p.item_streams();
        },
        trace);
    EXPECT_TRUE(ok);
    EXPECT_EQ(trace, (Trace{"file opts=0", "data off=0 len=1000 c=0 got=1000", "end"}));
  }
}

// Answers that break the dialogue's bounds end the session.
TEST(BCDigest_File_Sender, BadAnswersBreakTheSession) {
  struct Case {
    std::string name;
    std::function<msg::Data_Digest_Stream(const msg::Data_Digest_Stream&)> answer;
  };
  const std::vector<Case> cases = {
      {"too many digests",
       [](const msg::Data_Digest_Stream& r) {
         return msg::Data_Digest_Stream(BS, 0, 0, 0, 4001, 16, r.start_offset(),
                                        std::vector<std::string>(4001, std::string(16, 'x')));
       }},
      {"wrong offset",
       [](const msg::Data_Digest_Stream&) { return msg::Data_Digest_Stream(BS, 0, 1, 0, 0, 16, 7, {}); }},
      {"wrong block size",
       [](const msg::Data_Digest_Stream& r) {
         return msg::Data_Digest_Stream(4096, 0, 1, 0, 0, 16, r.start_offset(), {});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Temp_Dir dir;
    dir.write("f.bin", pattern(2 * BS));
    Pipe pipe;
    Sender sender(make_ctx(), pipe.near, dir.root());
    Trace trace;
    bool ok = run(
        pipe, [&] { return sender.send_entry(update_entry(dir, "f.bin"), DELTA, 0, false); },
        [&](Peer& p) {
          p.msg();
          p.body(p.stream());  // start_digest
          auto h = p.stream();
          p.body(h);
          msg::Data_Digest_Stream req;
          if (!req.parse(p.buf)) Peer::fail("parse");
          auto answer = c.answer(req);
          p.send(answer);
        },
        trace);
    EXPECT_FALSE(ok);
  }
}

// The peer may refuse the file at an exchange: the sender stops that file and goes on.
TEST(BCDigest_File_Sender, PeerSkipEndsTheFileOnly) {
  Temp_Dir dir;
  dir.write("f.bin", pattern(BS));
  Pipe pipe;
  auto ctx = make_ctx();
  Sender sender(ctx, pipe.near, dir.root());
  Trace trace;
  bool ok = run(
      pipe, [&] { return sender.send_entry(update_entry(dir, "f.bin"), DELTA, 0, false); },
      [&](Peer& p) {
        p.msg();
        p.body(p.stream());
        p.body(p.stream());
        msg::Stream skip(Stream_Type::skip, 0, 0, 0, 0, Compression_Algorithm::none);
        p.send(skip);
        p.item_streams();
      },
      trace);
  EXPECT_TRUE(ok);
  EXPECT_EQ(trace, (Trace{"end"}));
  EXPECT_TRUE(ctx->failure_items().empty());
}

// A file that changes size during the delta's content is given up with a skip stream and recorded.
TEST(BCDigest_File_Sender, SizeChangeDuringContentIsGivenUp) {
  for (bool grow : {false, true}) {
    SCOPED_TRACE(grow);
    test_support::Log_Capture cap;
    Temp_Dir dir;
    dir.write("f.bin", pattern(4 * BS, 5));
    Pipe pipe;
    auto ctx = make_ctx();
    bool changed = false;
    change_at_first_content_report(*ctx, dir.path / "f.bin", grow, changed);
    Sender sender(ctx, pipe.near, dir.root());
    Trace trace;
    std::string content;
    bool ok = run(
        pipe, [&] { return sender.send_entry(update_entry(dir, "f.bin"), DELTA, 0, false); },
        [&](Peer& p) { delta_peer(p, std::string(), content); }, trace);
    EXPECT_TRUE(ok);
    ASSERT_EQ(trace.size(), 7u);
    EXPECT_EQ(trace[4], "data off=0 len=262144 c=0 got=262144");
    EXPECT_EQ(trace[5], "skip");
    EXPECT_EQ(trace[6], "end");
    ASSERT_EQ(ctx->failure_items().size(), 1u);
    EXPECT_EQ(ctx->failure_items()[0].code, grow ? Failure_Code::read_failure : Failure_Code::read_eof);
    EXPECT_TRUE(cap.contains_at(orvik::log::Severity::warning, "size change"));
  }
}

// Compressed content made on a worker while the sending thread sends it must be exactly what the
// sending thread makes alone: the same sends (bytes and boundaries), progress reports, failures,
// log lines and results, also when the file changes before or as its content begins, fails to
// read on the worker, or a send fails half way.
TEST(BCDigest_File_Sender, ContentFromAWorkerIsWhatTheSendingThreadSends) {
  struct Outcome {
    std::vector<quarn_test::Bytes> sends;
    std::vector<std::string> progress;
    std::vector<Failure_Item> failures;
    std::vector<std::string> logs;
    bool result = false;
  };
  // Fails every send from the n-th on (counted from 1; 0 never); runs a hook once the data
  // stream's head has gone out.
  struct Failing_Connection : quarn_test::Fake_Connection {
    std::size_t fail_from = 0;
    std::function<void()> after_data_head;
    int send_n(const void* data, int len) override {
      if (fail_from && sends.size() + 1 >= fail_from) return -1;
      const int n = Fake_Connection::send_n(data, len);
      const auto* p = static_cast<const std::uint8_t*>(data);
      if (after_data_head && len == 32 && p[0] == std::uint8_t(Stream_Type::data) && p[1] == 0) {
        after_data_head();
        after_data_head = {};
      }
      return n;
    }
  };
  struct Case {
    std::string name;
    std::filesystem::path root;  // empty: a temporary folder with f.bin
    std::string file = "f.bin";
    std::string local;
    std::uint64_t peer_blocks = 0;  // the peer holds the first blocks alike
    std::function<void(const std::filesystem::path&)> at_first_report;
    std::size_t fail_from = 0;
    std::function<void(const std::filesystem::path&)> after_data_head;
  };
  std::string text;
  while (text.size() < 3 * 1024 * 1024) text += "the quick brown fox jumps over the lazy dog " + std::to_string(text.size()) + "\n";
  const std::string noise = pattern(1024 * 1024 + 17, 4);
  const auto resize = [](const std::filesystem::path& f) { std::filesystem::resize_file(f, 5 * BS / 2); };
  const auto append = [](const std::filesystem::path& f) { std::ofstream(f, std::ios::binary | std::ios::app) << "more"; };
  std::vector<Case> cases = {
      {"new text", {}, "f.bin", text, 0, {}, 0, {}},
      {"new noise", {}, "f.bin", noise, 0, {}, 0, {}},
      {"peer holds a prefix", {}, "f.bin", text, 20, {}, 0, {}},
      {"shrinks after it was measured", {}, "f.bin", text, 0, resize, 0, {}},
      {"grows after it was measured", {}, "f.bin", text, 0, append, 0, {}},
      {"send fails half way", {}, "f.bin", noise, 0, {}, 12, {}},
      // The worker may have read some of it before the change: what it made is not used.
      {"shrinks as its content begins", {}, "f.bin", text, 0, {}, 0, resize},
      {"grows as its content begins", {}, "f.bin", text, 0, {}, 0, append},
  };
  // A system file larger to stat than to read: the worker meets the end early.
  if (::access("/sys/class/net/lo/mtu", R_OK) == 0) cases.push_back({"sysfs attribute", "/sys/class/net/lo", "mtu", "", 0, {}, 0, {}});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run_once = [&](bool worker) -> Outcome {
      Outcome out;
      Temp_Dir dir;
      std::filesystem::path root = c.root;
      if (root.empty()) {
        dir.write(c.file, c.local);
        root = dir.path;
      }
      test_support::Log_Capture cap;
      auto ctx = make_ctx(true);
      bool reported = false;
      ctx->set_progress_callback([&](const std::u16string&, std::uint64_t done, std::uint64_t total, bool fin) {
        out.progress.push_back(std::to_string(done) + "/" + std::to_string(total) + (fin ? " finished" : ""));
        if (!reported && c.at_first_report) c.at_first_report(root / c.file);
        reported = true;
      });
      auto conn = std::make_shared<Failing_Connection>();
      conn->fail_from = c.fail_from;
      if (c.after_data_head) conn->after_data_head = [&] { c.after_data_head(root / c.file); };
      // The peer's one answer: the digests of the blocks it holds alike, then its end.
      std::vector<std::string> digests;
      for (std::uint64_t i = 0; i < c.peer_blocks; ++i) digests.push_back(md5(c.local.substr(i * BS, BS)));
      answer_once(*conn, digests);
      Buffer buf(8);
      EXPECT_TRUE(buf.expand(256 * 1024));
      Compression_Frame frame(conn);
      BCDigest_File_Sender_Win sender(ctx, conn, root.u16string(), &frame, &buf);
      sender.set_content_worker(worker);
      Gen_Info g;
      g.type = Gen_Type::update_file;
      g.entry.name = orvik::utf8_to_utf16(c.file);
      g.entry.type = FT_REGULAR_FILE;
      out.result = sender.send(g, DELTA);
      out.sends = conn->sends;
      out.failures = ctx->failure_items();
      for (auto r : cap.records()) {
        // Each run has a folder of its own.
        const std::string at = root.string();
        for (auto p = r.message.find(at); p != std::string::npos; p = r.message.find(at)) r.message.replace(p, at.size(), "ROOT");
        out.logs.push_back(r.message);
      }
      return out;
    };
    const Outcome alone = run_once(false);
    const Outcome made = run_once(true);
    ASSERT_EQ(made.sends.size(), alone.sends.size());
    for (std::size_t i = 0; i < made.sends.size(); ++i) ASSERT_EQ(made.sends[i], alone.sends[i]) << "send " << i;
    EXPECT_GT(alone.sends.size(), 6u) << "content was sent";
    EXPECT_EQ(made.progress, alone.progress);
    EXPECT_EQ(made.failures, alone.failures);
    EXPECT_EQ(made.logs, alone.logs);
    EXPECT_EQ(made.result, alone.result);
    EXPECT_EQ(alone.result, c.fail_from == 0);
    EXPECT_EQ(alone.failures.empty(), c.name.find("new") == 0 || c.name.find("peer") == 0 || c.fail_from != 0);
  }
}

// A progress report that throws on the sending thread leaves the sender with the exception, with
// or without a worker (which then ends before the exception goes on).
TEST(BCDigest_File_Sender, ThrowingProgressLeavesTheSenderAlike) {
  for (const bool worker : {false, true}) {
    SCOPED_TRACE(worker);
    Temp_Dir dir;
    dir.write("f.bin", pattern(2 * 1024 * 1024, 6));
    auto ctx = make_ctx(true);
    int reports = 0;
    ctx->set_progress_callback([&](const std::u16string&, std::uint64_t, std::uint64_t, bool) {
      if (++reports == 2) throw std::runtime_error("stop");
    });
    auto conn = std::make_shared<quarn_test::Fake_Connection>();
    answer_once(*conn, {});
    Buffer buf(8);
    Compression_Frame frame(conn);
    BCDigest_File_Sender_Win sender(ctx, conn, dir.root(), &frame, &buf);
    sender.set_content_worker(worker);
    Gen_Info g;
    g.type = Gen_Type::update_file;
    g.entry.name = u"f.bin";
    g.entry.type = FT_REGULAR_FILE;
    EXPECT_THROW(sender.send(g, DELTA), std::runtime_error);
    EXPECT_EQ(reports, 2);
  }
}

// The file was given up for its change: its one failure tells how (read_eof when it shrank,
// read_failure when it grew or changed otherwise), and the skip stream ends it.
void expect_given_up(const Context& ctx, const quarn_test::Fake_Connection& conn, Failure_Code code) {
  ASSERT_EQ(ctx.failure_items().size(), 1u);
  EXPECT_EQ(ctx.failure_items()[0].code, code);
  ASSERT_EQ(conn.sends.back().size(), 32u);
  EXPECT_EQ(conn.sends.back()[0], std::uint8_t(Stream_Type::skip)) << "the skip stream ends the file";
}

// A file that grows or shrinks once its content is going out is given up, with a worker as without
// one: the "size change" record, the failure, the stream ended and the skip stream. The worker may
// have made all of it before the change, from the file as it was.
TEST(BCDigest_File_Sender, AFileThatChangesWhileItsContentGoesOutIsGivenUp) {
  std::string text;  // compresses to less than the sending thread takes at once
  while (text.size() < 1024 * 1024) text += "the quick brown fox jumps over the lazy dog " + std::to_string(text.size());
  for (const bool grow : {true, false}) {
    for (const bool worker : {false, true}) {
      SCOPED_TRACE(std::string(grow ? "grows" : "shrinks") + (worker ? " with a worker" : " alone"));
      test_support::Log_Capture cap;
      Temp_Dir dir;
      dir.write("f.bin", text);
      auto ctx = make_ctx(true);
      bool changed = false;
      change_at_first_content_report(*ctx, dir.path / "f.bin", grow, changed);
      auto conn = std::make_shared<quarn_test::Fake_Connection>();
      answer_once(*conn, {});
      Buffer buf(8);
      ASSERT_TRUE(buf.expand(256 * 1024));
      Compression_Frame frame(conn);
      BCDigest_File_Sender_Win sender(ctx, conn, dir.root(), &frame, &buf);
      sender.set_content_worker(worker);
      EXPECT_TRUE(sender.send(update_entry(dir, "f.bin"), DELTA));
      ASSERT_TRUE(changed);
      expect_given_up(*ctx, *conn, grow ? Failure_Code::read_failure : Failure_Code::read_eof);
      EXPECT_TRUE(cap.contains_at(orvik::log::Severity::warning, "size change"));
    }
  }
}

// Whether the sends after the data stream's head are whole compression frames up to the last one.
bool whole_frames(const std::vector<quarn_test::Bytes>& sends) {
  auto it = std::find_if(sends.begin(), sends.end(), [](const quarn_test::Bytes& b) {
    return b.size() == 32 && b[0] == std::uint8_t(Stream_Type::data) && b[1] == 0;
  });
  if (it == sends.end()) return false;
  for (++it; it != sends.end(); ++it) {
    if (it->size() != FRAME_HEADER_SIZE) return false;
    const std::uint32_t length = wire::u32(it->data());
    if ((*it)[4] != 0) return length == 0;
    if (length > 0 && (++it == sends.end() || it->size() != length)) return false;
  }
  return false;
}

// A worker that finds the file changed once some of it went out gives it up only where a whole
// frame has gone: the peer can read the stream to its end and drops it. The worker makes one send
// at a time here, so the change lands between a frame's head and its bytes.
TEST(BCDigest_File_Sender, AChangedFileIsGivenUpWhereAFrameEnds) {
  struct Frame_Head_Connection : quarn_test::Fake_Connection {
    std::function<void()> after_frame_head;
    int send_n(const void* data, int len) override {
      const int n = Fake_Connection::send_n(data, len);
      const auto* p = static_cast<const std::uint8_t*>(data);
      if (after_frame_head && len == int(FRAME_HEADER_SIZE) && wire::u32(p) > 0 && p[4] == 0) {
        after_frame_head();
        after_frame_head = {};
      }
      return n;
    }
  };
  BCDigest_File_Sender::set_units_ahead_for_testing(1);
  for (const bool grow : {true, false}) {
    SCOPED_TRACE(grow ? "grows" : "shrinks");
    Temp_Dir dir;
    dir.write("f.bin", pattern(1024 * 1024, 8));
    auto ctx = make_ctx(true);
    auto conn = std::make_shared<Frame_Head_Connection>();
    conn->after_frame_head = [&] { grow_or_cut(dir.path / "f.bin", grow); };
    answer_once(*conn, {});
    Buffer buf(8);
    ASSERT_TRUE(buf.expand(256 * 1024));
    Compression_Frame frame(conn);
    BCDigest_File_Sender_Win sender(ctx, conn, dir.root(), &frame, &buf);
    sender.set_content_worker(true);
    EXPECT_TRUE(sender.send(update_entry(dir, "f.bin"), DELTA));
    EXPECT_FALSE(conn->after_frame_head) << "a frame went out";
    expect_given_up(*ctx, *conn, grow ? Failure_Code::read_failure : Failure_Code::read_eof);
    EXPECT_TRUE(whole_frames(conn->sends));
  }
  BCDigest_File_Sender::set_units_ahead_for_testing(0);
}

// An update of the sparse file of zeros (quarn_test::sparse_zeros).
Gen_Info zeros_update(std::uint64_t size) {
  Gen_Info g;
  g.type = Gen_Type::update_file;
  g.entry.name = u"zeros.img";
  g.entry.type = FT_REGULAR_FILE;
  g.entry.size = size;
  return g;
}

// The first byte is rewritten in place, at the same size; the modification time is set back so that
// the change shows whatever the granularity of the file system's clock.
void rewrite_first_byte(const std::filesystem::path& file) {
  std::fstream(file, std::ios::binary | std::ios::in | std::ios::out).put('#');
  std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) - std::chrono::hours(1));
}

// A file changed once its digests were compared (here in the prefix the peer holds alike, at the
// same size) is given up, whether the change comes before its tail is read or while it is: the
// peer would join its old prefix to the new tail.
TEST(BCDigest_File_Sender, AFileChangedAfterItsDigestsWereComparedIsGivenUp) {
  const std::string local = pattern(1024 * 1024, 7);
  constexpr std::uint64_t ALIKE = 4;  // blocks the peer holds alike
  std::vector<std::string> digests;
  for (std::uint64_t i = 0; i < ALIKE; ++i) digests.push_back(md5(local.substr(i * BS, BS)));
  for (const bool in_tail : {false, true}) {
    for (const bool worker : {false, true}) {
      SCOPED_TRACE(std::string(in_tail ? "while its tail is read" : "before its tail is read") +
                   (worker ? ", with a worker" : ", alone"));
      test_support::Log_Capture cap;
      Temp_Dir dir;
      dir.write("f.bin", local);
      auto ctx = make_ctx(true);
      bool changed = false;
      // Reports up to the prefix come from the comparison of the digests, later ones from the tail.
      ctx->set_progress_callback([&](const std::u16string&, std::uint64_t done, std::uint64_t, bool) {
        if (changed || done < (in_tail ? ALIKE * BS + 1 : BS)) return;
        changed = true;
        rewrite_first_byte(dir.path / "f.bin");
      });
      auto conn = std::make_shared<quarn_test::Fake_Connection>();
      answer_once(*conn, digests);
      Buffer buf(8);
      Compression_Frame frame(conn);
      BCDigest_File_Sender_Win sender(ctx, conn, dir.root(), &frame, &buf);
      sender.set_content_worker(worker);
      EXPECT_TRUE(sender.send(update_entry(dir, "f.bin"), DELTA));
      ASSERT_TRUE(changed);
      expect_given_up(*ctx, *conn, Failure_Code::read_failure);
      // Its size is the same: the log says what changed, as a warning (it is the user's doing).
      EXPECT_TRUE(cap.contains_at(orvik::log::Severity::warning, "f.bin\" changed while it was sent"));
      EXPECT_FALSE(cap.contains("size change"));
    }
  }
}

// A file the sending thread gives up while a worker reads it (the session's progress report threw,
// or the file changed) is read no further than the worker's next step, also when it compresses to
// almost nothing (and so makes no send for a long way).
TEST(BCDigest_File_Sender, AFileGivenUpIsReadNoFurtherByItsWorker) {
  struct Units_Ahead {
    Units_Ahead() { BCDigest_File_Sender::set_units_ahead_for_testing(2); }
    ~Units_Ahead() { BCDigest_File_Sender::set_units_ahead_for_testing(0); }
  } units_ahead;
  for (const bool throws : {true, false}) {
    SCOPED_TRACE(throws ? "the progress report threw" : "the file changed");
    const std::uint64_t size = 1ull << 30;
    const auto zeros = quarn_test::sparse_zeros(::testing::TempDir(), size);
    ASSERT_FALSE(zeros.empty());
    const struct Removed {
      std::filesystem::path dir;
      ~Removed() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      }
    } removed{zeros.parent_path()};
    auto ctx = make_ctx(true);
    std::uint64_t before = 0;
    ctx->set_progress_callback([&](const std::u16string&, std::uint64_t done, std::uint64_t, bool) {
      if (done == 0 || before != 0) return;
      // The worker has made what it may ahead and waits for room.
      ASSERT_TRUE(quarn_test::others_asleep(std::chrono::seconds(60)));
      before = quarn_test::bytes_read();
      if (throws) throw std::runtime_error("progress could not be stored");
      std::filesystem::last_write_time(zeros, std::filesystem::last_write_time(zeros) - std::chrono::hours(1));
    });
    auto conn = std::make_shared<quarn_test::Fake_Connection>();
    answer_once(*conn, {});
    Buffer buf(8);
    Compression_Frame frame(conn);
    BCDigest_File_Sender_Win sender(ctx, conn, removed.dir.u16string(), &frame, &buf);
    sender.set_content_worker(true);
    const Gen_Info g = zeros_update(size);
    if (throws) {
      EXPECT_THROW(sender.send(g, DELTA), std::runtime_error);
    } else {
      EXPECT_TRUE(sender.send(g, DELTA));
      expect_given_up(*ctx, *conn, Failure_Code::read_failure);
    }
    ASSERT_NE(before, 0u);
    EXPECT_LT(quarn_test::bytes_read() - before, 16u * buf.size()) << "bytes read once the file was given up";
  }
}

// 8 GiB of zeros (a sparse file) through the content worker compress to almost nothing but make a
// progress report per chunk: they must neither pile up in memory nor be held back until the end.
// (Its units are small: it takes 8 GiB for piled-up ones to show.) Runs in a child process, whose
// peak memory is its own.
[[noreturn]] void send_zeros_through_the_worker() {
  const std::uint64_t size = 8ull << 30;
  const auto zeros = quarn_test::sparse_zeros(::testing::TempDir(), size);
  if (zeros.empty()) std::_Exit(2);
  auto ctx = make_ctx(true);
  auto conn = std::make_shared<quarn_test::Fake_Connection>();
  answer_once(*conn, {});
  Buffer buf(8);
  Compression_Frame frame(conn);
  BCDigest_File_Sender_Win sender(ctx, conn, zeros.parent_path().u16string(), &frame, &buf);
  sender.set_content_worker(true);
  const Gen_Info g = zeros_update(size);
  quarn_test::Read_Ahead_Probe probe;
  ctx->set_progress_callback(
      [&](const std::u16string&, std::uint64_t done, std::uint64_t, bool) { probe.progress(done); });
  const bool sent = sender.send(g, DELTA) && ctx->failure_items().empty();
  const bool within = probe.within(size, 12u << 20);
  std::error_code ec;
  std::filesystem::remove_all(zeros.parent_path(), ec);
  std::_Exit(sent && within ? 0 : 1);
}

TEST(BCDigest_File_Sender, ZerosThroughTheWorkerKeepMemoryFlatAndProgressComing) {
#if defined(QUARN_TEST_SANITIZER_HOLDS_MEMORY)
  GTEST_SKIP() << "the sanitizer holds memory of its own: the peak says nothing of what waits";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(send_zeros_through_the_worker(), ::testing::ExitedWithCode(0), "");
}

TEST(BCDigest_File_Sender, DigestBuilderStopsAtShortBlock) {
  Temp_Dir dir;
  const std::string data = pattern(2 * BS + 100);
  dir.write("f.bin", data);
  Digest_Builder<MD5_Digest> builder((dir.path / "f.bin").u16string());
  bool eof = false;
  std::vector<std::string> digests;
  ASSERT_TRUE(builder.build(BS, BS, 4000, eof, digests));
  EXPECT_TRUE(eof);
  EXPECT_EQ(digests, (std::vector<std::string>{md5(data.substr(BS, BS))}));
  ASSERT_TRUE(builder.build(0, BS, 1, eof, digests));
  EXPECT_FALSE(eof);
  EXPECT_EQ(digests, (std::vector<std::string>{md5(data.substr(0, BS))}));

  Digest_Builder<MD5_Digest> missing((dir.path / "none").u16string());
  ASSERT_TRUE(missing.build(0, BS, 10, eof, digests));
  EXPECT_TRUE(eof);
  EXPECT_TRUE(digests.empty());
}

}  // namespace
