// Writes the seed corpora of the fuzz targets with the program's own generators: real sender
// sessions recorded against a real receiver, messages and streams as the sync library generates
// them, relay and encryption frames as the connections write them, backup streams as the reader
// produces them from real items, manager frames as the link frames them, front-end requests in the
// front-end's form and the shipped config.ini. They come out the same at every run: the entries sent
// carry fixed times, and the connections draw their IVs from a fixed sequence.
//
//   fuzz_corpus <repository> [target...]   writes tests/fuzz/corpus/<target>/<name> there, for the
//                                          targets named (all without a name); files are replaced
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
// RAND_set_rand_method, deprecated but the one way to hand OpenSSL's random bytes a fixed sequence.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>

#include "Message.pb.h"
#include "fuzz_support.h"
#include "libquarn/backup_stream.h"
#include "libquarn/buffer_connection.h"
#include "libquarn/buffer_endpoint.h"
#include "libquarn/context.h"
#include "libquarn/encryption_connection.h"
#include "libquarn/frame.h"
#include "libquarn/generator.h"
#include "libquarn/message.h"
#include "libquarn/network.h"
#include "libquarn/proxy_connection.h"
#include "libquarn/receiver.h"
#include "libquarn/sender.h"
#include "libquarn/stream.h"
#include "manager_socket.h"
#include "orvik/text.h"
#include "receiver_root.h"

using namespace libquarn;
namespace fs = std::filesystem;

