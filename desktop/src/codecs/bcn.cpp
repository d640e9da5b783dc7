// Block-compressed texture decoding: BC1-BC5 (S3TC and its one- and two-channel relatives),
// BC6H (half-float colour) and BC7 (8-bit colour with alpha), bit for bit as the graphics APIs
// define them.
#include "codecs/bcn.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <iterator>

#include "codecs/byte_io.hpp"
#include "codecs/half.hpp"

namespace pxl::bcn {
namespace {

using bytes::le16;
using bytes::le32;

// Reads a 128-bit block least significant bit first.
class Bits {
 public:
  // Byte 0 ends up in the lowest bits of lo_, so bit 0 of the stream is the lowest bit of the
  // first byte. The swap on big-endian machines keeps that numbering the same there.
  explicit Bits(const uint8_t* b) {
    std::memcpy(&lo_, b, 8);
    std::memcpy(&hi_, b + 8, 8);
    if constexpr (std::endian::native == std::endian::big) {
      lo_ = std::byteswap(lo_);
      hi_ = std::byteswap(hi_);
    }
  }
  // The first bit read becomes the lowest bit of the result: 1, 0, 1 gives 5. Asking for 0 bits
  // returns 0 and moves nothing, which bc7 relies on for fields a mode does not have.
  unsigned get(unsigned n) {
    unsigned v = 0;
    for (unsigned i = 0; i < n; ++i) v |= bit() << i;
    return v;
  }
  // The half is chosen before shifting, since shifting a 64-bit value by 64 or more is undefined.
  // The caller must not read past bit 128; the field widths of each mode add up to exactly that.
  unsigned bit() {
    unsigned v = pos_ < 64 ? unsigned(lo_ >> pos_) & 1 : unsigned(hi_ >> (pos_ - 64)) & 1;
    ++pos_;
    return v;
  }
  unsigned pos() const { return pos_; }

