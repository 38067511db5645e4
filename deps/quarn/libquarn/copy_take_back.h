// Taking back what a copy that stands in for a rename made, as far as it is still what the copy made:
// by the copy that could not be whole, and by the take-up of a copy cut short.
#pragma once

#include <cstdint>
#include <string>

#include "libquarn/file_access.h"

namespace libquarn {

// Modification times as a file system keeps them: in steps of `ns` nanoseconds, each time it is given
// cut down to the step below (as the kernel and the file system cut them); 1 keeps them as they are.
struct Time_Step {
  std::int64_t ns = 1;

  static __int128 in_ns(const File_Time& t) { return static_cast<__int128>(t.tv_sec) * 1000000000 + t.tv_nsec; }
  // Whether `kept` is the time `given` as this file system keeps it.
  bool keeps_as(const File_Time& given, const File_Time& kept) const {
    const __int128 t = in_ns(given);
    __int128 below = t % ns;
    if (below < 0) below += ns;
    return t - below == in_ns(kept);
  }
};

// The step in which the file system of the open folder `own`, a folder of ours, keeps modification
// times: read back from a time set on it (one nanosecond short of a whole 2 s, so that every step up
// to 2 s cuts it), its own times given back after. 1 where it cannot be told.
Time_Step time_step_of(int own);

// How a take-back goes.
struct Take_Back_Way {
  // Where given, the top only while it is this folder (the one the copy made).
  const file_access::Item_Status* made = nullptr;
  // Names that begin so are the copy's own writers' files (a writer cut short left them): they are the
  // copy's too. Empty: none.
  std::string writers_mark;
  // Only judged: nothing is removed.
  bool judge_only = false;
};

// Takes back the item `name` in the destination folder `dir`, which the copy made from the item
// `source_name` in the source folder `source_dir` where nothing was at that name before, as far as it
// is still what the copy made: each file or link while it is the copy of its counterpart in the
// source, each folder once what it holds is gone, by a removal that refuses content and only while
// it is the folder entered. Whatever else is there stays, with the folders that hold it, and is logged
// (judged only: it would stay); nothing is entered or removed through a mount point. However deep it
// goes, only a few folders of either side stay open. Whether nothing stays.
bool take_back(int dir, const std::string& name, int source_dir, const std::string& source_name,
               const std::string& path, const Time_Step& step, const Take_Back_Way& way = {});

// Takes back what writers of a copy cut short left in it under names of their own (`mark`, as
// Take_Back_Way::writers_mark): in the open folder `copy` (status `st`, at `path`) and in every folder
// below it on its mount, each file or link whose name begins so; nothing else is touched, nothing is
// entered through a mount point, and only a few folders stay open however deep it goes. How many it took.
std::size_t take_back_writers_files(int copy, const file_access::Item_Status& st, const std::string& mark,
                                    const std::string& path);

}  // namespace libquarn
