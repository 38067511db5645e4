/*
 * Recreates hard links inside a copied tree instead of copying one file's content several times.
 * The constructor turns the list of linked names into a lookup from name to file index. The
 * wrapped walk then consults that lookup for every entry, letting a file's first name through and
 * storing later ones. Once the copies of the first names are in place, make() links each stored
 * name to the copy that Kept_Modes noted for its file, and returns those that must be copied after
 * all.
 */
#include "libquarn/kept_links.h"

#include <cerrno>

#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"

namespace libquarn {

namespace fa = file_access;

namespace {
std::string folder_of(const std::string& rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string name_of(const std::string& rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}
}  // namespace

class Kept_Links::Walk : public IGenerator {
public:
  Walk(std::shared_ptr<IGenerator> g, Kept_Links& links) : g_(std::move(g)), links_(links) {}
  bool gen(Gen_Info& out) override {
    while (g_->gen(out))
      if (!links_.hold_back(out)) return true;
    return false;
  }

private:
  std::shared_ptr<IGenerator> g_;
  Kept_Links& links_;
};

// The names of one file must be adjacent in `linked`, since a new index starts whenever the
// identity differs from the last. Names a and b of one file and c of another give a and b index 0
// and c index 1.
Kept_Links::Kept_Links(fa::Unique_Fd source, fa::Unique_Fd destination, const fa::Tree_Survey::Linked& linked)
    : source_(std::move(source)), destination_(std::move(destination)) {
  for (const auto& [file, name] : linked) {
    if (files_.empty() || files_.back() != file) files_.push_back(file);
    names_.emplace(orvik::utf8_to_utf16(name), files_.size() - 1);
  }
  met_.assign(files_.size(), false);
}

std::shared_ptr<IGenerator> Kept_Links::walk(std::shared_ptr<IGenerator> g) {
  return std::make_shared<Walk>(std::move(g), *this);
}

// Being met is recorded per file, not per name, so whichever name the walk reaches first is the
// one copied.
bool Kept_Links::hold_back(const Gen_Info& info) {
  if ((info.type != Gen_Type::create_file && info.type != Gen_Type::update_file) ||
      info.entry.type != FT_REGULAR_FILE)
    return false;
  const auto it = names_.find(info.entry.name);
  if (it == names_.end()) return false;
  if (!met_[it->second]) {
    met_[it->second] = true;
    return false;
  }
  held_.push_back(Held{info.entry, it->second});
  return true;
}

std::vector<Directory_Entry> Kept_Links::make(const Kept_Modes& kept) {
  std::vector<Directory_Entry> copy;
  // After a refusal the short circuit sends the remaining names straight to copying. An entry is
  // moved out only once make_one, which reads it by reference, has failed or been passed over.
  for (auto& held : held_)
    if (refused_ || !make_one(kept, held)) copy.push_back(std::move(held.entry));
  held_.clear();
  return copy;
}

bool Kept_Links::make_one(const Kept_Modes& kept, const Held& held) {
  const std::string rel = orvik::utf16_to_utf8(held.entry.name);
  const fa::Tree_Survey::Identity& file = files_[held.file];
  // The name still leads to the file, and its first name was copied from that very file.
  fa::Item_Status now;
  const Kept_Modes::Copy* copy = kept.copy_of(file);
  if (!copy || !fa::stat_on_its_mount(source_.get(), rel, now) || now.kind != fa::Kind::regular ||
      fa::Tree_Survey::Identity{now.device, now.inode} != file) {
    LOGI << "Copying " << orvik::quoted(rel) << " again, it is no longer a name of the file copied before";
    return false;
  }
  // The copy, beneath the destination on its mount, while it is the file made.
  fa::Location first, at;
  first.parent.reset(fa::open_folder_on_its_mount(destination_.get(), folder_of(copy->path)));
  first.leaf = name_of(copy->path);
  // Each step runs only if the one before gave a valid descriptor, so errno below still tells of
  // the step that failed.
  fa::Unique_Fd made(first.parent.valid() ? fa::open_seen(first, copy->made, fa::Open_Mode::link_itself) : -1);
  at.parent.reset(made.valid() ? fa::open_folder_on_its_mount(destination_.get(), folder_of(rel)) : -1);
  at.leaf = name_of(rel);
  fa::Own_File own;
  if (at.parent.valid() && own.link(std::move(made), at) && own.place_where_free(at)) return true;
  const int err = errno;
  if (err == EPERM || err == EMLINK || err == EOPNOTSUPP || err == ENOSYS) {
    // EMLINK means only that this one file has reached its limit of names, so links to other files
    // are still tried.
    refused_ = err != EMLINK;
    if (!told_) {
      LOGW << "Copying " << orvik::quoted(rel) << " again where it was a further name of "
           << orvik::quoted(copy->path) << ": the file system refuses a hard link, err=" << orvik_os::error_text(err)
           << (refused_ ? "; so are all further names of this copy" : "");
      told_ = true;
    }
  } else {
    LOGI << "Copying " << orvik::quoted(rel) << " again where it was a further name of " << orvik::quoted(copy->path)
         << ", err=" << orvik_os::error_text(err);
  }
  return false;
}

}  // namespace libquarn
