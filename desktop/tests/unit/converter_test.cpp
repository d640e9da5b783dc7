// The built-in converter's own work on synthetic images: size rules, Lanczos3 resampling,
// orientation, pixel preparation, the output file writer and the built-in/engine routing.
#include <gtest/gtest.h>

#include <numbers>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codecs/file_writer.hpp"
#include "codecs/orientation.hpp"
#include "codecs/prepare.hpp"
#include "codecs/resize.hpp"
#include "convert/convert.hpp"
#include "convert/formats.hpp"
#include "platform/files.hpp"
#include "test_support.hpp"

namespace pxl {
namespace {

using Kind = ResizeRule::Kind;

// An image whose every pixel holds the same samples (given 0..1 and scaled to the layout).
Image constant_image(uint32_t w, uint32_t h, PixelFormat f, std::vector<float> v) {
  // The result of make_image is dereferenced without a check, so a caller has to pass a size
  // within the image limit. v needs at least one entry for each channel of f; entries past that
  // are ignored.
  Image img = *make_image(w, h, f);
  const unsigned ch = channels(f), bs = bytes_per_sample(f);
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    uint8_t* p = img.data.data() + i * ch * bs;
    for (unsigned c = 0; c < ch; ++c) {
      // Samples are rounded to the nearest step, so 0.5 becomes 127.5 and is stored as 128 in an
      // 8-bit layout. The wider layouts go through memcpy because the pixel buffer is plain bytes.
      if (bs == 1) p[c] = uint8_t(std::lround(v[c] * 255));
      else if (bs == 2) { uint16_t s = uint16_t(std::lround(v[c] * 65535)); std::memcpy(p + 2 * c, &s, 2); }
      else std::memcpy(p + 4 * c, &v[c], 4);
    }
  }
  return img;
}

// Returns the stored number as it is, without scaling: 0..255, 0..65535 or the float itself. All
// three fit a double exactly, but samples from two layouts compare only after the caller has
// scaled them.
double sample_at(const Image& img, uint32_t x, uint32_t y, unsigned c) {
  const unsigned bs = bytes_per_sample(img.format);
  const uint8_t* p = img.row(y) + (size_t(x) * channels(img.format) + c) * bs;
  if (bs == 1) return *p;
  if (bs == 2) { uint16_t s; std::memcpy(&s, p, 2); return s; }
  float f; std::memcpy(&f, p, 4); return f;
}

// The given bytes replace the whole block made by make_image, so there must be exactly w * h * 4
// of them. Any other count would leave the buffer out of step with the width and height.
Image rgba8_pixels(uint32_t w, uint32_t h, std::vector<uint8_t> bytes) {
  Image img = *make_image(w, h, PixelFormat::rgba8);
  img.data.assign(bytes.begin(), bytes.end());
  return img;
}

// ---- size rules -------------------------------------------------------------------------

struct SizeCase {
  // w and h are the source size, ew and eh the size the rule must give.
  uint32_t w, h;
  ResizeRule rule;
  uint32_t ew, eh;
};

// Kind::max limits the longer side and never enlarges, while Kind::percent may enlarge. Percent
// drops the fraction: 333 at 33 percent is 109.89 and gives 109. Neither side falls below 1, so 3
// x 1 at 25 percent, which is 0.75 x 0.25, still gives 1 x 1.
TEST(ResizedSize, FollowsTheRule) {
  const SizeCase cases[] = {
      {4000, 3000, {Kind::max, 1920}, 1920, 1440},
      {4000, 3000, {Kind::max, 5000}, 4000, 3000},
      {4000, 3000, {Kind::max, 4000}, 4000, 3000},
      {4000, 3000, {Kind::percent, 50}, 2000, 1500},
      {400, 300, {Kind::percent, 400}, 1600, 1200},
      {3, 1, {Kind::percent, 25}, 1, 1},
      {1000, 10, {Kind::max, 16}, 16, 1},
      {3000, 4000, {Kind::max, 1920}, 1440, 1920},
      {333, 1, {Kind::percent, 33}, 109, 1},
      {4000, 3000, {Kind::none, 0}, 4000, 3000},
  };
  for (const auto& c : cases) {
    auto [w, h] = resized_size(c.w, c.h, c.rule);
    EXPECT_EQ(w, c.ew) << c.w << "x" << c.h << " rule " << int(c.rule.kind) << " " << c.rule.value;
    EXPECT_EQ(h, c.eh) << c.w << "x" << c.h << " rule " << int(c.rule.kind) << " " << c.rule.value;
  }
}

TEST(ResizedSize, RoundsHalvesAwayFromZero) {
  // 5 x 0.5 = 2.5 -> 3, 3 x 0.5 = 1.5 -> 2.
  auto [w, h] = resized_size(32, 3, {Kind::max, 16});
  EXPECT_EQ(w, 16u);
  EXPECT_EQ(h, 2u);
  // This is the case that tells the rounding modes apart: 1.5 becomes 2 under round-half-to-even
  // as well, but 2.5 becomes 3 only when halves go away from zero.
  auto [w2, h2] = resized_size(5, 40, {Kind::max, 20});
  EXPECT_EQ(w2, 3u);
  EXPECT_EQ(h2, 20u);
}

TEST(ResizedSize, UprightPhotoIsResizedAfterRotation) {
  // Stored 4000 x 3000 with orientation 6: upright 3000 x 4000, max 1920 -> 1440 x 1920.
  Image stored = constant_image(4000, 3000, PixelFormat::gray8, {0.5f});
  // The stored image is moved in, so only the upright one may be read from here on.
  Image upright = apply_orientation(std::move(stored), 6);
  ASSERT_EQ(upright.width, 3000u);
  ASSERT_EQ(upright.height, 4000u);
  // The size has to come from the upright sides. resize_lanczos3 takes the width and height it is
  // told, so 1920 x 1440 worked out from the stored sides would squash the upright picture.
  auto [w, h] = resized_size(upright.width, upright.height, {Kind::max, 1920});
  auto out = resize_lanczos3(upright, w, h);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->width, 1440u);
  EXPECT_EQ(out->height, 1920u);
}

