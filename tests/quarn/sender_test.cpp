/*
 * Runs a Sender against a scripted Peer over an in-memory pipe and compares the dialogue with an
 * expected trace. A typical test prepares a Temp_Dir, a Context and the entries, then gives run()
 * two functions: the sender's call and the peer's script. The script has to read all that the
 * sender writes and send the answers it waits for, in the same order, or one side blocks until
 * run() breaks the pipe. Afterwards the tests look at the return value, the trace, and the
 * failures recorded in the Context or the captured log.
 */
#include "libquarn/sender.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "libquarn/generator.h"
#include "orvik/text.h"
#include "sender_peer.h"
#include "support/log_capture.h"

namespace {

using namespace libquarn;
using namespace sender_test;
using Trace = std::vector<std::string>;

// The context acts as the source side. The progress callback does nothing by default; the test for
// changing files installs its own. The separator is given apart from the system, so a test can
// combine a Linux peer with backslashes.
std::shared_ptr<Context> make_ctx(OS_Type peer_os = OS_Type::linux, char sep = '/') {
  auto ctx = std::make_shared<Context>(Role::source);
  ctx->set_peer_os(peer_os);
  ctx->set_peer_separator(sep);
  ctx->set_progress_callback([](const std::u16string&, std::uint64_t, std::uint64_t, bool) {});
  return ctx;
}

// Hands out a fixed list in order, then reports the end with false. This lets tests use sequences
// that a folder walk would not give, such as removes or an unknown kind.
class Vector_Generator : public IGenerator {
public:
  explicit Vector_Generator(std::vector<Gen_Info> v) : items_(std::move(v)) {}
  bool gen(Gen_Info& out) override {
    if (next_ >= items_.size()) return false;
    out = items_[next_++];
    return true;
  }

private:
  std::vector<Gen_Info> items_;
  std::size_t next_ = 0;
};

// The file must exist when this is called, since file_size throws otherwise. The size is taken at
// this moment, so a later change on disk makes the entry out of date, which the test for changing
// files relies on.
Gen_Info file_entry(const Temp_Dir& dir, const std::u16string& name, Gen_Type type = Gen_Type::create_file) {
  Gen_Info g;
  g.type = type;
  g.entry.name = name;
  g.entry.type = FT_REGULAR_FILE;
  g.entry.size = std::filesystem::file_size(dir.path / std::filesystem::path(name));
  g.entry.mtime = {1700000000, 5};
  return g;
}

// For kinds that carry plain paths and no file details. new_path matters to a rename and stays
// empty for the others.
Gen_Info path_entry(Gen_Type type, std::string path, std::string new_path = {}) {
  Gen_Info g;
  g.type = type;
  g.path = std::move(path);
  g.new_path = std::move(new_path);
  return g;
}

// A folder tree: each folder's files before its folders; directories carry only their end stream
// to a peer without named streams; separators become the peer's.
TEST(Sender, NewFolderTreeGoesInWalkOrder) {
  Temp_Dir dir;
  dir.write("d1/f.txt", "hello");
  std::filesystem::create_directories(dir.path / "d1" / "d2");
  Pipe pipe;
  auto ctx = make_ctx(OS_Type::linux, '\\');
  Sender sender(ctx, pipe.near, dir.root());
  auto g = std::make_shared<Generator>(dir.root(), true);
  Trace trace;
  std::string content;
  bool ok = run(
      pipe, [&] { return sender.send(g, 0, 0, false, true); },
      [&](Peer& p) {
        // The message kind is read and not assumed, so a wrong order shows up as a trace mismatch,
        // while any other kind of message ends the script at once.
        for (int i = 0; i < 3; ++i) {
          Message_Type t = p.msg();
          if (t == Message_Type::dir) {
            p.trace.push_back("dir " + p.parse<msg::Dir>().path);
          } else if (t == Message_Type::file) {
            auto f = p.parse<msg::File>();
            p.trace.push_back("file " + f.path + " size=" + std::to_string(f.size) +
                              " opts=" + std::to_string(f.sync_options));
          } else {
            Peer::fail("unexpected message " + msg_type_name(t));
          }
          // The item's streams have to be drained up to their end before the next message can be
          // read.
          p.item_streams(&content);
        }
      },
      trace);
  EXPECT_TRUE(ok);
  // The file f.txt comes before the folder d2 next to it, and the backslash appears in the paths
  // although the disk uses slashes.
  EXPECT_EQ(trace, (Trace{"dir d1", "end", "file d1\\f.txt size=5 opts=0", "data off=0 len=5 c=0 got=5", "end",
                          "dir d1\\d2", "end"}));
  EXPECT_EQ(content, "hello");
  EXPECT_TRUE(ctx->failure_items().empty());
}

// A whole file, plain and compressed; the peer's verdict is asked for and recorded.
TEST(Sender, WholeFilePlainAndZstd) {
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress);
    Temp_Dir dir;
    // 200000 bytes that hardly compress and 150000 that compress very well, 350000 together. The
    // stream header gives this uncompressed length in both passes.
    const std::string data = pattern(200000) + std::string(150000, 'a');
    dir.write("big.bin", data);
    Pipe pipe;
    auto ctx = make_ctx();
    if (compress) {
      ctx->set_compress(true);
      ctx->set_compression_algorithms({1});
    }
    Sender sender(ctx, pipe.near, dir.root());
    Trace trace;
    std::string content;
    bool ok = run(
        pipe, [&] { return sender.send_entry(file_entry(dir, u"big.bin"), 0, 0, true); },
        [&](Peer& p) {
          if (p.msg() != Message_Type::file) Peer::fail("file expected");
          auto f = p.parse<msg::File>();
          p.trace.push_back("file " + f.path + " rsr=" + std::to_string(f.recv_sync_result));
          p.item_streams(&content);
          // Sent after the end stream because the last argument of send_entry asked for a result,
          // which shows as rsr=1. Without an answer the sender would stay waiting.
          p.send_result(Failure_Code::write_failure, 5);
        },
        trace);
    // A failure reported by the peer is noted in the context, but the call still succeeds because
    // the dialogue itself held.
    EXPECT_TRUE(ok);
    const std::string c = compress ? "1" : "0";
    EXPECT_EQ(trace, (Trace{"file big.bin rsr=1", "data off=0 len=350000 c=" + c + " got=350000", "end"}));
    EXPECT_EQ(content, data);
    EXPECT_EQ(ctx->current_failure(), (Failure_Item{Role::target, "big.bin", Failure_Code::write_failure, 5}));
  }
}

