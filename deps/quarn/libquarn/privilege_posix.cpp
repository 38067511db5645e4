/*
 * Closes the descriptors held by the two owners and runs the privilege start-up call, whose open
 * and set steps succeed without touching the token.
 */
#include "libquarn/privilege.h"

#include <unistd.h>

namespace libquarn {

void Unique_Handle::reset(int h) noexcept {
  // Without this check, resetting to the held value would close the descriptor and keep its
  // number.
  if (h == h_) return;
  if (h_ != INVALID) ::close(h_);
  h_ = h;
}

void Unique_Socket::reset(int s) noexcept {
  if (s == s_) return;
  if (s_ != INVALID) ::close(s_);
  s_ = s;
}

bool Privilege::open(Unique_Handle&) { return true; }

bool Privilege::set(Unique_Handle&, const std::string&, bool) { return true; }

bool enable_backup_privileges(Unique_Handle& token) {
  if (!Privilege::open(token)) return false;
  bool ok = true;
  for (const char* name : {"SeBackupPrivilege", "SeRestorePrivilege", "SeSecurityPrivilege", "SeShutdownPrivilege",
                           "SeTakeOwnershipPrivilege"}) {
    if (!Privilege::set(token, name, true)) {
      ok = false;
      break;
    }
  }
  token.reset();
  return ok;
}

}  // namespace libquarn
