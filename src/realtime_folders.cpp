#include "realtime_folders.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "crash_handler.h"
#include "error_manager.h"
#include "file_sync.h"
#include "instance_manager.h"
#include "job_manager.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"
#include "path_utils.h"
#include "process_exit.h"

namespace {

using Clock = std::chrono::steady_clock;

// At most this many threads look at the folders of one check.
constexpr std::size_t LOOKERS = 4;
// How often a wait for a look asks whether the program is to end.
constexpr std::chrono::milliseconds EXIT_POLL{100};

// The folder the real-time worker of `path` would watch, as it looks at it now; 0 or the native
// error, -1 where something else (a link included) is there.
int watched_folder(const std::string& path, app_os::File_Id& folder) {
  bool directory = false;
  const int err = app_os::identity_no_follow(watched_folder_path(path), folder, directory);
  return err != 0 ? err : directory ? 0 : -1;
}

int refusal_of(int err) {
  switch (err) {
    case -1: return frontend_error::not_folder;
    case ENAMETOOLONG: return frontend_error::too_long;
    case EACCES:
    case EPERM: return frontend_error::denied;
    default: return frontend_error::not_found;  // also a file on the way, or a loop of links
  }
}

bool absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

// What a look at a path found.
struct Look {
  bool answered = false;
  bool remote = false;  // on a network drive (asked only of the folder a request names)
  int err = 0;          // as watched_folder
  app_os::File_Id folder;
};

// The folder a request names: whether it lies on a network drive, and what it is.
Look look_at_named(const std::string& path) {
  Look look;
  look.remote = is_remote_drive(orvik::utf8_to_utf16(path));
  if (!look.remote && absolute(path)) look.err = watched_folder(path, look.folder);
  return look;
}

// A folder compared with.
Look look_at_compared(const std::string& path) {
  Look look;
  look.err = watched_folder(path, look.folder);
  return look;
}

// The looks at a list of paths, shared by the threads that look and the one that waits for them.
struct Looks {
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  std::mutex mutex;
  std::condition_variable answered_cv;
  std::vector<std::string> paths;
  std::vector<std::size_t> index;  // of each path in the caller's list
  std::vector<Look> found;
  std::size_t next = 0;
  std::size_t answered = 0;
  bool given_up = false;
  // What each thread looks at now (NONE: nothing) and since when.
  std::vector<std::pair<std::size_t, Clock::time_point>> looking;
};

// The lists of looks whose threads have not all ended: a path one of them has looked at for
// LOOK_BOUND lies on a file system that does not answer, and is not looked at again meanwhile.
class Looks_Under_Way {
public:
  static Looks_Under_Way& instance() {
    static auto* looks = new Looks_Under_Way();  // looking threads may outlive the program's objects
    return *looks;
  }
  void add(const std::shared_ptr<Looks>& looks) {
    std::lock_guard l(mutex_);
    std::erase_if(under_way_, [](const auto& w) { return w.expired(); });
    under_way_.push_back(looks);
  }
  std::set<std::string> not_answering() {
    std::set<std::string> out;
    const auto since = Clock::now() - Realtime_Folders::LOOK_BOUND;
    std::lock_guard l(mutex_);
    for (const auto& w : under_way_) {
      const auto looks = w.lock();
      if (!looks) continue;
      std::lock_guard ll(looks->mutex);
      for (const auto& [i, from] : looks->looking)
        if (i != Looks::NONE && from <= since) out.insert(looks->paths[i]);
    }
    return out;
  }

private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Looks>> under_way_;
};

// Looks at each of `paths` with `look` on threads of their own (a file system that does not answer
// holds only the thread that waits for it), and waits until each is answered, `until` passed or the
// program is to end; what is not answered by then is not. With `bounded` (folders compared with), a
// path whose file system does not answer (an earlier look still waits for it) is not looked at;
// without (the folder a request names), the paths are looked at here where no thread can be started.
std::vector<Look> look_at(const std::vector<std::string>& paths, Look (*look)(const std::string&),
                          Clock::time_point until, bool bounded) {
  std::vector<Look> out(paths.size());
  auto looks = std::make_shared<Looks>();
  const std::set<std::string> skipped = bounded ? Looks_Under_Way::instance().not_answering() : std::set<std::string>{};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (skipped.count(paths[i]) != 0) continue;
    looks->paths.push_back(paths[i]);
    looks->index.push_back(i);
  }
  looks->found.resize(looks->paths.size());
  const std::size_t threads = std::min(LOOKERS, looks->paths.size());
  looks->looking.assign(threads, {Looks::NONE, Clock::time_point()});
  if (threads > 0) Looks_Under_Way::instance().add(looks);
  const auto body = [looks, look](std::size_t me) {
    prepare_thread_for_crash_handler();
    std::size_t i = Looks::NONE;
    Look found;
    for (;;) {
      {
        std::lock_guard l(looks->mutex);
        if (i != Looks::NONE) {
          looks->found[i] = found;
          if (++looks->answered == looks->paths.size()) looks->answered_cv.notify_all();
        }
        i = looks->next == looks->paths.size() || looks->given_up ? Looks::NONE : looks->next++;
        looks->looking[me] = {i, Clock::now()};
        if (i == Looks::NONE) return;
      }
      found = look(looks->paths[i]);
      found.answered = true;
    }
  };
  std::size_t started = 0;
  for (; started < threads; ++started) {
    try {
      // Not one of the threads the program waits for as it ends: one may wait on a file system for good.
      std::thread(body, started).detach();
    } catch (const std::system_error& e) {
      LOGW << "Failed to start a thread to look at folders, e=" << e.what();
      break;
    }
  }
  if (started == 0 && !bounded) {
    // The folder a request names may hold that request alone: looked at here, then.
    for (std::size_t i = 0; i < paths.size(); ++i) {
      out[i] = look(paths[i]);
      out[i].answered = true;
    }
    return out;
  }
  std::unique_lock l(looks->mutex);
  if (started > 0) {
    while (looks->answered < looks->paths.size() && !exit_flag.load()) {
      const auto now = Clock::now();
      if (now >= until) break;
      looks->answered_cv.wait_until(l, std::min(until, now + EXIT_POLL));
    }
  }
  looks->given_up = true;
  for (std::size_t i = 0; i < looks->paths.size(); ++i) out[looks->index[i]] = looks->found[i];
  return out;
}

}  // namespace

