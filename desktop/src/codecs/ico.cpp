// ico codec (placeholder until the real codec lands).
#include "codecs/codec.hpp"

namespace pxl {

DecodeResult decode_ico(std::span<const uint8_t>, const DecodeOptions&) {
  return std::unexpected(std::string("ico decoding is not built yet"));
}

EncodeResult encode_ico(const Image&, Writer&) {
  return std::unexpected(std::string("ico encoding is not built yet"));
}

}  // namespace pxl
