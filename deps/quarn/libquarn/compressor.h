// Compression of file content with zstd, and the per-component cache of coders.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_set>

#include "libquarn/buffer.h"
#include "libquarn/context.h"

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace libquarn {

// Takes one piece of output; false stops the coder.
using Coder_Sink = std::function<bool(const void* data, std::uint64_t count)>;

// Output pieces are at most this long.
constexpr std::uint32_t CODER_BLOCK_SIZE = 65536;

// Whether a data stream of this entry goes compressed: the session agreed on an algorithm and the
// entry's extension is not on the never-compress list (nor compression switched off).
bool wants_compression(const Context& context, const std::u16string& relative_path);

class Compressor {
public:
  virtual ~Compressor() = default;
  virtual bool init() = 0;
  virtual void release() = 0;
  virtual bool usable() = 0;
  // Ready for a new stream (a new zstd frame); pending output is dropped.
  virtual bool reset_session() = 0;
  // Compresses the buffer's used bytes. While `last` is clear, output reaches the sink only in full
  // blocks of CODER_BLOCK_SIZE; the call with `last` set ends the frame and hands over the rest.
  virtual bool handle(Buffer& in, bool last, const Coder_Sink& sink) = 0;
};

class Decompressor {
public:
  virtual ~Decompressor() = default;
  virtual bool init() = 0;
  virtual void release() = 0;
  virtual bool usable() = 0;
  virtual bool reset_session() = 0;
  // Decompresses the buffer's used bytes, handing every piece of output to the sink.
  virtual bool handle(Buffer& in, const Coder_Sink& sink) = 0;
};

class Zstd_Compressor : public Compressor {
public:
  Zstd_Compressor() = default;
  ~Zstd_Compressor() override;
  Zstd_Compressor(const Zstd_Compressor&) = delete;
  Zstd_Compressor& operator=(const Zstd_Compressor&) = delete;

  bool init() override;
  void release() override;
  bool usable() override { return true; }
  bool reset_session() override;
  bool handle(Buffer& in, bool last, const Coder_Sink& sink) override;

private:
  ZSTD_CCtx_s* ctx_ = nullptr;
  Buffer out_{8};
  std::size_t out_size_ = 0;  // 0: a fresh output block begins
  std::size_t out_pos_ = 0;
};

class Zstd_Decompressor : public Decompressor {
public:
  Zstd_Decompressor() = default;
  ~Zstd_Decompressor() override;
  Zstd_Decompressor(const Zstd_Decompressor&) = delete;
  Zstd_Decompressor& operator=(const Zstd_Decompressor&) = delete;

  bool init() override;
  void release() override;
  bool usable() override { return true; }
  bool reset_session() override;
  bool handle(Buffer& in, const Coder_Sink& sink) override;

private:
  ZSTD_DCtx_s* ctx_ = nullptr;
  Buffer out_{8};
  std::size_t out_size_ = 0;
  std::size_t out_pos_ = 0;
};

// One per sending or receiving component: made on first use, reset each time it is handed out.
class Compressor_Cache {
public:
  // A compressor for the agreed algorithm set (only zstd, 1, is known); empty when none.
  std::shared_ptr<Compressor> compressor(const std::unordered_set<std::uint8_t>& algorithms);
  // A decompressor for the stream head's compression byte; empty for anything but 1.
  std::shared_ptr<Decompressor> decompressor(std::uint8_t algorithm);

private:
  std::map<std::uint8_t, std::shared_ptr<Compressor>> compressors_;
  std::map<std::uint8_t, std::shared_ptr<Decompressor>> decompressors_;
};

}  // namespace libquarn
