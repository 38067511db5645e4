// The backup-stream writer over an arbitrary stream sequence (stream records, names, reparse
// buffers), applied to an item of a small root made afresh for every input, and the reparse-buffer
// parser. A sentinel beside the root must never change.
//
// Input: one byte of choices (a file or a folder, truncate), one byte seeding the sizes of the
// writes, then the sequence.
// Round trips: the sequence read back from the item, written to a second item and read again,
// holds the same streams; a parsed symbolic-link reparse buffer, made again, parses to the same
// target.
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz_support.h"
#include "libquarn/backup_stream.h"
#include "orvik/text.h"

using namespace libquarn;

namespace {

namespace fs = std::filesystem;

std::string g_box, g_root;
fuzz::Tree_Snapshot g_sentinel;

fuzz::Tree_Snapshot sentinel_snapshot() {
  fuzz::Tree_Snapshot all = fuzz::snapshot_tree(g_box), out;
  for (auto& [path, what] : all) {
    if (path == "." || path.rfind("root/", 0) == 0) continue;
    out[path] = path == "root" ? what.substr(0, what.find(' ')) : what;
  }
  return out;
}

std::string read_back(const std::string& path) {
  Backup_Reader r;
  if (!r.open(orvik::utf8_to_utf16(path))) return {};
  std::string out;
  char buf[4096];
  for (;;) {
    std::uint32_t n = sizeof buf;
    if (!r.read(buf, n) || n == 0) break;
    out.append(buf, n);
    if (out.size() > (8u << 20)) fuzz::finding("the reader does not end");
  }
  return out;
}

// The streams of a sequence as (id, name, data), in a stable order.
std::vector<std::tuple<std::uint32_t, std::string, std::string>> streams_of(const std::string& seq) {
  std::vector<std::tuple<std::uint32_t, std::string, std::string>> out;
  std::size_t pos = 0;
  while (pos + WIN32_STREAM_ID_SIZE <= seq.size()) {
    std::uint32_t id, name_size;
    std::uint64_t size;
    std::memcpy(&id, seq.data() + pos, 4);
    std::memcpy(&size, seq.data() + pos + 8, 8);
    std::memcpy(&name_size, seq.data() + pos + 16, 4);
    pos += WIN32_STREAM_ID_SIZE;
    if (name_size > seq.size() - pos || size > seq.size() - pos - name_size)
      fuzz::finding("the reader produced a truncated stream record");
    out.emplace_back(id, seq.substr(pos, name_size), seq.substr(pos + name_size, size));
    pos += name_size + size;
  }
  if (pos != seq.size()) fuzz::finding("the reader produced trailing bytes");
  std::sort(out.begin(), out.end());
  return out;
}

bool apply(const std::string& target, bool folder, bool truncate, const std::uint8_t* data, std::size_t size,
           std::uint32_t seed) {
  Backup_Writer w;
  w.set_root(orvik::utf8_to_utf16(g_root));
  const std::u16string t = orvik::utf8_to_utf16(target);
  if (!(folder ? w.open_existing(t) : w.open(t, truncate))) return false;
  fuzz::Rng rng(seed);
  std::size_t pos = 0;
  while (pos < size) {
    const std::size_t n = std::min<std::size_t>(size - pos, rng.size(rng.next() % 3 == 0 ? 40 : 5000));
    (void)w.write(data + pos, n);
    pos += n;
  }
  w.close();
  return true;
}

void make_root(bool folder) {
  fuzz::remove_tree(g_root);
  fs::create_directories(g_root);
  for (const char* item : {"/item", "/item2"}) {
    if (folder) fs::create_directories(g_root + item);
    else fuzz::write_file(g_root + item, "old content");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const std::string work = fuzz::enter_jail(argc, argv, "backup");
  fuzz::install_logger();
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{4 << 20, 4 << 20};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  g_box = work + "/box";
  g_root = g_box + "/root";
  fs::create_directories(g_box + "/outside");
  fuzz::write_file(g_box + "/outside/secret.txt", "secret");
  fuzz::write_file(g_box + "/beside.txt", "beside");
  make_root(false);
  g_sentinel = sentinel_snapshot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::string target;
    // A '\\' in a target cannot come back: on the wire it is the separator of a relative target.
    if (parse_symlink_reparse_data(std::string(reinterpret_cast<const char*>(data), size), target) &&
        target.find('\\') == std::string::npos) {
      std::string again;
      if (!parse_symlink_reparse_data(make_symlink_reparse_data(target), again) || again != target)
        fuzz::finding("a reparse buffer made from \"" + target + "\" parses to \"" + again + "\"");
    }
  }

  fuzz::Choices c(data, size);
  const std::uint8_t flags = c.byte();
  const std::uint32_t seed = c.byte();
  const bool folder = flags & 1;
  make_root(folder);
  if (apply(g_root + "/item", folder, flags & 2, data, size, seed)) {
    const std::string first = read_back(g_root + "/item");
    if (apply(g_root + "/item2", folder, true, reinterpret_cast<const std::uint8_t*>(first.data()), first.size(),
              seed)) {
      const std::string second = read_back(g_root + "/item2");
      if (streams_of(first) != streams_of(second)) fuzz::finding("a stream sequence read back does not write back");
    }
  }
  const std::string diff = fuzz::tree_difference(g_sentinel, sentinel_snapshot());
  if (!diff.empty()) fuzz::finding("the backup writer wrote outside its root: " + diff);
  return 0;
}
