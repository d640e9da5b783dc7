// libFuzzer target for the ICO/CUR decoder: any input must fail with a sentence or decode to a
// well-formed image that the ICO encoder writes back exactly (below its PNG size).
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pxl;
  auto r = decode_ico({data, size}, {});
  fuzz::check_decoded(r);
  if (r && r->image.width < 256 && r->image.height < 256) {
    fuzz::check_round_trip(r, encode_ico, decode_ico, PixelFormat::rgba8);
  }
  return 0;
}
