// pnm codec (placeholder until the real codec lands).
#include "codecs/codec.hpp"

namespace pxl {

DecodeResult decode_pnm(std::span<const uint8_t>, const DecodeOptions&) {
  return std::unexpected(std::string("pnm decoding is not built yet"));
}

EncodeResult encode_ppm(const Image&, Writer&) {
  return std::unexpected(std::string("pnm encoding is not built yet"));
}

}  // namespace pxl
