// Reduced-size conversions and thumbnails: a decode at a reduced scale (JPEG DCT scaling, WebP's
// scaled decoding) followed by Lanczos3 must give what a Lanczos3 of the full image gives.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "codecs/codec.hpp"
#include "codecs/resize.hpp"
#include "convert/convert.hpp"
#include "convert/probe.hpp"
#include "platform/file_io.hpp"
#include "test_support.hpp"

namespace pxl {
namespace {

// PSNR over 8-bit RGBA samples, colour weighted by alpha: the colour of a transparent pixel is
// not seen, so it does not count.
double psnr(const Image& a, const Image& b) {
  Image ra = convert_image(a, PixelFormat::rgba8), rb = convert_image(b, PixelFormat::rgba8);
  EXPECT_EQ(ra.data.size(), rb.data.size());
  double sum = 0;
  const size_t n = std::min(ra.data.size(), rb.data.size());
  for (size_t i = 0; i < n; i += 4) {
    for (int c = 0; c < 4; ++c) {
      double va = ra.data[i + c], vb = rb.data[i + c];
      if (c < 3) {
        va *= ra.data[i + 3] / 255.0;
        vb *= rb.data[i + 3] / 255.0;
      }
      sum += (va - vb) * (va - vb);
    }
  }
  const double mse = sum / double(n);
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// What a resize of the whole upright image gives.
Image full_size_lanczos3(const fs::path& file, const SizeTarget& target) {
  auto full = open_image(file);
  EXPECT_TRUE(full) << file << ": " << (full ? "" : full.error());
  if (!full) return {};
  auto [w, h] = target(full->width, full->height);
  auto r = resize_lanczos3(*full, w, h);
  EXPECT_TRUE(r);
  return r ? std::move(*r) : Image{};
}

SizeTarget rule_target(ResizeRule rule) {
  return [rule](uint32_t w, uint32_t h) { return resized_size(w, h, rule); };
}

// The photo written again as a JPEG with its colour halved across (4:2:2), which our encoder
// never writes.
void write_jpeg_422(const Image& rgb, const fs::path& to) {
  auto bytes = test::libjpeg_file(
      rgb.width, rgb.height, 3, JCS_RGB,
      [](jpeg_compress_struct& c) {
        jpeg_set_quality(&c, 95, TRUE);
        c.comp_info[0].h_samp_factor = 2;
        c.comp_info[0].v_samp_factor = 1;
      },
      [&](uint32_t y) { return rgb.row(y); });
  test::write_file(to, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

struct ReducedCase {
  fs::path file;  // in the test data unless absolute
  ResizeRule rule;
  uint32_t decoded_width, decoded_height;  // as stored, before turning upright
};

class ShrinkOnLoadTest : public test::TempDirTest {};

TEST_F(ShrinkOnLoadTest, ReducedDecodesMatchAFullSizeLanczos3) {
  using K = ResizeRule::Kind;
  // A lossy WebP photo, made here from the JPEG one.
  const fs::path webp_photo = dir / "flower.webp";
  {
    auto flower = open_image(test::data_dir() / "jpeg/pillow-flower.jfif");
    ASSERT_TRUE(flower);
    MemoryWriter out;
    ASSERT_TRUE(encode_webp(*flower, 90, out));
    std::ofstream(webp_photo, std::ios::binary)
        .write(reinterpret_cast<const char*>(out.bytes.data()), std::streamsize(out.bytes.size()));
  }
  const fs::path photo_422 = dir / "flower-422.jpg";
  {
    auto flower = open_image(test::data_dir() / "jpeg/pillow-flower.jfif");
    ASSERT_TRUE(flower);
    ASSERT_EQ(flower->format, PixelFormat::rgb8);
    write_jpeg_422(*flower, photo_422);
  }
  // The landscape photo is stored 1200 x 1800 with orientation 6 (1800 x 1200 upright): each
  // JPEG scale is the smallest that keeps twice the upright target on both sides.
  std::vector<ReducedCase> cases = {
      {"orientation/recurser-Landscape_6.jpg", {K::max, 400}, 600, 900},
      {"orientation/recurser-Landscape_6.jpg", {K::max, 200}, 300, 450},
      {"orientation/recurser-Landscape_6.jpg", {K::max, 100}, 150, 225},
      {"orientation/recurser-Landscape_6.jpg", {K::percent, 20}, 600, 900},
      {"orientation/recurser-Landscape_6.jpg", {K::max, 700}, 1200, 1800},
      {"jpeg/pillow-flower.jfif", {K::max, 56}, 120, 90},
      // With colour at half width, the colour planes must keep twice the target too: 1/4 scale
      // keeps 120 x 90 for brightness but only 60 x 90 for colour (and 41 dB).
      {photo_422, {K::max, 56}, 240, 180},
      // WebP scales by any whole factor (480 x 360 to 56 x 42 decodes 4x smaller), except
      // lossy files with alpha, whose scaled decoding lets hidden colours into the edges.
      {webp_photo, {K::max, 56}, 120, 90},
      {"webp/libwebp-lossless1.webp", {K::max, 160}, 334, 103},
      {"webp/libwebp-lossy_alpha1.webp", {K::max, 100}, 1000, 307},
      // Formats without a reduced decode take the full image.
      {"png/pngsuite-basn6a16.png", {K::max, 16}, 32, 32},
  };
  // The corpus' camera photo (3888 x 2592 stored, orientation 6) and a wallpaper, both with
  // colour at half width: a scale is taken only when the colour keeps twice the target too.
  if (test::corpus_dir()) {
    cases.push_back({"photos/mei-Canon_EOS_1000D.jpg", {K::max, 1920}, 3888, 2592});
    cases.push_back({"photos/mei-Canon_EOS_1000D.jpg", {K::max, 480}, 1944, 1296});
    cases.push_back({"photos/mei-Canon_EOS_1000D.jpg", {K::max, 112}, 486, 324});
    cases.push_back({"photos/plasma-Honeywave-5120x2880.jpg", {K::max, 640}, 2560, 1440});
    cases.push_back({"photos/gnome-wood-d.webp", {K::max, 300}, 683, 683});
  }
  for (const ReducedCase& c : cases) {
    const fs::path file = c.file.is_absolute() ? c.file : test::data_dir() / c.file;
    SCOPED_TRACE(c.file.string() + " to " + std::to_string(c.rule.value));
    auto got = open_image_sized(file, rule_target(c.rule));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->decoded_width, c.decoded_width);
    EXPECT_EQ(got->decoded_height, c.decoded_height);
    Image want = full_size_lanczos3(file, rule_target(c.rule));
    ASSERT_EQ(got->image.width, want.width);
    ASSERT_EQ(got->image.height, want.height);
    EXPECT_EQ(got->image.format, want.format);
    auto full = open_image(file);
    ASSERT_TRUE(full);
    EXPECT_EQ(got->width, full->width);
    EXPECT_EQ(got->height, full->height);
    EXPECT_GE(psnr(got->image, want), 45.0);
  }
}

TEST(ShrinkOnLoadWebp, ScaledDecodingKeepsTransparentColoursOut) {
  // White on the left, fully transparent red on the right: averaging blocks that straddle the
  // edge must not turn the white pink.
  auto img = make_image(64, 64, PixelFormat::rgba8);
  ASSERT_TRUE(img);
  for (uint32_t y = 0; y < 64; ++y) {
    for (uint32_t x = 0; x < 64; ++x) {
      uint8_t* p = img->row(y) + x * 4;
      const bool left = x < 31;  // the edge falls inside a block of 2, 4 and 8
      p[0] = 255;
      p[1] = p[2] = left ? 255 : 0;
      p[3] = left ? 255 : 0;
    }
  }
  MemoryWriter lossless, lossy;
  ASSERT_TRUE(encode_webp(*img, 100, lossless));
  ASSERT_TRUE(encode_webp(*img, 90, lossy));
  for (uint32_t side : {32u, 16u, 8u}) {
    auto dec = decode_image(ImageKind::webp, lossless.bytes, DecodeOptions::at_least(side));
    ASSERT_TRUE(dec) << dec.error();
    ASSERT_EQ(dec->image.width, side);
    for (uint32_t y = 0; y < side; ++y) {
      for (uint32_t x = 0; x < side; ++x) {
        const uint8_t* p = dec->image.row(y) + x * 4;
        EXPECT_TRUE(p[3] == 0 || p[1] >= 250) << side << " at " << x << "," << y << " alpha " << int(p[3]);
      }
    }
    // A lossy file with alpha is not scaled by libwebp without this fault: full size.
    auto full = decode_image(ImageKind::webp, lossy.bytes, DecodeOptions::at_least(side));
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->image.width, 64u);
  }
}

TEST(Thumbnails, EveryLayoutTakesTheConvertersReducedPath) {
  // 8-bit (reduced JPEG and WebP decodes, orientation 6), 16-bit, float, grey and grey + alpha
  // sources; small ones are enlarged to the box.
  const char* files[] = {
      "orientation/recurser-Landscape_6.jpg", "webp/libwebp-lossy_alpha1.webp",
      "png/pngsuite-basn6a16.png",            "png/pngsuite-basn0g16.png",
      "tiff/image-rs-rgb-3c-16b.tiff",        "exr/openexr-images-GammaChart.exr",
      "tiff/image-tiff-minisblack-2c-8b-alpha.tiff",
  };
  for (const char* name : files) {
    SCOPED_TRACE(name);
    const fs::path file = test::data_dir() / name;
    auto item = probe_image(file);
    ASSERT_TRUE(item) << item.error();
    ASSERT_TRUE((*item)["thumb"].is_string()) << item->dump();
    const std::string url = (*item)["thumb"];
    ASSERT_TRUE(url.starts_with("data:image/png;base64,"));
    auto png = test::data_url_bytes(url);
    auto thumb = decode_image(ImageKind::png, png, {});
    ASSERT_TRUE(thumb) << thumb.error();
    EXPECT_EQ(thumb->image.format, PixelFormat::rgba8);
    auto [tw, th] = thumbnail_size((*item)["w"], (*item)["h"]);
    EXPECT_EQ(thumb->image.width, tw);
    EXPECT_EQ(thumb->image.height, th);
    EXPECT_GE(psnr(thumb->image, full_size_lanczos3(file, thumbnail_size)), 45.0);
  }
}

}  // namespace
}  // namespace pxl
