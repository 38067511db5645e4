// Push: sends the pending rows of a local folder to the cloud desktop, after asking the peer which
// of them are already equal there. In real-time mode it keeps polling for new rows.
#pragma once

#include "transfer.h"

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
