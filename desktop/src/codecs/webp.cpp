// webp codec (placeholder until the real codec lands).
#include "codecs/codec.hpp"

namespace pxl {

DecodeResult decode_webp(std::span<const uint8_t>, const DecodeOptions&) {
  return std::unexpected(std::string("webp decoding is not built yet"));
}

EncodeResult encode_webp(const Image&, int, Writer&) {
  return std::unexpected(std::string("webp encoding is not built yet"));
}

}  // namespace pxl