// A file that cannot be opened: the File message, a skip stream, the end stream; the failure stays local.
TEST(Sender, MissingFileIsSkippedAndRecorded) {
  Temp_Dir dir;
  Pipe pipe;
  auto ctx = make_ctx();
  Sender sender(ctx, pipe.near, dir.root());
  // Filled in by hand because file_entry would throw on a file that does not exist.
  Gen_Info g;
  g.type = Gen_Type::create_file;
  g.entry.name = u"gone.txt";
  g.entry.type = FT_REGULAR_FILE;
  Trace trace;
  bool ok = run(
      pipe, [&] { return sender.send_entry(g, 0, 0, false); },
      [&](Peer& p) {
        // The message still comes first although the file is missing, so the peer can tie the skip
        // that follows to an item.
        p.msg();
        p.item_streams();
      },
      trace);
  // One missing file does not count as a broken run: the call succeeds and the failure list
  // carries the news.
  EXPECT_TRUE(ok);
  EXPECT_EQ(trace, (Trace{"skip", "end"}));
  ASSERT_EQ(ctx->failure_items().size(), 1u);
  EXPECT_EQ(ctx->failure_items()[0].code, Failure_Code::query_failure);
  EXPECT_EQ(ctx->failure_items()[0].role, Role::source);
}

