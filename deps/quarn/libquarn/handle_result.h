// The outcome of one receiving step.
#pragma once

namespace libquarn {

// ok: done; skip: the item was not, or not fully, written (the dialogue is intact and this side's
// failure, if any, is in the Context); failure: the dialogue with the peer is lost.
enum class handle_result { ok = 0, skip = 1, failure = 2 };

}  // namespace libquarn
