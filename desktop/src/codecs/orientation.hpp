// EXIF orientation: turning a decoded image upright by the tag's rotation and mirroring, so the
// returned image's width and height are those of the upright picture.
#pragma once

#include "codecs/image.hpp"

namespace pxl {

// Applies orientation 1-8 (2 mirror, 3 rotate 180, 4 flip, 5 transpose, 6 rotate 90 clockwise,
// 7 transverse, 8 rotate 90 counter-clockwise). Any other value leaves the image as it is.
// Cancelled work ends it with WorkCancelled.
Image apply_orientation(Image img, int orientation);

}  // namespace pxl