// ---- Lanczos3 --------------------------------------------------------------------------

TEST(Lanczos3, KernelHasThreeLobes) {
  // At 0 the sine formula is 0 / 0, so the kernel needs its own answer there. At the other whole
  // numbers the sine of a multiple of pi is not quite 0 in floating point, hence the tolerance.
  EXPECT_DOUBLE_EQ(lanczos3(0), 1.0);
  for (double x : {1.0, 2.0, -1.0, -2.0}) EXPECT_NEAR(lanczos3(x), 0.0, 1e-12);
  // From a distance of 3 outwards the kernel is cut off, so the result is exactly 0 and needs no
  // tolerance.
  EXPECT_EQ(lanczos3(3.0), 0.0);
  EXPECT_EQ(lanczos3(-3.5), 0.0);
  // The value here is 3 * (-1) * 1 / (pi^2 * 2.25), about -0.135. At 2.5 it is about +0.024.
  EXPECT_LT(lanczos3(1.5), 0.0);   // first negative lobe
  EXPECT_GT(lanczos3(2.5), 0.0);   // second positive lobe
  EXPECT_DOUBLE_EQ(lanczos3(0.7), lanczos3(-0.7));
}

TEST(Lanczos3, ConstantImageStaysConstantInEveryLayout) {
  const PixelFormat layouts[] = {PixelFormat::gray8,   PixelFormat::gray_alpha8, PixelFormat::rgb8,
                                 PixelFormat::rgba8,   PixelFormat::gray16,      PixelFormat::gray_alpha16,
                                 PixelFormat::rgb16,   PixelFormat::rgba16,      PixelFormat::rgb32f,
                                 PixelFormat::rgba32f};
  // From the 37 x 23 source these sizes shrink both sides, enlarge both sides, keep the width
  // while only the height shrinks, and reduce everything to one pixel.
  const std::pair<uint32_t, uint32_t> sizes[] = {{10, 7}, {80, 50}, {37, 3}, {1, 1}};
  for (PixelFormat f : layouts) {
    // The alpha of 0.7 matters: colours that are weighted by alpha for the resize must come back
    // to their old value afterwards. Gray with alpha gets its own list so that its second channel
    // is that same 0.7.
    std::vector<float> v = {0.8f, 0.4f, 0.2f, 0.7f};
    if (channels(f) == 2) v = {0.8f, 0.7f};
    Image src = constant_image(37, 23, f, v);
    for (auto [w, h] : sizes) {
      auto out = resize_lanczos3(src, w, h);
      ASSERT_TRUE(out);
      ASSERT_EQ(out->format, f);
      ASSERT_EQ(out->width, w);
      ASSERT_EQ(out->height, h);
      // Normalised weights add up to 1, so a constant integer sample must come back exactly. Float
      // samples keep the small error of the summing, as nothing rounds it away.
      double tol = is_float(f) ? 1e-5 : 0;
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
          for (unsigned c = 0; c < channels(f); ++c)
            ASSERT_NEAR(sample_at(*out, x, y, c), sample_at(src, 0, 0, c), tol)
                << pixel_format_name(f) << " " << w << "x" << h << " at " << x << "," << y;
    }
  }
}

