// Whole-file content made ahead of the sending thread: a few workers stat, read and compress the
// files of a range in order, each running the file sender's own content code against a recorder;
// the sending thread then sends what they recorded, unit by unit, exactly as the file sender would
// have sent it (the same bytes in the same sends, the same progress reports and failures, in the
// same order). A file that changed since its worker began on it is left to the file sender.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libquarn/connection.h"
#include "libquarn/context.h"
#include "libquarn/file_status.h"
#include "libquarn/send_common.h"

namespace libquarn {

// Stands in for the session's connection under content code run on a worker: every send (an empty
// one too, as the session's connection sees every call) goes to `record`, whose false fails the
// send. Content code must not receive.
class Content_Recorder : public Connection {
public:
  using Record = std::function<bool(const void* data, std::size_t n)>;
  explicit Content_Recorder(Record record) : record_(std::move(record)) {}
  bool connect(const std::string&, std::uint16_t, int) override { return true; }
  int send_n(const void* data, int len) override;
  int recv_n(void*, int) override;
  bool flush() override { return true; }
  bool disconnect() override { return true; }

private:
  Record record_;
};

// How far the workers may read ahead of the sending thread. A file's limits of 0 read as 1: one
// unit, one frame of it may wait.
struct Content_Pipeline_Limits {
  // A worker stops reading ahead once this much of its file waits to be sent.
  std::size_t file_ahead_bytes = 4 * 1024 * 1024;
  // A worker starts a file that is not the next to be sent only while less than this waits in all,
  // and fewer than max_files_ahead files are begun and not sent.
  std::size_t total_ahead_bytes = 16 * 1024 * 1024;
  std::size_t max_files_ahead = 256;
  // The same in units (sends, progress reports, failures): a file that compresses to almost
  // nothing still makes a progress report per chunk.
  std::size_t file_ahead_units = 1024;
  std::size_t total_ahead_units = 4096;
};

class Content_Pipeline {
public:
  using Limits = Content_Pipeline_Limits;

  // root: the sending side's root in long-path form; workers: threads (at least one); reads: how
  // the workers find the files (as the sender that queues them does).
  Content_Pipeline(std::u16string root, int workers, Limits limits = {}, Reads reads = Reads::by_path);
  ~Content_Pipeline();
  Content_Pipeline(const Content_Pipeline&) = delete;
  Content_Pipeline& operator=(const Content_Pipeline&) = delete;

  // Queues the content of these whole files, in this order, sent with these options and chunks of
  // chunk_size bytes, under a copy of the session's settings. Called by the sending thread.
  void prefetch(const std::vector<const Gen_Info*>& files, std::uint32_t options, std::uint32_t chunk_size,
                const Context& settings);
  // When this entry is queued (with these options and chunk size), sends what was made for it onto
  // conn and ctx and gives the content sender's result (false also when a send failed); files
  // queued before it are dropped (they were not sent after all). Otherwise, and when the file is
  // no longer as the worker found it (`now`, taken before its File message went out), nothing is
  // sent and the caller sends the file itself.
  std::optional<bool> send_prepared(const Gen_Info& info, std::uint32_t options, std::uint32_t chunk_size,
                                    const File_Version& now, Connection& conn, Context& ctx);
  // Forgets every queued file (the range ended or broke off).
  void drop_all();
  // Files queued and not yet sent; files sent from what was made ahead.
  std::size_t queued() const;
  std::size_t files_sent() const;

  // Internal: one queued file, and one thing its content code did.
  struct Job;
  struct Unit;

private:
  class Worker;
  // Ends the workers (after the files they are on give up).
  void stop();
  bool may_start() const;
  void run(Worker& w);
  // A worker's unit for its file; false when the file was dropped (the worker gives it up). A send
  // waits while too much of the file waits to be sent.
  bool push(Job& job, Unit&& u);
  void finish(Job& job, bool result, bool unusable);
  // What the worker found before it made the file's content.
  void saw(Job& job, const File_Version& version);
  // Drops the first queued file; the lock is held.
  void drop_front();
  // What was made of the file and not sent no longer counts, and its worker gives the rest up; the
  // lock is held.
  void forget(Job& job);
  // Wakes an idle worker when a file may be started; the lock is held.
  void wake_a_worker();

  // A sending thread waiting for its file is woken once this much of it is there (or all of it),
  // and looks on its own after a while, so progress keeps coming while a file is read.
  static constexpr std::size_t WAKE_BYTES = 256 * 1024;
  static constexpr std::size_t WAKE_UNITS = 64;
  static constexpr std::chrono::milliseconds WAKE_AFTER{100};

  std::u16string root_;
  Reads reads_;
  Limits limits_;
  mutable std::mutex mutex_;
  std::condition_variable work_;  // a file may be started, or stop
  std::condition_variable made_;  // the next file got units, or was finished
  std::condition_variable room_;  // the sending thread took units, or a file was dropped
  std::deque<std::shared_ptr<Job>> jobs_;  // queued, in order; those before next_ are started
  std::size_t next_ = 0;
  std::size_t waiting_bytes_ = 0;
  std::size_t waiting_units_ = 0;
  std::size_t files_sent_ = 0;
  const Job* awaited_ = nullptr;  // the file the sending thread waits for
  int idle_workers_ = 0;
  bool stop_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
};

}  // namespace libquarn
