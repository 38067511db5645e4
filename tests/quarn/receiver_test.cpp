// The receiving half against a scripted peer over the in-memory pipe.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <vector>

#include "libquarn/backup_stream.h"
#include "libquarn/bcdigest_file_handler.h"
#include "libquarn/list_dir_sender.h"
#include "libquarn/local_receiver.h"
#include "libquarn/message.h"
#include "libquarn/receiver.h"
#include "libquarn/recursive_rename.h"
#include "libquarn/sender.h"
#include "libquarn/stream.h"
#include "libquarn/temporary_name.h"
#include "md5_of.h"
#include "receiver_fixture.h"
#include "support/moved_ancestor.h"

namespace receiver_test {
namespace {

using namespace libquarn;

class Script {
public:
  explicit Script(Connection_Ptr c) : c_(std::move(c)) {}

  bool message(msg::Base_Message& m) { return send_msg(*c_, m, buf_); }
  // A whole stream; a named one's body begins with its UTF-16 name of name_size bytes.
  bool stream(Stream_Type t, const std::string& body, std::uint32_t name_size = 0) {
    msg::Stream s(t, 0, name_size, 0, body.size(), Compression_Algorithm::none);
    if (!send_stream(*c_, s, buf_)) return false;
    return body.empty() || c_->send_n(body.data(), static_cast<int>(body.size())) == static_cast<int>(body.size());
  }
  bool end_stream() { return send_end_stream(*c_, buf_); }

  bool dir(const std::string& path) {
    msg::Dir d;
    d.path = path;
    return message(d) && end_stream();
  }
  bool file(const std::string& path, const std::string& content, bool answer, File_Time mtime = {1600000000, 5}) {
    msg::File f;
    f.path = path;
    f.size = content.size();
    f.mtime = mtime;
    f.atime = mtime;
    f.recv_sync_result = answer;
    return message(f) && stream(Stream_Type::data, content) && end_stream();
  }
  bool link(const std::string& path, const std::string& target, bool answer = false) {
    msg::Reparse_File r(path, target, 0, 0x400, {}, {}, {}, answer);
    const std::string data = make_symlink_reparse_data(target);
    return message(r) && stream(Stream_Type::reparse_datas, data) && end_stream();
  }
  // A reparse point with these attributes and reparse data, and for a file its main data.
  bool reparse(const std::string& path, std::uint64_t attributes, const std::string& data, const std::string& content,
               bool answer) {
    msg::Reparse_File r(path, {}, 0, attributes, {}, {}, {}, answer);
    return message(r) && stream(Stream_Type::reparse_datas, data) &&
           (content.empty() || stream(Stream_Type::data, content)) && end_stream();
  }
  bool remove(const std::string& path, bool answer) {
    msg::Remove m;
    m.path = path;
    m.recv_sync_result = answer;
    return message(m);
  }
  bool rename(const std::string& from, const std::string& to, bool recursive, bool answer) {
    msg::Rename m;
    m.from = from;
    m.to = to;
    m.recursive = recursive;
    m.recv_sync_result = answer;
    return message(m);
  }
  // The next stream, parsed as a Sync_Result (its native code in *native when asked).
  Failure_Code result(std::uint64_t* native = nullptr) {
    msg::Stream_Header hdr;
    if (!recv_stream(*c_, hdr, buf_)) return Failure_Code::unknown_failure;
    msg::Sync_Result_Stream sr;
    if (!sr.parse(buf_)) return Failure_Code::unknown_failure;
    if (native) *native = sr.native_code();
    return sr.failure_code();
  }
  // The File message of a block-digest delta.
  static msg::File delta_file(const std::string& path, std::uint64_t size, bool answer) {
    msg::File f;
    f.path = path;
    f.size = size;
    f.mtime = f.atime = File_Time{1600000000, 5};
    f.sync_options = to_u32(Sync_Options::bcdigest);
    f.recv_sync_result = answer;
    return f;
  }
  // A block-digest delta that keeps `offset` bytes and sends `tail` after them (one exchange from 0
  // whose answer is read and not used, then the final request).
  bool delta(const std::string& path, std::uint64_t size, std::uint64_t offset, const std::string& tail,
             bool answer) {
    return begin_delta(path, size, answer) && send_tail(offset, tail, tail.size()) && end_data(tail, tail.size());
  }
  // The first exchange of such a delta: its answer has been read once this returns.
  bool begin_delta(const std::string& path, std::uint64_t size, bool answer) {
    msg::File f = delta_file(path, size, answer);
    msg::Start_Digest_Stream start;
    msg::Data_Digest_Stream request(65536, 0, 0, 4000, 0, 16, 0, {});
    msg::Stream_Header hdr;
    return message(f) && send_stream(*c_, start, buf_) && send_stream(*c_, request, buf_) &&
           recv_stream(*c_, hdr, buf_);
  }
  // Then its final request, the data stream's head and the first `sent` bytes of the tail.
  bool send_tail(std::uint64_t offset, const std::string& tail, std::size_t sent) {
    msg::Data_Digest_Stream final_request(65536, 0, 1, 0, 0, 16, offset, {});
    return send_stream(*c_, final_request, buf_) && begin_data(tail, sent);
  }
  // A whole file of which only the first `sent` bytes go out (end_data sends the rest).
  bool begin_file(const std::string& path, const std::string& content, std::size_t sent, File_Time mtime) {
    msg::File f;
    f.path = path;
    f.size = content.size();
    f.mtime = f.atime = mtime;
    f.recv_sync_result = true;
    return message(f) && begin_data(content, sent);
  }
  bool begin_data(const std::string& content, std::size_t sent) {
    return begin_stream(Stream_Type::data, content, sent);
  }
  bool end_data(const std::string& content, std::size_t sent) { return rest(content, sent) && end_stream(); }
  // The head of a stream of type t that holds content, and its first `sent` bytes (rest sends the others).
  bool begin_stream(Stream_Type t, const std::string& content, std::size_t sent) {
    msg::Stream s(t, 0, 0, 0, content.size(), Compression_Algorithm::none);
    return send_stream(*c_, s, buf_) && c_->send_n(content.data(), static_cast<int>(sent)) == static_cast<int>(sent);
  }
  bool rest(const std::string& content, std::size_t sent) {
    const int n = static_cast<int>(content.size() - sent);
    return n == 0 || c_->send_n(content.data() + sent, n) == n;
  }
  // A delta file whose main data comes without a digest start, then `last` (the end or a skip stream).
  bool data_in_delta(const std::string& path, std::uint64_t size, const std::string& data, bool answer,
                     Stream_Type last = Stream_Type::end) {
    msg::File f = delta_file(path, size, answer);
    return message(f) && stream(Stream_Type::data, data) && (last == Stream_Type::end ? end_stream() : stream(last, ""));
  }
  // The answer to a recursive rename: keep-alive none streams, the Sync_Result, the end stream.
  Failure_Code recursive_result() {
    Stream_Type t;
    while ((t = next_stream_type()) == Stream_Type::none) {
    }
    msg::Sync_Result_Stream sr;
    if (t != Stream_Type::sync_result || !sr.parse(buf_) || next_stream_type() != Stream_Type::end)
      return Failure_Code::unknown_failure;
    return sr.failure_code();
  }
  Stream_Type next_stream_type() {
    msg::Stream_Header hdr;
    if (!recv_stream(*c_, hdr, buf_)) return Stream_Type::none;
    return hdr.type;
  }
  // Failure-list exchange as client, then the end dialogue.
  bool finish(std::vector<Failure_Item>& items) {
    msg::Message fl(Message_Type::failure_list);
    msg::Header hdr;
    if (!message(fl) || !recv_msg(*c_, hdr, buf_) || hdr.type != Message_Type::failure_list) return false;
    auto ctx = std::make_shared<Context>(Role::source);
    if (!recv_failure(*c_, ctx, buf_)) return false;
    items = ctx->failure_items();
    msg::Message end(Message_Type::end);
    if (!message(end) || !end_stream() || !recv_msg(*c_, hdr, buf_)) return false;
    return hdr.type == Message_Type::end;
  }
  Buffer& buf() { return buf_; }

private:
  Connection_Ptr c_;
  Buffer buf_{8};
};

class Receiver_Test : public Two_Folders {
protected:
  // One session in which the peer sends one request (`send`) and reads its answer (`answer`), then
  // ends; that answer.
  Failure_Code in_a_session(const std::function<bool(Script&)>& send, const std::function<Failure_Code(Script&)>& answer) {
    Pipe pipe;
    Local_Receiver receiver(wroot(), pipe.local);
    EXPECT_TRUE(receiver.start());
    Script peer(pipe.peer);
    EXPECT_TRUE(send(peer));
    const Failure_Code code = answer(peer);
    std::vector<Failure_Item> items;
    EXPECT_TRUE(peer.finish(items));
    EXPECT_TRUE(receiver.result().get());
    return code;
  }
  // A recursive rename in a session of its own; its answer.
  Failure_Code rename_in_a_session(const std::string& from, const std::string& to) {
    return in_a_session([&](Script& peer) { return peer.rename(from, to, true, false); },
                        [](Script& peer) { return peer.recursive_result(); });
  }
  // A reparse point (Script::reparse) in a session of its own; its answer.
  Failure_Code reparse_in_a_session(const std::string& path, std::uint64_t attributes, const std::string& data,
                                    const std::string& content) {
    return in_a_session([&](Script& peer) { return peer.reparse(path, attributes, data, content, true); },
                        [](Script& peer) { return peer.result(); });
  }
  // An item a pull asks for.
  struct Asked {
    std::string name;  // in the peer's form
    std::int32_t type;
    std::uint64_t size;
  };
  // A pull in a session of its own: a receiver serves the root (through what `serve_through` makes
  // of its connection, when given), and another, in the peer's place, asks it for `asked` and writes
  // what comes into `client`; both with the settings `settings` gives for their roles. The serving
  // side's failure items (its answer to the failure-list exchange) go to `served`, the pulling
  // side's to `pulled`.
  void pull_in_a_session(const std::function<std::shared_ptr<Context>(Role)>& settings, const std::vector<Asked>& asked,
                         const std::string& client, std::vector<Failure_Item>& served, std::vector<Failure_Item>& pulled,
                         const std::function<Connection_Ptr(Connection_Ptr)>& serve_through = {}) {
    Pipe pipe;
    Receiver server(settings(Role::target), serve_through ? serve_through(pipe.local) : pipe.local, wroot());
    auto serving = std::async(std::launch::async, [&] { return server.process(false); });
    struct Hang_Up {
      Connection& c;
      ~Hang_Up() { c.disconnect(); }  // a step that fails here never leaves the serving side waiting
    } hang_up{*pipe.peer};
    Script peer(pipe.peer);
    msg::Message pull(Message_Type::pull_entries);
    ASSERT_TRUE(peer.message(pull));
    msg::Dir_Entries_Stream stream;
    std::vector<Receiver::Asked_Entry> names;
    for (const auto& a : asked) {
      Directory_Entry e;
      e.name = orvik::utf8_to_utf16(a.name);
      e.type = a.type;
      e.size = a.size;
      stream.add_entry(e);
      names.push_back({a.name, ft_to_gt(a.type)});
    }
    ASSERT_TRUE(send_stream(*pipe.peer, stream, peer.buf()));
    ASSERT_TRUE(peer.end_stream());
    stdfs::create_directories(client);
    auto puller_ctx = settings(Role::source);
    Receiver puller(puller_ctx, pipe.peer, orvik::utf8_to_utf16(client));
    puller.set_pull_entries(names);
    EXPECT_TRUE(puller.process(true));
    ASSERT_TRUE(peer.finish(served));
    EXPECT_TRUE(serving.get());
    pulled = puller_ctx->failure_items();
  }
  // Names in the root, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : stdfs::directory_iterator(root())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::int64_t mtime_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
  }
};

// The file-access test settings for one test; the defaults come back at its end.
struct Scoped_File_Settings {
  explicit Scoped_File_Settings(file_access::Test_Settings s) { file_access::set_test_settings_for_testing(std::move(s)); }
  ~Scoped_File_Settings() { file_access::set_test_settings_for_testing({}); }
};

// An event that one thread waits for and another sets, once.
struct Gate {
  std::promise<void> promise;
  std::shared_future<void> opened = promise.get_future().share();
  std::mutex mutex;
  void open() {
    std::lock_guard<std::mutex> lock(mutex);
    if (opened.wait_for(std::chrono::seconds(0)) != std::future_status::ready) promise.set_value();
  }
};

// The pipes of sessions that run side by side hold this much, so that a peer whose send of more
// returns knows that its receiver has taken the message and begun on the data.
constexpr int PIPE_SIZE = 64 * 1024;

TEST_F(Receiver_Test, HostilePeerChangesNothingOutsideTheRootAndKeepsTheRoot) {
  write(outside() + "/x", "outside");
  write(root() + "/keep.txt", "keep");
  Pipe pipe;
  Local_Receiver receiver(wroot(), pipe.local);
  ASSERT_TRUE(receiver.start());
  Script peer(pipe.peer);

  // Folders and files by "..", by absolute path and through a link the peer planted itself.
  ASSERT_TRUE(peer.dir("../escape"));
  ASSERT_TRUE(peer.dir(outside() + "/abs"));
  for (const std::string& path : {std::string("../outside/evil.txt"), outside() + "/evil.txt", std::string("a/../../evil.txt"),
                                 std::string("C:\\evil.txt")}) {
    ASSERT_TRUE(peer.file(path, "evil", true)) << path;
    EXPECT_EQ(peer.result(), Failure_Code::open_failure) << path;
  }
  ASSERT_TRUE(peer.link("lnk", outside()));
  ASSERT_TRUE(peer.file("lnk/through.txt", "evil", true));
  EXPECT_EQ(peer.result(), Failure_Code::open_failure);
  ASSERT_TRUE(peer.dir("lnk/sub"));
  ASSERT_TRUE(peer.remove("lnk/x", true));
  EXPECT_EQ(peer.result(), Failure_Code::remove_failure);
  ASSERT_TRUE(peer.rename("lnk/x", "stolen", false, true));
  EXPECT_EQ(peer.result(), Failure_Code::rename_failure);
  ASSERT_TRUE(peer.rename("keep.txt", "../outside/keep.txt", false, true));
  EXPECT_EQ(peer.result(), Failure_Code::rename_failure);

  // The root itself is never removed.
  for (const char* path : {"", ".", "./", "lnk/.."}) {
    ASSERT_TRUE(peer.remove(path, true));
    EXPECT_EQ(peer.result(), Failure_Code::remove_failure) << path;
  }

  // A digest request beyond the bounds is refused with a skip stream; the session goes on.
  msg::File big;
  big.path = "keep.txt";
  big.sync_options = to_u32(Sync_Options::bcdigest);
  big.recv_sync_result = true;
  ASSERT_TRUE(peer.message(big));
  msg::Start_Digest_Stream start;
  ASSERT_TRUE(send_stream(*pipe.peer, start, peer.buf()));
  msg::Data_Digest_Stream request(65536, 0, 0, 60000, 0, 16, 0, {});
  ASSERT_TRUE(send_stream(*pipe.peer, request, peer.buf()));
  EXPECT_EQ(peer.next_stream_type(), Stream_Type::skip);
  ASSERT_TRUE(peer.end_stream());
  EXPECT_EQ(peer.result(), Failure_Code::read_failure);

  // An ordinary file still arrives.
  ASSERT_TRUE(peer.file("ok/fine.txt", "fine", true));
  EXPECT_EQ(peer.result(), Failure_Code::no_failure);

  std::vector<Failure_Item> items;
  ASSERT_TRUE(peer.finish(items));
  EXPECT_TRUE(receiver.result().get());
  // Answered items fail through their answers; the three folders travel in the list.
  EXPECT_EQ(items.size(), 3u);

  EXPECT_FALSE(stdfs::exists(base_ + "/escape"));
  EXPECT_FALSE(stdfs::exists(base_ + "/evil.txt"));
  std::vector<std::string> outside_names;
  for (auto& e : stdfs::directory_iterator(outside())) outside_names.push_back(e.path().filename().string());
  EXPECT_EQ(outside_names, std::vector<std::string>{"x"});
  EXPECT_EQ(read(outside() + "/x"), "outside");
  EXPECT_TRUE(stdfs::is_directory(root()));
  EXPECT_EQ(read(root() + "/keep.txt"), "keep");
  EXPECT_TRUE(stdfs::is_symlink(root() + "/lnk"));
  EXPECT_EQ(read(root() + "/ok/fine.txt"), "fine");
}

// A file that does not fit fails alone with the full disk's code, whole or as a delta, answered at
// once or listed at the end: nothing of it stays, and the files after it are written. A receiver set
// to end the session at a full disk (a local copy's) ends it once it has answered. The root is a small
// file system of its own, in a child with a mount namespace of its own.
TEST_F(Receiver_Test, AFileThatDoesNotFitFailsAloneUnlessTheSessionEndsAtAFullDisk) {
  const auto run = [&] {
    if (::mount("tmpfs", root().c_str(), "tmpfs", 0, "size=256k") != 0) return 77;
    const std::string big(512 * 1024, 'x');
    for (const bool ends : {false, true}) {
      SCOPED_TRACE(ends ? "the session ends at a full disk" : "each file judged alone");
      for (auto& e : stdfs::directory_iterator(root())) stdfs::remove_all(e.path());
      auto ctx = std::make_shared<Context>(Role::target);
      ctx->set_full_disk_ends_session(ends);
      Pipe pipe;
      Receiver receiver(ctx, pipe.local, wroot());
      auto received = std::async(std::launch::async, [&] { return receiver.process(false); });
      struct Hang_Up {
        Connection& c;
        ~Hang_Up() { c.disconnect(); }  // a step that fails here never leaves the receiver waiting
      } hang_up{*pipe.peer};
      Script peer(pipe.peer);
      EXPECT_TRUE(peer.file("a.txt", "a", false));
      EXPECT_TRUE(peer.file("whole.bin", big, true));
      std::uint64_t native = 0;
      EXPECT_EQ(peer.result(&native), Failure_Code::write_failure);
      EXPECT_EQ(native, std::uint64_t(ENOSPC));
      if (ends) {
        // It ends by itself, without a word more from the peer.
        EXPECT_EQ(received.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        pipe.peer->disconnect();
        EXPECT_FALSE(received.get());
        EXPECT_EQ(names(), std::vector<std::string>{"a.txt"});
        continue;
      }
      EXPECT_TRUE(peer.data_in_delta("delta.bin", big.size(), big, false));
      EXPECT_TRUE(peer.file("b.txt", "b2", true));
      EXPECT_EQ(peer.result(), Failure_Code::no_failure);
      std::vector<Failure_Item> items;
      EXPECT_TRUE(peer.finish(items));
      EXPECT_TRUE(received.get());
      EXPECT_EQ(items, (std::vector<Failure_Item>{{Role::target, "delta.bin", Failure_Code::write_failure, ENOSPC}}));
      EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "b.txt"}));
      EXPECT_EQ(read(root() + "/b.txt"), "b2");
    }
    return 0;
  };
  EXPECT_PASSES_IN_OWN_MOUNT_NAMESPACE(run, "no mount namespace of its own with a small file system to fill");
}

