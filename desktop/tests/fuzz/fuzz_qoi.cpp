// libFuzzer target for the QOI decoder: any input must fail with a sentence or decode to a
// well-formed image that the QOI encoder writes back exactly.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pxl;
  auto r = decode_qoi({data, size}, {});
  fuzz::check_decoded(r);
  fuzz::check_round_trip(r, encode_qoi, decode_qoi, fuzz::rgb_or_rgba(r));
  return 0;
}
