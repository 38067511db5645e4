// Sync entries, failure records and the per-session Context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "libquarn/types.h"

namespace libquarn {

// Seconds since 1970-01-01 UTC and nanoseconds within the second.
struct File_Time {
  std::int64_t tv_sec = 0;
  std::int32_t tv_nsec = 0;

  // Equal within a tolerance in nanoseconds: 0 exact; >= 1 s compares whole seconds only
  // (|diff| < t / 1e9); otherwise equal seconds and |nanosecond diff| < t.
  static bool equal_within(const File_Time& a, const File_Time& b, std::uint32_t tolerance) noexcept;
  // equal_within, or a not earlier than b.
  static bool newer_within(const File_Time& a, const File_Time& b, std::uint32_t tolerance) noexcept;

  friend bool operator==(const File_Time&, const File_Time&) = default;
};

// File-type numbers of Directory_Entry::type (the values of boost::filesystem::file_type).
enum : std::int32_t {
  FT_REGULAR_FILE = 2,
  FT_DIRECTORY = 3,
  FT_SYMLINK = 4,
  FT_REPARSE_FILE = 9,
  FT_UNKNOWN = 10,
};

// One listed item.
struct Directory_Entry {
  std::u16string name;               // relative path, backslash-separated
  std::uint32_t permissions = 0;     // Unix-style mode
  std::int32_t type = FT_UNKNOWN;    // boost::filesystem::file_type value
  std::uint32_t attributes = 0;      // Windows FILE_ATTRIBUTE_* bits
  std::uint64_t size = 0;
  File_Time mtime;
  File_Time ctime;
  File_Time atime;
  // A local item's file and how many names it has (0: unknown); never sent.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t links = 0;

  friend bool operator==(const Directory_Entry&, const Directory_Entry&) = default;
};

// The kind of an entry.
enum class Gen_Type : std::uint32_t {
  create_dir = 0,
  create_file = 1,
  update_file = 2,
  symbolic_link = 3,
  reparse_file = 4,
  rename = 5,
  remove = 6,
  ping = 7,
  invalid = 0xFFFFFFFF,
};

// One entry of a session.
struct Gen_Info {
  Directory_Entry entry;
  Gen_Type type = Gen_Type::create_dir;
  std::string path;      // rename: source; remove: the path to remove (UTF-8, relative)
  std::string new_path;  // rename: target
};

// One recorded failure.
struct Failure_Item {
  Role role = Role::source;
  std::string path;  // UTF-8, relative to the session root
  Failure_Code code = Failure_Code::no_failure;
  std::uint64_t native = 0;

  friend bool operator==(const Failure_Item&, const Failure_Item&) = default;
};

// A file that went at another size than its entry gave (it grew or was cut after it was listed).
struct Sent_Size {
  std::string path;  // UTF-8, as the entry names it
  std::uint64_t size = 0;

  friend bool operator==(const Sent_Size&, const Sent_Size&) = default;
};

class Kept_Modes;

using Progress_Callback =
    std::function<void(const std::u16string& path, std::uint64_t done, std::uint64_t total, bool finished)>;

// The state of one session, shared by everything that takes part in it. No lock: one thread at a time.
class Context {
public:
  explicit Context(Role role);

  Role role() const noexcept { return role_; }

  // Failures.
  void set_failure(const Failure_Item& item);
  void add_failure(const std::string& path, Failure_Code code, std::uint64_t native);
  void add_failure(Role role, const std::string& path, Failure_Code code, std::uint64_t native);
  void append_failures(const std::vector<Failure_Item>& items);
  const std::vector<Failure_Item>& failure_items() const noexcept { return failure_items_; }
  const Failure_Item& current_failure() const noexcept { return current_failure_; }
  int clear_failures();
  void clear_current_failure();
  void set_immediate_result(bool v) noexcept { immediate_result_ = v; }
  bool immediate_result() const noexcept { return immediate_result_; }

  // The files sent at another size than their entries gave.
  void note_sent_size(const std::string& path, std::uint64_t size) { sent_sizes_.push_back({path, size}); }
  std::vector<Sent_Size> take_sent_sizes() { return std::exchange(sent_sizes_, {}); }

