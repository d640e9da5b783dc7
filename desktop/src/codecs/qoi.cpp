// QOI codec: the "Quite OK Image" decoder and encoder (RGB or RGBA, 8 bits per channel).
#include <cstring>

#include "codecs/byte_io.hpp"
#include "codecs/codec.hpp"

namespace pxl {
namespace {

using bytes::fail;

// Converts between QOI byte streams and pixel images. Both directions carry the same state from
// pixel to pixel: the previous colour and a 64-slot table of colours addressed by hash(). The
// table itself is never stored in the file, so a change to hash() or to the start values has to
// hold for both sides. The decoder checks header and size before it allocates, then expands one
// operation at a time; the encoder tries the shorter operations first.
constexpr uint8_t OP_INDEX = 0x00, OP_DIFF = 0x40, OP_LUMA = 0x80, OP_RUN = 0xC0;
constexpr uint8_t OP_RGB = 0xFE, OP_RGBA = 0xFF;
constexpr uint8_t END_MARKER[8] = {0, 0, 0, 0, 0, 0, 0, 1};

struct Px {
  // Opaque black is the previous colour both directions start from, so a first pixel of 0, 0, 0,
  // 255 is coded as a run.
  uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Px&) const = default;
};

inline unsigned hash(const Px& p) { return (p.r * 3 + p.g * 5 + p.b * 7 + p.a * 11) % 64; }

}  // namespace

DecodeResult decode_qoi(std::span<const uint8_t> file, const DecodeOptions&) {
  if (file.size() < 14 || std::memcmp(file.data(), "qoif", 4) != 0) return fail("This is not a QOI file.");
  const uint32_t w = bytes::be32(file.data() + 4), h = bytes::be32(file.data() + 8);
  const uint8_t channels = file[12], colorspace = file[13];
  if (w == 0 || h == 0) return fail("The QOI image has no pixels.");
  if ((channels != 3 && channels != 4) || colorspace > 1) return fail("The QOI header is invalid.");
  const PixelFormat fmt = channels == 4 ? PixelFormat::rgba8 : PixelFormat::rgb8;
  if (!image_size_ok(w, h, fmt)) return fail(TOO_LARGE_TEXT);
  // One byte codes at most 62 pixels, so a short stream is refused before allocating.
  const uint64_t pixels = uint64_t(w) * h;
  if ((file.size() - 14) < (pixels + 61) / 62) return fail("The QOI file is cut short.");
  auto made = make_image(w, h, fmt);
  if (!made) return std::unexpected(made.error());
  Image& img = *made;

  Px index[64] = {};
  for (auto& e : index) e.a = 0;
  Px px;
  size_t pos = 14;
  const size_t end = file.size();
  uint8_t* out = img.data.data();
  uint32_t run = 0;
  for (uint64_t i = 0; i < pixels; ++i) {
    if (i % CANCEL_CHECK_SAMPLES == 0 && work_cancelled()) return fail(CANCELLED_TEXT);
    if (run > 0) {
      --run;
    } else {
      if (pos >= end) return fail("The QOI file is cut short.");
      uint8_t b1 = file[pos++];
      // The two full-colour bytes are tested before the two-bit tags: 0xFE and 0xFF also have both
      // top bits set and would otherwise be taken for runs.
      if (b1 == OP_RGB) {
        if (end - pos < 3) return fail("The QOI file is cut short.");
        px.r = file[pos]; px.g = file[pos + 1]; px.b = file[pos + 2];
        pos += 3;
      } else if (b1 == OP_RGBA) {
        if (end - pos < 4) return fail("The QOI file is cut short.");
        px.r = file[pos]; px.g = file[pos + 1]; px.b = file[pos + 2]; px.a = file[pos + 3];
        pos += 4;
      } else if ((b1 & 0xC0) == OP_INDEX) {
        px = index[b1];
      } else if ((b1 & 0xC0) == OP_DIFF) {
        // Each two-bit field holds the change plus 2, and the cast wraps modulo 256: 1 with a
        // field of 0 becomes 255.
        px.r = uint8_t(px.r + ((b1 >> 4) & 3) - 2);
        px.g = uint8_t(px.g + ((b1 >> 2) & 3) - 2);
        px.b = uint8_t(px.b + (b1 & 3) - 2);
      } else if ((b1 & 0xC0) == OP_LUMA) {
        if (pos >= end) return fail("The QOI file is cut short.");
        uint8_t b2 = file[pos++];
        int vg = (b1 & 0x3F) - 32;
        // Red and blue move by the green change plus an offset of their own. With b1 = 0xA5 and b2
        // = 0x9A, vg is 5, red moves by 5 - 8 + 9 = 6 and blue by 5 - 8 + 10 = 7.
        px.r = uint8_t(px.r + vg - 8 + ((b2 >> 4) & 0x0F));
        px.g = uint8_t(px.g + vg);
        px.b = uint8_t(px.b + vg - 8 + (b2 & 0x0F));
      } else {
        // The field is the run length minus one and this pass already writes one pixel, so 0xC4
        // leaves 4 more, 5 in all.
        run = b1 & 0x3F;
      }
      index[hash(px)] = px;
    }
    *out++ = px.r;
    *out++ = px.g;
    *out++ = px.b;
    if (channels == 4) *out++ = px.a;
  }

  Decoded d;
  d.full_width = w;
  d.full_height = h;
  d.image = std::move(img);
  return d;
}

