#include "libquarn/content_pipeline.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "libquarn/buffer.h"
#include "libquarn/file_access.h"
#include "libquarn/file_sender.h"
#include "libquarn/send_common.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/thread_hook.h"

namespace libquarn {

namespace {
constexpr const char* COMPONENT = "deps/quarn/libquarn/content_pipeline";
constexpr std::uint8_t ALIGNMENT = 8;  // of a worker's buffer, as of the session's

// Thrown from a worker's progress report once its file was given up (passed over, or the sending
// thread is done with it): the content code stops at that step instead of reading on to its next
// send, which a file that compresses to almost nothing may not make for gigabytes.
struct Given_Up {};

// A file's limits of 0 would never let anything of it wait: they read as one unit, one frame.
Content_Pipeline_Limits workable(Content_Pipeline_Limits limits) {
  limits.file_ahead_bytes = std::max<std::size_t>(limits.file_ahead_bytes, 1);
  limits.file_ahead_units = std::max<std::size_t>(limits.file_ahead_units, 1);
  return limits;
}
}  // namespace

// One thing the content code did: a send, a progress report or a recorded failure.
struct Content_Pipeline::Unit {
  enum class Kind : std::uint8_t { bytes, progress, failure };
  Kind kind = Kind::bytes;
  std::vector<std::uint8_t> bytes;
  std::u16string path;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool finished = false;
  Failure_Item failure;
};

using Unit = Content_Pipeline::Unit;

struct Content_Pipeline::Job {
  Gen_Info info;
  std::uint32_t options = 0;
  std::uint32_t chunk_size = 0;
  std::shared_ptr<const Context> settings;
  // Guarded by the pipeline's mutex:
  std::deque<Unit> units;
  std::size_t bytes = 0;  // of units waiting
  File_Version seen;      // the file as the worker found it, once seen_known
  bool seen_known = false;
  bool started = false;
  bool done = false;
  bool result = false;
  bool unusable = false;  // the worker could not run it as the sending thread would have
  bool dropped = false;
  bool worker_waits = false;  // for the sending thread to take units
};

int Content_Recorder::send_n(const void* data, int len) {
  if (len < 0) return -1;
  return record_(data, std::size_t(len)) ? len : -1;
}

int Content_Recorder::recv_n(void*, int) {
  ORVIK_CHECK_FAILED(COMPONENT, " content code must not receive");
  return -1;
}

class Content_Pipeline::Worker {
public:
  Worker(Content_Pipeline& pipeline, std::u16string root, Reads reads)
      : pipeline_(pipeline), root_(std::move(root)), reads_(reads), beneath_(send_detail::read_root(root_, reads)) {
    // A send becomes a unit of the file being made (the worker waits while too much of it waits).
    recorder_ = std::make_shared<Content_Recorder>([this](const void* data, std::size_t n) {
      Unit u;
      const auto* p = static_cast<const std::uint8_t*>(data);
      if (n > 0) u.bytes.assign(p, p + n);
      return push(std::move(u));
    });
  }

  void make(const std::shared_ptr<Job>& job) {
    job_ = job;
    bool result = false;
    bool usable = prepare(*job);
    if (usable) {
      // The session's settings, with the failures of this file alone and no progress of its own.
      if (settings_ != job->settings) {
        *ctx_ = *job->settings;
        ctx_->set_progress_callback(
            [this](const std::u16string& path, std::uint64_t done, std::uint64_t total, bool finished) {
              Unit u;
              u.kind = Unit::Kind::progress;
              u.path = path;
              u.done = done;
              u.total = total;
              u.finished = finished;
              if (!push(std::move(u))) throw Given_Up{};
            });
        settings_ = job->settings;
      }
      ctx_->clear_failures();
      ctx_->set_immediate_result(false);
      failures_seen_ = 0;
      // Before anything is read: a change from here on shows when the file is sent.
      pipeline_.saw(*job, query_file_version(send_detail::full_path(root_, job->info.entry.name), beneath_));
      try {
        result = sender_->send_whole_content(job->info, job->options);
        push_failures();
      } catch (const Given_Up&) {
        // Nobody sends what it made any more.
      }
    }
    pipeline_.finish(*job, result, !usable);
    job_.reset();
  }

private:
  // A buffer of the sending thread's chunk size and a file sender over it.
  bool prepare(const Job& job) {
    if (!sender_ || buffer_->size() != job.chunk_size) {
      sender_.reset();
      buffer_ = std::make_unique<Buffer>(ALIGNMENT);
      // The session's buffer grew as this one grows, by whole pages plus the alignment: asked for its
      // capacity less the alignment, this one comes out the same.
      if (job.chunk_size > ALIGNMENT && !buffer_->expand(job.chunk_size - ALIGNMENT)) return false;
      sender_ = std::make_unique<File_Sender_Win>(ctx_, recorder_, root_, *buffer_, reads_);
    }
    return buffer_->size() == job.chunk_size;
  }

