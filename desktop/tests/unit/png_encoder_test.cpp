// The PNG encoder (our row filtering; zlib or libdeflate, chosen on a sample of rows): every
// layout read back exactly by libpng and by ImageMagick, never larger than libpng's defaults.
#include <gtest/gtest.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codecs/codec.hpp"
#include "convert/convert.hpp"
#include "reference_tools.hpp"
#include "test_support.hpp"

namespace pxl {
namespace {

// libpng at its defaults (zlib level 6, adaptive filters): what the encoder must not exceed.
std::vector<uint8_t> libpng_default_encode(const Image& img) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng could not encode the reference";
    return {};
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, size_t n) {
        auto* o = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  static constexpr int COLOR[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                  PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
  const int depth = int(bytes_per_sample(img.format)) * 8;
  png_set_IHDR(png, info, img.width, img.height, depth, COLOR[channels(img.format) - 1],
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  if (depth == 16) png_set_swap(png);
  for (uint32_t y = 0; y < img.height; ++y) png_write_row(png, img.row(y));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// ImageMagick's reading of a file as 16-bit RGBA samples, little-endian.
std::vector<uint8_t> imagemagick_rgba16(const fs::path& file) {
  auto run = test::run_tool("convert", {file, "-depth", "16", "-endian", "LSB", "RGBA:-"});
  if (!run) return {};
  return {run->out.begin(), run->out.end()};
}

bool have_imagemagick() { return test::tool_output("convert", {"-version"}).has_value(); }

// Noise over gradients, so every filter type gets chosen somewhere.
Image pattern(uint32_t w, uint32_t h, PixelFormat f, uint32_t seed) {
  Image img = *make_image(w, h, f);
  std::mt19937 rng(seed);
  const unsigned bs = bytes_per_sample(f);
  const size_t samples = img.row_bytes() / bs;
  for (uint32_t y = 0; y < h; ++y) {
    for (size_t i = 0; i < samples; ++i) {
      unsigned v = (unsigned(i) * 7 + y * 3 + (rng() % 24)) % 256;
      if (bs == 1) img.row(y)[i] = uint8_t(v);
      else reinterpret_cast<uint16_t*>(img.row(y))[i] = uint16_t(v * 257 + rng() % 97);
    }
  }
  return img;
}

struct Encoded {
  std::string name;
  Image source;  // as the encoder takes it (integer samples)
};

TEST(PngEncoder, ReadBackExactlyAndNoLargerThanLibpngDefaults) {
  std::vector<Encoded> cases;
  uint32_t seed = 1;
  for (PixelFormat f : {PixelFormat::gray8, PixelFormat::gray_alpha8, PixelFormat::rgb8,
                        PixelFormat::rgba8, PixelFormat::gray16, PixelFormat::gray_alpha16,
                        PixelFormat::rgb16, PixelFormat::rgba16}) {
    // Tiny, small, and large enough to be sampled for the packer.
    for (auto [w, h] : {std::pair{1u, 1u}, {3u, 5u}, {257u, 31u}, {640u, 480u}}) {
      cases.push_back({std::string(pixel_format_name(f)) + " " + std::to_string(w) + "x" +
                           std::to_string(h),
                       pattern(w, h, f, seed++)});
    }
  }
  // Real pictures: photos, a 16-bit PNG with alpha, a float EXR (written as 16-bit RGBA).
  for (const char* name : {"orientation/recurser-Landscape_6.jpg", "jpeg/pillow-flower.jfif",
                           "png/pngsuite-basn6a16.png", "webp/libwebp-lossy_alpha1.webp",
                           "exr/openexr-images-GammaChart.exr"}) {
    auto img = open_image(test::data_dir() / name);
    ASSERT_TRUE(img) << name;
    Image storage;
    cases.push_back({name, Image(as_integer_samples(*img, storage))});
  }
  const auto missing = test::missing_tools({"convert"});
  const bool magick = !missing && have_imagemagick();
  auto tmp = test::make_temp_dir();
  uint64_t ours_total = 0, libpng_total = 0;
  for (const Encoded& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryWriter ours;
    ASSERT_TRUE(encode_png(c.source, ours));
    auto back = decode_image(ImageKind::png, ours.bytes, {});  // libpng underneath
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->image.format, c.source.format);
    EXPECT_TRUE(back->image.data == c.source.data);
    const size_t reference = libpng_default_encode(c.source).size();
    EXPECT_LE(ours.bytes.size(), reference);
    ours_total += ours.bytes.size();
    libpng_total += reference;
    if (magick) {
      fs::path file = tmp / "out.png";
      std::ofstream(file, std::ios::binary)
          .write(reinterpret_cast<const char*>(ours.bytes.data()), std::streamsize(ours.bytes.size()));
      Image want = convert_image(c.source, PixelFormat::rgba16);
      std::vector<uint8_t> got = imagemagick_rgba16(file);
      EXPECT_TRUE(got.size() == want.data.size() &&
                  std::equal(got.begin(), got.end(), want.data.begin()))
          << "ImageMagick reads it differently";
    }
  }
  std::printf("PNG sizes: ours %llu bytes, libpng's defaults %llu bytes\n",
              static_cast<unsigned long long>(ours_total), static_cast<unsigned long long>(libpng_total));
  std::error_code ec;
  fs::remove_all(tmp, ec);
  if (!magick) {
    GTEST_SKIP() << missing.value_or("ImageMagick's convert is not installed") << ": libpng's reading only";
  }
}

TEST(PngEncoder, ImagesTooLargeToHoldTwiceStreamThroughZlib) {
  // 182 MB of grey: with its filtered and compressed copies it would pass the 512 MiB
  // allowance, so libdeflate is out and the rows stream through zlib; it must read back the same.
  const uint32_t side = 13500;
  auto img = make_image(side, side, PixelFormat::gray8);
  ASSERT_TRUE(img);
  for (uint32_t y = 0; y < side; ++y) {
    uint8_t* row = img->row(y);
    for (uint32_t x = 0; x < side; ++x) row[x] = uint8_t((x ^ (y >> 6)) & 0xFF);
  }
  MemoryWriter out;
  ASSERT_TRUE(encode_png(*img, out));
  auto back = decode_image(ImageKind::png, out.bytes, {});
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(back->image.data == img->data);
}

}  // namespace
}  // namespace pxl
