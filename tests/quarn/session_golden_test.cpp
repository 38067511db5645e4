// A recorded push session compared byte for byte with a recording kept in the repository: every
// relay frame the client sends and every frame the peer answers, in order, for a representative
// push (folders, small and large files, compressed and never-compressed extensions, a block-digest
// delta, a status batch, a removal and a rename, failures on the way). The client is the real
// Client_Ex over TCP with clear relay payloads; the peer is the sync library's own receiver behind
// a relay end written here. A third case repeats the session with a relay key and checks that the
// encrypted frames carry exactly the same units, one frame per unit.
//
// The recordings live in tests/quarn/golden/. They change only when the protocol is meant to
// change; VANTOREL_UPDATE_GOLDEN=1 writes them anew from the current code.
#include <sys/socket.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>

#include "doubles/loopback.h"
#include "doubles/relay_protocol.h"
#include "libquarn/client_ex.h"
#include "libquarn/message.h"
#include "libquarn/network.h"
#include "libquarn/receiver.h"
#include "libquarn/socket.h"
#include "libquarn/stream.h"
#include "orvik/text.h"

namespace {

namespace stdfs = std::filesystem;
namespace td = test_doubles;
using namespace libquarn;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* USER = "golden";
constexpr std::uint64_t INSTANCE = 21;
const std::string RELAY_KEY("\x0f\x1e\x2d\x3c\x4b\x5a\x69\x78\x87\x96\xa5\xb4\xc3\xd2\xe1\xf0", 16);

// ---- the recording ------------------------------------------------------------------------------

// Frames of both directions as they crossed the relay end, and the client's view of the outcome.
struct Recording {
  std::vector<Bytes> c2p;  // client to peer
  std::vector<Bytes> p2c;  // peer to client
  std::string results;
};

void put_u32le(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}
std::uint32_t get_u32le(const Bytes& in, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t(in.at(at + i)) << (8 * i);
  return v;
}

Bytes serialise(const Recording& r) {
  Bytes out;
  const std::string magic = "vantorel-session-golden 1\n";
  out.insert(out.end(), magic.begin(), magic.end());
  for (const auto* list : {&r.c2p, &r.p2c}) {
    put_u32le(out, std::uint32_t(list->size()));
    for (const auto& f : *list) {
      put_u32le(out, std::uint32_t(f.size()));
      out.insert(out.end(), f.begin(), f.end());
    }
  }
  put_u32le(out, std::uint32_t(r.results.size()));
  out.insert(out.end(), r.results.begin(), r.results.end());
  return out;
}

bool deserialise(const Bytes& in, Recording& r) {
  const std::string magic = "vantorel-session-golden 1\n";
  if (in.size() < magic.size() || !std::equal(magic.begin(), magic.end(), in.begin())) return false;
  std::size_t at = magic.size();
  try {
    for (auto* list : {&r.c2p, &r.p2c}) {
      const std::uint32_t n = get_u32le(in, at);
      at += 4;
      for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t len = get_u32le(in, at);
        at += 4;
        if (at + len > in.size()) return false;
        list->emplace_back(in.begin() + long(at), in.begin() + long(at + len));
        at += len;
      }
    }
    const std::uint32_t len = get_u32le(in, at);
    at += 4;
    if (at + len != in.size()) return false;
    r.results.assign(in.begin() + long(at), in.end());
  } catch (const std::out_of_range&) {
    return false;
  }
  return true;
}

stdfs::path golden_path(const std::string& name) { return stdfs::path(QUARN_GOLDEN_DIR) / (name + ".golden.zst"); }

bool update_mode() {
  const char* v = std::getenv("VANTOREL_UPDATE_GOLDEN");
  return v && std::string(v) == "1";
}

