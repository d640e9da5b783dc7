// The HEIF-family reader on files made here with libheif's encoder (or assembled around items it
// coded): orientation and crop transforms, grids, alpha, 10-bit, embedded thumbnails, colour,
// damaged files, recognition by brand and the built-in route with no engine.
#include <gtest/gtest.h>

#include <lcms2.h>

#include <cmath>
#include <cstring>

#include "codecs/codec.hpp"
#include "codecs/heif_brand.hpp"
#include "codecs/orientation.hpp"
#include "convert/convert.hpp"
#include "convert/formats.hpp"
#include "convert/probe.hpp"
#include "heif/heif_maker.hpp"
#include "test_support.hpp"

namespace pxl {
namespace {

namespace hm = heif_maker;

constexpr uint32_t BLOCK = 16;

// A picture of BLOCK x BLOCK squares, each its own colour, so any turn, mirror or crop shows.
Image blocks(uint32_t w, uint32_t h) {
  Image img = *make_image(w, h, PixelFormat::rgb8);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t bx = x / BLOCK, by = y / BLOCK;
      uint8_t* p = img.row(y) + x * 3;
      p[0] = uint8_t(40 + (bx * 67) % 180);
      p[1] = uint8_t(40 + (by * 89) % 180);
      p[2] = uint8_t(40 + ((bx + by) * 53) % 180);
    }
  }
  return img;
}

// The colours at the centre of every block of `want` match `got` (lossy coding allows a little).
void expect_same_blocks(const Image& got, const Image& want, const std::string& what) {
  ASSERT_EQ(got.width, want.width) << what;
  ASSERT_EQ(got.height, want.height) << what;
  Image g = convert_image(got, PixelFormat::rgb8), w = convert_image(want, PixelFormat::rgb8);
  for (uint32_t y = BLOCK / 2; y < want.height; y += BLOCK) {
    for (uint32_t x = BLOCK / 2; x < want.width; x += BLOCK) {
      for (int c = 0; c < 3; ++c) {
        ASSERT_NEAR(g.row(y)[x * 3 + c], w.row(y)[x * 3 + c], 12) << what << " at " << x << "," << y;
      }
    }
  }
}

DecodeResult decode(const hm::Bytes& file, const DecodeOptions& opt = {}) {
  return decode_image(ImageKind::heif, file, opt);
}

// The HEIF transforms, as the format defines them, applied to an image in our own code.
Image reference_transform(const Image& in, const hm::Bytes& box) {
  const std::string type(box.begin() + 4, box.begin() + 8);
  const size_t bpp = bytes_per_pixel(in.format);
  if (type == "irot") {
    Image out = in;
    for (int q = 0; q < (box[8] & 3); ++q) out = apply_orientation(std::move(out), 8);  // 90 anti-clockwise
    return out;
  }
  if (type == "imir") return apply_orientation(in, (box[8] & 1) ? 2 : 4);
  // clap: w, h and the centre's offset, all whole numbers here.
  auto u32 = [&](size_t at) { return uint32_t(hm::read_be(box, at, 4)); };
  const uint32_t cw = u32(8), ch = u32(16);
  const int32_t dx = int32_t(u32(24)), dy = int32_t(u32(32));
  const uint32_t left = uint32_t(int32_t(in.width - cw) / 2 + dx), top = uint32_t(int32_t(in.height - ch) / 2 + dy);
  Image out = *make_image(cw, ch, in.format);
  for (uint32_t y = 0; y < ch; ++y) std::memcpy(out.row(y), in.row(top + y) + left * bpp, cw * bpp);
  return out;
}

// EXIF orientation o as HEIF transforms (rotation first, then mirror, as libheif writes them).
std::vector<hm::Bytes> transforms_for(int o) {
  switch (o) {
    case 2: return {hm::imir(1)};
    case 3: return {hm::irot(2)};
    case 4: return {hm::imir(0)};
    case 5: return {hm::irot(3), hm::imir(1)};
    case 6: return {hm::irot(3)};
    case 7: return {hm::irot(3), hm::imir(0)};
    case 8: return {hm::irot(1)};
    default: return {};
  }
}
// The stored picture that orientation o shows upright as `upright`.
Image stored_for(const Image& upright, int o) {
  const int inverse[9] = {1, 1, 2, 3, 4, 5, 8, 7, 6};
  return apply_orientation(upright, inverse[o]);
}

