// TGA codec: the decoder for Truevision images (true-colour, grey and colour-mapped, raw or RLE,
// every origin) and the encoder (RLE, 24-bit or 32-bit with alpha).
#include <algorithm>
#include <cstring>

#include "codecs/byte_io.hpp"
#include "codecs/codec.hpp"

namespace pxl {
namespace {

using bytes::fail;
using bytes::le16;

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

uint8_t five_to_eight(unsigned v) { return uint8_t((v * 255 + 15) / 31); }

// A 15/16/24/32-bit little-endian BGR(A) value as RGBA.
Rgba unpack(const uint8_t* p, unsigned bits) {
  switch (bits) {
    case 15:
    case 16: {
      unsigned v = le16(p);
      return Rgba{five_to_eight((v >> 10) & 31), five_to_eight((v >> 5) & 31), five_to_eight(v & 31),
                  uint8_t((v & 0x8000) ? 255 : 0)};
    }
    case 24: return Rgba{p[2], p[1], p[0], 255};
    default: return Rgba{p[2], p[1], p[0], p[3]};
  }
}

}  // namespace

DecodeResult decode_tga(std::span<const uint8_t> file, const DecodeOptions&) {
  if (file.size() < 18) return fail("The TGA file is cut short.");
  const uint8_t* h = file.data();
  const uint8_t id_len = h[0], cmap_type = h[1], type = h[2];
  const uint16_t cmap_first = le16(h + 3), cmap_len = le16(h + 5);
  const uint8_t cmap_bits = h[7];
  const uint16_t width = le16(h + 12), height = le16(h + 14);
  const uint8_t bits = h[16], desc = h[17];
  const unsigned alpha_bits = desc & 15;
  const bool right_to_left = desc & 0x10, top_down = desc & 0x20;

  const bool rle = type >= 9 && type <= 11;
  const unsigned base = rle ? type - 8 : type;
  if (cmap_type > 1 || (base != 1 && base != 2 && base != 3)) return fail("This is not a TGA file, or it holds no image.");
  if (width == 0 || height == 0) return fail("The TGA image has no pixels.");

  // What one stored pixel is and what the image becomes.
  PixelFormat fmt;
  unsigned color_bits;  // bits of the colour values (palette entries for mapped images)
  if (base == 1) {
    if (cmap_type != 1 || (bits != 8 && bits != 16)) return fail("The TGA colour map is invalid.");
    if (cmap_bits != 15 && cmap_bits != 16 && cmap_bits != 24 && cmap_bits != 32) {
      return fail("The TGA colour map is invalid.");
    }
    color_bits = cmap_bits;
  } else if (base == 2) {
    if (bits != 15 && bits != 16 && bits != 24 && bits != 32) return fail("The TGA pixel depth is invalid.");
    color_bits = bits;
  } else {
    if (bits != 8 && bits != 16) return fail("The TGA pixel depth is invalid.");
    color_bits = bits;
  }
  if (base == 3) {
    fmt = bits == 16 ? PixelFormat::gray_alpha8 : PixelFormat::gray8;
  } else {
    // Alpha comes from the attribute bits: 32-bit colours carry 8, 16-bit ones 1.
    bool alpha = alpha_bits > 0 && (color_bits == 32 || color_bits == 16);
    fmt = alpha ? PixelFormat::rgba8 : PixelFormat::rgb8;
  }
  if (!image_size_ok(width, height, fmt)) return fail(TOO_LARGE_TEXT);

  bytes::Reader r(file);
  r.seek(18);
  if (!r.skip(id_len)) return fail("The TGA file is cut short.");
  // The colour map (present even in some true-colour files, where it is skipped).
  std::vector<Rgba> cmap;
  if (cmap_type == 1) {
    unsigned entry = (cmap_bits + 7) / 8;
    if (entry == 0 || cmap_bits > 32) return fail("The TGA colour map is invalid.");
    if (!r.has(uint64_t(cmap_len) * entry)) return fail("The TGA file is cut short.");
    if (base == 1) {
      cmap.resize(cmap_len);
      for (unsigned i = 0; i < cmap_len; ++i) cmap[i] = unpack(r.here() + i * entry, cmap_bits);
    }
    r.skip(uint64_t(cmap_len) * entry);
  }

  const unsigned px_bytes = (bits + 7) / 8;
  const uint64_t count = uint64_t(width) * height;
  // Bring the stored stream (raw, or RLE expanded) into one buffer of stored pixels.
  std::vector<uint8_t> stored;
  DecodeMemoryCharge stored_charge;
  const uint8_t* src;
  if (!rle) {
    if (!r.has(count * px_bytes)) return fail("The TGA file is cut short.");
    src = r.here();
  } else {
    // A packet codes at most 128 pixels, which bounds the work before allocating.
    if (uint64_t(r.left()) * 128 < count) return fail("The TGA file is cut short.");
    stored_charge = DecodeMemoryCharge(count * px_bytes);
    stored.resize(count * px_bytes);
    uint64_t n = 0;
    for (uint32_t packets = 1; n < count; ++packets) {
      if (packets % 65536 == 1 && work_cancelled()) return fail(CANCELLED_TEXT);
      uint8_t head;
      if (!r.u8(head)) return fail("The TGA file is cut short.");
      uint64_t len = std::min<uint64_t>((head & 0x7F) + 1u, count - n);
      if (head & 0x80) {
        if (!r.has(px_bytes)) return fail("The TGA file is cut short.");
        for (uint64_t i = 0; i < len; ++i) std::memcpy(&stored[(n + i) * px_bytes], r.here(), px_bytes);
        r.skip(px_bytes);
      } else {
        uint64_t raw = ((head & 0x7Fu) + 1) * px_bytes;
        if (!r.has(raw)) return fail("The TGA file is cut short.");
        std::memcpy(&stored[n * px_bytes], r.here(), len * px_bytes);
        r.skip(raw);
      }
      n += len;
    }
    src = stored.data();
  }

  auto made = make_image(width, height, fmt);
  if (!made) return std::unexpected(made.error());
  Image& img = *made;
  const unsigned ch = channels(fmt);
  bool any_alpha = false;
  for (uint32_t sy = 0; sy < height; ++sy) {
    if (work_cancelled()) return fail(CANCELLED_TEXT);
    uint8_t* row = img.row(top_down ? sy : height - 1 - sy);
    for (uint32_t sx = 0; sx < width; ++sx) {
      const uint8_t* s = src + (uint64_t(sy) * width + sx) * px_bytes;
      uint8_t* o = row + size_t(right_to_left ? width - 1 - sx : sx) * ch;
      if (base == 3) {
        o[0] = s[0];
        if (ch == 2) o[1] = s[1];
        continue;
      }
      Rgba c;
      if (base == 1) {
        unsigned idx = bits == 8 ? s[0] : le16(s);
        c = (idx >= cmap_first && idx - cmap_first < cmap.size()) ? cmap[idx - cmap_first] : Rgba{0, 0, 0, 255};
      } else {
        c = unpack(s, bits);
      }
      o[0] = c.r; o[1] = c.g; o[2] = c.b;
      if (ch == 4) {
        o[3] = c.a;
        any_alpha |= c.a != 0;
      }
    }
  }
  // Attribute bits that are all zero were never meant as transparency.
  if (fmt == PixelFormat::rgba8 && !any_alpha) img = convert_image(img, PixelFormat::rgb8);

  Decoded out;
  out.full_width = width;
  out.full_height = height;
  out.image = std::move(img);
  return out;
}

// Takes RGB8 or RGBA8 (other layouts are converted first); writes RLE packets that never cross
// a row, bottom-up, with a TGA 2.0 footer.
EncodeResult encode_tga(const Image& src, Writer& out) {
  const bool alpha = src.has_alpha();
  Image converted;
  const Image& img = as_rgb8_or_rgba8(src, converted);
  if (img.width == 0 || img.height == 0) return fail("The image has no pixels.");
  if (img.width > 65535 || img.height > 65535) return fail("The image is too large for a TGA file.");

  const unsigned ch = alpha ? 4 : 3;
  bytes::OutBuffer b;
  b.u8(0);   // no image id
  b.u8(0);   // no colour map
  b.u8(10);  // RLE true-colour
  for (int i = 0; i < 5; ++i) b.u8(0);
  b.le16(0);
  b.le16(0);
  b.le16(uint16_t(img.width));
  b.le16(uint16_t(img.height));
  b.u8(uint8_t(ch * 8));
  b.u8(alpha ? 8 : 0);  // attribute bits; bottom-left origin

  std::vector<uint8_t> px(size_t(img.width) * ch);
  for (uint32_t r = 0; r < img.height; ++r) {
    if (work_cancelled()) return fail(CANCELLED_TEXT);
    const uint8_t* s = img.row(img.height - 1 - r);
    for (uint32_t x = 0; x < img.width; ++x) {  // stored as BGR(A)
      px[x * ch] = s[x * ch + 2];
      px[x * ch + 1] = s[x * ch + 1];
      px[x * ch + 2] = s[x * ch];
      if (alpha) px[x * ch + 3] = s[x * ch + 3];
    }
    auto same = [&](uint32_t a, uint32_t c) { return std::memcmp(&px[a * ch], &px[c * ch], ch) == 0; };
    uint32_t x = 0;
    while (x < img.width) {
      uint32_t run = 1;
      while (x + run < img.width && run < 128 && same(x, x + run)) ++run;
      if (run >= 2) {
        b.u8(uint8_t(0x80 | (run - 1)));
        b.append(&px[x * ch], ch);
        x += run;
        continue;
      }
      // A raw packet up to the next pair of equal pixels.
      uint32_t n = 1;
      while (x + n < img.width && n < 128 && !(x + n + 1 < img.width && same(x + n, x + n + 1))) ++n;
      b.u8(uint8_t(n - 1));
      b.append(&px[x * ch], size_t(n) * ch);
      x += n;
    }
    if (!b.flush(out, 1 << 16)) return fail(bytes::WRITE_FAILED);
  }
  b.le32(0);  // no extension area
  b.le32(0);  // no developer directory
  b.text("TRUEVISION-XFILE.");
  b.u8(0);
  if (!b.flush(out)) return fail(bytes::WRITE_FAILED);
  return {};
}

}  // namespace pxl
