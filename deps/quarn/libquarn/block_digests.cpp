/*
 * Computes MD5 digests of consecutive equal-sized blocks of a file, shared between pool threads
 * and the thread that asks. Starting a run posts helpers and returns; waiting makes the caller
 * take chunks too, so the run completes even if no helper ever begins. Threads claim chunks from
 * one atomic counter, and the first short or failed block lowers the bound for the others. The
 * reader must outlive the run, which ends in the wait, the destructor or the next start.
 */
#include "libquarn/block_digests.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "libquarn/task_pool.h"
#include "orvik/log.h"

namespace libquarn {
namespace {

constexpr std::uint32_t CHUNK_BLOCKS = 8;  // read at once by one thread
// Greater than every block index, so plain minimum and less-than tests work before anything was
// noted.
constexpr std::uint32_t NONE = ~std::uint32_t(0);
constexpr unsigned MD5_LENGTH = 16;

}  // namespace

struct Block_Digests::State {
  const File_Reader* reader = nullptr;
  std::uint64_t offset = 0;
  std::uint32_t block_size = 0;
  std::uint32_t count = 0;
  std::atomic<std::uint32_t> wanted{0};
  // 64 bits wide, since threads go on adding to it past the end and it must not wrap back to block
  // 0.
  std::atomic<std::uint64_t> next{0};     // the first block of the next chunk to take
  std::atomic<std::uint32_t> stop{NONE};  // no block from here on is needed
  // One slot per block, each written by the one thread that claimed it, so writing needs no lock.
  std::vector<std::array<unsigned char, MD5_LENGTH>> md;

  std::mutex mutex;
  std::condition_variable idle;
  std::uint32_t first_short = NONE;
  std::uint32_t first_error = NONE;
  int error = 0;
  unsigned running = 0;
  bool closed = false;

  std::uint32_t bound() const { return std::min(wanted.load(), stop.load()); }

  // Keeps the lowest short and the lowest failed block, as chunks may finish out of order. The
  // mutex also stops a higher block from overwriting a lower stop.
  void note(std::uint32_t block, bool failed, int err) {
    std::lock_guard<std::mutex> lock(mutex);
    if (failed) {
      if (block < first_error) {
        first_error = block;
        error = err;
      }
    } else {
      first_short = std::min(first_short, block);
    }
    if (block < stop.load()) stop.store(block);
  }

  // Digests one whole block held at p; false (noted) when the digest fails.
  bool digest(std::uint32_t block, const unsigned char* p) {
    unsigned int len = 0;
    if (EVP_Digest(p, block_size, md[block].data(), &len, EVP_md5(), nullptr) != 1 || len != MD5_LENGTH) {
      LOGE << "Failed to MD5_Final: digest failed";
      note(block, true, EIO);
      return false;
    }
    return true;
  }

  // Takes chunks of blocks in order until none is left that is wanted.
  void work() {
    thread_local std::vector<unsigned char> buf;
    const std::size_t chunk_bytes = std::size_t(CHUNK_BLOCKS) * block_size;
    if (buf.size() < chunk_bytes) buf.resize(chunk_bytes);
    for (;;) {
      const std::uint64_t first64 = next.fetch_add(CHUNK_BLOCKS);
      if (first64 >= bound()) return;
      const auto first = static_cast<std::uint32_t>(first64);
      // first is below bound(), which never exceeds count, so the subtraction cannot wrap.
      const std::uint32_t n = std::min(CHUNK_BLOCKS, count - first);
      const std::uint64_t at = offset + std::uint64_t(first) * block_size;
      const long long r = reader->read_at(at, buf.data(), std::size_t(n) * block_size);
      if (r < 0) {
        // Block by block, to find the first one that cannot be read.
        for (std::uint32_t i = 0; i < n; ++i) {
          const long long b = reader->read_at(at + std::uint64_t(i) * block_size, buf.data(), block_size);
          if (b < 0) {
            LOGE << "Failed to build digest";
            note(first + i, true, errno);
            break;
          }
          if (b < block_size) {
            note(first + i, false, 0);
            break;
          }
          if (!digest(first + i, buf.data())) break;
        }
        continue;
      }
      // With 64 KiB blocks, a read of 200000 bytes holds 3 whole blocks; the 3392 bytes left get
      // no digest and block first + 3 is noted as short.
      const auto whole = static_cast<std::uint32_t>(std::uint64_t(r) / block_size);
      std::uint32_t i = 0;
      for (; i < whole; ++i)
        if (!digest(first + i, buf.data() + std::size_t(i) * block_size)) break;
      if (i == whole && whole < n) note(first + whole, false, 0);
    }
  }

