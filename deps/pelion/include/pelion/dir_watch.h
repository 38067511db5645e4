// The directory-change notifications the monitor reads, over inotify: per root folder, records of
// added, removed, modified, renamed-old and renamed-new names relative to the root, across the
// folder's whole subtree when asked.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pelion/win_handle.h"

namespace pelion {

struct Change_Record {
  std::uint32_t action;  // Change_Action
  std::string name;      // relative to the root, '/'-separated, as the file system spells it
};

class Dir_Watch {
public:
  enum class Read { completed, pending, failed };

  // Opens the root folder. Null, with `error` set, when it cannot be opened as a folder.
  static std::unique_ptr<Dir_Watch> open(const std::string& root, int& error);
  ~Dir_Watch();
  Dir_Watch(const Dir_Watch&) = delete;
  Dir_Watch& operator=(const Dir_Watch&) = delete;

  // The root folder's handle.
  Native_Handle handle() const;

  // Starts watching: the root, and with `subtree` every folder below it (new folders are watched as
  // they appear and their contents reported as added). Changes are drained from the kernel on a
  // thread of their own; records beyond `capacity_bytes` (counted as the Windows change records
  // would be) are dropped and reported as an overflow. Kernel queue overflow is reported the same way.
  // Once `cancel` (when given) is set, the folders below are no longer set up: false, ECANCELED.
  bool arm(bool subtree, std::size_t capacity_bytes, int& error, const std::atomic<bool>* cancel = nullptr);

  // Takes, without waiting, what was gathered since the last call: `completed` with the records
  // (and `overflow` when some were lost), `pending` when nothing happened, `failed` when the
  // notifications broke down (`error` says why).
  Read take(std::vector<Change_Record>& records, bool& overflow, std::uint32_t& bytes, int& error);

  // False, with `error` set, once the root was deleted, moved away or unmounted.
  bool probe(int& error);

  // Waits until every change the kernel reported so far has been gathered (a move-from whose other
  // half is not among them counts as a move out), so that the next `take` holds it. Used before the
  // watch is given up: what happened before the root went, or before a stop, is not lost with it.
  void catch_up();

  // The size a change record of `name` takes in a Windows change buffer.
  static std::size_t record_bytes(const std::string& name);

private:
  struct Impl;
  explicit Dir_Watch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelion
