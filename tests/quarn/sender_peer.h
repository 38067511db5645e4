// A scripted peer for the sending half: it reads what a Sender writes over the in-memory pipe,
// records it as a trace and answers as the script says.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "libquarn/buffer_connection.h"
#include "libquarn/buffer_endpoint.h"
#include "libquarn/compressor.h"
#include "libquarn/frame.h"
#include "libquarn/message.h"
#include "libquarn/network.h"
#include "libquarn/stream.h"
#include "md5_of.h"

namespace sender_test {

using namespace libquarn;

// Both connections take the same two endpoints in opposite order, so what one side writes is what
// the other side reads.
struct Pipe {
  std::shared_ptr<Buffer_Endpoint> a = std::make_shared<Buffer_Endpoint>();
  std::shared_ptr<Buffer_Endpoint> b = std::make_shared<Buffer_Endpoint>();
  std::shared_ptr<Connection> near = std::make_shared<Buffer_Connection>(a, b);  // the sender's side
  std::shared_ptr<Connection> far = std::make_shared<Buffer_Connection>(b, a);   // the peer's side
  Pipe() { near->connect("", 0, 0); }
};

using test_support::md5;

// Plays the far side on its own thread. msg(), stream() and body() share buf, so whatever one of
// them received must be parsed before the next one is called. A failed step throws, and run()
// passes that on to the test through the script's future.
class Peer {
public:
  explicit Peer(std::shared_ptr<Connection> conn) : conn_(conn), frame_(conn) {}

  std::vector<std::string> trace;

  [[noreturn]] static void fail(const std::string& what) { throw std::runtime_error("peer: " + what); }

  Message_Type msg() {
    msg::Header h;
    if (!recv_msg(*conn_, h, buf)) fail("recv_msg");
    return h.type;
  }
  // Reads the payload that msg() left in buf, so it has to follow msg() directly, with M matching
  // the type returned.
  template <typename M>
  M parse() {
    M m;
    if (!m.parse(buf)) fail("parse message");
    return m;
  }
  msg::Stream_Header stream() {
    msg::Stream_Header h;
    if (!recv_stream_hdr(*conn_, h, buf)) fail("recv_stream_hdr");
    return h;
  }
  // The body behind a head just read, whole.
  void body(const msg::Stream_Header& h) {
    if (!recv_stream_data(*conn_, h, buf)) fail("recv_stream_data");
  }
  // Reads exactly n bytes of uncompressed content; a short count is a failure. For n = 0 the
  // connection is not touched.
  std::string plain(std::uint64_t n) {
    std::string out(n, '\0');
    if (n && conn_->recv_n(out.data(), int(n)) != int(n)) fail("recv_n");
    return out;
  }
  // Frames up to the last one, decompressed.
  std::string frames() {
    auto dec = cache_.decompressor(1);
    if (!dec) fail("decompressor");
    std::string out;
    Buffer in{8};
    for (bool last = false; !last;) {
      if (!frame_.read(in, last)) fail("frame read");
      // An empty frame holds nothing to decompress. If it is also the last one, continue goes back
      // to the loop condition and the loop ends.
      if (in.used_size() == 0) continue;
      if (!dec->handle(in, [&](const void* p, std::uint64_t n) {
            out.append(static_cast<const char*>(p), n);
            return true;
          }))
        fail("decompress");
    }
    return out;
  }
  void send(msg::Base_Message& m) {
    if (!send_msg(*conn_, m, out_)) fail("send_msg");
  }
  void send(msg::Stream& s) {
    if (!send_stream(*conn_, s, out_)) fail("send_stream");
  }
  void send_end() {
    if (!send_end_stream(*conn_, out_)) fail("send_end_stream");
  }
  // The verdict travels as a bare stream with no message ahead of it, which is how the sender
  // expects it after an item.
  void send_result(Failure_Code code, std::uint64_t native) {
    msg::Sync_Result_Stream r(code, native);
    send(r);
  }

