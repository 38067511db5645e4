#include "libquarn/bcdigest_file_sender.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "libquarn/backup_stream.h"
#include "libquarn/content_pipeline.h"
#include "libquarn/file_access.h"
#include "libquarn/file_status.h"
#include "libquarn/network.h"
#include "libquarn/send_common.h"
#include "libquarn/wire.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"
#include "orvik_os/thread_hook.h"

namespace libquarn {
namespace {

constexpr const char* COMPONENT = "deps/quarn/libquarn/bcdigest_file_sender";

std::string crypto_errors() {
  std::string out;
  ERR_print_errors_cb(
      [](const char* str, std::size_t len, void* u) -> int {
        static_cast<std::string*>(u)->append(str, len);
        return 1;
      },
      &out);
  return out;
}

// The size of a file's main stream or of one of its named streams (beneath root when one is given).
bool stream_size(const std::u16string& full, const std::u16string& stream_name, const std::u16string& root,
                 std::uint64_t& size, int& err) {
  if (stream_name.empty()) {
    if (get_file_status(full, size, root)) return true;
    err = errno;
    return false;
  }
  std::string native, native_root, value;
  if (!to_native_path(full, native) || !to_native_root(root, native_root) ||
      !file_access::read_stream_path(native_root, native, orvik::utf16_to_utf8(stream_name), value)) {
    err = errno;
    return false;
  }
  size = value.size();
  return true;
}

bool open_reader(File_Reader& reader, const std::u16string& full, const std::u16string& stream_name) {
  return stream_name.empty() ? reader.open(full) : reader.open(full, stream_name);
}

bool send_skip_stream(Connection& conn, Buffer& buf) {
  msg::Stream skip(Stream_Type::skip, 0, 0, 0, 0, Compression_Algorithm::none);
  return send_stream(conn, skip, buf);
}

// How a stream changed since its digests were compared: the failure that records it, and whether
// its size is still the same (its content was written again).
struct Change {
  Failure_Code code;
  bool same_size;
};

// The warning that a file was given up because it changed while it was read: in size, or at the
// same size in its content.
std::string change_line(const std::string& target_q, bool same_size) {
  return "file " + target_q + (same_size ? " changed while it was sent" : " size change");
}

// Whether a stream is still as it was before its digests were compared, and if not, how it changed.
// A file's main stream is looked at through the open reader; a named stream, read from a copy taken
// at the open, through its file's status.
class Change_Check {
public:
  Change_Check(const File_Reader& reader, const std::u16string& full, const std::u16string& stream_name,
               const std::u16string& root, const File_Version& seen)
      : reader_(reader), full_(full), root_(root), named_(!stream_name.empty()), seen_(seen) {}
  // May be asked on any thread.
  std::optional<Change> operator()() const {
    const File_Version now = named_ ? query_file_version(full_, root_) : reader_.version();
    if (now == seen_) return std::nullopt;
    if (now.error != 0) return Change{Failure_Code::read_failure, false};
    return Change{now.size < seen_.size ? Failure_Code::read_eof : Failure_Code::read_failure, now.size == seen_.size};
  }

private:
  const File_Reader& reader_;
  const std::u16string& full_;
  const std::u16string& root_;
  const bool named_;
  const File_Version seen_;
};

// Where a delta's content goes: the session's connection, buffer and context, or a worker's
// recording of them.
struct Content_Out {
  Connection& conn;
  Compression_Frame& frame;
  Buffer& buf;
  std::uint32_t chunk;  // read at a time: the session buffer's size
  // False once nobody takes what is made any more: the content loop stops there.
  std::function<bool(std::uint64_t done, bool finished)> progress;
  std::function<void(Failure_Code code, std::uint64_t native)> failure;
  std::function<void(const std::string& line)> log_warning;
  const Change_Check& changed;
};

// The content from the reader's position on: read, compressed when there is a compressor, sent,
// and the end checked. skip is set when the file is given up (the caller sends the skip stream).
int content_loop(File_Reader& reader, Compressor* compressor, Content_Out& out, const std::string& target_q,
                 std::uint64_t size, std::uint64_t remaining, bool& skip) {
  Buffer& buf = out.buf;
  while (remaining > 0) {
    std::uint32_t chunk = 0;
    bool real = false;
    if (!skip) {
      const int got = reader.read(buf.addr(), static_cast<std::int32_t>(std::min<std::uint32_t>(out.chunk, 0x7FFFFFFF)));
      if (got >= 0) buf.set_used_size(static_cast<std::uint32_t>(got));
      if (got < 0) {
        out.failure(Failure_Code::read_failure, std::uint64_t(reader.last_error().value()));
        skip = true;
      } else if (buf.used_size() == 0) {
        out.log_warning(change_line(target_q, false));
        out.failure(Failure_Code::read_eof, 0);
        skip = true;
      } else {
        real = true;
        chunk = buf.used_size();
        if (chunk > remaining) {
          out.log_warning(change_line(target_q, false));
          out.failure(Failure_Code::read_failure, 0);
          skip = true;
          chunk = static_cast<std::uint32_t>(remaining);
        }
      }
    }
    if (!real) {
      // Only the plain form is still owed the announced length; the skip stream that follows makes
      // the peer drop what it got.
      chunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(out.chunk, remaining));
      std::memset(buf.addr(), 0, chunk);
    }
    remaining -= chunk;
    if (compressor) {
      if (skip && !real) return out.frame.write(true, nullptr, 0) ? BCDIGEST_SKIP : BCDIGEST_BROKEN;
      buf.set_used_size(chunk);
      const bool last = remaining == 0 || skip;
      if (!compressor->handle(buf, last, [&](const void* p, std::uint64_t n) { return out.frame.write(false, p, n); }))
        return BCDIGEST_BROKEN;
      if (skip) return out.frame.write(true, nullptr, 0) ? BCDIGEST_SKIP : BCDIGEST_BROKEN;
    } else if (out.conn.send_n(buf.addr(), int(chunk)) != int(chunk)) {
      return BCDIGEST_BROKEN;
    }
    if (!out.progress(size - remaining, false)) return BCDIGEST_BROKEN;
  }
  if (!skip) {
    // Something beyond the announced length means the file grew at its end.
    std::uint8_t probe = 0;
    const int r = reader.read(&probe, 1);
    if (r != 0) {
      out.log_warning(change_line(target_q, false));
      out.failure(Failure_Code::read_failure, r < 0 ? std::uint64_t(reader.last_error().value()) : 0);
      skip = true;
    }
  }
  if (!skip) {
    // A file changed since its digests were compared, even at the same size, would have the peer
    // join its old prefix to this tail.
    if (const auto change = out.changed()) {
      out.log_warning(change_line(target_q, change->same_size));
      out.failure(change->code, 0);
      skip = true;
    }
  }
  if (compressor && !out.frame.write(true, nullptr, 0)) return BCDIGEST_BROKEN;
  if (skip) return BCDIGEST_SKIP;
  out.progress(size, true);
  return BCDIGEST_OK;
}

std::atomic<std::size_t> g_units_ahead_for_testing{0};

// What a worker's content loop did, in order, handed to the sending thread: sends, progress
// reports, failures and log lines. The worker waits while too much of it (bytes or units) waits
// to be sent.
class Content_Feed {
public:
  struct Unit {
    enum class Kind : std::uint8_t { bytes, progress, failure, log };
    Kind kind = Kind::bytes;
    std::vector<std::uint8_t> bytes;
    std::uint64_t done = 0;  // progress; the failure's native code
    bool finished = false;
    Failure_Code code = Failure_Code::no_failure;
    std::string text;
  };

