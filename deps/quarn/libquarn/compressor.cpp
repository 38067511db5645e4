/*
 * Runs file content through zstd's streaming calls in output blocks of CODER_BLOCK_SIZE and keeps
 * finished coders for reuse. A component asks the cache for a coder, which arrives initialised or
 * reset, then feeds it buffers through handle and takes the output through its sink. out_size_ at
 * 0 means that the next library call starts a fresh block; init and reset_session both put it
 * there. The compressor carries a part-filled block from one call to the next, while the
 * decompressor hands over what it has after each library call.
 */
#include "libquarn/compressor.h"

#include <zstd.h>

#include "orvik/log.h"

namespace libquarn {

namespace {
constexpr std::uint8_t ZSTD_ALGORITHM = 1;
}

bool wants_compression(const Context& context, const std::u16string& relative_path) {
  return !context.compression_algorithms().empty() && !context.skip_compression(relative_path);
}

// ---------------------------------------------------------------------------------------------
// Zstd_Compressor

Zstd_Compressor::~Zstd_Compressor() { release(); }

bool Zstd_Compressor::init() {
  // A context that already exists is kept, so init may be called again after a failed expand or
  // after release.
  if (!ctx_) ctx_ = ZSTD_createCCtx();
  if (!ctx_) {
    LOGE << "Failed to call ZSTD_createCCtx";
    return false;
  }
  if (!out_.expand(CODER_BLOCK_SIZE)) {
    LOGE << "Failed to expand: " << CODER_BLOCK_SIZE;
    return false;
  }
  out_size_ = 0;
  return true;
}

void Zstd_Compressor::release() {
  if (ctx_) ZSTD_freeCCtx(ctx_);
  // Cleared so that the destructor's own release does not free the context a second time, and so
  // that handle refuses to run until init is called again.
  ctx_ = nullptr;
}

bool Zstd_Compressor::reset_session() {
  if (!ctx_) {
    LOGE << "Failed to reset, cctx is nullptr";
    return false;
  }
  // Resetting the session alone abandons an unfinished frame but keeps the context and its
  // parameters, which is cheaper than making a new one.
  std::size_t r = ZSTD_CCtx_reset(ctx_, ZSTD_reset_session_only);
  if (ZSTD_isError(r)) {
    LOGE << "Failed to reset r=" << r << ", msg=" << ZSTD_getErrorName(r);
    return false;
  }
  out_size_ = 0;
  return true;
}

bool Zstd_Compressor::handle(Buffer& in, bool last, const Coder_Sink& sink) {
  if (!ctx_) {
    LOGE << "Failed to compress, cctx is nullptr";
    return false;
  }
  ZSTD_inBuffer input{in.addr(), in.used_size(), 0};
  for (;;) {
    if (out_size_ == 0) {
      out_size_ = CODER_BLOCK_SIZE;
      out_pos_ = 0;
    }
    ZSTD_outBuffer output{out_.addr(), out_size_, out_pos_};
    std::size_t r = ZSTD_compressStream2(ctx_, &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
    out_pos_ = output.pos;
    if (ZSTD_isError(r)) {
      LOGE << "Failed to compress r=" << r << ", msg=" << ZSTD_getErrorName(r);
      return false;
    }
    // With 60000 bytes pending and 10000 more to come, the library fills the last 5536, the sink
    // gets 65536, and the other 4464 go to the start of a later block. With last set, a short
    // block goes out too.
    if (out_pos_ >= CODER_BLOCK_SIZE || last) {
      // A refusal returns before out_size_ is cleared, so the coder needs reset_session before it
      // takes another stream.
      if (!sink(out_.addr(), out_pos_)) return false;
      out_size_ = 0;
    }
    // While the frame goes on, the library may keep output back until more input comes; only the
    // final call must drain it completely.
    if (input.pos == input.size && (!last || r == 0)) return true;
  }
}

// ---------------------------------------------------------------------------------------------
// Zstd_Decompressor

Zstd_Decompressor::~Zstd_Decompressor() { release(); }

bool Zstd_Decompressor::init() {
  if (!ctx_) ctx_ = ZSTD_createDCtx();
  if (!ctx_) {
    LOGE << "Failed to call ZSTD_createDCtx";
    return false;
  }
  if (!out_.expand(CODER_BLOCK_SIZE)) {
    LOGE << "Failed to expand: " << CODER_BLOCK_SIZE;
    return false;
  }
  out_size_ = 0;
  return true;
}

void Zstd_Decompressor::release() {
  if (ctx_) ZSTD_freeDCtx(ctx_);
  ctx_ = nullptr;
}

bool Zstd_Decompressor::reset_session() {
  if (!ctx_) {
    LOGE << "Failed to reset, dctx is nullptr";
    return false;
  }
  std::size_t r = ZSTD_DCtx_reset(ctx_, ZSTD_reset_session_only);
  if (ZSTD_isError(r)) {
    LOGE << "Failed to reset r=" << r << ", msg=" << ZSTD_getErrorName(r);
    return false;
  }
  out_size_ = 0;
  return true;
}

bool Zstd_Decompressor::handle(Buffer& in, const Coder_Sink& sink) {
  if (!ctx_) {
    LOGE << "Failed to decompress, dctx is nullptr";
    return false;
  }
  ZSTD_inBuffer input{in.addr(), in.used_size(), 0};
  for (;;) {
    if (out_size_ == 0) {
      out_size_ = CODER_BLOCK_SIZE;
      out_pos_ = 0;
    }
    ZSTD_outBuffer output{out_.addr(), out_size_, out_pos_};
    std::size_t r = ZSTD_decompressStream(ctx_, &output, &input);
    out_pos_ = output.pos;
    if (ZSTD_isError(r)) {
      LOGE << "Failed to decompress r=" << r << ", msg=" << ZSTD_getErrorName(r);
      return false;
    }
    // Noted before the block is handed over, because the exit test below needs it. Output of
    // exactly 65536 bytes therefore causes one more round, which may pass the sink a count of 0.
    const bool block_full = out_pos_ == out_size_;
    if (!sink(out_.addr(), out_pos_)) return false;
    out_size_ = 0;
    // A full block may leave decoded output inside the library: go on until it comes out short.
    if (input.pos == input.size && !block_full) return true;
  }
}

// ---------------------------------------------------------------------------------------------
// Compressor_Cache

std::shared_ptr<Compressor> Compressor_Cache::compressor(const std::unordered_set<std::uint8_t>& algorithms) {
  if (!algorithms.count(ZSTD_ALGORITHM)) return {};
  auto it = compressors_.find(ZSTD_ALGORITHM);
  // The same object is handed out each time and reset here, so a stream must be finished before
  // the next one asks this cache for a compressor.
  if (it != compressors_.end()) return it->second->reset_session() ? it->second : nullptr;
  auto c = std::make_shared<Zstd_Compressor>();
  if (!c->init()) return {};
  // Stored only once init has succeeded, so a failed coder is not kept and the next request tries
  // afresh.
  compressors_[ZSTD_ALGORITHM] = c;
  return c;
}

std::shared_ptr<Decompressor> Compressor_Cache::decompressor(std::uint8_t algorithm) {
  if (algorithm != ZSTD_ALGORITHM) return {};
  auto it = decompressors_.find(ZSTD_ALGORITHM);
  if (it != decompressors_.end()) return it->second->reset_session() ? it->second : nullptr;
  auto d = std::make_shared<Zstd_Decompressor>();
  if (!d->init()) return {};
  decompressors_[ZSTD_ALGORITHM] = d;
  return d;
}

}  // namespace libquarn
