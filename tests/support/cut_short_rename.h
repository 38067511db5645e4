// A folder's move to another file system cut short part way through its copy (its process killed), as
// the journal of the renames in flight then names it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "libquarn/file_access.h"
#include "libquarn/recursive_rename.h"
#include "libquarn/rename_leftovers.h"
#include "orvik/text.h"

namespace test_support {

// Moves the folder `from` to `to` (on another file system; beneath `root` where one is given) in a child
// process, killed as the copy writes its `cut`-th file under a name of its own (as on a file system
// without unnamed files): the files written whole by then are at the destination, one is the writer's
// own, and the journal names the copy. With `state`, the child keeps the journal there (else where this
// process keeps it). Whether it was cut short so.
inline bool cut_short_folder_move(const std::string& from, const std::string& to, int cut,
                                  const std::u16string& root = {}, const std::string& state = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!state.empty()) libquarn::set_state_folder(state);
    libquarn::file_access::Test_Settings settings;
    settings.no_unnamed_files = true;
    settings.named = [cut, named = std::make_shared<std::atomic<int>>(0)](int, const std::string&) {
      if (++*named == cut) ::kill(::getpid(), SIGKILL);
    };
    libquarn::file_access::set_test_settings_for_testing(settings);
    libquarn::recursive_rename(orvik::utf8_to_utf16(from), orvik::utf8_to_utf16(to), root);
    ::_exit(0);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace test_support