Folder_Claim::~Folder_Claim() {
  if (!kept_) owner_.release(key_);
}

void Folder_Claim::keep(std::int32_t id) {
  if (kept_) return;
  kept_ = true;
  owner_.keep(key_, id);
}

Claim_Turn::~Claim_Turn() { owner_.end_turn(number_); }

Realtime_Folders& Realtime_Folders::instance() {
  // Never destroyed: a claim may go with its request's handler as the process ends.
  static auto* folders = new Realtime_Folders();
  return *folders;
}

std::unique_ptr<Claim_Turn> Realtime_Folders::take_turn() {
  std::lock_guard lock(mutex_);
  const std::uint64_t number = ++next_turn_;
  turns_.emplace(number, Clock::now() + LOOK_BOUND);
  return std::unique_ptr<Claim_Turn>(new Claim_Turn(*this, number));
}

void Realtime_Folders::end_turn(std::uint64_t number) {
  {
    std::lock_guard lock(mutex_);
    if (turns_.erase(number) == 0) return;
  }
  turn_ended_.notify_all();
}

void Realtime_Folders::wait_for_earlier_turns(std::unique_lock<std::mutex>& lock, std::uint64_t number) {
  for (;;) {
    const auto now = Clock::now();
    std::optional<Clock::time_point> until;
    for (const auto& [earlier, holds_until] : turns_) {
      if (earlier >= number) break;
      if (holds_until > now) until = until ? std::min(*until, holds_until) : holds_until;
    }
    if (!until) return;
    turn_ended_.wait_until(lock, *until);
  }
}