// A file that shrinks or grows while it is sent is never passed off as complete: the peer gets a
// skip stream after the stream, the item is recorded as failed, and no compressed zeros are made up.
TEST(Sender, FileChangingSizeMidSendIsGivenUp) {
  struct Case {
    bool compress;
    bool grow;
    Trace expected;
    Failure_Code code;
  };
  // A plain stream has promised 300000 bytes in its header and must deliver that many to keep the
  // peer in step, even when the file got shorter. A compressed stream ends with its last frame, so
  // it can stop early, and here nothing is decoded. When the file grows, the announced 300000
  // bytes go out and the added ones do not. Shrinking is recorded as read_eof, growing as
  // read_failure.
  const std::vector<Case> cases = {
      {false, false, {"data off=0 len=300000 c=0 got=300000", "skip", "end"}, Failure_Code::read_eof},
      {true, false, {"data off=0 len=300000 c=1 got=0", "skip", "end"}, Failure_Code::read_eof},
      {false, true, {"data off=0 len=300000 c=0 got=300000", "skip", "end"}, Failure_Code::read_failure},
      {true, true, {"data off=0 len=300000 c=1 got=300000", "skip", "end"}, Failure_Code::read_failure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.compress) + std::to_string(c.grow));
    test_support::Log_Capture cap;
    Temp_Dir dir;
    const std::string data = pattern(300000, 7);
    dir.write("f.bin", data);
    Pipe pipe;
    auto ctx = make_ctx();
    if (c.compress) {
      ctx->set_compress(true);
      ctx->set_compression_algorithms({1});
    }
    bool changed = false;
    const auto file = dir.path / "f.bin";
    ctx->set_progress_callback([&](const std::u16string&, std::uint64_t done, std::uint64_t, bool) {
      // Acts once, at the first report with bytes done. By then the size has been taken and
      // sending has begun, so the change falls in the middle of the transfer.
      if (changed || done == 0) return;
      changed = true;
      if (c.grow) {
        std::ofstream(file, std::ios::binary | std::ios::app) << "more";
      } else {
        // Leaves 65536 of 300000 bytes, so 234464 announced bytes are no longer there to read.
        std::filesystem::resize_file(file, 65536);
      }
    });
    Sender sender(ctx, pipe.near, dir.root());
    Trace trace;
    std::string content;
    bool ok = run(
        pipe, [&] { return sender.send_entry(file_entry(dir, u"f.bin"), 0, 0, false); },
        [&](Peer& p) {
          p.msg();
          p.item_streams(&content);
        },
        trace);
    // Giving up on the file leaves the connection usable, so the call still reports success.
    EXPECT_TRUE(ok);
    EXPECT_EQ(trace, c.expected);
    ASSERT_EQ(ctx->failure_items().size(), 1u);
    EXPECT_EQ(ctx->failure_items()[0].code, c.code);
    EXPECT_TRUE(cap.contains_at(orvik::log::Severity::warning, "size change"));
  }
}

// An excluded folder (and what lies under it) is not sent; a remove of the same path still goes.
TEST(Sender, ExcludedFolderIsSkippedButRemoveGoes) {
  Temp_Dir dir;
  std::filesystem::create_directories(dir.path / "keep");
  std::filesystem::create_directories(dir.path / "skip" / "inner");
  Pipe pipe;
  auto ctx = make_ctx();
  auto matcher = std::make_shared<Literal_Matcher>(true, u'/');
  // Just the folder is listed; skip/inner has to be left out because it lies below it.
  matcher->add(u"skip");
  Sender sender(ctx, pipe.near, dir.root(), matcher);
  std::vector<Gen_Info> items(3);
  items[0].type = items[1].type = items[2].type = Gen_Type::create_dir;
  items[0].entry.name = u"skip";
  items[1].entry.name = u"skip/inner";
  items[2].entry.name = u"keep";
  for (auto& i : items) i.entry.type = FT_DIRECTORY;
  // Has the same path as the excluded folder, so the matcher must be applied to creation and not
  // to removal.
  items.push_back(path_entry(Gen_Type::remove, "skip"));
  Trace trace;
  bool ok = run(
      pipe, [&] { return sender.send(std::make_shared<Vector_Generator>(items), 0, 0, false, false); },
      [&](Peer& p) {
        // The first message read has to be the one for keep. Had either excluded folder been sent,
        // its path would stand in the trace instead.
        if (p.msg() != Message_Type::dir) Peer::fail("dir expected");
        p.trace.push_back("dir " + p.parse<msg::Dir>().path);
        p.item_streams();
        if (p.msg() != Message_Type::remove) Peer::fail("remove expected");
        p.trace.push_back("remove " + p.parse<msg::Remove>().path);
      },
      trace);
  EXPECT_TRUE(ok);
  EXPECT_EQ(trace, (Trace{"dir keep", "end", "remove skip"}));
}