namespace {

// The corpus folder, <repository>/tests/fuzz/corpus. main sets it before it runs any of the unit
// writers, because save builds every path from it.
std::string g_out;

// Makes the target's folder when it is not there yet, so a new target needs no other preparation.
// A seed is known by target and name alone: two units that use the same pair leave only the later
// one's bytes.
void save(const std::string& target, const std::string& name, const std::string& bytes) {
  fs::create_directories(g_out + "/" + target);
  fuzz::write_file(g_out + "/" + target + "/" + name, bytes);
}

// The random bytes every caller of OpenSSL's RAND_bytes gets here (the connections' IVs).
fuzz::Rng g_random(1);

// Keeps the low 8 bits of each number drawn from g_random. The position in the sequence is shared
// by all callers, so the bytes a connection gets depend on how many were drawn before it.
// Returning 1 is OpenSSL's sign of success.
int fixed_random_bytes(unsigned char* buf, int num) {
  for (int i = 0; i < num; ++i) buf[i] = static_cast<unsigned char>(g_random.next());
  return 1;
}

// Tells OpenSSL that the generator is seeded, so a caller that asks RAND_status first goes on to
// draw bytes.
int fixed_random_status() { return 1; }

// The members are, in OpenSSL's order, seed, bytes, cleanup, add, pseudorand and status. Both
// calls that give bytes lead to the same function, so they share one sequence. OpenSSL keeps the
// pointer it is handed, so the table has to live as long as the program.
const RAND_METHOD FIXED_RANDOM = {nullptr, fixed_random_bytes, nullptr, nullptr, fixed_random_bytes, fixed_random_status};

// An entry's times are those the file was given, and its birth time, which nothing sets, when it was
// made: all the same at every run here.
void fix_times(Gen_Info& info) {
  const File_Time t{1704164645, 0};  // 2024-01-02 03:04:05 UTC
  info.entry.atime = info.entry.mtime = info.entry.ctime = t;
}

// A generator's entries with fixed times.
class Fixed_Times : public IGenerator {
public:
  // Wraps another generator and passes its entries on in the same order. The wrapped generator is
  // shared and its position moves with each call, so nothing else should draw from it meanwhile.
  explicit Fixed_Times(std::shared_ptr<IGenerator> g) : g_(std::move(g)) {}
  bool gen(Gen_Info& out) override {
    // At the end of the inner generator the result is false and the entry's times are left alone,
    // so a caller must not use the entry then.
    if (!g_->gen(out)) return false;
    fix_times(out);
    return true;
  }

private:
  std::shared_ptr<IGenerator> g_;
};

// Copies exactly the used bytes by length, so zero bytes inside a binary message are kept and the
// text stays valid after the buffer is gone.
std::string as_text(const Buffer& b) { return std::string(reinterpret_cast<const char*>(b.addr()), b.used_size()); }

using fuzz::Capture_Connection;

// A pipe end that also records what its side sends.
class Recording_Connection : public Buffer_Connection {
public:
  using Buffer_Connection::Buffer_Connection;
  // Records what the base class reports as sent, not what was asked: if 3 of 5 bytes go out, 3 are
  // recorded and the caller's repeat adds the rest. A result of zero or below records nothing, so
  // the recording matches the bytes in the pipe.
  int send_n(const void* data, int len) override {
    const int n = Buffer_Connection::send_n(data, len);
    if (n > 0) sent.append(static_cast<const char*>(data), static_cast<std::size_t>(n));
    return n;
  }
  // Everything sent so far, in sending order. Only this side's bytes are in it; the answers of the
  // other end are not, which is the form a fuzz input for that other end needs.
  std::string sent;
};

// ---- sync messages, streams, frames ----

std::string message_bytes(msg::Base_Message& m) {
  // A message that fails to generate is reported on stderr but does not stop the run; the caller
  // still gets what the buffer holds, so stderr has to be read after a run.
  Buffer b;
  if (!m.gen(b)) std::fprintf(stderr, "a message did not generate\n");
  return as_text(b);
}

std::string stream_bytes(msg::Stream& s) {
  Buffer b;
  if (!s.gen(b)) std::fprintf(stderr, "a stream did not generate\n");
  return as_text(b);
}

// Writes the seeds of three targets, message_fuzz, stream_fuzz and frame_fuzz, in one go. Naming
// any one of them on the command line therefore rewrites all three.
void sync_units() {
  msg::Dir dir;
  dir.path = "dir/new";
  save("message_fuzz", "dir", message_bytes(dir));
  msg::File file;
  file.path = "dir/a.txt";
  file.recv_sync_result = true;
  save("message_fuzz", "file", message_bytes(file));
  msg::Rename rename;
  rename.from = "a";
  rename.to = "b/c";
  rename.recursive = true;
  save("message_fuzz", "rename", message_bytes(rename));
  msg::Batch_Symlink_Status batch;
  batch.paths = {"a.txt", "dir", "missing"};
  save("message_fuzz", "batch_symlink_status", message_bytes(batch));
  msg::List_Dir_Request list;
  list.path = "dir";
  list.recursive = true;
  save("message_fuzz", "list_dir", message_bytes(list));
  msg::Incremental_Check inc;
  msg::Inc_Entry e;
  e.name = "a.txt";
  e.size = 6;
  inc.entries = {e};
  save("message_fuzz", "inc_check", message_bytes(inc));

  msg::Start_Digest_Stream start;
  save("stream_fuzz", "start_digest", stream_bytes(start));
  msg::Sync_Result_Stream result;
  save("stream_fuzz", "sync_result", stream_bytes(result));
  msg::Dir_Entries_Stream entries;
  Directory_Entry d;
  d.name = u"dir\\a.txt";
  d.type = FT_REGULAR_FILE;
  d.size = 6;
  entries.add_entry(d);
  save("stream_fuzz", "dir_entries", stream_bytes(entries));
  msg::Failure_List_Stream failures;
  Buffer fb;
  failures.gen({Failure_Item{libquarn::Role::target, "a.txt", Failure_Code::write_failure, 28}}, 0, 1, fb);
  save("stream_fuzz", "failure_list", as_text(fb));

  // Kind 0 writes 3000 bytes with the last flag off and then "tail" with it on; kind 1 writes the
  // 3000 bytes as the last frame at once. The flag matters to the reader, since the loop in
  // frame_fuzz.cpp stops at the first frame marked last.
  for (int kind = 0; kind < 2; ++kind) {
    auto capture = std::make_shared<Capture_Connection>();
    Compression_Frame frame(capture);
    const std::string text(3000, 'z');
    frame.write(kind == 1, text.data(), text.size());
    if (kind == 0) frame.write(true, "tail", 4);
    save("frame_fuzz", kind ? "one_last_frame" : "two_frames", capture->sent);
  }
}

// ---- relay and encryption frames ----

void relay_units() {
  msg::Dir dir;
  dir.path = "dir/new";
  msg::File file;
  file.path = "dir/a.txt";
  // Two real messages, one long run of 5000 bytes and a short tail, so that each kind carries
  // payloads of clearly different lengths on one connection.
  const std::vector<std::string> units = {message_bytes(dir), message_bytes(file), std::string(5000, 'x'), "tail"};
  const char* names[] = {"relay_clear", "relay_keyed", "aes128", "aes192", "aes256"};
  for (int kind = 0; kind < 5; ++kind) {
    // Each kind starts its own sequence, seeded 1 to 5. Without this the IVs of one seed would
    // depend on how many bytes the kinds before it drew, and a change to one kind would alter the
    // files of those after it.
    g_random = fuzz::Rng(static_cast<std::uint32_t>(kind + 1));
    auto capture = std::make_shared<Capture_Connection>();
    std::shared_ptr<Connection> conn;
    if (kind == 0) conn = std::make_shared<Proxy_Connection>(capture, "fuzz", 7, "");
    if (kind == 1) conn = std::make_shared<Proxy_Connection>(capture, "fuzz", 7, "0123456789abcdef");
    // The key length has to fit the algorithm: 16 bytes for AES-128, 24 for AES-192 and 32 for
    // AES-256.
    if (kind == 2) conn = std::make_shared<Encryption_Connection>(capture, Encryption_Algorithm::aes_128_cbc, std::string(16, 'k'));
    if (kind == 3) conn = std::make_shared<Encryption_Connection>(capture, Encryption_Algorithm::aes_192_cbc, std::string(24, 'k'));
    if (kind == 4) conn = std::make_shared<Encryption_Connection>(capture, Encryption_Algorithm::aes_256_cbc, std::string(32, 'k'));
    conn->connect("", 0, 0);
    // What connect sent is set aside first, and for the two relay kinds it goes through
    // fuzz::after_create_channel. The capture is then cleared, because the whole of it is appended
    // again after the units; without the clearing, the connect bytes would be in the seed twice.
    std::string wire = capture->sent;
    if (kind < 2) wire = fuzz::after_create_channel(wire);
    capture->sent.clear();
    for (const auto& u : units) conn->send_n(u.data(), static_cast<int>(u.size()));
    wire += capture->sent;
    // Two bytes come before the wire bytes: the kind, which is the index into names, and a fixed
    // 17. The aes192 seed, for example, begins with 3 and 17. Reordering names or the kinds
    // changes what the first byte selects.
    save("relay_fuzz", names[kind], std::string(1, char(kind)) + char(17) + wire);
  }
}

// ---- receiver sessions ----

struct Session_Dirs {
  // base is the temporary folder, src the tree the sender reads and dst the receiver's root. dst
  // lies one level deeper, in box, so that a path such as ../outside from the root still ends
  // inside base.
  std::string base, src, dst;
};

// Runs `peer` against a real receiver (server or client role) over the in-memory pipe and returns
// what the peer sent.
std::string record(const Session_Dirs& d, bool client_role, bool windows_peer,
                   const std::function<void(Recording_Connection&, std::shared_ptr<Context>)>& peer) {
  // Done for every session, because the sessions before it added, removed and renamed entries
  // under the same root.
  fuzz::make_receiver_root(d.dst);
  auto a = std::make_shared<Buffer_Endpoint>(4 << 20);
  auto b = std::make_shared<Buffer_Endpoint>(4 << 20);
  // The endpoints are passed crosswise, (a, b) here and (b, a) for the receiver, so that what one
  // side writes is what the other reads. Both sides are connected before the thread starts.
  auto peer_conn = std::make_shared<Recording_Connection>(a, b);
  auto local_conn = std::make_shared<Buffer_Connection>(b, a);
  peer_conn->connect("", 0, 0);
  local_conn->connect("", 0, 0);
  // Captures by reference, so the connection, the folders and the flags have to outlive the
  // thread; the join further down makes sure of that.
  std::thread receiver_thread([&] {
    auto ctx = std::make_shared<Context>(client_role ? libquarn::Role::source : libquarn::Role::target);
    ctx->set_peer_os(windows_peer ? OS_Type::windows : OS_Type::linux);
    ctx->set_peer_separator(windows_peer ? '\\' : '/');
    ctx->set_compression_algorithms({static_cast<std::uint8_t>(Compression_Algorithm::zstd)});
    ctx->set_progress_callback([](const std::u16string&, std::uint64_t, std::uint64_t, bool) {});
    Receiver r(ctx, local_conn, orvik::utf8_to_utf16(d.dst));
    // A session that fails is only reported: the peer's bytes are still returned and saved as a
    // seed.
    if (!r.process(client_role)) std::fprintf(stderr, "a recorded session did not end in order\n");
  });
  auto ctx = std::make_shared<Context>(client_role ? libquarn::Role::target : libquarn::Role::source);
  ctx->set_peer_os(OS_Type::linux);
  ctx->set_peer_separator('/');
  ctx->set_compression_algorithms({static_cast<std::uint8_t>(Compression_Algorithm::zstd)});
  ctx->set_progress_callback([](const std::u16string&, std::uint64_t, std::uint64_t, bool) {});
  peer(*peer_conn, ctx);
  // Joined before the disconnect, so that the receiver works through the rest of the session while
  // the pipe is still up.
  receiver_thread.join();
  peer_conn->disconnect();
  return peer_conn->sent;
}

// with_big: the 100 000-byte file whose first block equals the root's copy (a delta sends the rest).
void make_source(const std::string& src, bool with_big) {
  // The function runs once for each push and again later, on the same path. Starting from nothing
  // matters: create_symlink throws if lnk is still there, and a dir/b.bin from an earlier call
  // would otherwise stay when with_big is false.
  fuzz::remove_tree(src);
  fs::create_directories(src + "/dir/sub");
  fs::create_directories(src + "/newdir/deeper");
  fuzz::write_file(src + "/a.txt", "hello again\n");
  fuzz::write_file(src + "/new.txt", std::string(3000, 'n'));
  std::string big(100000, '\0');
  // A fixed pattern that repeats every 251 bytes: index 0 gives 0, index 1 gives 31, index 8 gives
  // 248 and index 9 gives 279 % 251 = 28. No random source is needed, so the content is the same
  // at every run.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  // Five bytes replace five, so the file keeps its 100 000 bytes and differs from the plain
  // pattern only at offsets 90000 to 90004.
  big.replace(90000, 5, "CHNGE");
  if (with_big) fuzz::write_file(src + "/dir/b.bin", big);
  fuzz::write_file(src + "/newdir/deeper/c.txt", "c");
  (void)::setxattr((src + "/new.txt").c_str(), "user.ads.meta", "named stream", 12, 0);
  fs::create_symlink("a.txt", src + "/lnk");
}

// Each seed starts with one byte that goes with the way its session was recorded: 1 for the
// session with client_role set, 16 for the pushes with options, 0 for the others. A new session
// needs the byte that fits its arguments to record.
void receiver_units(const Session_Dirs& d) {
  const std::u16string src = orvik::utf8_to_utf16(d.src);
  struct Push {
    const char* name;
    std::uint32_t options;
    bool compress;
    bool big;
  };
  for (const Push& p : {Push{"push_tree", 0, false, false}, Push{"push_tree_compressed", 0, true, true},
                        Push{"push_delta", static_cast<std::uint32_t>(Sync_Options::bcdigest), false, true},
                        Push{"push_delta_compressed", static_cast<std::uint32_t>(Sync_Options::bcdigest), true, true}}) {
    make_source(d.src, p.big);
    const std::string bytes = record(d, false, false, [&](Recording_Connection& conn, std::shared_ptr<Context> ctx) {
      ctx->set_compress(p.compress);
      // Sender wants a shared pointer, but record already owns the connection. The empty deleter
      // makes this one a mere view; with the usual deleter the connection would be destroyed
      // twice. It must not be kept beyond this function, and the other sessions below do the same.
      auto self = std::shared_ptr<Recording_Connection>(&conn, [](Recording_Connection*) {});
      Sender s(ctx, self, src);
      // The wrapper is needed because the source files were made a moment ago: their own times
      // would go into the entries and change the seed at each run.
      std::shared_ptr<IGenerator> g = std::make_shared<Fixed_Times>(std::make_shared<Generator>(src, true));
      s.send(g, p.options, 1, false, false);
      s.exchange_failure_list(true);
      s.end();
    });
    save("receiver_fuzz", p.name, std::string(1, char(p.options ? 16 : 0)) + bytes);
  }

  make_source(d.src, true);
  // One entry at a time with per-entry answers, removals, renames and a ping.
  save("receiver_fuzz", "entries_immediate",
       std::string(1, char(0)) + record(d, false, false, [&](Recording_Connection& conn, std::shared_ptr<Context> ctx) {
         auto self = std::shared_ptr<Recording_Connection>(&conn, [](Recording_Connection*) {});
         Sender s(ctx, self, src);
         Generator g(src, true);
         Gen_Info info;
         // Sends only the first file entry and leaves the loop; folders that come before it are
         // passed over. The generator is used here without the wrapper, so the times are fixed by
         // hand before the entry is sent.
         while (g.gen(info)) {
           fix_times(info);
           if (info.type == Gen_Type::create_file || info.type == Gen_Type::update_file) {
             s.send_entry(info, 0, 0, true);
             break;
           }
         }
         s.send_ping();
         // The order counts. dir/sub is renamed while it is still under that path, and only then
         // does dir itself move. The second removal names the file that main puts beside the root.
         s.send_remove("a.txt", true);
         s.send_remove("../outside/secret.txt", true);
         s.send_rename("dir/sub", "dir/sub2", false, true);
         s.send_rename("dir", "moved", true, true);
         s.exchange_failure_list(true);
         s.end();
       }));

  // The queries a client asks: incremental check, status, listing.
  save("receiver_fuzz", "queries",
       std::string(1, char(0)) + record(d, false, false, [&](Recording_Connection& conn, std::shared_ptr<Context> ctx) {
         // Each query is followed by reading its answer before the next one goes out, so header
         // and buffer can be used again. The listing is answered by a stream, hence
         // skip_all_stream instead of recv_msg.
         Buffer buf;
         msg::Header hdr;
         msg::Incremental_Check inc;
         msg::Inc_Entry e1, e2, e3;
         e1.name = "a.txt";
         e1.size = 6;
         e2.name = "dir";
         e2.type = 2;
         e3.name = "missing.txt";
         inc.entries = {e1, e2, e3};
         send_msg(conn, inc, buf);
         recv_msg(conn, hdr, buf);
         msg::Symlink_Status one;
         one.path = "link_out";
         send_msg(conn, one, buf);
         recv_msg(conn, hdr, buf);
         msg::Batch_Symlink_Status batch;
         batch.paths = {"a.txt", "dir", "dir/file_link", "missing"};
         send_msg(conn, batch, buf);
         recv_msg(conn, hdr, buf);
         msg::List_Dir_Request list;
         list.path = "";
         list.recursive = true;
         send_msg(conn, list, buf);
         skip_all_stream(conn, buf);
         auto self = std::shared_ptr<Recording_Connection>(&conn, [](Recording_Connection*) {});
         Sender s(ctx, self, src);
         s.exchange_failure_list(true);
         s.end();
       }));

  // Ways out of the root, each refused: a folder, a removal and renames beside it, and through a link
  // that points out of it.
  save("receiver_fuzz", "escapes",
       std::string(1, char(0)) + record(d, false, false, [&](Recording_Connection& conn, std::shared_ptr<Context> ctx) {
         Buffer buf;
         // Three ways to leave the root by path alone: a step up to the parent, a walk through a
         // link, and an absolute path.
         for (const char* path : {"../outside/escaped", "link_out/escaped", "/var/tmp/escaped"}) {
           msg::Dir dir;
           dir.path = path;
           send_msg(conn, dir, buf);
           send_end_stream(conn, buf);  // a folder's streams end with an end stream, none before it
         }
         auto self = std::shared_ptr<Recording_Connection>(&conn, [](Recording_Connection*) {});
         Sender s(ctx, self, src);
         s.send_remove("../beside.txt", true);
         s.send_remove("link_out/secret.txt", true);
         s.send_rename("a.txt", "../outside/moved.txt", false, true);
         s.send_rename("link_out", "../moved_link", false, true);
         s.send_rename("a.txt", "link_out/moved.txt", true, true);
         s.exchange_failure_list(true);
         s.end();
       }));

  // The peer serving a pull: its entries, then end_pull (this side is the client).
  save("receiver_fuzz", "pull_served",
       std::string(1, char(1)) + record(d, true, false, [&](Recording_Connection& conn, std::shared_ptr<Context> ctx) {
         // The roles are turned round here: record gets client_role true, so the real receiver is
         // the client and this peer sends the entries. The session closes with end_pull, where the
         // pushes exchange failure lists and call end.
         auto self = std::shared_ptr<Recording_Connection>(&conn, [](Recording_Connection*) {});
         ctx->set_compress(true);
         Sender s(ctx, self, src);
         std::shared_ptr<IGenerator> g = std::make_shared<Fixed_Times>(std::make_shared<Generator>(src, true));
         s.send(g, 0, 0, false, false);
         s.end_pull();
       }));

  // This side serving a pull: the peer's request, its receiver, then the failure lists and the end.
  save("receiver_fuzz", "pull_request",
       std::string(1, char(0)) + record(d, false, false, [&](Recording_Connection& conn, std::shared_ptr<Context> ctx) {
         // Steps in the order the peer needs them: the pull request, the stream of wanted entries,
         // the end stream, then a receiver for what comes back, and at last the closing exchange.
         // The receiver's answers go through the same connection, so they are part of the
         // recording.
         Buffer buf;
         msg::Message pull(Message_Type::pull_entries);
         send_msg(conn, pull, buf);
         msg::Dir_Entries_Stream entries;
         for (const char* name : {"a.txt", "dir/b.bin", "dir"}) {
           Directory_Entry e;
           e.name = orvik::utf8_to_utf16(name);
           // The type has to be given by hand, since these entries are made from names and not
           // read from disk: "dir" becomes a directory, the other two regular files.
           e.type = std::string(name) == "dir" ? FT_DIRECTORY : FT_REGULAR_FILE;
           entries.add_entry(e);
         }
         send_stream(conn, entries, buf);
         send_end_stream(conn, buf);
         auto self = std::shared_ptr<Recording_Connection>(&conn, [](Recording_Connection*) {});
         // The pulled files go to a folder of their own, apart from the root that the other side
         // is serving from.
         fs::create_directories(d.base + "/pulled");
         Receiver r(ctx, self, orvik::utf8_to_utf16(d.base + "/pulled"));
         r.process(true);
         Sender s(ctx, self, src);
         s.exchange_failure_list(true);
         s.end();
       }));
}

// ---- backup streams ----

std::string read_sequence(const std::string& path) {
  // Returns the backup stream of one item. An item that does not open gives an empty text, so its
  // seed would hold the leading bytes alone.
  Backup_Reader r;
  std::string out;
  if (!r.open(orvik::utf8_to_utf16(path))) return out;
  char buf[4096];
  for (;;) {
    // The count goes in as the room in the buffer and comes back as the bytes read, so it has to
    // be set again in each round. A failed read or a count of zero ends the loop, and what was
    // read until then is kept.
    std::uint32_t n = sizeof buf;
    if (!r.read(buf, n) || n == 0) break;
    out.append(buf, n);
  }
  return out;
}

void backup_units(const Session_Dirs& d) {
  const std::string items = d.base + "/items";
  fuzz::remove_tree(items);
  fs::create_directories(items + "/folder");
  fuzz::write_file(items + "/plain", "plain content");
  fuzz::write_file(items + "/streams", "with streams");
  (void)::setxattr((items + "/streams").c_str(), "user.ads.one", "first", 5, 0);
  (void)::setxattr((items + "/streams").c_str(), "user.ads.two", "second stream", 13, 0);
  (void)::setxattr((items + "/folder").c_str(), "user.ads.f", "folder stream", 13, 0);
  fs::create_symlink("plain", items + "/relative_link");
  fs::create_symlink("/etc/hostname", items + "/absolute_link");
  // The length 2 is given because the prefix can begin with a zero byte: built from the literal
  // alone, the string would end there and both bytes would be lost. The same holds for the seeds
  // below.
  save("backup_stream_fuzz", "file", std::string("\x00\x05", 2) + read_sequence(items + "/plain"));
  save("backup_stream_fuzz", "file_streams", std::string("\x02\x09", 2) + read_sequence(items + "/streams"));
  save("backup_stream_fuzz", "folder_stream", std::string("\x01\x03", 2) + read_sequence(items + "/folder"));
  save("backup_stream_fuzz", "relative_link", std::string("\x00\x01", 2) + read_sequence(items + "/relative_link"));
  save("backup_stream_fuzz", "absolute_link", std::string("\x00\x01", 2) + read_sequence(items + "/absolute_link"));
  save("backup_stream_fuzz", "reparse_buffer", make_symlink_reparse_data("dir/target"));
  // Streams this platform reads and drops (security 3, object id 7) around a data stream.
  std::string mixed = make_win32_stream_id(3, 0, 8, 0) + std::string(8, 's') + make_win32_stream_id(1, 0, 4, 0) +
                      "data" + make_win32_stream_id(7, 0, 16, 0) + std::string(16, 'o');
  // In each stream header the third argument equals the number of bytes that follow it: 8 for the
  // s run, 4 for "data" and 16 for the o run. A change to one of the payloads needs the same
  // change in its header.
  save("backup_stream_fuzz", "mixed", std::string("\x00\x07", 2) + mixed);
}

// ---- manager frames ----

std::string framed(const Message& m) {
  std::string out;
  frame_message(m, out);
  return out;
}

// Makes a positive answer; callers add the part that belongs to the type, or turn the result round
// as the negative one does. The number only makes the sequence distinct: 3 gives "fz-3".
Message response_to(int n, MSG_TYPE type) {
  Message m;
  m.set_msg_type(type);
  m.set_sequence("fz-" + std::to_string(n));
  m.mutable_response()->set_result(true);
  return m;
}

void manager_units() {
  std::string all;
  // Saves the message as a seed of its own and also appends its frame to all, so all_in_one ends
  // up with every message back to back in the order of the calls. That seed shows a reader several
  // frames in one stream.
  auto add = [&all](const char* name, const Message& m) {
    save("manager_fuzz", name, framed(m));
    all += framed(m);
  };
  add("empty", Message());
  Message heartbeat;
  heartbeat.set_msg_type(Heartbeat_Response);
  heartbeat.mutable_response()->set_result(true);
  add("heartbeat", heartbeat);
  add("plain_response", response_to(1, Message_Common));
  {
    Message m = response_to(3, Create_Instance_Response);
    m.mutable_response()->mutable_create_instance()->set_instance_id(42);
    add("create_instance", m);
  }
  {
    Message m = response_to(6, Get_Clients_Response);
    auto* c = m.mutable_response()->mutable_clients()->add_clients();
    c->set_host_name("desk-1");
    c->set_mac_address("00:11:22:33:44:55");
    add("clients", m);
  }
  {
    Message m = response_to(7, New_Send_Dir_Response);
    auto* o = m.mutable_response()->mutable_new_send_dir_response()->add_dir();
    o->set_name("folder\\");
    o->set_type("dir");
    add("dir_list", m);
  }
  {
    Message m = response_to(8, Get_Error_Files);
    m.mutable_response()->mutable_get_error_files()->add_file("bad.txt");
    m.mutable_response()->mutable_get_error_files()->mutable_paginator()->set_page(1);
    add("error_files", m);
  }
  {
    Message m = response_to(9, Message_Common);
    m.mutable_response()->set_result(false);
    m.mutable_response()->set_error_describe("refused");
    add("negative", m);
  }
  {
    Message m;
    m.set_msg_type(Get_Instances_Response);
    m.set_sequence("any");
    m.mutable_response()->set_result(true);
    auto* in = m.mutable_response()->mutable_instances()->add_instances();
    in->set_instance_id(5);
    in->set_name("n");
    add("instances", m);
  }
  {
    // From here on the manager speaks first: these messages carry a request or a notification part
    // instead of a response. The requests have a sequence of their own, while the notifications
    // are sent without one.
    Message m;
    m.set_msg_type(Stop_Sync_Request);
    m.set_sequence("order-1");
    m.mutable_request()->mutable_stop_rsync()->set_instance_id(5);
    add("stop_sync", m);
  }
  {
    Message m;
    m.set_msg_type(Upload_Log_File);
    m.set_sequence("order-2");
    m.mutable_request()->mutable_proxy()->set_ip("127.0.0.1");
    m.mutable_request()->mutable_proxy()->set_port(1);
    add("upload_log", m);
  }
  {
    Message m;
    m.set_msg_type(Notify_Instance_Info);
    auto* in = m.mutable_notification()->mutable_notify_instance_info()->mutable_instance();
    in->set_instance_id(6);
    in->set_status(INSTANCE_PENDING);
    in->add_sync_dirs_src("/nonexistent/src/");
    add("notify_info", m);
  }
  {
    Message m;
    m.set_msg_type(Notify_Instance_State);
    m.mutable_notification()->mutable_notify_instance_state()->set_instance_id(6);
    add("notify_state", m);
  }
  {
    Message m;
    m.set_msg_type(Notify_Instance_Delete);
    m.mutable_notification()->mutable_notify_instance_delete()->add_instance_id(6);
    add("notify_delete", m);
  }
  save("manager_fuzz", "all_in_one", all);
}

// ---- front-end requests ----

void frontend_units() {
  using nlohmann::json;
  // A nullptr means that the request has no params at all, while json::object() sends empty ones.
  // Instance 1 is the one that frontend_fuzz.cpp fills with three files, so getInstanceFiles,
  // asking for FINISH and FAIL, has two rows to find there.
  const std::vector<std::pair<const char*, json>> requests = {
      {"register", json{{"username", "u"}, {"serverList", json::array({json{{"serverName", "desk-1"}}})},
                        {"followDelete", true}, {"privateLine", "localhost"}}},
      {"getHostnameSrc", nullptr},
      {"getHostnameDst", json::object()},
      {"getInstanceList", json{{"status", json::array({"START", "REALTIME"})}}},
      {"getSrcDir", json{{"path", "root"}, {"showHidden", false}}},
      {"getDstDir", json{{"path", "C:\\"}, {"hostId", "desk-1"}}},
      {"createSync", json{{"dstId", "desk-1"}, {"srcDir", "/tmp/src/"}, {"dstDir", "D:\\dst\\"}, {"realtime", true},
                          {"followDelete", true}}},
      {"stopSync", json{{"instanceId", 1}, {"fileId", 2}}},
      {"deleteInstance", json{{"instanceId", 1}, {"fileId", 2}, {"deletePath", "/tmp/src/f1"}}},
      {"startSync", json{{"instanceId", 3}, {"fileId", 0}}},
      {"exit", json{{"return", 1}}},
      {"mkDir", json{{"dstId", "desk-1"}, {"path", "D:\\new\\"}}},
      {"deletePath", json{{"dstId", "desk-1"}, {"path", "D:\\old\\"}}},
      {"rename", json{{"dstId", "desk-1"}, {"oldPath", "D:\\a"}, {"newPath", "D:\\b"}}},
      {"batchOperation", json{{"type", "clearFinish"}, {"ids", json::array({1, 2})}}},
      {"updateCloudDesktop", json{{"username", "u"}, {"cloudDesks", json::array({"desk-2"})}}},
      {"uploadLog", nullptr},
      {"getErrorFiles", json{{"instanceId", 1}, {"pageIndex", 1}, {"itemsPerPage", 10}}},
      {"setMaxRunningJobs", json{{"maxRunningJobs", 3}}},
      {"getMaxRunningJobs", nullptr},
      {"getHomeDir", nullptr},
      {"settings", json{{"followDelete", false}}},
      {"getInstanceFiles", json{{"instanceId", 1}, {"pageIndex", 1}, {"itemsPerPage", 2},
                                {"status", json::array({"FINISH", "FAIL"})}}},
      {"getInstanceFile", json{{"instanceId", 1}, {"fileId", 1}}},
      {"checkPrivateLine", json{{"privateLine", "localhost"}, {"timeout", 1}}},
  };
  int n = 0;
  for (const auto& [func, params] : requests) {
    // The ids follow the position in the table: register gets id-1, getHostnameSrc id-2. An entry
    // put in the middle shifts the ids, and so the seed files, of all that come after it.
    json r{{"funcName", func}, {"id", "id-" + std::to_string(++n)}};
    if (!params.is_null()) r["params"] = params;
    save("frontend_fuzz", func, r.dump());
  }
  // Any depth: parameters nested 20 000 levels deep.
  save("frontend_fuzz", "deep_params",
       R"({"funcName":"createSync","id":"deep","params":{"dstId":)" + std::string(20000, '[') +
           std::string(20000, ']') + "}}");
}

// ---- configuration ----

void config_units(const std::string& repo) {
  // Opened in binary mode so that the shipped bytes reach the seed unchanged.
  std::ifstream in(repo + "/data/config.ini", std::ios::binary);
  const std::string shipped((std::istreambuf_iterator<char>(in)), {});
  // A zero byte separates the ini text from the JSON text. It is appended as a character, since a
  // zero inside a literal would end the text there.
  save("config_fuzz", "shipped", shipped + '\0' + R"({"ip":"127.0.0.1","port":28080})");
  // The address list mixes forms on purpose to reach different branches: with a port, without one,
  // and with two colons. The JSON port is written as 1.5e3, a number equal to 1500 but not in
  // integer form.
  save("config_fuzz", "addresses",
       std::string("[main]\nmanagerAddress=a:1,b,c:3:4,d:5\nmanagerInnerAddress=x:9,y:8\nshuffleManagerAddress=0\n"
                   "[log]\nmaxServerity=Verbose\nmaxFilesize=10MB\n[job]\ndbDir=$APPDATA\\dorvane\\db\\\n") +
           '\0' + R"({"ip":"::1","port":1.5e3})");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fuzz_corpus <repository>\n");
    return 2;
  }
  // Has to come before any connection is made, or the first IVs would be drawn from OpenSSL's own
  // generator and differ from run to run.
  RAND_set_rand_method(&FIXED_RANDOM);
  const std::string repo = fs::absolute(argv[1]).string();
  g_out = repo + "/tests/fuzz/corpus";
  std::string tmpl = "/var/tmp/vantorel-fuzz-corpus-XXXXXX";
  // mkdtemp writes the real name over the X characters in place, so tmpl is only usable as a path
  // after this call, and the session folders are built from it below.
  if (!::mkdtemp(tmpl.data())) return 1;
  Session_Dirs d{tmpl, tmpl + "/src", tmpl + "/box/root"};
  fs::create_directories(tmpl + "/box/outside");
  fuzz::write_file(tmpl + "/box/outside/secret.txt", "secret");

  // With no target after the repository, argc is 2 and every target is wanted. Otherwise the name
  // has to match exactly; a name that fits no target writes nothing and the run still ends with 0.
  auto wanted = [&](const char* target) {
    if (argc < 3) return true;
    for (int i = 2; i < argc; ++i)
      if (std::string(argv[i]) == target) return true;
    return false;
  };
  if (wanted("message_fuzz") || wanted("stream_fuzz") || wanted("frame_fuzz")) sync_units();
  if (wanted("relay_fuzz")) relay_units();
  if (wanted("receiver_fuzz")) receiver_units(d);
  if (wanted("backup_stream_fuzz")) backup_units(d);
  if (wanted("manager_fuzz")) manager_units();
  if (wanted("frontend_fuzz")) frontend_units();
  if (wanted("config_fuzz")) config_units(repo);
  fuzz::remove_tree(tmpl);
  return 0;
}