  // Settings.
  void set_peer_separator(char c) noexcept { peer_separator_ = c; }
  char peer_separator() const noexcept { return peer_separator_; }
  void set_peer_os(OS_Type os) noexcept { peer_os_ = os; }
  OS_Type peer_os() const noexcept { return peer_os_; }
  void set_sync_options(std::uint32_t bits) noexcept { sync_options_ = bits; }
  std::uint32_t sync_options() const noexcept { return sync_options_; }
  bool ignore_security_data() const noexcept { return has_flag(sync_options_, Sync_Options::ignore_security_data); }
  bool sync_newer_only() const noexcept { return has_flag(sync_options_, Sync_Options::sync_newer_only); }
  void set_delta_min_size(std::uint64_t n) noexcept { delta_min_size_ = n; }
  std::uint64_t delta_min_size() const noexcept { return delta_min_size_; }
  void set_time_tolerance(std::uint32_t ns) noexcept { time_tolerance_ = ns; }
  std::uint32_t time_tolerance() const noexcept { return time_tolerance_; }
  void set_compress(bool v) noexcept { compress_ = v; }
  bool compress() const noexcept { return compress_; }
  void set_compression_algorithms(std::unordered_set<std::uint8_t> algorithms) {
    compression_algorithms_ = std::move(algorithms);
  }
  const std::unordered_set<std::uint8_t>& compression_algorithms() const noexcept { return compression_algorithms_; }
  // '/'-separated extensions, e.g. "zip/7z".
  void set_ignore_extensions(const std::string& list);
  const std::unordered_set<std::string>& ignore_extensions() const noexcept { return ignore_extensions_; }
  // True when the file at path is not to be compressed.
  bool skip_compression(const std::u16string& path) const;

  // A copy that stands in for a rename keeps its source's permission bits and owner through this
  // (none: a received item gets the bits any new item gets).
  void set_kept_modes(std::shared_ptr<Kept_Modes> kept) { kept_modes_ = std::move(kept); }
  Kept_Modes* kept_modes() const noexcept { return kept_modes_.get(); }

  // Whether a receiver ends the session at the failure of an item: at a broken dialogue always; at a
  // full disk only where it is set to (a local copy, which is whole or nothing). Otherwise the item
  // that does not fit fails alone, what it wrote is dropped, and the next one is judged on its own.
  void set_full_disk_ends_session(bool v) noexcept { full_disk_ends_session_ = v; }
  bool ends_session(const Failure_Item& f) const;

  // Progress.
  void set_progress_callback(Progress_Callback cb) { progress_callback_ = std::move(cb); }
  void report_progress(const std::u16string& path, std::uint64_t done, std::uint64_t total, bool finished);

private:
  Role role_;
  char peer_separator_ = '\\';
  OS_Type peer_os_ = OS_Type::unknown;
  std::vector<Failure_Item> failure_items_;
  Failure_Item current_failure_;
  std::vector<Sent_Size> sent_sizes_;
  bool immediate_result_ = false;
  std::uint32_t time_tolerance_ = 0;
  std::unordered_set<std::uint8_t> compression_algorithms_;
  bool compress_ = false;
  std::unordered_set<std::string> ignore_extensions_;
  Progress_Callback progress_callback_;
  std::uint32_t sync_options_ = 0;
  std::uint64_t delta_min_size_ = 0;
  std::shared_ptr<Kept_Modes> kept_modes_;
  bool full_disk_ends_session_ = false;
};

using Context_Ptr = std::shared_ptr<Context>;

// File type number -> entry kind; Gen_Type::invalid (with a warning) for anything but
// regular file, directory, symbolic link and reparse file.
Gen_Type ft_to_gt(std::int32_t file_type);

// Whether an entry is passed over on its way to a side that runs `receiver`: nothing of it goes, as
// links and reparse points go only to Windows.
bool passed_over(const Gen_Info& entry, OS_Type receiver) noexcept;

// A failure after which a side that keeps to the protocol's rule ends the session: network and
// unknown failures, and a disk-full native code judged on the OS that produced it.
bool is_fatal_failure(Failure_Code code, std::uint64_t native, OS_Type producer = LOCAL_OS_TYPE);
// A failure that is the session's own: the dialogue broke (network) or cannot be trusted (unknown).
bool is_session_failure(Failure_Code code);

// What a client offers: {zstd}.
std::unordered_set<std::uint8_t> make_compression_algorithms();

struct File_Time_Windows {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
};
// 100-ns ticks since 1601 split into halves.
File_Time_Windows to_filetime(const File_Time& t) noexcept;

// Local time as "%Y%m%d%H%M%S".
std::string now_timestamp();
// Seconds since today's local midnight.
std::uint32_t seconds_since_local_midnight();

// "create_dir" ... "ping"; "(unknown|<signed n>)" for anything else.
std::string op_type_to_string(Gen_Type t);
std::ostream& print_gen_type(std::ostream& os, Gen_Type t);
std::ostream& operator<<(std::ostream& os, Gen_Type t);

}  // namespace libquarn
