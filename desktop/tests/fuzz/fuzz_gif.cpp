// libFuzzer target for the GIF decoder: any input must fail cleanly or decode, at full size
// and at the reduced size thumbnails ask for; its frames are counted without harm.
#include <cstddef>
#include <cstdint>

#include "codecs/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  if (pxl::count_frames(pxl::ImageKind::gif, bytes, 100) == 0) __builtin_trap();
  for (uint32_t hint : {0u, 112u}) {
    auto result = pxl::decode_gif(bytes, hint ? pxl::DecodeOptions::at_least(hint) : pxl::DecodeOptions{});
    // A decoded image must hold exactly its rows.
    if (result && result->image.data.size() != result->image.row_bytes() * result->image.height) {
      __builtin_trap();
    }
  }
  return 0;
}
