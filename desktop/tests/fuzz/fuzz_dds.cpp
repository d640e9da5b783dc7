// libFuzzer target for the DDS decoder: any input must fail with a sentence or decode to a
// well-formed image.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pxl;
  auto r = decode_dds({data, size}, {});
  fuzz::check_decoded(r);
  return 0;
}