void need_hevc() {
  if (!hm::can_encode(heif_compression_HEVC) || !hm::can_decode(heif_compression_HEVC)) {
    GTEST_SKIP() << "libheif has no HEVC encoder or decoder here (x265, libde265)";
  }
}

TEST(Heif, EveryOrientationComesOutUprightAndExifIsNotAppliedOnTop) {
  need_hevc();
  const Image upright = blocks(96, 40);
  for (int o = 1; o <= 8; ++o) {
    const Image stored = stored_for(upright, o);
    // libheif's own encoder writing the orientation...
    hm::EncodeOptions opts;
    opts.orientation = heif_orientation(o);
    auto decoded = decode(hm::encode(stored, opts));
    ASSERT_TRUE(decoded) << o << ": " << decoded.error();
    EXPECT_EQ(decoded->orientation, 1);
    EXPECT_EQ(decoded->full_width, upright.width);
    expect_same_blocks(decoded->image, upright, "encoder, orientation " + std::to_string(o));
    // ...and the same transforms in a file that also carries an EXIF orientation, which the
    // transforms override.
    hm::Picture pic{stored, {}, 0, transforms_for(o), std::nullopt, 0, 6};
    decoded = decode(hm::assemble(pic));
    ASSERT_TRUE(decoded) << o << ": " << decoded.error();
    expect_same_blocks(decoded->image, upright, "with EXIF 6, orientation " + std::to_string(o));
  }
}

TEST(Heif, TransformsApplyInTheOrderTheFileLists) {
  need_hevc();
  const Image stored = blocks(128, 64);
  const std::vector<std::vector<hm::Bytes>> orders = {
      {hm::clap(64, 32, 16, 0)},
      {hm::clap(64, 32, 16, 0), hm::irot(1), hm::imir(1)},
      {hm::irot(1), hm::clap(32, 64, 0, 16)},
      {hm::imir(0), hm::irot(3), hm::clap(48, 96, -8, 0)},
  };
  for (size_t i = 0; i < orders.size(); ++i) {
    Image want = stored;
    for (const auto& t : orders[i]) want = reference_transform(want, t);
    hm::Picture pic{stored, {}, 0, orders[i], std::nullopt, 0, std::nullopt};
    auto decoded = decode(hm::assemble(pic));
    ASSERT_TRUE(decoded) << i << ": " << decoded.error();
    EXPECT_EQ(decoded->full_width, want.width);
    EXPECT_EQ(decoded->full_height, want.height);
    expect_same_blocks(decoded->image, want, "order " + std::to_string(i));
  }
}

TEST(Heif, GridsAreAssembledAndCroppedToTheirOutputSize) {
  need_hevc();
  // Tiles of 64 over 200 x 136 (the right and bottom tiles stick out), turned a quarter.
  const Image stored = blocks(200, 136);
  hm::Picture pic{stored, {}, 64, {hm::irot(1)}, std::nullopt, 0, std::nullopt};
  auto decoded = decode(hm::assemble(pic));
  ASSERT_TRUE(decoded) << decoded.error();
  expect_same_blocks(decoded->image, apply_orientation(stored, 8), "grid");
  // libheif's own 1 x 1 grid around an odd-sized picture.
  hm::EncodeOptions opts;
  opts.mac_workaround = true;
  const Image odd = blocks(67, 35);
  decoded = decode(hm::encode(odd, opts));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->image.width, 67u);
  EXPECT_EQ(decoded->image.height, 35u);
}

Image rgba_ramp(uint32_t w, uint32_t h, bool premultiplied) {
  Image img = *make_image(w, h, PixelFormat::rgba8);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.row(y) + x * 4;
      const uint8_t a = uint8_t(x < w / 2 ? 255 : 128);
      const uint8_t c[3] = {200, 100, 40};
      for (int k = 0; k < 3; ++k) p[k] = premultiplied ? uint8_t((c[k] * a + 127) / 255) : c[k];
      p[3] = a;
    }
  }
  return img;
}