// The direct definition: every source sample whose centre is within 3 x max(scale, 1) of the
// output sample's centre, weighted by the stretched kernel, normalised.
std::vector<double> direct_lanczos_1d(const std::vector<double>& in, size_t out_size) {
  // Source samples per output sample. Shrinking 16 samples to 5 gives 3.2, so the kernel is
  // stretched by 3.2 and reaches 9.6 samples to each side. When enlarging, fs stays at 1 and the
  // kernel keeps its natural width.
  const double scale = double(in.size()) / out_size;
  const double fs = std::max(scale, 1.0);
  std::vector<double> out(out_size);
  for (size_t i = 0; i < out_size; ++i) {
    // Samples sit at the middle of their cells, hence the two halves added here and below. With a
    // scale of 3.2, output 0 is centred at 1.6, between the centres of source samples 1 (1.5) and
    // 2 (2.5).
    double center = (i + 0.5) * scale, sum = 0, total = 0;
    for (size_t j = 0; j < in.size(); ++j) {
      double d = (j + 0.5 - center) / fs;
      if (std::abs(d) >= 3) continue;
      double w = d == 0 ? 1 : 3 * std::sin(std::numbers::pi * d) * std::sin(std::numbers::pi * d / 3) / (std::numbers::pi * std::numbers::pi * d * d);
      sum += w * in[j];
      total += w;
    }
    // Near the ends part of the kernel hangs over the edge and those weights are missing. Dividing
    // by the weights really used keeps the brightness there.
    out[i] = sum / total;
  }
  return out;
}

// Resizes `row` (as the red samples of a float row, its complement as green) to `out_w` along
// each axis and compares both with the direct formula.
void expect_direct_formula(const std::vector<double>& row, size_t out_w, double tolerance) {
  auto expected = direct_lanczos_1d(row, out_w);
  Image src = *make_image(uint32_t(row.size()), 1, PixelFormat::rgb32f);
  for (size_t x = 0; x < row.size(); ++x) {
    // With weights that add up to 1, the resized complement equals 1 minus the resized red, so
    // green can be checked against the same expected values. A mix-up of channels would show. Blue
    // is constant and is not compared.
    float v[3] = {float(row[x]), float(1 - row[x]), 0.25f};
    std::memcpy(src.data.data() + x * 12, v, 12);
  }
  // Horizontal, and the same samples as a column for the vertical pass.
  Image column = apply_orientation(src, 5);
  auto wide = resize_lanczos3(src, uint32_t(out_w), 1);
  auto tall = resize_lanczos3(column, 1, uint32_t(out_w));
  ASSERT_TRUE(wide && tall);
  for (size_t i = 0; i < out_w; ++i) {
    // The expected values are not clamped. The kernel overshoots beside sharp edges, so float
    // results below 0 or above 1 have to survive the resize too.
    EXPECT_NEAR(sample_at(*wide, uint32_t(i), 0, 0), expected[i], tolerance) << out_w << " @" << i;
    EXPECT_NEAR(sample_at(*wide, uint32_t(i), 0, 1), 1 - expected[i], tolerance) << out_w << " @" << i;
    EXPECT_NEAR(sample_at(*tall, 0, uint32_t(i), 0), expected[i], tolerance) << out_w << " @" << i;
  }
}

TEST(Lanczos3, MatchesTheDirectFormulaInOneDimension) {
  const std::vector<double> row = {0.0, 0.1, 0.0, 0.9, 1.0, 0.2, 0.0, 0.5,
                                   0.5, 0.5, 0.8, 0.0, 0.3, 1.0, 1.0, 0.0};
  // 5 and 7 shrink the 16 samples and 37 enlarges them. At 16 the centres line up, every other
  // sample lies at a whole distance where the kernel is 0, and the row comes back unchanged.
  for (size_t out_w : {5u, 7u, 16u, 37u}) expect_direct_formula(row, out_w, 1e-5);
}

