// hdr codec (placeholder until the real codec lands).
#include "codecs/codec.hpp"

namespace pxl {

DecodeResult decode_hdr(std::span<const uint8_t>, const DecodeOptions&) {
  return std::unexpected(std::string("hdr decoding is not built yet"));
}

EncodeResult encode_hdr(const Image&, Writer&) {
  return std::unexpected(std::string("hdr encoding is not built yet"));
}

}  // namespace pxl