TEST_F(Receiver_Test, SessionBrokenMidFileLeavesTheOldCopy) {
  write(root() + "/keep.txt", "old content");
  Pipe pipe;
  Local_Receiver receiver(wroot(), pipe.local);
  ASSERT_TRUE(receiver.start());
  Script peer(pipe.peer);
  msg::File f;
  f.path = "keep.txt";
  f.size = 1000;
  ASSERT_TRUE(peer.message(f));
  msg::Stream data(Stream_Type::data, 0, 0, 0, 1000, Compression_Algorithm::none);
  ASSERT_TRUE(send_stream(*pipe.peer, data, peer.buf()));
  ASSERT_EQ(pipe.peer->send_n("new conten", 10), 10);
  pipe.peer->disconnect();
  EXPECT_FALSE(receiver.result().get());
  EXPECT_EQ(read(root() + "/keep.txt"), "old content");
  std::vector<std::string> names;
  for (auto& e : stdfs::directory_iterator(root())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"keep.txt"});
}

TEST_F(Receiver_Test, FileGivenUpBySenderKeepsOldCopyAndCompleteFileGetsItsTime) {
  write(root() + "/keep.txt", "old content");
  Pipe pipe;
  Local_Receiver receiver(wroot(), pipe.local);
  ASSERT_TRUE(receiver.start());
  Script peer(pipe.peer);
  msg::File f;
  f.path = "keep.txt";
  f.size = 4;
  f.recv_sync_result = true;
  ASSERT_TRUE(peer.message(f));
  ASSERT_TRUE(peer.stream(Stream_Type::data, "part"));
  ASSERT_TRUE(peer.stream(Stream_Type::skip, ""));
  ASSERT_TRUE(peer.end_stream());
  EXPECT_EQ(peer.result(), Failure_Code::no_failure);  // the failure is the sender's
  EXPECT_EQ(read(root() + "/keep.txt"), "old content");
  // The same in a delta file whose main data came complete without a digest start.
  ASSERT_TRUE(peer.data_in_delta("keep.txt", 4, "part", true, Stream_Type::skip));
  ASSERT_TRUE(peer.end_stream());
  EXPECT_EQ(peer.result(), Failure_Code::no_failure);
  EXPECT_EQ(read(root() + "/keep.txt"), "old content");

  ASSERT_TRUE(peer.file("keep.txt", "new", true, File_Time{1500000000, 123}));
  EXPECT_EQ(peer.result(), Failure_Code::no_failure);
  std::vector<Failure_Item> items;
  ASSERT_TRUE(peer.finish(items));
  EXPECT_TRUE(receiver.result().get());
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(read(root() + "/keep.txt"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((root() + "/keep.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(root()), stdfs::directory_iterator()), 1);
}

// Data that does not come to the size the File message announced, or a delta whose kept prefix is
// longer than the copy, fails the item: the old copy keeps its content and its time.
TEST_F(Receiver_Test, ItemsThatCannotEndAsAnnouncedFailAndKeepTheOldCopy) {
  enum class Way { whole, delta, data_in_delta };
  struct Case {
    const char* name;
    Way way;
    std::uint64_t size;
    std::uint64_t offset;
    std::string data;
    Failure_Code expected;
  };
  const std::string old_copy = "old content of the copy";
  const Case cases[] = {
      {"whole file, shorter", Way::whole, 100, 0, "0123456789", Failure_Code::read_failure},
      {"whole file, longer", Way::whole, 5, 0, "0123456789", Failure_Code::read_failure},
      {"delta, shorter", Way::delta, 100, 4, "0123456789", Failure_Code::read_failure},
      {"delta, longer", Way::delta, 5, 0, "0123456789", Failure_Code::read_failure},
      {"delta, prefix beyond the copy", Way::delta, 65536 + 10, 65536, "0123456789", Failure_Code::truncate_failure},
      {"delta file, data without digests, shorter", Way::data_in_delta, 100, 0, "0123456789",
       Failure_Code::read_failure},
      {"delta file, data without digests, longer", Way::data_in_delta, 5, 0, "0123456789",
       Failure_Code::read_failure},
  };
  Pipe pipe;
  Local_Receiver receiver(wroot(), pipe.local);
  ASSERT_TRUE(receiver.start());
  Script peer(pipe.peer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(root() + "/keep.txt", old_copy);
    const timespec old_time[2] = {{1300000000, 9}, {1300000000, 9}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root() + "/keep.txt").c_str(), old_time, 0), 0);
    if (c.way == Way::delta) {
      ASSERT_TRUE(peer.delta("keep.txt", c.size, c.offset, c.data, true));
    } else if (c.way == Way::data_in_delta) {
      ASSERT_TRUE(peer.data_in_delta("keep.txt", c.size, c.data, true));
    } else {
      msg::File f;
      f.path = "keep.txt";
      f.size = c.size;
      f.mtime = f.atime = File_Time{1600000000, 5};
      f.recv_sync_result = true;
      ASSERT_TRUE(peer.message(f) && peer.stream(Stream_Type::data, c.data) && peer.end_stream());
    }
    EXPECT_EQ(peer.result(), c.expected);
    EXPECT_EQ(read(root() + "/keep.txt"), old_copy);
    struct stat st {};
    ASSERT_EQ(::stat((root() + "/keep.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1300000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 9);
  }
  // Data that comes out as announced still arrives, with its time.
  ASSERT_TRUE(peer.data_in_delta("keep.txt", 10, "0123456789", true));
  EXPECT_EQ(peer.result(), Failure_Code::no_failure);
  EXPECT_EQ(read(root() + "/keep.txt"), "0123456789");
  ASSERT_TRUE(peer.delta("keep.txt", 4 + 10, 4, "0123456789", true));
  EXPECT_EQ(peer.result(), Failure_Code::no_failure);
  EXPECT_EQ(read(root() + "/keep.txt"), "01230123456789");
  std::vector<Failure_Item> items;
  ASSERT_TRUE(peer.finish(items));
  EXPECT_TRUE(receiver.result().get());
  struct stat st {};
  ASSERT_EQ(::stat((root() + "/keep.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(root()), stdfs::directory_iterator()), 1);
}

// A peer's path is split at that peer's separator only: from a peer that splits at '/', a '\' is an
// ordinary character of a Linux name (so "..\x" is one name); ".." as a component stays refused.
TEST_F(Receiver_Test, PathsAreSplitAtThePeersOwnSeparatorOnly) {
  struct Case {
    char separator;
    const char* path;
    const char* local;  // where it lands beneath the root; nullptr: refused
  };
  const Case cases[] = {
      {'/', "..\\x.txt", "..\\x.txt"},
      {'/', "a\\..\\..\\y.txt", "a\\..\\..\\y.txt"},
      {'/', "d/..\\z.txt", "d/..\\z.txt"},
      {'/', "\\lead.txt", "\\lead.txt"},
      {'/', "../x.txt", nullptr},
      {'/', "d/../../x.txt", nullptr},
      {'\\', "..\\x.txt", nullptr},
      {'\\', "e\\..\\..\\x.txt", nullptr},
      {'\\', "\\x.txt", nullptr},
      {'\\', "e\\f.txt", "e/f.txt"},
  };
  for (const char separator : {'/', '\\'}) {
    Pipe pipe;
    auto ctx = std::make_shared<Context>(Role::target);
    ctx->set_peer_separator(separator);
    Receiver receiver(ctx, pipe.local, wroot());
    auto done = std::async(std::launch::async, [&] { return receiver.process(false); });
    Script peer(pipe.peer);
    for (const auto& c : cases) {
      if (c.separator != separator) continue;
      SCOPED_TRACE(std::string(1, separator) + " " + c.path);
      ASSERT_TRUE(peer.file(c.path, c.path, true));
      EXPECT_EQ(peer.result(), c.local ? Failure_Code::no_failure : Failure_Code::open_failure);
      if (c.local) {
        EXPECT_EQ(read(root() + "/" + c.local), c.path);
      }
    }
    std::vector<Failure_Item> items;
    ASSERT_TRUE(peer.finish(items));
    EXPECT_TRUE(done.get());
  }
  EXPECT_EQ(std::distance(stdfs::directory_iterator(base_), stdfs::directory_iterator()), 2);
  EXPECT_TRUE(stdfs::is_empty(outside()));
  EXPECT_EQ(std::distance(stdfs::recursive_directory_iterator(root()), stdfs::recursive_directory_iterator()), 7);
}

// A listing never reports what lies outside the root: a link (planted by a peer or made any other
// way) is listed as a link, and followed only where its target stays beneath the root.
// The same listings under the root and under a root given through a link (base/rootlink ->
// base/root): links are followed only to folders beneath the root, whichever way it was named.
TEST_F(Receiver_Test, ListingsStayBeneathTheRoot) {
  stdfs::create_directories(outside() + "/secret_dir");
  write(outside() + "/secret.txt", "secret");
  stdfs::create_directories(root() + "/sub/deeper");
  write(root() + "/sub/in.txt", "in");
  stdfs::create_symlink(outside(), root() + "/made_link");
  stdfs::create_symlink("sub", root() + "/inner_link");
  stdfs::create_symlink(root() + "/sub", root() + "/abs_inner");  // absolute, and still inside
  stdfs::create_directory_symlink(root(), base_ + "/rootlink");

  auto ctx = std::make_shared<Context>(Role::source);
  ctx->set_peer_separator('/');
  struct Case {
    const char* path;
    bool recursive;
    bool follow;
    bool refused;
    std::vector<std::string> names;  // sorted
  };
  const Case cases[] = {
      {"planted", false, false, false, {"planted"}},
      {"planted", true, false, false, {"planted"}},
      {"planted", true, true, true, {}},
      {"made_link", false, true, true, {}},
      {"planted/secret_dir", false, false, true, {}},
      {"made_link/secret_dir", true, true, true, {}},
      {"inner_link", false, true, false, {"deeper", "in.txt"}},
      {"inner_link", false, false, false, {"inner_link"}},
      {"abs_inner", false, true, false, {"deeper", "in.txt"}},
      {"abs_inner", false, false, false, {"abs_inner"}},
      {"abs_inner/deeper", false, false, false, {}},
      {"", true, true, false,
       {"abs_inner", "inner_link", "made_link", "planted", "sub", "sub/deeper", "sub/in.txt"}},
  };
  for (const std::string& session_root : {root(), base_ + "/rootlink"}) {
    SCOPED_TRACE(session_root);
    Pipe pipe;
    Local_Receiver receiver(orvik::utf8_to_utf16(session_root), pipe.local);
    ASSERT_TRUE(receiver.start());
    Script peer(pipe.peer);
    if (!stdfs::is_symlink(root() + "/planted")) {
      ASSERT_TRUE(peer.link("planted", outside()));
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.path) + (c.recursive ? " recursive" : "") + (c.follow ? " follow" : ""));
      Buffer buf(8);
      List_Dir_Sender lds(ctx, pipe.peer, buf);
      std::uint32_t reason = 99;
      std::vector<Directory_Entry> entries;
      ASSERT_TRUE(lds.send(orvik::utf8_to_utf16(c.path), {}, c.recursive, c.follow, reason, entries));
      EXPECT_EQ(reason != 0, c.refused);
      std::vector<std::string> names;
      for (const auto& e : entries) names.push_back(orvik::utf16_to_utf8(e.name));
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, c.names);
      for (const auto& e : entries) {
        if (e.name == u"planted" || e.name == u"made_link") {
          EXPECT_EQ(e.type, FT_SYMLINK);
        }
      }
    }
    std::vector<Failure_Item> items;
    ASSERT_TRUE(peer.finish(items));
    EXPECT_TRUE(receiver.result().get());
  }
}

// A recursive listing walks on in the folder it opened: a second session that swaps that folder for
// a link to outside while the listing streams leads the rest of the walk nowhere else.
TEST_F(Receiver_Test, AListingWalksOnInTheFolderItOpenedWhileASecondSessionSwapsIt) {
  // More files than one batch before the subfolder, so the walk is held in its first send.
  stdfs::create_directories(root() + "/d/zsub");
  for (int i = 0; i < 10000; ++i) write(root() + "/d/f" + std::to_string(i), "");
  write(root() + "/d/zsub/inner.txt", "in");
  stdfs::create_directories(outside() + "/zsub");
  write(outside() + "/zsub/SECRET_OUTSIDE.txt", "secret");
  const auto outside_before = snapshot(outside());

  Pipe listing(64 * 1024), other;  // the listing's pipe holds far less than one batch
  Local_Receiver lister(wroot(), listing.local), swapper(wroot(), other.local);
  ASSERT_TRUE(lister.start());
  ASSERT_TRUE(swapper.start());
  Script reader(listing.peer), second(other.peer);
  msg::List_Dir_Request req("d", {}, true, false);
  ASSERT_TRUE(reader.message(req));
  msg::Header hdr;
  msg::List_Dir_Response resp;
  ASSERT_TRUE(recv_msg(*listing.peer, hdr, reader.buf()));
  ASSERT_TRUE(resp.parse(reader.buf()));
  ASSERT_EQ(resp.failure_code, 0u);

  std::vector<std::string> names;
  bool swapped = false;
  for (;;) {
    msg::Stream_Header sh;
    ASSERT_TRUE(recv_stream_hdr(*listing.peer, sh, reader.buf()));
    if (sh.type == Stream_Type::end) break;
    ASSERT_EQ(sh.type, Stream_Type::dir_entries);
    if (!swapped) {
      // The first batch has begun; zsub lies after it.
      ASSERT_TRUE(second.rename("d", "d_moved", false, true));
      EXPECT_EQ(second.result(), Failure_Code::no_failure);
      ASSERT_TRUE(second.link("d", outside(), true));
      EXPECT_EQ(second.result(), Failure_Code::no_failure);
      swapped = true;
    }
    ASSERT_TRUE(recv_stream_data(*listing.peer, sh, reader.buf()));
    msg::Dir_Entries_Stream entries;
    ASSERT_TRUE(entries.parse(reader.buf()));
    for (const auto& e : entries.entries()) names.push_back(orvik::utf16_to_utf8(e.name));
  }
  ASSERT_TRUE(swapped);
  EXPECT_EQ(names.size(), 10002u);
  EXPECT_EQ(std::count(names.begin(), names.end(), "zsub/inner.txt"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "zsub/SECRET_OUTSIDE.txt"), 0);

  std::vector<Failure_Item> items;
  ASSERT_TRUE(reader.finish(items));
  ASSERT_TRUE(second.finish(items));
  EXPECT_TRUE(lister.result().get());
  EXPECT_TRUE(swapper.result().get());
  EXPECT_TRUE(snapshot(outside()) == outside_before);
  EXPECT_TRUE(stdfs::is_symlink(root() + "/d"));
}

// A recursive listing whose walk, below the levels it keeps open, cannot open a folder above it again
// as the folder it listed (moved away; away and back meanwhile; another folder in its place) does not
// end as a whole listing: after the entries it read, before the end stream, the peer is told each
// folder it could not read (named as the entries are, query_failure with the errno). A client that
// takes no such list gets the listing as a refused one (query_failure).
TEST_F(Receiver_Test, ARecursiveListingTellsTheFoldersItCouldNotOpenAgain) {
  using test_support::Moved_Ancestor;
  struct Case {
    Moved_Ancestor::Move move;
    std::vector<std::pair<std::string, std::uint64_t>> unread;
  };
  const Case cases[] = {
      {Moved_Ancestor::Move::away, {{"c/b", ENOENT}, {"c/e", ENOENT}}},
      {Moved_Ancestor::Move::away_and_back, {{"c/b", ENOENT}}},
      {Moved_Ancestor::Move::replaced, {{"c/b", ESTALE}, {"c/e", ESTALE}}},
  };
  Pipe pipe;
  Local_Receiver receiver(wroot(), pipe.local);
  ASSERT_TRUE(receiver.start());
  auto ctx = std::make_shared<Context>(Role::source);
  ctx->set_peer_separator('/');
  int n = 0;
  for (const auto& c : cases) {
    for (const bool told : {true, false}) {
      SCOPED_TRACE(std::string(Moved_Ancestor::name(c.move)) + (told ? "" : ", no list of what was unread"));
      const std::string top = "m" + std::to_string(n++);
      Moved_Ancestor::make_tree(root() + "/" + top);
      Moved_Ancestor moved(root() + "/" + top, c.move);
      Buffer buf(8);
      std::uint32_t reason = 99;
      std::vector<Directory_Entry> entries;
      std::vector<Failure_Item> unread;
      ASSERT_TRUE(List_Dir_Sender(ctx, pipe.peer, buf)
                      .send(orvik::utf8_to_utf16(top), {}, true, false, reason, entries, told ? &unread : nullptr));
      EXPECT_EQ(moved.reopens(), 2);
      std::set<std::string> names;
      for (const auto& e : entries) names.insert(orvik::utf16_to_utf8(e.name));
      EXPECT_EQ(names.count(Moved_Ancestor::chain_end()), 1u);
      EXPECT_EQ(names.count("c/b"), 1u);
      EXPECT_EQ(names.count("c/b/b.txt"), 0u);
      EXPECT_EQ(names.count("c/e/e.txt"), c.move == Moved_Ancestor::Move::away_and_back ? 1u : 0u);
      if (told) {
        EXPECT_EQ(reason, 0u);
        std::vector<std::pair<std::string, std::uint64_t>> got;
        for (const auto& f : unread) {
          got.emplace_back(f.path, f.native);
          EXPECT_EQ(f.code, Failure_Code::query_failure);
        }
        EXPECT_EQ(got, c.unread);
      } else {
        EXPECT_EQ(reason, static_cast<std::uint32_t>(Failure_Code::query_failure));
      }
      moved.put_back();
    }
  }
  // A walk that reads everything tells nothing more, and the dialogue goes on after each listing.
  Buffer buf(8);
  std::uint32_t reason = 99;
  std::vector<Directory_Entry> entries;
  std::vector<Failure_Item> unread{{Role::source, "stale", Failure_Code::query_failure, 1}};
  ASSERT_TRUE(List_Dir_Sender(ctx, pipe.peer, buf).send(u"m0", {}, true, false, reason, entries, &unread));
  EXPECT_EQ(reason, 0u);
  EXPECT_TRUE(unread.empty());
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const Directory_Entry& e) { return e.name == u"c/b/b.txt"; }),
            1);
  std::vector<Failure_Item> items;
  Script peer(pipe.peer);
  ASSERT_TRUE(peer.finish(items));
  EXPECT_TRUE(receiver.result().get());
}

// A listing for a peer never shows an item this process's sync library is making (its temporary items,
// a copy's or a set-aside folder of a rename that lives): in a flat listing, a recursive one, one
// through a link, and none at or below such a name, which is answered as not found. Every other item is
// listed whatever its name: a user's whose name begins like ours, or one of a form an earlier version
// gave its own.
TEST_F(Receiver_Test, AListingNeverShowsANameOfOurs) {
  const std::string ours = own_name_prefix();
  stdfs::create_directories(root() + "/" + ours + "copy-1/in");
  write(root() + "/" + ours + "copy-1/in/f.txt", "a copy of ours");
  write(root() + "/" + ours + "3", "a file being received");
  stdfs::create_directories(root() + "/sub/" + ours + "move-2");
  write(root() + "/sub/" + ours + "move-2/x.txt", "set aside");
  write(root() + "/sub/keep.txt", "keep");
  write(root() + "/a.quarn-x", "the user's");
  stdfs::create_directory_symlink("sub", root() + "/" + ours + "link");
  stdfs::create_directory_symlink("sub", root() + "/sublink");
  stdfs::create_directories(root() + "/.quarn-copy-1/in");
  write(root() + "/.quarn-copy-1/in/f.txt", "the user's");
  write(root() + "/.quarn-77-3", "the user's");
  stdfs::create_directories(root() + "/sub/.quarn-move-2");
  write(root() + "/sub/.quarn-move-2/x.txt", "the user's");

  auto ctx = std::make_shared<Context>(Role::source);
  ctx->set_peer_separator('/');
  struct Case {
    std::string path;
    bool recursive;
    bool follow;
    bool not_found;
    std::vector<std::string> names;  // sorted
  };
  const std::vector<std::string> flat = {".quarn-77-3", ".quarn-copy-1", "a.quarn-x", "sub", "sublink"};
  const std::vector<std::string> all = {".quarn-77-3",       ".quarn-copy-1", ".quarn-copy-1/in", ".quarn-copy-1/in/f.txt",
                                        "a.quarn-x",         "sub",           "sub/.quarn-move-2", "sub/.quarn-move-2/x.txt",
                                        "sub/keep.txt",      "sublink"};
  const std::vector<std::string> in_sub = {".quarn-move-2", ".quarn-move-2/x.txt", "keep.txt"};
  const Case cases[] = {
      {"", false, false, false, flat},
      {"", true, false, false, all},
      {"", true, true, false, all},
      {"sub", false, false, false, {".quarn-move-2", "keep.txt"}},
      {"sub", true, true, false, in_sub},
      {"sublink", true, true, false, in_sub},
      {".quarn-copy-1", true, false, false, {"in", "in/f.txt"}},
      {ours + "copy-1", false, false, true, {}},
      {ours + "copy-1", true, true, true, {}},
      {ours + "copy-1/in", true, false, true, {}},
      {ours + "3", false, false, true, {}},
      {"sub/" + ours + "move-2", true, false, true, {}},
      {ours + "link", false, false, true, {}},
      {ours + "link", true, true, true, {}},
  };
  Pipe pipe;
  Local_Receiver receiver(wroot(), pipe.local);
  ASSERT_TRUE(receiver.start());
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.path + "\"" + (c.recursive ? " recursive" : "") + (c.follow ? " follow" : ""));
    Buffer buf(8);
    std::uint32_t reason = 99;
    std::vector<Directory_Entry> entries;
    std::vector<Failure_Item> unread;
    ASSERT_TRUE(List_Dir_Sender(ctx, pipe.peer, buf)
                    .send(orvik::utf8_to_utf16(c.path), {}, c.recursive, c.follow, reason, entries, &unread));
    EXPECT_EQ(reason, c.not_found ? static_cast<std::uint32_t>(Failure_Code::path_not_found) : 0u);
    EXPECT_TRUE(unread.empty());
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(orvik::utf16_to_utf8(e.name));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names);
  }
  std::vector<Failure_Item> items;
  Script peer(pipe.peer);
  ASSERT_TRUE(peer.finish(items));
  EXPECT_TRUE(receiver.result().get());
}