  explicit Content_Feed(std::size_t ahead_units)
      : ahead_units_(ahead_units), wake_units_(std::min(WAKE_UNITS, ahead_units)) {}

  // The worker's; false once the sending thread gave up.
  bool push(Unit&& u) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [&] { return cancelled_ || (bytes_ < AHEAD_BYTES && units_.size() < ahead_units_); });
    if (cancelled_) return false;
    bytes_ += u.bytes.size();
    units_.push_back(std::move(u));
    if (bytes_ >= WAKE_BYTES || units_.size() >= wake_units_) made_.notify_one();
    return true;
  }
  // A send, copied into a buffer the sending thread has handed back (fresh memory costs more
  // than the copy).
  bool push_bytes(const void* data, std::size_t n) {
    Unit u;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!spare_.empty()) {
        u.bytes = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    const auto* p = static_cast<const std::uint8_t*>(data);
    u.bytes.assign(p, p + n);
    return push(std::move(u));
  }
  void finish(int result) {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    result_ = result;
    made_.notify_one();
  }
  // The sending thread gives up: the worker's next send fails and it ends.
  void cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    room_.notify_one();
  }

  // The sending thread's: every unit onto out, in order, then the worker's result; a send that
  // fails stops the worker (which then gives up) and breaks the session. Once a batch, and before
  // the file is reported finished, `unchanged` is asked whether the file is still as it was when
  // the worker began, always where a whole frame ends; when it is not, the worker is stopped and
  // the result is CHANGED, with replayed() telling whether anything had gone out and closed()
  // whether all of it had.
  int replay(Content_Out& out, const std::function<bool()>& unchanged) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // Woken for a good share, or after a while for what there is, so progress keeps coming.
      made_.wait_for(lock, WAKE_AFTER, [&] { return done_ || bytes_ >= WAKE_BYTES || units_.size() >= wake_units_; });
      if (units_.empty()) {
        if (done_) return result_;
        continue;
      }
      std::deque<Unit> units;
      units.swap(units_);
      bytes_ = 0;
      room_.notify_one();
      lock.unlock();
      bool checked = false;
      for (auto& u : units) {
        // Looked at where what went out ends with a whole frame: before anything went out, and at
        // a progress report (once a batch, and before the file is reported finished).
        const bool progress = u.kind == Unit::Kind::progress;
        if ((!replayed_ || progress) && (!checked || (progress && u.finished))) {
          checked = true;
          if (!unchanged()) {
            cancel();
            closed_ = progress && u.finished;
            return CHANGED;
          }
        }
        replayed_ = true;
        switch (u.kind) {
          case Unit::Kind::bytes:
            if (out.conn.send_n(u.bytes.data(), int(u.bytes.size())) != int(u.bytes.size())) {
              cancel();
              return BCDIGEST_BROKEN;
            }
            break;
          case Unit::Kind::progress:
            out.progress(u.done, u.finished);
            break;
          case Unit::Kind::failure:
            out.failure(u.code, u.done);
            break;
          case Unit::Kind::log:
            out.log_warning(u.text);
            break;
        }
      }
      lock.lock();
      for (auto& u : units)
        if (u.bytes.capacity() > 0 && spare_.size() < MAX_SPARE) spare_.push_back(std::move(u.bytes));
    }
  }

  static constexpr int CHANGED = -1;
  static constexpr std::size_t AHEAD_UNITS = 1024;
  bool replayed() const noexcept { return replayed_; }
  bool closed() const noexcept { return closed_; }

