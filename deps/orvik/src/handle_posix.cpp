#include "orvik_os/handle.h"

#include <unistd.h>

#include "orvik/log.h"
#include "orvik_os/errors.h"

namespace orvik_os {

int close(native_handle_t h) {
  Last_Error_Guard guard;
  if (h == INVALID_HANDLE_VALUE) return 0;
  // A descriptor is released even when close reports an error (EINTR included): never retry.
  if (::close(h) == 0) return 0;
  guard.set(last_error());
  LOGE << "Failed to CloseHandle, err=" << error_text(guard.get());
  return -1;
}

}  // namespace orvik_os
