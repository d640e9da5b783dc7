// bmp codec (placeholder until the real codec lands).
#include "codecs/codec.hpp"

namespace pxl {

DecodeResult decode_bmp(std::span<const uint8_t>, const DecodeOptions&) {
  return std::unexpected(std::string("bmp decoding is not built yet"));
}

EncodeResult encode_bmp(const Image&, Writer&) {
  return std::unexpected(std::string("bmp encoding is not built yet"));
}

}  // namespace pxl