// Shrinks far beyond any photo's (a 100,000-pixel line to a thumbnail) average blocks first;
// the result stays that of the kernel over the whole source, within a rounding step, along
// both axes and with a last block that is short.
TEST(Lanczos3, VeryLargeShrinksStayWithinRoundingOfTheDirectFormula) {
  // The fixed seed gives the same noise on every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::uniform_real_distribution<double> unit(0, 1);
  // The three cases merge about 893, 67 and 3000 source samples into each output sample.
  for (auto [in_w, out_w] : {std::pair<size_t, size_t>{100'003, 112}, {20'000, 300}, {9'001, 3}}) {
    SCOPED_TRACE(std::to_string(in_w) + " -> " + std::to_string(out_w));
    // Noise over a slow wave: fine detail the kernel must average away, and a shape to keep.
    std::vector<double> row(in_w);
    for (size_t x = 0; x < in_w; ++x) {
      // The wave adds at most 0.3 and the noise at most 0.1 to either side of 0.5, so the values
      // stay within 0.1 and 0.9. Over the row the angle runs to 12 radians, almost two full waves.
      row[x] = 0.5 + 0.3 * std::sin(x * 12.0 / in_w) + 0.2 * (unit(random) - 0.5);
    }
    // 1/512 is just under half of an 8-bit step of 1/255, much looser than the 1e-5 asked of
    // ordinary resizes, because averaging in blocks only comes near the kernel's result.
    expect_direct_formula(row, out_w, 1.0 / 512);
  }
}

TEST(Lanczos3, EightAndSixteenBitRoundOnceFromTheExactValue) {
  const std::vector<double> row = {0.0, 0.13, 0.0, 0.91, 1.0, 0.2, 0.0, 0.5, 0.47, 0.52, 0.8};
  for (PixelFormat f : {PixelFormat::gray8, PixelFormat::gray16}) {
    const double max = f == PixelFormat::gray8 ? 255 : 65535;
    Image src = *make_image(uint32_t(row.size()), 1, f);
    std::vector<double> stored;
    for (size_t x = 0; x < row.size(); ++x) {
      // The formula must start from the rounded samples that the image really holds. With 0.13 in
      // 8 bits that is 33, not 33.15; otherwise the rounding of the source would count as an error
      // of the resize.
      double v = std::round(row[x] * max);
      stored.push_back(v);
      if (f == PixelFormat::gray8) src.data[x] = uint8_t(v);
      else { uint16_t s = uint16_t(v); std::memcpy(src.data.data() + 2 * x, &s, 2); }
    }
    auto expected = direct_lanczos_1d(stored, 4);
    auto out = resize_lanczos3(src, 4, 1);
    ASSERT_TRUE(out);
    for (uint32_t i = 0; i < 4; ++i) {
      // Overshoot can pass either end of the range, and an integer layout can't hold it, so the
      // expected value is clamped after rounding.
      double e = std::clamp(std::round(expected[i]), 0.0, max);
      // Only a value within float error of .5 may round the other way.
      EXPECT_NEAR(sample_at(*out, i, 0, 0), e, 1.0) << pixel_format_name(f);
      // Measures how far the fraction is from one half. An expected 33.3 is 0.2 away and must give
      // exactly 33, while 33.495 is only 0.005 away and may give 33 or 34.
      if (std::abs(expected[i] - std::floor(expected[i]) - 0.5) > 0.01) {
        EXPECT_EQ(sample_at(*out, i, 0, 0), e) << pixel_format_name(f) << " @" << i;
      }
    }
  }
}

TEST(Lanczos3, TransparentNeighboursLeaveNoDarkFringe) {
  // Left half opaque white, right half transparent black: every visible output pixel is white.
  Image src = *make_image(20, 4, PixelFormat::rgba8);
  // Only the left ten columns are written; the right half relies on make_image handing out zeroed
  // pixels, which are transparent black.
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 10; ++x) std::memset(src.row(y) + x * 4, 255, 4);
  // One size shrinks the 20 x 4 source and the other enlarges it, so the edge is blended both
  // ways.
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{7, 3}, {45, 9}}) {
    auto out = resize_lanczos3(src, w, h);
    ASSERT_TRUE(out);
    int visible_partial = 0;
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        const uint8_t* p = out->row(y) + x * 4;
        // The colour of a fully transparent pixel can't be seen, so it is not checked.
        if (p[3] == 0) continue;
        visible_partial += p[3] < 255;
        // Averaging the colours without regard to alpha would mix in the hidden black and turn a
        // half-covered pixel into a mid gray. One step below 255 is allowed for rounding.
        EXPECT_GE(p[0], 254) << x << "," << y << " alpha " << int(p[3]);
        EXPECT_EQ(p[0], p[1]);
        EXPECT_EQ(p[1], p[2]);
      }
    }
    EXPECT_GT(visible_partial, 0);  // the edge really was blended
  }
}

TEST(Lanczos3, RefusesResultsBeyondTheImageLimit) {
  Image src = constant_image(4, 4, PixelFormat::rgba32f, {1, 1, 1, 1});
  // That would be 10 billion pixels of 16 bytes each, 160 GB. The resize has to answer with the
  // fixed text instead of an image.
  auto out = resize_lanczos3(src, 100000, 100000);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), TOO_LARGE_TEXT);
}

// ---- orientation ------------------------------------------------------------------------

