#include "libquarn/generator.h"

#include <algorithm>
#include <cerrno>

#include "libquarn/temporary_name.h"
#include "libquarn/test_hook.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"

namespace libquarn {
namespace {

Test_Hook<> reopening;

std::u16string join(const std::u16string& a, const std::u16string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  if (a.back() == u'/') return a + b;
  return a + u'/' + b;
}

void strip_trailing_separators(std::u16string& p) {
  while (p.size() > 1 && p.back() == u'/') p.pop_back();
}

std::u16string file_name(const std::u16string& p) {
  auto slash = p.rfind(u'/');
  return slash == std::u16string::npos ? p : p.substr(slash + 1);
}

std::u16string parent_path(const std::u16string& p) {
  auto slash = p.rfind(u'/');
  if (slash == std::u16string::npos) return u".";
  if (slash == 0) return u"/";
  return p.substr(0, slash);
}

void drop_last_element(std::u16string& rel) {
  auto slash = rel.rfind(u'/');
  rel = slash == std::u16string::npos ? std::u16string() : rel.substr(0, slash);
}

bool is_walkable_type(std::int32_t t) {
  return t == FT_REGULAR_FILE || t == FT_DIRECTORY || t == FT_SYMLINK || t == FT_REPARSE_FILE;
}

// Lists the folder that `folder` reads into a sorted list, each entry named prefix/child, leaving
// out what the matcher (when given) matches, and with `leave_ours` every item this process is making
// (temporary_name.h);
// the folder stays open there for the walk below it. What could not be read goes to `failures`
// (when given).
Directory_Entry_List_var list_children(Open_Folder& folder, const std::u16string& prefix,
                                       const Literal_Matcher* matcher, std::vector<Read_Failure>* failures = nullptr,
                                       bool leave_ours = false) {
  auto list = std::make_shared<Directory_Entry_List>();
  for (Directory_Iterator it = folder.listing, end; !(it == end); ++it) {
    if (leave_ours && is_own_live_name(std::u16string_view(it->name))) continue;
    Directory_Entry e;
    to_directory_entry(*it, e);
    e.name = join(prefix, it->name);
    if (matcher && matcher->match(e.name)) continue;
    list->push_back(std::move(e));
  }
  if (failures)
    for (auto& f : folder.listing.failures()) failures->push_back({join(prefix, f.name), f.error});
  sort_entries(*list);
  return list;
}

// The steps every tree walk shares after its first listing: take the next entry, and list a
// folder below it when the walk is recursive, opened beneath the folder the entry was listed in.
bool next_entry(std::deque<Directory_Entry_List_var>& stack, Open_Folders& folders, std::u16string& relative_dir,
                std::u16string& current_dir, const std::u16string& root, bool recursive,
                const Literal_Matcher* matcher, Gen_Info& out, bool& logic_error, std::vector<Read_Failure>& failures,
                const file_access::Item_Status* mount = nullptr, bool leave_ours = false) {
  logic_error = false;
  while (!stack.empty()) {
    if (!stack.back()) {
      logic_error = true;
      return false;
    }
    if (!stack.back()->empty()) break;
    stack.pop_back();
    folders.pop();
    drop_last_element(relative_dir);
  }
  if (stack.empty()) return false;
  auto& top = *stack.back();
  out.entry = std::move(top.front());
  top.pop_front();
  if (recursive && out.entry.type == FT_DIRECTORY) {
    current_dir = join(root, out.entry.name);
    relative_dir = out.entry.name;
    const std::string name = orvik::utf16_to_utf8(file_name(out.entry.name));
    Open_Folder folder;
    const int parent = folders.last();
    if (parent >= 0) {
      folder.listing = Directory_Iterator(parent, name, current_dir, mount);
    } else {
      // The folder above cannot be had again as the one listed, whatever the reason (gone from its
      // name, another folder there, an error): what this folder holds is not read, and is unknown.
      const int err = errno;
      LOGW << "Failed to FindFirstFileW, path=" << orvik::quoted(orvik::utf16_to_utf8(current_dir))
           << ", error=" << orvik_os::error_text(err);
      failures.push_back({relative_dir, err});
    }
    stack.push_back(list_children(folder, relative_dir, matcher, &failures, leave_ours));
    folders.push(name, std::move(folder));
  }
  return true;
}

}  // namespace

void set_reopen_hook_for_testing(std::function<void()> hook) { reopening.set(std::move(hook)); }

void Open_Folders::begin(Open_Folder folder) {
  levels_.clear();
  levels_.push_back(Level{{}, std::move(folder), {}});
}

void Open_Folders::push(const std::string& name, Open_Folder folder) {
  levels_.push_back(Level{name, std::move(folder), {}});
  keep_bounded();
}

void Open_Folders::pop() noexcept {
  if (levels_.size() > 1) levels_.pop_back();
}

void Open_Folders::close(Level& level) {
  // Where its identity cannot be read, it is never opened again (ESTALE).
  if (level.folder.fd() >= 0 && !file_access::stat_fd(level.folder.fd(), level.st)) level.st = {};
  level.folder = Open_Folder{};
}

void Open_Folders::keep_bounded() {
  if (levels_.size() <= KEPT_OPEN + 1) return;
  for (std::size_t i = levels_.size() - 1 - KEPT_OPEN; i > 0 && levels_[i].folder.fd() >= 0; --i) close(levels_[i]);
}

int Open_Folders::last() {
  if (levels_.empty()) {
    errno = EBADF;
    return -1;
  }
  std::size_t open = levels_.size() - 1;
  while (levels_[open].folder.fd() < 0) {
    if (open == 0) {  // the first level has no folder: a walk of a single item
      errno = EBADF;
      return -1;
    }
    --open;
  }
  if (open + 1 < levels_.size()) reopening();
  // Those above the last KEPT_OPEN are closed again as soon as the level below them is open.
  const std::size_t kept = levels_.size() > KEPT_OPEN + 1 ? levels_.size() - KEPT_OPEN : 1;
  for (std::size_t i = open + 1; i < levels_.size(); ++i) {
    levels_[i].folder.holder.reset(
        file_access::open_folder_again(levels_[i - 1].folder.fd(), levels_[i].name, levels_[i].st));
    if (levels_[i].folder.holder.get() < 0) return -1;
    if (i - 1 > 0 && i - 1 < kept) close(levels_[i - 1]);
  }
  keep_bounded();
  return levels_.back().folder.fd();
}

bool path_less(const std::u16string& a, const std::u16string& b) {
  auto elements = [](const std::u16string& p) {
    std::vector<std::u16string_view> out;
    std::size_t i = 0;
    while (i < p.size()) {
      std::size_t j = p.find(u'/', i);
      if (j == std::u16string::npos) j = p.size();
      if (j > i) out.push_back(std::u16string_view(p).substr(i, j - i));
      i = j + 1;
    }
    return out;
  };
  auto ea = elements(a), eb = elements(b);
  return std::lexicographical_compare(ea.begin(), ea.end(), eb.begin(), eb.end());
}

void sort_entries(Directory_Entry_List& list) {
  list.sort([](const Directory_Entry& a, const Directory_Entry& b) {
    bool ad = a.type == FT_DIRECTORY, bd = b.type == FT_DIRECTORY;
    if (ad != bd) return bd;
    return path_less(a.name, b.name);
  });
}

Directory_Iterator::Directory_Iterator(const std::u16string& folder) {
  if (folder.empty()) return;
  auto h = std::make_shared<handle_t>();
  h->reader.open(folder);
  start(std::move(h));
}

Directory_Iterator::Directory_Iterator(int dir_fd, const std::string& name, const std::u16string& folder,
                                       const file_access::Item_Status* mount) {
  auto h = std::make_shared<handle_t>();
  h->reader.open(dir_fd, name, folder, mount);
  start(std::move(h));
}

// A folder that cannot be read ends at once, its handle kept for what it could not read.
void Directory_Iterator::start(std::shared_ptr<handle_t> h) {
  h->end = !h->reader.read(h->info);
  handle_ = std::move(h);
}

std::vector<Read_Failure> Directory_Iterator::failures() const {
  std::vector<Read_Failure> out;
  if (!handle_) return out;
  const int err = handle_->reader.error().value();
  if (err != 0 && !is_not_found_error(err)) out.push_back({u"", err});
  const auto& entries = handle_->reader.unreadable();
  out.insert(out.end(), entries.begin(), entries.end());
  return out;
}

Directory_Iterator& Directory_Iterator::operator++() {
  if (handle_ && !handle_->end) handle_->end = !handle_->reader.read(handle_->info);
  return *this;
}

bool Directory_Iterator::operator==(const Directory_Iterator& other) const {
  if (handle_ == other.handle_) return true;
  if (!handle_) return other.handle_->end;
  if (!other.handle_) return handle_->end;
  return handle_->end && other.handle_->end;
}

// --- Generator ---

Generator::Generator(std::u16string root, std::u16string start)
    : root_(std::move(root)), start_(std::move(start)), recursive_(true) {}

Generator::Generator(std::u16string root, bool recursive) : root_(std::move(root)), recursive_(recursive) {}

Generator::Generator(std::u16string root, file_access::Unique_Fd folder, std::u16string start, bool on_its_mount)
    : root_(std::move(root)), start_(std::move(start)), recursive_(true), root_folder_(std::move(folder)) {
  file_access::Item_Status st;
  if (on_its_mount) {
    // Where the folder cannot be looked at, nothing lies on its mount.
    if (!root_folder_.valid() || !file_access::stat_fd(root_folder_.get(), st)) st.mount = ~std::uint64_t(0);
    mount_ = st;
  }
}

bool Generator::gen(Gen_Info& out) {
  if (!gen_i(out)) return false;
  out.type = ft_to_gt(out.entry.type);
  return true;
}

namespace {

// A walk's start item, first of its level when it can be walked; a special file is skipped (`item`
// names it in the log). True when taken.
bool take_start(Directory_Entry e, Directory_Entry_List& list, const std::u16string& item) {
  if (!is_walkable_type(e.type)) {
    LOGW << "Skipped a special file (FIFO, socket or device): " << orvik::quoted(orvik::utf16_to_utf8(item));
    return false;
  }
  list.push_back(std::move(e));
  return true;
}

// A walk's first level from a root named by its path and found to be `e`: a folder (or a link,
// listed through) gives its children; any other item is the walk's one entry, root becoming its
// folder; a special file is skipped.
void begin_at_root(Directory_Entry e, std::u16string& root, const Literal_Matcher* matcher,
                   std::vector<Read_Failure>* failures, Open_Folder& folder, Directory_Entry_List_var& list,
                   bool leave_ours = false) {
  if (e.type == FT_DIRECTORY || e.type == FT_SYMLINK || e.type == FT_REPARSE_FILE) {
    // A root given as a link is listed through the link; nothing inside the tree is.
    folder.listing = Directory_Iterator(e.type == FT_DIRECTORY ? root : root + u"/");
    list = list_children(folder, u"", matcher, failures, leave_ours);
  } else if (is_walkable_type(e.type)) {
    strip_trailing_separators(root);
    e.name = file_name(root);
    root = parent_path(root);
    list->push_back(std::move(e));
  } else {
    LOGW << "Skipped a special file (FIFO, socket or device): " << orvik::quoted(orvik::utf16_to_utf8(root));
  }
}

}  // namespace

bool Generator::begin_held(Directory_Entry_List_var& list, Open_Folder& folder) {
  if (start_.empty()) {
    folder.listing = Directory_Iterator(root_folder_.get(), ".", root_, mount_ ? &*mount_ : nullptr);
    list = list_children(folder, u"", nullptr, &failures_);
  } else {
    file_access::Item_Status st;
    if (!file_access::stat_at(root_folder_.get(), orvik::utf16_to_utf8(start_), st)) {
      failures_.push_back({start_, errno});
      return false;
    }
    if (mount_ && file_access::on_another_mount(st, *mount_)) {
      LOGW << "Passed over a mount point: " << orvik::quoted(orvik::utf16_to_utf8(join(root_, start_)));
      failures_.push_back({start_, EXDEV});
      return false;
    }
    Directory_Entry e;
    to_directory_entry(st, start_, e);
    // The start item is entered beneath the folder held.
    if (take_start(std::move(e), *list, join(root_, start_))) folder.holder = std::move(root_folder_);
    start_.clear();
  }
  root_folder_.reset();
  return true;
}

bool Generator::begin_named(Directory_Entry_List_var& list, Open_Folder& folder) {
  Directory_Entry e;
  const std::u16string item = join(root_, start_);
  if (!fill_directory_entry(item, u"", e)) {
    // Even a root that is missing tells nothing of what was below it.
    failures_.push_back({start_, errno});
    return false;
  }
  if (!start_.empty()) {
    strip_trailing_separators(start_);
    e.name = start_;
    if (take_start(std::move(e), *list, item)) {
      // The start item is entered beneath the folder that holds it.
      std::string native;
      file_access::Location holder;
      if (to_native_path(item, native) && file_access::locate("", native, holder))
        folder.holder.reset(file_access::duplicate_fd(holder.parent.get()));
    }
    start_.clear();
  } else {
    begin_at_root(std::move(e), root_, nullptr, &failures_, folder, list);
  }
  return true;
}

bool Generator::gen_i(Gen_Info& out) {
  if (current_dir_.empty()) {
    // The first level: from the folder held open, or from the root's path.
    auto list = std::make_shared<Directory_Entry_List>();
    Open_Folder folder;
    if (!(root_folder_.valid() ? begin_held(list, folder) : begin_named(list, folder))) return false;
    current_dir_ = root_.empty() ? u"." : root_;
    sort_entries(*list);
    stack_.push_back(std::move(list));
    folders_.begin(std::move(folder));
  }
  bool logic_error = false;
  if (next_entry(stack_, folders_, relative_dir_, current_dir_, root_, recursive_, nullptr, out, logic_error,
                 failures_, mount_ ? &*mount_ : nullptr))
    return true;
  if (logic_error) {
    LOGE << "Logical error, null Directory_Entry_List_var in stack";
  }
  return false;
}

// --- Filter_Generator ---

Filter_Generator::Filter_Generator(std::u16string root, bool recursive, std::shared_ptr<Literal_Matcher> matcher)
    : root_(std::move(root)), recursive_(recursive), matcher_(std::move(matcher)) {}

Filter_Generator::Filter_Generator(std::u16string root, file_access::Unique_Fd folder, bool recursive,
                                   std::shared_ptr<Literal_Matcher> matcher)
    : root_(std::move(root)), recursive_(recursive), matcher_(std::move(matcher)), root_folder_(std::move(folder)) {}

bool Filter_Generator::gen(Gen_Info& out) {
  if (!gen_i(out)) return false;
  out.type = ft_to_gt(out.entry.type);
  return true;
}

bool Filter_Generator::gen_i(Gen_Info& out) {
  if (current_dir_.empty()) {
    Directory_Entry e;
    auto list = std::make_shared<Directory_Entry_List>();
    Open_Folder folder;
    if (root_folder_.valid()) {
      folder.listing = Directory_Iterator(root_folder_.get(), ".", root_);
      list = list_children(folder, u"", matcher_.get(), &failures_, true);
      root_folder_.reset();
    } else if (!fill_directory_entry(root_, u"", e)) {
      failures_.push_back({u"", errno});
      return false;
    } else {
      begin_at_root(std::move(e), root_, matcher_.get(), &failures_, folder, list, true);
    }
    current_dir_ = root_.empty() ? u"." : root_;
    stack_.push_back(std::move(list));
    folders_.begin(std::move(folder));
  }
  bool logic_error = false;
  if (next_entry(stack_, folders_, relative_dir_, current_dir_, root_, recursive_, matcher_.get(), out, logic_error,
                 failures_, nullptr, true))
    return true;
  if (logic_error) {
    LOGE << "Logical error, null Directory_Entry_List_var in stack";
  }
  return false;
}

// --- Store_Generator ---

Store_Generator::Store_Generator(std::shared_ptr<Context> context, std::u16string local_root)
    : context_(std::move(context)), local_root_(std::move(local_root)) {}

void Store_Generator::add(const std::vector<Directory_Entry>& entries) {
  entries_.insert(entries_.end(), entries.begin(), entries.end());
}

bool Store_Generator::gen(Gen_Info& out) { return gen_i(out); }

bool Store_Generator::gen_i(Gen_Info& out) {
  if (entries_.empty()) return false;
  out.entry = std::move(entries_.front());
  entries_.pop_front();
  out.type = ft_to_gt(out.entry.type);
  if (out.type == Gen_Type::invalid) {
    std::string name = orvik::utf16_to_utf8(out.entry.name);
    LOGW << "Invalid file_type: " << out.entry.type << ", name: " << orvik::quoted(name);
    if (context_) context_->set_failure(Failure_Item{Role::target, name, Failure_Code::query_failure, 0});
  }
  return true;
}

}  // namespace libquarn
