#pragma once

namespace libquarn {
// The sync library's version text, logged at start-up.
const char* version() noexcept;
}  // namespace libquarn