TEST(Orientation, AllEightTurnTheImageUpright) {
  // Stored pixels 1 2 3 / 4 5 6; the expected upright picture for each tag.
  struct Case {
    // w and h are the upright size: tags 5 to 8 swap the sides of the 3 x 2 source, the others
    // keep them.
    int tag;
    uint32_t w, h;
    std::vector<uint8_t> upright;
  };
  // Tags 0 and 9 lie outside the valid range of 1 to 8 and must leave the picture as it is.
  const Case cases[] = {
      {1, 3, 2, {1, 2, 3, 4, 5, 6}}, {2, 3, 2, {3, 2, 1, 6, 5, 4}},
      {3, 3, 2, {6, 5, 4, 3, 2, 1}}, {4, 3, 2, {4, 5, 6, 1, 2, 3}},
      {5, 2, 3, {1, 4, 2, 5, 3, 6}}, {6, 2, 3, {4, 1, 5, 2, 6, 3}},
      {7, 2, 3, {6, 3, 5, 2, 4, 1}}, {8, 2, 3, {3, 6, 2, 5, 1, 4}},
      {0, 3, 2, {1, 2, 3, 4, 5, 6}}, {9, 3, 2, {1, 2, 3, 4, 5, 6}},
  };
  for (PixelFormat f : {PixelFormat::gray8, PixelFormat::rgb8, PixelFormat::rgba16,
                        PixelFormat::rgba32f}) {
    const unsigned bpp = bytes_per_pixel(f);
    Image stored = *make_image(3, 2, f);
    // Every byte of pixel i is set to i + 1, so one byte is enough to name the pixel in any
    // layout. In the float layout these are mere bit patterns and are never read as numbers.
    for (size_t i = 0; i < 6; ++i) std::memset(stored.data.data() + i * bpp, int(i + 1), bpp);
    for (const auto& c : cases) {
      Image out = apply_orientation(stored, c.tag);
      ASSERT_EQ(out.width, c.w) << "tag " << c.tag;
      ASSERT_EQ(out.height, c.h) << "tag " << c.tag;
      ASSERT_EQ(out.format, f);
      std::vector<uint8_t> got;
      for (size_t i = 0; i < 6; ++i) {
        // The first byte tells which pixel arrived here. The last byte must match it, or a pixel
        // was torn apart on the way.
        got.push_back(out.data[i * bpp]);
        EXPECT_EQ(out.data[i * bpp + bpp - 1], out.data[i * bpp]);  // whole pixels moved
      }
      EXPECT_EQ(got, c.upright) << "tag " << c.tag << " " << pixel_format_name(f);
    }
  }
}

TEST(Orientation, LargeRotationMatchesPixelByPixel) {
  // Bigger than one tile in both directions, odd sizes.
  Image stored = *make_image(131, 70, PixelFormat::gray16);
  for (uint32_t y = 0; y < 70; ++y)
    for (uint32_t x = 0; x < 131; ++x) {
      // The largest value is 69 * 131 + 130 = 9169, which fits 16 bits, so each pixel has a number
      // of its own and a misplaced one can't go unnoticed.
      uint16_t v = uint16_t(y * 131 + x);
      std::memcpy(stored.row(y) + 2 * x, &v, 2);
    }
  Image out = apply_orientation(stored, 6);
  ASSERT_EQ(out.width, 70u);
  ASSERT_EQ(out.height, 131u);
  // Tag 6 is a quarter turn clockwise: upright (x, y) comes from stored column y and row 69 - x.
  // The top left pixel is thus the stored bottom left one, number 69 * 131 = 9039.
  for (uint32_t y = 0; y < out.height; ++y)
    for (uint32_t x = 0; x < out.width; ++x)
      ASSERT_EQ(sample_at(out, x, y, 0), sample_at(stored, y, 69 - x, 0)) << x << "," << y;
}

TEST(PixelBuffers, LargeImagesAreZeroedAndBehaveLikeAnyOther) {
  // 1500 x 1000 RGBA is past the size from which blocks are mapped from the system.
  Image big = *make_image(1500, 1000, PixelFormat::rgba8);
  ASSERT_EQ(big.data.size(), 6'000'000u);
  EXPECT_TRUE(std::all_of(big.data.begin(), big.data.end(), [](uint8_t v) { return v == 0; }));
  // The product wraps at 256, and as 7 is odd, any 256 bytes in a row hold every value once.
  // Content shifted by a few bytes would therefore differ.
  for (size_t i = 0; i < big.data.size(); ++i) big.data[i] = uint8_t(i * 7);
  Image copy = big;  // a second block, same contents
  EXPECT_TRUE(copy.data == big.data);
  // Equal contents at another address show that the copy owns its block and does not share the
  // first one.
  EXPECT_NE(copy.data.data(), big.data.data());
  Image moved = std::move(copy);
  // Reads the very last byte, 41,999,993 modulo 256 = 121. The copy was moved from and is not
  // touched again.
  EXPECT_EQ(moved.data[5'999'999], uint8_t(5'999'999u * 7));
  // Growing a small buffer across the threshold and shrinking it back keeps every byte.
  PixelData grow(1000, 9);
  // Bytes added by the growth take the new fill value 3, while the first thousand keep their 9.
  // Index 999 and 1000 check both sides of that border.
  grow.resize(5'000'000, 3);
  EXPECT_EQ(grow[999], 9);
  EXPECT_EQ(grow[1000], 3);
  EXPECT_EQ(grow[4'999'999], 3);
  grow.resize(10);
  grow.shrink_to_fit();
  EXPECT_EQ(grow, PixelData(10, 9));
  // Rotating and resizing large images allocate the same way.
  Image turned = apply_orientation(big, 6);
  // After tag 6 the top left pixel comes from the bottom left one, here row 999.
  EXPECT_EQ(sample_at(turned, 0, 0, 0), sample_at(big, 0, 999, 0));
  auto half = resize_lanczos3(big, 750, 500);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->data.size(), 750u * 500 * 4);
}

