// The receiving half of the block-digest delta: answers digest requests about the local copy,
// then writes the changed tail that follows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libquarn/backup_stream.h"
#include "libquarn/buffer.h"
#include "libquarn/compressor.h"
#include "libquarn/confined_fs.h"
#include "libquarn/connection.h"
#include "libquarn/context.h"
#include "libquarn/file_io.h"
#include "libquarn/file_status.h"
#include "libquarn/frame.h"
#include "libquarn/handle_result.h"
#include "libquarn/message.h"
#include "libquarn/staging_file.h"
#include "libquarn/stream.h"

namespace libquarn {

// Limits of a digest request: the one block size, and at most this many blocks per request.
constexpr std::uint32_t DIGEST_BLOCK_SIZE = 65536;
constexpr std::uint32_t MAX_DIGEST_BLOCKS = 4000;

// Test-only: called on the receiving thread once a delta has found its copy unchanged, right before
// it writes into it (none: nothing).
void set_copy_checked_hook_for_testing(std::function<void()> hook);

class BCDigest_File_Handler {
public:
  BCDigest_File_Handler(Context_Ptr ctx, Connection_Ptr conn, std::u16string root, Compression_Frame* frame,
                        Buffer* buf);
  virtual ~BCDigest_File_Handler() = default;
  BCDigest_File_Handler(const BCDigest_File_Handler&) = delete;
  BCDigest_File_Handler& operator=(const BCDigest_File_Handler&) = delete;

  // The whole delta of one file, up to and including its end stream. The local copy changes only
  // after the end stream: new data is staged until then, and a file that the sender gives up, that
  // fails on this side or whose session breaks keeps its old content and times. The new content goes
  // only to the copy the digests were made of, while its name still leads to it and it has not changed
  // since (else the file fails and stays as it is now); a file written completely gets its times and
  // attributes here.
  virtual handle_result handle(const msg::File& file, const std::u16string& p);
  virtual handle_result handle_data(const msg::File& file, const std::u16string& p, const std::u16string& name) = 0;
  virtual handle_result handle_other(const msg::File& file, const std::u16string& p,
                                     const msg::Stream_Header& hdr) = 0;
  virtual handle_result finish() = 0;

  // Whether the last file's end stream has been read although the result was not ok.
  bool ended() const noexcept { return ended_; }

protected:
  handle_result handle_i(const msg::File& file, const std::u16string& p);
  handle_result handle_data_impl(const msg::File& file, const std::u16string& p, const std::u16string& name);
  // Main data sent without a digest start: the whole content, taken like a delta from offset 0.
  handle_result handle_whole_data(const msg::File& file, const std::u16string& p, const msg::Stream_Header& hdr);
  // Before a data stream: looks at the local copy (a named stream's value is read into old_value) and
  // makes ready to stage; false with the failure to record when the stream cannot be taken.
  bool prepare_data(const std::u16string& p, const std::u16string& name, std::uint64_t offset,
                    std::string& old_value, Failure_Code& code, int& err);
  // One data stream whose head has been read, checked against the size the file must come to and
  // kept until the end stream.
  handle_result receive_data(const msg::File& file, const std::u16string& p, const std::u16string& name,
                             std::uint64_t offset, const msg::Stream_Header& hdr, std::string old_value);
  handle_result handle_digest(const msg::File& file, const std::u16string& p, const std::u16string& name,
                              std::uint64_t& offset);
  // Looks at the local copy once per file and holds it; false with the error when it cannot be read.
  bool look_at_copy(const std::u16string& p, int& err);
  // Digests of `count` whole blocks of the copy from offset (none when there is no copy, eof set).
  bool digest_copy(const std::u16string& p, std::uint64_t offset, std::uint32_t count, bool& eof,
                   std::vector<std::string>& digests, int& err);
  // Whether p still leads to the copy looked at (or still to nothing), unchanged since.
  bool copy_unchanged(const std::u16string& p);
  // Whether p leads to the file fd holds.
  bool leads_to(const std::u16string& p, int fd);
  // Records that the copy changed since its digests; false.
  bool changed(const msg::File& file, const std::u16string& p);
  // Local failure after the final request: the next (data) stream is consumed, the file is given up
  // (its later streams are consumed too) and ends as a failure.
  handle_result give_up_data(const msg::File& file, Failure_Code code, int err);
  // The same once the data stream's head has been read: `left` bytes of it are consumed.
  handle_result give_up_rest(const msg::File& file, const msg::Stream_Header& hdr, std::uint64_t left,
                             Failure_Code code, int err);
  // Writes what the data streams brought into the local copy; false when that failed (recorded).
  bool apply_pending(const msg::File& file, const std::u16string& p);
  void discard_pending() noexcept;

  Context_Ptr ctx_;
  Connection_Ptr conn_;
  std::u16string root_;
  Compression_Frame* frame_;
  Buffer* buf_;
  msg::Data_Digest_Stream digest_;
  bool skip_ = false;
  bool ended_ = false;
  Compressor_Cache cache_;

  // Complete data streams waiting for the end stream: the main data's new tail from tail_offset_
  // (the copy held open while it waits when it exists), and named streams' whole new values.
  struct Named_Value {
    std::u16string name;
    std::string value;
  };
  Staging_File tail_;
  bool tail_pending_ = false;
  std::uint64_t tail_offset_ = 0;
  confined::Update_File target_;
  std::vector<Named_Value> named_;
  // The local copy as the first look at it found it (kind missing: there was none), held open until
  // the file is done.
  File_Reader copy_;
  File_Version copy_seen_;
  bool copy_looked_ = false;
};

class BCDigest_File_Handler_Win : public BCDigest_File_Handler {
public:
  using BCDigest_File_Handler::BCDigest_File_Handler;

  handle_result handle(const msg::File& file, const std::u16string& p) override;
  handle_result handle_data(const msg::File& file, const std::u16string& p, const std::u16string& name) override;
  handle_result handle_other(const msg::File& file, const std::u16string& p, const msg::Stream_Header& hdr) override;
  handle_result finish() override;

private:
  Backup_Writer writer_;
};

}  // namespace libquarn