// A listing tells of a link only what lies beneath the root: a link that leads outside, to a folder
// or a file, by an absolute or a relative target, is listed as a link whose target is not found
// (0x400), whether the folder is listed or the link itself; one to a folder inside still tells it.
TEST_F(Receiver_Test, AListingTellsNothingOfWhereALinkOutsideLeads) {
  stdfs::create_directories(outside() + "/secret_dir");
  write(outside() + "/id_key", "SECRET key");
  stdfs::create_directories(root() + "/sub");
  write(root() + "/in.txt", "in");
  struct Case {
    const char* name;
    std::string target;
    std::uint32_t attributes;
  };
  const Case cases[] = {
      {"out_dir_abs", outside() + "/secret_dir", 0x400},
      {"out_dir_rel", "../outside/secret_dir", 0x400},
      {"out_file_abs", outside() + "/id_key", 0x400},
      {"out_file_rel", "../outside/id_key", 0x400},
      {"out_missing", "../outside/nothing", 0x400},
      {"in_dir_abs", root() + "/sub", 0x410},
      {"in_dir_rel", "sub/../sub", 0x410},
      {"in_file_rel", "in.txt", 0x400},
  };
  for (const auto& c : cases) stdfs::create_symlink(c.target, root() + "/" + c.name);
  const auto outside_before = snapshot(outside());

  Pipe pipe;
  Local_Receiver receiver(wroot(), pipe.local);
  ASSERT_TRUE(receiver.start());
  auto ctx = std::make_shared<Context>(Role::source);
  ctx->set_peer_separator('/');
  Buffer buf(8);
  std::map<std::u16string, std::uint32_t> listed;
  std::uint32_t reason = 99;
  std::vector<Directory_Entry> entries;
  ASSERT_TRUE(List_Dir_Sender(ctx, pipe.peer, buf).send(u"", {}, false, false, reason, entries));
  ASSERT_EQ(reason, 0u);
  for (const auto& e : entries) listed[e.name] = e.attributes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listed[orvik::utf8_to_utf16(c.name)], c.attributes);
    entries.clear();
    ASSERT_TRUE(List_Dir_Sender(ctx, pipe.peer, buf).send(orvik::utf8_to_utf16(c.name), {}, false, false, reason,
                                                          entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].attributes, c.attributes);
  }
  std::vector<Failure_Item> items;
  Script peer(pipe.peer);
  ASSERT_TRUE(peer.finish(items));
  EXPECT_TRUE(receiver.result().get());
  EXPECT_TRUE(snapshot(outside()) == outside_before);
}

