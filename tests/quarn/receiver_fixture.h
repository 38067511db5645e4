// A session root and a folder beside it on a disk-backed file system, and a scripted peer that
// talks to a receiver over the in-memory pipe.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "libquarn/buffer_connection.h"
#include "libquarn/buffer_endpoint.h"
#include "libquarn/file_access.h"
#include "libquarn/network.h"
#include "orvik/text.h"

namespace receiver_test {

namespace stdfs = std::filesystem;

class Two_Folders : public ::testing::Test {
protected:
  void SetUp() override {
    // /var/tmp is disk-backed on Debian; /tmp may be tmpfs, which keeps no user.* xattrs.
    std::string base = ::access("/var/tmp", W_OK) == 0 ? "/var/tmp" : ::testing::TempDir();
    std::string tmpl = base + "/quarn-receiver-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    stdfs::create_directories(base_ + "/root");
    stdfs::create_directories(base_ + "/outside");
  }
  void TearDown() override {
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(base_, ec); it != stdfs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_directory() && !it->is_symlink()) ::chmod(it->path().c_str(), 0700);
    stdfs::remove_all(base_, ec);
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

// Two crossed in-memory connections: `peer` is the scripted side, `local` the receiver's.
struct Pipe {
  Pipe() {
    auto a = std::make_shared<libquarn::Buffer_Endpoint>(1 << 20);
    auto b = std::make_shared<libquarn::Buffer_Endpoint>(1 << 20);
    peer = std::make_shared<libquarn::Buffer_Connection>(a, b);
    local = std::make_shared<libquarn::Buffer_Connection>(b, a);
    peer->connect("", 0, 0);
    local->connect("", 0, 0);
  }
  std::shared_ptr<libquarn::Buffer_Connection> peer;
  std::shared_ptr<libquarn::Buffer_Connection> local;
};

}  // namespace receiver_test