void write_golden(const std::string& name, const Recording& r) {
  const Bytes raw = serialise(r);
  Bytes packed(ZSTD_compressBound(raw.size()));
  const std::size_t n = ZSTD_compress(packed.data(), packed.size(), raw.data(), raw.size(), 19);
  ASSERT_FALSE(ZSTD_isError(n));
  stdfs::create_directories(golden_path(name).parent_path());
  std::ofstream f(golden_path(name), std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(packed.data()), std::streamsize(n));
  ASSERT_TRUE(f.good());
}

bool read_golden(const std::string& name, Recording& r) {
  std::ifstream f(golden_path(name), std::ios::binary);
  if (!f) return false;
  const Bytes packed((std::istreambuf_iterator<char>(f)), {});
  const unsigned long long size = ZSTD_getFrameContentSize(packed.data(), packed.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) return false;
  Bytes raw(size);
  const std::size_t n = ZSTD_decompress(raw.data(), raw.size(), packed.data(), packed.size());
  if (ZSTD_isError(n) || n != size) return false;
  return deserialise(raw, r);
}

// A unit in words, for a difference report.
std::string describe(const Bytes& unit) {
  std::ostringstream os;
  Buffer buf(8);
  buf.expand(std::uint32_t(std::max<std::size_t>(unit.size(), 1)));
  if (!unit.empty()) std::memcpy(buf.addr(), unit.data(), unit.size());
  buf.set_used_size(std::uint32_t(unit.size()));
  msg::Header mh;
  msg::Stream_Header sh;
  if (unit.size() >= 16 && msg::parse_header(buf, mh) && mh.length == unit.size() && msg::verify_xor_checksum(mh, buf))
    os << "message " << msg_type_name(mh.type);
  else if (unit.size() >= 32 && msg::parse_header(buf, sh))
    os << "stream head " << stream_type_name(sh.type) << " length " << sh.length;
  else
    os << "data";
  os << ", " << unit.size() << " bytes:";
  for (std::size_t i = 0; i < std::min<std::size_t>(unit.size(), 24); ++i)
    os << ' ' << std::hex << std::setw(2) << std::setfill('0') << int(unit[i]);
  return os.str();
}

