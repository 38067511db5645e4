// Push: sends the pending rows of a local folder to the cloud desktop, after asking the peer which
// of them are already equal there. In real-time mode it keeps polling for new rows.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "transfer.h"

// How far the walk of a push has come, for a transfer that runs while the walk is still storing its
// rows: the status pass asks about pages as they are stored, and the sending starts once the walk is
// over.
class Walk_Feed {
public:
  // More rows are stored.
  void stored();
  // The walk is over; `complete` when every entry was stored.
  void end(bool complete);
  // The transfer is over: the walk need not go on.
  void cancel();
  bool cancelled() const;

  // Counts the stores; a change means rows beyond those seen may be there.
  std::uint64_t generation() const;
  bool over() const;
  bool complete() const;
  // Waits until the generation is past `seen` or the walk is over; false when `give_up` held first
  // (asked every 100 ms).
  bool wait(std::uint64_t seen, const std::function<bool()>& give_up) const;

private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t generation_ = 0;
  bool over_ = false;
  bool complete_ = false;
  bool cancelled_ = false;
};

// The status pass's questions, a few waiting for their answers at once (the peer answers in the
// order asked), so that the next pages are asked for while the answers to the earlier ones come.
class Status_Window {
public:
  static constexpr std::size_t DEFAULT_SIZE = 3;

  Status_Window(libquarn::Client_Ex& client, std::uint32_t time_tolerance, std::size_t size = DEFAULT_SIZE)
      : client_(client), time_tolerance_(time_tolerance), size_(size < 1 ? 1 : size) {}

  bool full() const { return asked_.size() >= size_; }
  bool empty() const { return asked_.empty(); }
  // Asks for the status of `entries` (names relative to the session's folders); false when the
  // session broke.
  bool ask(std::vector<libquarn::Gen_Info> entries);
  // The answer to the oldest question: equal[i] for each of its entries that the peer already holds
  // alike (same type and, for all but folders, the same size and modification time within the
  // tolerance). False when the peer gave no usable answer.
  bool answer(std::vector<bool>& equal);

private:
  libquarn::Client_Ex& client_;
  std::uint32_t time_tolerance_;
  std::size_t size_;
  std::deque<std::vector<libquarn::Gen_Info>> asked_;
};

class Forward_Transfer : public Transfer {
public:
  using Transfer::Transfer;
  ~Forward_Transfer() override;

  void set_realtime() { realtime_ = true; }
  // The walk still storing this transfer's rows; null when every row is stored before the run.
  void set_walk_feed(std::shared_ptr<Walk_Feed> feed);

  // Real time: runs `store`, which writes rows that the peer is asked about before any of them goes, as
  // the rows are at a run's start: what it holds alike already finishes unsent. True when `store` did.
  bool store_compared(const std::function<bool()>& store);

  // Test hook: the real-time idle poll (500 ms); zero restores it.
  static void set_idle_poll_for_test(int ms);

  // Asks the peer for the status of `entries` (names relative to the session's folders) and sets
  // equal[i] for each entry the peer already holds alike: same type and, for all but folders, the
  // same size and modification time within `time_tolerance`. False when the peer gave no usable
  // answer.
  static bool peer_equal(libquarn::Client_Ex& client, const std::vector<libquarn::Gen_Info>& entries,
                         std::uint32_t time_tolerance, std::vector<bool>& equal);

protected:
  bool run_i() override;
  // The status pass over the pending rows after the id `after`.
  bool do_batch_symlink_status(std::int64_t after = 0);
  // Waits for the walk to end; false when it ended without storing every entry, or a stop or a
  // pause came first.
  bool wait_for_walk();

private:
  std::shared_ptr<Walk_Feed> walk_feed() const;

  bool realtime_ = false;
  // Under client_mutex_: rows were stored after this id that are compared before they go.
  std::optional<std::int64_t> compare_after_;
  mutable std::mutex feed_mutex_;
  std::shared_ptr<Walk_Feed> walk_feed_;
};
