#include "libquarn/bcdigest_file_sender.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "libquarn/sender.h"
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
    const auto file = dir.path / "f.bin";
    bool changed = false;
    ctx->set_progress_callback([&](const std::u16string&, std::uint64_t done, std::uint64_t, bool) {
      if (changed || done == 0) return;
      changed = true;
      if (grow) {
        std::ofstream(file, std::ios::binary | std::ios::app) << "more";
      } else {
        std::filesystem::resize_file(file, BS + 3);
      }
    });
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
    EXPECT_TRUE(cap.contains("size change"));
  }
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
