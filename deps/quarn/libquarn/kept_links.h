// What a copy that stands in for a rename keeps of its source: the names of one file stay one file.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libquarn/context.h"
#include "libquarn/file_access.h"
#include "libquarn/generator.h"
#include "libquarn/kept_modes.h"

namespace libquarn {

// A copy that stands in for a rename keeps the hard links inside the tree it copies, as the rename
// would: of the names a file has in the tree, the first that the copy's walk meets is copied, and each
// further one is held back, to be made, once the receiving side has put that copy in place, as another
// name of it: a hard link made beside, which takes its name only where nothing is there. A name that
// cannot be made so (its source is not that file any more, the copy is not there as it was made, its
// name is taken, the file system makes no hard links) is copied as any other file. Made and used on
// the copying thread.
class Kept_Links {
public:

  // `linked`: the names of files with more than one name in the tree (Tree_Survey::linked), relative
  // to the folder the copy reads beneath, open as `source`; the copy writes beneath `destination`.
  Kept_Links(file_access::Unique_Fd source, file_access::Unique_Fd destination, const file_access::Tree_Survey::Linked& linked);

  // The copy's walk `g`, each further name of a file held back.
  std::shared_ptr<IGenerator> walk(std::shared_ptr<IGenerator> g);
  // Whether the walk held a name back.
  bool held_back() const noexcept { return !held_.empty(); }
  // Makes each name held back as a further name of what the copy made of its file (`kept` tells);
  // the entries it could not make so, to be copied, in the order the walk met them.
  std::vector<Directory_Entry> make(const Kept_Modes& kept);

private:
  struct Held {
    Directory_Entry entry;
    std::size_t file;
  };
  class Walk;
  // True where the walk's entry is a further name of a file whose first has been met.
  bool hold_back(const Gen_Info& info);
  bool make_one(const Kept_Modes& kept, const Held& held);

  file_access::Unique_Fd source_, destination_;
  std::vector<file_access::Tree_Survey::Identity> files_;
  std::vector<bool> met_;  // by file: its first name has been met
  std::unordered_map<std::u16string, std::size_t> names_;
  std::vector<Held> held_;
  bool refused_ = false;  // the destination's file system makes no hard links
  bool told_ = false;     // a refusal has been logged
};

}  // namespace libquarn
