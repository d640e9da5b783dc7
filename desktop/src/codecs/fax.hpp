// Fax-coded rows (ITU-T T.4 one-dimensional Modified Huffman, an EOL code before each row), as
// OS/2 bitmaps store their "Huffman 1D" compression; decoded by libtiff.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace pxl {

// `rows` rows of `width` pixels, one bit each (1 = black), packed most significant bit first,
// each row starting on a byte.
std::expected<std::vector<uint8_t>, std::string> decode_fax_1d(std::span<const uint8_t> data, uint32_t width,
                                                                uint32_t rows);

}  // namespace pxl
