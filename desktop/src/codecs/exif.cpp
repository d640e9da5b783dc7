// EXIF orientation parsing: bounds-checked walk of the TIFF header and IFD0 only.
#include "codecs/exif.hpp"

#include <cstring>

namespace pxl {

int exif_orientation(std::span<const uint8_t> b) {
  if (b.size() >= 6 && std::memcmp(b.data(), "Exif\0\0", 6) == 0) b = b.subspan(6);
  if (b.size() < 8) return 1;
  bool le;
  if (b[0] == 'I' && b[1] == 'I') le = true;
  else if (b[0] == 'M' && b[1] == 'M') le = false;
  else return 1;
  auto u16 = [&](size_t at) -> uint32_t {
    return le ? uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 : uint32_t(b[at]) << 8 | b[at + 1];
  };
  auto u32 = [&](size_t at) -> uint32_t {
    return le ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
  };
  if (u16(2) != 42) return 1;
  uint64_t ifd = u32(4);
  if (ifd + 2 > b.size()) return 1;
  uint32_t count = u16(size_t(ifd));
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t e = ifd + 2 + uint64_t(i) * 12;
    if (e + 12 > b.size()) return 1;
    if (u16(size_t(e)) != 0x0112) continue;
    uint32_t type = u16(size_t(e) + 2);
    uint32_t n = u32(size_t(e) + 4);
    if (n < 1) return 1;
    uint32_t v;
    if (type == 3) v = u16(size_t(e) + 8);        // SHORT, the type the standard names
    else if (type == 4) v = u32(size_t(e) + 8);   // LONG, written by a few tools
    else return 1;
    return v >= 1 && v <= 8 ? int(v) : 1;
  }
  return 1;
}

}  // namespace pxl
