// Entries of the journal of renames in flight whose folders were moved away since, as renames cut
// short leave them.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "libquarn/file_access.h"
#include "libquarn/rename_leftovers.h"
#include "libquarn/temporary_name.h"

namespace app_test {

// Leaves `n` entries in the journal of the state folder `state`: each a source set aside in a folder
// of its own below `stale`, which is then moved to `moved`. No state folder is set after.
inline void leave_stale_rename_entries(const std::string& state, const std::string& stale, const std::string& moved,
                                       int n) {
  namespace fa = libquarn::file_access;
  ASSERT_TRUE(libquarn::set_state_folder(state));
  for (int i = 0; i < n; ++i) {
    const std::string holder = stale + "/h" + std::to_string(i),
                      name = libquarn::own_name_prefix() + "move-" + std::to_string(i);
    std::filesystem::create_directories(holder + "/" + name);
    fa::Unique_Fd fd(::open(holder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    fa::Item_Status st;
    ASSERT_TRUE(fd.valid() && fa::stat_at(fd.get(), name, st));
    libquarn::Rename_Record record;
    record.begin(fd.get(), name, libquarn::Rename_Record::Kind::set_aside, &st);
  }  // each record ends with its folder still at its name: the entry stays
  libquarn::set_state_folder({});
  std::filesystem::rename(stale, moved);
}

// How many entries the journal of the state folder `state` holds.
inline long rename_entries(const std::string& state) {
  const std::filesystem::path journal = state + "/renames-in-flight";
  return std::distance(std::filesystem::directory_iterator(journal), std::filesystem::directory_iterator());
}

}  // namespace app_test
