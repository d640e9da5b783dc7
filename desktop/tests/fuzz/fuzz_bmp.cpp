// libFuzzer target for the BMP/DIB decoder: any input must fail with a sentence or decode to a
// well-formed image that the BMP encoder writes back exactly.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pxl;
  auto r = decode_bmp({data, size}, {});
  fuzz::check_decoded(r);
  fuzz::check_round_trip(r, encode_bmp, decode_bmp, fuzz::rgb_or_rgba(r));
  return 0;
}
