// farbfeld codec (placeholder until the real codec lands).
#include "codecs/codec.hpp"

namespace pxl {

DecodeResult decode_farbfeld(std::span<const uint8_t>, const DecodeOptions&) {
  return std::unexpected(std::string("farbfeld decoding is not built yet"));
}

}  // namespace pxl