TEST_F(Receiver_Test, ConflictingItemsAreMovedAsideByTimestampName) {
  write(root() + "/was_file", "file content");
  stdfs::create_directories(root() + "/was_dir/inner");
  write(root() + "/was_dir/inner/f.txt", "inner");
  Pipe pipe;
  Local_Receiver receiver(wroot(), pipe.local);
  ASSERT_TRUE(receiver.start());
  Script peer(pipe.peer);
  ASSERT_TRUE(peer.dir("was_file"));
  ASSERT_TRUE(peer.file("was_dir", "now a file", false));
  std::vector<Failure_Item> items;
  ASSERT_TRUE(peer.finish(items));
  EXPECT_TRUE(receiver.result().get());

  EXPECT_TRUE(stdfs::is_directory(root() + "/was_file"));
  EXPECT_EQ(read(root() + "/was_dir"), "now a file");
  const std::regex aside_file(R"(was_file\(\d{14}\))"), aside_dir(R"(was_dir\(\d{14}\))");
  int found = 0;
  for (auto& e : stdfs::directory_iterator(root())) {
    const std::string n = e.path().filename().string();
    if (std::regex_match(n, aside_file)) {
      EXPECT_EQ(read(e.path().string()), "file content");
      ++found;
    }
    if (std::regex_match(n, aside_dir)) {
      EXPECT_EQ(read(e.path().string() + "/inner/f.txt"), "inner");
      ++found;
    }
  }
  EXPECT_EQ(found, 2);
}

TEST_F(Receiver_Test, RenamesPlainAndRecursiveAnswerTheirOwnOutcome) {
  stdfs::create_directories(root() + "/a/sub");
  write(root() + "/a/sub/f.txt", "f");
  stdfs::create_directories(root() + "/b");
  write(root() + "/b/g.txt", "g");
  write(root() + "/one.txt", "1");
  Pipe pipe;
  Local_Receiver receiver(wroot(), pipe.local);
  ASSERT_TRUE(receiver.start());
  Script peer(pipe.peer);

  ASSERT_TRUE(peer.rename("missing.txt", "x.txt", false, false));  // recorded, no answer
  ASSERT_TRUE(peer.rename("one.txt", "two.txt", false, true));
  EXPECT_EQ(peer.result(), Failure_Code::no_failure);
  // Onto an existing folder: merged item by item; the answer is this rename's own outcome.
  ASSERT_TRUE(peer.rename("a", "b", true, false));
  EXPECT_EQ(peer.recursive_result(), Failure_Code::no_failure);

  std::vector<Failure_Item> items;
  ASSERT_TRUE(peer.finish(items));
  EXPECT_TRUE(receiver.result().get());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].path, "missing.txt");
  EXPECT_EQ(items[0].code, Failure_Code::rename_failure);
  EXPECT_EQ(read(root() + "/two.txt"), "1");
  EXPECT_EQ(read(root() + "/b/sub/f.txt"), "f");
  EXPECT_EQ(read(root() + "/b/g.txt"), "g");
  EXPECT_FALSE(stdfs::exists(root() + "/a"));
}