private:
  static constexpr std::size_t AHEAD_BYTES = 4 * 1024 * 1024;
  static constexpr std::size_t WAKE_BYTES = 256 * 1024;
  static constexpr std::size_t WAKE_UNITS = 64;
  static constexpr std::chrono::milliseconds WAKE_AFTER{100};
  static constexpr std::size_t MAX_SPARE = 256;

  const std::size_t ahead_units_;
  const std::size_t wake_units_;
  std::mutex mutex_;
  std::condition_variable made_;
  std::condition_variable room_;
  std::deque<Unit> units_;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::size_t bytes_ = 0;
  bool done_ = false;
  bool cancelled_ = false;
  bool replayed_ = false;  // the sending thread's own
  bool closed_ = false;
  int result_ = BCDIGEST_BROKEN;
};

// The content loop on a worker thread of its own while this thread sends what it made; nothing
// when no worker could be had, or when the file changed (since its digests were compared) and
// nothing of it went out yet: the reader and the compressor are then back where they began, and the
// sending thread's own loop finds the change again. A file that changes once some of it went out is
// given up.
std::optional<int> send_from_worker(File_Reader& reader, Compressor& compressor, Content_Out& out,
                                    const std::string& target_q, std::uint64_t size, std::uint64_t remaining,
                                    bool& skip) {
  const std::size_t units = g_units_ahead_for_testing.load();
  Content_Feed feed(units > 0 ? units : Content_Feed::AHEAD_UNITS);
  auto recorder =
      std::make_shared<Content_Recorder>([&feed](const void* data, std::size_t n) { return feed.push_bytes(data, n); });
  Compression_Frame frame(recorder);
  Buffer buf(8);
  if (!buf.expand(out.chunk)) return std::nullopt;
  auto push = [&](Content_Feed::Unit&& u) { return feed.push(std::move(u)); };
  Content_Out made{*recorder, frame, buf, out.chunk,
                   [&](std::uint64_t done, bool finished) {
                     Content_Feed::Unit u;
                     u.kind = Content_Feed::Unit::Kind::progress;
                     u.done = done;
                     u.finished = finished;
                     return push(std::move(u));
                   },
                   [&](Failure_Code code, std::uint64_t native) {
                     Content_Feed::Unit u;
                     u.kind = Content_Feed::Unit::Kind::failure;
                     u.code = code;
                     u.done = native;
                     push(std::move(u));
                   },
                   [&](const std::string& line) {
                     Content_Feed::Unit u;
                     u.kind = Content_Feed::Unit::Kind::log;
                     u.text = line;
                     push(std::move(u));
                   },
                   out.changed};
  bool worker_skip = false;
  std::thread worker;
  try {
    worker = std::thread([&] {
      orvik_os::on_thread_start();
      int r = BCDIGEST_BROKEN;
      try {
        r = content_loop(reader, &compressor, made, target_q, size, remaining, worker_skip);
      } catch (const std::exception& e) {
        LOGE << "Exception catch: " << e.what();
      }
      feed.finish(r);
    });
  } catch (const std::system_error& e) {
    LOGW << "Content compressed on the sending thread: " << e.what();
    return std::nullopt;
  }
  // Whatever leaves this function, the worker has ended first.
  struct Joined {
    Content_Feed& feed;
    std::thread& worker;
    ~Joined() {
      if (!worker.joinable()) return;
      feed.cancel();
      worker.join();
    }
  } joined{feed, worker};
  std::optional<Change> change;
  const int r = feed.replay(out, [&] {
    change = out.changed();
    return !change;
  });
  worker.join();
  if (r != Content_Feed::CHANGED) {
    skip = worker_skip;
    return r;
  }
  // Nothing of it went out: the sending thread reads the file again as it is now.
  if (!feed.replayed() && reader.seek(size - remaining) && compressor.reset_session()) return std::nullopt;
  // Some of it went out, made from the file as it was: the peer drops what it got.
  out.log_warning(change_line(target_q, change->same_size));
  out.failure(change->code, 0);
  skip = true;
  if (feed.closed()) return BCDIGEST_SKIP;
  return out.frame.write(true, nullptr, 0) ? BCDIGEST_SKIP : BCDIGEST_BROKEN;
}

}  // namespace