// ---- preparation ------------------------------------------------------------------------

TEST(Prepare, FlattenOntoWhiteUsesTheIntegerFormula) {
  struct Case {
    std::vector<uint8_t> rgba, rgb;
  };
  // These results fit (c * a + 255 * (255 - a)) / 255 for each channel. With alpha 128, red 255
  // stays 255 and green 0 becomes 127. Alpha 0 gives white whatever colour lies beneath, and alpha
  // 255 leaves the colour alone.
  const Case cases[] = {
      {{255, 0, 0, 128}, {255, 127, 127}},
      {{0, 0, 0, 0}, {255, 255, 255}},
      {{12, 34, 56, 0}, {255, 255, 255}},
      {{10, 20, 30, 255}, {10, 20, 30}},
      {{0, 0, 0, 1}, {254, 254, 254}},
  };
  for (const auto& c : cases) {
    for (std::string_view id : {"jpg", "ppm"}) {
      auto out = prepare_for_format(rgba8_pixels(1, 1, c.rgba), id);
      ASSERT_TRUE(out);
      EXPECT_EQ(out->format, PixelFormat::rgb8);
      EXPECT_EQ(std::vector<uint8_t>(out->data.begin(), out->data.end()), c.rgb) << id << " from " << int(c.rgba[0]) << "," << int(c.rgba[3]);
    }
  }
  // The hdr target is flattened onto white as well but holds floats from 0 to 1, so the green 127
  // is stored as 127 / 255, about 0.498.
  auto hdr = prepare_for_format(rgba8_pixels(1, 1, {255, 0, 0, 128}), "hdr");
  ASSERT_TRUE(hdr);
  EXPECT_EQ(hdr->format, PixelFormat::rgb32f);
  EXPECT_FLOAT_EQ(float(sample_at(*hdr, 0, 0, 1)), 127 / 255.0f);
}

TEST(Prepare, LayoutPerTarget) {
  using PF = PixelFormat;
  struct Case {
    PF from;
    const char* id;
    PF to;
  };
  // PNG keeps gray and 16-bit layouts, and floats become rgba16 there even without an alpha
  // channel. TIFF keeps plain gray16, but gray with alpha is widened to rgba8, even from 16 bits.
  const Case cases[] = {
      {PF::rgba16, "webp", PF::rgba8},     {PF::gray8, "webp", PF::rgb8},
      {PF::gray_alpha8, "webp", PF::rgba8}, {PF::rgb32f, "jpg", PF::rgb8},
      {PF::gray16, "jpg", PF::rgb8},        {PF::gray16, "png", PF::gray16},
      {PF::gray_alpha8, "png", PF::gray_alpha8}, {PF::rgb32f, "png", PF::rgba16},
      {PF::rgba32f, "png", PF::rgba16},     {PF::rgb8, "gif", PF::rgba8},
      {PF::rgba16, "bmp", PF::rgba8},       {PF::rgb16, "tga", PF::rgb8},
      {PF::gray_alpha16, "qoi", PF::rgba8}, {PF::rgb32f, "tiff", PF::rgba16},
      {PF::gray_alpha16, "tiff", PF::rgba8}, {PF::gray_alpha8, "tiff", PF::rgba8},
      {PF::gray16, "tiff", PF::gray16},     {PF::rgba16, "tiff", PF::rgba16},
      {PF::rgba8, "ppm", PF::rgb8},         {PF::rgb16, "hdr", PF::rgb32f},
      {PF::gray8, "exr", PF::rgba32f},      {PF::rgba8, "ico", PF::rgba8},
  };
  for (const auto& c : cases) {
    // Only the layout is compared, so zeroed pixels will do. The size is left out because an icon
    // turns 4 x 3 into a square.
    auto out = prepare_for_format(*make_image(4, 3, c.from), c.id);
    ASSERT_TRUE(out) << c.id;
    EXPECT_EQ(out->format, c.to) << c.id << " from " << pixel_format_name(c.from);
  }
}

TEST(Prepare, HdrKeepsSixteenBitPrecisionWithoutAlpha) {
  Image img = *make_image(1, 1, PixelFormat::rgb16);
  // A detour through 8 bits would show at once: 1 would become 0, and 32769 would become 128 / 255
  // = 0.50196 instead of 0.50001.
  uint16_t v[3] = {1, 32769, 65535};
  std::memcpy(img.data.data(), v, 6);
  auto out = prepare_for_format(std::move(img), "hdr");
  ASSERT_TRUE(out);
  EXPECT_NEAR(sample_at(*out, 0, 0, 0), 1 / 65535.0, 1e-9);
  // Near 0.5 neighbouring floats are about 6e-8 apart, so this tolerance has to be wider than the
  // one for the tiny first sample.
  EXPECT_NEAR(sample_at(*out, 0, 0, 1), 32769 / 65535.0, 1e-7);
}