// Rename and remove: paths go in the peer's form; a reported failure is recorded under the path as
// given and the dialogue goes on.
TEST(Sender, RenameAndRemoveAdaptPathsAndRecordPeerFailures) {
  Pipe pipe;
  auto ctx = make_ctx(OS_Type::windows, '\\');
  Sender sender(ctx, pipe.near, u"/tmp");
  Trace trace;
  bool ok = run(
      pipe,
      [&] {
        // Chained with &&, so the removes go out only if the rename returns true in spite of the
        // failure the peer reports for it.
        return sender.send_entry(path_entry(Gen_Type::rename, "a/b/c.txt", "a/d.txt"), 0, 0, true) &&
               sender.send_entry(path_entry(Gen_Type::remove, "x/y"), 0, 0, true) &&
               sender.send_remove("z", false);
      },
      [&](Peer& p) {
        if (p.msg() != Message_Type::rename) Peer::fail("rename expected");
        auto r = p.parse<msg::Rename>();
        p.trace.push_back("rename " + r.from + " " + r.to + " rec=" + std::to_string(r.recursive) +
                          " rsr=" + std::to_string(r.recv_sync_result));
        p.send_result(Failure_Code::rename_failure, 13);
        if (p.msg() != Message_Type::remove) Peer::fail("remove expected");
        auto m = p.parse<msg::Remove>();
        p.trace.push_back("remove " + m.path + " rsr=" + std::to_string(m.recv_sync_result));
        // A result of no_failure adds nothing to the list, which is why one item is expected
        // below.
        p.send_result(Failure_Code::no_failure, 0);
        if (p.msg() != Message_Type::remove) Peer::fail("remove expected");
        p.trace.push_back("remove " + p.parse<msg::Remove>().path);
      },
      trace);
  EXPECT_TRUE(ok);
  EXPECT_EQ(trace, (Trace{"rename a\\b\\c.txt a\\d.txt rec=0 rsr=1", "remove x\\y rsr=1", "remove z"}));
  ASSERT_EQ(ctx->failure_items().size(), 1u);
  // The path is the local form with slashes, not the a\b\c.txt that was sent.
  EXPECT_EQ(ctx->failure_items()[0], (Failure_Item{Role::target, "a/b/c.txt", Failure_Code::rename_failure, 13}));
}

// A recursive rename: keep-alive streams are passed over; a failure the peer reports is told apart
// from a dialogue that broke.
TEST(Sender, RecursiveRenameOutcomes) {
  struct Case {
    std::vector<msg::Stream_Header> answer;  // type only
    bool with_failure;
    Send_Outcome expected;
  };
  auto none = msg::Stream_Header{};
  none.type = Stream_Type::none;
  auto data = msg::Stream_Header{};
  data.type = Stream_Type::data;
  // Two keep-alives and an end give done. A keep-alive, a failure result and an end give skipped.
  // A data stream has no place in this answer and gives broken.
  const std::vector<Case> cases = {
      {{none, none}, false, Send_Outcome::done},
      {{none}, true, Send_Outcome::skipped},
      {{data}, false, Send_Outcome::broken},
  };
  for (const auto& c : cases) {
    Pipe pipe;
    auto ctx = make_ctx();
    Sender sender(ctx, pipe.near, u"/tmp");
    Trace trace;
    Send_Outcome outcome{};
    run(
        pipe,
        [&] {
          outcome = sender.send_rename_ex("old", "new", true, false);
          // The outcome is kept in a variable because run() passes on just a bool. It is read
          // after run() has returned, when the sender's thread is finished.
          return true;
        },
        [&](Peer& p) {
          if (p.msg() != Message_Type::rename) Peer::fail("rename expected");
          if (!p.parse<msg::Rename>().recursive) Peer::fail("recursive expected");
          for (auto& h : c.answer) {
            msg::Stream s(h.type, 0, 0, 0, 0, Compression_Algorithm::none);
            p.send(s);
          }
          if (c.with_failure) p.send_result(Failure_Code::rename_failure, 2);
          // In the broken case the sender gives up at the data stream, so there is no end stream
          // for it to read.
          if (c.expected != Send_Outcome::broken) p.send_end();
        },
        trace);
    EXPECT_EQ(outcome, c.expected);
    // A broken dialogue adds no failure item; the outcome alone tells of it.
    EXPECT_EQ(ctx->failure_items().size(), c.with_failure ? 1u : 0u);
  }
}

