// dds codec (placeholder until the real codec lands).
#include "codecs/codec.hpp"

namespace pxl {

DecodeResult decode_dds(std::span<const uint8_t>, const DecodeOptions&) {
  return std::unexpected(std::string("dds decoding is not built yet"));
}

}  // namespace pxl