TEST(Heif, AlphaIsKeptAndPremultipliedColourDividedOut) {
  need_hevc();
  for (bool premultiplied : {false, true}) {
    hm::EncodeOptions opts;
    opts.premultiplied = premultiplied;
    opts.quality = 95;
    auto decoded = decode(hm::encode(rgba_ramp(64, 32, premultiplied), opts));
    ASSERT_TRUE(decoded) << decoded.error();
    ASSERT_EQ(decoded->image.format, PixelFormat::rgba8);
    for (uint32_t x : {8u, 56u}) {
      const uint8_t* p = decoded->image.row(16) + x * 4;
      EXPECT_NEAR(p[3], x < 32 ? 255 : 128, 4) << premultiplied;
      EXPECT_NEAR(p[0], 200, 8) << "premultiplied " << premultiplied << " x " << x;
      EXPECT_NEAR(p[1], 100, 8) << "premultiplied " << premultiplied << " x " << x;
    }
  }
}

TEST(Heif, TenBitSamplesKeepTheirPrecision) {
  need_hevc();
  // A smooth 16-bit ramp; coded at 10 bits it must come back as 16-bit samples finer than 8 bits.
  Image ramp = *make_image(128, 32, PixelFormat::rgb16);
  for (uint32_t y = 0; y < 32; ++y) {
    auto* p = reinterpret_cast<uint16_t*>(ramp.row(y));
    for (uint32_t x = 0; x < 128; ++x) p[3 * x] = p[3 * x + 1] = p[3 * x + 2] = uint16_t(16384 + x * 64);
  }
  hm::EncodeOptions opts;
  opts.bits = 10;
  opts.quality = 95;
  hm::Bytes file;
  try {
    file = hm::encode(ramp, opts);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "libheif's HEVC encoder writes no 10-bit here: " << e.what();
  }
  auto decoded = decode(file);
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_EQ(decoded->image.format, PixelFormat::rgb16);
  int off_8bit_grid = 0;
  for (uint32_t x = 0; x < 128; ++x) {
    const uint16_t v = reinterpret_cast<const uint16_t*>(decoded->image.row(16))[3 * x + 1];
    EXPECT_NEAR(v, 16384 + x * 64, 400) << x;
    off_8bit_grid += v % 257 != 0;
  }
  EXPECT_GT(off_8bit_grid, 64) << "the samples went through 8 bits";
}

TEST(Heif, ReducedDecodesTakeALargeEnoughEmbeddedThumbnail) {
  need_hevc();
  const Image stored = blocks(512, 384);
  hm::Picture pic{stored, {}, 128, {hm::irot(3)}, std::nullopt, 256, std::nullopt};
  const hm::Bytes file = hm::assemble(pic);
  const Image upright = apply_orientation(stored, 6);
  // Thumbnail-sized: the embedded 192 x 256 picture, upright like the main one.
  auto small = decode(file, DecodeOptions::at_least(160));
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(small->full_width, 384u);
  EXPECT_EQ(small->full_height, 512u);
  EXPECT_EQ(small->image.width, 192u);
  EXPECT_EQ(small->image.height, 256u);
  EXPECT_NEAR(small->image.row(4)[3 * 4], upright.row(8)[3 * 8], 16) << "the thumbnail is turned too";
  // Larger than the thumbnail: the full picture.
  auto large = decode(file, DecodeOptions::at_least(300));
  ASSERT_TRUE(large) << large.error();
  EXPECT_EQ(large->image.width, 384u);
  expect_same_blocks(large->image, upright, "full");
}

