// Compression frames from an arbitrary peer.
#include <memory>

#include "fuzz_input.h"
#include "libquarn/frame.h"

using namespace libquarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto conn = std::make_shared<fuzz::Input_Connection>(data, size);
  Compression_Frame frame(conn);
  static Buffer out;
  bool last = false;
  // The cap of 64 bounds the work one input can cause; the loop ends sooner at a failed read or a
  // last frame.
  for (int i = 0; i < 64 && frame.read(out, last) && !last; ++i) {
  }
  return 0;
}