int Realtime_Folders::claim(Claim_Turn& turn, const std::string& source, const std::string& host,
                            std::unique_ptr<Folder_Claim>& claim) {
  claim.reset();
  // Once this check has decided, the later ones go on (after the lock below is let go of).
  struct Turn_End {
    Claim_Turn& turn;
    ~Turn_End() { turn.owner_.end_turn(turn.number_); }
  } turn_end{turn};
  const Look named = look_at({source}, look_at_named, Clock::time_point::max(), false).front();
  if (!named.answered) {
    LOGI << "Not looked at, the program ends: " << orvik::quoted(source);
    return frontend_error::denied;
  }
  {
    // Its folder answered: it decides within the bound of its looks at the others.
    std::lock_guard lock(mutex_);
    if (auto it = turns_.find(turn.number_); it != turns_.end()) it->second = Clock::now() + 2 * LOOK_BOUND;
  }
  if (named.remote) return frontend_error::realtime_remote;
  // The worker would take a relative path from the program's own folder, not the user's.
  if (!absolute(source)) {
    LOGW << "Refused the real-time folder " << orvik::quoted(source) << ": not an absolute path";
    return frontend_error::malformed;
  }
  if (named.err != 0) {
    LOGW << "Refused the real-time folder " << orvik::quoted(source) << ", "
         << (named.err < 0 ? std::string("not a folder") : "err=" + orvik_os::error_text(named.err));
    return refusal_of(named.err);
  }

  // What it is compared with, each as it is now: the real-time instances the manager lists for the
  // desktop (less those whose deletion it answered), and what is taken here: the instances made
  // here while their workers are there (the manager's list may not show them yet), and those being
  // made. What is taken once these looks are done is compared as its own check found it.
  struct Compared {
    std::string path;
    std::int32_t id = 0;
  };
  std::vector<Compared> compared;
  std::set<std::int32_t> listed_ids;
  for (const auto& listed : Instance_Manager::instance().realtime_folders(host)) {
    compared.push_back({listed.path, static_cast<std::int32_t>(listed.id)});
    listed_ids.insert(static_cast<std::int32_t>(listed.id));
  }
  std::vector<std::pair<std::uint64_t, Taken>> taken;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, t] : taken_)
      if (t.host == host) taken.emplace_back(key, t);
  }
  std::set<std::uint64_t> looked, gone;
  for (const auto& [key, t] : taken) {
    if (t.id != 0 && !Job_Manager::instance().find_realtime(t.id)) {
      gone.insert(key);
      continue;
    }
    looked.insert(key);
    if (t.id == 0 || listed_ids.count(t.id) == 0) compared.push_back({t.path, t.id});
  }
  std::vector<std::string> paths;
  for (const auto& c : compared) paths.push_back(c.path);
  const auto looks = look_at(paths, look_at_compared, Clock::now() + LOOK_BOUND, true);
  const std::string text = normal_local_path(source);
  for (std::size_t i = 0; i < compared.size(); ++i) {
    const Look& look = looks[i];
    if (!look.answered) {
      LOGW << "The real-time folder " << orvik::quoted(compared[i].path) << " gave no answer within "
           << LOOK_BOUND.count() << " ms: compared by its path";
    }
    // One that cannot be looked at now (gone, replaced by a file) is compared as its path reads.
    const bool same = look.answered && look.err == 0 ? look.folder == named.folder
                                                      : normal_local_path(compared[i].path) == text;
    if (!same) continue;
    LOGI << "Refused the real-time folder " << orvik::quoted(source) << ": watched for " << host << " as "
         << orvik::quoted(compared[i].path) << (compared[i].id != 0 ? ", instance " + std::to_string(compared[i].id) : "");
    return frontend_error::realtime_listed;
  }

  std::unique_lock lock(mutex_);
  wait_for_earlier_turns(lock, turn.number_);
  for (const std::uint64_t key : gone) taken_.erase(key);
  for (const auto& [key, t] : taken_) {
    if (t.host != host || looked.count(key) != 0 || !(t.folder == named.folder)) continue;
    LOGI << "Refused the real-time folder " << orvik::quoted(source) << ": an instance for " << host
         << " is made of it already";
    return frontend_error::realtime_listed;
  }
  const std::uint64_t key = ++next_key_;
  taken_.emplace(key, Taken{host, source, named.folder, 0});
  claim.reset(new Folder_Claim(*this, key));
  return 0;
}

void Realtime_Folders::release(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  taken_.erase(key);
}

void Realtime_Folders::keep(std::uint64_t key, std::int32_t id) {
  std::lock_guard lock(mutex_);
  auto it = taken_.find(key);
  if (it != taken_.end()) it->second.id = id;
}