#define BCD_CHECK(text) ORVIK_CHECK_FAILED(COMPONENT, text)

void BCDigest_File_Sender::set_units_ahead_for_testing(std::size_t units) noexcept { g_units_ahead_for_testing = units; }

// ---- MD5_Digest ----

MD5_Digest::~MD5_Digest() {
  if (ctx_) EVP_MD_CTX_free(ctx_);
}

bool MD5_Digest::init() {
  if (!ctx_) ctx_ = EVP_MD_CTX_new();
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) != 1) {
    LOGE << "Failed to MD5_Init: " << crypto_errors();
    return false;
  }
  return true;
}

bool MD5_Digest::update(const Buffer& buf) {
  if (!ctx_ || EVP_DigestUpdate(ctx_, buf.addr(), buf.used_size()) != 1) {
    LOGE << "Failed to MD5_Update: " << crypto_errors();
    return false;
  }
  return true;
}

bool MD5_Digest::finish() {
  unsigned int n = 0;
  if (!ctx_ || EVP_DigestFinal_ex(ctx_, md_, &n) != 1 || n != MD5_DIGEST_LENGTH) {
    LOGE << "Failed to MD5_Final: " << crypto_errors();
    return false;
  }
  return true;
}

std::string MD5_Digest::result() const { return std::string(reinterpret_cast<const char*>(md_), sizeof md_); }