// A recursive rename that merges into a folder goes on moving from the folders it found: a second
// session that renames a folder on the source's way and plants a link to outside in its place,
// while the merge runs, brings nothing in from outside and changes nothing there.
TEST_F(Receiver_Test, AMergeMovesOnlyTheSourceWhileASecondSessionSwapsAFolderOnItsWay) {
  stdfs::create_directories(root() + "/P/src");
  stdfs::create_directories(root() + "/dst");
  write(root() + "/dst/keep.txt", "keep");
  stdfs::create_directories(outside() + "/src");
  write(outside() + "/secret.txt", "secret");
  for (int i = 0; i < 5; ++i) {
    write(root() + "/P/src/s" + std::to_string(i), "real " + std::to_string(i));
    write(outside() + "/src/s" + std::to_string(i), "outside " + std::to_string(i));
  }
  const auto outside_before = snapshot(outside());

  // The merge is held after its first move until the second session has swapped P.
  Gate first_moved, swapped;
  std::atomic<int> moves{0};
  set_moved_hook_for_testing([&] {
    if (moves++ == 0) {
      first_moved.open();
      swapped.opened.wait();
    }
  });
  struct Unhook {
    ~Unhook() { set_moved_hook_for_testing(nullptr); }
  } unhook;

  Pipe a, b;
  Local_Receiver merging(wroot(), a.local), swapping(wroot(), b.local);
  struct Release {
    Gate& gate;
    ~Release() { gate.open(); }  // never leaves the merge held, whatever fails here
  } release{swapped};
  ASSERT_TRUE(merging.start());
  ASSERT_TRUE(swapping.start());
  Script peer(a.peer), second(b.peer);
  ASSERT_TRUE(peer.rename("P/src", "dst", true, false));
  first_moved.opened.wait();
  ASSERT_TRUE(second.rename("P", "P2", false, true));
  EXPECT_EQ(second.result(), Failure_Code::no_failure);
  ASSERT_TRUE(second.link("P", outside(), true));
  EXPECT_EQ(second.result(), Failure_Code::no_failure);
  swapped.open();

  EXPECT_EQ(peer.recursive_result(), Failure_Code::no_failure);
  std::vector<Failure_Item> items;
  ASSERT_TRUE(peer.finish(items));
  ASSERT_TRUE(second.finish(items));
  EXPECT_TRUE(merging.result().get());
  EXPECT_TRUE(swapping.result().get());

  EXPECT_TRUE(snapshot(outside()) == outside_before);
  auto merged = snapshot(root() + "/dst");
  ASSERT_EQ(merged.size(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(merged["s" + std::to_string(i)].content, "real " + std::to_string(i));
  EXPECT_EQ(merged["keep.txt"].content, "keep");
  EXPECT_TRUE(stdfs::is_symlink(root() + "/P"));
  EXPECT_TRUE(stdfs::is_empty(root() + "/P2"));  // the emptied source went where it had moved
}

// What a merge cannot move is copied by a local sync, which reads beneath the source folder: a
// folder in the source swapped for a link to outside after the copy's walk listed it, before its
// file is read, leads no read out. The copy fails, and nothing from outside arrives.
TEST_F(Receiver_Test, AMergesCopyReadsNothingThroughAFolderSwappedForALinkAfterTheWalk) {
  // src/sub/x cannot replace the folder dst/sub/x that holds something: the copy takes it over.
  stdfs::create_directories(root() + "/src/sub");
  write(root() + "/src/sub/x", "the real");  // as long as what lies outside
  stdfs::create_directories(root() + "/dst/sub/x");
  write(root() + "/dst/sub/x/keep", "keep");
  write(outside() + "/x", "SECRET x");
  const auto outside_before = snapshot(outside());

  bool swapped = false;
  set_entry_hook_for_testing([&](const Gen_Info& info) {
    if (swapped || info.entry.name != u"sub/x") return;
    stdfs::rename(root() + "/src/sub", root() + "/sub_moved");
    stdfs::create_directory_symlink(outside(), root() + "/src/sub");
    swapped = true;
  });
  struct Unhook {
    ~Unhook() { set_entry_hook_for_testing(nullptr); }
  } unhook;

  EXPECT_EQ(rename_in_a_session("src", "dst"), Failure_Code::rename_failure);

  ASSERT_TRUE(swapped);
  for (const auto& [rel, item] : snapshot(root())) EXPECT_EQ(item.content.find("SECRET"), std::string::npos) << rel;
  EXPECT_TRUE(snapshot(outside()) == outside_before);
}

// A recursive rename of a link, or of a file swapped for a link after the copy's walk found it,
// never enters the link: what cannot be moved is copied from the item found beneath the root, a
// link as a link, and nothing from outside arrives; the folder outside stays as it was.
TEST_F(Receiver_Test, ARecursiveRenameOfALinkCopiesNothingFromOutside) {
  stdfs::create_directories(outside() + "/secret_dir/deeper");
  write(outside() + "/secret_dir/id_key", "SECRET key");
  write(outside() + "/secret_dir/deeper/notes", "SECRET notes");
  write(outside() + "/secret_dir/lnk", "SECRET under the source's own name");
  write(outside() + "/id_key", "SECRET file");
  const auto outside_before = snapshot(outside());
  struct Case {
    const char* name;
    std::string target;  // none: a file
    bool swapped;        // a file until the copy's walk has found it
  };
  const Case cases[] = {
      {"to a folder, absolute", outside() + "/secret_dir", false},
      {"to a folder, relative", "../outside/secret_dir", false},
      {"to a file, absolute", outside() + "/id_key", false},
      {"to a file, relative", "../outside/id_key", false},
      {"a file swapped for a link to a folder", outside() + "/secret_dir", true},
      {"a file", "", false},
  };
  const Case* current = nullptr;
  bool swapped = false;
  set_entry_hook_for_testing([&](const Gen_Info& info) {
    if (!current || !current->swapped || swapped || info.entry.name != u"lnk") return;
    stdfs::remove(root() + "/lnk");
    stdfs::create_symlink(current->target, root() + "/lnk");
    swapped = true;
  });
  struct Unhook {
    ~Unhook() { set_entry_hook_for_testing(nullptr); }
  } unhook;

  Pipe pipe;
  Local_Receiver receiver(wroot(), pipe.local);
  ASSERT_TRUE(receiver.start());
  Script peer(pipe.peer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    stdfs::create_directories(root() + "/dst");
    write(root() + "/dst/keep", "keep");
    if (c.swapped || c.target.empty())
      write(root() + "/lnk", "real");
    else
      ASSERT_TRUE(peer.link("lnk", c.target));
    ASSERT_TRUE(peer.rename("lnk", "dst", true, false));
    const Failure_Code answer = peer.recursive_result();

    for (const auto& [rel, item] : snapshot(root())) EXPECT_EQ(item.content.find("SECRET"), std::string::npos) << rel;
    EXPECT_TRUE(snapshot(outside()) == outside_before);
    EXPECT_EQ(read(root() + "/dst/keep"), "keep");
    if (c.swapped) {
      EXPECT_TRUE(swapped);
      EXPECT_EQ(answer, Failure_Code::rename_failure);
      EXPECT_TRUE(stdfs::is_symlink(root() + "/lnk"));
    } else if (c.target.empty()) {
      EXPECT_EQ(answer, Failure_Code::no_failure);
      EXPECT_EQ(read(root() + "/dst/lnk"), "real");
      EXPECT_FALSE(stdfs::exists(root() + "/lnk"));
    } else {
      EXPECT_EQ(answer, Failure_Code::no_failure);
      ASSERT_TRUE(stdfs::is_symlink(root() + "/dst/lnk"));
      EXPECT_EQ(stdfs::read_symlink(root() + "/dst/lnk").string(), c.target);
      EXPECT_FALSE(stdfs::is_symlink(root() + "/lnk"));
    }
    std::error_code ec;
    stdfs::remove_all(root() + "/dst", ec);
    stdfs::remove(root() + "/lnk", ec);
  }
  std::vector<Failure_Item> items;
  ASSERT_TRUE(peer.finish(items));
  EXPECT_TRUE(receiver.result().get());
}

// The session root is opened once, when the session starts: the root moved away after the first
// file and a link to outside put at its path leads no later step out, neither the folders made for
// a new path nor a recursive rename on its worker thread. Both go on in the root that was opened.
TEST_F(Receiver_Test, ARootSwappedForALinkMidSessionLeadsNothingOut) {
  stdfs::create_directories(root() + "/o1");
  write(root() + "/o1/x", "inside x");
  stdfs::create_directories(outside() + "/o1");
  write(outside() + "/o1/x", "outside x");
  const auto outside_before = snapshot(outside());

  Pipe pipe;
  Local_Receiver receiver(wroot(), pipe.local);
  ASSERT_TRUE(receiver.start());
  Script peer(pipe.peer);
  ASSERT_TRUE(peer.file("first.txt", "first", true));
  EXPECT_EQ(peer.result(), Failure_Code::no_failure);
  const std::string moved = base_ + "/root_moved";
  stdfs::rename(root(), moved);
  stdfs::create_directory_symlink(outside(), root());
  ASSERT_TRUE(peer.dir("new/deep"));
  ASSERT_TRUE(peer.rename("o1", "o2", true, false));
  EXPECT_EQ(peer.recursive_result(), Failure_Code::no_failure);
  std::vector<Failure_Item> items;
  ASSERT_TRUE(peer.finish(items));
  EXPECT_TRUE(receiver.result().get());

  EXPECT_TRUE(snapshot(outside()) == outside_before);
  EXPECT_TRUE(stdfs::is_directory(moved + "/new/deep"));
  EXPECT_EQ(read(moved + "/o2/x"), "inside x");
  EXPECT_FALSE(stdfs::exists(moved + "/o1"));
}

// A merge never removes what lies at the destination before it moves there: items of the source
// that vanish after the merge listed them fail the rename, and the destination's items of their
// names stay as they were, whatever their kinds (a file over a file, a folder over a file, a file
// over an empty folder); what did move replaced what was there.
TEST_F(Receiver_Test, AMergeKeepsTheDestinationOfSourceItemsThatVanished) {
  struct Case {
    std::string name;
    bool folder_in_source;
    bool folder_there;
  };
  const Case cases[] = {{"a.txt", false, false}, {"b.txt", false, false}, {"c", true, false}, {"d", false, true}};
  stdfs::create_directories(root() + "/src");
  stdfs::create_directories(root() + "/dst");
  const auto source_of = [&](const Case& c) { return root() + "/src/" + c.name + (c.folder_in_source ? "/in" : ""); };
  for (const auto& c : cases) {
    if (c.folder_in_source) stdfs::create_directories(root() + "/src/" + c.name);
    write(source_of(c), "new " + c.name);
    if (c.folder_there)
      stdfs::create_directories(root() + "/dst/" + c.name);
    else
      write(root() + "/dst/" + c.name, "keep " + c.name);
  }
  // Once the first item has moved, the others leave the source.
  std::set<std::string> vanished;
  set_moved_hook_for_testing([&] {
    if (!vanished.empty()) return;
    for (const auto& c : cases) {
      std::error_code ec;
      if (stdfs::remove_all(root() + "/src/" + c.name, ec) > 0) vanished.insert(c.name);
    }
  });
  struct Unhook {
    ~Unhook() { set_moved_hook_for_testing(nullptr); }
  } unhook;

  EXPECT_EQ(rename_in_a_session("src", "dst"), Failure_Code::rename_failure);

  ASSERT_EQ(vanished.size(), std::size(cases) - 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string there = root() + "/dst/" + c.name;
    if (!vanished.count(c.name))
      EXPECT_EQ(read(there + (c.folder_in_source ? "/in" : "")), "new " + c.name);
    else if (c.folder_there)
      EXPECT_TRUE(stdfs::is_directory(there) && stdfs::is_empty(there));
    else
      EXPECT_EQ(read(there), "keep " + c.name);
  }
}

// A recursive rename is judged by where its destination leads, not by how it reads. One that leads
// back into its own source through a link the peer planted (to the root or to the source itself,
// relative or absolute, on the destination's way or on the source's) is refused before anything moves or a folder is made on its way, and every
// file of the source stays as it was; one that leads through a link to a folder above the source
// moves the source there as a plain rename into a folder above it does, and loses nothing.
TEST_F(Receiver_Test, ARecursiveRenameIsJudgedByWhereALinkOnItsWayLeads) {
  // The tree, item by item: a file's content, "/" for a folder, "-> target" for a link.
  using Tree = std::map<std::string, std::string>;
  const auto tree_of = [](const std::string& folder) {
    Tree out;
    for (const auto& e : stdfs::recursive_directory_iterator(folder)) {
      const std::string rel = e.path().lexically_relative(folder).string();
      out[rel] = e.is_symlink() ? "-> " + stdfs::read_symlink(e.path()).string() : e.is_directory() ? "/" : read(e.path());
    }
    return out;
  };
  const Tree source = {{"a", "/"},     {"a/f1", "one"}, {"a/x", "/"},       {"a/x/f2", "two"},
                       {"a/x/y", "/"}, {"a/x/y/g", "g"}, {"a/x/y/y", "/"}, {"a/x/y/y/h", "h"}};
  struct Case {
    const char* name;
    std::string link;  // the target of the link "in"
    const char* from;
    const char* to;
    Failure_Code answer;
    Tree after;  // empty: the tree as it was
    bool swapped = false;  // "in" is not there when the rename looks, and is the link once it has looked
  };
  const Case cases[] = {
      {"into itself through a link to the root, relative", ".", "a", "in/a/sub", Failure_Code::rename_failure, {}},
      {"into itself through a link to the root put on its way after the first look", ".", "a", "in/a/sub",
       Failure_Code::rename_failure, {}, true},
      {"into itself through a link to the root, absolute", root(), "a", "in/a/sub", Failure_Code::rename_failure, {}},
      {"into itself through a link to it, relative", "a", "a", "in/new/sub", Failure_Code::rename_failure, {}},
      {"into itself through a link to it, absolute", root() + "/a", "a", "in/new/sub", Failure_Code::rename_failure,
       {}},
      {"into itself, the source named through a link to the root", ".", "in/a", "a/sub", Failure_Code::rename_failure,
       {}},
      {"into a folder above it through a link to the root",
       ".",
       "a/x/y",
       "in/a/x",
       Failure_Code::no_failure,
       {{"a", "/"}, {"a/f1", "one"}, {"a/x", "/"}, {"a/x/f2", "two"}, {"a/x/g", "g"}, {"a/x/y", "/"}, {"a/x/y/h", "h"},
        {"in", "-> ."}}},
  };
  Pipe pipe;
  Local_Receiver receiver(wroot(), pipe.local);
  ASSERT_TRUE(receiver.start());
  Script peer(pipe.peer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : stdfs::directory_iterator(root())) stdfs::remove_all(e.path());
    for (const auto& [rel, content] : source) {
      if (content == "/")
        stdfs::create_directories(root() + "/" + rel);
      else
        write(root() + "/" + rel, content);
    }
    ASSERT_TRUE(peer.link("in", c.link, true));
    ASSERT_EQ(peer.result(), Failure_Code::no_failure);
    const Tree before = tree_of(root());
    ASSERT_EQ(before.at("in"), "-> " + c.link);
    struct Unhook {
      ~Unhook() { set_judged_hook_for_testing(nullptr); }
    } unhook;
    if (c.swapped) {
      stdfs::remove(root() + "/in");
      set_judged_hook_for_testing([&] {
        stdfs::create_directory_symlink(c.link, root() + "/in");
      });
    }

    ASSERT_TRUE(peer.rename(c.from, c.to, true, false));
    EXPECT_EQ(peer.recursive_result(), c.answer);
    EXPECT_EQ(tree_of(root()), c.after.empty() ? before : c.after);
  }
  std::vector<Failure_Item> items;
  ASSERT_TRUE(peer.finish(items));
  EXPECT_TRUE(receiver.result().get());
}

TEST_F(Receiver_Test, OutOfTurnMessagesEndTheLoop) {
  struct Case {
    Message_Type type;
    bool client;
  };
  for (const Case c : {Case{Message_Type::pong, false}, Case{Message_Type::end_pull, false},
                       Case{Message_Type::pull_entries, true}}) {
    Pipe pipe;
    auto ctx = std::make_shared<Context>(Role::target);
    Receiver receiver(ctx, pipe.local, wroot());
    Script peer(pipe.peer);
    msg::Message m(c.type);
    ASSERT_TRUE(peer.message(m));
    EXPECT_FALSE(receiver.process(c.client)) << static_cast<int>(c.type);
  }
  // During a pull a listing request is refused, and entries not asked for fail on their own: other
  // paths, and asked paths as another kind than asked.
  Pipe pipe;
  auto ctx = std::make_shared<Context>(Role::target);
  Receiver receiver(ctx, pipe.local, wroot());
  receiver.set_pull_entries({{"asked.txt", Gen_Type::update_file}, {"folder", Gen_Type::create_dir}});
  Script peer(pipe.peer);
  ASSERT_TRUE(peer.file("other.txt", "x", false));
  ASSERT_TRUE(peer.dir("asked.txt"));
  ASSERT_TRUE(peer.file("folder", "z", false));
  ASSERT_TRUE(peer.link("folder", "elsewhere"));
  msg::Symbolic_Link link;
  link.path = "folder";
  link.target = "elsewhere";
  ASSERT_TRUE(peer.message(link) && peer.end_stream());
  ASSERT_TRUE(peer.file("asked.txt", "y", false));
  ASSERT_TRUE(peer.dir("folder"));
  msg::Message end_pull(Message_Type::end_pull);
  ASSERT_TRUE(peer.message(end_pull));
  EXPECT_TRUE(receiver.process(true));
  EXPECT_FALSE(stdfs::exists(root() + "/other.txt"));
  EXPECT_EQ(read(root() + "/asked.txt"), "y");
  EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(root() + "/folder")));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(root()), stdfs::directory_iterator()), 2);  // nothing moved aside
  std::vector<std::string> refused;
  for (const auto& f : ctx->failure_items()) refused.push_back(f.path);
  EXPECT_EQ(refused, (std::vector<std::string>{"other.txt", "asked.txt", "folder", "folder", "folder"}));

  msg::List_Dir_Request list("", {}, false, false);
  ASSERT_TRUE(peer.message(list));
  EXPECT_FALSE(receiver.process(true));
}

// Folders resolved for one entry are never trusted for the next: a folder swapped for a link to
// outside between two entries, on this machine or by the peer, leads nothing out of the root.
TEST_F(Receiver_Test, AFolderSwappedForALinkBetweenEntriesLeadsNothingOut) {
  Pipe pipe;
  Local_Receiver receiver(wroot(), pipe.local);
  ASSERT_TRUE(receiver.start());
  Script peer(pipe.peer);

  // On this machine: the folder moves out of the root and a link to it takes its place.
  ASSERT_TRUE(peer.file("a/one.txt", "one", true));
  EXPECT_EQ(peer.result(), Failure_Code::no_failure);
  stdfs::rename(root() + "/a", outside() + "/a");
  stdfs::create_directory_symlink(outside() + "/a", root() + "/a");
  ASSERT_TRUE(peer.file("a/two.txt", "two", true));
  EXPECT_EQ(peer.result(), Failure_Code::open_failure);
  ASSERT_TRUE(peer.dir("a/sub"));

  // By the peer: the folder renamed, a link to outside made in its place.
  ASSERT_TRUE(peer.file("b/one.txt", "one", true));
  EXPECT_EQ(peer.result(), Failure_Code::no_failure);
  ASSERT_TRUE(peer.rename("b", "c", false, true));
  EXPECT_EQ(peer.result(), Failure_Code::no_failure);
  ASSERT_TRUE(peer.link("b", outside()));
  ASSERT_TRUE(peer.file("b/two.txt", "two", true));
  EXPECT_EQ(peer.result(), Failure_Code::open_failure);

  std::vector<Failure_Item> items;
  ASSERT_TRUE(peer.finish(items));
  EXPECT_TRUE(receiver.result().get());
  std::vector<std::string> moved;
  for (auto& e : stdfs::directory_iterator(outside() + "/a")) moved.push_back(e.path().filename().string());
  EXPECT_EQ(moved, std::vector<std::string>{"one.txt"});
  EXPECT_EQ(std::distance(stdfs::directory_iterator(outside()), stdfs::directory_iterator()), 1);
  EXPECT_EQ(read(root() + "/c/one.txt"), "one");
  EXPECT_FALSE(stdfs::exists(root() + "/c/two.txt"));
  EXPECT_TRUE(stdfs::is_symlink(root() + "/b"));
}

