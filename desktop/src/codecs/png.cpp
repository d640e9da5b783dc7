// png codec (placeholder until the real codec lands).
#include "codecs/codec.hpp"

namespace pxl {

DecodeResult decode_png(std::span<const uint8_t>, const DecodeOptions&) {
  return std::unexpected(std::string("png decoding is not built yet"));
}

EncodeResult encode_png(const Image&, Writer&) {
  return std::unexpected(std::string("png encoding is not built yet"));
}

}  // namespace pxl
