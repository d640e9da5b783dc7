// Lossless JPEG (the Huffman-coded lossless process, SOF3), which libjpeg-turbo before 3.0 does
// not decode: used by the JPEG decoder for files whose frame header says so.
#pragma once

#include <cstdint>
#include <span>

#include "codecs/codec.hpp"

namespace pxl {

// The marker of the first frame header (0xC0-0xCF except 0xC4, 0xC8, 0xCC), or 0 when the
// stream has none before its first scan.
uint8_t jpeg_frame_marker(std::span<const uint8_t> file);

// 1 to 4 components at 2 to 16 bits, predictors 1 to 7, point transform, restart intervals.
// Samples of up to 8 bits give an 8-bit image, wider ones a 16-bit image scaled to full range.
DecodeResult decode_jpeg_lossless(std::span<const uint8_t> file);

}  // namespace pxl