  // The streams of one item up to its end stream; the content of data streams goes to `content`.
  void item_streams(std::string* content = nullptr) {
    for (;;) {
      msg::Stream_Header h = stream();
      if (h.type == Stream_Type::end) {
        trace.push_back("end");
        return;
      }
      if (h.type == Stream_Type::skip) {
        trace.push_back("skip");
        continue;
      }
      // A compressed body is bounded by its last frame and not by h.length, so the trace can show
      // len=300000 with got=0.
      std::string data = h.compression != Compression_Algorithm::none ? frames() : plain(h.length);
      trace.push_back(stream_type_name(h.type) + " off=" + std::to_string(h.offset) + " len=" +
                      std::to_string(h.length) + " c=" + std::to_string(int(h.compression)) +
                      " got=" + std::to_string(data.size()));
      if (content && (h.type == Stream_Type::data)) *content = data;
    }
  }

  // Answers digest requests with the digests of `copy` (at most `max_answer` per answer) up to the
  // final request; gives its offset.
  std::uint64_t answer_digests(const std::string& copy, std::uint16_t max_answer = 4000) {
    for (;;) {
      msg::Stream_Header h = stream();
      if (h.type != Stream_Type::digest) fail("expected digest, got " + stream_type_name(h.type));
      body(h);
      msg::Data_Digest_Stream req;
      if (!req.parse(buf)) fail("parse digest");
      trace.push_back("request off=" + std::to_string(req.start_offset()) + " last=" + std::to_string(req.last()) +
                      " blocks=" + std::to_string(req.blocks_requested()) +
                      " bs=" + std::to_string(req.block_size()));
      if (req.last()) return req.start_offset();
      std::vector<std::string> digests;
      bool eof = false;
      std::uint64_t off = req.start_offset();
      // A small max_answer gives fewer digests than were asked for without the end flag, so the
      // sender has to ask again for the rest.
      const std::uint16_t want = std::min(req.blocks_requested(), max_answer);
      while (digests.size() < want) {
        // A partial block at the end gets no digest. The check also comes before substr, which
        // would throw for an offset past the end.
        if (off + req.block_size() > copy.size()) {
          eof = true;
          break;
        }
        digests.push_back(md5(copy.substr(off, req.block_size())));
        off += req.block_size();
      }
      msg::Data_Digest_Stream answer(req.block_size(), 0, eof ? 1 : 0, 0, std::uint16_t(digests.size()), 16,
                                     req.start_offset(), digests);
      send(answer);
    }
  }

  std::shared_ptr<Connection> conn_;
  Buffer buf{8};

private:
  // Kept apart from buf so that sending an answer does not overwrite a message still being parsed.
  Buffer out_{8};
  Compression_Frame frame_;
  Compressor_Cache cache_;
};

// Runs the sender's part and the peer's script at once; a side that hangs breaks the pipe off.
template <typename S>
bool run(Pipe& pipe, S sender_side, const std::function<void(Peer&)>& script, std::vector<std::string>& trace) {
  // Declared before the futures: those made by std::async wait for their threads when destroyed,
  // so the peer outlives the script even if a get() below throws.
  Peer peer(pipe.far);
  auto pf = std::async(std::launch::async, [&] { script(peer); });
  auto sf = std::async(std::launch::async, sender_side);
  using namespace std::chrono_literals;
  // The waits follow one another, so a hang is noticed after 40 seconds at most. Disconnecting
  // wakes a side blocked on the pipe, without which the get() calls would not return.
  if (sf.wait_for(20s) != std::future_status::ready || pf.wait_for(20s) != std::future_status::ready)
    pipe.near->disconnect();
  const bool ok = sf.get();
  pf.get();  // rethrows what the script met
  // Copied after both threads have finished, so no lock is needed.
  trace = peer.trace;
  return ok;
}

// The process id and the counter keep folders of parallel runs and of tests in one run apart. A
// folder left by an earlier process with the same id is cleared first.
struct Temp_Dir {
  std::filesystem::path path;
  Temp_Dir() {
    path = std::filesystem::temp_directory_path() /
           ("h8-sender-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~Temp_Dir() {
    // Errors go into ec and are dropped, as a destructor must not throw.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  static int& counter() {
    static int c = 0;
    return c;
  }
  std::u16string root() const { return path.u16string(); }
  void write(const std::string& rel, const std::string& data) const {
    std::filesystem::create_directories((path / rel).parent_path());
    std::ofstream(path / rel, std::ios::binary) << data;
  }
};

// Gives the same bytes for the same n and seed, in a form that hardly compresses. The arithmetic
// wraps modulo 2^32 by design, and the top byte is used because the low bits of such a generator
// repeat after short cycles.
inline std::string pattern(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace sender_test
