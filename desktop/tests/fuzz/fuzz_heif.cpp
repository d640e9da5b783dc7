// libFuzzer target for the HEIF-family reader (libheif underneath): any input must fail cleanly
// or decode, at full size and through an embedded thumbnail, and its colour must do no harm.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pxl::fuzz::check_decode_with_profile(pxl::decode_heif, {data, size});
  return 0;
}
