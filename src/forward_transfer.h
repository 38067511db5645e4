// Push: sends the pending rows of a local folder to the cloud desktop, after asking the peer which
// of them are already equal there. In real-time mode it keeps polling for new rows.
#pragma once

#include <deque>

#include "transfer.h"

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
  bool do_batch_symlink_status();

private:
  bool realtime_ = false;
};
