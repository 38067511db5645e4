/*
 * Checks that data compressed with zstd comes back unchanged however it is cut up, that broken
 * input is refused, and which file names are sent uncompressed. round_trip() feeds chunks to a
 * compressor, collects the pieces handed to its callback and replays them through a decompressor.
 * One Compressor_Cache supplies the coders for all six round trips, so taking them for one stream
 * after another is tested too.
 */
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libquarn/compressor.h"

namespace {

using namespace libquarn;

void fill(Buffer& b, const std::string& s) {
  // The extra byte keeps the requested size above zero for an empty string. A failed ASSERT leaves
  // only this helper, so the caller still runs on.
  ASSERT_TRUE(b.expand(static_cast<std::uint32_t>(s.size()) + 1));
  std::copy(s.begin(), s.end(), b.addr());
  b.set_used_size(static_cast<std::uint32_t>(s.size()));
}

// Compresses in chunks the way a sender does and decompresses the pieces the way a receiver does.
std::string round_trip(Compressor& c, Decompressor& d, const std::string& data, std::size_t chunk,
                       std::vector<std::size_t>* pieces = nullptr) {
  std::vector<std::string> frames;
  Buffer in;
  for (std::size_t i = 0; i < data.size(); i += chunk) {
    fill(in, data.substr(i, chunk));
    // True for the chunk that reaches the end: 300000 bytes in chunks of 65536 take five calls,
    // the fifth at offset 262144 with 37856 bytes. Empty data makes no call at all.
    bool last = i + chunk >= data.size();
    EXPECT_TRUE(c.handle(in, last, [&](const void* p, std::uint64_t n) {
      frames.emplace_back(static_cast<const char*>(p), n);
      return true;
    }));
  }
  std::string out;
  for (const auto& f : frames) {
    if (pieces) pieces->push_back(f.size());
    if (f.empty()) continue;
    fill(in, f);
    EXPECT_TRUE(d.handle(in, [&](const void* p, std::uint64_t n) {
      out.append(static_cast<const char*>(p), n);
      return true;
    }));
  }
  return out;
}

TEST(Compressor_Test, ZstdRoundTripsAcrossStreams) {
  Compressor_Cache cache;
  std::mt19937 rng(7);
  std::string noise(300000, '\0');
  for (auto& ch : noise) ch = static_cast<char>(rng());
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i % 97) + "\n";
  for (const std::string* data : {&noise, &text}) {
    for (std::size_t chunk : {std::size_t(4096), std::size_t(65536), data->size()}) {
      auto c = cache.compressor(make_compression_algorithms());
      auto d = cache.decompressor(1);
      ASSERT_TRUE(c && d);
      std::vector<std::size_t> pieces;
      EXPECT_EQ(round_trip(*c, *d, *data, chunk, &pieces), *data);
      // Every piece but the last is a full output block.
      for (std::size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_EQ(pieces[i], CODER_BLOCK_SIZE);
    }
  }
}

TEST(Compressor_Test, CorruptInputFailsCleanly) {
  Compressor_Cache cache;
  auto d = cache.decompressor(1);
  ASSERT_TRUE(d);
  Buffer in;
  // The first four bytes are the zstd magic number, so the refusal has to come from what follows
  // them.
  fill(in, std::string("\x28\xB5\x2F\xFD garbage that is no zstd frame", 34));
  EXPECT_FALSE(d->handle(in, [](const void*, std::uint64_t) { return true; }));
  EXPECT_TRUE(cache.decompressor(1));  // reset for the next stream
  EXPECT_FALSE(cache.decompressor(0));
  EXPECT_FALSE(cache.compressor({}));
}

TEST(Compressor_Test, NeverCompressExtensionsGoPlain) {
  Context ctx(Role::source);
  ctx.set_compression_algorithms(make_compression_algorithms());
  ctx.set_ignore_extensions("zip/7z");
  EXPECT_FALSE(wants_compression(ctx, u"dir/a.txt"));  // compression still off
  ctx.set_compress(true);
  struct {
    const char16_t* path;
    // Only the last extension counts, and its case does not: a.ZIP goes plain, while a.zip.txt and
    // a name without an extension are compressed.
    bool compressed;
  } cases[] = {{u"dir/a.txt", true}, {u"dir/a.ZIP", false}, {u"dir/a.zip.txt", true},
               {u"dir/b.7z", false}, {u"dir/noext", true}};
  for (const auto& c : cases) EXPECT_EQ(wants_compression(ctx, c.path), c.compressed);
  ctx.set_compression_algorithms({});
  EXPECT_FALSE(wants_compression(ctx, u"dir/a.txt"));
}

}  // namespace
