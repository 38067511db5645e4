// The client's main job, end to end on this machine: the front-end double starts the client, which
// registers with the management-server double, creates an instance of a sample folder and sends it
// through the relay double to a peer sync node standing in for a cloud desktop.
//
//   demo --bin <path of the vantorel executable> [--realtime] [--keep]
//
// --realtime makes the instance a real-time one: after its first pass the demo creates, changes,
// renames and deletes files in the watched folder and shows them arriving on the other side.
// --keep leaves the demo's temporary folder in place, and names it and the client's log. Everything
// listens on 127.0.0.1 only, and everything started here ends with the demo, which removes all it made,
// also when it is interrupted (SIGINT, SIGTERM): it then stops the client and the doubles at once,
// removes its folder and ends with 128 and the signal's number.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "frontend_double.h"
#include "sync_cloud.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The signal that interrupted the demo, 0 until one came.
std::atomic<int> g_signal{0};

void on_signal(int signal) { g_signal = signal; }

// Thrown where a wait of the demo sees that it was interrupted.
struct Interrupted {};

const auto g_start = Clock::now();

std::string elapsed() {
  char buf[32];
  const double s = std::chrono::duration<double>(Clock::now() - g_start).count();
  std::snprintf(buf, sizeof buf, "[%6.1fs]", s);
  return buf;
}

void say(const std::string& text) { std::cout << elapsed() << " " << text << std::endl; }

std::string human_size(std::uint64_t n) {
  char buf[32];
  if (n < 1024) std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
  else if (n < 1024 * 1024) std::snprintf(buf, sizeof buf, "%.1f KiB", n / 1024.0);
  else std::snprintf(buf, sizeof buf, "%.1f MiB", n / 1048576.0);
  return buf;
}

std::string status_name(int s) {
  static const char* names[] = {"running", "stopped", "error", "finished", "pending", "deleted"};
  return s >= 0 && s < 6 ? names[s] : "status " + std::to_string(s);
}

void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The sample folder: nested folders, UTF-8 names, small files and three of 12 MiB (each above the
// size that the client sends alone, so that its progress shows file by file).
void make_sample(const fs::path& root) {
  write_file(root / "readme.txt", "A sample folder made by the vantorel demo.\n");
  write_file(root / "docs/plan.md", "# Plan\n\n1. push\n2. watch\n");
  write_file(root / "docs/Übersicht 2024.txt", "Zusammenfassung\n");
  write_file(root / "docs/日本語/メモ.txt", "こんにちは\n");
  write_file(root / "photos/été/plage-01.jpg", random_bytes(180 * 1024, 1));
  write_file(root / "photos/été/plage-02.jpg", random_bytes(240 * 1024, 2));
  for (unsigned i = 1; i <= 3; ++i)
    write_file(root / ("video/clip-" + std::to_string(i) + ".bin"), random_bytes(12 * 1024 * 1024, 2 + i));
  fs::create_directories(root / "empty folder");
}

// Files under `root`, relative path → size.
std::map<std::string, std::uintmax_t> tree(const fs::path& root) {
  std::map<std::string, std::uintmax_t> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto rel = fs::relative(it->path(), root, ec).string();
    if (it->is_directory(ec)) out[rel + "/"] = 0;
    else if (it->is_regular_file(ec)) out[rel] = it->file_size(ec);
  }
  return out;
}

// Pads UTF-8 text to `width` characters (East Asian characters count two columns).
std::string pad(const std::string& text, std::size_t width) {
  std::size_t columns = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) == 0x80) continue;
    columns += c >= 0xE3 && c <= 0xEF ? 2 : 1;
  }
  return columns >= width ? text : text + std::string(width - columns, ' ');
}

void print_tree(const fs::path& root) {
  for (const auto& [rel, size] : tree(root)) {
    if (rel.back() == '/') std::cout << "           " << rel << "\n";
    else std::cout << "           " << pad(rel, 40) << " " << human_size(size) << "\n";
  }
  std::cout.flush();
}

class Demo {
public:
  Demo(std::string bin, bool realtime, bool keep) : bin_(std::move(bin)), realtime_(realtime), keep_(keep) {}
  ~Demo() { stop_all(); }

