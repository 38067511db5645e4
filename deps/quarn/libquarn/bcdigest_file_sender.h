// The sending side of the block-digest delta: only what follows the equal prefix of 64 KiB blocks
// travels.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libquarn/block_digests.h"
#include "libquarn/buffer.h"
#include "libquarn/compressor.h"
#include "libquarn/connection.h"
#include "libquarn/context.h"
#include "libquarn/file_io.h"
#include "libquarn/frame.h"
#include "libquarn/send_common.h"
#include "libquarn/stream.h"

struct evp_md_ctx_st;

namespace libquarn {

constexpr std::uint32_t DEFAULT_BLOCK_SIZE = 65536;
constexpr std::uint16_t MD5_DIGEST_LENGTH = 16;
constexpr std::uint16_t DIGEST_BLOCKS_PER_REQUEST = 4000;
constexpr std::uint8_t DIGEST_ALGORITHM_MD5 = 0;

class MD5_Digest {
public:
  MD5_Digest() = default;
  ~MD5_Digest();
  MD5_Digest(const MD5_Digest&) = delete;
  MD5_Digest& operator=(const MD5_Digest&) = delete;

  bool init();
  // Over the buffer's used bytes.
  bool update(const Buffer& buf);
  bool finish();
  // The 16 bytes of the last finished digest.
  std::string result() const;

private:
  evp_md_ctx_st* ctx_ = nullptr;
  unsigned char md_[MD5_DIGEST_LENGTH] = {};
};

// Digests consecutive fixed-size blocks of one file (or one named stream of it), several blocks at
// once on the digest pool (Block_Digests).
template <typename Digest>
class Digest_Builder {
public:
  // With a root, the file is opened beneath it (see File_Reader::set_root).
  Digest_Builder(std::u16string path, std::u16string stream_name = {}, const std::u16string& root = {});

  // Up to `count` digests of whole blocks from `offset`. A short block sets eof and gets no digest;
  // a missing file gives eof and no digests.
  bool build(std::uint64_t offset, std::uint32_t block_size, std::uint32_t count, bool& eof,
             std::vector<std::string>& digests);
  // The same in two steps: start begins on up to `count` blocks and returns at once; finish waits
  // and gives the first `count` of them (no more than were started) as build would.
  void start(std::uint64_t offset, std::uint32_t block_size, std::uint32_t count);
  bool finish(std::uint32_t count, bool& eof, std::vector<std::string>& digests);
  void close();
  std::uint32_t last_error() const noexcept { return last_error_; }

private:
  File_Reader reader_;
  Block_Digests run_;
  std::u16string path_;
  std::u16string stream_name_;
  bool missing_ = false;
  bool failed_ = false;
  std::uint32_t last_error_ = 0;
};

// Step results: 0 sent, 1 the file was skipped (the session goes on), 2 the session is broken.
enum : int { BCDIGEST_OK = 0, BCDIGEST_SKIP = 1, BCDIGEST_BROKEN = 2 };

class BCDigest_File_Sender {
public:
  BCDigest_File_Sender(std::shared_ptr<Context> ctx, std::shared_ptr<Connection> conn, std::u16string root,
                       Compression_Frame* frame, Buffer* buf, Reads reads = Reads::by_path);
  virtual ~BCDigest_File_Sender() = default;
  BCDigest_File_Sender(const BCDigest_File_Sender&) = delete;
  BCDigest_File_Sender& operator=(const BCDigest_File_Sender&) = delete;

  // The data streams and (unless data-only) the other streams of one file whose File message has
  // gone out; the caller sends the end stream. False only when the session is broken.
  virtual bool send(const Gen_Info& info, std::uint32_t options);
  // Whether compressed content is read and compressed on a worker thread while this one sends it
  // (by default when there is more than one core); what is sent is the same either way, but that a
  // file found changed once some of what the worker made went out is given up.
  void set_content_worker(bool on) { content_worker_ = on; }
  // How many sends, progress reports and failures the worker may make ahead of this thread
  // (0: the usual number).
  static void set_units_ahead_for_testing(std::size_t units) noexcept;

protected:
  int send_i(const Gen_Info& info, std::uint32_t options);
  virtual int send_data(const Gen_Info& info, std::uint32_t options, const std::u16string& full) = 0;
  virtual int send_other(const Gen_Info& info, const std::u16string& full) = 0;
  // One data stream; the stream name is empty for the main stream.
  int send_data_impl(const std::u16string& name, const std::u16string& full, const std::u16string& stream_name,
                     bool compress);

  std::shared_ptr<Context> ctx_;
  std::shared_ptr<Connection> conn_;
  std::u16string root_;
  std::u16string beneath_;  // reads resolve beneath it; empty: by path
  Compression_Frame* frame_;
  Buffer* buf_;
  Compressor_Cache cache_;
  msg::Data_Digest_Stream digest_stream_;
  bool send_skip_ = false;
  bool content_worker_ = std::thread::hardware_concurrency() > 1;

private:
  // The digest requests and answers; offset = the length of the equal prefix.
  int exchange(const std::u16string& name, const std::u16string& full, const std::u16string& stream_name, bool main,
               std::uint64_t size, std::uint64_t& offset);
  // seen: the file before its digests were compared; a file changed since is given up.
  int send_content(const std::u16string& name, const std::u16string& full, const std::u16string& target,
                   const std::u16string& stream_name, bool compress, std::uint64_t size, std::uint64_t offset,
                   const File_Version& seen);
};

class BCDigest_File_Sender_Win : public BCDigest_File_Sender {
public:
  using BCDigest_File_Sender::BCDigest_File_Sender;

protected:
  int send_data(const Gen_Info& info, std::uint32_t options, const std::u16string& full) override;
  int send_other(const Gen_Info& info, const std::u16string& full) override;
};

}  // namespace libquarn
