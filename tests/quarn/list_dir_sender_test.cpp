/*
 * Plays the far side of a directory listing against List_Dir_Sender over a Pipe. The sender under
 * test works on the near end, while a scripted Peer reads the request, answers with a response and
 * then sends entry streams or something else. run joins the two and returns what send returned;
 * the entries and the reason come back through reference arguments.
 */
#include "libquarn/list_dir_sender.h"

#include <gtest/gtest.h>

#include "sender_peer.h"
#include "support/log_capture.h"

namespace {

using namespace libquarn;
using namespace sender_test;

std::shared_ptr<Context> make_ctx(char sep) {
  auto ctx = std::make_shared<Context>(Role::source);
  ctx->set_peer_separator(sep);
  return ctx;
}

// Builds the same entry for the same number, so a received entry can be checked by building it
// again. The digits are widened one by one to UTF-16, giving "e7" for 7.
Directory_Entry entry(int i) {
  Directory_Entry e;
  const std::string n = std::to_string(i);
  e.name = u"e" + std::u16string(n.begin(), n.end());
  e.type = FT_REGULAR_FILE;
  e.size = std::uint64_t(i);
  return e;
}

// More entries than one dir_entries stream holds arrive in the peer's order; the request path is
// in the peer's form.
TEST(List_Dir_Sender, CollectsEveryStream) {
  Pipe pipe;
  Buffer buf;
  List_Dir_Sender lister(make_ctx('/'), pipe.near, buf);
  std::vector<Directory_Entry> entries;
  // Starts at 99 so that the 0 expected at the end must have been written by send.
  std::uint32_t reason = 99;
  std::vector<std::string> trace;
  bool ok = run(
      pipe, [&] { return lister.send(u"docs\\2024", {u"tmp"}, true, false, reason, entries); },
      [&](Peer& p) {
        if (p.msg() != Message_Type::list_dir) Peer::fail("list_dir expected");
        auto req = p.parse<msg::List_Dir_Request>();
        p.trace.push_back(req.path + " rec=" + std::to_string(req.recursive) + " n=" +
                          std::to_string(req.patterns.size()));
        msg::List_Dir_Response resp(0);
        p.send(resp);
        // The numbering runs on across both streams, so entry 10000 is the first of the second
        // stream and shows that the two are joined without a gap.
        int next = 0;
        for (int count : {10000, 3}) {
          msg::Dir_Entries_Stream s;
          for (int i = 0; i < count; ++i) s.add_entry(entry(next++));
          p.send(s);
        }
        p.send_end();
      },
      trace);
  EXPECT_TRUE(ok);
  EXPECT_EQ(trace, (std::vector<std::string>{"docs/2024 rec=1 n=1"}));
  EXPECT_EQ(reason, 0u);
  ASSERT_EQ(entries.size(), 10003u);
  EXPECT_EQ(entries.front(), entry(0));
  EXPECT_EQ(entries[10000], entry(10000));
  EXPECT_EQ(entries.back(), entry(10002));
}

// A refusal is a completed dialogue: send returns true and the reason carries the peer's code. A
// stream of the wrong type after an accepting response makes send return false. Neither case
// leaves entries behind.
TEST(List_Dir_Sender, RefusedListingAndWrongStream) {
  for (bool refuse : {true, false}) {
    test_support::Log_Capture cap;
    Pipe pipe;
    Buffer buf;
    List_Dir_Sender lister(make_ctx('\\'), pipe.near, buf);
    std::vector<Directory_Entry> entries;
    std::uint32_t reason = 0;
    std::vector<std::string> trace;
    bool ok = run(
        pipe, [&] { return lister.send(u"", {}, false, false, reason, entries); },
        [&](Peer& p) {
          p.msg();
          msg::List_Dir_Response resp(refuse ? std::uint32_t(Failure_Code::path_not_found) : 0);
          p.send(resp);
          if (refuse) {
            p.send_end();
          } else {
            msg::Stream data(Stream_Type::data, 0, 0, 0, 0, Compression_Algorithm::none);
            p.send(data);
          }
        },
        trace);
    EXPECT_EQ(ok, refuse);
    EXPECT_TRUE(entries.empty());
    if (refuse) {
      EXPECT_EQ(reason, std::uint32_t(Failure_Code::path_not_found));
      EXPECT_TRUE(cap.contains("Failed to list_dir, reason: path_not_found"));
    } else {
      EXPECT_TRUE(cap.contains("Invalid stream type: data"));
    }
  }
}

}  // namespace
