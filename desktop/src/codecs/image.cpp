// Image buffer helpers and layout conversion.
#include "codecs/image.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pxl {

// Describes the pixel layouts, allocates images within the size limit and converts between
// layouts. The channel and sample-size tables drive everything else: the size check, the buffer
// length and the stepping through pixels. Conversion takes a direct byte copy where that is exact
// and otherwise passes each pixel through normalised float RGBA. The two helpers at the end
// convert only when an encoder can't take the source layout as it is.
unsigned channels(PixelFormat f) {
  switch (f) {
    case PixelFormat::gray8:
    case PixelFormat::gray16:
      return 1;
    case PixelFormat::gray_alpha8:
    case PixelFormat::gray_alpha16:
      return 2;
    case PixelFormat::rgb8:
    case PixelFormat::rgb16:
    case PixelFormat::rgb32f:
      return 3;
    case PixelFormat::rgba8:
    case PixelFormat::rgba16:
    case PixelFormat::rgba32f:
      return 4;
  }
  // Reached only by a value outside the named layouts. This and the fallback in bytes_per_sample
  // are nonzero, so image_size_ok never divides by zero.
  return 4;
}

unsigned bytes_per_sample(PixelFormat f) {
  switch (f) {
    case PixelFormat::gray8:
    case PixelFormat::gray_alpha8:
    case PixelFormat::rgb8:
    case PixelFormat::rgba8:
      return 1;
    case PixelFormat::gray16:
    case PixelFormat::gray_alpha16:
    case PixelFormat::rgb16:
    case PixelFormat::rgba16:
      return 2;
    case PixelFormat::rgb32f:
    case PixelFormat::rgba32f:
      return 4;
  }
  return 1;
}

bool has_alpha(PixelFormat f) { return channels(f) == 2 || channels(f) == 4; }
bool is_float(PixelFormat f) { return f == PixelFormat::rgb32f || f == PixelFormat::rgba32f; }

const char* pixel_format_name(PixelFormat f) {
  switch (f) {
    case PixelFormat::gray8: return "gray8";
    case PixelFormat::gray_alpha8: return "gray_alpha8";
    case PixelFormat::rgb8: return "rgb8";
    case PixelFormat::rgba8: return "rgba8";
    case PixelFormat::gray16: return "gray16";
    case PixelFormat::gray_alpha16: return "gray_alpha16";
    case PixelFormat::rgb16: return "rgb16";
    case PixelFormat::rgba16: return "rgba16";
    case PixelFormat::rgb32f: return "rgb32f";
    case PixelFormat::rgba32f: return "rgba32f";
  }
  return "?";
}

bool image_size_ok(uint64_t width, uint64_t height, PixelFormat format) {
  if (width == 0 || height == 0 || width > 0xFFFFFFFFull || height > 0xFFFFFFFFull) return false;
  uint64_t bpp = bytes_per_pixel(format);
  // Dividing the limit instead of multiplying the sides avoids overflow, and passing this test
  // keeps width * bpp within the limit for the next line. For rgba8 at width 16384, a row takes
  // 65536 bytes, so 8192 rows just fit and 8193 don't.
  if (width > MAX_IMAGE_BYTES / bpp) return false;
  return height <= MAX_IMAGE_BYTES / (width * bpp);
}

std::expected<Image, std::string> make_image(uint32_t width, uint32_t height, PixelFormat format) {
  if (!image_size_ok(width, height, format)) {
    if (width == 0 || height == 0) return std::unexpected(std::string("The image has no pixels."));
    return std::unexpected(std::string(TOO_LARGE_TEXT));
  }
  Image img;
  img.width = width;
  img.height = height;
  img.format = format;
  try {
    // The allocator throws when the size or the memory budget stands in the way; the handlers turn
    // that into the error text callers expect.
    img.data.resize(size_t(width) * height * bytes_per_pixel(format));  // zeros, nothing written
  } catch (const ImageTooLarge&) {
    return std::unexpected(std::string(TOO_LARGE_TEXT));
  } catch (const WorkCancelled&) {
    return std::unexpected(std::string(CANCELLED_TEXT));
  }
  return img;
}

