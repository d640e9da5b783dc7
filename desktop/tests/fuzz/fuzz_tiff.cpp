// libFuzzer target for the TIFF decoder: any input must fail cleanly or decode, at full size
// and at the reduced size thumbnails ask for, its colour profile must do no harm,
// and its frames are counted without harm.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (pxl::count_frames(pxl::ImageKind::tiff, {data, size}, 100) == 0) __builtin_trap();
  pxl::fuzz::check_decode_with_profile(pxl::decode_tiff, {data, size});
  return 0;
}
