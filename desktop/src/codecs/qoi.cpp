// qoi codec (placeholder until the real codec lands).
#include "codecs/codec.hpp"

namespace pxl {

DecodeResult decode_qoi(std::span<const uint8_t>, const DecodeOptions&) {
  return std::unexpected(std::string("qoi decoding is not built yet"));
}

EncodeResult encode_qoi(const Image&, Writer&) {
  return std::unexpected(std::string("qoi encoding is not built yet"));
}

}  // namespace pxl