// What a pull reads is found beneath the root: a folder on the asked paths swapped for a link to a
// folder outside after the entries were checked, before they are read, leads no read out of the
// root, whatever the peer and however the file goes (whole, as a delta, with its named streams,
// a folder's streams, a link's target). The items fail on their own and the session goes on.
TEST_F(Receiver_Test, APullReadsNothingThroughAFolderSwappedForALinkAfterTheCheck) {
  const std::string real = root() + "/d";
  stdfs::create_directories(real + "/sub");
  write(real + "/f.txt", "real content");
  stdfs::create_symlink("real-target", real + "/lnk");
  // The folder outside holds the same names.
  stdfs::create_directories(outside() + "/sub");
  write(outside() + "/f.txt", "SECRET file");
  stdfs::create_symlink("SECRET-target", outside() + "/lnk");
  if (file_access::supports_streams(outside())) {
    for (const std::string& item : {outside() + "/f.txt", outside() + "/sub"})
      ASSERT_EQ(::setxattr(item.c_str(), "user.ads.note", "SECRET stream", 13, 0), 0);
    ::setxattr((real + "/f.txt").c_str(), "user.ads.note", "real stream", 11, 0);
  }
  const auto outside_before = snapshot(outside());

  // The swap comes with the first entry the serving side is about to send: after its check.
  bool swapped = false;
  set_entry_hook_for_testing([&](const Gen_Info&) {
    if (swapped) return;
    stdfs::rename(real, root() + "/d_moved");
    stdfs::create_directory_symlink(outside(), real);
    swapped = true;
  });
  struct Unhook {
    ~Unhook() { set_entry_hook_for_testing(nullptr); }
  } unhook;

  struct Case {
    OS_Type peer;
    bool delta;
  };
  int n = 0;
  for (const Case c : {Case{OS_Type::linux, false}, Case{OS_Type::linux, true}, Case{OS_Type::windows, false},
                       Case{OS_Type::windows, true}}) {
    SCOPED_TRACE(std::string(c.peer == OS_Type::windows ? "windows" : "linux") + (c.delta ? " delta" : " whole"));
    if (swapped) {
      stdfs::remove(real);
      stdfs::rename(root() + "/d_moved", real);
      swapped = false;
    }
    auto settings = [&](Role role) {
      auto ctx = std::make_shared<Context>(role);
      ctx->set_peer_os(c.peer);
      ctx->set_peer_separator('/');
      if (c.delta) ctx->set_sync_options(to_u32(Sync_Options::bcdigest));
      ctx->set_delta_min_size(0);
      return ctx;
    };
    std::shared_ptr<Recording_Connection> serving;
    std::vector<Failure_Item> items, pulled;
    pull_in_a_session(settings,
                      {{"d/f.txt", FT_REGULAR_FILE, 12}, {"d/sub", FT_DIRECTORY, 0}, {"d/lnk", FT_SYMLINK, 0}},
                      base_ + "/client" + std::to_string(n++), items, pulled, [&](Connection_Ptr c) {
                        serving = std::make_shared<Recording_Connection>(c);
                        return serving;
                      });

    ASSERT_TRUE(swapped);
    EXPECT_EQ(serving->sent.find("SECRET"), std::string::npos);
    EXPECT_TRUE(std::any_of(items.begin(), items.end(), [](const Failure_Item& f) { return f.path == "d/f.txt"; }));
  }
  EXPECT_TRUE(snapshot(outside()) == outside_before);
}

// A peer that splits paths at '\\' asks for nested items in its own form; they are found under
// their local names and go back to it in its form, nested as they were.
TEST_F(Receiver_Test, APullAskedInThePeersOwnSeparatorDeliversNestedItems) {
  stdfs::create_directories(root() + "/d/sub");
  write(root() + "/d/f.txt", "nested");
  write(root() + "/d/sub/g.txt", "deeper");
  auto settings = [](Role role) {
    auto ctx = std::make_shared<Context>(role);
    ctx->set_peer_os(OS_Type::windows);
    ctx->set_peer_separator('\\');
    return ctx;
  };
  const std::string client = base_ + "/client";
  std::vector<Failure_Item> items, pulled;
  pull_in_a_session(settings,
                    {{"d\\f.txt", FT_REGULAR_FILE, 6}, {"d\\sub", FT_DIRECTORY, 0}, {"d\\sub\\g.txt", FT_REGULAR_FILE, 6}},
                    client, items, pulled);

  EXPECT_TRUE(items.empty());
  EXPECT_TRUE(pulled.empty());
  EXPECT_EQ(read(client + "/d/f.txt"), "nested");
  EXPECT_EQ(read(client + "/d/sub/g.txt"), "deeper");
}

// A pull never reads an item at or below a name this process's sync library is making, whoever asks
// for it: the item fails on its own as not found, and what else was asked for arrives, a user's item
// whose name begins like ours among it.
TEST_F(Receiver_Test, APullNeverReadsANameOfOurs) {
  const std::string ours = own_name_prefix();
  stdfs::create_directories(root() + "/" + ours + "copy-1");
  write(root() + "/" + ours + "copy-1/f.txt", "a copy of ours");
  stdfs::create_directories(root() + "/d");
  write(root() + "/d/" + ours + "1", "a file being received");
  write(root() + "/d/g.txt", "the user's");
  stdfs::create_directories(root() + "/.quarn-copy-1");
  write(root() + "/.quarn-copy-1/f.txt", "the user's copy");
  write(root() + "/d/.quarn-5-1", "the user's file");
  auto settings = [](Role role) {
    auto ctx = std::make_shared<Context>(role);
    ctx->set_peer_separator('/');
    return ctx;
  };
  const std::string client = base_ + "/client";
  std::vector<Failure_Item> items, pulled;
  pull_in_a_session(settings,
                    {{ours + "copy-1", FT_DIRECTORY, 0},
                     {ours + "copy-1/f.txt", FT_REGULAR_FILE, 14},
                     {"d/" + ours + "1", FT_REGULAR_FILE, 21},
                     {"d/g.txt", FT_REGULAR_FILE, 10},
                     {".quarn-copy-1", FT_DIRECTORY, 0},
                     {".quarn-copy-1/f.txt", FT_REGULAR_FILE, 15},
                     {"d/.quarn-5-1", FT_REGULAR_FILE, 15}},
                    client, items, pulled);

  std::set<std::string> refused;
  for (const auto& f : items) {
    EXPECT_EQ(f.code, Failure_Code::path_not_found) << f.path;
    refused.insert(f.path);
  }
  EXPECT_EQ(refused, (std::set<std::string>{ours + "copy-1", ours + "copy-1/f.txt", "d/" + ours + "1"}));
  EXPECT_EQ(read(client + "/d/g.txt"), "the user's");
  EXPECT_EQ(read(client + "/.quarn-copy-1/f.txt"), "the user's copy");
  EXPECT_EQ(read(client + "/d/.quarn-5-1"), "the user's file");
  EXPECT_FALSE(stdfs::exists(client + "/" + ours + "copy-1"));
  EXPECT_FALSE(stdfs::exists(client + "/d/" + ours + "1"));
}

// A digest request over a copy of many blocks is answered with every block's MD5 in block order,
// up to the short last block, and the delta that follows arrives.
TEST_F(Receiver_Test, DigestAnswersFollowTheBlocksInOrder) {
  constexpr std::uint32_t BS = 65536;
  std::string data(40 * BS + 100, '\0');
  std::uint32_t x = 17;
  for (auto& c : data) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  write(root() + "/big.bin", data);
  Pipe pipe;
  Local_Receiver receiver(wroot(), pipe.local);
  ASSERT_TRUE(receiver.start());
  Script peer(pipe.peer);
  msg::File f;
  f.path = "big.bin";
  f.size = data.size() + 5;
  f.mtime = f.atime = File_Time{1600000000, 5};
  f.sync_options = to_u32(Sync_Options::bcdigest);
  f.recv_sync_result = true;
  msg::Start_Digest_Stream start;
  msg::Data_Digest_Stream request(BS, 0, 0, 4000, 0, 16, 3 * BS, {});
  ASSERT_TRUE(peer.message(f) && send_stream(*pipe.peer, start, peer.buf()) &&
              send_stream(*pipe.peer, request, peer.buf()));
  msg::Stream_Header hdr;
  ASSERT_TRUE(recv_stream(*pipe.peer, hdr, peer.buf()));
  msg::Data_Digest_Stream answer;
  ASSERT_TRUE(answer.parse(peer.buf()));
  std::vector<std::string> expected;
  for (std::uint64_t at = 3 * BS; at + BS <= data.size(); at += BS) expected.push_back(test_support::md5(data.substr(at, BS)));
  EXPECT_EQ(answer.entries(), expected);
  EXPECT_EQ(answer.last(), 1);
  EXPECT_EQ(answer.start_offset(), 3u * BS);

  msg::Data_Digest_Stream final_request(BS, 0, 1, 0, 0, 16, 40 * BS, {});
  ASSERT_TRUE(send_stream(*pipe.peer, final_request, peer.buf()) &&
              peer.stream(Stream_Type::data, data.substr(40 * BS) + "added") && peer.end_stream());
  EXPECT_EQ(peer.result(), Failure_Code::no_failure);
  std::vector<Failure_Item> items;
  ASSERT_TRUE(peer.finish(items));
  EXPECT_TRUE(receiver.result().get());
  EXPECT_EQ(read(root() + "/big.bin"), data + "added");
}

// A delta to a copy that is missing ends as any new file: its content and the permissions a new
// file gets, the staged bytes taking the name without a copy.
TEST_F(Receiver_Test, DeltaIntoAMissingCopyEndsAsANewFile) {
  const mode_t mask = ::umask(022);
  Pipe pipe;
  Local_Receiver receiver(wroot(), pipe.local);
  ASSERT_TRUE(receiver.start());
  Script peer(pipe.peer);
  const std::string content(200000, 'n');
  ASSERT_TRUE(peer.delta("sub/new.bin", content.size(), 0, content, true));
  EXPECT_EQ(peer.result(), Failure_Code::no_failure);
  std::vector<Failure_Item> items;
  ASSERT_TRUE(peer.finish(items));
  EXPECT_TRUE(receiver.result().get());
  ::umask(mask);
  EXPECT_EQ(read(root() + "/sub/new.bin"), content);
  struct stat st {};
  ASSERT_EQ(::stat((root() + "/sub/new.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(root() + "/sub"), stdfs::directory_iterator()), 1);
}

// Two sessions receive one file at once, each into a file of its own: the one that completes last
// leaves its content and time under the name, a partial file never takes it, and one broken off
// changes nothing. The same where the file system has no unnamed files.
TEST_F(Receiver_Test, TwoSessionsReceivingOneFileLeaveTheLastCompleteOne) {
  enum class End { a_then_b, b_then_a, a_then_b_broken_off };
  struct Case {
    const char* name;
    End end;
    char expected;
  };
  const Case cases[] = {
      {"the first to begin completes last", End::b_then_a, 'a'},
      {"the first to begin completes first", End::a_then_b, 'b'},
      {"the second is broken off after the first completed", End::a_then_b_broken_off, 'a'},
  };
  const std::string a(4 * PIPE_SIZE, 'a'), b(4 * PIPE_SIZE, 'b');
  const std::size_t sent = 3 * PIPE_SIZE;
  const File_Time a_time{1500000000, 0}, b_time{1400000000, 0};
  for (const bool unnamed : {true, false}) {
    Scoped_File_Settings settings({.no_unnamed_files = !unnamed});
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (unnamed ? "" : ", without unnamed files"));
      write(root() + "/f.txt", "old");
      Pipe pa(PIPE_SIZE), pb(PIPE_SIZE);
      Local_Receiver ra(wroot(), pa.local), rb(wroot(), pb.local);
      ASSERT_TRUE(ra.start());
      ASSERT_TRUE(rb.start());
      Script first(pa.peer), second(pb.peer);
      ASSERT_TRUE(first.begin_file("f.txt", a, sent, a_time));
      ASSERT_TRUE(second.begin_file("f.txt", b, sent, b_time));
      std::vector<Failure_Item> items;
      if (c.end == End::b_then_a) {
        ASSERT_TRUE(second.end_data(b, sent));
        EXPECT_EQ(second.result(), Failure_Code::no_failure);
        ASSERT_TRUE(first.end_data(a, sent));
        EXPECT_EQ(first.result(), Failure_Code::no_failure);
      } else {
        ASSERT_TRUE(first.end_data(a, sent));
        EXPECT_EQ(first.result(), Failure_Code::no_failure);
        if (c.end == End::a_then_b) {
          ASSERT_TRUE(second.end_data(b, sent));
          EXPECT_EQ(second.result(), Failure_Code::no_failure);
        } else {
          pb.peer->disconnect();
          EXPECT_FALSE(rb.result().get());
        }
      }
      ASSERT_TRUE(first.finish(items));
      EXPECT_TRUE(ra.result().get());
      if (c.end != End::a_then_b_broken_off) {
        ASSERT_TRUE(second.finish(items));
        EXPECT_TRUE(rb.result().get());
      }
      EXPECT_TRUE(items.empty());
      EXPECT_EQ(read(root() + "/f.txt"), c.expected == 'a' ? a : b);
      EXPECT_EQ(mtime_of(root() + "/f.txt"), (c.expected == 'a' ? a_time : b_time).tv_sec);
      EXPECT_EQ(names(), std::vector<std::string>{"f.txt"});
    }
  }
}

// A delta goes only to the copy its digests were made of: a copy replaced by a second session, or
// written in place (same inode, same size and modification time), after the digests or while the
// tail arrives, fails the delta and stays as that change left it.
TEST_F(Receiver_Test, ADeltaLandsOnlyOnTheCopyItsDigestsWereMadeOf) {
  enum class Change { replaced, written_in_place };
  struct Case {
    const char* name;
    Change change;
    bool while_tail_arrives;
  };
  const Case cases[] = {
      {"replaced after the digests", Change::replaced, false},
      {"written in place after the digests", Change::written_in_place, false},
      {"replaced while the tail arrives", Change::replaced, true},
      {"written in place while the tail arrives", Change::written_in_place, true},
  };
  const std::string tail(4 * PIPE_SIZE, 'T');
  const std::size_t sent = 3 * PIPE_SIZE;
  const std::string f = root() + "/f.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(f, "aaaa");
    const timespec old_time[2] = {{1300000000, 0}, {1300000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), old_time, 0), 0);
    Pipe pa(PIPE_SIZE), pb(PIPE_SIZE);
    Local_Receiver ra(wroot(), pa.local), rb(wroot(), pb.local);
    ASSERT_TRUE(ra.start());
    ASSERT_TRUE(rb.start());
    Script delta(pa.peer), second(pb.peer);
    auto change = [&] {
      if (c.change == Change::replaced) {
        ASSERT_TRUE(second.file("f.txt", "bbbb", true, File_Time{1400000000, 0}));
        EXPECT_EQ(second.result(), Failure_Code::no_failure);
        return;
      }
      const int fd = ::open(f.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, "bbbb", 4, 0), 4);
      ASSERT_EQ(::futimens(fd, old_time), 0);  // only the change time tells
      ::close(fd);
    };
    ASSERT_TRUE(delta.begin_delta("f.txt", 4 + tail.size(), true));
    if (!c.while_tail_arrives) change();
    ASSERT_TRUE(delta.send_tail(4, tail, sent));
    if (c.while_tail_arrives) change();
    ASSERT_TRUE(delta.end_data(tail, sent));
    EXPECT_EQ(delta.result(), Failure_Code::open_failure);
    std::vector<Failure_Item> items;
    ASSERT_TRUE(delta.finish(items));
    ASSERT_TRUE(second.finish(items));
    EXPECT_TRUE(ra.result().get());
    EXPECT_TRUE(rb.result().get());
    EXPECT_EQ(read(f), "bbbb");
    EXPECT_EQ(mtime_of(f), c.change == Change::replaced ? 1400000000 : 1300000000);
    EXPECT_EQ(names(), std::vector<std::string>{"f.txt"});
  }
}

