// Pixel preparation before encoding: the layout each built-in output format is given, the
// flattening of transparency onto white, and the square transparent canvas of icons.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "codecs/image.hpp"

namespace pxl {

// An image with alpha becomes RGB 8-bit composited onto white with
// (c * a + (255 - a) * 255 + 127) / 255; an image without alpha is returned unchanged.
Image flatten_on_white(Image img);

// Shrinks to fit 256 x 256 when a side is larger (Lanczos3, aspect ratio kept), then centres the
// picture as RGBA 8-bit on a fully transparent square canvas whose side is the longer side.
std::expected<Image, std::string> ico_canvas(Image img);

// The layout the encoder of output format `id` takes; "<id> is not a built-in format" for an
// id without a built-in encoder.
std::expected<Image, std::string> prepare_for_format(Image img, std::string_view id);

}  // namespace pxl