// Takes RGB8 or RGBA8; other layouts are converted first.
EncodeResult encode_qoi(const Image& src, Writer& out) {
  const bool alpha = src.has_alpha();
  Image converted;
  const Image& img = as_rgb8_or_rgba8(src, converted);
  if (img.width == 0 || img.height == 0) return fail("The image has no pixels.");

  bytes::OutBuffer b;
  b.text("qoif");
  b.be32(img.width);
  b.be32(img.height);
  b.u8(alpha ? 4 : 3);
  b.u8(0);  // sRGB with linear alpha

  Px index[64] = {};
  for (auto& e : index) e.a = 0;
  Px prev;
  unsigned run = 0;
  const unsigned ch = alpha ? 4 : 3;
  const uint64_t pixels = uint64_t(img.width) * img.height;
  const uint8_t* p = img.data.data();
  for (uint64_t i = 0; i < pixels; ++i, p += ch) {
    if (i % CANCEL_CHECK_SAMPLES == 0 && work_cancelled()) return fail(CANCELLED_TEXT);
    Px px{p[0], p[1], p[2], alpha ? p[3] : uint8_t(255)};
    if (px == prev) {
      // A run stops at 62 because 63 would give 0xC0 | 62 = 0xFE, which is OP_RGB. The last pixel
      // also closes the run, since no later pixel would.
      if (++run == 62 || i + 1 == pixels) {
        b.u8(uint8_t(OP_RUN | (run - 1)));
        run = 0;
      }
    } else {
      if (run > 0) {
        b.u8(uint8_t(OP_RUN | (run - 1)));
        run = 0;
      }
      unsigned h = hash(px);
      if (index[h] == px) {
        b.u8(uint8_t(OP_INDEX | h));
      } else {
        index[h] = px;
        // The difference codes and OP_RGB carry no alpha, so a changed alpha needs OP_RGBA.
        if (px.a == prev.a) {
          // Differences are taken modulo 256 and read as signed, so going from 255 to 0 counts as
          // +1.
          int vr = int8_t(uint8_t(px.r - prev.r));
          int vg = int8_t(uint8_t(px.g - prev.g));
          int vb = int8_t(uint8_t(px.b - prev.b));
          int vg_r = vr - vg, vg_b = vb - vg;
          if (vr > -3 && vr < 2 && vg > -3 && vg < 2 && vb > -3 && vb < 2) {
            b.u8(uint8_t(OP_DIFF | (vr + 2) << 4 | (vg + 2) << 2 | (vb + 2)));
          } else if (vg_r > -9 && vg_r < 8 && vg > -33 && vg < 32 && vg_b > -9 && vg_b < 8) {
            b.u8(uint8_t(OP_LUMA | (vg + 32)));
            b.u8(uint8_t((vg_r + 8) << 4 | (vg_b + 8)));
          } else {
            b.u8(OP_RGB); b.u8(px.r); b.u8(px.g); b.u8(px.b);
          }
        } else {
          b.u8(OP_RGBA); b.u8(px.r); b.u8(px.g); b.u8(px.b); b.u8(px.a);
        }
      }
    }
    prev = px;
    if (!b.flush(out, 1 << 16)) return fail(bytes::WRITE_FAILED);
  }
  b.append(END_MARKER, sizeof END_MARKER);
  if (!b.flush(out)) return fail(bytes::WRITE_FAILED);
  return {};
}

}  // namespace pxl
