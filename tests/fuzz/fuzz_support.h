// What the fuzz targets share beyond the input connection: the jail every target that can touch
// the file system or the network runs in, a logger that formats every record and drops it, a
// little reader of the input's leading choice bytes, and a snapshot of a folder tree.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <string>

#include "fuzz_input.h"

namespace fuzz {

// Puts the process into a mount and network namespace of its own: every mounted file system turns
// read-only except a fresh work folder (returned; disk-backed, under /var/tmp), the current folder
// and the folders named on the command line (libFuzzer's corpus and artifacts), and no network is
// reachable. A target that fails here ends the process with a message; it never runs unconfined.
// Call from LLVMFuzzerInitialize with its arguments.
std::string enter_jail(int* argc, char*** argv, const char* name);

// Installs a process logger that lets every severity through and writes nowhere (FUZZ_LOG=1 in the
// environment writes to standard error instead), so the records' formatting runs too.
void install_logger();

// Stops the run with a message: a finding of the target's own checks.
[[noreturn]] void finding(const std::string& what);

// Takes choice bytes from the front of the input, zeros when it runs out.
class Choices {
public:
  Choices(const std::uint8_t*& data, std::size_t& size) : data_(data), size_(size) {}
  std::uint8_t byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }

private:
  const std::uint8_t*& data_;
  std::size_t& size_;
};

// A small deterministic generator for chunk sizes (xorshift).
class Rng {
public:
  explicit Rng(std::uint32_t seed) : s_(seed ? seed : 0x9E3779B9u) {}
  std::uint32_t next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 17;
    s_ ^= s_ << 5;
    return s_;
  }
  // 1 .. max
  std::uint32_t size(std::uint32_t max) { return 1 + next() % max; }

private:
  std::uint32_t s_;
};

// Everything under a folder that a change would show: per relative path its kind, mode, size,
// modification time, content (files), target (links) and user.* xattrs.
using Tree_Snapshot = std::map<std::string, std::string>;
Tree_Snapshot snapshot_tree(const std::string& folder);
// The first difference between two snapshots as a readable line, empty when they are equal.
std::string tree_difference(const Tree_Snapshot& before, const Tree_Snapshot& after);

// Removes a folder's whole tree without following links (an empty or missing folder is fine).
void remove_tree(const std::string& folder);
void write_file(const std::string& path, const std::string& content);

}  // namespace fuzz