// Compares two frame lists; the report names the first differences.
::testing::AssertionResult same_frames(const char* what, const std::vector<Bytes>& got, const std::vector<Bytes>& want,
                                       std::size_t skip_head = 0) {
  std::ostringstream os;
  int reported = 0;
  const std::size_t n = std::min(got.size(), want.size());
  for (std::size_t i = 0; i < n && reported < 3; ++i) {
    if (got[i] == want[i]) continue;
    const Bytes g(got[i].begin() + long(std::min(skip_head, got[i].size())), got[i].end());
    const Bytes w(want[i].begin() + long(std::min(skip_head, want[i].size())), want[i].end());
    os << "\n  " << what << " frame " << i << " differs:\n    got:  " << describe(g) << "\n    want: " << describe(w);
    ++reported;
  }
  if (got.size() != want.size())
    os << "\n  " << what << ": " << got.size() << " frames, the recording has " << want.size();
  if (reported == 0 && got.size() == want.size()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << os.str();
}

// ---- the peer's relay end -------------------------------------------------------------------------

// The relay as the peer would see it, ended in this process: takes the client's create-channel
// frame, then carries data frames both ways (AES-128-CBC with a key), one frame per send, keeping
// every frame as it crossed the socket.
class Relay_End : public Connection {
public:
  Relay_End(int fd, std::string key) : fd_(fd), key_(key.begin(), key.end()) {}
  ~Relay_End() override { td::close_fd(fd_); }

  bool connect(const std::string&, std::uint16_t, int) override { return true; }
  bool flush() override { return true; }
  bool disconnect() override {
    ::shutdown(fd_, SHUT_RDWR);
    return true;
  }

  // The create-channel frame, kept as the first frame received.
  bool take_create_channel() { return read_frame() && head_.type == td::RELAY_CREATE; }

  int send_n(const void* data, int len) override {
    if (len <= 0) return len == 0 ? 0 : -1;
    const auto* p = static_cast<const std::uint8_t*>(data);
    Bytes payload(p, p + len);
    if (!key_.empty()) {
      if (!enc_.started()) {
        const Bytes iv = td::random_bytes(td::RELAY_BLOCK);
        if (!enc_.start(true, key_, iv.data()) || !write_frame(iv)) return -1;
      }
      payload = td::seal_payload(enc_, p, std::size_t(len));
    }
    if (!write_frame(payload)) return -1;
    units_out.emplace_back(p, p + len);
    return len;
  }

  int recv_n(void* data, int len) override {
    if (len <= 0) return len == 0 ? 0 : -1;
    auto* out = static_cast<std::uint8_t*>(data);
    int done = 0;
    while (done < len) {
      if (pos_ == clear_.size()) {
        if (!read_frame() || head_.type != td::RELAY_DATA) return -1;
        Bytes payload(frames_in.back().begin() + td::RELAY_HEAD_LENGTH, frames_in.back().end());
        clear_.clear();
        pos_ = 0;
        if (key_.empty()) {
          clear_ = std::move(payload);
        } else if (!dec_.started()) {
          if (payload.size() != td::RELAY_BLOCK || !dec_.start(false, key_, payload.data())) return -1;
        } else if (!td::open_payload(dec_, payload, clear_)) {
          return -1;
        }
        if (!clear_.empty() || key_.empty()) units_in.push_back(clear_);
        continue;
      }
      const std::size_t take = std::min(clear_.size() - pos_, std::size_t(len - done));
      std::memcpy(out + done, clear_.data() + pos_, take);
      pos_ += take;
      done += int(take);
    }
    return len;
  }

  std::vector<Bytes> frames_in, frames_out;  // as on the socket
  std::vector<Bytes> units_in, units_out;    // the clear payload of each data frame

private:
  bool read_frame() {
    std::uint8_t h[td::RELAY_HEAD_LENGTH];
    if (td::read_exact(fd_, h, sizeof h) != long(sizeof h)) return false;
    head_ = td::get_head(h);
    if (head_.mark != td::RELAY_MARK || head_.len > td::RELAY_MAX_PAYLOAD) return false;
    Bytes frame(h, h + sizeof h);
    frame.resize(sizeof h + head_.len);
    if (head_.len && td::read_exact(fd_, frame.data() + sizeof h, head_.len) != long(head_.len)) return false;
    frames_in.push_back(std::move(frame));
    return true;
  }
  bool write_frame(const Bytes& payload) {
    Bytes f = td::relay_frame(td::RELAY_DATA, ++seq_, payload.data(), payload.size());
    if (!td::write_all(fd_, f.data(), f.size())) return false;
    frames_out.push_back(std::move(f));
    return true;
  }

  int fd_;
  Bytes key_;
  td::Cbc_Stream enc_, dec_;
  td::Relay_Head head_;
  std::uint32_t seq_ = 0;
  Bytes clear_;
  std::size_t pos_ = 0;
};

// The peer: answers the handshake as a Linux or a Windows sync service and runs the sync
// library's receiver on its own folder until the client goes.
class Golden_Peer {
public:
  Golden_Peer(stdfs::path root, OS_Type os, std::string key) : root_(std::move(root)), os_(os), key_(std::move(key)) {
    listen_fd_ = td::listen_loopback(0, &port_);
  }
  ~Golden_Peer() {
    if (thread_.joinable()) thread_.join();
    td::close_fd(listen_fd_);
  }
  std::uint16_t port() const { return port_; }
  void start() { thread_ = std::thread([this] { run(); }); }
  // Waits for the session to end; the relay end holds what crossed it.
  Relay_End* finish() {
    if (thread_.joinable()) thread_.join();
    return end_.get();
  }
  bool handshake_ok = false;

private:
  void run() {
    const int fd = td::accept_within(listen_fd_, 30000);
    if (fd < 0) return;
    set_socket_timeout(fd, 30);
    end_ = std::make_shared<Relay_End>(fd, key_);
    if (!end_->take_create_channel()) return;
    auto ctx = std::make_shared<Context>(Role::target);
    Buffer buf(8);
    msg::Header hdr;
    msg::Handshake hs;
    if (!recv_msg(*end_, hdr, buf) || hdr.type != Message_Type::handshake || !hs.parse(buf)) return;
    // A Windows service splits the paths it is sent at its own separator.
    const char separator = os_ == OS_Type::windows ? '\\' : '/';
    ctx->set_peer_os(hs.os_type);
    ctx->set_peer_separator(separator);
    ctx->set_sync_options(hs.sync_options);
    ctx->set_delta_min_size(hs.bcdigest_min_size);
    ctx->set_time_tolerance(hs.time_tolerance);
    ctx->set_compress(hs.compress);
    ctx->set_ignore_extensions(hs.no_compress);
    ctx->set_compression_algorithms({std::uint8_t(Compression_Algorithm::zstd)});
    msg::Handshake_Response resp;
    resp.result = 1;
    resp.separator = separator;
    resp.os_type = os_;
    resp.compression_algorithms = {std::uint8_t(Compression_Algorithm::zstd)};
    if (!send_msg(*end_, resp, buf)) return;
    handshake_ok = true;
    Receiver receiver(ctx, end_, orvik::utf8_to_utf16(root_.string()));
    receiver.process(false);
  }

  stdfs::path root_;
  OS_Type os_;
  std::string key_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::shared_ptr<Relay_End> end_;
  std::thread thread_;
};

// ---- the push -------------------------------------------------------------------------------------

// Content made from a seed: text-like, or a 1 KiB piece repeated with a counter in every copy
// (compresses far, so the recording stays small).
std::string text(std::size_t n, unsigned seed) {
  static const char* words[] = {"alpha ", "bravo ", "charlie ", "delta ", "echo ", "foxtrot ", "golf ", "hotel\n"};
  std::string s;
  std::uint32_t x = seed * 2654435761u + 7;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s += words[(x >> 16) & 7];
  }
  s.resize(n);
  return s;
}
std::string repeated(std::size_t n, unsigned seed) {
  const std::string piece = text(1024, seed);
  std::string s;
  s.reserve(n);
  for (std::uint32_t i = 0; s.size() < n; ++i) {
    std::string p = piece;
    std::memcpy(p.data(), &i, sizeof i);
    s += p;
  }
  s.resize(n);
  return s;
}

