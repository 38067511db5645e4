// What a copy that stands in for a rename keeps of its source: permission bits and owner, and which
// copy a file with more than one name has.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "libquarn/file_access.h"

namespace libquarn {

// A local sync between trees held open stands in for a rename: each item its receiving side makes
// takes the permission bits of the source item it copies, and that item's owner and group as far as
// this process may give them, as the rename would have kept them (an ordinary sync gives a new item
// the bits any new item gets). Nothing is wider meanwhile than it will be: a file or a link takes them
// before it takes its name; a folder is made with its source's bits and its owner's own (so that it
// can be filled, whatever its own say) and takes its source's once the copy is whole.
// Made on the copying thread, used by the receiving side on its own, and finished once that is done
// (or, between two sends of one copy, once the receiving side has answered a ping).
class Kept_Modes {
public:
  // `source`: a descriptor of the folder the copy reads beneath.
  explicit Kept_Modes(file_access::Unique_Fd source);

  // The status of the source item `path` (named as the sender names it, `separator` between its
  // names), found beneath the source folder on its mount and never through a link, while it is still
  // the item copied: of `copied`'s kind and, for a file, of its size and modification time (ESTALE
  // otherwise). False with errno set where it cannot be.
  bool source_of(const std::string& path, char separator, const file_access::Item_Status& copied,
                 file_access::Item_Status& out) const;
  // Gives the open item fd, made for the source item `path` (as source_of finds it), that item's
  // owner and bits; false with errno set where they cannot be had or given. Where that item is a file
  // with more than one name, fd is noted as its copy (copy_of).
  bool give(int fd, const std::string& path, char separator, const file_access::Item_Status& copied);

  // The file made for a source file with more than one name: its path (names joined by '/') and its
  // status as it was made, before it took its name.
  struct Copy {
    std::string path;
    file_access::Item_Status made;
  };
  // The first copy made of the source file `source` (its device and inode); none: nullptr.
  const Copy* copy_of(const file_access::Tree_Survey::Identity& source) const;

  // The bits a folder that copies `source` is made with.
  static std::uint32_t making_mode(const file_access::Item_Status& source);
  // The folder `path` (as the sender names it), made as `made` for the source folder `source`: its
  // owner and bits wait until the copy is whole.
  void folder_made(const std::string& path, char separator, const file_access::Item_Status& made,
                   const file_access::Item_Status& source);
  // Gives every folder made its source's owner and bits, the deepest first, each found beneath the
  // open folder `destination` on its mount while it is still the folder made; false where one cannot
  // be (logged).
  bool give_folders(int destination) const;

private:
  struct Folder {
    std::string path;  // '/' between its names
    file_access::Item_Status made;
    file_access::Item_Status source;
  };
  file_access::Unique_Fd source_;
  std::vector<Folder> folders_;
  std::map<file_access::Tree_Survey::Identity, Copy> copies_;
};

}  // namespace libquarn
