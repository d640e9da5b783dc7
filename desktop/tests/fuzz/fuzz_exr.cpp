// libFuzzer target for the EXR decoder: any input must fail cleanly or decode, at full size
// and at the reduced size thumbnails ask for.
#include <cstddef>
#include <cstdint>

#include "codecs/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  for (uint32_t hint : {0u, 112u}) {
    auto result = pxl::decode_exr(bytes, hint ? pxl::DecodeOptions::at_least(hint) : pxl::DecodeOptions{});
    // A decoded image must hold exactly its rows.
    if (result && result->image.data.size() != result->image.row_bytes() * result->image.height) {
      __builtin_trap();
    }
  }
  return 0;
}
