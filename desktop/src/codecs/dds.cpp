// DDS decoder: the first surface of a DirectDraw texture. Uncompressed pixels described by bit
// masks (any byte-sized pixel, masks up to 16 bits a channel), 8-bit palettes, the common DXGI
// and Direct3D 9 formats (8/16-bit integer, half and single floats, 10:10:10:2, 11:11:10 float,
// shared-exponent), and the block-compressed BC1-BC7 (also under their older four-character names
// and the swizzled RXGB).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "codecs/bcn.hpp"
#include "codecs/byte_io.hpp"
#include "codecs/codec.hpp"
#include "codecs/half.hpp"

namespace pxl {
namespace {

using bytes::fail;
using bytes::unsupported;
using bytes::le16;
using bytes::le32;

// Several of these bits may be set in one header. decode_dds tests them in a fixed order: a
// four-character code first, then the palette, and everything else as bit fields.
constexpr uint32_t DDPF_ALPHAPIXELS = 0x1, DDPF_ALPHA = 0x2, DDPF_FOURCC = 0x4, DDPF_PALETTEINDEXED8 = 0x20,
                   DDPF_RGB = 0x40, DDPF_LUMINANCE = 0x20000, DDPF_BUMPDUDV = 0x80000;

// Packs the first character into the lowest byte, which is the value le32 reads when the same four
// characters stand in the file: "DXT1" gives 0x31545844. The casts through uint8_t stop a negative
// char from spreading its sign into the higher bytes.
constexpr uint32_t fourcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

// The trailing s marks the signed variants; rxgb is coded exactly as bc3 and differs only in where
// red is kept.
enum class Block { none, bc1, bc2, bc3, rxgb, bc4, bc4s, bc5, bc5s, bc6h, bc6hs, bc7 };

// Pixels stored as whole samples rather than bit fields: `count` samples of one kind, in R, G,
// B, A order.
enum class Sample { none, unorm8, unorm16, half, single, rgb10a2, rg11b10f, rgb9e5 };

// One pixel's storage, described in exactly one of four ways: a block kind, a sample kind with its
// count, a palette, or bit masks. Readers test them in that order, so the fields of the later ways
// mean nothing once an earlier one is set.
struct Layout {
  Block block = Block::none;
  Sample sample = Sample::none;
  unsigned count = 0;
  // Bit-field pixels (Sample::none, Block::none) and palettes.
  uint32_t bits = 0;
  uint32_t masks[4] = {0, 0, 0, 0};  // r, g, b, a
  bool luminance = false;
  bool palette = false;
  bool palette_alpha = false;
  bool signed_fields = false;  // bump maps: two's-complement fields centred on grey
};

Layout sampled(Sample s, unsigned count) { return Layout{.sample = s, .count = count}; }
Layout blocks(Block b) { return Layout{.block = b}; }
// The masks apply to the pixel read as a little-endian number, so 0xFF is its first byte in the
// file.
Layout masked(uint32_t bits, uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  return Layout{.bits = bits, .masks = {r, g, b, a}};
}

// Maps a DXGI format number to a layout. Typeless and sRGB variants share the entry of their plain
// format, since the stored bits are laid out alike and the values are passed on as they are.
std::expected<Layout, DecodeError> dxgi_layout(uint32_t f) {
  switch (f) {
    case 1: case 2: return sampled(Sample::single, 4);
    case 5: case 6: return sampled(Sample::single, 3);
    case 10: return sampled(Sample::half, 4);
    case 9: case 11: return sampled(Sample::unorm16, 4);
    case 15: case 16: return sampled(Sample::single, 2);
    case 23: case 24: return sampled(Sample::rgb10a2, 4);
    case 26: return sampled(Sample::rg11b10f, 3);
    // Four 8-bit channels go through masks rather than Sample::unorm8, because output_format turns
    // unorm8 into gray8 or rgb8 and would drop the alpha.
    case 27: case 28: case 29: return masked(32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000u);
    case 34: return sampled(Sample::half, 2);
    case 33: case 35: return sampled(Sample::unorm16, 2);
    case 39: case 41: return sampled(Sample::single, 1);
    case 48: case 49: return sampled(Sample::unorm8, 2);
    case 54: return sampled(Sample::half, 1);
    case 53: case 56: return sampled(Sample::unorm16, 1);
    case 60: case 61: return sampled(Sample::unorm8, 1);
    // Alpha alone: with no colour mask the output is gray_alpha8, its grey reading as 0.
    case 65: return masked(8, 0, 0, 0, 0xFF);
    case 67: return sampled(Sample::rgb9e5, 3);
    case 70: case 71: case 72: return blocks(Block::bc1);
    case 73: case 74: case 75: return blocks(Block::bc2);
    case 76: case 77: case 78: return blocks(Block::bc3);
    case 79: case 80: return blocks(Block::bc4);
    case 81: return blocks(Block::bc4s);
    case 82: case 83: return blocks(Block::bc5);
    case 84: return blocks(Block::bc5s);
    case 85: return masked(16, 0xF800, 0x07E0, 0x001F, 0);
    case 86: return masked(16, 0x7C00, 0x03E0, 0x001F, 0x8000);
    case 87: case 90: case 91: return masked(32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000u);
    // The fourth byte is padding here, so its mask is 0 and the output has no alpha channel.
    case 88: case 92: case 93: return masked(32, 0xFF0000, 0xFF00, 0xFF, 0);
    case 94: case 95: return blocks(Block::bc6h);
    case 96: return blocks(Block::bc6hs);
    case 97: case 98: case 99: return blocks(Block::bc7);
    case 115: return masked(16, 0x0F00, 0x00F0, 0x000F, 0xF000);
    default: return unsupported("This DDS texture format is not supported.");
  }
}

// Four-character codes, and the Direct3D 9 format numbers some writers put in their place.
std::expected<Layout, DecodeError> fourcc_layout(uint32_t code) {
  // The small numbers cannot collide with the character codes, whose four printable bytes make far
  // larger values. They are a separate numbering from dxgi_layout's: 115 is two single floats here
  // and a 4:4:4:4 pixel there.
  switch (code) {
    case fourcc("DXT1"): return blocks(Block::bc1);
    case fourcc("DXT2"): case fourcc("DXT3"): return blocks(Block::bc2);
    case fourcc("DXT4"): case fourcc("DXT5"): return blocks(Block::bc3);
    case fourcc("RXGB"): return blocks(Block::rxgb);
    case fourcc("ATI1"): case fourcc("BC4U"): return blocks(Block::bc4);
    case fourcc("BC4S"): return blocks(Block::bc4s);
    case fourcc("ATI2"): case fourcc("BC5U"): return blocks(Block::bc5);
    case fourcc("BC5S"): return blocks(Block::bc5s);
    case 36: return sampled(Sample::unorm16, 4);   // A16B16G16R16
    case 111: return sampled(Sample::half, 1);     // R16F
    case 112: return sampled(Sample::half, 2);     // G16R16F
    case 113: return sampled(Sample::half, 4);     // A16B16G16R16F
    case 114: return sampled(Sample::single, 1);   // R32F
    case 115: return sampled(Sample::single, 2);   // G32R32F
    case 116: return sampled(Sample::single, 4);   // A32B32G32R32F
    default: return unsupported("This DDS compression is not supported.");
  }
}

// Bytes one stored pixel takes in the file. It has no meaning for block layouts, where it would
// give 0; decode_dds finishes those before calling it.
unsigned sample_bytes(const Layout& l) {
  switch (l.sample) {
    case Sample::unorm8: return l.count;
    case Sample::unorm16: case Sample::half: return 2 * l.count;
    case Sample::single: return 4 * l.count;
    case Sample::rgb10a2: case Sample::rg11b10f: case Sample::rgb9e5: return 4;
    case Sample::none: break;
  }
  return l.bits / 8;
}

// Chooses the narrowest output that keeps the stored precision, testing block, sample, palette and
// masks in turn. Two-channel data becomes RGB with blue at 0, as the output layouts offer two
// channels only as grey with alpha.
PixelFormat output_format(const Layout& l) {
  switch (l.block) {
    case Block::bc4: case Block::bc4s: return PixelFormat::gray8;
    case Block::bc5: case Block::bc5s: return PixelFormat::rgb8;
    case Block::bc6h: case Block::bc6hs: return PixelFormat::rgb32f;
    case Block::bc1: case Block::bc2: case Block::bc3: case Block::bc7: return PixelFormat::rgba8;
    case Block::rxgb: return PixelFormat::rgb8;
    case Block::none: break;
  }
  switch (l.sample) {
    case Sample::unorm8: return l.count == 1 ? PixelFormat::gray8 : PixelFormat::rgb8;
    case Sample::unorm16:
      return l.count == 1 ? PixelFormat::gray16 : l.count == 4 ? PixelFormat::rgba16 : PixelFormat::rgb16;
    // A single float channel also becomes RGB; sampled_pixel copies its value into all three
    // channels.
    case Sample::half: case Sample::single: return l.count == 4 ? PixelFormat::rgba32f : PixelFormat::rgb32f;
    case Sample::rgb10a2: return PixelFormat::rgba16;
    case Sample::rg11b10f: case Sample::rgb9e5: return PixelFormat::rgb32f;
    case Sample::none: break;
  }
  if (l.palette) return l.palette_alpha ? PixelFormat::rgba8 : PixelFormat::rgb8;
  // Bit fields: 16-bit output only when some field is wider than a byte.
  bool wide = false;
  // The count is per field, alpha included: the six-bit green of 0x07E0 still fits 8-bit output,
  // while a ten-bit field makes every channel 16-bit.
  for (uint32_t m : l.masks) wide |= std::popcount(m) > 8;
  const bool alpha = l.masks[3] != 0;
  if (l.luminance || (!l.masks[0] && !l.masks[1] && !l.masks[2])) {
    return wide ? (alpha ? PixelFormat::gray_alpha16 : PixelFormat::gray16)
                : (alpha ? PixelFormat::gray_alpha8 : PixelFormat::gray8);
  }
  return wide ? (alpha ? PixelFormat::rgba16 : PixelFormat::rgb16) : (alpha ? PixelFormat::rgba8 : PixelFormat::rgb8);
}

// One bit field scaled to `max` (255 or 65535); signed fields map -half..half-1 onto 0..max.
uint32_t field(uint32_t px, uint32_t mask, uint32_t max, bool is_signed) {
  // A zero mask would lead to a shift by 32 and a division by zero below, so an absent field reads
  // as 0.
  if (!mask) return 0;
  const unsigned shift = unsigned(std::countr_zero(mask));
  const uint64_t top = mask >> shift;
  uint64_t v = (px & mask) >> shift;
  // Flipping the top bit moves zero to the middle. In an 8-bit field 0x80 (-128) becomes 0, 0x00
  // becomes 128 and 0x7F becomes 255.
  if (is_signed) v ^= (top + 1) >> 1;  // two's complement to offset binary
  // Adding half of the divisor rounds to nearest, and a full field reaches `max` exactly: for five
  // bits and 255, 16 gives 4095 / 31 = 132 and 31 gives 255.
  return uint32_t((v * max + top / 2) / top);
}

float unpack_float(uint32_t v, unsigned mant_bits) {
  // Unsigned small floats (11 and 10 bits): five exponent bits like a half, no sign.
  const uint32_t exp = v >> mant_bits, mant = v & ((1u << mant_bits) - 1);
  // Padding the mantissa with zeros on the right keeps the value exact. With 6 mantissa bits,
  // 0x3C0 has exponent 15 and mantissa 0, so it becomes the half 0x3C00, which is 1.0.
  return half_to_float(uint16_t(exp << 10 | mant << (10 - mant_bits)));
}

// Writes channel `i` of a pixel. Integer outputs take v as 0..1 and clamp it; float outputs keep
// it unclamped, so light above 1 survives. memcpy is used because `o` is only a byte pointer.
void store(uint8_t* o, unsigned i, PixelFormat f, double v) {
  if (is_float(f)) {
    float x = float(v);
    std::memcpy(o + 4 * i, &x, 4);
  } else if (bytes_per_sample(f) == 2) {
    uint16_t x = uint16_t(std::lround(std::clamp(v, 0.0, 1.0) * 65535));
    std::memcpy(o + 2 * i, &x, 2);
  } else {
    o[i] = uint8_t(std::lround(std::clamp(v, 0.0, 1.0) * 255));
  }
}

// One pixel of whole samples into the output layout (missing channels 0, missing alpha opaque,
// a single channel spread over grey or R, G and B).
void sampled_pixel(const uint8_t* s, const Layout& l, PixelFormat f, uint8_t* o) {
  double v[4] = {0, 0, 0, 1};
  switch (l.sample) {
    case Sample::unorm8:
      for (unsigned c = 0; c < l.count; ++c) v[c] = s[c] / 255.0;
      break;
    case Sample::unorm16:
      for (unsigned c = 0; c < l.count; ++c) v[c] = le16(s + 2 * c) / 65535.0;
      break;
    case Sample::half:
      for (unsigned c = 0; c < l.count; ++c) v[c] = half_to_float(le16(s + 2 * c));
      break;
    case Sample::single:
      for (unsigned c = 0; c < l.count; ++c) v[c] = std::bit_cast<float>(le32(s + 4 * c));
      break;
    case Sample::rgb10a2: {
      const uint32_t p = le32(s);
      // Red is in the lowest ten bits, then green, then blue; the two bits left on top hold alpha
      // in steps of a third.
      for (unsigned c = 0; c < 3; ++c) v[c] = ((p >> (10 * c)) & 0x3FF) / 1023.0;
      v[3] = (p >> 30) / 3.0;
      break;
    }
    case Sample::rg11b10f: {
      const uint32_t p = le32(s);
      // Red and green have 11 bits with a 6-bit mantissa; blue has the top 10 bits with a 5-bit
      // one.
      v[0] = unpack_float(p & 0x7FF, 6);
      v[1] = unpack_float((p >> 11) & 0x7FF, 6);
      v[2] = unpack_float(p >> 22, 5);
      break;
    }
    case Sample::rgb9e5: {
      const uint32_t p = le32(s);
      // The three 9-bit mantissas share the exponent in the top five bits, with a bias of 15 and
      // no implied leading one. Exponent 16 gives a scale of 1/256, so a mantissa of 256 is 1.0.
      const double scale = std::ldexp(1.0, int(p >> 27) - 15 - 9);
      for (unsigned c = 0; c < 3; ++c) v[c] = ((p >> (9 * c)) & 0x1FF) * scale;
      break;
    }
    case Sample::none: break;
  }
  const unsigned ch = channels(f);
  // A grey output needs only v[0]. Two-channel samples are left alone, so their blue stays 0.
  if (l.count == 1 && ch >= 3) v[1] = v[2] = v[0];
  for (unsigned c = 0; c < ch; ++c) store(o, c, f, v[c]);
}

}  // namespace

// Settles the layout and where the data begins, then checks the size and the length of the file
// before allocating, and then decodes either blocks or rows. The read loops have no bounds checks
// of their own and rely on those made beforehand.
DecodeResult decode_dds(std::span<const uint8_t> file, const DecodeOptions&) {
  // 128 bytes are the four-byte signature and the 124-byte header, so the header fields read below
  // are all present.
  if (file.size() < 128 || std::memcmp(file.data(), "DDS ", 4) != 0) return fail("This is not a DDS file.");
  // `h` starts after the signature, so each offset from it is four less than the offset in the
  // file.
  const uint8_t* h = file.data() + 4;
  const uint32_t height = le32(h + 8), width = le32(h + 12);
  const uint32_t pf_flags = le32(h + 76), code = le32(h + 80), bit_count = le32(h + 84);
  size_t data_off = 128;
  Layout l;
  // The flag with a zero code names no format, so such a file is read as a palette or as bit
  // fields.
  if ((pf_flags & DDPF_FOURCC) && code != 0) {
    std::expected<Layout, DecodeError> found;
    if (code == fourcc("DX10")) {
      // The extended header adds 20 bytes after the first 128, and the DXGI format is its first
      // field.
      if (file.size() < 148) return fail("The DDS file is cut short.");
      data_off = 148;
      found = dxgi_layout(le32(file.data() + 128));
    } else {
      found = fourcc_layout(code);
    }
    if (!found) return std::unexpected(found.error());
    l = *found;
  } else if (pf_flags & DDPF_PALETTEINDEXED8) {
    l.palette = true;
    l.palette_alpha = (pf_flags & DDPF_ALPHAPIXELS) != 0;
    l.bits = 8;
    data_off += 1024;  // 256 entries of R, G, B, A
    if (file.size() < data_off) return fail("The DDS file is cut short.");
  } else {
    // Bit fields. Writers disagree on the flags (some set none, some only alpha or luminance),
    // so the masks themselves decide what is there.
    l.bits = bit_count;
    l.masks[0] = le32(h + 88);
    l.masks[1] = le32(h + 92);
    l.masks[2] = le32(h + 96);
    const bool alpha_flagged = pf_flags & (DDPF_ALPHAPIXELS | DDPF_ALPHA);
    const bool nothing_else = !(pf_flags & (DDPF_RGB | DDPF_LUMINANCE | DDPF_BUMPDUDV));
    // The alpha mask counts only if alpha is flagged or no other pixel kind is. A mask left in a
    // pixel flagged as plain RGB is ignored, so its padding is not read as transparency.
    l.masks[3] = alpha_flagged || nothing_else ? le32(h + 100) : 0;
    l.luminance = (pf_flags & DDPF_LUMINANCE) != 0;
    l.signed_fields = (pf_flags & DDPF_BUMPDUDV) != 0;
    // Grey is read through the red mask alone.
    if (l.luminance) l.masks[1] = l.masks[2] = 0;
    if (l.bits != 8 && l.bits != 16 && l.bits != 24 && l.bits != 32) {
      return fail("The DDS file has an invalid number of bits per pixel.");
    }
    // At 32 bits there is nothing to cut off, and a shift by 32 would be undefined.
    if (l.bits < 32) {  // masks beyond the pixel would read nothing
      const uint32_t limit = (1u << l.bits) - 1;
      for (uint32_t& m : l.masks) m &= limit;
    }
    for (uint32_t m : l.masks) {
      // A field must be one run of bits, at most 16 of them.
      if (m && (std::popcount(m) > 16 || std::popcount((m >> std::countr_zero(m)) + 1) != 1)) {
        return unsupported("This DDS pixel format is not supported.");
      }
    }
    if (!l.masks[0] && !l.masks[1] && !l.masks[2] && !l.masks[3]) {
      return unsupported("This DDS pixel format is not supported.");
    }
  }
  // This must come before the length checks below, which divide by the width in blocks or by the
  // row size.
  if (width == 0 || height == 0) return fail("The DDS image has no pixels.");

  const PixelFormat fmt = output_format(l);
  if (!image_size_ok(width, height, fmt)) return fail(TOO_LARGE_TEXT);
  // Cannot wrap: each branch above has checked that the file reaches data_off.
  const uint64_t left = file.size() - data_off;
  const uint8_t* data = file.data() + data_off;

  Decoded out;
  out.full_width = width;
  out.full_height = height;

  if (l.block != Block::none) {
    // Rounded up, since a partial block is stored whole: a width of 5 takes two blocks. The 64-bit
    // sum keeps widths near the 32-bit limit from wrapping.
    const uint64_t bw = (uint64_t(width) + 3) / 4, bh = (uint64_t(height) + 3) / 4;
    const bool small = l.block == Block::bc1 || l.block == Block::bc4 || l.block == Block::bc4s;
    const unsigned bsize = small ? 8 : 16;
    // Dividing instead of multiplying avoids overflow. An 8 x 8 BC1 image has 2 x 2 blocks of 8
    // bytes; with 31 bytes left, 31 / 8 / 2 is 1, less than 2, so it is refused.
    if (left / bsize / bw < bh) return fail("The DDS file is cut short.");
    auto made = make_image(width, height, fmt);
    if (!made) return std::unexpected(made.error());
    Image& img = *made;
    const unsigned px_bytes = bytes_per_pixel(fmt);
    for (uint64_t by = 0; by < bh; ++by) {
      if (work_cancelled()) return fail(CANCELLED_TEXT);
      for (uint64_t bx = 0; bx < bw; ++bx) {
        const uint8_t* b = data + (by * bw + bx) * bsize;
        // Each block kind fills only its own buffers, and the copy below picks between them by
        // output format. The two must stay in step when a kind is added.
        uint8_t px[16][4] = {};
        float hdr[16][3] = {};
        uint8_t one[16] = {}, two[16] = {};
        switch (l.block) {
          case Block::bc1: bcn::bc1(b, px); break;
          case Block::bc2: bcn::bc2(b, px); break;
          case Block::bc3: bcn::bc3(b, px); break;
          case Block::rxgb:
            // DXT5 with red moved into the alpha block (normal maps).
            bcn::bc3(b, px);
            // Alpha keeps its copy of red, but the rgb8 output takes only the first three bytes.
            for (auto& p : px) p[0] = p[3];
            break;
          case Block::bc7: bcn::bc7(b, px); break;
          case Block::bc4: case Block::bc4s: bcn::bc4(b, one, l.block == Block::bc4s); break;
          case Block::bc5: case Block::bc5s:
            bcn::bc4(b, one, l.block == Block::bc5s);
            // Two independent 8-byte blocks follow each other: red, then green.
            bcn::bc4(b + 8, two, l.block == Block::bc5s);
            for (int i = 0; i < 16; ++i) {
              px[i][0] = one[i];
              px[i][1] = two[i];
              px[i][2] = 0;
            }
            break;
          case Block::bc6h: case Block::bc6hs: bcn::bc6h(b, hdr, l.block == Block::bc6hs); break;
          case Block::none: break;
        }
        for (int i = 0; i < 16; ++i) {
          // Texels run row by row within a block, so i = 6 is column 2 of row 1.
          const uint64_t x = bx * 4 + i % 4, y = by * 4 + i / 4;
          // Blocks on the right and bottom edges may overhang the image; those texels have no
          // place in it.
          if (x >= width || y >= height) continue;
          uint8_t* o = img.row(uint32_t(y)) + x * px_bytes;
          if (fmt == PixelFormat::rgb32f) std::memcpy(o, hdr[i], 12);
          else if (fmt == PixelFormat::gray8) *o = one[i];
          else std::memcpy(o, px[i], px_bytes);
        }
      }
    }
    out.image = std::move(img);
    return out;
  }

  const uint64_t bpp = sample_bytes(l);
  // Rows are taken as packed without padding: three 24-bit pixels make 9 bytes.
  const uint64_t pitch = uint64_t(width) * bpp;
  if (left / pitch < height) return fail("The DDS file is cut short.");
  auto made = make_image(width, height, fmt);
  if (!made) return std::unexpected(made.error());
  Image& img = *made;
  const unsigned ch = channels(fmt);
  const unsigned px_bytes = bytes_per_pixel(fmt);
  const uint32_t max = bytes_per_sample(fmt) == 2 ? 65535 : 255;
  // Read only for palette layouts, where the pixel data starts 1024 bytes after it.
  const uint8_t* palette = file.data() + 128;
  for (uint32_t y = 0; y < height; ++y) {
    if (work_cancelled()) return fail(CANCELLED_TEXT);
    const uint8_t* s = data + y * pitch;
    uint8_t* o = img.row(y);
    for (uint32_t x = 0; x < width; ++x, s += bpp, o += px_bytes) {
      if (l.sample != Sample::none) {
        sampled_pixel(s, l, fmt, o);
        continue;
      }
      if (l.palette) {
        // A byte index cannot pass the 256 entries. `ch` is 3 or 4, so the fourth byte is copied
        // only when the palette has alpha.
        std::memcpy(o, palette + 4 * size_t(*s), ch);
        continue;
      }
      uint32_t v = 0;
      // Built byte by byte, so a 24-bit pixel works and nothing past the last pixel is read.
      for (unsigned i = 0; i < bpp; ++i) v |= uint32_t(s[i]) << (8 * i);
      uint32_t c[4];
      const bool grey = ch <= 2;
      if (grey) {
        c[0] = field(v, l.masks[0], max, l.signed_fields);
        // In grey layouts alpha is the second channel. It is read as unsigned even when the colour
        // fields are signed.
        c[1] = field(v, l.masks[3], max, false);
      } else {
        for (unsigned k = 0; k < 3; ++k) c[k] = field(v, l.masks[k], max, l.signed_fields);
        c[3] = field(v, l.masks[3], max, false);
      }
      for (unsigned k = 0; k < ch; ++k) {
        if (max == 255) {
          o[k] = uint8_t(c[k]);
        } else {
          // 16-bit samples are written in the machine's own byte order.
          const uint16_t w = uint16_t(c[k]);
          std::memcpy(o + 2 * k, &w, 2);
        }
      }
    }
  }
  out.image = std::move(img);
  return out;
}

}  // namespace pxl
