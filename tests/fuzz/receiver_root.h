// The small root a receiver session of the fuzz target starts from; the seed sessions of its corpus
// were recorded against the same root, so they replay as they were recorded.
#pragma once

#include <sys/xattr.h>

#include <filesystem>
#include <string>

#include "fuzz_support.h"

namespace fuzz {

inline void make_receiver_root(const std::string& root) {
  namespace fs = std::filesystem;
  remove_tree(root);
  fs::create_directories(root + "/dir/sub");
  write_file(root + "/a.txt", "hello\n");
  std::string big(100000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  write_file(root + "/dir/b.bin", big);
  // Links out of the root, planted as a hostile earlier session could have left them.
  fs::create_symlink("../outside", root + "/link_out");
  fs::create_symlink("../../outside/secret.txt", root + "/dir/file_link");
  write_file(root + "/.hidden", "h");
  (void)::setxattr((root + "/.hidden").c_str(), "user.ads.s1", "stream", 6, 0);
}

}  // namespace fuzz
