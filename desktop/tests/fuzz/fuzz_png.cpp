// libFuzzer target for the PNG decoder: any input must fail cleanly or decode, at full size
// and at the reduced size thumbnails ask for, and its colour profile must do no harm.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pxl::fuzz::check_decode_with_profile(pxl::decode_png, {data, size});
  return 0;
}
