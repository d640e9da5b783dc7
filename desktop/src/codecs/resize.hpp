// Lanczos3 resampling: separable (horizontal pass, then vertical), exact output size, the same
// pixel layout out as in, alpha premultiplied while filtering so edges get no dark fringes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "codecs/image.hpp"

namespace pxl {

// The Lanczos kernel with three lobes: sinc(x) * sinc(x / 3) for |x| < 3, else 0.
double lanczos3(double x);

// Resamples `src` to width x height (both at least 1). Fails when the result would be larger
// than the image size limit (TOO_LARGE_TEXT) or when the work is cancelled (CANCELLED_TEXT).
std::expected<Image, std::string> resize_lanczos3(const Image& src, uint32_t width,
                                                  uint32_t height);

}  // namespace pxl
