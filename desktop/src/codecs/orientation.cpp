// EXIF orientation applied to pixels. Works on whole pixels of any layout; the rotations walk
// the image in tiles so the column-wise reads stay in the cache on large photos.
#include "codecs/orientation.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace pxl {
namespace {

// dst(x, y) = src(map(x, y)) for every destination pixel, in 64 x 64 tiles.
template <size_t N, class Map>
void remap(const Image& src, Image& dst, Map map) {
  // For maps that swap the axes, a tile touches at most 64 source rows and 64 pixels of each, so
  // the same cache lines serve the whole tile.
  constexpr uint32_t TILE = 64;
  const uint8_t* s = src.data.data();
  uint8_t* d = dst.data.data();
  for (uint32_t ty = 0; ty < dst.height; ty += TILE) {
    // Checked once per strip of tiles; the throw abandons the partly filled destination.
    if (work_cancelled()) throw WorkCancelled();
    const uint32_t ye = std::min(dst.height, ty + TILE);
    for (uint32_t tx = 0; tx < dst.width; tx += TILE) {
      const uint32_t xe = std::min(dst.width, tx + TILE);
      for (uint32_t y = ty; y < ye; ++y) {
        // Rows are taken to be packed, with no padding between them, in both images.
        uint8_t* drow = d + size_t(y) * dst.width * N;
        for (uint32_t x = tx; x < xe; ++x) {
          auto [sx, sy] = map(x, y);
          std::memcpy(drow + size_t(x) * N, s + (size_t(sy) * src.width + sx) * N, N);
        }
      }
    }
  }
}

// Each map answers where a destination pixel comes from. For 5 to 8 the destination is h wide and
// w high, so x runs below h and y below w. With orientation 6 and a 3 x 2 source, destination (0,
// 0) reads source (0, 1), the bottom left pixel, and (1, 0) reads (0, 0).
template <size_t N>
void orient(const Image& src, Image& dst, int orientation) {
  const uint32_t w = src.width, h = src.height;
  switch (orientation) {
    case 2: remap<N>(src, dst, [&](uint32_t x, uint32_t y) { return std::pair(w - 1 - x, y); }); break;
    case 3: remap<N>(src, dst, [&](uint32_t x, uint32_t y) { return std::pair(w - 1 - x, h - 1 - y); }); break;
    case 4: remap<N>(src, dst, [&](uint32_t x, uint32_t y) { return std::pair(x, h - 1 - y); }); break;
    case 5: remap<N>(src, dst, [&](uint32_t x, uint32_t y) { return std::pair(y, x); }); break;
    case 6: remap<N>(src, dst, [&](uint32_t x, uint32_t y) { return std::pair(y, h - 1 - x); }); break;
    case 7: remap<N>(src, dst, [&](uint32_t x, uint32_t y) { return std::pair(w - 1 - y, h - 1 - x); }); break;
    case 8: remap<N>(src, dst, [&](uint32_t x, uint32_t y) { return std::pair(w - 1 - y, x); }); break;
    default: break;
  }
}

}  // namespace

Image apply_orientation(Image img, int orientation) {
  if (orientation < 2 || orientation > 8 || img.width == 0 || img.height == 0) return img;
  Image out;
  // Orientations 5 to 8 exchange rows and columns.
  const bool swaps = orientation >= 5;
  out.width = swaps ? img.height : img.width;
  out.height = swaps ? img.width : img.height;
  out.format = img.format;
  // Only the order of the pixels changes, so the byte count stays the same.
  out.data.resize(img.data.size());
  // The pixel size becomes a template argument, so each copy in remap has a fixed length. A size
  // not listed returns the image as it came.
  switch (bytes_per_pixel(img.format)) {
    case 1: orient<1>(img, out, orientation); break;
    case 2: orient<2>(img, out, orientation); break;
    case 3: orient<3>(img, out, orientation); break;
    case 4: orient<4>(img, out, orientation); break;
    case 6: orient<6>(img, out, orientation); break;
    case 8: orient<8>(img, out, orientation); break;
    case 12: orient<12>(img, out, orientation); break;
    case 16: orient<16>(img, out, orientation); break;
    default: return img;
  }
  return out;
}

}  // namespace pxl
