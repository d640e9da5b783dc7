// Pixel preparation per output format. Layout changes go through convert_image except the
// flattening, whose integer formula is part of the output's definition.
#include "codecs/prepare.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codecs/resize.hpp"

namespace pxl {
namespace {

// Takes the image by value so that a matching layout is handed on by move, without touching the
// pixels.
Image to_layout(Image img, PixelFormat f) {
  if (img.format == f) return img;
  return convert_image(img, f);
}

// RGBA 8-bit when the layout has alpha, RGB 8-bit otherwise.
Image to_rgb8_or_rgba8(Image img) {
  // Read before the move in the next statement, which may empty `img`.
  const PixelFormat f = img.has_alpha() ? PixelFormat::rgba8 : PixelFormat::rgb8;
  return to_layout(std::move(img), f);
}

// Keeps at least one pixel: a 1000 x 1 picture scaled by 0.256 would otherwise get a height of 0.
uint32_t fit_side(uint32_t side, double scale) {
  double v = std::round(side * scale);  // halves away from zero
  return v < 1 ? 1u : uint32_t(v);
}

}  // namespace

Image flatten_on_white(Image img) {
  if (!img.has_alpha()) return img;
  Image rgba = to_layout(std::move(img), PixelFormat::rgba8);
  Image out;
  out.width = rgba.width;
  out.height = rgba.height;
  out.format = PixelFormat::rgb8;
  out.data.resize(size_t(rgba.width) * rgba.height * 3);
  const uint8_t* s = rgba.data.data();
  uint8_t* d = out.data.data();
  const size_t n = size_t(rgba.width) * rgba.height;
  for (size_t i = 0; i < n; ++i, s += 4, d += 3) {
    const uint32_t a = s[3];
    // White's share plus 127 for rounding. For c = 100 and a = 128: (12800 + 32385 + 127) / 255 =
    // 177. With a = 255 the colour comes out unchanged, with a = 0 it is 255.
    const uint32_t bg = (255 - a) * 255 + 127;
    d[0] = uint8_t((s[0] * a + bg) / 255);
    d[1] = uint8_t((s[1] * a + bg) / 255);
    d[2] = uint8_t((s[2] * a + bg) / 255);
  }
  return out;
}

std::expected<Image, std::string> ico_canvas(Image img) {
  if (img.width > 256 || img.height > 256) {
    // The smaller ratio makes both sides fit: 1024 x 512 gives 0.25, hence 256 x 128. Shrinking
    // happens in the source layout, so deeper samples are filtered before they are cut to 8 bits.
    const double scale = std::min(256.0 / img.width, 256.0 / img.height);
    auto shrunk = resize_lanczos3(img, fit_side(img.width, scale), fit_side(img.height, scale));
    if (!shrunk) return std::unexpected(shrunk.error());
    img = std::move(*shrunk);
  }
  Image rgba = to_layout(std::move(img), PixelFormat::rgba8);
  const uint32_t side = std::max(rgba.width, rgba.height);
  auto canvas = make_image(side, side, PixelFormat::rgba8);  // zero-filled: fully transparent
  if (!canvas) return std::unexpected(canvas.error());
  // An odd remainder goes to the right or bottom: a 5 x 2 picture gets one empty row above and two
  // below.
  const uint32_t x0 = (side - rgba.width) / 2;
  const uint32_t y0 = (side - rgba.height) / 2;
  for (uint32_t y = 0; y < rgba.height; ++y) {
    std::memcpy(canvas->row(y0 + y) + size_t(x0) * 4, rgba.row(y), rgba.row_bytes());
  }
  return canvas;
}

std::expected<Image, std::string> prepare_for_format(Image img, std::string_view id) {
  // Taken before `img` is moved from. The pxl:: is required, as the plain name already means this
  // variable inside its own initialiser.
  const bool is_float = pxl::is_float(img.format);
  if (id == "webp" || id == "bmp" || id == "tga" || id == "qoi") {
    return to_rgb8_or_rgba8(std::move(img));
  }
  if (id == "jpg" || id == "ppm") {
    // The second conversion still matters: flattening returns images without alpha as they are,
    // which may be gray or 16-bit.
    return to_layout(flatten_on_white(std::move(img)), PixelFormat::rgb8);
  }
  if (id == "hdr") {
    return to_layout(flatten_on_white(std::move(img)), PixelFormat::rgb32f);
  }
  if (id == "png") {
    // Float images become RGBA 16-bit even without alpha; integer layouts pass through untouched.
    return is_float ? to_layout(std::move(img), PixelFormat::rgba16) : std::move(img);
  }
  if (id == "tiff") {
    if (is_float) return to_layout(std::move(img), PixelFormat::rgba16);
    if (img.format == PixelFormat::gray_alpha8 || img.format == PixelFormat::gray_alpha16) {
      return to_layout(std::move(img), PixelFormat::rgba8);
    }
    return img;
  }
  if (id == "gif") return to_layout(std::move(img), PixelFormat::rgba8);
  if (id == "ico") return ico_canvas(std::move(img));
  if (id == "exr") return to_layout(std::move(img), PixelFormat::rgba32f);
  // Ids are matched exactly, so "jpeg" or "tif" also ends here.
  return std::unexpected(std::string(id) + " is not a built-in format");
}

}  // namespace pxl