TEST(Prepare, OtherIdsAreNotBuiltIn) {
  for (const char* id : {"heic", "pdf", "cur", ""}) {
    auto out = prepare_for_format(*make_image(2, 2, PixelFormat::rgb8), id);
    ASSERT_FALSE(out);
    // The text begins with the id exactly as it was passed in, so the caller can see which target
    // was refused.
    EXPECT_EQ(out.error(), std::string(id) + " is not a built-in format");
  }
}

TEST(Prepare, IconCanvasIsSquareAndCentred) {
  struct Case {
    uint32_t w, h;
    // side is the canvas, pic_w and pic_h the picture inside it, x0 and y0 its top left corner.
    uint32_t side, pic_w, pic_h, x0, y0;
  };
  // The canvas side is the longer side of the picture, at most 256, and small pictures are not
  // enlarged. 300 x 100 shrinks to 256 x 85 and the spare 171 rows put it at row 85, the half
  // being dropped. 1000 x 3 would be 0.77 rows high and keeps 1.
  const Case cases[] = {
      {300, 100, 256, 256, 85, 0, 85},
      {64, 32, 64, 64, 32, 0, 16},
      {32, 64, 64, 32, 64, 16, 0},
      {31, 10, 31, 31, 10, 0, 10},
      {1000, 3, 256, 256, 1, 0, 127},
      {256, 256, 256, 256, 256, 0, 0},
  };
  for (const auto& c : cases) {
    Image src = constant_image(c.w, c.h, PixelFormat::rgb8, {0.2f, 0.4f, 0.6f});
    auto out = prepare_for_format(std::move(src), "ico");
    ASSERT_TRUE(out);
    ASSERT_EQ(out->format, PixelFormat::rgba8);
    ASSERT_EQ(out->width, c.side) << c.w << "x" << c.h;
    ASSERT_EQ(out->height, c.side) << c.w << "x" << c.h;
    for (uint32_t y = 0; y < c.side; ++y) {
      for (uint32_t x = 0; x < c.side; ++x) {
        // The far edges are exclusive: in the first case the picture covers rows 85 to 169 and the
        // rest is border.
        bool inside = x >= c.x0 && x < c.x0 + c.pic_w && y >= c.y0 && y < c.y0 + c.pic_h;
        const uint8_t* p = out->row(y) + x * 4;
        ASSERT_EQ(p[3], inside ? 255 : 0) << c.w << "x" << c.h << " at " << x << "," << y;
        // Blue 0.6 is stored as 153 and must survive the resize exactly, as the picture is
        // constant. Outside, the border has to be transparent black, not just transparent.
        if (inside) ASSERT_EQ(p[2], 153) << c.w << "x" << c.h << " at " << x << "," << y;
        else ASSERT_EQ(p[0] | p[1] | p[2], 0);
      }
    }
  }
}

// ---- output file and I/O texts ---------------------------------------------------------

TEST(IoErrorText, MapsRefusalsAndFullDisks) {
  // Three different refusals share one text. operation_not_permitted is in the list because that
  // is what Linux reports for an immutable folder, which the refused folder test below depends on.
  const std::pair<std::errc, std::string> cases[] = {
      {std::errc::permission_denied, "Can't write to the output folder (permission denied)."},
      {std::errc::operation_not_permitted, "Can't write to the output folder (permission denied)."},
      {std::errc::read_only_file_system, "Can't write to the output folder (permission denied)."},
      {std::errc::no_space_on_device, "The disk is full."},
      // Anything else: the system's own text.
      {std::errc::no_such_file_or_directory,
       platform::system_error_text(std::make_error_code(std::errc::no_such_file_or_directory))},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(io_error_text(std::make_error_code(code)), text);
}

class FileWriterTest : public test::TempDirTest {};

TEST_F(FileWriterTest, WritesEveryByteInOrder) {
  std::vector<uint8_t> expected;
  auto w = FileWriter::create(dir / "out.bin");
  ASSERT_TRUE(w);
  // The counter wraps after 255 and runs on from block to block, so a lost, repeated or swapped
  // piece breaks the sequence.
  uint8_t next = 0;
  // 1 + 8191 end exactly at 8192 bytes and the next two writes pass the following multiple by one.
  // 20000 is larger than any block before it, and an empty write must succeed without adding
  // anything.
  for (size_t size : {1u, 8191u, 1u, 8192u, 3u, 20000u, 0u, 5000u, 4000u}) {
    std::vector<uint8_t> block(size);
    for (auto& b : block) b = next++;
    ASSERT_TRUE(w->write(block.data(), block.size()));
    expected.insert(expected.end(), block.begin(), block.end());
  }
  // finish returns an error code, so false means success. It has to run before the file is read
  // back, because small writes may still wait in the buffer.
  EXPECT_FALSE(w->finish());
  std::string got = test::read_file(dir / "out.bin");
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), expected);
}