void write_file(const stdfs::path& p, const std::string& content) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

File_Time at(std::int64_t sec, std::int32_t nsec = 0) { return File_Time{sec, nsec}; }

Gen_Info dir_entry(const std::string& name, std::int64_t t) {
  Gen_Info g;
  g.type = Gen_Type::create_dir;
  g.entry.name = orvik::utf8_to_utf16(name);
  g.entry.type = FT_DIRECTORY;
  g.entry.permissions = 0755;
  g.entry.attributes = 0x10;
  g.entry.mtime = at(t, 250000000);
  g.entry.ctime = at(t - 100);
  g.entry.atime = at(t + 100);
  return g;
}

Gen_Info file_entry(const std::string& name, std::uint64_t size, std::int64_t t, Gen_Type type = Gen_Type::create_file) {
  Gen_Info g;
  g.type = type;
  g.entry.name = orvik::utf8_to_utf16(name);
  g.entry.type = FT_REGULAR_FILE;
  g.entry.permissions = 0644;
  g.entry.attributes = 0x20;
  g.entry.size = size;
  g.entry.mtime = at(t, 123456789);
  g.entry.ctime = at(t - 50, 5);
  g.entry.atime = at(t + 50, 7);
  return g;
}

Gen_Info path_entry(Gen_Type type, const std::string& path, const std::string& new_path = {}) {
  Gen_Info g;
  g.type = type;
  g.entry.type = FT_UNKNOWN;
  g.path = path;
  g.new_path = new_path;
  return g;
}

