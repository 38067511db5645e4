// Sources of entries for a sync session: tree walks in the protocol's order and replayed listings.
//
// Walk order: depth-first, pre-order; within each folder every non-folder first, then each folder
// followed at once by its whole subtree; each group sorted by name, element by element in UTF-16
// code units (case-sensitive). Symbolic links are yielded as links and never entered; FIFOs,
// sockets and devices are left out. Entry names are relative paths joined with '/'.
#pragma once

#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libquarn/context.h"
#include "libquarn/file_status.h"
#include "libquarn/literal_matcher.h"
#include "orvik/file_info.h"

namespace libquarn {

class IGenerator {
public:
  virtual ~IGenerator() = default;
  // The next entry; false when exhausted.
  virtual bool gen(Gen_Info& out) = 0;
};

using Directory_Entry_List = std::list<Directory_Entry>;
using Directory_Entry_List_var = std::shared_ptr<Directory_Entry_List>;

// Iterates one folder with the sync library's reader; a null handle is the end iterator.
class Directory_Iterator {
public:
  struct handle_t {
    orvik::File_Info info;
    Directory_Reader reader;
    bool end = false;
  };

  Directory_Iterator() = default;
  // An empty path gives the end iterator; an empty folder, or one that cannot be read, an iterator
  // that has ended.
  explicit Directory_Iterator(const std::u16string& folder);
  // The folder `name` inside the open folder dir_fd, never through a link at name; `folder` names
  // it in log records.
  // With `mount`, nothing on another mount than that status's is read (Directory_Reader).
  Directory_Iterator(int dir_fd, const std::string& name, const std::u16string& folder,
                     const file_access::Item_Status* mount = nullptr);

  const orvik::File_Info& operator*() const { return handle_->info; }
  const orvik::File_Info* operator->() const { return &handle_->info; }
  Directory_Iterator& operator++();
  bool operator==(const Directory_Iterator& other) const;
  // What the listing could not read so far: the folder itself (an empty name; not when it is
  // simply gone) and entries whose status could not be read.
  std::vector<Read_Failure> failures() const;
  // The folder being read, while the iterator lives (-1 when it could not be opened).
  int folder_fd() const noexcept { return handle_ ? handle_->reader.fd() : -1; }

private:
  void start(std::shared_ptr<handle_t> h);
  std::shared_ptr<handle_t> handle_;
};

// Sorts entries in walk order (stable): non-folders first, then folders; each group by name.
void sort_entries(Directory_Entry_List& list);
// Path comparison element by element ('/' separated), each element by UTF-16 code units.
bool path_less(const std::u16string& a, const std::u16string& b);

// The folder one level of a walk was listed from, kept open beside that level's pending entries: a
// subfolder is opened beneath its parent's descriptor, never by its path again.
struct Open_Folder {
  Directory_Iterator listing;     // the folder's own reader, left open
  file_access::Unique_Fd holder;  // or, for a walk's start item or a folder opened again, its descriptor
  int fd() const noexcept { return holder.valid() ? holder.get() : listing.folder_fd(); }
};

// The folders of a walk's way down, one for each level of pending entries. However deep the walk
// goes, only the first level and the last KEPT_OPEN stay open: a level closed meanwhile is opened again
// from the nearest open one above it, name by name, only while each name still leads to the very
// folder listed (file_access::open_folder_again). A folder's identity is read as it is closed, so a
// walk that never goes deeper than that costs nothing more. Where a level cannot be had again as the
// folder listed, for whatever reason (its name gone, as when a folder above was moved away, another
// folder at it, an error), the folder the walk was about to list below it is a read failure: unknown,
// never empty.
class Open_Folders {
public:
  static constexpr std::size_t KEPT_OPEN = 32;  // deeper than ordinary trees go

