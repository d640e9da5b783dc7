// What a HEIF file's own boxes say about its primary image that libheif 1.15 does not tell: how
// a grid is laid out (libheif decodes a grid only whole: its planes, a turned copy and then our
// copy, three pictures at once; it names no tiles), and which coding it lacks when it calls a
// file broken. Only files that leave no doubt are read: one meta box, at most one of every box
// libheif looks in, every item and every association once; for a grid no crop on it and no
// transform on a tile. Anything else gives no answer, and libheif's own reading stands.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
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

// The name of the coding ("JPEG", "AVC (H.264)", "JPEG 2000", ...) of the primary item, or of an
// item a grid, overlay or identity primary is derived from, when libheif 1.15 has no decoder for
// it. libheif does not count such items as images, so it reports the file as broken.
std::optional<std::string_view> heif_coding_lacking(std::span<const uint8_t> file);

}  // namespace pxl
