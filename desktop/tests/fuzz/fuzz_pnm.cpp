// libFuzzer target for the netpbm (PBM/PGM/PPM/PAM) decoder: any input must fail with a sentence or decode to a
// well-formed image that the PPM encoder writes back exactly.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pxl;
  auto r = decode_pnm({data, size}, {});
  fuzz::check_decoded(r);
  fuzz::check_round_trip(r, encode_ppm, decode_pnm, PixelFormat::rgb8);
  return 0;
}