  // The exit status: 0 once the client ended well, 128 and the signal's number where interrupted.
  int run();

private:
  int run_i();
  json ask(const std::string& func, const json& params, std::chrono::milliseconds limit = 20s) {
    const std::string id = fe_.send_request(func, params);
    std::optional<json> r;
    if (!until([&] { return (r = fe_.wait_reply(id, 100ms)).has_value(); }, limit))
      throw std::runtime_error("no reply to \"" + func + "\" from the client");
    return *r;
  }
  bool interrupted() const { return g_signal.load() != 0; }
  // Whether `done` came true within `limit`, asked again and again (it may wait a moment itself);
  // throws Interrupted once the demo is interrupted.
  template <typename F>
  bool until(F done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      if (interrupted()) throw Interrupted{};
      if (done()) return true;
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
  // The client first, then the doubles; then what the demo made goes, unless it is to be kept.
  void stop_all();
  int end_interrupted();
  // Says why, keeps the demo's files to be looked at; 1. Interrupted instead where the demo was.
  int fail(const std::string& why);
  bool watch(std::int64_t id, std::chrono::seconds limit, std::size_t finishes_before);
  std::string log_path() const { return (fs::path(client_.work_dir()) / "cfg/dorvane/logs/vantorel.log").string(); }
  void show_file_page(std::int64_t id);
  bool realtime_changes();

  std::string bin_;
  bool realtime_;
  bool keep_;
  fs::path base_;
  fs::path sample_;
  fs::path desk_;
  test_doubles::Sync_Cloud cloud_;
  test_doubles::Frontend_Double fe_;
  test_doubles::Vantorel_Process client_;
};

void Demo::stop_all() {
  client_.kill_now();
  cloud_.stop();
  std::error_code ec;
  if (!keep_ && !base_.empty()) fs::remove_all(base_, ec);
}

int Demo::end_interrupted() {
  const int signal = g_signal.load();
  std::cout << "\nThe demo was interrupted (" << ::strsignal(signal) << "): stopping the client and the doubles"
            << std::endl;
  stop_all();
  if (keep_) say("Stopped. The demo's files are kept in " + base_.string() + ", the client's log is " + log_path());
  else if (!base_.empty()) say("Stopped, and removed " + base_.string());
  return 128 + signal;
}

int Demo::fail(const std::string& why) {
  if (interrupted()) throw Interrupted{};
  std::cout << "\nThe demo failed: " << why << "\n";
  const std::string log = client_.log();
  if (!log.empty()) {
    std::cout << "Last lines of the client's log (" << log_path() << "):\n";
    std::istringstream in(log);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    for (std::size_t i = lines.size() > 30 ? lines.size() - 30 : 0; i < lines.size(); ++i) std::cout << "  " << lines[i] << "\n";
  }
  keep_ = true;
  std::cout << "The demo's files are kept in " << base_.string() << ", the client's log is " << log_path() << std::endl;
  return 1;
}

int Demo::run() {
  try {
    return run_i();
  } catch (const Interrupted&) {
    return end_interrupted();
  }
}

int Demo::run_i() {
  const fs::path exe = fs::absolute(bin_);
  if (!fs::exists(exe)) {
    std::cerr << "No client executable at " << exe.string() << std::endl;
    return 2;
  }
  std::string tmpl = (fs::temp_directory_path() / "vantorel-demo-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::cerr << "Cannot make a temporary folder" << std::endl;
    return 2;
  }
  base_ = fs::absolute(tmpl);
  sample_ = base_ / "Mes documents";
  desk_ = base_ / "cloud-desktop";
  fs::create_directories(desk_);

  std::cout << "vantorel demo: a " << (realtime_ ? "real-time" : "push") << " instance of a sample folder, sent to a "
            << "stand-in cloud desktop.\nEverything runs on 127.0.0.1 in " << base_.string() << "\n\n";

  make_sample(sample_);
  say("Made the sample folder " + sample_.string() + ":");
  print_tree(sample_);
  if (interrupted()) throw Interrupted{};

  // The doubles' own complaints (such as the client's reachability probes of the relay) go to a
  // file of their own, not between the demo's lines.
  const int doubles_log = ::open((base_ / "doubles.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (doubles_log >= 0) {
    ::dup2(doubles_log, 2);
    ::close(doubles_log);
  }

  test_doubles::Sync_Cloud::Options o;
  o.doubles_dir = fs::canonical("/proc/self/exe").parent_path().string();
  o.peer_root = desk_.string();
  o.peer_state = (base_ / "cloud-desktop-state").string();
  // Loopback is too fast to watch: the way to the cloud desktop passes 4 MiB a second.
  o.throttle_bytes_per_second = 4 * 1024 * 1024;
  std::string error;
  if (!cloud_.start(o, &error)) return fail(error);
  say("Started the cloud desktop's sync node (peer node), serving " + desk_.string());
  say("Started the relay double on 127.0.0.1:" + std::to_string(cloud_.relay_port()) +
      ", in front of the peer node (at 4 MiB/s, so that the progress can be followed)");
  say("Started the management-server double on " + cloud_.manager_address() +
      " (its start-sync answer points at the relay)");

  const fs::path work = base_ / "client";
  if (!client_.start(exe.parent_path().string(), work.string(), fe_.port(),
                     cloud_.client_config((base_ / "client/db").string())))
    return fail("the client did not start");
  say("Started the front-end double on 127.0.0.1:" + std::to_string(fe_.port()) + " and the client " +
      (work / "bin/vantorel").string());
  if (!until([&] { return fe_.wait_connected(100ms); }, 20s)) return fail("the client did not connect to the front-end double");
  say("The client connected to the front-end");

  json r = ask("register", {{"username", "demo"}, {"serverList", {{{"serverName", "pc,desk-A"}}}}}, 40s);
  if (r.value("retcode", "") != "0000") return fail("\"register\" answered " + r.dump());
  say("register: logged in to the manager as \"demo\" (retcode 0000)");

  json desks = ask("getHostnameDst", json::object());
  say("getHostnameDst: cloud desktops " + desks["params"].value("hostname", json::array()).dump());

  json create = {{"dstId", "desk-A"},
                 {"srcDir", sample_.string() + "/"},
                 {"dstDir", "C:\\Users\\demo\\Documents\\"},
                 {"realtime", realtime_},
                 {"followDelete", true}};
  r = ask("createSync", create, 30s);
  if (r.value("retcode", "") != "0000") return fail("\"createSync\" answered " + r.dump());
  const auto ids = cloud_.instance_ids();
  if (ids.empty()) return fail("the manager knows no instance");
  const std::int64_t id = ids.back();
  MigrateInstance inst;
  cloud_.instance(static_cast<std::int32_t>(id), inst);
  say("createSync: the manager created instance " + std::to_string(id) + " \"" + inst.name() + "\" (" +
      (realtime_ ? "real-time, follow-delete" : "push") + ")");

  if (!watch(id, 180s, 0)) return fail("the first pass did not finish in time");
  show_file_page(id);
  say("The cloud desktop's folder now holds:");
  print_tree(desk_);

  if (realtime_) {
    const auto finishes = cloud_.count_status(static_cast<std::int32_t>(id), INSTANCE_FINISH);
    if (!realtime_changes()) return fail("a change did not arrive in time");
    // The changes arrived; the instance finishes once it has taken them all.
    if (!watch(id, 60s, finishes)) return fail("the instance did not finish in time");
  }

  r = ask("exit", {{"return", 0}}, 30s);
  say("exit: the client logged out (retcode " + r.value("retcode", "?") + ")");
  std::optional<int> code;
  until([&] { return (code = client_.wait_exit(100ms)).has_value(); }, 30s);
  if (!code) return fail("the client did not end after \"exit\"");
  say("The client ended with exit code " + std::to_string(*code));
  cloud_.stop();
  say("Stopped the doubles.");
  if (keep_) say("The demo's files are kept in " + base_.string() + ", the client's log is " + log_path());
  std::cout << "\nDone." << std::endl;
  return *code == 0 ? 0 : 1;
}

// Polls the instance list until the instance has finished what it was given (a push its run, a
// real-time instance what it has to send now: the manager has been told of more finishes than
// `finishes_before`), printing
// what the client reports as it changes, and about once a second what the way to the cloud desktop
// has carried so far (the sample's files do not compress: about their bytes, with the protocol's own).
bool Demo::watch(std::int64_t id, std::chrono::seconds limit, std::size_t finishes_before) {
  std::string last;
  std::uint64_t last_carried = 0;
  auto last_said = Clock::now();
  const auto end = Clock::now() + limit;
  while (Clock::now() < end && !interrupted()) {
    json list = ask("getInstanceList", nullptr);
    for (const auto& i : list["params"].value("instanceList", json::array())) {
      if (i.value("id", std::int64_t(0)) != id) continue;
      const int status = i.value("status", -1);
      const auto files = i.value("totalFiles", std::int64_t(0));
      const auto done = i.value("finishFiles", std::int64_t(0));
      const auto size = i.value("totalSize", std::int64_t(0));
      char progress[32];
      std::snprintf(progress, sizeof progress, "%.0f%%", i.value("instanceProgress", 0.0));
      // The speed the client reported, in bytes a second.
      std::string speed = i.value("transferSpeed", "");
      if (!speed.empty() && speed.find_first_not_of("0123456789") == std::string::npos)
        speed = speed == "0" ? std::string() : human_size(std::stoull(speed)) + "/s";
      const std::string line = "getInstanceList: instance " + std::to_string(id) + " " + status_name(status) + ", " +
                               progress + (speed.empty() ? "" : " at " + speed) + ", " + std::to_string(done) +
                               " of " + std::to_string(files) + " entries done";
      const std::uint64_t carried = cloud_.carried();
      const bool tick = Clock::now() - last_said >= 1s && carried != last_carried;
      if (line != last || tick) {
        say(line + "; the relay has carried " + human_size(carried) + " of " +
            human_size(static_cast<std::uint64_t>(size)));
        last = line;
        last_carried = carried;
        last_said = Clock::now();
      }
      if (status == 2) return false;
      if (files > 0 && done == files && status == 3 &&
          cloud_.count_status(static_cast<std::int32_t>(id), INSTANCE_FINISH) > finishes_before)
        return true;
    }
    std::this_thread::sleep_for(300ms);
  }
  return false;
}

void Demo::show_file_page(std::int64_t id) {
  json page = ask("getInstanceFiles", {{"instanceId", id}, {"pageIndex", 1}, {"itemsPerPage", 100}});
  const auto& p = page["params"];
  say("getInstanceFiles: page 1 of instance " + std::to_string(id) + ", " +
      std::to_string(p.value("finishFiles", 0)) + " of " + std::to_string(p.value("totalFiles", 0)) + " finished");
  std::printf("           %-9s %10s  %s\n", "status", "size", "file");
  for (const auto& f : p.value("files", json::array())) {
    std::string src = f.value("src", "");
    const std::string root = sample_.string() + "/";
    if (src.rfind(root, 0) == 0) src = src.substr(root.size());
    std::printf("           %-9s %10s  %s\n", status_name(f.value("status", -1)).c_str(),
                human_size(f.value("fileSize", std::uint64_t(0))).c_str(), src.c_str());
  }
  std::cout.flush();
}

// Changes in the watched folder, and their arrival on the other side.
bool Demo::realtime_changes() {
  // The peer node puts the instance under the source folder's own name, or at its root.
  auto arrived = [&](const std::string& rel) -> fs::path {
    for (const fs::path& p : {desk_ / rel, desk_ / sample_.filename() / rel})
      if (fs::exists(p)) return p;
    return {};
  };
  struct Change {
    std::string what;
    std::function<void()> act;
    std::function<bool()> done;
  };
  const std::string changed = "# Plan\n\n1. push\n2. watch\n3. changed while watched\n";
  const std::string fresh = random_bytes(300 * 1024, 4);
  std::vector<Change> changes = {
      {"created notes/new note.txt",
       [&] { write_file(sample_ / "notes/new note.txt", "written while watched\n"); },
       [&] { auto p = arrived("notes/new note.txt"); return !p.empty() && read_file(p) == "written while watched\n"; }},
      {"created photos/été/plage-03.jpg (300 KiB)",
       [&] { write_file(sample_ / "photos/été/plage-03.jpg", fresh); },
       [&] { auto p = arrived("photos/été/plage-03.jpg"); return !p.empty() && read_file(p) == fresh; }},
      {"changed docs/plan.md", [&] { write_file(sample_ / "docs/plan.md", changed); },
       [&] { auto p = arrived("docs/plan.md"); return !p.empty() && read_file(p) == changed; }},
      {"renamed docs/Übersicht 2024.txt to docs/Übersicht 2025.txt",
       [&] { fs::rename(sample_ / "docs/Übersicht 2024.txt", sample_ / "docs/Übersicht 2025.txt"); },
       [&] { return !arrived("docs/Übersicht 2025.txt").empty() && arrived("docs/Übersicht 2024.txt").empty(); }},
      {"deleted readme.txt (follow-delete is on)", [&] { fs::remove(sample_ / "readme.txt"); },
       [&] { return arrived("readme.txt").empty(); }},
  };
  // The watch is set up by the folder monitor's first pass, a moment after the instance starts.
  const std::string line = "Initializing search structures for " + sample_.string();
  until([&] { return client_.log().find(line) != std::string::npos; }, 30s);
  say("The folder is watched now. A change is sent once it has settled (about 10 seconds).");
  for (auto& c : changes) {
    c.act();
    say("In the watched folder: " + c.what);
  }
  std::vector<bool> seen(changes.size(), false);
  const auto end = Clock::now() + 120s;
  while (Clock::now() < end && !interrupted()) {
    bool all = true;
    for (std::size_t i = 0; i < changes.size(); ++i) {
      if (!seen[i] && changes[i].done()) {
        seen[i] = true;
        say("On the cloud desktop: " + changes[i].what);
      }
      all = all && seen[i];
    }
    if (all) {
      say("The cloud desktop's folder now holds:");
      print_tree(desk_);
      return true;
    }
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin;
  bool realtime = false, keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--bin" && i + 1 < argc) bin = argv[++i];
    else if (a == "--realtime") realtime = true;
    else if (a == "--keep") keep = true;
    else {
      std::cerr << "usage: demo --bin <vantorel executable> [--realtime] [--keep]" << std::endl;
      return 2;
    }
  }
  if (bin.empty()) {
    std::cerr << "usage: demo --bin <vantorel executable> [--realtime] [--keep]" << std::endl;
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, on_signal);
  ::signal(SIGTERM, on_signal);
  try {
    Demo demo(bin, realtime, keep);
    return demo.run();
  } catch (const std::exception& e) {
    std::cout << "The demo failed: " << e.what() << std::endl;
    return 1;
  }
}