// ---- Digest_Builder ----

template <typename Digest>
Digest_Builder<Digest>::Digest_Builder(std::u16string path, std::u16string stream_name, const std::u16string& root)
    : path_(std::move(path)), stream_name_(std::move(stream_name)) {
  reader_.set_root(root);
}

template <typename Digest>
void Digest_Builder<Digest>::start(std::uint64_t offset, std::uint32_t block_size, std::uint32_t count) {
  failed_ = false;
  if (block_size == 0) {
    last_error_ = EINVAL;
    failed_ = true;
    return;
  }
  if (!reader_.is_open() && !missing_) {
    if (!open_reader(reader_, path_, stream_name_)) {
      if (is_not_found_error(reader_.last_error())) {
        missing_ = true;
      } else {
        last_error_ = static_cast<std::uint32_t>(reader_.last_error().value());
        failed_ = true;
      }
      return;
    }
  }
  if (!missing_) run_.start(reader_, offset, block_size, count);
}

template <typename Digest>
bool Digest_Builder<Digest>::finish(std::uint32_t count, bool& eof, std::vector<std::string>& digests) {
  eof = false;
  digests.clear();
  if (failed_) return false;
  if (missing_) {
    eof = true;
    return true;
  }
  run_.limit(count);
  int err = 0;
  if (!run_.wait(eof, digests, err)) {
    last_error_ = static_cast<std::uint32_t>(err);
    return false;
  }
  return true;
}

template <typename Digest>
bool Digest_Builder<Digest>::build(std::uint64_t offset, std::uint32_t block_size, std::uint32_t count, bool& eof,
                                   std::vector<std::string>& digests) {
  start(offset, block_size, count);
  return finish(count, eof, digests);
}

template <typename Digest>
void Digest_Builder<Digest>::close() {
  run_.limit(0);
  bool eof = false;
  std::vector<std::string> none;
  int err = 0;
  run_.wait(eof, none, err);
  reader_.close();
}

template class Digest_Builder<MD5_Digest>;

// ---- BCDigest_File_Sender ----

BCDigest_File_Sender::BCDigest_File_Sender(std::shared_ptr<Context> ctx, std::shared_ptr<Connection> conn,
                                           std::u16string root, Compression_Frame* frame, Buffer* buf, Reads reads)
    : ctx_(std::move(ctx)), conn_(std::move(conn)), root_(std::move(root)),
      beneath_(send_detail::read_root(root_, reads)), frame_(frame), buf_(buf) {}

bool BCDigest_File_Sender::send(const Gen_Info& info, std::uint32_t options) {
  send_skip_ = false;
  if (send_i(info, options) == BCDIGEST_BROKEN) return false;
  if (send_skip_) return send_skip_stream(*conn_, *buf_);
  return true;
}

int BCDigest_File_Sender::send_i(const Gen_Info& info, std::uint32_t options) {
  if (info.entry.type == FT_DIRECTORY) {
    BCD_CHECK(" info.type == fs::directory_file");
    return BCDIGEST_BROKEN;
  }
  const std::u16string full = send_detail::full_path(root_, info.entry.name);
  int r = send_data(info, options, full);
  if (r == BCDIGEST_OK && !has_flag(options, Sync_Options::sync_data_only)) r = send_other(info, full);
  return r;
}