std::string failure_text(const Failure_Item& f) {
  return std::to_string(int(f.role)) + " " + f.path + " " + std::to_string(std::uint32_t(f.code)) + " " +
         std::to_string(f.native);
}
std::string result_text(const Entry_Result& r) {
  return std::to_string(int(r.role)) + " " + std::to_string(std::uint32_t(r.code)) + " " + std::to_string(r.native);
}

class Session_Golden_Test : public ::testing::Test {
protected:
  void SetUp() override {
    // /var/tmp is disk-backed on Debian (named streams need user xattrs); /tmp may be tmpfs.
    const std::string base = ::access("/var/tmp", W_OK) == 0 ? "/var/tmp" : ::testing::TempDir();
    std::string tmpl = base + "/quarn-golden-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(base_, ec);
  }

  stdfs::path local() const { return base_ / "local"; }
  stdfs::path remote() const { return base_ / "remote"; }

  // Both folders as the push finds them: fixed contents, nothing random.
  void make_data(bool named_stream) {
    for (int i = 0; i < 12; ++i)
      write_file(local() / "docs" / ("note" + std::to_string(i) + ".txt"), text(std::size_t(i) * 700, unsigned(i)));
    write_file(local() / "docs/photo.zip", text(90000, 40));
    write_file(local() / "docs/changed.txt", text(5000, 41));
    write_file(local() / "docs/sub/mid.dat", repeated(300000, 42));
    write_file(local() / "big.bin", repeated(3 * 1024 * 1024 + 333, 43));
    // The delta: the peer holds an older copy that differs from block 30 on and is shorter.
    std::string delta = repeated(2 * 1024 * 1024 + 4321, 44);
    write_file(local() / "delta.bin", delta);
    std::string old = delta.substr(0, 2 * 1024 * 1024 - 1000);
    old[30 * 65536 + 17] ^= 0x55;
    write_file(remote() / "delta.bin", old);
    std::string delta2 = repeated(1536 * 1024, 45);
    write_file(local() / "delta2.bin", delta2);
    write_file(remote() / "delta2.bin", delta2.substr(0, 1024 * 1024));
    write_file(local() / "docs/again.txt", text(3000, 46));
    write_file(remote() / "old/gone.txt", "to be removed");
    write_file(remote() / "old/a.txt", "to be renamed");
    stdfs::create_directories(local() / "empty");
    if (named_stream) {
      const std::string note = "a named stream";
      if (::setxattr((local() / "docs/note3.txt").c_str(), "user.ads.note", note.data(), note.size(), 0) != 0)
        xattrs_ok_ = false;
    }
  }

  // The push: a status batch, a range of mixed entries, large files alone, a delta alone and in a
  // range, a ping, a lone removal.
  Recording push(OS_Type peer_os, const std::string& key) {
    Recording rec;
    Golden_Peer peer(remote(), peer_os, key);
    EXPECT_NE(peer.port(), 0);
    peer.start();
    std::ostringstream out;
    {
      Client_Ex client("127.0.0.1", peer.port(), orvik::utf8_to_utf16(local().string()));
      client.set_time_tolerance(1'000'000);
      client.set_compress(true);
      client.set_bcdigest_min_size(1'048'576);
      client.set_no_compress_extensions("7z/gz/jpg/zip");
      client.set_proxy_user(USER);
      client.set_instance_id(INSTANCE);
      client.set_proxy_key(key);
      client.set_socket_timeout(30);
      client.set_ignore_security_data(true);
      client.set_mode(0755);
      const bool opened = client.open([](const std::u16string&, std::uint64_t, std::uint64_t, bool) {});
      EXPECT_TRUE(opened);
      if (opened) script(client, out);
      client.disconnect();
    }
    Relay_End* end = peer.finish();
    EXPECT_TRUE(peer.handshake_ok);
    if (!end) return rec;
    rec.c2p = end->frames_in;
    rec.p2c = end->frames_out;
    rec.results = out.str();
    units_c2p_ = end->units_in;
    units_p2c_ = end->units_out;
    return rec;
  }