TEST(Sender, PingWantsPong) {
  // The second pass answers with a valid message of the wrong type, which must fail the ping and
  // be named in the log.
  for (Message_Type answer : {Message_Type::pong, Message_Type::end}) {
    test_support::Log_Capture cap;
    Pipe pipe;
    Sender sender(make_ctx(), pipe.near, u"/tmp");
    Trace trace;
    bool ok = run(
        pipe, [&] { return sender.send_entry(path_entry(Gen_Type::ping, ""), 0, 0, false); },
        [&](Peer& p) {
          if (p.msg() != Message_Type::ping) Peer::fail("ping expected");
          msg::Message m(answer);
          p.send(m);
        },
        trace);
    EXPECT_EQ(ok, answer == Message_Type::pong);
    if (answer != Message_Type::pong) {
      EXPECT_TRUE(cap.contains("Receive invalid message: end"));
    }
  }
}

// Client: sends the message, reads the peer's items. Server: sends the message and its items first.
TEST(Sender, FailureListExchange) {
  const Failure_Item theirs{Role::target, "t.txt", Failure_Code::write_failure, 28};
  const Failure_Item mine{Role::source, "s.txt", Failure_Code::read_failure, 5};
  for (bool is_client : {true, false}) {
    Pipe pipe;
    auto ctx = make_ctx();
    // Present in both roles, so the client pass can show that received items are added to the list
    // and do not replace it.
    ctx->add_failure("s.txt", Failure_Code::read_failure, 5);
    Sender sender(ctx, pipe.near, u"/tmp");
    Trace trace;
    std::vector<Failure_Item> got;
    bool ok = run(
        pipe, [&] { return sender.exchange_failure_list(is_client); },
        [&](Peer& p) {
          if (p.msg() != Message_Type::failure_list) Peer::fail("failure_list expected");
          // As server, the sender writes its items right behind its message, so they have to be
          // read before the answer is sent.
          if (!is_client) {
            // A separate context collects the items, so they can be compared with what the sender
            // held. Each item keeps its own role, source here, although this context is a target.
            auto peer_ctx = std::make_shared<Context>(Role::target);
            if (!recv_failure(*p.conn_, peer_ctx, p.buf)) Peer::fail("recv_failure");
            got = peer_ctx->failure_items();
          }
          msg::Message m(Message_Type::failure_list);
          p.send(m);
          // As client, the sender reads the peer's items after the peer's message, so they must
          // follow it in this order.
          if (is_client) {
            Buffer b;
            if (!send_failure(*p.conn_, {theirs}, b)) Peer::fail("send_failure");
          }
        },
        trace);
    EXPECT_TRUE(ok);
    if (is_client) {
      // Received items come after the ones already recorded.
      EXPECT_EQ(ctx->failure_items(), (std::vector<Failure_Item>{mine, theirs}));
    } else {
      EXPECT_EQ(got, (std::vector<Failure_Item>{mine}));
    }
  }
}

TEST(Sender, EndAndEndPull) {
  Pipe pipe;
  Sender sender(make_ctx(), pipe.near, u"/tmp");
  Trace trace;
  bool ok = run(
      pipe, [&] { return sender.end_pull() && sender.end(); },
      [&](Peer& p) {
        // end_pull gets no answer. The call to end() sends a message and then an end stream, so
        // the last two entries of the trace look alike but are a message type and a stream type.
        // The message sent back completes end().
        p.trace.push_back(msg_type_name(p.msg()));
        p.trace.push_back(msg_type_name(p.msg()));
        p.trace.push_back(stream_type_name(p.stream().type));
        msg::Message m(Message_Type::end);
        p.send(m);
      },
      trace);
  EXPECT_TRUE(ok);
  EXPECT_EQ(trace, (Trace{"end_pull", "end", "end"}));
}

