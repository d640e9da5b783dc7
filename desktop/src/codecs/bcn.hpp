// Block-compressed texture formats (BC1-BC7): one 4 x 4 block of bytes in, its 16 pixels out,
// in row order. Every bit pattern decodes to something; reserved modes give the black the
// graphics APIs define for them.
#pragma once

#include <cstdint>

namespace pxl::bcn {

// 8 bytes -> 16 RGBA pixels. `four_colour` for the colour half of BC2/BC3, which has no
// three-colour (transparent) mode.
void bc1(const uint8_t* block, uint8_t out[16][4], bool four_colour = false);
// 16 bytes -> 16 RGBA pixels.
void bc2(const uint8_t* block, uint8_t out[16][4]);
void bc3(const uint8_t* block, uint8_t out[16][4]);
void bc7(const uint8_t* block, uint8_t out[16][4]);
// One channel of 8 bytes (BC4, and each half of BC5) -> 16 values. Signed blocks (-127..127)
// are mapped onto 0..255 so that -1.0, 0.0 and 1.0 land on 0, 128 and 255.
void bc4(const uint8_t* block, uint8_t out[16], bool is_signed);
// 16 bytes -> 16 RGB pixels as float (half-float range; signed blocks may be negative).
void bc6h(const uint8_t* block, float out[16][3], bool is_signed);

}  // namespace pxl::bcn
