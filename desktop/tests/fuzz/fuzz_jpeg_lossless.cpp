// libFuzzer target for the lossless JPEG decoder on its own (the JPEG target reaches it only
// through files whose frame header already says lossless): any input must fail with a sentence
// or decode to a well-formed image.
#include <cstddef>
#include <cstdint>

#include "codecs/jpeg_lossless.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pxl::fuzz::check_decoded(pxl::decode_jpeg_lossless({data, size}));
  return 0;
}
