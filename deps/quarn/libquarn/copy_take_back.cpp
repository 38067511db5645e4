#include "libquarn/copy_take_back.h"

#include <cerrno>
#include <vector>

#include "libquarn/failures_by_reason.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"

namespace libquarn {

namespace {
namespace fa = file_access;

// The item `name` in the destination folder `dir` (status `holder`), as the take-back of a copy finds
// it: `st` its status; `why` tells why it stays where it is not what the copy made of the item
// `source_name` in the source folder `source_dir` (status `source_holder`). A file is the copy's while
// it is a file of the same size and modification time (the copy gives it the source's, which its file
// system keeps in its own `step`), a link while it leads where the source's does; a folder is judged
// by what it holds. Nothing on another mount than its folder is the copy's, on either side, and
// nothing is looked at through one: a mount point is told as such, never entered (it may be a file
// system that does not answer).
enum class Made { gone, copy, folder, other };
Made judge_made(int dir, const std::string& name, const fa::Item_Status& holder, int source_dir,
                const std::string& source_name, const fa::Item_Status& source_holder, const Time_Step& step,
                fa::Item_Status& st, std::string& why) {
  fa::Item_Status source;
  if (!fa::stat_here(dir, name, st)) {
    if (errno == ENOENT) return Made::gone;
    why = errno == EXDEV ? std::string("it is a mount point")
                         : "it cannot be looked at, err=" + orvik_os::error_text(errno);
    return Made::other;
  }
  if (fa::on_another_mount(st, holder)) {
    why = "it is a mount point";
    return Made::other;
  }
  if (!fa::stat_here(source_dir, source_name, source) || source.kind != st.kind ||
      fa::on_another_mount(source, source_holder)) {
    why = "the source holds nothing of its kind there";
    return Made::other;
  }
  std::string link, source_link;
  switch (st.kind) {
    case fa::Kind::directory: return Made::folder;
    case fa::Kind::regular:
      if (st.size == source.size && step.keeps_as(source.mtime, st.mtime)) return Made::copy;
      break;
    case fa::Kind::symlink:
      if (fa::read_link_at(dir, name, link) && fa::read_link_at(source_dir, source_name, source_link) &&
          link == source_link)
        return Made::copy;
      break;
    default: break;
  }
  why = "it is not what the copy made (changed since, or put there by someone else)";
  return Made::other;
}

// One folder of a take-back, its names read whole as it is entered.
struct Take_Back_Level {
  std::vector<std::string> names;
  std::size_t next = 0;
  std::string path;
  fa::Item_Status st;
  bool kept = false;  // something in it stays, and so does the folder
};

// Whether the item `name` in the folder `dir` (status `holder`) is a file or a link a writer of the
// copy left under a name of its own (`mark`, where one is given); `st` gets its status.
bool is_writers(int dir, const std::string& name, const fa::Item_Status& holder, const std::string& mark,
                fa::Item_Status& st) {
  return !mark.empty() && name.size() > mark.size() && name.compare(0, mark.size(), mark) == 0 &&
         fa::stat_here(dir, name, st) && (st.kind == fa::Kind::regular || st.kind == fa::Kind::symlink) &&
         !fa::on_another_mount(st, holder);
}

}  // namespace

Time_Step time_step_of(int own) {
  constexpr File_Time probe{1000000001, 999999999};
  fa::Item_Status before, after;
  Time_Step step;
  if (!fa::stat_fd(own, before) || !fa::set_times_fd(own, probe, probe) || !fa::stat_fd(own, after)) return step;
  fa::set_times_fd(own, before.atime, before.mtime);
  const __int128 cut = Time_Step::in_ns(probe) - Time_Step::in_ns(after.mtime);
  if (cut >= 0 && cut < 2000000000) step.ns = static_cast<std::int64_t>(cut) + 1;
  return step;
}

bool take_back(int dir, const std::string& name, int source_dir, const std::string& source_name,
               const std::string& path, const Time_Step& step, const Take_Back_Way& way) {
  orvik_os::Last_Error_Guard guard;
  fa::Item_Status holder, source_holder;
  fa::Unique_Fd top(fa::duplicate_fd(dir)), source_top(fa::duplicate_fd(source_dir));
  if (!top.valid() || !source_top.valid() || !fa::stat_fd(dir, holder) || !fa::stat_fd(source_dir, source_holder)) {
    LOGW << "Left the copy at " << orvik::quoted(path) << ", err=" << orvik_os::error_text(errno);
    return false;
  }
  fa::Folder_Chain folders(std::move(top), holder), sources(std::move(source_top), source_holder);
  std::vector<Take_Back_Level> levels(1);
  levels.back().names.push_back(name);
  levels.back().path = path.size() > name.size() ? path.substr(0, path.size() - name.size() - 1) : std::string();
  levels.back().st = holder;
  // What stays is told once a reason, as the take-back ends, however it ends.
  struct Tell {
    const Take_Back_Way& way;
    const std::string& path;
    Failures_By_Reason kept;
    ~Tell() {
      for (const auto& r : kept.reasons()) {
        if (r.count == 1 && way.judge_only)
          LOGI << "Would leave " << orvik::quoted(r.first) << " where the copy is taken back, " << r.why;
        else if (r.count == 1)
          LOGW << "Left " << orvik::quoted(r.first) << " where the copy was taken back, " << r.why;
        else if (way.judge_only)
          LOGI << "Would leave " << r.count << " items where the copy " << orvik::quoted(path) << " is taken back, "
               << r.why << " (the first " << orvik::quoted(r.first) << ")";
        else
          LOGW << "Left " << r.count << " items where the copy " << orvik::quoted(path) << " was taken back, " << r.why
               << " (the first " << orvik::quoted(r.first) << ")";
      }
    }
  } tell{way, path, {}};
  const auto keep = [&](const std::string& at, const std::string& why) {
    tell.kept.add(why, at);
    levels.back().kept = true;
  };
  bool kept_at_top = false;
  while (!levels.empty()) {
    const int folder = folders.last(), source_folder = sources.last();
    if (folder < 0 || source_folder < 0) {
      LOGW << "Left " << orvik::quoted(levels.back().path) << " where the copy was taken back, it cannot be opened"
           << " again as the folder it was, err=" << orvik_os::error_text(errno);
      return false;  // what is below it is unknown: it all stays
    }
    Take_Back_Level& level = levels.back();
    if (level.next == level.names.size()) {
      // Its items are taken back: the folder itself goes from the one above while it is the one entered
      // and holds nothing (what came meanwhile keeps it).
      const bool kept = level.kept;
      const fa::Item_Status st = level.st;
      const std::string at = level.path;
      levels.pop_back();
      if (levels.empty()) {
        kept_at_top = kept;
        break;
      }
      folders.pop();
      sources.pop();
      if (kept) {
        levels.back().kept = true;
        continue;
      }
      if (way.judge_only) continue;
      const int above = folders.last();
      const std::string& child = levels.back().names[levels.back().next - 1];
      fa::Item_Status now;
      if (above >= 0 && fa::stat_here(above, child, now) && !(fa::same_item(now, st) && now.kind == st.kind))
        keep(at, "it is no longer the folder entered");
      else if (above < 0 || (!fa::remove_at(above, child, true) && errno != ENOENT))
        keep(at, errno == ENOTEMPTY || errno == EEXIST ? std::string("it holds what the copy did not make")
                                                       : "err=" + orvik_os::error_text(errno));
      continue;
    }
    const bool at_top = levels.size() == 1;
    const std::string& n = level.names[level.next++];
    const std::string& counterpart = at_top ? source_name : n;
    const std::string at = level.path + "/" + n;
    fa::Item_Status st;
    std::string why;
    Made what = !at_top && is_writers(folder, n, level.st, way.writers_mark, st)
                    ? Made::copy
                    : judge_made(folder, n, level.st, source_folder, counterpart, sources.status(), step, st, why);
    if (at_top && way.made && what != Made::gone && (!fa::same_item(st, *way.made) || st.kind != way.made->kind)) {
      what = Made::other;
      why = "it is not the folder the copy made";
    }
    if (what == Made::gone) continue;
    if (what == Made::other) {
      keep(at, why);
      continue;
    }
    if (what == Made::copy) {
      if (!way.judge_only && !fa::remove_at(folder, n, false) && errno != ENOENT)
        keep(at, "err=" + orvik_os::error_text(errno));
      continue;
    }
    // A folder: entered on both sides, each judged on the descriptor it is entered by.
    fa::Unique_Fd entered(fa::open_folder_here(folder, n, false));
    fa::Unique_Fd source_entered(fa::open_folder_here(source_folder, counterpart, false));
    fa::Item_Status in, source_in;
    Take_Back_Level next;
    if (!entered.valid() || !source_entered.valid() || !fa::stat_fd(entered.get(), in) ||
        !fa::stat_fd(source_entered.get(), source_in) || !fa::list_names(entered.get(), next.names)) {
      keep(at, "it cannot be entered, err=" + orvik_os::error_text(errno));
      continue;
    }
    if (!fa::same_item(in, st) || fa::on_another_mount(in, level.st) ||
        fa::on_another_mount(source_in, sources.status())) {
      keep(at, "it is no longer the folder looked at, or a mount point");
      continue;
    }
    next.path = at;
    next.st = in;
    folders.push(n, std::move(entered), in);
    sources.push(counterpart, std::move(source_entered), source_in);
    levels.push_back(std::move(next));
  }
  return !kept_at_top;
}

std::size_t take_back_writers_files(int copy, const fa::Item_Status& st, const std::string& mark,
                                    const std::string& path) {
  orvik_os::Last_Error_Guard guard;
  std::vector<Take_Back_Level> levels(1);
  levels.back().path = path;
  levels.back().st = st;
  fa::Unique_Fd top(fa::duplicate_fd(copy));
  if (mark.empty() || !top.valid() || !fa::list_names(top.get(), levels.back().names)) return 0;
  fa::Folder_Chain folders(std::move(top), st);
  std::size_t taken = 0;
  while (!levels.empty()) {
    const int folder = folders.last();
    if (folder < 0) break;  // what is below it is unknown: it all stays
    if (levels.back().next == levels.back().names.size()) {
      levels.pop_back();
      if (!levels.empty()) folders.pop();
      continue;
    }
    Take_Back_Level& level = levels.back();
    const std::string& n = level.names[level.next++];
    const std::string at = level.path + "/" + n;
    fa::Item_Status it, in;
    if (is_writers(folder, n, level.st, mark, it)) {
      if (fa::remove_at(folder, n, false)) {
        LOGW << "Removed " << orvik::quoted(at) << ", a file its writer left in a copy that a rename cut short";
        ++taken;
      }
      continue;
    }
    if (!fa::stat_here(folder, n, it) || it.kind != fa::Kind::directory || fa::on_another_mount(it, level.st)) continue;
    Take_Back_Level next;
    fa::Unique_Fd entered(fa::open_folder_here(folder, n, true));
    if (!entered.valid() || !fa::stat_fd(entered.get(), in) || !fa::same_item(in, it) ||
        fa::on_another_mount(in, level.st) || !fa::list_names(entered.get(), next.names))
      continue;
    next.path = at;
    next.st = in;
    folders.push(n, std::move(entered), in);
    levels.push_back(std::move(next));
  }
  return taken;
}

}  // namespace libquarn