  // The first level, listed from `folder`.
  void begin(Open_Folder folder);
  // A level below the last, the folder `name` in it, listed from `folder`.
  void push(const std::string& name, Open_Folder folder);
  // The last level goes (never the first).
  void pop() noexcept;
  // The last level's folder; -1 with errno set where it cannot be had again.
  int last();

private:
  struct Level {
    std::string name;
    Open_Folder folder;
    file_access::Item_Status st;  // read as it is closed
  };
  void close(Level& level);
  // Closes the levels above the last KEPT_OPEN, the first aside.
  void keep_bounded();

  std::vector<Level> levels_;
};

// Walks a local tree (or yields a single file).
class Generator : public IGenerator {
public:
  // Recursive walk of root, beginning with the item root/start (yielded first).
  Generator(std::u16string root, std::u16string start);
  // Walk of the whole root (its children; the root itself is not yielded).
  Generator(std::u16string root, bool recursive);
  // Recursive walk of a folder already open (a descriptor of its own), named root in entries' full
  // paths and log records and never opened by that name: its whole tree, or with `start` (a name in
  // that folder) the item found there under that name, yielded first as what it is then (a link as a
  // link), and the tree below it when it is a folder. On its mount, the walk enters no mount point and
  // yields none, whenever it became one: each is a failure (EXDEV), judged on the descriptor it is
  // met by.
  Generator(std::u16string root, file_access::Unique_Fd folder, std::u16string start = {}, bool on_its_mount = false);

  bool gen(Gen_Info& out) override;
  // What the walk so far could not read, named as entries are (empty: the root itself): folders
  // that could not be listed and items whose status could not be read. What lies at or below one
  // of them is unknown, not gone.
  const std::vector<Read_Failure>& failures() const { return failures_; }

protected:
  bool gen_i(Gen_Info& out);

private:
  // The walk's first level into list and folder, from the folder held open or from the root's path;
  // false (the failure noted) when its start cannot be read.
  bool begin_held(Directory_Entry_List_var& list, Open_Folder& folder);
  bool begin_named(Directory_Entry_List_var& list, Open_Folder& folder);

  std::u16string root_;
  std::u16string start_;
  bool recursive_ = true;
  std::u16string current_dir_;
  std::u16string relative_dir_;
  std::deque<Directory_Entry_List_var> stack_;
  std::vector<Read_Failure> failures_;
  Open_Folders folders_;
  file_access::Unique_Fd root_folder_;
  std::optional<file_access::Item_Status> mount_;  // the mount the walk keeps to
};

// A walk for a peer's listing: it leaves out every path the matcher matches and every item this
// process is making (temporary_name.h), and never lists below one.
class Filter_Generator : public IGenerator {
public:
  Filter_Generator(std::u16string root, bool recursive, std::shared_ptr<Literal_Matcher> matcher);
  // The walk of a folder already open (a descriptor of its own); root names it in log records.
  Filter_Generator(std::u16string root, file_access::Unique_Fd folder, bool recursive,
                   std::shared_ptr<Literal_Matcher> matcher);

  bool gen(Gen_Info& out) override;
  // What the walk so far could not read, as Generator::failures tells it.
  const std::vector<Read_Failure>& failures() const { return failures_; }

protected:
  bool gen_i(Gen_Info& out);

private:
  std::u16string root_;
  bool recursive_ = true;
  std::shared_ptr<Literal_Matcher> matcher_;
  file_access::Unique_Fd root_folder_;
  std::u16string current_dir_;
  std::u16string relative_dir_;
  std::deque<Directory_Entry_List_var> stack_;
  std::vector<Read_Failure> failures_;
  Open_Folders folders_;
};

// Test-only: called each time a walk is about to open again a level of its way down that it closed
// (Open_Folders::last), before it does (none: nothing).
void set_reopen_hook_for_testing(std::function<void()> hook);

// Replays entries that the peer sent.
class Store_Generator : public IGenerator {
public:
  Store_Generator(std::shared_ptr<Context> context, std::u16string local_root);

  void add(const std::vector<Directory_Entry>& entries);
  bool gen(Gen_Info& out) override;

protected:
  bool gen_i(Gen_Info& out);

private:
  std::shared_ptr<Context> context_;
  std::u16string local_root_;
  std::list<Directory_Entry> entries_;
};

}  // namespace libquarn