int BCDigest_File_Sender::send_data_impl(const std::u16string& name, const std::u16string& full,
                                         const std::u16string& stream_name, bool compress) {
  const std::u16string target = stream_name.empty() ? full : full + u":" + stream_name;
  const bool main = stream_name.empty();
  LOGV << "send data impl: " << orvik::quoted(orvik::utf16_to_utf8(target)) << ", compress: " << (compress ? 1 : 0);

  msg::Start_Digest_Stream start(stream_name);
  if (!send_stream(*conn_, start, *buf_)) {
    LOGE << "Failed to send Start_Digest_Stream";
    return BCDIGEST_BROKEN;
  }
  std::uint64_t size = 0;
  int err = 0;
  if (!stream_size(full, stream_name, beneath_, size, err)) {
    send_skip_ = true;
    ctx_->add_failure(orvik::utf16_to_utf8(name), Failure_Code::query_failure, std::uint64_t(err));
    return BCDIGEST_SKIP;
  }
  if (main) ctx_->report_progress(name, 0, size, false);

  // The file as it is before its digests are compared: changed from here on, it is given up.
  const File_Version seen = query_file_version(full, beneath_);
  std::uint64_t offset = 0;
  const int r = exchange(name, full, stream_name, main, size, offset);
  if (r != BCDIGEST_OK) return r;
  return send_content(name, full, target, stream_name, compress, size, offset, seen);
}

int BCDigest_File_Sender::exchange(const std::u16string& name, const std::u16string& full,
                                   const std::u16string& stream_name, bool main, std::uint64_t size,
                                   std::uint64_t& offset) {
  Digest_Builder<MD5_Digest> builder(full, stream_name, beneath_);
  std::vector<std::string> own;
  std::uint64_t x = 0;
  for (;;) {
    own.clear();
    digest_stream_.assign(DEFAULT_BLOCK_SIZE, DIGEST_ALGORITHM_MD5, 0, DIGEST_BLOCKS_PER_REQUEST, 0,
                          MD5_DIGEST_LENGTH, x, {});
    if (!send_stream(*conn_, digest_stream_, *buf_)) {
      LOGE << "Failed to send Data_Digest_Stream";
      return BCDIGEST_BROKEN;
    }
    // Our own blocks of this request are digested while the peer works out its answer.
    builder.start(x, DEFAULT_BLOCK_SIZE, DIGEST_BLOCKS_PER_REQUEST);
    msg::Stream_Header hdr;
    if (!recv_stream(*conn_, hdr, *buf_)) {
      LOGE << "Failed to recv_stream";
      return BCDIGEST_BROKEN;
    }
    if (hdr.type == Stream_Type::skip) return BCDIGEST_SKIP;
    if (!digest_stream_.parse(*buf_)) {
      BCD_CHECK(" digest_stream_.parse(buf_) != true");
      return BCDIGEST_BROKEN;
    }
    if (digest_stream_.start_offset() != x) {
      BCD_CHECK(" digest_stream_.start_offset() != offset");
      return BCDIGEST_BROKEN;
    }
    if (digest_stream_.block_size() != DEFAULT_BLOCK_SIZE) {
      BCD_CHECK(" digest_stream_.block_size() != DEFAULT_BLOCK_SIZE");
      return BCDIGEST_BROKEN;
    }
    if (digest_stream_.entry_size() != MD5_DIGEST_LENGTH) {
      BCD_CHECK(" digest_stream_.entry_size() != MD5_DIGEST_LENGTH");
      return BCDIGEST_BROKEN;
    }
    // The peer answers at most what was asked for.
    if (digest_stream_.entry_count() > DIGEST_BLOCKS_PER_REQUEST) {
      BCD_CHECK(" digest_stream_.entry_count() > DIGEST_BLOCKS_PER_REQUEST");
      return BCDIGEST_BROKEN;
    }
    bool eof = false;
    if (!builder.finish(digest_stream_.entry_count(), eof, own)) {
      LOGE << "Failed to build digest";
      send_skip_ = true;
      ctx_->add_failure(orvik::utf16_to_utf8(name), Failure_Code::read_failure, builder.last_error());
      return BCDIGEST_SKIP;
    }
    const auto& theirs = digest_stream_.entries();
    bool differ = false;
    for (std::size_t i = 0; i < theirs.size() && i < own.size(); ++i) {
      if (theirs[i] != own[i]) {
        differ = true;
        break;
      }
      x += DEFAULT_BLOCK_SIZE;
      if (main) ctx_->report_progress(name, x, size, false);
    }
    // An answer without digests cannot move the prefix on: asking again would never end.
    if (differ || eof || digest_stream_.last() || theirs.empty()) break;
  }

  digest_stream_.assign(DEFAULT_BLOCK_SIZE, DIGEST_ALGORITHM_MD5, 1, 0, 0, MD5_DIGEST_LENGTH, x, {});
  if (!send_stream(*conn_, digest_stream_, *buf_)) {
    LOGE << "Failed to send Data_Digest_Stream";
    return BCDIGEST_BROKEN;
  }
  builder.close();
  offset = x;
  return BCDIGEST_OK;
}

int BCDigest_File_Sender::send_content(const std::u16string& name, const std::u16string& full,
                                       const std::u16string& target, const std::u16string& stream_name,
                                       bool compress, std::uint64_t size, std::uint64_t offset,
                                       const File_Version& seen) {
  const bool main = stream_name.empty();
  const std::string name8 = orvik::utf16_to_utf8(name);
  const std::string target_q = orvik::quoted(orvik::utf16_to_utf8(target));
  File_Reader reader;
  reader.set_root(beneath_);
  if (!open_reader(reader, full, stream_name)) {
    send_skip_ = true;
    ctx_->add_failure(name8, Failure_Code::open_failure, std::uint64_t(reader.last_error().value()));
    return BCDIGEST_SKIP;
  }
  // Changed since its digests were compared: given up before any of it goes.
  const Change_Check changed(reader, full, stream_name, beneath_, seen);
  if (const auto change = changed()) {
    LOGW << change_line(target_q, change->same_size);
    send_skip_ = true;
    ctx_->add_failure(name8, change->code, 0);
    return BCDIGEST_SKIP;
  }
  if (!reader.seek(offset)) {
    LOGE << "Failed to seek file to: " << offset;
    send_skip_ = true;
    ctx_->add_failure(name8, Failure_Code::seek_failure, std::uint64_t(reader.last_error().value()));
    return BCDIGEST_SKIP;
  }
  if (size < offset) {
    // The file grew while the digests were compared, or shrank below the common prefix.
    int err = 0;
    if (!stream_size(full, stream_name, beneath_, size, err)) {
      send_skip_ = true;
      ctx_->add_failure(name8, Failure_Code::query_failure, std::uint64_t(err));
      return BCDIGEST_SKIP;
    }
    if (size < offset) {
      LOGW << change_line(target_q, false);
      send_skip_ = true;
      ctx_->add_failure(name8, Failure_Code::read_eof, 0);
      return BCDIGEST_SKIP;
    }
  }

  const std::uint64_t remaining = size - offset;
  std::shared_ptr<Compressor> compressor;
  if (compress) compressor = cache_.compressor(ctx_->compression_algorithms());
  const bool compressed = compressor && compressor->usable();
  msg::Stream head(main ? Stream_Type::data : Stream_Type::alternate_data, 0, 0, offset, remaining,
                   compressed ? Compression_Algorithm::zstd : Compression_Algorithm::none);
  if (!send_stream(*conn_, head, *buf_)) return BCDIGEST_BROKEN;

  Content_Out out{*conn_,
                  *frame_,
                  *buf_,
                  buf_->size(),
                  [&](std::uint64_t done, bool finished) {
                    if (main) ctx_->report_progress(name, done, size, finished);
                    return true;
                  },
                  [&](Failure_Code code, std::uint64_t native) { ctx_->add_failure(name8, code, native); },
                  [](const std::string& line) { LOGW << line; },
                  changed};
  if (compressed && remaining > 0 && content_worker_) {
    // Compressing is the costly part: a worker reads and compresses while this thread sends.
    const std::optional<int> r = send_from_worker(reader, *compressor, out, target_q, size, remaining, send_skip_);
    if (r) return *r;
  }
  return content_loop(reader, compressed ? compressor.get() : nullptr, out, target_q, size, remaining, send_skip_);
}

// ---- BCDigest_File_Sender_Win ----