  static void script(Client_Ex& client, std::ostringstream& out) {
      std::vector<Symlink_Status_Entry> status;
      const bool asked = client.symlink_status(
          {"docs", "docs/note1.txt", "delta.bin", "old/a.txt", "old/gone.txt", "nothere/x.txt"}, status);
      out << "status " << asked;
      for (const auto& s : status) out << " [" << s.type << " " << s.size << " " << s.failure_code << "]";
      out << "\n";

      const std::int64_t t = 1700000000;
      std::vector<Gen_Info> range1 = {dir_entry("docs", t), dir_entry("docs/sub", t + 1)};
      for (int i = 0; i < 12; ++i)
        range1.push_back(file_entry("docs/note" + std::to_string(i) + ".txt", std::uint64_t(i) * 700, t + 10 + i));
      range1.push_back(file_entry("docs/photo.zip", 90000, t + 30));
      range1.push_back(file_entry("docs/missing.txt", 10, t + 31));  // not on disk
      range1.push_back(file_entry("docs/changed.txt", 100, t + 32));  // grew since the walk: announced as it is now
      range1.push_back(file_entry("docs/sub/mid.dat", 300000, t + 33));
      range1.push_back(dir_entry("empty", t + 34));
      range1.push_back(path_entry(Gen_Type::remove, "old/gone.txt"));
      range1.push_back(path_entry(Gen_Type::rename, "old/a.txt", "old/b.txt"));
      out << "range1 " << client.sync_range(range1, 0, std::int64_t(range1.size()));
      for (const auto& f : client.failures()) out << " [" << failure_text(f) << "]";
      out << "\n";

      out << "big " << result_text(client.sync(file_entry("big.bin", 3 * 1024 * 1024 + 333, t + 40))) << "\n";
      out << "delta "
          << result_text(client.sync(file_entry("delta.bin", 2 * 1024 * 1024 + 4321, t + 41, Gen_Type::update_file)))
          << "\n";
      out << "ping " << result_text(client.sync(path_entry(Gen_Type::ping, ""))) << "\n";
      out << "remove " << result_text(client.sync(path_entry(Gen_Type::remove, "old/nothere.txt"))) << "\n";

      std::vector<Gen_Info> range2 = {file_entry("docs/again.txt", 3000, t + 50, Gen_Type::update_file),
                                      file_entry("delta2.bin", 1536 * 1024, t + 51, Gen_Type::update_file),
                                      file_entry("docs/note5.txt", 3500, t + 52, Gen_Type::update_file)};
      out << "range2 " << client.sync_range(range2, 0, std::int64_t(range2.size()));
      for (const auto& f : client.failures()) out << " [" << failure_text(f) << "]";
      out << "\n";
  }

  // The peer's status answers carry its own times (access, creation), which no two runs share:
  // they are zeroed in the recording.
  static void mask_status_times(std::vector<Bytes>& units, std::size_t head) {
    for (auto& u : units) {
      if (u.size() < head + 16) continue;
      Buffer buf(8);
      buf.expand(std::uint32_t(u.size() - head));
      std::memcpy(buf.addr(), u.data() + head, u.size() - head);
      buf.set_used_size(std::uint32_t(u.size() - head));
      msg::Header h;
      if (!msg::parse_header(buf, h) || h.type != Message_Type::batch_symlink_status_resp ||
          h.length != u.size() - head)
        continue;
      msg::Batch_Symlink_Status_Resp resp;
      ASSERT_TRUE(resp.parse(buf));
      for (auto& s : resp.status) s.atime = s.mtime = s.ctime = File_Time{};
      Buffer again(8);
      ASSERT_TRUE(resp.gen(again));
      ASSERT_EQ(again.used_size(), u.size() - head);
      std::memcpy(u.data() + head, again.addr(), again.used_size());
    }
  }

