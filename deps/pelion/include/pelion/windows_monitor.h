// The directory-change monitor's back end: once per latency period it polls every root without
// blocking, turns what changed into event batches and re-opens roots whose watch failed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pelion/dir_watch.h"
#include "pelion/event.h"
#include "pelion/monitor.h"
#include "pelion/win_handle.h"

namespace pelion {

// Conversions of wide (UTF-16) paths; ill-formed input gives the empty text and an error record.
std::u16string utf8_to_wide(const char* text);
std::string wide_to_utf8(const char16_t* text);
std::u16string utf8_to_wide_str(const std::string& text);
std::string wide_to_utf8_str(const std::u16string& text);

// One root's watch.
class Directory_Change_Event {
public:
  enum class Poll { completed, pending, failed };

  // `buffer_length` is in units of 16 bytes, as the change buffer is sized.
  // `cancel` (when given) ends the setting up of the watch once set (a stop).
  Directory_Change_Event(std::int32_t buffer_length, std::u16string path, std::unique_ptr<Dir_Watch> watch,
                         bool watch_subtree, const std::atomic<bool>* cancel = nullptr);
  Directory_Change_Event(Directory_Change_Event&&) noexcept = default;
  Directory_Change_Event& operator=(Directory_Change_Event&&) noexcept = default;

  // Arms the watch (the first call starts it; later calls keep it).
  bool continue_read();
  // Takes what changed since the last poll, without waiting.
  Poll try_read();
  // The events of the last completed poll, all stamped with one time.
  std::vector<Event> get_events() const;
  // True when the last completed poll lost changes.
  bool overflowed() const { return overflow_; }
  // Whether the root is still the folder that is watched.
  bool probe(Win_Error& error);
  // Waits until every change the kernel reported so far can be taken by the next poll.
  void catch_up() { watch_->catch_up(); }

  const std::u16string& path() const { return path_; }
  Native_Handle handle() const { return watch_->handle(); }
  std::uint32_t bytes_returned() const { return bytes_returned_; }
  Win_Error& last_error() { return last_error_; }

private:
  std::u16string path_;
  std::unique_ptr<Dir_Watch> watch_;
  bool watch_subtree_;
  const std::atomic<bool>* cancel_;
  bool armed_ = false;
  std::size_t buffer_size_;
  std::uint32_t bytes_returned_ = 0;
  std::vector<Change_Record> buffer_;
  bool overflow_ = false;
  Win_Error last_error_{0};
};

struct Windows_Monitor_State {
  std::unordered_set<std::u16string> roots;
  std::unordered_map<std::u16string, Directory_Change_Event> watches;
  std::unordered_set<std::u16string> attempted;  // roots whose watch was set up (or tried) before
  std::int32_t buffer_length = 0x100000;  // units of 16 bytes: 16 MiB per root
  std::atomic<bool> stopping{false};      // a stop was asked for: no watch is set up any further
};

class Windows_Monitor : public Monitor {
public:
  Windows_Monitor(std::vector<std::string> paths, Event_Callback callback, void* context);
  ~Windows_Monitor() override;

protected:
  void run() override;
  void handle_stop() override;

private:
  void configure_monitor();
  void process_path(const std::u16string& root);
  bool init_search_for_path(const std::u16string& root);
  void forget_path(const std::u16string& root);
  void report_root_lost(const std::u16string& root, Win_Error& error);
  // Delivers every change of the root seen so far, before its watch is given up.
  void deliver_rest(const std::u16string& root);

  std::unique_ptr<Windows_Monitor_State> state_;
};

}  // namespace pelion
