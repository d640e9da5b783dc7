// tga codec (placeholder until the real codec lands).
#include "codecs/codec.hpp"

namespace pxl {

DecodeResult decode_tga(std::span<const uint8_t>, const DecodeOptions&) {
  return std::unexpected(std::string("tga decoding is not built yet"));
}

EncodeResult encode_tga(const Image&, Writer&) {
  return std::unexpected(std::string("tga encoding is not built yet"));
}

}  // namespace pxl
