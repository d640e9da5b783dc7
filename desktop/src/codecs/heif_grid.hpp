// The layout of a HEIF file's primary grid, read from the file's own boxes because libheif 1.15
// decodes a grid only whole (its planes, a turned copy and then our copy: three pictures at once)
// and names no tiles. Only files that leave no doubt are read: one meta box, at most one of every
// box libheif looks in, every item and every association once, no crop on the grid and no
// transform on a tile. Anything else gives no layout, and libheif decodes the grid whole as before.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pxl {

struct HeifGridLayout {
  uint32_t primary = 0;  // the grid item
  uint32_t rows = 0, columns = 0;
  uint32_t width = 0, height = 0;  // the size the grid's descriptor gives, before any transform
  std::vector<uint32_t> tiles;     // item ids, row by row

  // The grid's turns and mirrors in the order the file lists them.
  struct Transform {
    bool mirror = false;  // false: irot
    int value = 0;  // irot: quarter turns anti-clockwise (0-3); imir: 1 left-right, 0 top-bottom
  };
  std::vector<Transform> transforms;

  // Where the flag that hides each hidden tile from libheif's list of images sits in the file, in
  // order: a reader that clears these bits lets libheif open a handle on every tile (it opens none
  // on a hidden item).
  std::vector<size_t> hidden_flags;
};

// The primary image's grid layout, when the primary image is a grid of coded tiles (hvc1, av01)
// and the file's boxes leave no doubt about it.
std::optional<HeifGridLayout> heif_grid_layout(std::span<const uint8_t> file);

}  // namespace pxl