  void check_against_golden(const std::string& name, Recording rec) {
    mask_status_times(rec.p2c, td::RELAY_HEAD_LENGTH);
    if (update_mode()) {
      write_golden(name, rec);
      GTEST_SKIP() << "wrote " << golden_path(name);
    }
    Recording want;
    ASSERT_TRUE(read_golden(name, want)) << "cannot read " << golden_path(name);
    EXPECT_EQ(rec.results, want.results);
    EXPECT_TRUE(same_frames("client to peer", rec.c2p, want.c2p, td::RELAY_HEAD_LENGTH));
    EXPECT_TRUE(same_frames("peer to client", rec.p2c, want.p2c, td::RELAY_HEAD_LENGTH));
  }

  stdfs::path base_;
  bool xattrs_ok_ = true;
  std::vector<Bytes> units_c2p_, units_p2c_;
};

TEST_F(Session_Golden_Test, PushToLinuxPeerIsUnitForUnitTheRecordedSession) {
  make_data(false);
  check_against_golden("push_linux", push(OS_Type::linux, ""));
}

// To a Windows peer whole files go as backup streams (a named stream among them).
TEST_F(Session_Golden_Test, PushToWindowsPeerIsUnitForUnitTheRecordedSession) {
  make_data(true);
  if (!xattrs_ok_) GTEST_SKIP() << "no user xattrs on " << base_ << ": named streams cannot be made";
  check_against_golden("push_windows", push(OS_Type::windows, ""));
}

// With a relay key every unit still travels alone in one frame: a 4-byte clear length and the
// unit's ciphertext, zero-padded to whole blocks; the units are those of the clear session.
TEST_F(Session_Golden_Test, KeyedRelayCarriesTheSameUnitsOneFrameEach) {
  make_data(false);
  const Recording rec = push(OS_Type::linux, RELAY_KEY);
  if (update_mode()) GTEST_SKIP() << "nothing to write";
  Recording want;
  ASSERT_TRUE(read_golden("push_linux", want));
  EXPECT_EQ(rec.results, want.results);

  // Client to peer: create channel, IV, then one frame per unit with sequence numbers running on.
  ASSERT_GE(rec.c2p.size(), 2u);
  ASSERT_EQ(rec.c2p.size(), want.c2p.size() + 1) << "one frame more than the clear session: the IV";
  EXPECT_EQ(rec.c2p[0], want.c2p[0]) << "the create-channel frame";
  EXPECT_EQ(rec.c2p[1].size(), td::RELAY_HEAD_LENGTH + td::RELAY_BLOCK) << "the IV frame";
  for (std::size_t i = 0; i < rec.c2p.size(); ++i) {
    const td::Relay_Head h = td::get_head(rec.c2p[i].data());
    EXPECT_EQ(h.seq, i + 1) << "frame " << i;
    if (i < 2) continue;
    const std::size_t clear = want.c2p[i - 1].size() - td::RELAY_HEAD_LENGTH;
    EXPECT_EQ(h.len, (clear + 15) / 16 * 16 + 4) << "frame " << i;
  }
  std::vector<Bytes> want_units;
  for (std::size_t i = 1; i < want.c2p.size(); ++i)
    want_units.emplace_back(want.c2p[i].begin() + td::RELAY_HEAD_LENGTH, want.c2p[i].end());
  EXPECT_TRUE(same_frames("client to peer (decrypted)", units_c2p_, want_units));

  std::vector<Bytes> got_back = units_p2c_, want_back;
  mask_status_times(got_back, 0);
  for (const auto& f : want.p2c) want_back.emplace_back(f.begin() + td::RELAY_HEAD_LENGTH, f.end());
  EXPECT_TRUE(same_frames("peer to client (clear)", got_back, want_back));
}

}  // namespace
