// IEEE 754 half-precision samples (textures, TIFF, OpenEXR-like data) as float.
#pragma once

#include <bit>
#include <cstdint>

namespace pxl {

// Every pattern converts: subnormals, infinities and NaN included.
inline float half_to_float(uint16_t h) {
  const uint32_t sign = uint32_t(h & 0x8000) << 16;
  uint32_t exp = (h >> 10) & 31, mant = h & 0x3FF;
  if (exp == 0) {
    if (mant == 0) return std::bit_cast<float>(sign);
    int e = -1;  // subnormal: shift until the leading one is in place
    do {
      ++e;
      mant <<= 1;
    } while (!(mant & 0x400));
    return std::bit_cast<float>(sign | uint32_t(127 - 15 - e) << 23 | (mant & 0x3FF) << 13);
  }
  if (exp == 31) return std::bit_cast<float>(sign | 0x7F800000u | mant << 13);
  return std::bit_cast<float>(sign | (exp + 127 - 15) << 23 | mant << 13);
}

}  // namespace pxl