// Two writers of one file never interleave. The first delta is held between its look at the copy and
// its write until the second writer has come as far as it can: a second delta of the same copy then
// waits for the first and finds the copy changed (ESTALE); a whole file takes the name meanwhile,
// and the delta, whose copy is no longer named, fails the same way. The file is whole as one of them.
TEST_F(Receiver_Test, TwoDeltasOfOneFileNeverInterleave) {
  enum class Second { delta, whole_file };
  struct Case {
    const char* name;
    Second second;
  };
  const Case cases[] = {{"a second delta", Second::delta}, {"a whole file", Second::whole_file}};
  // Neither keeps anything of the old content, and the second is the shorter.
  const std::string old_content(4 * PIPE_SIZE, 'o'), first(4 * PIPE_SIZE, 'A'), second(3 * PIPE_SIZE, 'B');
  struct Unhook {
    ~Unhook() { set_copy_checked_hook_for_testing(nullptr); }
  } unhook;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(root() + "/f.txt", old_content);
    Gate first_checked, second_came;
    std::atomic<int> checks{0};
    set_copy_checked_hook_for_testing([&] {
      if (checks++ > 0) {
        second_came.open();  // the second delta found the copy unchanged as well
        return;
      }
      first_checked.open();
      second_came.opened.wait_for(std::chrono::seconds(60));  // a guard only: the event comes first
    });
    Scoped_File_Settings settings({.lock_busy = [&](int) { second_came.open(); }});

    Pipe pa, pb;
    Local_Receiver ra(wroot(), pa.local), rb(wroot(), pb.local);
    struct Release {
      Gate& gate;
      ~Release() { gate.open(); }  // never leaves the first writer held, whatever fails here
    } release{second_came};
    ASSERT_TRUE(ra.start());
    ASSERT_TRUE(rb.start());
    Script one(pa.peer), two(pb.peer);
    ASSERT_TRUE(one.delta("f.txt", first.size(), 0, first, true));
    ASSERT_EQ(first_checked.opened.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    std::uint64_t native_one = 0, native_two = 0;
    Failure_Code answer_two = Failure_Code::unknown_failure;
    if (c.second == Second::delta) {
      ASSERT_TRUE(two.delta("f.txt", second.size(), 0, second, true));
    } else {
      ASSERT_TRUE(two.file("f.txt", second, true));
      answer_two = two.result(&native_two);
      second_came.open();
    }
    const Failure_Code answer_one = one.result(&native_one);
    if (c.second == Second::delta) answer_two = two.result(&native_two);
    std::vector<Failure_Item> items;
    ASSERT_TRUE(one.finish(items));
    ASSERT_TRUE(two.finish(items));
    EXPECT_TRUE(ra.result().get());
    EXPECT_TRUE(rb.result().get());

    if (c.second == Second::delta) {
      EXPECT_EQ(answer_one, Failure_Code::no_failure);
      EXPECT_EQ(answer_two, Failure_Code::open_failure);
      EXPECT_EQ(native_two, static_cast<std::uint64_t>(ESTALE));
      EXPECT_TRUE(read(root() + "/f.txt") == first);
    } else {
      EXPECT_EQ(answer_two, Failure_Code::no_failure);
      EXPECT_EQ(answer_one, Failure_Code::open_failure);
      EXPECT_EQ(native_one, static_cast<std::uint64_t>(ESTALE));
      EXPECT_TRUE(read(root() + "/f.txt") == second);
    }
    EXPECT_EQ(names(), std::vector<std::string>{"f.txt"});
  }
}