  void push_failures() {
    const auto& items = ctx_->failure_items();
    while (failures_seen_ < items.size()) {
      Unit u;
      u.kind = Unit::Kind::failure;
      u.failure = items[failures_seen_++];
      pipeline_.push(*job_, std::move(u));
    }
  }

  bool push(Unit&& u) {
    push_failures();
    return pipeline_.push(*job_, std::move(u));
  }

  Content_Pipeline& pipeline_;
  std::u16string root_;
  Reads reads_;
  std::u16string beneath_;  // reads resolve beneath it; empty: by path
  std::shared_ptr<Context> ctx_ = std::make_shared<Context>(Role::source);
  std::shared_ptr<Content_Recorder> recorder_;
  std::unique_ptr<Buffer> buffer_;
  std::unique_ptr<File_Sender_Win> sender_;
  std::shared_ptr<const Context> settings_;
  std::shared_ptr<Job> job_;
  std::size_t failures_seen_ = 0;
};

Content_Pipeline::Content_Pipeline(std::u16string root, int workers, Limits limits, Reads reads)
    : root_(std::move(root)), reads_(reads), limits_(workable(limits)) {
  if (workers < 1) workers = 1;
  for (int i = 0; i < workers; ++i) workers_.push_back(std::make_unique<Worker>(*this, root_, reads_));
  try {
    for (auto& w : workers_)
      threads_.emplace_back([this, &w] {
        orvik_os::on_thread_start();
        run(*w);
      });
  } catch (...) {
    stop();  // the threads already running end before the error leaves
    throw;
  }
}

Content_Pipeline::~Content_Pipeline() { stop(); }

void Content_Pipeline::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    for (auto& j : jobs_) j->dropped = true;
  }
  work_.notify_all();
  room_.notify_all();
  made_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

bool Content_Pipeline::may_start() const {
  if (next_ >= jobs_.size()) return false;
  // The next file to be sent always; later ones while not too much waits.
  return next_ == 0 || (next_ < limits_.max_files_ahead && waiting_bytes_ < limits_.total_ahead_bytes &&
                        waiting_units_ < limits_.total_ahead_units);
}

void Content_Pipeline::run(Worker& w) {
  // Confined reads resolve each file's folders once, beneath a root this thread keeps open.
  std::optional<file_access::Held_Root> held;
  if (reads_ != Reads::by_path) held.emplace(orvik::utf16_to_utf8(root_), reads_ == Reads::on_roots_mount);
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ++idle_workers_;
      work_.wait(lock, [&] { return stop_ || may_start(); });
      --idle_workers_;
      if (stop_) return;
      job = jobs_[next_++];
      job->started = true;
    }
    if (held) held->next_entry();
    try {
      w.make(job);
    } catch (const std::exception& e) {
      // Nothing sent of it yet: the sending thread sends it itself; else the session ends.
      LOGE << "Exception catch: " << e.what();
      finish(*job, false, true);
    }
  }
}

bool Content_Pipeline::push(Job& job, Unit&& u) {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool bytes = u.kind == Unit::Kind::bytes;
  const auto full = [&] {
    return job.units.size() >= limits_.file_ahead_units || (bytes && job.bytes >= limits_.file_ahead_bytes);
  };
  if (full()) {
    // The sending thread must take some first; it is woken now if it waits for this file.
    if (awaited_ == &job) made_.notify_one();
    job.worker_waits = true;
    room_.wait(lock, [&] { return stop_ || job.dropped || !full(); });
    job.worker_waits = false;
  }
  if (stop_ || job.dropped) return false;
  const std::size_t n = u.bytes.size();
  job.bytes += n;
  waiting_bytes_ += n;
  ++waiting_units_;
  job.units.push_back(std::move(u));
  // A sending thread waiting for this file is woken for a good share of it, not for every unit.
  if (awaited_ == &job && (job.bytes >= std::min(WAKE_BYTES, limits_.file_ahead_bytes) ||
                           job.units.size() >= std::min(WAKE_UNITS, limits_.file_ahead_units)))
    made_.notify_one();
  return true;
}

void Content_Pipeline::saw(Job& job, const File_Version& version) {
  std::lock_guard<std::mutex> lock(mutex_);
  job.seen = version;
  job.seen_known = true;
  if (awaited_ == &job) made_.notify_one();
}

void Content_Pipeline::finish(Job& job, bool result, bool unusable) {
  std::lock_guard<std::mutex> lock(mutex_);
  job.done = true;
  job.result = result;
  job.unusable = unusable;
  if (awaited_ == &job) made_.notify_one();
}

void Content_Pipeline::wake_a_worker() {
  if (idle_workers_ > 0 && may_start()) work_.notify_one();
}

