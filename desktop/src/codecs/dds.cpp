// DDS decoder: the first surface of a DirectDraw texture, uncompressed (RGB/RGBA/luminance bit
// masks) or block-compressed BC1/BC2/BC3 (DXT1/3/5, also behind a DX10 header).
#include <bit>
#include <cstring>

#include "codecs/byte_io.hpp"
#include "codecs/codec.hpp"

namespace pxl {
namespace {

using bytes::fail;
using bytes::le16;
using bytes::le32;

constexpr uint32_t DDPF_ALPHAPIXELS = 0x1, DDPF_ALPHA = 0x2, DDPF_FOURCC = 0x4, DDPF_RGB = 0x40,
                   DDPF_LUMINANCE = 0x20000;

constexpr uint32_t fourcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

enum class Block { none, bc1, bc2, bc3 };

struct Masks {
  uint32_t bits = 0;
  uint32_t r = 0, g = 0, b = 0, a = 0;
  bool luminance = false;
};

uint8_t field(uint32_t px, uint32_t mask) {
  if (!mask) return 0;
  unsigned shift = unsigned(std::countr_zero(mask));
  uint64_t max = mask >> shift;
  return uint8_t((((px & mask) >> shift) * 255 + max / 2) / max);
}

// Colour part of a BC1/2/3 block into 16 RGBA pixels; `four_only` for BC2/BC3, where the
// three-colour (transparent) mode does not exist.
void color_block(const uint8_t* b, bool four_only, uint8_t out[16][4]) {
  const uint16_t c0 = le16(b), c1 = le16(b + 2);
  uint8_t pal[4][4];
  auto expand = [](uint16_t c, uint8_t* o) {
    unsigned r = (c >> 11) & 31, g = (c >> 5) & 63, bl = c & 31;
    o[0] = uint8_t((r << 3) | (r >> 2));
    o[1] = uint8_t((g << 2) | (g >> 4));
    o[2] = uint8_t((bl << 3) | (bl >> 2));
    o[3] = 255;
  };
  expand(c0, pal[0]);
  expand(c1, pal[1]);
  if (c0 > c1 || four_only) {
    for (int i = 0; i < 3; ++i) {
      pal[2][i] = uint8_t((2 * pal[0][i] + pal[1][i] + 1) / 3);
      pal[3][i] = uint8_t((pal[0][i] + 2 * pal[1][i] + 1) / 3);
    }
    pal[2][3] = pal[3][3] = 255;
  } else {
    for (int i = 0; i < 3; ++i) pal[2][i] = uint8_t((pal[0][i] + pal[1][i] + 1) / 2);
    pal[2][3] = 255;
    pal[3][0] = pal[3][1] = pal[3][2] = pal[3][3] = 0;
  }
  const uint32_t idx = le32(b + 4);
  for (int i = 0; i < 16; ++i) std::memcpy(out[i], pal[(idx >> (2 * i)) & 3], 4);
}

void bc3_alpha(const uint8_t* b, uint8_t out[16][4]) {
  uint8_t a[8];
  a[0] = b[0];
  a[1] = b[1];
  if (a[0] > a[1]) {
    for (int i = 1; i < 7; ++i) a[i + 1] = uint8_t(((7 - i) * a[0] + i * a[1] + 3) / 7);
  } else {
    for (int i = 1; i < 5; ++i) a[i + 1] = uint8_t(((5 - i) * a[0] + i * a[1] + 2) / 5);
    a[6] = 0;
    a[7] = 255;
  }
  uint64_t bits = 0;
  for (int i = 0; i < 6; ++i) bits |= uint64_t(b[2 + i]) << (8 * i);
  for (int i = 0; i < 16; ++i) out[i][3] = a[(bits >> (3 * i)) & 7];
}

}  // namespace

DecodeResult decode_dds(std::span<const uint8_t> file, const DecodeOptions&) {
  if (file.size() < 128 || std::memcmp(file.data(), "DDS ", 4) != 0) return fail("This is not a DDS file.");
  const uint8_t* h = file.data() + 4;
  const uint32_t height = le32(h + 8), width = le32(h + 12);
  const uint32_t pf_flags = le32(h + 76), four = le32(h + 80);
  size_t data_off = 128;
  Block block = Block::none;
  Masks m;
  if (pf_flags & DDPF_FOURCC) {
    if (four == fourcc("DXT1")) block = Block::bc1;
    else if (four == fourcc("DXT2") || four == fourcc("DXT3")) block = Block::bc2;
    else if (four == fourcc("DXT4") || four == fourcc("DXT5")) block = Block::bc3;
    else if (four == fourcc("DX10")) {
      if (file.size() < 148) return fail("The DDS file is cut short.");
      data_off = 148;
      const uint32_t dxgi = le32(file.data() + 128);
      switch (dxgi) {
        case 70: case 71: case 72: block = Block::bc1; break;
        case 73: case 74: case 75: block = Block::bc2; break;
        case 76: case 77: case 78: block = Block::bc3; break;
        case 28: case 29: m = {32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000u, false}; break;
        case 87: case 91: m = {32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000u, false}; break;
        case 88: case 93: m = {32, 0xFF0000, 0xFF00, 0xFF, 0, false}; break;
        case 85: m = {16, 0xF800, 0x07E0, 0x001F, 0, false}; break;
        case 86: m = {16, 0x7C00, 0x03E0, 0x001F, 0x8000, false}; break;
        case 115: m = {16, 0x0F00, 0x00F0, 0x000F, 0xF000, false}; break;
        default: return fail("This DDS texture format is not supported.");
      }
    } else {
      return fail("This DDS compression is not supported.");
    }
  } else if (pf_flags & (DDPF_RGB | DDPF_LUMINANCE | DDPF_ALPHA)) {
    m.bits = le32(h + 84);
    m.r = le32(h + 88);
    m.g = le32(h + 92);
    m.b = le32(h + 96);
    m.a = (pf_flags & (DDPF_ALPHAPIXELS | DDPF_ALPHA)) ? le32(h + 100) : 0;
    m.luminance = (pf_flags & DDPF_LUMINANCE) != 0;
    if (m.bits != 8 && m.bits != 16 && m.bits != 24 && m.bits != 32) {
      return fail("The DDS file has an invalid number of bits per pixel.");
    }
    if (m.bits < 32) {  // masks beyond the pixel would read nothing
      uint32_t limit = (1u << m.bits) - 1;
      m.r &= limit; m.g &= limit; m.b &= limit; m.a &= limit;
    }
  } else {
    return fail("This DDS pixel format is not supported.");
  }
  if (width == 0 || height == 0) return fail("The DDS image has no pixels.");

  PixelFormat fmt;
  if (block != Block::none) fmt = PixelFormat::rgba8;
  else if (m.luminance) fmt = m.a ? PixelFormat::gray_alpha8 : PixelFormat::gray8;
  else fmt = m.a ? PixelFormat::rgba8 : PixelFormat::rgb8;
  if (!image_size_ok(width, height, fmt)) return fail(TOO_LARGE_TEXT);

  const uint64_t left = file.size() - data_off;
  const uint8_t* data = file.data() + data_off;
  if (block != Block::none) {
    const uint64_t bw = (uint64_t(width) + 3) / 4, bh = (uint64_t(height) + 3) / 4;
    const unsigned bsize = block == Block::bc1 ? 8 : 16;
    if (left < bw * bh * bsize) return fail("The DDS file is cut short.");
    auto made = make_image(width, height, fmt);
    if (!made) return std::unexpected(made.error());
    Image& img = *made;
    for (uint64_t by = 0; by < bh; ++by) {
      for (uint64_t bx = 0; bx < bw; ++bx) {
        const uint8_t* b = data + (by * bw + bx) * bsize;
        uint8_t px[16][4];
        if (block == Block::bc1) {
          color_block(b, false, px);
        } else {
          color_block(b + 8, true, px);
          if (block == Block::bc2) {
            for (int i = 0; i < 16; ++i) px[i][3] = uint8_t(((b[i / 2] >> (4 * (i & 1))) & 15) * 17);
          } else {
            bc3_alpha(b, px);
          }
        }
        for (int i = 0; i < 16; ++i) {
          uint64_t x = bx * 4 + i % 4, y = by * 4 + i / 4;
          if (x < width && y < height) std::memcpy(img.row(uint32_t(y)) + x * 4, px[i], 4);
        }
      }
    }
    Decoded out;
    out.full_width = width;
    out.full_height = height;
    out.image = std::move(img);
    return out;
  }

  const uint64_t bpp = m.bits / 8;
  const uint64_t pitch = uint64_t(width) * bpp;
  if (left / pitch < height) return fail("The DDS file is cut short.");
  auto made = make_image(width, height, fmt);
  if (!made) return std::unexpected(made.error());
  Image& img = *made;
  const unsigned ch = channels(fmt);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* s = data + y * pitch;
    uint8_t* o = img.row(y);
    for (uint32_t x = 0; x < width; ++x, s += bpp, o += ch) {
      uint32_t v = 0;
      for (unsigned i = 0; i < bpp; ++i) v |= uint32_t(s[i]) << (8 * i);
      if (m.luminance) {
        o[0] = field(v, m.r);
        if (m.a) o[1] = field(v, m.a);
      } else {
        o[0] = field(v, m.r);
        o[1] = field(v, m.g);
        o[2] = field(v, m.b);
        if (m.a) o[3] = field(v, m.a);
      }
    }
  }
  Decoded out;
  out.full_width = width;
  out.full_height = height;
  out.image = std::move(img);
  return out;
}

}  // namespace pxl
