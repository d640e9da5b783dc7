// The device-independent bitmap reader shared by the BMP decoder (after its file header, or a
// bare .dib) and the ICO/CUR decoder (BMP entries with their doubled height and AND mask).
#pragma once

#include <cstdint>
#include <span>

#include "codecs/codec.hpp"

namespace pxl::dib {

// `dib` starts at the info header. `pixel_offset` is where the pixels start, counted from the
// header; 0 means right after the header, masks and palette. `icon` reads an icon entry: the
// stored height covers the colour and the AND mask, and the result is always RGBA.
DecodeResult decode(std::span<const uint8_t> dib, uint64_t pixel_offset, bool icon);

}  // namespace pxl::dib
