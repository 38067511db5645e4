/*
 * Returns the version as a string literal, which callers must not free.
 */
#include "libquarn/version.h"

namespace libquarn {
const char* version() noexcept { return "1.0.0"; }
}  // namespace libquarn