 private:
  uint64_t lo_ = 0, hi_ = 0;
  unsigned pos_ = 0;
};

// Weights of the second endpoint in 64ths, one table per index width. Index 0 gives the first
// endpoint exactly and the highest index gives the second.
constexpr uint8_t WEIGHTS2[4] = {0, 21, 43, 64};
constexpr uint8_t WEIGHTS3[8] = {0, 9, 18, 27, 37, 46, 55, 64};
constexpr uint8_t WEIGHTS4[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};

// Callers pass 2, 3 or 4; anything other than 2 or 3 gets the four-bit table.
const uint8_t* weights_for(unsigned bits) {
  return bits == 2 ? WEIGHTS2 : bits == 3 ? WEIGHTS3 : WEIGHTS4;
}

// Which subset each pixel belongs to, for the two- and three-subset shapes (BC6H uses the first
// 32 two-subset shapes), packed two bits a pixel, pixel 0 lowest.
constexpr uint32_t SHAPES2[64] = {
    0x50505050, 0x40404040, 0x54545454, 0x54505040, 0x50404000, 0x55545450, 0x55545040, 0x54504000,
    0x50400000, 0x55555450, 0x55544000, 0x54400000, 0x55555440, 0x55550000, 0x55555500, 0x55000000,
    0x55150100, 0x00004054, 0x15010000, 0x00405054, 0x00004050, 0x15050100, 0x05010000, 0x40505054,
    0x00404050, 0x05010100, 0x14141414, 0x05141450, 0x01155440, 0x00555500, 0x15014054, 0x05414150,
    0x44444444, 0x55005500, 0x11441144, 0x05055050, 0x05500550, 0x11114444, 0x41144114, 0x44111144,
    0x15055054, 0x01055040, 0x05041050, 0x05455150, 0x14414114, 0x50050550, 0x41411414, 0x00141400,
    0x00041504, 0x00105410, 0x10541000, 0x04150400, 0x50410514, 0x41051450, 0x05415014, 0x14054150,
    0x41050514, 0x41505014, 0x40011554, 0x54150140, 0x50505500, 0x00555050, 0x15151010, 0x54540404,
};
constexpr uint32_t SHAPES3[64] = {
    0xAA685050, 0x6A5A5040, 0x5A5A4200, 0x5450A0A8, 0xA5A50000, 0xA0A05050, 0x5555A0A0, 0x5A5A5050,
    0xAA550000, 0xAA555500, 0xAAAA5500, 0x90909090, 0x94949494, 0xA4A4A4A4, 0xA9A59450, 0x2A0A4250,
    0xA5945040, 0x0A425054, 0xA5A5A500, 0x55A0A0A0, 0xA8A85454, 0x6A6A4040, 0xA4A45000, 0x1A1A0500,
    0x0050A4A4, 0xAAA59090, 0x14696914, 0x69691400, 0xA08585A0, 0xAA821414, 0x50A4A450, 0x6A5A0200,
    0xA9A58000, 0x5090A0A8, 0xA8A09050, 0x24242424, 0x00AA5500, 0x24924924, 0x24499224, 0x50A50A50,
    0x500AA550, 0xAAAA4444, 0x66660000, 0xA5A0A5A0, 0x50A050A0, 0x69286928, 0x44AAAA44, 0x66666600,
    0xAA444444, 0x54A854A8, 0x95809580, 0x96969600, 0xA85454A8, 0x80959580, 0xAA141414, 0x96960000,
    0xAAAA1414, 0xA05050A0, 0xA0A5A5A0, 0x96000000, 0x40804080, 0xA9A8A9A8, 0xAAAAAA44, 0x2A4A5254,
};
// The pixel whose index is stored with one bit less, for the second and third subsets.
constexpr uint8_t ANCHOR2[64] = {
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 2,  8,  2,  2,  8,
    8,  15, 2,  8,  2,  2,  8,  8,  2,  2,  15, 15, 6,  8,  2,  8,  15, 15, 2,  8,  2,  2,
    2,  15, 15, 6,  6,  2,  6,  8,  15, 15, 2,  2,  15, 15, 15, 15, 15, 2,  2,  15,
};
// Anchors of the second subset in the three-subset shapes; ANCHOR3B holds those of the third. For
// shape 0 they are pixels 3 and 15, which SHAPES3[0] places in subsets 1 and 2.
constexpr uint8_t ANCHOR3A[64] = {
    3, 3, 15, 15, 8, 3,  15, 15, 8, 8,  6,  6,  6,  5, 3,  3,  3,  3,  8,  15, 3, 3,
    6, 10, 5, 8,  8, 6,  8,  5,  15, 15, 8, 15, 3,  5, 6,  10, 8,  15, 15, 3,  15, 5,
    15, 15, 15, 15, 3, 15, 5,  5,  5,  8, 5,  10, 5,  10, 8,  13, 15, 12, 3,  3,
};
constexpr uint8_t ANCHOR3B[64] = {
    15, 8,  8,  3,  15, 15, 3, 8,  15, 15, 15, 15, 15, 15, 15, 8,  15, 8,  15, 3,  15, 8,
    15, 8,  3,  15, 6,  10, 15, 15, 10, 8,  15, 3,  15, 10, 10, 8,  9,  10, 6,  15, 8,  15,
    3,  6,  6,  8,  15, 3,  15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 3,  15, 15, 8,
};

// Shape 0 with two subsets is 0x50505050: the low byte puts pixels 0 and 1 in subset 0 and pixels
// 2 and 3 in subset 1. With one subset no table is consulted.
unsigned subset_of(unsigned subsets, unsigned shape, unsigned pixel) {
  if (subsets == 1) return 0;
  uint32_t bits = subsets == 2 ? SHAPES2[shape] : SHAPES3[shape];
  return (bits >> (2 * pixel)) & 3;
}

// The top index bit of an anchor pixel is not stored and counts as 0, so callers read one bit less
// for it. Pixel 0 is the anchor of the first subset in every shape.
bool is_anchor(unsigned subsets, unsigned shape, unsigned pixel) {
  if (pixel == 0) return true;
  if (subsets == 2) return pixel == ANCHOR2[shape];
  if (subsets == 3) return pixel == ANCHOR3A[shape] || pixel == ANCHOR3B[shape];
  return false;
}

// Adding 32 rounds to the nearest before the division by 64. Between 0 and 255 with weight 21 this
// is (5355 + 32) >> 6 = 84. Weights 0 and 64 return a and b unchanged, for negative values too.
int interpolate(int a, int b, unsigned weight) { return (a * (64 - int(weight)) + b * int(weight) + 32) >> 6; }

// --- BC7 ---

struct Bc7Mode {
  // Field widths in bits, apart from subsets; a width of 0 means the mode lacks the field.
  uint8_t subsets, shape_bits, rotation_bits, selector_bits, colour_bits, alpha_bits;
  // The first two are flags: one extra low bit for each endpoint, or one shared by both endpoints
  // of a subset. A nonzero index2_bits means a second set of indices.
  uint8_t endpoint_pbits, shared_pbits, index_bits, index2_bits;
};

// Indexed by the number of zero bits before the first one bit of the block.
constexpr Bc7Mode BC7_MODES[8] = {
    {3, 4, 0, 0, 4, 0, 1, 0, 3, 0}, {2, 6, 0, 0, 6, 0, 0, 1, 3, 0}, {3, 6, 0, 0, 5, 0, 0, 0, 2, 0},
    {2, 6, 0, 0, 7, 0, 1, 0, 2, 0}, {1, 0, 2, 1, 5, 6, 0, 0, 2, 3}, {1, 0, 2, 0, 7, 8, 0, 0, 2, 2},
    {1, 0, 0, 0, 7, 7, 1, 0, 4, 0}, {2, 6, 0, 0, 5, 5, 1, 0, 2, 0},
};

// Moves the value to the top of the byte and fills the gap with its own high bits, so 0 stays 0
// and the largest value becomes 255. Five-bit 17 becomes 136 | 4 = 140. One copy fills the gap for
// widths of 4 to 8.
uint8_t expand_bits(unsigned v, unsigned bits) {
  v <<= 8 - bits;
  return uint8_t(v | (v >> bits));
}

}  // namespace

// The reads below follow the order of the fields in the block, so none can be moved: mode, shape,
// rotation, selector, endpoints, extra low bits, indices.
void bc7(const uint8_t* block, uint8_t out[16][4]) {
  Bits in(block);
  // The loop consumes the closing one bit as well. A first byte of 0x40 has six zeros and then a
  // one, giving mode 6 with seven bits used.
  unsigned mode = 0;
  while (mode < 8 && !in.bit()) ++mode;
  if (mode == 8) {  // reserved: transparent black
    std::memset(out, 0, 16 * 4);
    return;
  }
  const Bc7Mode& m = BC7_MODES[mode];
  const unsigned shape = in.get(m.shape_bits);
  const unsigned rotation = in.get(m.rotation_bits);
  const unsigned selector = in.get(m.selector_bits);
  const unsigned endpoints = 2u * m.subsets;

  // Subset s owns endpoints 2s and 2s + 1. The block stores them channel by channel, the reds of
  // every endpoint first, hence the channel as the outer loop.
  unsigned ep[6][4] = {};
  for (unsigned c = 0; c < 3; ++c) {
    for (unsigned e = 0; e < endpoints; ++e) ep[e][c] = in.get(m.colour_bits);
  }
  // Modes without alpha bits are opaque; the 255 is final and is left alone by the two steps that
  // follow.
  for (unsigned e = 0; e < endpoints; ++e) ep[e][3] = m.alpha_bits ? in.get(m.alpha_bits) : 255;

  unsigned colour_bits = m.colour_bits, alpha_bits = m.alpha_bits;
  if (m.endpoint_pbits || m.shared_pbits) {
    // These bits are stored together after the endpoints, so they are collected first and joined
    // on afterwards. In the shared case an even endpoint reads a bit and the odd one after it
    // reuses that bit.
    unsigned pbit[6];
    for (unsigned e = 0; e < endpoints; ++e) {
      pbit[e] = m.endpoint_pbits ? in.bit() : (e % 2 == 0 ? in.bit() : pbit[e - 1]);
    }
    for (unsigned e = 0; e < endpoints; ++e) {
      for (unsigned c = 0; c < 4; ++c) {
        // Without this the fixed 255 would be shifted to 510 or 511.
        if (c == 3 && !m.alpha_bits) continue;
        ep[e][c] = (ep[e][c] << 1) | pbit[e];
      }
    }
    // The joined bit adds to the precision, so mode 0 goes from 4 to 5 bits and expand_bits must
    // be given the new width.
    ++colour_bits;
    if (alpha_bits) ++alpha_bits;
  }
  for (unsigned e = 0; e < endpoints; ++e) {
    for (unsigned c = 0; c < 3; ++c) ep[e][c] = expand_bits(ep[e][c], colour_bits);
    if (alpha_bits) ep[e][3] = expand_bits(ep[e][3], alpha_bits);
  }

  unsigned index[16], index2[16];
  for (unsigned i = 0; i < 16; ++i) {
    // Anchors are one bit shorter: mode 0 reads 16 * 3 - 3 = 45 bits here. A wrong anchor would
    // shift the indices of the pixels after it.
    index[i] = in.get(m.index_bits - (is_anchor(m.subsets, shape, i) ? 1 : 0));
  }
  if (m.index2_bits) {
    // The modes with a second set have a single subset, so pixel 0 is the sole anchor.
    for (unsigned i = 0; i < 16; ++i) index2[i] = in.get(m.index2_bits - (i == 0 ? 1 : 0));
  }

  for (unsigned i = 0; i < 16; ++i) {
    const unsigned s = subset_of(m.subsets, shape, i);
    const unsigned* e0 = ep[2 * s];
    const unsigned* e1 = ep[2 * s + 1];
    // Each index travels with its width, because the width picks the weight table. In mode 4 the
    // sets are 2 and 3 bits wide, and the selector gives the 3-bit set to colour instead of alpha.
    unsigned colour_index = index[i], colour_width = m.index_bits;
    unsigned alpha_index = index[i], alpha_width = m.index_bits;
    if (m.index2_bits) {
      // One set of indices for the colour, the other for alpha; the selector swaps them.
      if (selector) {
        colour_index = index2[i];
        colour_width = m.index2_bits;
      } else {
        alpha_index = index2[i];
        alpha_width = m.index2_bits;
      }
    }
    const uint8_t* cw = weights_for(colour_width);
    const uint8_t* aw = weights_for(alpha_width);
    uint8_t px[4];
    for (unsigned c = 0; c < 3; ++c) px[c] = uint8_t(interpolate(int(e0[c]), int(e1[c]), cw[colour_index]));
    px[3] = uint8_t(interpolate(int(e0[3]), int(e1[3]), aw[alpha_index]));
    // Rotation 1, 2 or 3 exchanges alpha with red, green or blue. It comes after interpolation
    // because the endpoints and indices are stored for the exchanged channels.
    if (rotation) std::swap(px[3], px[rotation - 1]);
    std::memcpy(out[i], px, 4);
  }
}

// --- BC1-BC5 ---

void bc1(const uint8_t* b, uint8_t out[16][4], bool four_colour) {
  // Two little-endian colours with 5, 6 and 5 bits for red, green and blue, red at the top.
  const uint16_t c0 = le16(b), c1 = le16(b + 2);
  uint8_t pal[4][4];
  auto expand = [](uint16_t c, uint8_t* o) {
    o[0] = expand_bits((c >> 11) & 31, 5);
    o[1] = expand_bits((c >> 5) & 63, 6);
    o[2] = expand_bits(c & 31, 5);
    o[3] = 255;
  };
  expand(c0, pal[0]);
  expand(c1, pal[1]);
  // The order of the raw 16-bit values chooses the palette. BC2 and BC3 pass four_colour because
  // they carry alpha separately and have no three-colour form.
  if (c0 > c1 || four_colour) {
    for (int i = 0; i < 3; ++i) {
      // The added 1 rounds the thirds to the nearest: 255 and 0 give 170 here and 85 on the next
      // line.
      pal[2][i] = uint8_t((2 * pal[0][i] + pal[1][i] + 1) / 3);
      pal[3][i] = uint8_t((pal[0][i] + 2 * pal[1][i] + 1) / 3);
    }
    pal[2][3] = pal[3][3] = 255;
  } else {
    for (int i = 0; i < 3; ++i) pal[2][i] = uint8_t((pal[0][i] + pal[1][i] + 1) / 2);
    pal[2][3] = 255;
    // In the three-colour form index 3 is transparent black.
    pal[3][0] = pal[3][1] = pal[3][2] = pal[3][3] = 0;
  }
  const uint32_t idx = le32(b + 4);
  for (int i = 0; i < 16; ++i) std::memcpy(out[i], pal[(idx >> (2 * i)) & 3], 4);
}

void bc2(const uint8_t* b, uint8_t out[16][4]) {
  // The colour half comes first because bc1 writes 255 into every alpha, which the loop then
  // replaces.
  bc1(b + 8, out, true);
  // Four bits a pixel, the even pixel in the low half of each byte. Multiplying by 17 spreads 0-15
  // over 0-255, so 8 becomes 136.
  for (int i = 0; i < 16; ++i) out[i][3] = uint8_t(((b[i / 2] >> (4 * (i & 1))) & 15) * 17);
}

void bc3(const uint8_t* b, uint8_t out[16][4]) {
  bc1(b + 8, out, true);
  // bc4 writes its sixteen values side by side, while out has four bytes a pixel, so they pass
  // through a separate array.
  uint8_t alpha[16];
  bc4(b, alpha, false);
  for (int i = 0; i < 16; ++i) out[i][3] = alpha[i];
}

void bc4(const uint8_t* b, uint8_t out[16], bool is_signed) {
  // Eight levels between the two endpoints, or six plus the two extremes.
  int v[8];
  if (is_signed) {
    // -128 is treated as -127, which keeps the signed range symmetric.
    v[0] = std::max(-127, int(int8_t(b[0])));
    v[1] = std::max(-127, int(int8_t(b[1])));
  } else {
    v[0] = b[0];
    v[1] = b[1];
  }
  const int lo = is_signed ? -127 : 0, hi = is_signed ? 127 : 255;
  // The order of the endpoints selects the form, as in bc1.
  if (v[0] > v[1]) {
    // Fills v[2] to v[7]. Unsigned endpoints 255 and 0 give (6 * 255 + 3) / 7 = 219 as the first
    // step; the 3 is there for rounding.
    for (int i = 1; i < 7; ++i) v[i + 1] = ((7 - i) * v[0] + i * v[1] + (is_signed ? 0 : 3)) / 7;
  } else {
    // Fills v[2] to v[5], leaving the last two places for the extremes. Endpoints 0 and 255 give
    // 51 as the first step.
    for (int i = 1; i < 5; ++i) v[i + 1] = ((5 - i) * v[0] + i * v[1] + (is_signed ? 0 : 2)) / 5;
    v[6] = lo;
    v[7] = hi;
  }
  // Gathers the six index bytes into 48 bits, three for each pixel, since an index may straddle
  // two bytes.
  uint64_t bits = 0;
  for (int i = 0; i < 6; ++i) bits |= uint64_t(b[2 + i]) << (8 * i);
  for (int i = 0; i < 16; ++i) {
    int x = v[(bits >> (3 * i)) & 7];
    // Signed results are mapped from -127..127 onto 0..255: -127 gives 0, 0 gives 128 and 127
    // gives 255.
    out[i] = is_signed ? uint8_t(((x + 127) * 255 + 127) / 254) : uint8_t(x);
  }
}

// --- BC6H ---

namespace {

// The fourteen BC6H modes: their mode bits, endpoint precision (base, and the three deltas),
// whether the endpoints are deltas from the base, and where each header bit goes, in stream order.
// A field is the channel (r, g, b), the endpoint (w, x, y, z) and a bit range in the order the
// bits are stored (rw15-10 stores bit 15 first); d is the shape.
struct Bc6Mode {
  uint8_t code, code_bits, base, delta[3];
  bool transformed;
  const char* layout;
};

// BC6_LAYOUTS is built in this same order, so one index serves both tables. The number of bits in
// a layout matters beyond the fields: bc6h tells two subsets from one by the position reached
// after reading it.
constexpr Bc6Mode BC6_MODES[14] = {
    {0x00, 2, 10, {5, 5, 5}, true,
     "gy4 by4 bz4 rw0-9 gw0-9 bw0-9 rx0-4 gz4 gy0-3 gx0-4 bz0 gz0-3 bx0-4 bz1 by0-3 ry0-4 bz2 rz0-4 bz3 d0-4"},
    {0x01, 2, 7, {6, 6, 6}, true,
     "gy5 gz4 gz5 rw0-6 bz0 bz1 by4 gw0-6 by5 bz2 gy4 bw0-6 bz3 bz5 bz4 rx0-5 gy0-3 gx0-5 gz0-3 bx0-5 "
     "by0-3 ry0-5 rz0-5 d0-4"},
    {0x02, 5, 11, {5, 4, 4}, true,
     "rw0-9 gw0-9 bw0-9 rx0-4 rw10 gy0-3 gx0-3 gw10 bz0 gz0-3 bx0-3 bw10 bz1 by0-3 ry0-4 bz2 rz0-4 bz3 d0-4"},
    {0x06, 5, 11, {4, 5, 4}, true,
     "rw0-9 gw0-9 bw0-9 rx0-3 rw10 gz4 gy0-3 gx0-4 gw10 gz0-3 bx0-3 bw10 bz1 by0-3 ry0-3 bz0 bz2 rz0-3 "
     "gy4 bz3 d0-4"},
    {0x0A, 5, 11, {4, 4, 5}, true,
     "rw0-9 gw0-9 bw0-9 rx0-3 rw10 by4 gy0-3 gx0-3 gw10 bz0 gz0-3 bx0-4 bw10 by0-3 ry0-3 bz1 bz2 rz0-3 "
     "bz4 bz3 d0-4"},
    {0x0E, 5, 9, {5, 5, 5}, true,
     "rw0-8 by4 gw0-8 gy4 bw0-8 bz4 rx0-4 gz4 gy0-3 gx0-4 bz0 gz0-3 bx0-4 bz1 by0-3 ry0-4 bz2 rz0-4 bz3 d0-4"},
    {0x12, 5, 8, {6, 5, 5}, true,
     "rw0-7 gz4 by4 gw0-7 bz2 gy4 bw0-7 bz3 bz4 rx0-5 gy0-3 gx0-4 bz0 gz0-3 bx0-4 bz1 by0-3 ry0-5 rz0-5 d0-4"},
    {0x16, 5, 8, {5, 6, 5}, true,
     "rw0-7 bz0 by4 gw0-7 gy5 gy4 bw0-7 gz5 bz4 rx0-4 gz4 gy0-3 gx0-5 gz0-3 bx0-4 bz1 by0-3 ry0-4 bz2 "
     "rz0-4 bz3 d0-4"},
    {0x1A, 5, 8, {5, 5, 6}, true,
     "rw0-7 bz1 by4 gw0-7 by5 gy4 bw0-7 bz5 bz4 rx0-4 gz4 gy0-3 gx0-4 bz0 gz0-3 bx0-5 by0-3 ry0-4 bz2 "
     "rz0-4 bz3 d0-4"},
    {0x1E, 5, 6, {6, 6, 6}, false,
     "rw0-5 gz4 bz0 bz1 by4 gw0-5 gy5 by5 bz2 gy4 bw0-5 gz5 bz3 bz5 bz4 rx0-5 gy0-3 gx0-5 gz0-3 bx0-5 "
     "by0-3 ry0-5 rz0-5 d0-4"},
    {0x03, 5, 10, {10, 10, 10}, false, "rw0-9 gw0-9 bw0-9 rx0-9 gx0-9 bx0-9"},
    {0x07, 5, 11, {9, 9, 9}, true, "rw0-9 gw0-9 bw0-9 rx0-8 rw10 gx0-8 gw10 bx0-8 bw10"},
    {0x0B, 5, 12, {8, 8, 8}, true, "rw0-9 gw0-9 bw0-9 rx0-7 rw11-10 gx0-7 gw11-10 bx0-7 bw11-10"},
    {0x0F, 5, 16, {4, 4, 4}, true, "rw0-9 gw0-9 bw0-9 rx0-3 rw15-10 gx0-3 gw15-10 bx0-3 bw15-10"},
};

// A mode's layout as a list of header bits, each naming where it goes: endpoint * 3 + channel,
// or the shape. Parsed from the text once, not for every block.
constexpr uint8_t SHAPE_TARGET = 12;
struct HeaderBit {
  uint8_t target = 0, bit = 0;
};
struct HeaderLayout {
  HeaderBit bits[82] = {};
  uint8_t count = 0;
};

// Turns each field into single bits in stream order. "gy4" becomes one bit with target 2 * 3 + 1 =
// 7, and "rw15-10" becomes six bits for target 0, from 15 down to 10. The text must be well
// formed, as nothing here rejects a bad field.
constexpr HeaderLayout parse_layout(const char* p) {
  HeaderLayout out;
  while (*p) {
    while (*p == ' ') ++p;
    if (!*p) break;
    uint8_t target = SHAPE_TARGET;
    if (*p == 'd') {
      ++p;
    } else {
      const unsigned c = p[0] == 'r' ? 0 : p[0] == 'g' ? 1 : 2;
      const unsigned e = p[1] == 'w' ? 0 : p[1] == 'x' ? 1 : p[1] == 'y' ? 2 : 3;
      target = uint8_t(e * 3 + c);
      p += 2;
    }
    auto number = [&p] {
      unsigned v = 0;
      while (*p >= '0' && *p <= '9') v = v * 10 + unsigned(*p++ - '0');
      return v;
    };
    const unsigned first = number();
    unsigned last = first;
    if (*p == '-') {
      ++p;
      last = number();
    }
    const int step = last >= first ? 1 : -1;
    // The test sits at the end so that both ends of the range are included and a field of one bit
    // still gives one entry.
    for (int b = int(first);; b += step) {
      out.bits[out.count++] = HeaderBit{target, uint8_t(b)};
      if (b == int(last)) break;
    }
  }
  return out;
}

// Evaluated at compile time, so decoding a block does no text parsing.
constexpr auto BC6_LAYOUTS = [] {
  std::array<HeaderLayout, std::size(BC6_MODES)> t{};
  for (size_t i = 0; i < t.size(); ++i) t[i] = parse_layout(BC6_MODES[i].layout);
  return t;
}();

// Reads the header fields of a mode's layout into endpoints[4][3] and the shape.
void read_layout(const HeaderLayout& layout, Bits& in, int ep[4][3], unsigned& shape) {
  // Bits are ORed into place, so the caller must pass ep and shape already zeroed. Target 7 goes
  // to ep[2][1], the green of the third endpoint.
  for (unsigned i = 0; i < layout.count; ++i) {
    const HeaderBit& h = layout.bits[i];
    const unsigned v = in.bit() << h.bit;
    if (h.target == SHAPE_TARGET) shape |= v;
    else ep[h.target / 3][h.target % 3] |= int(v);
  }
}

// Pushes the field's top bit into bit 31 and shifts back, which copies the sign down: five-bit 31
// becomes -1 and 15 stays 15. The left shift is done unsigned to avoid signed overflow.
int sign_extend(int v, unsigned bits) {
  const int shift = 32 - int(bits);
  return int(uint32_t(v) << shift) >> shift;
}

// Stretches an endpoint to 16 bits, or to 15 bits and a sign. The end values are handled apart so
// that they reach the exact limits: with 10 unsigned bits 0 gives 0, 512 gives 32800 and 1023
// gives 0xFFFF.
int unquantize(int v, unsigned bits, bool is_signed) {
  if (!is_signed) {
    if (bits >= 15 || v == 0) return v;
    if (v == (1 << bits) - 1) return 0xFFFF;
    return ((v << 16) + 0x8000) >> bits;
  }
  if (bits >= 16) return v;
  const bool negative = v < 0;
  // Works on the magnitude and puts the sign back at the end, so v and -v give mirrored results.
  // With 10 bits both -511 and -512 end at -0x7FFF.
  int m = negative ? -v : v;
  int u;
  if (m == 0) u = 0;
  else if (m >= (1 << (bits - 1)) - 1) u = 0x7FFF;
  else u = ((m << 15) + 0x4000) >> (bits - 1);
  return negative ? -u : u;
}

// Scales the result to the bit pattern of a half float. The largest inputs, 0xFFFF unsigned and
// 0x7FFF signed, both give 0x7BFF, the largest finite half, so infinity and NaN cannot appear.
// Negative values become sign and magnitude, as halves store them.
uint16_t finish_unquantize(int v, bool is_signed) {
  if (!is_signed) return uint16_t((v * 31) >> 6);
  int m = v < 0 ? ((-v) * 31) >> 5 : (v * 31) >> 5;
  return uint16_t((v < 0 ? 0x8000 : 0) | m);
}

}  // namespace

void bc6h(const uint8_t* block, float out[16][3], bool is_signed) {
  Bits in(block);
  // The values 0 and 1 are complete two-bit codes; 2 and 3 announce three more bits. Low bits 2
  // followed by 1 give 2 | 4 = 0x06.
  unsigned code = in.get(2);
  if (code > 1) code |= in.get(3) << 2;
  size_t found = std::size(BC6_MODES);
  for (size_t k = 0; k < std::size(BC6_MODES); ++k) {
    if (BC6_MODES[k].code == code && (BC6_MODES[k].code_bits == 2) == (code < 2)) found = k;
  }
  if (found == std::size(BC6_MODES)) {  // reserved modes decode to black
    std::memset(out, 0, 16 * 3 * sizeof(float));
    return;
  }
  const Bc6Mode* m = &BC6_MODES[found];
  // Must start at zero, since read_layout ORs bits in.
  int ep[4][3] = {};
  unsigned shape = 0;
  read_layout(BC6_LAYOUTS[found], in, ep, shape);
  const bool two = in.pos() == 82;  // two-subset modes carry five bits of shape
  const unsigned endpoints = two ? 4 : 2;

  // The order matters: the base endpoint gets its sign before deltas are added to it, and
  // unquantizing waits until every endpoint is complete, because deltas refer to the raw base.
  for (unsigned c = 0; c < 3; ++c) {
    if (is_signed) ep[0][c] = sign_extend(ep[0][c], m->base);
    for (unsigned e = 1; e < endpoints; ++e) {
      if (m->transformed || is_signed) ep[e][c] = sign_extend(ep[e][c], m->transformed ? m->delta[c] : m->base);
      if (m->transformed) {
        // The sum wraps within the base precision: with 10 bits, 1020 plus 10 gives 6. A signed
        // value has to be extended again after the mask.
        ep[e][c] = (ep[e][c] + ep[0][c]) & ((1 << m->base) - 1);
        if (is_signed) ep[e][c] = sign_extend(ep[e][c], m->base);
      }
    }
    for (unsigned e = 0; e < endpoints; ++e) ep[e][c] = unquantize(ep[e][c], m->base, is_signed);
  }

  // The index widths fill the block exactly: 82 header bits plus 16 * 3 - 2, or 65 plus 16 * 4 -
  // 1, make 128.
  const unsigned index_bits = two ? 3 : 4;
  const uint8_t* w = weights_for(index_bits);
  for (unsigned i = 0; i < 16; ++i) {
    const unsigned s = two ? subset_of(2, shape, i) : 0;
    const unsigned index = in.get(index_bits - (is_anchor(two ? 2 : 1, shape, i) ? 1 : 0));
    for (unsigned c = 0; c < 3; ++c) {
      // Interpolation is done on the integers, and the conversion to a half comes last. The
      // colours are therefore blended by bit pattern and not by their float values.
      int v = interpolate(ep[2 * s][c], ep[2 * s + 1][c], w[index]);
      out[i][c] = half_to_float(finish_unquantize(v, is_signed));
    }
  }
}

}  // namespace pxl::bcn