// With immediate results, a fatal failure from the peer (disk full on Windows) stops the run; an
// ordinary one is logged and the next entry follows. An unknown kind is skipped.
TEST(Sender, ReportFailuresStopsOnFatal) {
  test_support::Log_Capture cap;
  Pipe pipe;
  auto ctx = make_ctx(OS_Type::windows, '\\');
  Sender sender(ctx, pipe.near, u"/tmp");
  // The unknown kind stands between a and b to show that it sends nothing and does not stop the
  // loop. The entry c is there to prove the stop: the run ends before reaching it.
  std::vector<Gen_Info> items{path_entry(Gen_Type::remove, "a"), path_entry(static_cast<Gen_Type>(9), ""),
                              path_entry(Gen_Type::remove, "b"), path_entry(Gen_Type::remove, "c")};
  Trace trace;
  bool ok = run(
      pipe, [&] { return sender.send(std::make_shared<Vector_Generator>(items), 0, 0, true, false); },
      [&](Peer& p) {
        // The first result is an ordinary failure and the sender goes on to b. The second one is
        // fatal, so the script reads no third message.
        for (auto [code, native] : {std::pair{Failure_Code::remove_failure, 5}, {Failure_Code::write_failure, 112}}) {
          if (p.msg() != Message_Type::remove) Peer::fail("remove expected");
          p.trace.push_back(p.parse<msg::Remove>().path);
          p.send_result(code, native);
        }
      },
      trace);
  EXPECT_FALSE(ok);
  EXPECT_EQ(trace, (Trace{"a", "b"}));
  EXPECT_TRUE(cap.contains("Invalid type: (unknown|9)"));
  EXPECT_TRUE(cap.contains("Role: target, path: \"a\", reason: remove_failure, native_code: 5"));
}

// A local symbolic link travels as a reparse point to a Windows peer and not at all to others.
TEST(Sender, SymlinkGoesAsReparsePointToWindowsOnly) {
  Temp_Dir dir;
  // The target does not exist, so this works only if the link itself is read and not followed.
  std::filesystem::create_symlink("target/x", dir.path / "ln");
  Gen_Info g;
  g.type = Gen_Type::symbolic_link;
  g.entry.name = u"ln";
  g.entry.type = FT_SYMLINK;
  g.entry.attributes = 0x400;
  for (OS_Type os : {OS_Type::linux, OS_Type::windows}) {
    Pipe pipe;
    Sender sender(make_ctx(os, os == OS_Type::windows ? '\\' : '/'), pipe.near, dir.root());
    Trace trace;
    bool ok = run(
        pipe, [&] { return sender.send_entry(g, 0, 0, false) && sender.send_ping(); },
        [&](Peer& p) {
          Message_Type t = p.msg();
          if (t == Message_Type::reparse_file) {
            auto r = p.parse<msg::Reparse_File>();
            p.trace.push_back("reparse " + r.path + " -> " + r.data);
            p.item_streams();
            t = p.msg();
          }
          if (t != Message_Type::ping) Peer::fail("ping expected");
          msg::Message pong(Message_Type::pong);
          p.send(pong);
        },
        trace);
    // Leaving the link out for a Linux peer still counts as success.
    EXPECT_TRUE(ok);
    if (os == OS_Type::windows) {
      ASSERT_EQ(trace.size(), 3u);
      EXPECT_EQ(trace[0], "reparse ln -> target/x");
      // rfind with position 0 tests for a prefix, so the length of the reparse data is left open.
      EXPECT_EQ(trace[1].rfind("reparse_datas off=0", 0), 0u) << trace[1];
      EXPECT_EQ(trace[2], "end");
    } else {
      EXPECT_TRUE(trace.empty());
    }
  }
}

}  // namespace

namespace {

// To a Windows peer a whole file goes as its backup streams, a data-only call as one data stream.
TEST(Sender, WholeFileToWindowsGoesAsBackupStreams) {
  Temp_Dir dir;
  dir.write("w.txt", "windows content");
  for (bool data_only : {false, true}) {
    Pipe pipe;
    auto ctx = make_ctx(OS_Type::windows, '\\');
    Sender sender(ctx, pipe.near, dir.root());
    Trace trace;
    std::string content;
    // The flag makes the second pass a data-only call; the first one lets the file go as backup
    // streams.
    const std::uint32_t options = data_only ? to_u32(Sync_Options::sync_data_only) : 0;
    bool ok = run(
        pipe, [&] { return sender.send_entry(file_entry(dir, u"w.txt"), options, 0, false); },
        [&](Peer& p) {
          p.msg();
          p.item_streams(&content);
        },
        trace);
    EXPECT_TRUE(ok);
    // Both passes give the same trace because this file yields a single data stream, with the 15
    // bytes of its text.
    EXPECT_EQ(trace, (Trace{"data off=0 len=15 c=0 got=15", "end"}));
    EXPECT_EQ(content, "windows content");
  }
}

}  // namespace