int BCDigest_File_Sender_Win::send_data(const Gen_Info& info, std::uint32_t options, const std::u16string& full) {
  const bool compress = wants_compression(*ctx_, info.entry.name);
  if (ctx_->peer_os() != OS_Type::windows) return send_data_impl(info.entry.name, full, u"", compress);
  std::vector<std::u16string> names;
  if (has_flag(options, Sync_Options::sync_data_only)) {
    names.assign(1, std::u16string());
  } else if (!get_file_streams(full, names, beneath_)) {
    const int err = errno;
    send_skip_ = true;
    ctx_->add_failure(orvik::utf16_to_utf8(info.entry.name), Failure_Code::query_failure, std::uint64_t(err));
    return BCDIGEST_SKIP;
  }
  for (const auto& stream : names) {
    const int r = send_data_impl(info.entry.name, full, stream, compress);
    if (r != BCDIGEST_OK) return r;
  }
  return BCDIGEST_OK;
}

int BCDigest_File_Sender_Win::send_other(const Gen_Info& info, const std::u16string& full) {
  if (ctx_->peer_os() != OS_Type::windows) return BCDIGEST_OK;
  const std::string name8 = orvik::utf16_to_utf8(info.entry.name);
  Buffer& buf = *buf_;
  Backup_Reader fr;
  fr.set_root(beneath_);
  if (!fr.open(full)) {
    send_skip_ = true;
    ctx_->add_failure(name8, Failure_Code::open_failure, std::uint64_t(fr.error().value()));
    return BCDIGEST_SKIP;
  }
  if (!buf.expand(WIN32_STREAM_ID_SIZE)) return BCDIGEST_BROKEN;
  for (;;) {
    std::uint32_t count = WIN32_STREAM_ID_SIZE;
    if (!fr.read(buf.addr(), count)) {
      ctx_->add_failure(name8, Failure_Code::read_failure, std::uint64_t(fr.error().value()));
      return BCDIGEST_SKIP;
    }
    if (count < WIN32_STREAM_ID_SIZE) return BCDIGEST_OK;
    const std::uint8_t* p = buf.addr();
    const Stream_Type type = to_stream_type(wire::u32(p));
    const std::uint16_t sys_attr = to_stream_attributes(wire::u32(p + 4));
    const std::uint64_t data_size = wire::u64(p + 8);
    const std::uint32_t name_size = wire::u32(p + 16);

    const auto type_value = static_cast<std::uint16_t>(type);
    const bool unknown = type_value < static_cast<std::uint16_t>(Stream_Type::data) ||
                         type_value > static_cast<std::uint16_t>(Stream_Type::txfs_data);
    const bool pass_over = type == Stream_Type::data || type == Stream_Type::alternate_data || unknown ||
                           (type == Stream_Type::security_data && ctx_->ignore_security_data());
    if (!pass_over) {
      msg::Stream head(type, sys_attr, name_size, 0, data_size + name_size, Compression_Algorithm::none);
      if (!send_stream(*conn_, head, buf)) return BCDIGEST_BROKEN;
    }
    // The name, then the data, in chunks that are sent unless the stream is passed over.
    std::uint32_t name_left = name_size;
    while (name_left > 0) {
      std::uint32_t n = std::min<std::uint32_t>(name_left, buf.size());
      if (!fr.read(buf.addr(), n) || n == 0) return BCDIGEST_BROKEN;
      if (!pass_over && conn_->send_n(buf.addr(), int(n)) != int(n)) return BCDIGEST_BROKEN;
      name_left -= n;
    }
    if (pass_over) {
      std::uint64_t moved = data_size;
      if (!fr.seek(moved) || moved != data_size) {
        LOGW << "Failed to seek, pos=" << moved << ", size=" << data_size;
        ctx_->add_failure(name8, Failure_Code::seek_failure, std::uint64_t(fr.error().value()));
        return BCDIGEST_SKIP;
      }
      continue;
    }
    std::uint64_t left = data_size;
    while (left > 0) {
      std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, buf.size()));
      const std::uint32_t want = n;
      if (!fr.read(buf.addr(), n) || n != want) return BCDIGEST_BROKEN;
      if (conn_->send_n(buf.addr(), int(n)) != int(n)) return BCDIGEST_BROKEN;
      left -= n;
    }
  }
}

}  // namespace libquarn
