// A session root and a folder beside it on a disk-backed file system, and a scripted peer that
// talks to a receiver over the in-memory pipe.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libquarn/buffer_connection.h"
#include "libquarn/buffer_endpoint.h"
#include "libquarn/file_access.h"
#include "libquarn/network.h"
#include "orvik/text.h"
#include "support/test_world.h"

namespace receiver_test {

namespace stdfs = std::filesystem;

using test_support::in_own_mount_namespace;

class Two_Folders : public ::testing::Test {
protected:
  void SetUp() override {
    // Disk-backed: tmpfs keeps no user.* xattrs.
    base_ = test_support::make_world("quarn-receiver").string();
    ASSERT_FALSE(base_.empty()) << std::strerror(errno);
    stdfs::create_directories(base_ + "/root");
    stdfs::create_directories(base_ + "/outside");
  }
  void TearDown() override {
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(base_, ec); it != stdfs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_directory() && !it->is_symlink()) ::chmod(it->path().c_str(), 0700);
    test_support::remove_world(base_);
  }
  std::string root() const { return base_ + "/root"; }
  std::string outside() const { return base_ + "/outside"; }
  std::u16string wroot() const { return orvik::utf8_to_utf16(root()); }
  static void write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string base_;
};

// What a tree holds, item by item: kind, content or link target, size, modification time, streams.
struct Item {
  char kind = '?';
  std::string content;
  std::int64_t mtime_sec = 0;
  long mtime_nsec = 0;
  std::map<std::string, std::string> streams;
  bool operator==(const Item&) const = default;
};

inline std::map<std::string, Item> snapshot(const std::string& root) {
  std::map<std::string, Item> out;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    const std::string rel = stdfs::relative(it->path(), root).string();
    Item item;
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      item.kind = 'l';
      item.content = stdfs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      item.kind = 'd';
    } else {
      item.kind = 'f';
      std::ifstream f(it->path(), std::ios::binary);
      item.content.assign(std::istreambuf_iterator<char>(f), {});
      item.mtime_sec = st.st_mtim.tv_sec;
      item.mtime_nsec = st.st_mtim.tv_nsec;
    }
    std::vector<std::string> names;
    if (item.kind != 'l' && libquarn::file_access::list_streams_path(it->path().string(), names))
      for (const auto& n : names) libquarn::file_access::read_stream_path(it->path().string(), n, item.streams[n]);
    out[rel] = item;
  }
  return out;
}

// Keeps what one side sends, for reading once its session has ended.
class Recording_Connection : public libquarn::Connection {
public:
  explicit Recording_Connection(libquarn::Connection_Ptr inner) : inner_(std::move(inner)) {}
  bool connect(const std::string& h, std::uint16_t p, int t) override { return inner_->connect(h, p, t); }
  int send_n(const void* d, int n) override {
    if (n > 0) sent.append(static_cast<const char*>(d), static_cast<std::size_t>(n));
    return inner_->send_n(d, n);
  }
  int recv_n(void* d, int n) override { return inner_->recv_n(d, n); }
  bool flush() override { return inner_->flush(); }
  bool disconnect() override { return inner_->disconnect(); }
  std::string sent;

private:
  libquarn::Connection_Ptr inner_;
};

// Two crossed in-memory connections: `peer` is the scripted side, `local` the receiver's.
struct Pipe {
  explicit Pipe(int size = 1 << 20) {
    auto a = std::make_shared<libquarn::Buffer_Endpoint>(size);
    auto b = std::make_shared<libquarn::Buffer_Endpoint>(size);
    peer = std::make_shared<libquarn::Buffer_Connection>(a, b);
    local = std::make_shared<libquarn::Buffer_Connection>(b, a);
    peer->connect("", 0, 0);
    local->connect("", 0, 0);
  }
  std::shared_ptr<libquarn::Buffer_Connection> peer;
  std::shared_ptr<libquarn::Buffer_Connection> local;
};

}  // namespace receiver_test