TEST_F(FileWriterTest, TruncatesAnExistingFile) {
  // If the old content were merely overwritten, 49,997 of these letters would still follow the new
  // three bytes.
  test::write_file(dir / "out.bin", std::string(50000, 'x'));
  auto w = FileWriter::create(dir / "out.bin");
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write("abc", 3));
  EXPECT_FALSE(w->finish());
  EXPECT_EQ(test::read_file(dir / "out.bin"), "abc");
}

TEST_F(FileWriterTest, FullDiskIsReportedAsSuch) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
  // Small writes stay in the buffer; the failure shows when it is written out.
  auto w = FileWriter::create("/dev/full");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->write("abc", 3));
  // The write above reported success although nothing had reached the disk. For small files the
  // result of finish is the only sign of a failure, so it must be checked.
  std::error_code ec = w->finish();
  ASSERT_TRUE(ec);
  EXPECT_EQ(io_error_text(ec), "The disk is full.");
  // A large write fails at once, and so does every write after it.
  auto w2 = FileWriter::create("/dev/full");
  ASSERT_TRUE(w2);
  std::vector<uint8_t> big(100000);
  EXPECT_FALSE(w2->write(big.data(), big.size()));
  // A single byte would fit the buffer, yet it is refused: after one failure the writer stays
  // failed and error keeps the cause.
  EXPECT_FALSE(w2->write("a", 1));
  EXPECT_EQ(io_error_text(w2->error()), "The disk is full.");
}

TEST_F(FileWriterTest, RefusedFolderIsPermissionDenied) {
  // Tests run as root, for whom permission bits refuse nothing; an immutable folder refuses
  // even root.
  fs::path locked = dir / "locked";
  fs::create_directories(locked);
  std::string cmd = "chattr +i '" + locked.string() + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "chattr +i is not available here";
  auto w = FileWriter::create(locked / "photo.jpg.part");
  // The flag is taken off before the first assertion. A failing ASSERT leaves the test at once,
  // and the temporary folder could not be deleted with the flag still set.
  std::system(("chattr -i '" + locked.string() + "'").c_str());
  ASSERT_FALSE(w);
  EXPECT_EQ(io_error_text(w.error()), "Can't write to the output folder (permission denied).");
}

// ---- open_image and convert_file routing -----------------------------------------------

class ConvertFileTest : public test::TempDirTest {
 protected:
  // Builds a request that can fail only for the reason under test: the output folder exists, and
  // the cancel flag is there and stays false.
  ConvertRequest request(const fs::path& source, const char* format_id) {
    ConvertRequest r;
    r.source = source;
    r.output = dir / "out" / "result.part";
    fs::create_directories(r.output.parent_path());
    r.format = find_format(format_id);
    r.quality = 90;
    r.cancel = std::make_shared<std::atomic<bool>>(false);
    return r;
  }
};

TEST_F(ConvertFileTest, OpenImageErrors) {
  EXPECT_EQ(open_image(dir / "missing.png").error(),
            platform::system_error_text(std::make_error_code(std::errc::no_such_file_or_directory)));
  test::write_file(dir / "notes.txt", "just some text");
  EXPECT_EQ(open_image(dir / "notes.txt").error(), "unknown format");
  // The name ends like an image but belongs to a folder; the error has to be the system's own text
  // for that, not a complaint about the format.
  fs::create_directories(dir / "folder.png");
  EXPECT_EQ(open_image(dir / "folder.png").error(),
            platform::system_error_text(std::make_error_code(std::errc::is_a_directory)));
}

TEST_F(ConvertFileTest, SourcesTheBuiltInConverterCannotTakeGoToTheEngine) {
  // The content is no real PSD either, yet the answer is not a read error. The single word
  // "engine" is a routing answer and not a text for the user.
  test::write_file(dir / "photo.psd", "not really psd");
  auto r = convert_file(request(dir / "photo.psd", "jpg"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "engine");
  // An engine-only target, whatever the source.
  test::write_file(dir / "a.png", "x");
  auto r2 = convert_file(request(dir / "a.png", "avif"));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), "engine");
}

TEST_F(ConvertFileTest, UnreadableSourcesReportTheBuiltInTextWithoutEngine) {
  test::write_file(dir / "photo.png", "This is a text file, not a PNG.");
  fs::path gone = dir / "gone.png";
  // The first expected text is taken from open_image itself, so the test pins the prefix that
  // convert_file adds and not the decoder's wording.
  const std::pair<fs::path, std::string> cases[] = {
      {dir / "photo.png", open_image(dir / "photo.png").error()},
      {gone, platform::system_error_text(std::make_error_code(std::errc::no_such_file_or_directory))},
  };
  for (const auto& [source, builtin_text] : cases) {
    ConvertRequest req = request(source, "jpg");
    auto r = convert_file(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "This image can't be read: " + builtin_text);
    EXPECT_FALSE(fs::exists(req.output)) << "the failed attempt's output is deleted";
  }
}

}  // namespace
}  // namespace pxl