class HeifFiles : public test::TempDirTest {
 protected:
  fs::path write(const std::string& name, const hm::Bytes& bytes) {
    test::write_file(dir / name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return dir / name;
  }
  ConvertRequest request(const fs::path& source, const OutputFormat& format) {
    ConvertRequest r;
    r.source = source;
    r.output = dir / "out" / (std::string(format.id) + ".part");
    fs::create_directories(r.output.parent_path());
    r.format = &format;
    r.cancel = std::make_shared<std::atomic<bool>>(false);
    return r;
  }
};

// A Display P3 profile (P3 primaries, the sRGB curve), as phones embed it.
hm::Bytes display_p3_icc() {
  const cmsCIExyY white = {0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE p3 = {{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
  const cmsFloat64Number params[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, params);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &p3, curves);
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  hm::Bytes out(size);
  cmsSaveProfileToMem(profile, out.data(), &size);
  cmsCloseProfile(profile);
  cmsFreeToneCurve(curve);
  return out;
}

TEST_F(HeifFiles, DisplayP3ComesOutRightInSrgb) {
  need_hevc();
  // sRGB's pure red written in Display P3 is about (234, 51, 35); read back it must be red again,
  // whether the file says P3 by an ICC profile or by nclx.
  Image p3_red = *make_image(64, 64, PixelFormat::rgb8);
  for (size_t i = 0; i < p3_red.data.size(); i += 3) {
    p3_red.data[i] = 234;
    p3_red.data[i + 1] = 51;
    p3_red.data[i + 2] = 35;
  }
  hm::EncodeOptions by_icc;
  by_icc.icc = display_p3_icc();
  by_icc.quality = 98;
  hm::EncodeOptions by_nclx;
  by_nclx.nclx = std::pair(12, 13);
  by_nclx.quality = 98;
  for (const auto& opts : {by_icc, by_nclx}) {
    const fs::path file = write("p3.heic", hm::encode(p3_red, opts));
    auto img = open_image(file);
    ASSERT_TRUE(img) << img.error();
    const uint8_t* p = img->row(32) + 32 * 3;
    EXPECT_GE(p[0], 247) << (opts.icc.empty() ? "nclx" : "icc");
    EXPECT_LE(p[1], 12) << (opts.icc.empty() ? "nclx" : "icc");
    EXPECT_LE(p[2], 12) << (opts.icc.empty() ? "nclx" : "icc");
  }
}

TEST(Heif, DamagedAndTruncatedFilesSaySo) {
  need_hevc();
  const hm::Bytes good = hm::encode(blocks(64, 64), {});
  // Cut inside the coded data, and inside the meta box.
  for (size_t keep : {good.size() - 40, size_t(60)}) {
    hm::Bytes cut(good.begin(), good.begin() + long(keep));
    auto r = decode(cut);
    ASSERT_FALSE(r) << keep;
    EXPECT_TRUE(r.error().starts_with("The HEIC file is damaged: ")) << r.error();
    EXPECT_FALSE(r.error().unsupported) << r.error();
  }
  // A grid that names more tiles than the file holds.
  hm::Picture pic{blocks(128, 64), {}, 64, {}, std::nullopt, 0, std::nullopt};
  hm::Bytes grid = hm::assemble(pic);
  // The grid item's data comes first in the mdat: version, flags, rows - 1, columns - 1.
  const std::string mdat = "mdat";
  auto at = std::search(grid.begin(), grid.end(), mdat.begin(), mdat.end());
  ASSERT_NE(at, grid.end());
  ASSERT_EQ(at[6], 0);
  at[6] = 3;  // four rows of two tiles
  auto r = decode(grid);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("The HEIC file is damaged: ")) << r.error();
}

TEST(Heif, AvifIsReadToo) {
  if (!hm::can_encode(heif_compression_AV1) || !hm::can_decode(heif_compression_AV1)) {
    GTEST_SKIP() << "libheif has no AV1 encoder or decoder here (libaom, dav1d)";
  }
  hm::EncodeOptions opts;
  opts.codec = heif_compression_AV1;
  opts.orientation = heif_orientation_rotate_90_cw;
  const Image stored = blocks(64, 32);
  const hm::Bytes file = hm::encode(stored, opts);
  EXPECT_EQ(heif_family_name(file), "AVIF");
  auto decoded = decode(file);
  ASSERT_TRUE(decoded) << decoded.error();
  expect_same_blocks(decoded->image, apply_orientation(stored, 6), "avif");
  hm::Bytes cut(file.begin(), file.end() - 20);
  auto r = decode(cut);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("The AVIF file is damaged: ")) << r.error();
}

TEST(Heif, DamagedAv1StreamIsRefusedWithoutCrashing) {
  // Found by fuzzing: Debian's dav1d crashes the process on this stream.
  if (!hm::can_decode(heif_compression_AV1)) GTEST_SKIP() << "libheif has no AV1 decoder here";
  const std::string text =
      test::read_file(test::repo_data_dir() / "damaged" / "fuzz-av1-stream-dav1d-crash.avif");
  auto r = decode(hm::Bytes(text.begin(), text.end()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("The AVIF file is damaged: ")) << r.error();
}

TEST(Heif, RecognisedByBrandNotByName) {
  struct Case {
    std::string major, compatible;
    std::optional<std::string_view> brand;
    std::string_view family;
  };
  const Case cases[] = {
      {"heic", "mif1", "heic", "HEIC"}, {"mif1", "heic", "mif1", "HEIC"}, {"avif", "mif1", "avif", "AVIF"},
      {"msf1", "hevc", "msf1", "HEIC"}, {"avis", "msf1", "avis", "AVIF"}, {"mif1", "miaf", "mif1", "HEIF"},
      {"isom", "mp41", std::nullopt, "HEIF"}, {"crx ", "isom", std::nullopt, "HEIF"},
  };
  for (const auto& c : cases) {
    hm::Bytes ftyp;
    hm::be(ftyp, 24, 4);
    hm::text(ftyp, "ftyp" + c.major);
    hm::be(ftyp, 0, 4);
    hm::text(ftyp, c.compatible + "abcd");
    EXPECT_EQ(heif_brand(ftyp), c.brand) << c.major;
    EXPECT_EQ(heif_family_name(ftyp), c.family) << c.major;
    EXPECT_EQ(sniff_signature(ftyp) == ImageKind::heif, c.brand.has_value()) << c.major;
  }
  // With no image item, a still image's file is broken, but a sequence's may hold only its track
  // of frames: another reader may have it.
  for (auto [major, unsupported] : {std::pair{"heic", false}, std::pair{"msf1", true}}) {
    hm::Bytes file = hm::box("ftyp", [&] {
      hm::Bytes p;
      hm::text(p, major);
      hm::be(p, 0, 4);
      hm::text(p, "mif1");
      return p;
    }());
    file = hm::cat({file, hm::box("moov", hm::Bytes(16, 0))});
    auto r = decode(file);
    ASSERT_FALSE(r) << major;
    EXPECT_EQ(r.error().unsupported, unsupported) << major << ": " << r.error();
  }
}

TEST_F(HeifFiles, EveryBuiltInFormatIsWrittenWithNoEngine) {
  need_hevc();
  hm::EncodeOptions opts;
  opts.orientation = heif_orientation_rotate_90_cw;
  const fs::path src = write("photo.heic", hm::encode(rgba_ramp(64, 32, false), opts));
  // Content decides: the same file under another name is read the same way.
  const fs::path misnamed = write("photo.jpg", hm::encode(blocks(32, 32), {}));
  for (const auto& f : OUTPUT_FORMATS) {
    if (!f.builtin) {
      auto r = convert_file(request(src, f));
      ASSERT_FALSE(r) << f.id;
      EXPECT_EQ(r.error(), "engine") << f.id;
      continue;
    }
    auto r = convert_file(request(src, f));
    ASSERT_TRUE(r) << f.id << ": " << r.error();
    EXPECT_EQ(*r, "built-in") << f.id;
    EXPECT_GT(fs::file_size(dir / "out" / (std::string(f.id) + ".part")), 0u) << f.id;
  }
  auto opened = open_image(misnamed);
  ASSERT_TRUE(opened) << opened.error();
  // Probing: the upright size, alpha, a thumbnail.
  auto probed = probe_image(src);
  ASSERT_TRUE(probed) << probed.error();
  EXPECT_EQ((*probed)["w"], 32);
  EXPECT_EQ((*probed)["h"], 64);
  EXPECT_EQ((*probed)["alpha"], true);
  EXPECT_TRUE((*probed)["thumb"].is_string());
  // A damaged file is reported as such, not handed on.
  hm::Bytes cut = hm::encode(blocks(64, 64), {});
  cut.resize(cut.size() - 30);
  auto r = convert_file(request(write("cut.heic", cut), *find_format("png")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("The HEIC file is damaged: ")) << r.error();
}

}  // namespace
}  // namespace pxl
