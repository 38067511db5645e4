// A folder's move to another file system cut short part way through its copy (its process killed), as
// the journal of the renames in flight then names it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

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

// Rewrites the journal of the renames in flight in the state folder `state` as the version before this one
// wrote it: each entry with the same fields but for the tops of the file systems its folders lay on
// ("holder_top" and what follows it, in the entry and in its "source"); an entry of a kind that version
// did not write goes. Whether every entry was read.
inline bool write_as_the_previous_version(const std::string& state) {
  namespace fs = std::filesystem;
  const auto strip = [](nlohmann::json& j) {
    for (const char* key : {"holder_top", "holder_top_device", "holder_top_inode", "holder_top_birth"}) j.erase(key);
  };
  for (const auto& e : fs::directory_iterator(state + "/renames-in-flight")) {
    std::ifstream in(e.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t first = text.find('\n');
    auto head = nlohmann::json::parse(text.substr(0, first), nullptr, false);
    if (first == std::string::npos || head.is_discarded()) return false;
    const std::string kind = head.value("kind", "");
    if (kind != "copy" && kind != "set aside" && kind != "folder copy") {
      fs::remove(e.path());
      continue;
    }
    strip(head);
    if (head.contains("source")) strip(head["source"]);
    std::ofstream(e.path(), std::ios::trunc) << head.dump() << text.substr(first);
  }
  return true;
}

}  // namespace test_support