// A delta waits for a lock on the copy held by another process, but not for ever: released while
// it waits, the delta lands; held past the wait, the file fails as in use (EBUSY) and stays as it is.
TEST_F(Receiver_Test, ADeltaWaitsForALockOnItsCopyOnlySoLong) {
  struct Case {
    const char* name;
    bool released;
  };
  const Case cases[] = {{"released while the delta waits", true}, {"held past the wait", false}};
  const std::string f = root() + "/f.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(f, "aaaa");
    file_access::Unique_Fd holder(::open(f.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(holder.valid());
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    bool waited = false;
    file_access::Test_Settings test;
    if (c.released) {
      test.lock_busy = [&](int) {
        waited = true;
        ::flock(holder.get(), LOCK_UN);
      };
    } else {
      test.lock_busy = [&](int) { waited = true; };
      test.lock_wait = std::chrono::milliseconds(0);
    }
    Scoped_File_Settings settings(std::move(test));
    Pipe pipe;
    Local_Receiver receiver(wroot(), pipe.local);
    ASSERT_TRUE(receiver.start());
    Script peer(pipe.peer);
    ASSERT_TRUE(peer.delta("f.txt", 8, 4, "TAIL", true));
    std::uint64_t native = 0;
    const Failure_Code answer = peer.result(&native);
    std::vector<Failure_Item> items;
    ASSERT_TRUE(peer.finish(items));
    EXPECT_TRUE(receiver.result().get());
    EXPECT_TRUE(waited);
    if (c.released) {
      EXPECT_EQ(answer, Failure_Code::no_failure);
      EXPECT_EQ(read(f), "aaaaTAIL");
    } else {
      EXPECT_EQ(answer, Failure_Code::open_failure);
      EXPECT_EQ(native, static_cast<std::uint64_t>(EBUSY));
      EXPECT_EQ(read(f), "aaaa");
    }
  }
}

// A FIFO put in place of the copy between the look at it and its open for writing is not taken as
// the copy: the delta fails at the open and the FIFO gets neither bytes nor times.
TEST_F(Receiver_Test, AFifoSwappedInAsTheCopyIsOpenedIsNeitherWrittenNorTouched) {
  const std::string f = root() + "/f.txt", fifo = root() + "/fifo";
  write(f, "aaaa");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // a write open would not block
  ASSERT_GE(reader, 0);
  const timespec fifo_time[2] = {{1300000000, 0}, {1300000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, fifo.c_str(), fifo_time, 0), 0);
  bool swapped = false;
  Scoped_File_Settings settings({.opening_to_write = [&](int dir_fd, const std::string& name) {
    if (swapped || name != "f.txt") return;
    swapped = ::renameat(AT_FDCWD, fifo.c_str(), dir_fd, name.c_str()) == 0;
  }});
  Pipe pipe;
  Local_Receiver receiver(wroot(), pipe.local);
  ASSERT_TRUE(receiver.start());
  Script peer(pipe.peer);
  ASSERT_TRUE(peer.delta("f.txt", 8, 4, "TAIL", true));
  std::uint64_t native = 0;
  EXPECT_EQ(peer.result(&native), Failure_Code::open_failure);
  EXPECT_EQ(native, static_cast<std::uint64_t>(ENXIO));  // refused at the open itself
  std::vector<Failure_Item> items;
  ASSERT_TRUE(peer.finish(items));
  EXPECT_TRUE(receiver.result().get());
  ASSERT_TRUE(swapped);
  struct stat st {};
  ASSERT_EQ(::lstat(f.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mtim.tv_sec, 1300000000);
  char byte;
  EXPECT_LE(::read(reader, &byte, 1), 0);
  ::close(reader);
}

// Where the file system has no unnamed files, files of our own have names: an item renamed onto
// such a name right after it was made is kept there, and only our own file is taken (a new
// file's, a delta's staging file's).
TEST_F(Receiver_Test, AnItemRenamedOntoANameOfOurOwnIsKept) {
  struct Case {
    const char* name;
    bool delta;
    const char* expected;
    Failure_Code answer;
  };
  const Case cases[] = {
      {"the staging file of a delta", true, "aaaaTAIL", Failure_Code::no_failure},
      {"the new file of a whole file", false, "aaaa", Failure_Code::open_failure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(root());
    stdfs::create_directories(root());
    write(root() + "/f.txt", "aaaa");
    write(root() + "/precious.txt", "precious");
    bool renamed = false;
    Scoped_File_Settings settings({.no_unnamed_files = true, .named = [&](int dir_fd, const std::string& name) {
      if (!renamed) renamed = ::renameat(AT_FDCWD, (root() + "/precious.txt").c_str(), dir_fd, name.c_str()) == 0;
    }});
    Pipe pipe;
    Local_Receiver receiver(wroot(), pipe.local);
    ASSERT_TRUE(receiver.start());
    Script peer(pipe.peer);
    ASSERT_TRUE(c.delta ? peer.delta("f.txt", 8, 4, "TAIL", true) : peer.file("f.txt", "new content", true));
    EXPECT_EQ(peer.result(), c.answer);
    std::vector<Failure_Item> items;
    ASSERT_TRUE(peer.finish(items));
    EXPECT_TRUE(receiver.result().get());
    ASSERT_TRUE(renamed);
    EXPECT_EQ(read(root() + "/f.txt"), c.expected);
    const auto now = names();
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0].rfind(".quarn-", 0), 0u);
    EXPECT_EQ(read(root() + "/" + now[0]), "precious");
  }
}

// Reparse data of a link to "target", of a junction (a mount point) and of a tagged file.
const std::string LINK_DATA = make_symlink_reparse_data("target");
const std::string JUNCTION_DATA("\x03\0\0\xA0" "\0\0\0\0", 8);
const std::string TAGGED_DATA("\x17\0\0\x80" "\x04\0\0\0" "abcd", 12);

// A link or a reparse point takes its name only once it is complete. While its streams arrive the
// item at the name stands as it was; a session broken off, an item the sender gives up, or a
// reparse point whose data breaks off leaves the old file byte for byte (its named stream too) under
// its name, with nothing of ours beside it. A complete one takes the name with its time, and a folder
// with content in its way goes aside to its conflict name only then, before the item takes the name:
// while the name is free, the folder's content is under its conflict name, never under one of ours.
TEST_F(Receiver_Test, ALinkOrReparsePointReplacesTheItemAtItsNameOnlyOnceComplete) {
  enum class End { broken_in_reparse_data, given_up, broken_in_data, complete };
  enum class Kind { link, file, folder };
  struct Case {
    const char* name;
    bool folder_there;  // a folder with content at the name, else a file
    std::uint64_t attributes;
    End end;
    Kind arrives;
  };
  const Case cases[] = {
      {"broken off during the reparse data", false, 0x400, End::broken_in_reparse_data, Kind::link},
      {"given up with a skip stream", false, 0x400, End::given_up, Kind::link},
      {"a reparse point whose data breaks off", false, 0x420, End::broken_in_data, Kind::file},
      {"a link over a file", false, 0x400, End::complete, Kind::link},
      {"a reparse point with data over a file", false, 0x420, End::complete, Kind::file},
      {"a link over a folder with content", true, 0x400, End::complete, Kind::link},
      {"a junction over a folder with content", true, 0x410, End::complete, Kind::folder},
  };
  const bool streams = file_access::supports_streams(root());
  const std::string f = root() + "/f";
  const std::string first(4 * PIPE_SIZE, 's');  // long enough to catch the receiver in the middle of the item
  const std::size_t sent = 3 * PIPE_SIZE;
  const File_Time t{1500000000, 0};
  std::string s2_name;  // ":s2:$DATA" in UTF-16LE
  for (char ch : std::string(":s2:$DATA")) s2_name += std::string{ch, '\0'};
  for (const bool unnamed : {true, false}) {
    for (const auto& c : cases) {
      std::optional<std::vector<std::string>> between;  // the names while the folder is aside
      std::string content_between;                      // the one among them that held its content
      Scoped_File_Settings settings({.no_unnamed_files = !unnamed, .taken_out = [&](int, const std::string&) {
        between = names();
        for (const auto& n : *between)
          if (read(root() + "/" + n + "/inner/x") == "inner") content_between = n;
      }});
      SCOPED_TRACE(std::string(c.name) + (unnamed ? "" : ", without unnamed files"));
      stdfs::remove_all(root());
      stdfs::create_directories(root());
      if (c.folder_there) {
        stdfs::create_directories(f + "/inner");
        write(f + "/inner/x", "inner");
      } else {
        write(f, "old bytes");
        if (streams) {
          ASSERT_EQ(::setxattr(f.c_str(), "user.ads.s1", "old stream", 10, 0), 0);
        }
      }
      struct stat old_st {};
      ASSERT_EQ(::lstat(f.c_str(), &old_st), 0);
      const auto before = snapshot(root());

      Pipe pipe(PIPE_SIZE);
      Local_Receiver receiver(wroot(), pipe.local);
      ASSERT_TRUE(receiver.start());
      Script peer(pipe.peer);
      msg::Reparse_File m("f", {}, 0, c.attributes, t, t, t, c.end == End::given_up || c.end == End::complete);
      ASSERT_TRUE(peer.message(m));
      ASSERT_TRUE(peer.begin_stream(Stream_Type::security_data, first, sent));
      auto others = snapshot(root());  // all but the arriving item's own temporary name
      std::erase_if(others, [](const auto& e) { return is_own_live_name(e.first.substr(0, e.first.find('/'))); });
      EXPECT_TRUE(others == before) << "while the item arrives";
      ASSERT_TRUE(peer.rest(first, sent));
      const std::string& reparse =
          c.arrives == Kind::link ? LINK_DATA : (c.arrives == Kind::folder ? JUNCTION_DATA : TAGGED_DATA);
      if (c.end == End::broken_in_reparse_data) {
        ASSERT_TRUE(peer.begin_stream(Stream_Type::reparse_datas, reparse, reparse.size() / 2));
      } else if (c.end == End::given_up) {
        ASSERT_TRUE(peer.stream(Stream_Type::skip, "") && peer.end_stream());
      } else {
        ASSERT_TRUE(peer.stream(Stream_Type::reparse_datas, reparse));
        if (c.end == End::broken_in_data) {
          ASSERT_TRUE(peer.begin_stream(Stream_Type::data, "new content", 4));
        } else {
          if (c.arrives == Kind::file) {
            ASSERT_TRUE(peer.stream(Stream_Type::data, "new content"));
          }
          if (c.arrives != Kind::link && streams) {
            ASSERT_TRUE(peer.stream(Stream_Type::alternate_data, s2_name + "new stream",
                                    static_cast<std::uint32_t>(s2_name.size())));
          }
          ASSERT_TRUE(peer.end_stream());
        }
      }

      if (c.end != End::given_up && c.end != End::complete) {
        pipe.peer->disconnect();
        EXPECT_FALSE(receiver.result().get());
      } else {
        EXPECT_EQ(peer.result(), Failure_Code::no_failure);
        std::vector<Failure_Item> items;
        ASSERT_TRUE(peer.finish(items));
        EXPECT_TRUE(receiver.result().get());
        EXPECT_TRUE(items.empty());
      }
      if (c.end != End::complete) {
        EXPECT_TRUE(snapshot(root()) == before);
        struct stat st {};
        EXPECT_TRUE(::lstat(f.c_str(), &st) == 0 && st.st_ino == old_st.st_ino) << "the same file under its name";
        continue;
      }
      const auto now = names();
      ASSERT_EQ(now.size(), c.folder_there ? 2u : 1u);
      EXPECT_EQ(now[0], "f");
      if (c.folder_there) {
        EXPECT_TRUE(std::regex_match(now[1], std::regex(R"(f\(\d{14}\))"))) << now[1];
        EXPECT_EQ(read(root() + "/" + now[1] + "/inner/x"), "inner");
        ASSERT_TRUE(between.has_value()) << "set aside before the item took the name";
        EXPECT_EQ(content_between, now[1]);
        EXPECT_EQ(std::count(between->begin(), between->end(), "f"), 0);
      }
      EXPECT_EQ(mtime_of(f), t.tv_sec);
      if (c.arrives == Kind::link) {
        ASSERT_TRUE(stdfs::is_symlink(f));
        EXPECT_EQ(stdfs::read_symlink(f).string(), "target");
        continue;
      }
      const std::map<std::string, std::string> new_streams =
          streams ? std::map<std::string, std::string>{{"s2", "new stream"}} : std::map<std::string, std::string>{};
      const Item item = snapshot(root()).at("f");
      EXPECT_EQ(item.streams, new_streams);
      if (c.arrives == Kind::file) {
        EXPECT_EQ(item.kind, 'f');
        EXPECT_EQ(item.content, "new content");
      } else {
        EXPECT_EQ(item.kind, 'd');
        EXPECT_TRUE(stdfs::is_empty(f));
      }
    }
  }
}

// Once what was in the way of a link or reparse point has gone (a folder with content to its
// conflict name, an empty folder or a link removed), the item takes the name only while it is free:
// whatever the user put there in between stays as it is, the folder set aside stays at its conflict
// name with its content, nothing of ours remains, and the failure is answered.
TEST_F(Receiver_Test, WhatTheUserPutsAtTheNameOnceItIsFreeStaysThere) {
  enum class In_Way { folder_with_content, empty_folder, link };
  struct Case {
    const char* name;
    std::uint64_t attributes;
    const std::string& data;
    const char* content;  // of a reparse file
    In_Way in_way;
    bool exchange;     // the file system has exchanges
    char made;         // what the user makes at the free name: a folder with an entry, an empty one, a file, a link
  };
  const Case cases[] = {
      {"a folder with an entry, where a link goes", 0x400, LINK_DATA, "", In_Way::folder_with_content, true, 'd'},
      {"a file, where a link goes", 0x400, LINK_DATA, "", In_Way::folder_with_content, true, 'f'},
      {"a link, where a link goes", 0x400, LINK_DATA, "", In_Way::folder_with_content, true, 'l'},
      {"an empty folder, where a junction goes", 0x410, JUNCTION_DATA, "", In_Way::folder_with_content, true, 'e'},
      {"a file, where a reparse file goes", 0x420, TAGGED_DATA, "new content", In_Way::folder_with_content, true, 'f'},
      {"a file, where a link goes after an empty folder", 0x400, LINK_DATA, "", In_Way::empty_folder, true, 'f'},
      {"an empty folder, where a junction goes after a link, without exchanges", 0x410, JUNCTION_DATA, "",
       In_Way::link, false, 'e'},
  };
  const std::string f = root() + "/f";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(root());
    stdfs::create_directories(root());
    if (c.in_way == In_Way::link) {
      stdfs::create_symlink("old target", f);
    } else {
      stdfs::create_directories(f);
      if (c.in_way == In_Way::folder_with_content) {
        stdfs::create_directories(f + "/inner");
        write(f + "/inner/x", "inner");
      }
    }
    bool made = false;
    Scoped_File_Settings settings({.no_exchange = !c.exchange, .taken_out = [&](int dir_fd, const std::string& name) {
      const char* n = name.c_str();
      switch (c.made) {
        case 'd': made = ::mkdirat(dir_fd, n, 0755) == 0 && ::mkdirat(dir_fd, (name + "/new").c_str(), 0755) == 0; break;
        case 'e': made = ::mkdirat(dir_fd, n, 0755) == 0; break;
        case 'l': made = ::symlinkat("user's target", dir_fd, n) == 0; break;
        default: {
          const int fd = ::openat(dir_fd, n, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          made = fd >= 0 && ::write(fd, "user's", 6) == 6;
          if (fd >= 0) ::close(fd);
        }
      }
    }});
    EXPECT_EQ(reparse_in_a_session("f", c.attributes, c.data, c.content), Failure_Code::open_failure);
    const auto now = names();
    if (!made || now.size() != (c.in_way == In_Way::folder_with_content ? 2u : 1u)) {
      ADD_FAILURE() << "made: " << made << ", names: " << now.size();
      continue;
    }
    EXPECT_EQ(now[0], "f");
    const Item there = snapshot(root()).at("f");
    switch (c.made) {
      case 'd': EXPECT_TRUE(stdfs::is_directory(f + "/new") && !stdfs::is_symlink(f)); break;
      case 'e': EXPECT_TRUE(there.kind == 'd' && stdfs::is_empty(f)); break;
      case 'l': EXPECT_TRUE(there.kind == 'l' && there.content == "user's target"); break;
      default: EXPECT_TRUE(there.kind == 'f' && there.content == "user's");
    }
    if (c.in_way == In_Way::folder_with_content) {
      EXPECT_TRUE(std::regex_match(now[1], std::regex(R"(f\(\d{14}\))"))) << now[1];
      EXPECT_EQ(read(root() + "/" + now[1] + "/inner/x"), "inner");
    }
  }
}

// On a file system that refuses RENAME_NOREPLACE (bindfs, a FUSE file system whose daemon does not
// take the flag, and has neither exchanges nor unnamed files), the item takes the name freed for it by
// a hard link, which fails where the name is taken: a file the user writes at the name right before
// that stays, nothing of ours remains, and the answer is open_failure. Runs in a child with a mount
// namespace of its own, over a bindfs mount of a folder beside the root.
TEST_F(Receiver_Test, OnAFileSystemWithoutNoReplaceWhatTheUserWritesAtTheFreeNameStays) {
  struct Case {
    const char* name;
    std::uint64_t attributes;
    const std::string& data;
    const char* content;
  };
  const Case cases[] = {
      {"a link after an empty folder", 0x400, LINK_DATA, ""},
      {"a reparse file after an empty folder", 0x420, TAGGED_DATA, "new content"},
  };
  const std::string backing = base_ + "/backing";
  const auto run = [&] {
    stdfs::create_directories(backing);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("bindfs", "bindfs", backing.c_str(), root().c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 77;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      for (const auto& e : stdfs::directory_iterator(root())) stdfs::remove_all(e.path());
      stdfs::create_directories(root() + "/f");
      bool made = false;
      Scoped_File_Settings settings({.taking_free_name = [&](int dir_fd, const std::string& name) {
        const int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        made = fd >= 0 && ::write(fd, "user's", 6) == 6;
        if (fd >= 0) ::close(fd);
      }});
      EXPECT_EQ(reparse_in_a_session("f", c.attributes, c.data, c.content), Failure_Code::open_failure);
      EXPECT_TRUE(made);
      EXPECT_EQ(names(), std::vector<std::string>{"f"});
      EXPECT_EQ(read(root() + "/f"), "user's");
    }
    ::umount2(root().c_str(), MNT_DETACH);
    return 0;
  };
  EXPECT_PASSES_IN_OWN_MOUNT_NAMESPACE(run, "no mount namespace of its own with a bindfs mount (needs bindfs and /dev/fuse)");
}

// A folder in the way of a link or reparse point is never under a name of ours, whichever step a
// crash follows: an empty one is removed, and one the user fills after the receiver looked at it
// goes to its conflict name with what it holds, with exchanges and without. At each step (right
// before and right after what is in the way moves or goes) the disk holds no folder under a name of
// ours, and the user's file is in the folder under its own name or its conflict name.
TEST_F(Receiver_Test, AFolderInTheWayIsUnderItsNameOrItsConflictNameWhicheverStepACrashFollows) {
  struct Case {
    const char* name;
    std::uint64_t attributes;
    const std::string& data;
    const char* content;  // of a reparse file
    bool filled;          // the user writes x into the empty folder once the receiver has looked at it
  };
  const Case cases[] = {
      {"a link over an empty folder", 0x400, LINK_DATA, "", false},
      {"a link over an empty folder filled after the look", 0x400, LINK_DATA, "", true},
      {"a reparse file over an empty folder filled after the look", 0x420, TAGGED_DATA, "new content", true},
  };
  const std::string f = root() + "/f";
  const std::regex conflict_name(R"(f\(\d{14}\))");
  for (const bool exchange : {true, false}) {
    for (const auto& c : cases) {
      const std::string label = std::string(c.name) + (exchange ? "" : ", without exchanges");
      SCOPED_TRACE(label);  // the steps are looked at on the receiver's thread: their messages name it too
      stdfs::remove_all(root());
      stdfs::create_directories(f);
      bool filled = false;
      int steps = 0;
      const auto look = [&] {
        ++steps;
        std::string holder;  // the name of the folder that holds x
        for (const auto& n : names()) {
          EXPECT_FALSE(is_own_live_name(n) && stdfs::is_directory(root() + "/" + n))
              << n << " at step " << steps << " of " << label;
          if (filled && read(root() + "/" + n + "/x") == "user's") holder = n;
        }
        if (filled) {
          EXPECT_TRUE(holder == "f" || std::regex_match(holder, conflict_name))
              << "x is in \"" << holder << "\" at step " << steps << " of " << label;
        }
      };
      Scoped_File_Settings settings({.no_exchange = !exchange,
                                     .taking_out = [&](int, const std::string&) {
                                       if (c.filled && !filled) {
                                         write(f + "/x", "user's");
                                         filled = true;
                                       }
                                       look();
                                     },
                                     .taken_out = [&](int, const std::string&) { look(); }});
      EXPECT_EQ(reparse_in_a_session("f", c.attributes, c.data, c.content), Failure_Code::no_failure);
      EXPECT_GE(steps, 2);
      EXPECT_EQ(filled, c.filled);
      const auto now = names();
      ASSERT_EQ(now.size(), c.filled ? 2u : 1u);
      EXPECT_EQ(now[0], "f");
      const Item arrived = snapshot(root()).at("f");
      EXPECT_EQ(arrived.kind, *c.content ? 'f' : 'l');
      EXPECT_EQ(arrived.content, *c.content ? c.content : "target");
      if (c.filled) {
        EXPECT_TRUE(std::regex_match(now[1], conflict_name)) << now[1];
        EXPECT_EQ(read(root() + "/" + now[1] + "/x"), "user's");
      }
    }
  }
}

}  // namespace
}  // namespace receiver_test
