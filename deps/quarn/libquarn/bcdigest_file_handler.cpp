/*
 * Takes in one file from the peer, as new data on top of a kept prefix of the local copy, as whole
 * data, or as other streams. handle resets the per-file state and handle_i reads stream headers
 * until the end stream, a skip or a failure. A start_digest stream leads through handle_data_impl:
 * handle_digest agrees on an offset, prepare_data checks the copy and opens the staging,
 * receive_data collects the bytes. Main and named data then wait until the end stream, when
 * apply_pending puts them in place. The _Win class passes the remaining stream types to writer_ as
 * they arrive, without that wait.
 */
#include "libquarn/bcdigest_file_handler.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "libquarn/bcdigest_file_sender.h"
#include "libquarn/block_digests.h"
#include "libquarn/confined_fs.h"
#include "libquarn/file_handler.h"
#include "libquarn/file_io.h"
#include "libquarn/file_status.h"
#include "libquarn/network.h"
#include "libquarn/test_hook.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"

namespace libquarn {

namespace {
constexpr const char* COMPONENT = "deps/quarn/libquarn/bcdigest_file_handler";
constexpr std::uint16_t MD5_LENGTH = 16;
constexpr std::uint32_t START_DIGEST_LIMIT = 0x7FFFFFFF;
// How long a delta waits for the copy's lock held elsewhere (another delta writing its tail, or a
// process of the user) before the file fails as in use: well within the peer's time-outs.
constexpr std::chrono::seconds COPY_LOCK_WAIT{10};

// Runs in apply_pending between the look at the copy and the first write.
Test_Hook<> copy_checked;

std::uint64_t native_of(const std::error_code& ec) { return static_cast<std::uint64_t>(ec.value()); }

std::string qp(const std::u16string& p) { return orvik::quoted(orvik::utf16_to_utf8(p)); }

// Answers the peer with an empty skip stream in place of the digests it asked for. It is sent by
// way of buf, so whatever buf held must be done with.
bool send_skip_stream(Connection& conn, Buffer& buf) {
  msg::Stream skip(Stream_Type::skip, 0, 0, 0, 0, Compression_Algorithm::none);
  return send_stream(conn, skip, buf);
}

}  // namespace

// The hook runs with the copy's lock held, if there is a copy, so a test can change the file in
// exactly the gap that the later checks have to cover.
void set_copy_checked_hook_for_testing(std::function<void()> hook) { copy_checked.set(std::move(hook)); }

// frame and buf are borrowed and must outlive the handler. The one buffer serves every receive and
// send here, so its content lasts only until the next of them.
BCDigest_File_Handler::BCDigest_File_Handler(Context_Ptr ctx, Connection_Ptr conn, std::u16string root,
                                             Compression_Frame* frame, Buffer* buf)
    : ctx_(std::move(ctx)), conn_(std::move(conn)), root_(std::move(root)), frame_(frame), buf_(buf) {}

// Pending data is discarded on both sides of the work: before, so nothing of an earlier file can
// be applied to this one, and after, on success too, to release the open copy and target.
handle_result BCDigest_File_Handler::handle(const msg::File& file, const std::u16string& p) {
  LOGV << "do_bcdigest: " << qp(p);
  skip_ = false;
  ended_ = false;
  discard_pending();
  const handle_result r = handle_i(file, p);
  discard_pending();  // what was not applied is dropped
  return r;
}

// Each branch must consume its stream completely before the loop goes on, or the next header would
// be read out of the middle of the data. A file given up on this side does not end the loop by
// itself: skip_ is set, the dialogue continues, and the result becomes skip once a later stream is
// seen.
handle_result BCDigest_File_Handler::handle_i(const msg::File& file, const std::u16string& p) {
  Buffer& buf = *buf_;
  for (;;) {
    msg::Stream_Header hdr;
    if (!recv_stream_hdr(*conn_, hdr, buf)) {
      ORVIK_CHECK_FAILED(COMPONENT, " recv_stream_hdr(*conn_, hdr, buf_) != true");
      return handle_result::failure;
    }
    LOGV << "Receive stream, type: " << hdr.type << ", length: " << hdr.length;
    if (hdr.type == Stream_Type::end) {
      file_access::forget_all();  // the content took its time: what follows resolves afresh
      // Only now is the file complete; a file given up on this side stays as it was and fails.
      const bool applied = !skip_ && apply_pending(file, p);
      // finish runs even when nothing was applied, so that what it closes is closed either way.
      // ended_ is set only when the end stream came but the file was not applied, which tells this
      // skip result from one returned earlier in the dialogue.
      const handle_result r = finish();
      ended_ = !applied;
      return applied ? r : handle_result::skip;
    }
    if (hdr.type == Stream_Type::skip) return handle_result::skip;
    if (hdr.type == Stream_Type::start_digest) {
      if (hdr.length + 32 > START_DIGEST_LIMIT) {
        LOGE << "Invalid Start_Digest_Stream length=" << hdr.length;
        return handle_result::failure;
      }
      // The body is received from byte 32 of the buffer on, behind the head, because parse takes
      // the message as a whole. A body of 100 bytes gives a total of 132.
      const std::uint32_t total = static_cast<std::uint32_t>(hdr.length + 32);
      if (total > MAX_STREAM_LENGTH || !buf.expand(total)) {
        LOGE << "Failed to expand Start_Digest_Stream, size=" << total;
        return handle_result::failure;
      }
      // An empty body is not asked for at all; n is then 0 and passes the comparison below.
      const int n = hdr.length ? conn_->recv_n(buf.addr() + 32, static_cast<int>(hdr.length)) : 0;
      if (n != static_cast<int>(hdr.length)) {
        ORVIK_CHECK_FAILED(COMPONENT, " rc(" + std::to_string(n) + ") != uint32_t(hdr.length)(" +
                                          std::to_string(hdr.length) + ")");
        return handle_result::failure;
      }
      buf.set_used_size(total);
      // The refusal comes after the body was received, so the connection stands at the end of the
      // message when the answer goes out.
      if (skip_) {
        LOGI << "Skip file: " << qp(p);
        if (!send_skip_stream(*conn_, buf)) {
          ORVIK_CHECK_FAILED(COMPONENT, " send_stream(*conn_, skip_stream, buf_) != true");
          return handle_result::failure;
        }
        return handle_result::skip;
      }
      msg::Start_Digest_Stream sd;
      if (!sd.parse(buf)) {
        LOGE << "Failed to parse Start_Digest_Stream";
        return handle_result::failure;
      }
      // An ok here does not mean that data is pending: give_up_data and give_up_rest return ok as
      // well, and leave skip_ to carry the outcome to the next stream.
      handle_result rc = handle_data(file, p, sd.name());
      if (rc != handle_result::ok) {
        ORVIK_CHECK_FAILED(COMPONENT, " handle_rc != handle_result::ok");
        return rc;
      }
      continue;
    }
    if (skip_) {
      if (!skip_stream_data(*conn_, hdr, hdr.length, buf)) {
        ORVIK_CHECK_FAILED(COMPONENT, " skip_stream_data(*conn_, hdr, hdr.length, buf_) != true");
        return handle_result::failure;
      }
      return handle_result::skip;
    }
    // Main data takes the same way whether or not digests were compared first.
    handle_result rc = hdr.type == Stream_Type::data ? handle_whole_data(file, p, hdr) : handle_other(file, p, hdr);
    if (rc != handle_result::ok) return rc;
  }
}

// For giving up before the header of the data stream has been read; once it has, give_up_rest is
// the one to use. The failure is recorded only after the stream was consumed, and the result is ok
// so that handle_i keeps the dialogue going.
handle_result BCDigest_File_Handler::give_up_data(const msg::File& file, Failure_Code code, int err) {
  skip_ = true;
  discard_pending();
  if (!skip_stream(*conn_, *buf_)) {
    ORVIK_CHECK_FAILED(COMPONENT, " skip_stream(*conn_, buf_) != true");
    return handle_result::failure;
  }
  ctx_->add_failure(file.path, code, static_cast<std::uint64_t>(err));
  return handle_result::ok;
}

// For giving up after the header was read. left is what the peer still has to deliver of this
// stream, not its full length: too small a value leaves data to be taken for a header, too large a
// one eats into the next stream.
handle_result BCDigest_File_Handler::give_up_rest(const msg::File& file, const msg::Stream_Header& hdr,
                                                  std::uint64_t left, Failure_Code code, int err) {
  skip_ = true;
  discard_pending();
  if (!skip_stream_data(*conn_, hdr, left, *buf_)) {
    ORVIK_CHECK_FAILED(COMPONENT, " skip_stream_data(*conn_, hdr, hdr.length - count, buf_) != true");
    return handle_result::failure;
  }
  ctx_->add_failure(file.path, code, static_cast<std::uint64_t>(err));
  return handle_result::ok;
}

// Drops everything gathered for the current file, including named values that had already arrived
// complete. It also forgets the look at the copy, so the next look_at_copy opens it afresh.
void BCDigest_File_Handler::discard_pending() noexcept {
  tail_.discard();
  tail_pending_ = false;
  tail_offset_ = 0;
  target_.close();
  named_.clear();
  copy_.close();
  copy_seen_ = File_Version{};
  copy_looked_ = false;
}

// Opens the copy and notes its version once per file; later calls return at once, so digests,
// staging and the final check all refer to the same item. A missing copy is a valid result, noted
// as an empty version. After any other error copy_looked_ stays false and err holds the reason.
bool BCDigest_File_Handler::look_at_copy(const std::u16string& p, int& err) {
  if (copy_looked_) return true;
  copy_.set_root(root_);
  if (copy_.open(p)) {
    copy_seen_ = copy_.version();
    if (copy_seen_.error != 0) {
      err = copy_seen_.error;
      copy_.close();
      return false;
    }
  } else if (is_not_found_error(copy_.last_error())) {
    copy_seen_ = File_Version{};
  } else {
    err = copy_.last_error().value();
    return false;
  }
  copy_looked_ = true;
  return true;
}

// Digests of the main data, read from the held copy rather than from a fresh open of the path.
// Without a copy the answer is an empty list with eof set.
bool BCDigest_File_Handler::digest_copy(const std::u16string& p, std::uint64_t offset, std::uint32_t count, bool& eof,
                                        std::vector<std::string>& digests, int& err) {
  eof = false;
  digests.clear();
  if (!look_at_copy(p, err)) return false;
  if (copy_seen_.kind != file_access::Kind::missing)
    return Block_Digests::build(copy_, offset, DIGEST_BLOCK_SIZE, count, eof, digests, err);
  eof = true;  // no copy: everything is new
  return true;
}

// Two changes have to be caught. Comparing the path's item with the noted one finds a copy that
// was replaced by another file; comparing the version of the open copy finds one that was written
// in place. If there was no copy, the path must still lead to nothing, and a stat that fails for
// another reason than not found counts as changed.
bool BCDigest_File_Handler::copy_unchanged(const std::u16string& p) {
  file_access::Item_Status st;
  const bool there = confined::stat(root_, p, st);
  if (copy_seen_.kind == file_access::Kind::missing) return !there && is_not_found_error(errno);
  return there && file_access::same_item(st, copy_seen_) && copy_.version() == copy_seen_;
}

// Whether the path still names the very item that fd holds open. If either of the two cannot be
// examined the answer is false.
bool BCDigest_File_Handler::leads_to(const std::u16string& p, int fd) {
  file_access::Item_Status at, held;
  return confined::stat(root_, p, at) && file_access::stat_fd(fd, held) && file_access::same_item(at, held);
}

// Records the file as stale. The result is false in every case, so that apply_pending can return
// it directly.
bool BCDigest_File_Handler::changed(const msg::File& file, const std::u16string& p) {
  LOGW << "Changed since its digests, left as it is: " << qp(p);
  ctx_->add_failure(file.path, Failure_Code::open_failure, ESTALE);
  return false;
}

// Applies main data first, then named values, then times and attributes. The times come last
// because writing the data would change the modification time again. Each false return has
// recorded its failure.
bool BCDigest_File_Handler::apply_pending(const msg::File& file, const std::u16string& p) {
  // Only the copy the digests were made of takes what arrived, and only as it was then. Its lock is
  // held from this look until the last write to it: a second writer of the copy waits, then finds
  // it changed.
  file_access::File_Lock lock;
  // Without a copy there is nothing to lock; a file that appears in the meantime is then noticed
  // by EEXIST when the new one is put in place.
  if (copy_.is_open() && !lock.take(copy_.fd(), COPY_LOCK_WAIT)) {
    // Taken before the logging, which may change errno.
    const int err = errno;
    LOGW << "Failed to lock " << qp(p) << ", err=" << orvik_os::error_text(err);
    ctx_->add_failure(file.path, Failure_Code::open_failure, static_cast<std::uint64_t>(err));
    return false;
  }
  // copy_looked_ is false when no main data was handled, for instance when only other streams
  // came; there is then no noted version to compare with.
  if (copy_looked_ && !copy_unchanged(p)) return changed(file, p);
  copy_checked();
  int held = -1;  // the file as written, for its times and attributes
  if (tail_pending_) {
    if (!target_.is_open()) {
      // No copy was there: the staged file itself becomes the file, nothing is copied. Where the file
      // system has no unnamed files, a new file takes the bytes.
      file_access::Location loc;
      const bool placed = confined::locate(root_, p, loc) && tail_.place(loc);
      // Somebody created the file since the look found none. It is left alone, whereas any other
      // reason for not placing falls through to creating the target.
      if (!placed && errno == EEXIST) return changed(file, p);
      if (!placed && !target_.create(root_, p)) {
        if (target_.error().value() == EEXIST) return changed(file, p);
        LOGW << "Failed to open " << qp(p) << " to write";
        ctx_->add_failure(file.path, Failure_Code::open_failure, native_of(target_.error()));
        return false;
      }
      // A placed file already has its bytes and target_ stays closed, so the copying below is
      // passed over. Otherwise target_ was just created and held is set after the copying.
      held = placed ? tail_.fd() : -1;
    }
    if (target_.is_open()) {
      // A read-only copy of our own is made writable only now, for the moment it takes to open it.
      if (!target_.begin_write()) {
        LOGW << "Failed to open " << qp(p) << " to write";
        ctx_->add_failure(file.path, Failure_Code::open_failure, native_of(target_.error()));
        return false;
      }
      bool touched = false;
      // The staged bytes go in from tail_offset_ on, and what lies before it is the prefix that
      // the digests showed to be the same.
      if (!tail_.apply(target_.fd(), tail_offset_, touched)) {
        LOGW << "Failed to write " << qp(p) << ", offset: " << tail_offset_ << ", err=" << tail_.error().value()
             << ", " << tail_.error().message();
        // If the write failed before changing anything, the copy is still its old self and keeps
        // its times.
        if (touched) {
          // Part of the old content was overwritten: the file must not look up to date.
          file_access::set_times_fd(target_.fd(), File_Time{}, File_Time{});
          LOGW << "Left incomplete, times cleared for the next sync: " << qp(p);
        }
        ctx_->add_failure(file.path, Failure_Code::write_failure, native_of(tail_.error()));
        return false;
      }
      held = target_.fd();
    }
    ctx_->report_progress(orvik::utf8_to_utf16(file.path), file.size, file.size, true);
  }
  for (const auto& n : named_) {
    File_Writer writer;
    writer.set_root(root_);
    // A named value is written whole, as receive_data has already joined the kept prefix and the
    // new tail; hence the cut to zero first.
    if (!writer.open(p, n.name, true) || !writer.truncate(0) ||
        writer.write(n.value.data(), n.value.size()) != static_cast<std::int64_t>(n.value.size())) {
      ctx_->add_failure(file.path, Failure_Code::write_failure, native_of(writer.last_error()));
      return false;
    }
  }
  // No main data was written, so there is no open file to use and the path is resolved beneath the
  // root instead.
  if (held < 0) {
    apply_times_and_attributes(root_, p, file.atime, file.mtime, file.attributes);
    return true;
  }
  // Set through the descriptor, so they reach the file that was written even if the path has come
  // to name another one.
  apply_times_and_attributes(held, p, file.atime, file.mtime, file.attributes);
  // Replaced while it was written: the newer file stays, and this one did not arrive.
  return leads_to(p, held) || changed(file, p);
}

// Answers the sender's digest requests one after the other until it sends its last message, whose
// start offset tells where the new data begins. Nothing local is changed here. On ok, offset is
// set as the sender gave it; prepare_data holds it against what is really there.
handle_result BCDigest_File_Handler::handle_digest(const msg::File& file, const std::u16string& p,
                                                   const std::u16string& name, std::uint64_t& offset) {
  // The main data's digests are made of the copy held for the whole file.
  const bool main = name.empty();
  // Used for named streams only; main data goes through digest_copy.
  Digest_Builder<MD5_Digest> builder(p, name, root_);
  Buffer& buf = *buf_;
  for (;;) {
    msg::Stream_Header hdr;
    if (!recv_stream(*conn_, hdr, buf)) {
      ORVIK_CHECK_FAILED(COMPONENT, " recv_stream(*conn_, hdr, buf_) != true");
      return handle_result::failure;
    }
    LOGV << "Receive stream, type: " << hdr.type << ", length: " << hdr.length;
    if (hdr.type == Stream_Type::skip) return handle_result::skip;
    if (!digest_.parse(buf)) {
      ORVIK_CHECK_FAILED(COMPONENT, " digest_.parse(buf_) != true");
      return handle_result::failure;
    }
    if (digest_.algorithm() != 0) {
      LOGE << "Invalid digest algorithm: " << int(digest_.algorithm());
      return handle_result::failure;
    }
    if (digest_.last()) {
      offset = digest_.start_offset();
      builder.close();
      return handle_result::ok;
    }
    // Requests are bounded like our own: one block size and at most 4,000 blocks.
    if (digest_.block_size() != DIGEST_BLOCK_SIZE || digest_.blocks_requested() > MAX_DIGEST_BLOCKS) {
      LOGE << "Invalid digest request, block_size=" << digest_.block_size()
           << ", blocks_requested=" << digest_.blocks_requested() << ", p=" << qp(p);
      // The sender is waiting for digests, so it gets the skip stream as its answer before the
      // failure is noted.
      if (!send_skip_stream(*conn_, buf)) return handle_result::failure;
      ctx_->add_failure(file.path, Failure_Code::read_failure, EINVAL);
      return handle_result::skip;
    }
    bool eof = false;
    std::vector<std::string> digests;
    int err = 0;
    const bool built =
        main ? digest_copy(p, digest_.start_offset(), digest_.blocks_requested(), eof, digests, err)
             : builder.build(digest_.start_offset(), digest_.block_size(), digest_.blocks_requested(), eof, digests);
    if (!built) {
      // digest_copy has filled err itself, while the builder keeps its error to be asked for.
      if (!main) err = static_cast<int>(builder.last_error());
      if (!send_skip_stream(*conn_, buf)) return handle_result::failure;
      ctx_->add_failure(file.path, Failure_Code::read_failure, static_cast<std::uint64_t>(err));
      LOGW << "Failed to build digest, errno=" << err;
      return handle_result::skip;
    }
    const auto count = static_cast<std::uint16_t>(digests.size());
    // The answer is made in the object that held the request, repeating its block size, algorithm
    // and start offset. The number of digests may be lower than requested, so the count is taken
    // from the list.
    digest_.assign(digest_.block_size(), digest_.algorithm(), eof ? 1 : 0, 0, count, MD5_LENGTH,
                   digest_.start_offset(), std::move(digests));
    if (!digest_.gen(buf)) {
      LOGE << "Failed to generate Data_Digest";
      return handle_result::failure;
    }
    const int n = conn_->send_n(buf.addr(), static_cast<int>(buf.used_size()));
    if (n != static_cast<int>(buf.used_size())) {
      ORVIK_CHECK_FAILED(COMPONENT, " rc(" + std::to_string(n) + ") != buf_.used_size()(" +
                                        std::to_string(buf.used_size()) + ")");
      return handle_result::failure;
    }
  }
}

// One complete exchange for a start_digest: digests, preparation, then the data itself. The name
// from the start_digest decides where the bytes go; the data header's type only has to be one of
// the two data kinds.
handle_result BCDigest_File_Handler::handle_data_impl(const msg::File& file, const std::u16string& p,
                                                      const std::u16string& name) {
  LOGV << "handle_data_impl: " << qp(p) << ", name: " << name;
  const bool main = name.empty();
  const std::u16string wpath = orvik::utf8_to_utf16(file.path);
  if (main) ctx_->report_progress(wpath, 0, file.size, false);

  std::uint64_t offset = 0;
  handle_result r = handle_digest(file, p, name, offset);
  if (r != handle_result::ok) return r;
  if (main) ctx_->report_progress(wpath, offset, file.size, false);

  std::string old_value;
  Failure_Code code = Failure_Code::no_failure;
  int err = 0;
  // The data header has not been read at this point, hence give_up_data.
  if (!prepare_data(p, name, offset, old_value, code, err)) return give_up_data(file, code, err);

  msg::Stream_Header hdr;
  if (!recv_stream_hdr(*conn_, hdr, *buf_)) {
    ORVIK_CHECK_FAILED(COMPONENT, " recv_stream_hdr(*conn_, hdr, buf_) != true");
    return handle_result::failure;
  }
  if (hdr.type == Stream_Type::skip) return handle_result::skip;
  if (hdr.type != Stream_Type::data && hdr.type != Stream_Type::alternate_data) {
    LOGE << "Failed to handle data, invalid stream type: " << hdr.type;
    return handle_result::failure;
  }
  return receive_data(file, p, name, offset, hdr, std::move(old_value));
}

// Main data without digests: the offset is 0, so nothing of the copy is kept. The header has been
// read by handle_i, so giving up passes over its full length.
handle_result BCDigest_File_Handler::handle_whole_data(const msg::File& file, const std::u16string& p,
                                                       const msg::Stream_Header& hdr) {
  std::string unused;
  Failure_Code code = Failure_Code::no_failure;
  int err = 0;
  if (!prepare_data(p, u"", 0, unused, code, err)) return give_up_rest(file, hdr, hdr.length, code, err);
  return receive_data(file, p, u"", 0, hdr, std::move(unused));
}

// Gets ready to receive from offset on. For main data it leaves tail_ open for staging and, where
// a copy exists, target_ open on it; for a named stream it fills old_value with the present
// content. On false, code and err hold what the caller has to record.
bool BCDigest_File_Handler::prepare_data(const std::u16string& p, const std::u16string& name, std::uint64_t offset,
                                         std::string& old_value, Failure_Code& code, int& err) {
  // What is there now; the kept prefix can never be longer. The new bytes are staged, and the copy
  // stays as it is until the whole file has arrived.
  const bool main = name.empty();
  std::uint64_t local_size = 0;
  bool exists = false;
  auto stale = [&] {
    LOGW << "Changed since its digests, left as it is: " << qp(p);
    code = Failure_Code::open_failure;
    err = ESTALE;
    return false;
  };
  if (main) {
    if (!look_at_copy(p, err)) {
      LOGW << "Failed to open " << qp(p) << " to write";
      code = Failure_Code::open_failure;
      return false;
    }
    // After a digest exchange the look dates from its first request, so this finds changes made
    // while the digests went back and forth.
    if (!copy_unchanged(p)) return stale();
    exists = copy_seen_.kind != file_access::Kind::missing;
    local_size = copy_seen_.size;
  } else {
    File_Reader reader;
    reader.set_root(root_);
    // If the stream cannot be opened, local_size stays 0 and only an offset of 0 passes the check
    // below.
    if (reader.open(p, name)) {
      char tmp[4096];
      for (;;) {
        int n = reader.read(tmp, sizeof tmp);
        if (n <= 0) break;
        old_value.append(tmp, static_cast<std::size_t>(n));
      }
      local_size = old_value.size();
    }
  }
  // An offset equal to the size is fine and means appending. With 4096 bytes here and an offset of
  // 8192, the prefix to keep does not exist.
  if (offset > local_size) {
    LOGW << "Failed to truncate " << qp(p) << ", offset: " << offset;
    code = Failure_Code::truncate_failure;
    err = EINVAL;
    return false;
  }
  if (!main) return true;
  // A copy that cannot be written fails before anything is staged; it is opened only as the copy.
  if (exists && !target_.open(root_, p)) {
    LOGW << "Failed to open " << qp(p) << " to write";
    code = Failure_Code::open_failure;
    err = target_.error().value();
    return false;
  }
  file_access::Item_Status opened;
  // target_ was opened by path, which may lead elsewhere by now; writing is allowed only if it is
  // the item the digests were made of.
  if (exists && !(file_access::stat_fd(target_.fd(), opened) && file_access::same_item(opened, copy_seen_)))
    return stale();
  // New bytes for a copy that is there are copied into it, so they may wait in any folder that can be
  // written; a new file's bytes take its name, so they wait in its folder.
  file_access::Location beside;
  std::string root;
  const bool staged = confined::locate(root_, p, beside) &&
                      (exists ? to_native_path(root_, root) && tail_.open_for_copy(beside.parent.get(), root)
                              : tail_.open(beside.parent.get()));
  if (!staged) {
    err = errno;
    LOGW << "Failed to open " << qp(p) << " to write";
    code = Failure_Code::open_failure;
    return false;
  }
  return true;
}

// Receives the stream's bytes into staging or memory and leaves them pending, with the local file
// untouched. count is the number of unpacked bytes accepted so far. Where the item fails but the
// connection is still in step, the result is ok with skip_ set; failure is for a broken exchange.
handle_result BCDigest_File_Handler::receive_data(const msg::File& file, const std::u16string& p,
                                                  const std::u16string& name, std::uint64_t offset,
                                                  const msg::Stream_Header& hdr, std::string old_value) {
  const bool main = name.empty();
  const std::u16string wpath = orvik::utf8_to_utf16(file.path);
  Buffer& buf = *buf_;
  // For a file of 10000 bytes and an offset of 8192, the stream has to carry exactly 1808.
  if (main && offset + hdr.length != file.size) {
    // The file would not end up the size its File message announced.
    LOGW << "Failed to handle " << qp(p) << ", size: " << file.size << ", offset: " << offset
         << ", hdr.length: " << hdr.length;
    return give_up_rest(file, hdr, hdr.length, Failure_Code::read_failure, EBADMSG);
  }
  if (!main && offset + hdr.length > file_access::MAX_STREAM_SIZE) {
    // A named stream larger than the file system takes: the item fails, the dialogue goes on.
    return give_up_rest(file, hdr, hdr.length, Failure_Code::write_failure, E2BIG);
  }

  std::shared_ptr<Decompressor> dec;
  const bool compressed = hdr.compression != Compression_Algorithm::none;
  if (compressed) {
    dec = cache_.decompressor(static_cast<std::uint8_t>(hdr.compression));
    if (!dec) {
      LOGE << "Failed to init decompressor";
      return handle_result::failure;
    }
  }
  std::string tail;  // a named stream's new tail
  std::uint64_t count = 0;
  // Plain data is finished by its count alone. Compressed data also needs its final frame:
  // stopping at the full count could leave that frame unread, to be taken for the next header.
  bool last = !compressed;
  int write_error = 0;
  // Takes plain chunks as well as the decompressor's output. Bytes beyond the announced length are
  // refused before they are stored, so a stream that unpacks to more than it declared cannot grow
  // the staging or the memory past hdr.length.
  auto put = [&](const void* data, std::uint64_t n) {
    if (count + n > hdr.length) {
      write_error = EBADMSG;
      return false;
    }
    if (main) {
      if (!tail_.append(data, n)) {
        write_error = tail_.error().value();
        return false;
      }
    } else {
      tail.append(static_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    count += n;
    return true;
  };

  for (;;) {
    if (count >= hdr.length && last) break;
    if (compressed) {
      if (!frame_->read(buf, last)) {
        ORVIK_CHECK_FAILED(COMPONENT, " frame_.read(buf_, last) != true");
        return handle_result::failure;
      }
      // If put refused the bytes, write_error says why; if it is still 0 the unpacking itself
      // failed, which is reported as EIO.
      if (buf.used_size() > 0 && !dec->handle(buf, put)) {
        // The rest of the frames is consumed; nothing of the file has changed.
        const int err = write_error ? write_error : EIO;
        // The final frame has been read already, so there is nothing left to pass over and
        // give_up_rest would wait for data that does not come.
        if (last) {
          skip_ = true;
          discard_pending();
          ctx_->add_failure(file.path, Failure_Code::write_failure, static_cast<std::uint64_t>(err));
          return handle_result::ok;
        }
        return give_up_rest(file, hdr, hdr.length - count, Failure_Code::write_failure, err);
      }
      // count can only be short here, because put refuses anything above the length.
      if (last && count != hdr.length) {
        LOGW << "Failed to handle " << qp(p) << ", hdr.length: " << hdr.length << ", count: " << count
             << ", error occure on source side!";
        ctx_->clear_current_failure();
        return handle_result::skip;
      }
    } else {
      // With 10000 bytes to come and a buffer of 4096, the chunks are 4096, 4096 and 1808.
      const std::uint64_t chunk = std::min<std::uint64_t>(hdr.length - count, buf.size());
      const int n = conn_->recv_n(buf.addr(), static_cast<int>(chunk));
      if (n < 0 || static_cast<std::uint64_t>(n) != chunk) {
        LOGE << "Failed to recv stream, request=" << chunk << ", n=" << n;
        return handle_result::failure;
      }
      // The refused chunk was received but not added to count, so it is subtracted separately.
      // With a length of 1000, a count of 400 and a chunk of 256, 344 bytes are still to come.
      if (!put(buf.addr(), chunk)) {
        // A failed write is a failure of this item, never a success.
        return give_up_rest(file, hdr, hdr.length - count - chunk, Failure_Code::write_failure, write_error);
      }
    }
    if (main) ctx_->report_progress(wpath, offset + count, file.size, false);
  }

  // Complete: applied when the file's end stream comes (a skip stream in its place drops it).
  if (main) {
    tail_pending_ = true;
    tail_offset_ = offset;
  } else {
    // prepare_data made sure that offset is within the old value, so this only shortens it. An old
    // value of 100 bytes with an offset of 60 and a tail of 20 becomes 80 bytes.
    old_value.resize(static_cast<std::size_t>(offset));
    old_value += tail;
    named_.push_back(Named_Value{name, std::move(old_value)});
  }
  return handle_result::ok;
}

// A file that ended without its end stream did not reach finish and may have left the writer open.
// It is closed first, since handle_data would refuse this file's digests and handle_other would
// write its streams to the earlier item.
handle_result BCDigest_File_Handler_Win::handle(const msg::File& file, const std::u16string& p) {
  writer_.close();
  return BCDigest_File_Handler::handle(file, p);
}

// Digest exchanges have to come before the first stream that goes to writer_. An open writer shows
// that the order was broken, and that ends the file as a failure.
handle_result BCDigest_File_Handler_Win::handle_data(const msg::File& file, const std::u16string& p,
                                                     const std::u16string& name) {
  if (writer_.is_open()) {
    LOGE << "Receive start_digest after other stream";
    return handle_result::failure;
  }
  if (!name.empty() && !file_access::is_valid_stream_name(orvik::utf16_to_utf8(name))) {
    // The sender waits for an answer to its first request: it is refused with a skip stream.
    LOGW << "Invalid stream name, p=" << qp(p);
    msg::Stream_Header hdr;
    // The request is taken off the connection before it is answered; it may also turn out to be
    // the peer's own skip.
    if (!recv_stream(*conn_, hdr, *buf_)) {
      ORVIK_CHECK_FAILED(COMPONENT, " recv_stream(*conn_, hdr, buf_) != true");
      return handle_result::failure;
    }
    if (hdr.type == Stream_Type::skip) return handle_result::skip;
    if (!send_skip_stream(*conn_, *buf_)) return handle_result::failure;
    ctx_->add_failure(file.path, Failure_Code::open_failure, EINVAL);
    return handle_result::skip;
  }
  return handle_data_impl(file, p, name);
}

// Passes a stream on to the writer as a record of head, name and data, at once and without
// staging. The item is opened for the first such stream and stays open for those that follow.
handle_result BCDigest_File_Handler_Win::handle_other(const msg::File& file, const std::u16string& p,
                                                      const msg::Stream_Header& hdr) {
  Buffer& buf = *buf_;
  auto skip_rest = [&](std::uint64_t n) {
    if (!skip_stream_data(*conn_, hdr, n, buf)) {
      ORVIK_CHECK_FAILED(COMPONENT, " skip_stream_data(*conn_, hdr, hdr.length, buf_) != true");
      return false;
    }
    return true;
  };
  // Types without a Windows stream id have no place in the sequence; they are consumed and count
  // as handled.
  if (to_win32_stream_id(hdr.type) == 0) return skip_rest(hdr.length) ? handle_result::ok : handle_result::failure;
  if (!writer_.is_open()) {
    writer_.set_root(root_);
    // Opened without truncating, so the existing content remains.
    if (!writer_.open(p, false)) {
      if (!skip_rest(hdr.length)) return handle_result::failure;
      ctx_->add_failure(file.path, Failure_Code::open_failure, native_of(writer_.error()));
      return handle_result::skip;
    }
  }
  if (!write_win32_stream_id(writer_, hdr)) {
    if (!skip_rest(hdr.length)) return handle_result::failure;
    ctx_->add_failure(file.path, Failure_Code::write_failure, native_of(writer_.error()));
    return handle_result::skip;
  }
  if (hdr.compression != Compression_Algorithm::none) {
    // Only data streams travel compressed.
    LOGE << "Failed to handle stream, compressed " << hdr.type;
    return handle_result::failure;
  }
  // hdr.length covers the name as well as the data, while the head carries the data size alone.
  // With a length of 120 and a name of 20 bytes, the head says 100 and this loop passes on all
  // 120.
  std::uint64_t left = hdr.length;
  while (left > 0) {
    const std::uint64_t chunk = std::min<std::uint64_t>(left, buf.size());
    const int n = conn_->recv_n(buf.addr(), static_cast<int>(chunk));
    if (n < 0 || static_cast<std::uint64_t>(n) != chunk) {
      LOGE << "Failed to recv stream, request=" << chunk << ", n=" << n;
      return handle_result::failure;
    }
    // Lowered before the write, so that after a failed write left is exactly what has not been
    // received yet.
    left -= chunk;
    if (!writer_.write(buf.addr(), chunk)) {
      if (!skip_stream_data(*conn_, hdr, left, buf)) {
        ORVIK_CHECK_FAILED(COMPONENT, " rc != true");
        return handle_result::failure;
      }
      ctx_->add_failure(file.path, Failure_Code::write_failure, native_of(writer_.error()));
      return handle_result::skip;
    }
  }
  return handle_result::ok;
}

// Reached only through the end stream. Closing ends the writer's sequence, and a stream that is
// incomplete by then is dropped.
handle_result BCDigest_File_Handler_Win::finish() {
  writer_.close();
  return handle_result::ok;
}

}  // namespace libquarn
