// EXIF orientation: reads the Orientation tag (0x0112) from IFD0 of a TIFF-structured EXIF
// block, as carried by JPEG APP1, the PNG eXIf chunk and the WebP EXIF chunk.
#pragma once

#include <cstdint>
#include <span>

namespace pxl {

// The orientation 1-8; 1 when the block is absent, damaged or holds no valid tag. Accepts the
// block with or without the leading "Exif\0\0" that JPEG (and some WebP writers) put in front.
int exif_orientation(std::span<const uint8_t> exif);

}  // namespace pxl
