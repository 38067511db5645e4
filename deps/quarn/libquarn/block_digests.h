// MD5 digests of consecutive whole blocks of one open file, worked out on the digest pool's threads
// (and on the caller's while it waits), each block read at its own offset.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libquarn/file_io.h"

namespace libquarn {

class Block_Digests {
public:
  Block_Digests() = default;
  // Gives up what is left and waits for the blocks being digested.
  ~Block_Digests();
  Block_Digests(const Block_Digests&) = delete;
  Block_Digests& operator=(const Block_Digests&) = delete;

  // Begins on up to `count` blocks from `offset` and returns at once. The reader stays open, and
  // this object alive, until wait() has returned.
  void start(const File_Reader& reader, std::uint64_t offset, std::uint32_t block_size, std::uint32_t count);
  // Only the first `count` blocks are wanted after all; later ones are not read any more.
  void limit(std::uint32_t count);
  // Helps with what is left, then gives what reading the wanted blocks one by one in order would
  // give: the digests of the whole blocks before the first short one (which sets eof and has no
  // digest), or false with the error of the first block that could not be read or digested.
  bool wait(bool& eof, std::vector<std::string>& digests, int& error);

  // Start and wait in one.
  static bool build(const File_Reader& reader, std::uint64_t offset, std::uint32_t block_size, std::uint32_t count,
                    bool& eof, std::vector<std::string>& digests, int& error);

  struct State;

private:
  std::shared_ptr<State> state_;
};

}  // namespace libquarn
