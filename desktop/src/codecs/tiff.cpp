// tiff codec (placeholder until the real codec lands).
#include "codecs/codec.hpp"

namespace pxl {

DecodeResult decode_tiff(std::span<const uint8_t>, const DecodeOptions&) {
  return std::unexpected(std::string("tiff decoding is not built yet"));
}

EncodeResult encode_tiff(const Image&, Writer&) {
  return std::unexpected(std::string("tiff encoding is not built yet"));
}

}  // namespace pxl
