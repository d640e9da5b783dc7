// jpeg codec (placeholder until the real codec lands).
#include "codecs/codec.hpp"

namespace pxl {

DecodeResult decode_jpeg(std::span<const uint8_t>, const DecodeOptions&) {
  return std::unexpected(std::string("jpeg decoding is not built yet"));
}

EncodeResult encode_jpeg(const Image&, int, Writer&) {
  return std::unexpected(std::string("jpeg encoding is not built yet"));
}

}  // namespace pxl