  // A pool thread's share, unless the owner has stopped waiting for help.
  void help() {
    {
      // Testing closed and counting itself under one lock means close() either sees this helper or
      // turns it away before it touches the reader.
      std::lock_guard<std::mutex> lock(mutex);
      if (closed) return;
      ++running;
    }
    work();
    std::lock_guard<std::mutex> lock(mutex);
    if (--running == 0) idle.notify_all();
  }

  // No more help from the pool: returns once every pool thread that began has finished.
  void close() {
    std::unique_lock<std::mutex> lock(mutex);
    closed = true;
    idle.wait(lock, [this] { return running == 0; });
  }
};

Block_Digests::~Block_Digests() {
  if (!state_) return;
  // Threads claim nothing more, so the wait lasts only for chunks already in hand.
  state_->wanted.store(0);
  state_->close();
}

void Block_Digests::start(const File_Reader& reader, std::uint64_t offset, std::uint32_t block_size,
                          std::uint32_t count) {
  if (state_) {
    state_->wanted.store(0);
    state_->close();
  }
  state_ = std::make_shared<State>();
  State& s = *state_;
  s.reader = &reader;
  s.offset = offset;
  s.block_size = block_size;
  // A zero block size gives an empty run, which keeps work() from dividing by zero.
  s.count = block_size == 0 ? 0 : count;
  s.wanted.store(s.count);
  s.md.resize(s.count);
  const std::uint32_t chunks = (s.count + CHUNK_BLOCKS - 1) / CHUNK_BLOCKS;
  Task_Pool& pool = digest_pool();
  const std::uint32_t helpers = std::min<std::uint32_t>(pool.threads(), chunks);
  for (std::uint32_t i = 0; i < helpers; ++i) {
    // The task shares ownership, so one that runs late still finds a valid state and its closed
    // flag.
    std::shared_ptr<State> st = state_;
    if (!pool.post([st] { st->help(); })) break;  // the owner does the work itself
  }
}

void Block_Digests::limit(std::uint32_t count) {
  // Only ever lowers the number: md has no slots beyond the count given at the start.
  if (state_ && count < state_->wanted.load()) state_->wanted.store(count);
}

bool Block_Digests::wait(bool& eof, std::vector<std::string>& digests, int& error) {
  eof = false;
  digests.clear();
  error = 0;
  if (!state_) return true;
  State& s = *state_;
  s.work();
  // After this no helper is writing, and every block below the final bound has been digested or
  // noted.
  s.close();
  const std::uint32_t wanted = s.wanted.load();
  std::uint32_t end = wanted;
  bool ok = true;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // An error counts only ahead of the end of the file: short at 5 and failed at 9 gives eof with
    // 5 digests, while failed at 3 fails the run.
    if (s.first_error < wanted && s.first_error < s.first_short) {
      error = s.error;
      ok = false;
    } else if (s.first_short < wanted) {
      eof = true;
      end = s.first_short;
    }
  }
  if (ok) {
    digests.reserve(end);
    for (std::uint32_t i = 0; i < end; ++i)
      digests.emplace_back(reinterpret_cast<const char*>(s.md[i].data()), MD5_LENGTH);
  }
  // A run can be collected once; a further wait succeeds with no digests.
  state_.reset();
  return ok;
}

bool Block_Digests::build(const File_Reader& reader, std::uint64_t offset, std::uint32_t block_size,
                          std::uint32_t count, bool& eof, std::vector<std::string>& digests, int& error) {
  Block_Digests run;
  run.start(reader, offset, block_size, count);
  return run.wait(eof, digests, error);
}

}  // namespace libquarn