void Content_Pipeline::prefetch(const std::vector<const Gen_Info*>& files, std::uint32_t options,
                                std::uint32_t chunk_size, const Context& settings) {
  if (files.empty()) return;
  auto copy = std::make_shared<const Context>(settings);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Gen_Info* f : files) {
      auto job = std::make_shared<Job>();
      job->info = *f;
      job->options = options;
      job->chunk_size = chunk_size;
      job->settings = copy;
      jobs_.push_back(std::move(job));
    }
  }
  work_.notify_all();  // every idle worker: there may be a file for each
}

std::optional<bool> Content_Pipeline::send_prepared(const Gen_Info& info, std::uint32_t options,
                                                    std::uint32_t chunk_size, const File_Version& now,
                                                    Connection& conn, Context& ctx) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const std::shared_ptr<Job>& j) {
    return j->info.entry == info.entry && j->info.type == info.type && j->options == options;
  });
  if (it == jobs_.end()) return std::nullopt;
  // Files queued before this one were passed over; their workers, if any, give them up.
  if (jobs_.front() != *it) {
    while (jobs_.front() != *it) drop_front();
    room_.notify_all();
    wake_a_worker();  // this file may be one that an idle worker can begin only now
  }
  std::shared_ptr<Job> job = jobs_.front();
  // The next file is always begun as soon as a worker is free, and the ones before it are gone.
  awaited_ = job.get();
  // However the send ends (sent, given back to the caller, a unit that did not go, a progress report
  // that threw), nobody waits for the file any more, what was made of it and not sent no longer
  // counts, and its worker gives up the rest instead of waiting for room.
  struct Done_With {
    Content_Pipeline& pipeline;
    std::unique_lock<std::mutex>& lock;
    Job& job;
    ~Done_With() {
      if (!lock.owns_lock()) lock.lock();
      pipeline.awaited_ = nullptr;
      // Sent whole (or all of it taken): nothing of it waits, no worker is on it, and the queue is
      // as the last units left it.
      if (job.done && job.units.empty() && !job.dropped) return;
      pipeline.forget(job);
      pipeline.room_.notify_all();
      pipeline.wake_a_worker();
    }
  } done_with{*this, lock, *job};
  made_.wait(lock, [&] { return stop_ || job->seen_known || job->done; });
  if (stop_ || job->chunk_size != chunk_size || (job->seen_known && !(job->seen == now))) {
    // Made for chunks of another size (the session's buffer grew since), or from the file as it
    // was before it changed, or the pipeline is ending: the caller sends it as it is now.
    drop_front();
    return std::nullopt;
  }
  jobs_.pop_front();
  --next_;
  wake_a_worker();  // one file fewer ahead
  bool sent_any = false;
  for (;;) {
    // Woken for a good share of the file, or after a while for what there is, so progress keeps
    // coming while a file that compresses to little is read.
    made_.wait_for(lock, WAKE_AFTER, [&] { return stop_ || !job->units.empty() || job->done; });
    if (job->units.empty()) {
      if (job->done) break;
      // Ending: what is left of the file is not made any more.
      if (stop_) return sent_any ? std::optional<bool>(false) : std::nullopt;
      continue;
    }
    std::deque<Unit> units;
    units.swap(job->units);
    waiting_bytes_ -= job->bytes;
    waiting_units_ -= units.size();
    job->bytes = 0;
    if (job->worker_waits) room_.notify_all();
    wake_a_worker();
    lock.unlock();
    for (auto& u : units) {
      sent_any = true;
      switch (u.kind) {
        case Unit::Kind::bytes: {
          const int n = conn.send_n(u.bytes.data(), int(u.bytes.size()));
          if (n != int(u.bytes.size())) {
            ORVIK_CHECK_FAILED(COMPONENT, " conn.send_n(unit)(") << n << ") != unit.size()(" << u.bytes.size() << ")";
            return false;
          }
          break;
        }
        case Unit::Kind::progress:
          ctx.report_progress(u.path, u.done, u.total, u.finished);
          break;
        case Unit::Kind::failure:
          ctx.set_failure(u.failure);
          break;
      }
    }
    lock.lock();
  }
  if (job->unusable && !sent_any) return std::nullopt;
  ++files_sent_;
  return job->result;
}

void Content_Pipeline::drop_front() {
  const std::shared_ptr<Job> j = jobs_.front();
  jobs_.pop_front();
  if (j->started) --next_;
  forget(*j);
}

void Content_Pipeline::forget(Job& job) {
  job.dropped = true;
  waiting_bytes_ -= job.bytes;
  waiting_units_ -= job.units.size();
  job.bytes = 0;
  job.units.clear();
}

void Content_Pipeline::drop_all() {
  std::lock_guard<std::mutex> lock(mutex_);
  while (!jobs_.empty()) drop_front();
  room_.notify_all();
}

std::size_t Content_Pipeline::files_sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return files_sent_;
}

std::size_t Content_Pipeline::queued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return jobs_.size();
}

}  // namespace libquarn
