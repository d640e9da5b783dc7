// exr codec (placeholder until the real codec lands).
#include "codecs/codec.hpp"

namespace pxl {

DecodeResult decode_exr(std::span<const uint8_t>, const DecodeOptions&) {
  return std::unexpected(std::string("exr decoding is not built yet"));
}

EncodeResult encode_exr(const Image&, Writer&) {
  return std::unexpected(std::string("exr encoding is not built yet"));
}

}  // namespace pxl
