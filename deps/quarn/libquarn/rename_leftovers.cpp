#include "libquarn/rename_leftovers.h"

#include <cerrno>
#include <vector>

#include "libquarn/file_access.h"
#include "libquarn/file_handler.h"
#include "libquarn/temporary_name.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"

namespace libquarn {

namespace {
namespace fa = file_access;

// Whether `name` is one a rename gives a folder of `kind`: the prefix, the kind, a number.
bool of_kind(std::string_view name, std::string_view kind) {
  if (!is_temporary_name(name)) return false;
  name.remove_prefix(TEMPORARY_NAME_PREFIX.size());
  if (name.substr(0, kind.size()) != kind || name.size() == kind.size()) return false;
  for (const char c : name.substr(kind.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

// Removes the copy's folder `name` in `folder`, held as `held` (status `st`): what is in it first,
// then the folder itself while the name still leads to it. What stays is logged.
void take_up_copy(int folder, const std::string& name, int held, const fa::Item_Status& st, const std::string& at) {
  std::vector<std::string> names;
  if (!fa::list_names(held, names)) {
    LOGW << "Left " << orvik::quoted(at) << ", a copy's folder, as it is, it cannot be listed, err="
         << orvik_os::error_text(errno);
    return;
  }
  std::vector<std::pair<std::string, fa::Item_Status>> items;
  int copies = 0;
  for (const auto& n : names) {
    fa::Item_Status it;
    if (!fa::stat_at(held, n, it)) {
      if (errno == ENOENT) continue;
      LOGW << "Left " << orvik::quoted(at) << ", a copy's folder, as it is, " << orvik::quoted(n)
           << " in it cannot be looked at, err=" << orvik_os::error_text(errno);
      return;
    }
    if ((it.kind != fa::Kind::regular && it.kind != fa::Kind::symlink) || fa::on_another_mount(it, st) ||
        (!is_temporary_name(n) && ++copies > 1)) {
      LOGW << "Left " << orvik::quoted(at) << ", a copy's folder, as it is, it holds what no copy makes";
      return;
    }
    items.emplace_back(n, it);
  }
  for (const auto& [n, it] : items) {
    fa::Item_Status now;
    if (fa::stat_at(held, n, now) && fa::same_item(now, it) && !fa::remove_at(held, n, false) && errno != ENOENT) {
      LOGW << "Left " << orvik::quoted(at) << ", a copy's folder, " << orvik::quoted(n) << " in it cannot be removed, err="
           << orvik_os::error_text(errno);
      return;
    }
  }
  fa::Item_Status now;
  if (fa::stat_at(folder, name, now) && fa::same_item(now, st) && fa::remove_at(folder, name, true)) {
    LOGW << "Removed " << orvik::quoted(at) << ", the folder of a copy that a rename cut short left (its source stayed)";
    return;
  }
  LOGW << "Left " << orvik::quoted(at) << ", a copy's folder, err=" << orvik_os::error_text(errno);
}

// Gives back what the source set aside as `name` in `folder`, held as `held` (status `st`), holds:
// each item under its own name in `folder`, or its conflict name beside it where that is taken; the
// folder goes once empty. What stays is logged.
void give_back_set_aside(int folder, const std::string& name, int held, const fa::Item_Status& st,
                         const std::string& path, const std::string& at) {
  std::vector<std::string> names;
  if (!fa::list_names(held, names)) {
    LOGW << "Left " << orvik::quoted(at) << ", a source set aside, as it is, it cannot be listed, err="
         << orvik_os::error_text(errno);
    return;
  }
  bool kept = false;
  for (const auto& n : names) {
    if (is_temporary_name(n)) {
      kept = true;  // a writer's own item: its writer's to take
      continue;
    }
    fa::Item_Status it;
    if (!fa::stat_at(held, n, it)) {
      if (errno != ENOENT) kept = true;
      continue;
    }
    if (fa::on_another_mount(it, st)) {
      kept = true;  // a mount point stays where it is
      continue;
    }
    const std::string own = path + "/" + n;
    if (fa::rename_seen(held, n, it, folder, n)) {
      LOGW << "Put " << orvik::quoted(own) << " back under its own name, out of " << orvik::quoted(at)
           << ", a source set aside that a rename cut short left";
      continue;
    }
    int err = errno;
    if (err == EEXIST || err == ENOTEMPTY) {
      std::u16string new_name;
      std::error_code ec;
      fa::Location item, in;
      item.parent.reset(fa::duplicate_fd(held));
      item.leaf = n;
      in.parent.reset(fa::duplicate_fd(folder));
      in.leaf = n;
      if (move_aside(item, in, orvik::utf8_to_utf16(own), new_name, ec, &it)) {
        LOGW << "Conflict, rename " << orvik::quoted(at + "/" + n) << " to "
             << orvik::quoted(orvik::utf16_to_utf8(new_name));
        continue;
      }
      err = ec.value();
    }
    LOGE << "Failed to put " << orvik::quoted(at + "/" + n) << " back, err=" << orvik_os::error_text(err);
    kept = true;
  }
  fa::Item_Status now;
  if (kept || !fa::stat_at(folder, name, now) || !fa::same_item(now, st) || !fa::remove_at(folder, name, true)) {
    LOGW << "Left " << orvik::quoted(at) << ", a source set aside that a rename cut short left, with what stays in it";
  }
}

}  // namespace

void take_up_leftovers(int folder, const std::string& path) {
  orvik_os::Last_Error_Guard guard;
  std::vector<std::string> names;
  fa::Item_Status holder;
  if (!fa::stat_fd(folder, holder) || !fa::list_names(folder, names)) return;
  for (const auto& name : names) {
    const bool copy = of_kind(name, COPY_KIND);
    if (!copy && !of_kind(name, SET_ASIDE_KIND)) continue;
    // Held and locked, then judged: a folder of ours on this mount, that no rename that lives holds
    // (where the file system keeps no locks, that cannot be told: it stays), still at its name.
    fa::Unique_Fd held(fa::open_folder_at(folder, name, true));
    fa::Item_Status st, now;
    if (!held.valid() || !fa::stat_fd(held.get(), st) || fa::on_another_mount(st, holder) ||
        !fa::lock_folder(held.get()) || !fa::stat_at(folder, name, now) || !fa::same_item(now, st))
      continue;
    const std::string at = path + "/" + name;
    if (copy)
      take_up_copy(folder, name, held.get(), st, at);
    else
      give_back_set_aside(folder, name, held.get(), st, path, at);
  }
}

}  // namespace libquarn
