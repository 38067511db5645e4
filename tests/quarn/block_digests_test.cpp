// Block digests worked out on several threads give exactly what reading the blocks one by one does.
#include "libquarn/block_digests.h"

#include <gtest/gtest.h>

#include "libquarn/bcdigest_file_sender.h"
#include "sender_peer.h"

namespace {

using namespace libquarn;
using sender_test::md5;
using sender_test::pattern;
using sender_test::Temp_Dir;

// The digests of up to count whole blocks from offset, read in order; a short block ends them.
std::vector<std::string> one_by_one(const std::string& data, std::uint64_t offset, std::uint32_t bs,
                                    std::uint32_t count, bool& eof) {
  std::vector<std::string> out;
  eof = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t at = offset + std::uint64_t(i) * bs;
    if (at + bs > data.size()) {
      eof = true;
      break;
    }
    out.push_back(md5(data.substr(at, bs)));
  }
  return out;
}

TEST(Block_Digests, SameAsReadingBlockByBlock) {
  struct Case {
    const char* name;
    std::size_t size;
    std::uint32_t bs;
    std::uint64_t offset;
    std::uint32_t count;
    std::uint32_t wanted;  // limit() after start; equal to count for none
  };
  const Case cases[] = {
      {"empty file", 0, 64, 0, 10, 10},
      {"shorter than a block", 50, 64, 0, 10, 10},
      {"whole blocks only", 64 * 40, 64, 0, 4000, 4000},
      {"short last block", 64 * 40 + 7, 64, 0, 4000, 4000},
      {"many threads' worth", 16 * 5000 + 3, 16, 0, 4000, 4000},
      {"from an offset inside", 64 * 40 + 7, 64, 64 * 9, 4000, 4000},
      {"fewer asked than there are", 64 * 40, 64, 64, 13, 13},
      {"none asked", 64 * 40, 64, 0, 0, 0},
      {"offset at the end", 64 * 40, 64, 64 * 40, 5, 5},
      {"offset beyond the end", 64 * 40, 64, 64 * 50, 5, 5},
      {"fewer wanted after the start", 16 * 5000, 16, 0, 4000, 17},
      {"none wanted after the start", 16 * 5000, 16, 0, 4000, 0},
      {"64 KiB blocks", 65536 * 20 + 100, 65536, 65536, 4000, 4000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Temp_Dir dir;
    const std::string data = pattern(c.size, 5);
    dir.write("f.bin", data);
    File_Reader reader;
    ASSERT_TRUE(reader.open((dir.path / "f.bin").u16string()));
    bool want_eof = false;
    const auto expected = one_by_one(data, c.offset, c.bs, c.wanted, want_eof);
    for (int round = 0; round < 5; ++round) {
      Block_Digests run;
      run.start(reader, c.offset, c.bs, c.count);
      run.limit(c.wanted);
      bool eof = true;
      std::vector<std::string> digests;
      int err = -1;
      ASSERT_TRUE(run.wait(eof, digests, err));
      EXPECT_EQ(eof, want_eof);
      EXPECT_EQ(digests, expected);
      EXPECT_EQ(err, 0);
    }
  }
}

// The sender's two steps: what was started for a whole request, cut to the count the answer holds.
TEST(Block_Digests, BuilderFinishesWithTheAnsweredCount) {
  Temp_Dir dir;
  const std::string data = pattern(65536 * 12 + 5, 8);
  dir.write("f.bin", data);
  Digest_Builder<MD5_Digest> builder((dir.path / "f.bin").u16string());
  builder.start(65536, 65536, 4000);
  bool eof = true;
  std::vector<std::string> digests;
  ASSERT_TRUE(builder.finish(3, eof, digests));
  EXPECT_FALSE(eof);
  bool ref_eof = false;
  EXPECT_EQ(digests, one_by_one(data, 65536, 65536, 3, ref_eof));
  builder.start(65536 * 4, 65536, 4000);
  ASSERT_TRUE(builder.finish(4000, eof, digests));
  EXPECT_TRUE(eof);
  EXPECT_EQ(digests, one_by_one(data, 65536 * 4, 65536, 4000, ref_eof));
}

}  // namespace
