// gif codec (placeholder until the real codec lands).
#include "codecs/codec.hpp"

namespace pxl {

DecodeResult decode_gif(std::span<const uint8_t>, const DecodeOptions&) {
  return std::unexpected(std::string("gif decoding is not built yet"));
}

EncodeResult encode_gif(const Image&, Writer&) {
  return std::unexpected(std::string("gif encoding is not built yet"));
}

}  // namespace pxl
