#include "pelion/windows_monitor.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"

namespace pelion {
namespace {

const char* const BUFFER_SIZE_PROPERTY = "windows.ReadDirectoryChangesW.buffer.size";

std::u16string join_wide(const std::u16string& root, const std::u16string& name) {
  if (root.empty() || root.back() == u'/') return root + name;
  return root + u'/' + name;
}

}  // namespace

std::u16string utf8_to_wide(const char* text) { return text ? orvik::utf8_to_utf16(text) : std::u16string(); }
std::string wide_to_utf8(const char16_t* text) { return text ? orvik::utf16_to_utf8(text) : std::string(); }
std::u16string utf8_to_wide_str(const std::string& text) { return utf8_to_wide(text.c_str()); }
std::string wide_to_utf8_str(const std::u16string& text) { return wide_to_utf8(text.c_str()); }

// ---- Directory_Change_Event ----

Directory_Change_Event::Directory_Change_Event(std::int32_t buffer_length, std::u16string path,
                                               std::unique_ptr<Dir_Watch> watch, bool watch_subtree,
                                               const std::atomic<bool>* cancel)
    : path_(std::move(path)),
      watch_(std::move(watch)),
      watch_subtree_(watch_subtree),
      cancel_(cancel),
      buffer_size_(static_cast<std::size_t>(buffer_length) * 16) {}

bool Directory_Change_Event::continue_read() {
  if (armed_) return true;
  int err = 0;
  if (!watch_->arm(watch_subtree_, buffer_size_, err, cancel_)) {
    last_error_ = Win_Error(static_cast<std::uint32_t>(err));
    return false;
  }
  armed_ = true;
  return true;
}

Directory_Change_Event::Poll Directory_Change_Event::try_read() {
  int err = 0;
  buffer_.clear();
  overflow_ = false;
  bytes_returned_ = 0;
  switch (watch_->take(buffer_, overflow_, bytes_returned_, err)) {
    case Dir_Watch::Read::completed:
      return Poll::completed;
    case Dir_Watch::Read::pending:
      return Poll::pending;
    case Dir_Watch::Read::failed:
      break;
  }
  last_error_ = Win_Error(static_cast<std::uint32_t>(err));
  LOGE << "GetOverlappedResult, code: " << last_error_.code() << ", msg: " << last_error_.message();
  return Poll::failed;
}

std::vector<Event> Directory_Change_Event::get_events() const {
  const auto now = now_ticks();
  std::vector<Event> events;
  events.reserve(buffer_.size());
  for (const auto& rec : buffer_) {
    if (rec.name.empty()) {
      LOGE << "File name unexpectedly empty.";
      continue;
    }
    if (!orvik::is_valid_utf8(rec.name)) {
      // Such a name has no UTF-16 form: the change is told as one of a name that is not UTF-8, with
      // the first item on its way that has such a name. (A run of writes is one change per batch: it
      // is logged at the debug level.)
      const std::string shown = orvik::utf8_shown(rec.name);
      LOGD << "A change of a name that is not UTF-8: " << orvik::quoted(shown);
      std::size_t end = 0;
      for (std::size_t slash; (slash = rec.name.find('/', end)) != std::string::npos; end = slash + 1)
        if (!orvik::is_valid_utf8(std::string_view(rec.name).substr(end, slash - end))) break;
      const std::size_t top = rec.name.find('/', end);
      auto flags = flags_for_action(rec.action);
      flags.insert(Event_Flag::NameNotUtf8);
      events.emplace_back(join_wide(path_, orvik::utf8_to_utf16(shown)), now, std::move(flags),
                          join_wide(path_, orvik::utf8_to_utf16(orvik::utf8_shown(rec.name.substr(0, top)))));
      continue;
    }
    events.emplace_back(join_wide(path_, orvik::utf8_to_utf16(rec.name)), now, flags_for_action(rec.action));
  }
  return events;
}

bool Directory_Change_Event::probe(Win_Error& error) {
  int err = 0;
  if (watch_->probe(err)) return true;
  error = Win_Error(static_cast<std::uint32_t>(err));
  return false;
}

// ---- Windows_Monitor ----

Windows_Monitor::Windows_Monitor(std::vector<std::string> paths, Event_Callback callback, void* context)
    : Monitor(std::move(paths), std::move(callback), context), state_(std::make_unique<Windows_Monitor_State>()) {}

Windows_Monitor::~Windows_Monitor() = default;

// A tree of many folders takes a while to watch: a stop ends that at once.
void Windows_Monitor::handle_stop() { state_->stopping = true; }

void Windows_Monitor::configure_monitor() {
  const auto value = property(BUFFER_SIZE_PROPERTY);
  if (value.empty()) return;
  errno = 0;
  const long n = std::strtol(value.c_str(), nullptr, 0);
  if (n > 0 && n <= INT_MAX && errno == 0)
    state_->buffer_length = static_cast<std::int32_t>(n);
  else
    LOGE << "Invalid value: " << value;
}

void Windows_Monitor::run() {
  // A monitor started again after a stop sets its watches up again, unless a stop came already.
  state_->stopping = stop_requested();
  configure_monitor();
  for (const auto& p : paths_) {
    if (!orvik::is_valid_utf8(p)) {
      LOGE << "Skipping a root that is not UTF-8: " << orvik::quoted(p);
      continue;
    }
    state_->roots.insert(orvik::utf8_to_utf16(p));
  }
  // The watches are set up at once: a change made while the first latency period runs is not lost.
  for (const auto& root : state_->roots) process_path(root);
  set_watching();
  while (wait_latency())
    for (const auto& root : state_->roots) process_path(root);
  // What happened before the stop is still told: the owner may go on with a new monitor.
  for (const auto& root : state_->roots) deliver_rest(root);
}

void Windows_Monitor::deliver_rest(const std::u16string& root) {
  const auto it = state_->watches.find(root);
  if (it == state_->watches.end()) return;
  auto& watch = it->second;
  watch.catch_up();
  if (watch.try_read() != Directory_Change_Event::Poll::completed) return;
  auto events = watch.get_events();
  if (!events.empty()) notify_events(events);
  if (watch.overflowed()) notify_overflow(orvik::utf16_to_utf8(root));
}

void Windows_Monitor::process_path(const std::u16string& root) {
  LOGV << "Processing " << root;
  auto it = state_->watches.find(root);
  if (it == state_->watches.end()) {
    // A root that was watched before, or could not be watched, is watched again: what changed in
    // between is unknown, so the owner is told to rescan it.
    const bool again = !state_->attempted.insert(root).second;
    if (!init_search_for_path(root)) return;
    it = state_->watches.find(root);
    if (again) {
      LOGI << "Watching again " << root << ", its changes meanwhile are unknown";
      notify_events({Event(root, now_ticks(), {Event_Flag::Overflow})});
    }
  }
  auto& watch = it->second;
  switch (watch.try_read()) {
    case Directory_Change_Event::Poll::completed: {
      LOGV << "GetOverlappedResult returned " << watch.bytes_returned() << " bytes";
      auto events = watch.get_events();
      if (!events.empty()) notify_events(events);
      if (watch.overflowed()) notify_overflow(orvik::utf16_to_utf8(root));
      if (!watch.continue_read()) {
        LOGD << "ReadDirectoryChangesW: " << watch.last_error().message();
        forget_path(root);
        return;
      }
      // A root deleted right after its last changes is reported in the same pass.
      Win_Error error;
      if (!watch.probe(error)) report_root_lost(root, error);
      return;
    }
    case Directory_Change_Event::Poll::pending: {
      Win_Error error;
      if (watch.probe(error)) {
        LOGV << "I/O incomplete";
        return;
      }
      report_root_lost(root, error);
      return;
    }
    case Directory_Change_Event::Poll::failed:
      forget_path(root);
      return;
  }
}

void Windows_Monitor::report_root_lost(const std::u16string& root, Win_Error& error) {
  LOGW << "Failed to GetFileInformationByHandleEx, p=" << root << ", err=" << error.code() << ", "
       << error.message();
  // The removals of its items come before its own: they were made first.
  deliver_rest(root);
  forget_path(root);
  notify_events({Event(root, now_ticks(), {Event_Flag::Removed})});
}

bool Windows_Monitor::init_search_for_path(const std::u16string& root) {
  LOGD << "Initializing search structures for " << root;
  int err = 0;
  auto dir = Dir_Watch::open(orvik::utf16_to_utf8(root), err);
  if (!dir) {
    LOGW << "Invalid handle when opening " << root;
    return false;
  }
  LOGD << "Open file handle: " << dir->handle();
  Directory_Change_Event watch(state_->buffer_length, root, std::move(dir), recursive(), &state_->stopping);
  if (!watch.continue_read()) {
    LOGD << "ReadDirectoryChangesW: " << watch.last_error().message();
    return false;
  }
  state_->watches.emplace(root, std::move(watch));
  return true;
}

void Windows_Monitor::forget_path(const std::u16string& root) { state_->watches.erase(root); }

}  // namespace pelion
