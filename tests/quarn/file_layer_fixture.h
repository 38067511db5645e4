// A scratch folder on a disk-backed file system for the file-layer tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "libquarn/file_access.h"
#include "orvik/text.h"

namespace file_layer_test {

class Scratch : public ::testing::Test {
protected:
  void SetUp() override {
    // /var/tmp is disk-backed on Debian; /tmp may be tmpfs, which keeps no user.* xattrs.
    std::string base = ::access("/var/tmp", W_OK) == 0 ? "/var/tmp" : ::testing::TempDir();
    std::string tmpl = base + "/quarn-file-layer-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // Make everything removable again before cleaning up.
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory() && !it->is_symlink()) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(root_, ec);
  }
  void need_streams() {
    if (!libquarn::file_access::supports_streams(root_)) GTEST_SKIP() << "no user.* xattrs on " << root_;
  }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  std::u16string wpath(const std::string& rel) const { return orvik::utf8_to_utf16(path(rel)); }
  void write(const std::string& rel, const std::string& content) {
    std::ofstream(path(rel), std::ios::binary) << content;
  }
  std::string read(const std::string& rel) {
    std::ifstream f(path(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  void mkdir(const std::string& rel) { std::filesystem::create_directories(path(rel)); }

  std::string root_;
};

}  // namespace file_layer_test