namespace {

// Every sample as float 0..1 (alpha 1 when absent), in RGBA order.
void load_rgba(const Image& src, uint32_t x, uint32_t y, float out[4]) {
  const uint8_t* p = src.row(y) + size_t(x) * bytes_per_pixel(src.format);
  unsigned ch = channels(src.format);
  float v[4] = {0, 0, 0, 1};
  for (unsigned c = 0; c < ch; ++c) {
    switch (bytes_per_sample(src.format)) {
      case 1: v[c] = p[c] / 255.0f; break;
      // Copied out because a byte pointer doesn't promise the alignment a uint16_t or float needs.
      case 2: { uint16_t s; std::memcpy(&s, p + 2 * c, 2); v[c] = s / 65535.0f; break; }
      default: { float f; std::memcpy(&f, p + 4 * c, 4); v[c] = f; break; }
    }
  }
  // In gray layouts the second sample is alpha, not green, so it has to move to the fourth place.
  if (ch <= 2) {
    out[0] = out[1] = out[2] = v[0];
    out[3] = ch == 2 ? v[1] : 1.0f;
  } else {
    out[0] = v[0]; out[1] = v[1]; out[2] = v[2];
    out[3] = ch == 4 ? v[3] : 1.0f;
  }
}

}  // namespace

Image convert_image(const Image& src, PixelFormat to) {
  if (src.format == to) return src;
  Image dst;
  dst.width = src.width;
  dst.height = src.height;
  dst.format = to;
  // The target can be far larger than the source: rgb8 to rgba32f goes from 3 to 16 bytes per
  // pixel. Unlike in make_image, ImageTooLarge and WorkCancelled from this allocation go on to the
  // caller.
  dst.data.resize(size_t(src.width) * src.height * bytes_per_pixel(to));
  unsigned sch = channels(src.format), dch = channels(to);
  unsigned sbs = bytes_per_sample(src.format), dbs = bytes_per_sample(to);

  // Fast exact path: 8-bit to 8-bit with only channels added or dropped.
  if (sbs == 1 && dbs == 1 && ((sch >= 3) == (dch >= 3))) {
    for (uint32_t y = 0; y < src.height; ++y) {
      if (work_cancelled()) throw WorkCancelled();
      const uint8_t* s = src.row(y);
      uint8_t* d = dst.row(y);
      for (uint32_t x = 0; x < src.width; ++x, s += sch, d += dch) {
        // Colour samples come first in each layout, so rgba8 to rgb8 copies three bytes and the
        // stride of four skips alpha. Gray to RGB never gets here, as the condition above requires
        // both sides to be gray or both colour.
        unsigned color = sch >= 3 ? 3 : 1;
        for (unsigned c = 0; c < color; ++c) d[c] = s[c];
        if (dch == color + 1) d[color] = (sch == color + 1) ? s[color] : 255;
      }
    }
    return dst;
  }
  for (uint32_t y = 0; y < src.height; ++y) {
    if (work_cancelled()) throw WorkCancelled();
    uint8_t* d = dst.row(y);
    for (uint32_t x = 0; x < src.width; ++x) {
      float v[4];
      load_rgba(src, x, y, v);
      float out[4];
      if (dch <= 2) {
        bool src_gray = sch <= 2;
        // A gray source already has equal colour samples, so weighting is skipped. Pure 8-bit red
        // gives 0.299 * 255 + 0.5 = 76.7, stored as 76.
        out[0] = src_gray ? v[0] : 0.299f * v[0] + 0.587f * v[1] + 0.114f * v[2];
        out[1] = v[3];
      } else {
        out[0] = v[0]; out[1] = v[1]; out[2] = v[2]; out[3] = v[3];
      }
      for (unsigned c = 0; c < dch; ++c) {
        float f = out[c];
        // Float targets keep values outside 0..1; only integer targets are clamped.
        if (dbs == 4) {
          std::memcpy(d + 4 * c, &f, 4);
        } else {
          float maxv = dbs == 1 ? 255.0f : 65535.0f;
          // Adding 0.5 makes the truncating cast round to nearest: 16-bit 32768 becomes about
          // 128.002 and is stored as 128. Clamping first holds the top at 255.5, which still
          // truncates to 255.
          float scaled = std::clamp(f, 0.0f, 1.0f) * maxv + 0.5f;
          if (dbs == 1) d[c] = static_cast<uint8_t>(scaled);
          else { uint16_t s = static_cast<uint16_t>(scaled); std::memcpy(d + 2 * c, &s, 2); }
        }
      }
      d += dch * dbs;
    }
  }
  // 8 <-> 16 bit of the same channels: x257 is exact in float above, nothing else to do.
  return dst;
}

// The result refers to src or to storage, so both must outlive its use. The storage image is
// overwritten only when a conversion is needed.
const Image& as_rgb8_or_rgba8(const Image& src, Image& storage) {
  const PixelFormat want = src.has_alpha() ? PixelFormat::rgba8 : PixelFormat::rgb8;
  if (src.format == want) return src;
  storage = convert_image(src, want);
  return storage;
}

const Image& as_integer_samples(const Image& src, Image& storage) {
  if (!is_float(src.format)) return src;
  // A source without alpha also becomes RGBA, with alpha 65535, and samples outside 0..1 are
  // clamped.
  storage = convert_image(src, PixelFormat::rgba16);
  return storage;
}

}  // namespace pxl
