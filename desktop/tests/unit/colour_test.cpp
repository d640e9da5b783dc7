// Colour profiles: photos tagged with wide-gamut and CMYK profiles come out as ImageMagick's own
// conversion to sRGB, sRGB-tagged and untagged files come out byte for byte alike, and a broken
// profile changes nothing. Fixtures are made here with ImageMagick and Debian's profiles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <lcms2.h>
#include <png.h>

#include "codecs/codec.hpp"
#include "codecs/colour.hpp"
#include "convert/convert.hpp"
#include "convert/formats.hpp"
#include "convert/probe.hpp"
#include "platform/file_io.hpp"
#include "platform/text.hpp"
#include "reference_tools.hpp"
#include "test_support.hpp"

namespace pxl {
namespace {

const fs::path COLORD = "/usr/share/color/icc/colord";       // colord-data
const fs::path FREE_ICC = "/usr/share/color/icc";            // icc-profiles-free
const fs::path GS_ICC = "/usr/share/color/icc/ghostscript";  // libgs-common: a second CMYK profile

// ImageMagick's convert with these arguments; true when it succeeded.
bool convert_with(const std::vector<test::ToolArg>& args) { return test::tool_output("convert", args).has_value(); }

// What the commands show when they fail.
std::string shown(const std::vector<test::ToolArg>& args) {
  std::string s = "convert";
  for (const auto& a : args) s += " " + a.before + (a.file ? platform::path_bytes(*a.file) : "") + a.after;
  return s;
}

std::string missing_tools() {
  if (auto missing = test::missing_tools({"convert"})) return *missing;
  if (!convert_with({"-version"})) return "ImageMagick's convert is not installed";
  for (const fs::path& p : {COLORD / "AdobeRGB1998.icc", FREE_ICC / "sRGB.icc", GS_ICC / "default_cmyk.icc"}) {
    if (!fs::exists(p)) return p.string() + " is missing (scripts/packages.txt installs it)";
  }
  return "";
}

std::vector<uint8_t> bytes_of(const fs::path& p) {
  auto b = platform::read_whole_file(p);
  return b ? std::vector<uint8_t>(b->begin(), b->end()) : std::vector<uint8_t>{};
}

// The decoder's own pixels, without the conversion step.
Decoded decode_raw(const fs::path& p) {
  std::vector<uint8_t> bytes = bytes_of(p);
  auto kind = sniff_signature(bytes);
  EXPECT_TRUE(kind) << p;
  if (!kind) return {};
  auto d = decode_image(*kind, bytes, {});
  EXPECT_TRUE(d) << p << ": " << (d ? "" : d.error());
  return d ? std::move(*d) : Decoded{};
}

double mean_abs_diff(const Image& a, const Image& b) {
  Image ra = convert_image(a, PixelFormat::rgb8), rb = convert_image(b, PixelFormat::rgb8);
  EXPECT_EQ(ra.width, rb.width);
  EXPECT_EQ(ra.height, rb.height);
  if (ra.data.size() != rb.data.size() || ra.data.empty()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < ra.data.size(); ++i) sum += std::abs(int(ra.data[i]) - int(rb.data[i]));
  return sum / double(ra.data.size());
}

// Display P3 (P3 primaries, D65, the sRGB curve): neither package ships one, lcms makes it.
void write_display_p3(const fs::path& out) {
  const cmsFloat64Number srgb[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgb);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  const cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE p3 = {{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
  cmsHPROFILE profile = cmsCreateRGBProfile(&d65, &p3, curves);
  ASSERT_TRUE(profile);
  EXPECT_TRUE(cmsSaveProfileToFile(profile, platform::path_bytes(out).c_str()));
  cmsCloseProfile(profile);
  cmsFreeToneCurve(curve);
}

// A JPEG with `icc` put in as APP2 ICC_PROFILE markers right after SOI (several for large ones).
std::vector<uint8_t> with_app2_profile(std::vector<uint8_t> jpeg, const std::vector<uint8_t>& icc) {
  constexpr size_t PIECE = 65519;  // the most one marker holds after its header
  const size_t count = (icc.size() + PIECE - 1) / PIECE;
  std::vector<uint8_t> segs;
  for (size_t i = 0; i < count; ++i) {
    const size_t n = std::min(PIECE, icc.size() - i * PIECE), len = 2 + 12 + 2 + n;
    // FF E2, length, "ICC_PROFILE" and its zero, piece i + 1 of count, then the bytes.
    const uint8_t head[] = {0xFF, 0xE2, uint8_t(len >> 8), uint8_t(len & 0xFF), 'I', 'C', 'C', '_', 'P',
                            'R',  'O',  'F', 'I', 'L', 'E', 0, uint8_t(i + 1), uint8_t(count)};
    segs.insert(segs.end(), std::begin(head), std::end(head));
    segs.insert(segs.end(), icc.begin() + i * PIECE, icc.begin() + i * PIECE + n);
  }
  jpeg.insert(jpeg.begin() + 2, segs.begin(), segs.end());
  return jpeg;
}

void write_bytes(const fs::path& p, const std::vector<uint8_t>& b) {
  test::write_file(p, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Fixtures shared by the suite: made once, in one folder.
class ColourFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_reason = missing_tools();
    if (!skip_reason.empty()) return;
    dir = test::make_temp_dir();
    const fs::path srgb = COLORD / "sRGB.icc", adobe = COLORD / "AdobeRGB1998.icc";
    const fs::path fogra = dir / "standard_cmyk.icc", gs_cmyk = GS_ICC / "default_cmyk.icc";
    auto bytes = standard_cmyk_profile();
    write_bytes(dir / "standard_cmyk.icc", {bytes.begin(), bytes.end()});
    write_display_p3(dir / "p3.icc");
    // hald:6 holds colours from the whole RGB cube; -profile on an untagged image only tags it,
    // so the same numbers now mean wider-gamut colours.
    // (-strip would also keep ImageMagick's PNG writer from storing the profile given after it.)
    using Args = std::vector<test::ToolArg>;
    const Args sources[] = {
        {"-profile", adobe, "-quality", "95", dir / "adobe.jpg"},
        {"-profile", adobe, dir / "adobe.png"},
        {"-depth", "16", "-profile", COLORD / "ProPhotoRGB.icc", dir / "prophoto.tif"},
        {"-profile", dir / "p3.icc", "-define", "webp:lossless=true", dir / "p3.webp"},
        // CMYK: ImageMagick writes JPEGs in Adobe's inverted form, with the Adobe marker.
        {"-profile", srgb, "-profile", gs_cmyk, "-quality", "95", dir / "cmyk.jpg"},
        {"-profile", srgb, "-profile", fogra, "-strip", "-quality", "95", dir / "cmyk_plain.jpg"},
        {"-profile", srgb, "-profile", gs_cmyk, dir / "cmyk.tif"},
        {"-profile", srgb, "-profile", fogra, "-strip", "-depth", "16", dir / "cmyk_plain16.tif"},
        // Untagged and sRGB-tagged twins with the same pixels.
        {"-strip", dir / "plain.png"},
        {"-profile", srgb, dir / "srgb_colord.png"},
        {"-strip", "-quality", "92", dir / "plain.jpg"},
        {"-profile", FREE_ICC / "sRGB.icc", "-quality", "92", dir / "srgb_free.jpg"},
        {"-profile", GS_ICC / "srgb.icc", "-quality", "92", dir / "srgb_gs.jpg"},
        {"-strip", "-depth", "16", dir / "plain16.tif"},
        {"-depth", "16", "-profile", srgb, dir / "srgb16.tif"},
        {"-strip", "-define", "webp:lossless=true", dir / "plain.webp"},
        {"-profile", srgb, "-define", "webp:lossless=true", dir / "srgb.webp"},
        // gAMA 1/2.2 with sRGB's cHRM, as ImageMagick writes by default.
        {dir / "chunks.png"},
    };
    for (const Args& source : sources) {
      Args args{"hald:6"};
      args.insert(args.end(), source.begin(), source.end());
      if (!convert_with(args)) {
        skip_reason = "ImageMagick could not make a fixture: " + shown(args);
        return;
      }
    }
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  void SetUp() override {
    if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
  }

  // ImageMagick's own conversion to sRGB, as PNG, with our intent and black-point compensation.
  // `assign` first tags the file with another profile (for CMYK files without one).
  static fs::path reference(const std::string& name, const std::optional<fs::path>& assign = std::nullopt) {
    fs::path out = dir / (name + (assign ? ".assigned" : "") + ".ref.png");
    if (fs::exists(out)) return out;
    std::vector<test::ToolArg> args{dir / name};
    if (assign) args.insert(args.end(), {"-strip", "-profile", *assign});
    for (test::ToolArg a : {test::ToolArg("-intent"), test::ToolArg("Perceptual"), test::ToolArg("-black-point-compensation"),
                            test::ToolArg("-profile"), test::ToolArg(COLORD / "sRGB.icc"), test::ToolArg("-depth"),
                            test::ToolArg("8"), test::ToolArg("-type"), test::ToolArg("TrueColor"), test::ToolArg(out)}) {
      args.push_back(std::move(a));
    }
    EXPECT_TRUE(convert_with(args)) << shown(args);
    return out;
  }

  static fs::path convert(const std::string& name, const char* id) {
    ConvertRequest r;
    r.source = dir / name;
    r.output = dir / (name + ".out." + id);
    r.format = find_format(id);
    r.quality = 90;
    r.cancel = std::make_shared<std::atomic<bool>>(false);
    auto result = convert_file(r);
    EXPECT_TRUE(result) << name << " to " << id << ": " << (result ? "" : result.error());
    return r.output;
  }

  static inline std::string skip_reason;
  static inline fs::path dir;
};

TEST_F(ColourFiles, TaggedPhotosMatchImageMagicksConversionToSrgb) {
  struct Case {
    const char* file;
    bool cmyk;
    const char* what;
  };
  const Case cases[] = {
      {"adobe.jpg", false, "Adobe RGB JPEG"},      {"adobe.png", false, "Adobe RGB PNG (iCCP)"},
      {"prophoto.tif", false, "ProPhoto 16-bit TIFF"}, {"p3.webp", false, "Display P3 WebP"},
      {"cmyk.jpg", true, "inverted CMYK JPEG with its profile"},
      {"cmyk.tif", true, "CMYK TIFF with its profile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image ref = decode_raw(reference(c.file)).image;
    if (!c.cmyk) {
      // The fixture has teeth: its numbers read as sRGB are far from the right colours.
      EXPECT_GT(mean_abs_diff(decode_raw(dir / c.file).image, ref), 4.0);
    }
    for (const char* id : {"png", "bmp"}) {
      SCOPED_TRACE(id);
      Image out = decode_raw(convert(c.file, id)).image;
      EXPECT_LT(mean_abs_diff(out, ref), 1.5);
    }
  }
}

TEST_F(ColourFiles, CmykWithoutProfileGoesThroughTheStandardProfile) {
  const fs::path standard = dir / "standard_cmyk.icc";
  for (const char* file : {"cmyk_plain.jpg", "cmyk_plain16.tif"}) {
    SCOPED_TRACE(file);
    Image ref = decode_raw(reference(file, standard)).image;
    for (const char* id : {"png", "bmp"}) {
      SCOPED_TRACE(id);
      EXPECT_LT(mean_abs_diff(decode_raw(convert(file, id)).image, ref), 1.5);
    }
  }
  // A file's own profile wins over the standard one, which would give other colours here.
  Image own = decode_raw(convert("cmyk.jpg", "png")).image;
  EXPECT_GT(mean_abs_diff(own, decode_raw(reference("cmyk.jpg", standard)).image), 3.0);
}

TEST_F(ColourFiles, SrgbTaggedFilesComeOutExactlyAsUntaggedOnes) {
  struct Pair {
    const char* plain;
    const char* tagged;
  };
  const Pair pairs[] = {
      {"plain.png", "srgb_colord.png"}, {"plain.png", "chunks.png"},   {"plain.jpg", "srgb_free.jpg"},
      {"plain.jpg", "srgb_gs.jpg"},     {"plain16.tif", "srgb16.tif"}, {"plain.webp", "srgb.webp"},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.tagged);
    // Same pixels in both files; only the tag differs.
    Decoded tagged = decode_raw(dir / p.tagged);
    ASSERT_EQ(tagged.image.data, decode_raw(dir / p.plain).image.data);
    for (const char* id : {"png", "bmp", "jpg"}) {
      SCOPED_TRACE(id);
      EXPECT_EQ(bytes_of(convert(p.tagged, id)), bytes_of(convert(p.plain, id)));
    }
  }
}

TEST_F(ColourFiles, ADamagedOrUnfittingProfileChangesNothing) {
  const std::vector<uint8_t> plain = bytes_of(dir / "plain.jpg"), cmyk_plain = bytes_of(dir / "cmyk_plain.jpg");
  std::vector<uint8_t> adobe = bytes_of(COLORD / "AdobeRGB1998.icc");
  std::vector<uint8_t> garbage(600);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 37 + 11);
  std::vector<uint8_t> truncated(adobe.begin(), adobe.begin() + 400);
  std::vector<uint8_t> bad_tags = adobe;
  bad_tags[128] = bad_tags[129] = 0x7F;  // a tag count far beyond the file
  auto standard = standard_cmyk_profile();
  struct Case {
    const char* what;
    std::vector<uint8_t> icc;
  };
  const Case cases[] = {
      {"garbage", garbage},
      {"truncated Adobe RGB", truncated},
      {"impossible tag table", bad_tags},
      {"CMYK profile on an RGB image", {standard.begin(), standard.end()}},
      {"gray profile on an RGB image", bytes_of(FREE_ICC / "Gray.icc")},
      {"Lab profile", bytes_of(FREE_ICC / "LCMSLABI.ICM")},
  };
  const std::vector<uint8_t> plain_png = bytes_of(convert("plain.jpg", "png"));
  const std::vector<uint8_t> cmyk_png = bytes_of(convert("cmyk_plain.jpg", "png"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.icc.empty());
    write_bytes(dir / "damaged.jpg", with_app2_profile(plain, c.icc));
    EXPECT_EQ(bytes_of(convert("damaged.jpg", "png")), plain_png);
    // A CMYK file whose profile cannot be used takes the standard profile, as without one.
    if (std::string(c.what) != "CMYK profile on an RGB image") {
      write_bytes(dir / "damaged_cmyk.jpg", with_app2_profile(cmyk_plain, c.icc));
      EXPECT_EQ(bytes_of(convert("damaged_cmyk.jpg", "png")), cmyk_png);
    }
  }
}

// The thumbnail shows the colours of the conversion.
TEST_F(ColourFiles, ThumbnailsGoThroughTheSameConversion) {
  const fs::path green = dir / "green.jpg";
  ASSERT_TRUE(convert_with({"-size", "64x64", "xc:rgb(60,160,90)", "-profile", COLORD / "AdobeRGB1998.icc",
                           "-quality", "100", green}));
  Image converted = decode_raw(convert("green.jpg", "png")).image;
  const uint8_t* c = converted.row(32) + 32 * 3;
  EXPECT_GT(std::abs(c[0] - 60) + std::abs(c[1] - 160) + std::abs(c[2] - 90), 12);  // really converted
  auto probed = probe_image(green);
  ASSERT_TRUE(probed) << probed.error();
  auto png = test::data_url_bytes((*probed)["thumb"]);
  auto thumb = decode_png(png, {});
  ASSERT_TRUE(thumb);
  const uint8_t* t = thumb->image.row(thumb->image.height / 2) + thumb->image.width / 2 * 4;
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(t[k], c[k], 2) << k;
}

// --- PNG's own colour chunks, and the conversion at every depth ---

// An 8-bit gray or 16-bit RGB PNG of one pixel value with the given colour chunks.
std::vector<uint8_t> png_with_chunks(bool rgb16, uint16_t value, double gamma, bool srgb_chunk) {
  MemoryWriter out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<uint8_t> row(rgb16 ? 4 * 6 : 4, 0);
  png_set_write_fn(
      png, &out, [](png_structp p, png_bytep d, size_t n) { static_cast<MemoryWriter*>(png_get_io_ptr(p))->write(d, n); },
      nullptr);
  png_set_IHDR(png, info, 4, 1, rgb16 ? 16 : 8, rgb16 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (gamma > 0) png_set_gAMA(png, info, gamma);
  if (srgb_chunk) png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  png_write_info(png, info);
  for (size_t i = 0; i < row.size(); i += rgb16 ? 2 : 1) {
    if (rgb16) {
      row[i] = uint8_t(value >> 8);  // PNG stores big-endian
      row[i + 1] = uint8_t(value & 0xFF);
    } else {
      row[i] = uint8_t(value);
    }
  }
  png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out.bytes;
}

double srgb_encoded(double linear) {
  return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
}

TEST(PngChunks, GammaIsAppliedAndSrgbLeftAlone) {
  struct Case {
    const char* what;
    bool rgb16;
    double gamma;
    bool srgb_chunk;
    double expected;  // 0..1
  };
  const Case cases[] = {
      {"gray, gAMA 1.0", false, 1.0, false, srgb_encoded(128 / 255.0)},
      {"16-bit RGB, gAMA 1.0", true, 1.0, false, srgb_encoded(32768 / 65535.0)},
      {"gray, gAMA 1/1.8", false, 1 / 1.8, false, srgb_encoded(std::pow(128 / 255.0, 1.8))},
      {"gray, gAMA 1/2.2", false, 1 / 2.2, false, 128 / 255.0},
      {"16-bit RGB, sRGB chunk", true, 0, true, 32768 / 65535.0},
      {"gray, no chunks", false, 0, false, 128 / 255.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = decode_png(png_with_chunks(c.rgb16, c.rgb16 ? 32768 : 128, c.gamma, c.srgb_chunk), {});
    ASSERT_TRUE(d) << d.error();
    const bool untouched = c.expected == (c.rgb16 ? 32768 / 65535.0 : 128 / 255.0);
    EXPECT_EQ(d->profile.empty(), untouched);
    EXPECT_EQ(convert_to_srgb(d->image, d->profile), !untouched);
    Image& img = d->image;
    if (c.rgb16) {
      const uint16_t* p = reinterpret_cast<const uint16_t*>(img.data.data());
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(p[k], c.expected * 65535, untouched ? 0 : 65535 * 0.003);
    } else {
      EXPECT_NEAR(img.data[0], c.expected * 255, untouched ? 0 : 1);
    }
  }
}

TEST(ConvertToSrgb, EveryLayoutGivesTheSameColoursAndKeepsAlpha) {
  ColourProfile adobe;
  adobe.icc = bytes_of(COLORD / "AdobeRGB1998.icc");
  if (adobe.icc.empty()) GTEST_SKIP() << "colord-data is not installed";
  auto base = make_image(64, 4, PixelFormat::rgba8);
  for (size_t i = 0; i < base->data.size(); ++i) base->data[i] = uint8_t(i * 13 + (i % 4 == 3 ? 100 : 0));
  Image expected = convert_image(*base, PixelFormat::rgb8);
  ASSERT_TRUE(convert_to_srgb(expected, adobe));
  for (PixelFormat f : {PixelFormat::rgba8, PixelFormat::rgb16, PixelFormat::rgba16, PixelFormat::rgb32f,
                        PixelFormat::rgba32f}) {
    SCOPED_TRACE(pixel_format_name(f));
    Image img = convert_image(*base, f);
    ASSERT_TRUE(convert_to_srgb(img, adobe));
    EXPECT_LT(mean_abs_diff(img, expected), 0.6);
    if (img.has_alpha()) {
      Image a = convert_image(img, PixelFormat::rgba8);
      for (size_t i = 3; i < a.data.size(); i += 4) ASSERT_EQ(a.data[i], base->data[i]) << i;
    }
  }
}

// --- CMYK rows ---

// A CMYK JPEG (quality 100) of the given samples, in Adobe's inverted form with the Adobe marker,
// or plain without it.
std::vector<uint8_t> cmyk_jpeg(const std::vector<uint8_t>& cmyk, uint32_t w, uint32_t h, bool adobe) {
  std::vector<uint8_t> row(size_t(w) * 4);
  return test::libjpeg_file(
      w, h, 4, JCS_CMYK,
      [&](jpeg_compress_struct& c) {
        jpeg_set_colorspace(&c, JCS_CMYK);
        c.write_Adobe_marker = adobe ? TRUE : FALSE;
        jpeg_set_quality(&c, 100, TRUE);
      },
      [&](uint32_t y) {
        for (size_t i = 0; i < row.size(); ++i) {
          const uint8_t v = cmyk[size_t(y) * w * 4 + i];
          row[i] = adobe ? uint8_t(255 - v) : v;
        }
        return row.data();
      });
}

TEST(Cmyk, AdobeInvertedAndPlainJpegsGiveTheSameColours) {
  const uint32_t w = 48, h = 16;
  std::vector<uint8_t> cmyk(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &cmyk[(size_t(y) * w + x) * 4];
      p[0] = uint8_t(x * 5);
      p[1] = uint8_t(y * 15);
      p[2] = uint8_t(255 - x * 5);
      p[3] = uint8_t((x / 12) * 60);
    }
  }
  auto adobe = decode_jpeg(cmyk_jpeg(cmyk, w, h, true), {});
  auto plain = decode_jpeg(cmyk_jpeg(cmyk, w, h, false), {});
  ASSERT_TRUE(adobe);
  ASSERT_TRUE(plain);
  EXPECT_EQ(adobe->image.format, PixelFormat::rgb8);
  EXPECT_TRUE(adobe->profile.empty());  // already sRGB
  EXPECT_LT(mean_abs_diff(adobe->image, plain->image), 1.0);
  // The same samples straight through the converter: JPEG only adds its own small loss.
  CmykToSrgb to_srgb({}, {});
  auto direct = make_image(w, h, to_srgb.output_format());
  to_srgb.convert(cmyk.data(), direct->data.data(), w * h);
  EXPECT_LT(mean_abs_diff(plain->image, *direct), 1.0);
  // No ink is paper white; full black ink is near black, not a washed-out grey.
  const uint8_t no_ink[4] = {0, 0, 0, 0}, black[4] = {0, 0, 0, 255};
  uint8_t out[3];
  to_srgb.convert(no_ink, out, 1);
  for (uint8_t v : out) EXPECT_GT(v, 235);
  to_srgb.convert(black, out, 1);
  for (uint8_t v : out) EXPECT_LT(v, 70);
}

TEST(Cmyk, SixteenBitAndAlphaFollowTheEightBitColours) {
  CmykToSrgb narrow({}, {}), wide({}, {.wide = true, .alpha = true});
  EXPECT_EQ(wide.output_format(), PixelFormat::rgba16);
  const uint8_t in8[4] = {40, 160, 10, 30};
  uint16_t in16[5];
  for (int k = 0; k < 4; ++k) in16[k] = uint16_t(in8[k] * 257);
  in16[4] = 12345;  // alpha
  uint8_t out8[3];
  uint16_t out16[4];
  narrow.convert(in8, out8, 1);
  wide.convert(reinterpret_cast<const uint8_t*>(in16), reinterpret_cast<uint8_t*>(out16), 1);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(out16[k] / 257.0, out8[k], 1.0) << k;
  EXPECT_EQ(out16[3], 12345);
}

}  // namespace
}  // namespace pxl
