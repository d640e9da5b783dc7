// libFuzzer target for the Radiance HDR decoder: any input must fail with a sentence or decode to a
// well-formed image that the HDR encoder writes back at the same size.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pxl;
  auto r = decode_hdr({data, size}, {});
  fuzz::check_decoded(r);
  fuzz::check_round_trip(r, encode_hdr, decode_hdr, PixelFormat::rgb32f, false);
  return 0;
}
