// The library-backed codecs (JPEG, PNG, GIF, WebP, TIFF, OpenEXR): conformance against the shared
// test images and their reference decodes, and round trips read back by ImageMagick.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>

#include "codecs/codec.hpp"
#include "codecs/exif.hpp"
#include "reference_tools.hpp"
#include "test_support.hpp"

namespace pxl {
namespace {

const fs::path DATA = test::data_dir();

std::vector<uint8_t> load(const fs::path& p) {
  std::string s = test::read_file(p);
  return {s.begin(), s.end()};
}

// The first bytes only: enough for the signature, cheap for the large photos.
std::vector<uint8_t> load_head(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<uint8_t> head(256);
  in.read(reinterpret_cast<char*>(head.data()), std::streamsize(head.size()));
  head.resize(size_t(in.gcount()));
  return head;
}

std::string lower_ext(const fs::path& p) {
  std::string e = p.extension().string();
  if (!e.empty()) e.erase(0, 1);
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
  return e;
}

std::optional<ImageKind> kind_of(const fs::path& p, std::span<const uint8_t> bytes) {
  if (auto k = sniff_signature(bytes)) return k;
  return kind_from_extension(lower_ext(p));
}

// The formats these codecs own.
bool library_kind(ImageKind k) {
  static const std::set<ImageKind> kinds = {ImageKind::jpeg, ImageKind::png, ImageKind::gif,
                                            ImageKind::webp, ImageKind::tiff, ImageKind::exr};
  return kinds.contains(k);
}

DecodeResult decode_path(const fs::path& p, DecodeOptions opt = {}) {
  auto bytes = load(p);
  auto kind = kind_of(p, bytes);
  if (!kind) return std::unexpected(std::string("unknown format"));
  return decode_image(*kind, bytes, opt);
}

struct Row {
  std::string path, category, expected, refs;
};

std::vector<Row> manifest() {
  std::vector<Row> rows;
  std::istringstream in(test::read_file(DATA / "MANIFEST.tsv"));
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::string cell;
    std::istringstream ls(line);
    while (std::getline(ls, cell, '\t')) f.push_back(cell);
    f.resize(7);
    rows.push_back({f[0], f[3], f[5], f[6]});
  }
  return rows;
}

std::string folder_of(const std::string& path) { return path.substr(0, path.find('/')); }

// A manifest entry whose file is cut short here: its tile offsets point past the end of its
// 480 bytes, so a careful decoder must refuse it (it is checked with the damaged files).
const std::set<std::string> TRUNCATED = {"exr/openexr-tiled.exr"};

// Manifest rows of images one of these decoders must read.
std::vector<Row> readable_rows() {
  static const std::set<std::string> folders = {"jpeg", "png", "apng", "gif", "webp",
                                                 "tiff", "exr", "orientation", "photos"};
  std::vector<Row> out;
  for (auto& r : manifest()) {
    if (!folders.contains(folder_of(r.path)) || r.category == "reference decode") continue;
    if (TRUNCATED.contains(r.path)) continue;
    auto kind = kind_of(r.path, load_head(DATA / r.path));
    if (kind && library_kind(*kind)) out.push_back(r);
  }
  return out;
}

// Damaged files and non-images that one of these decoders is dispatched to.
std::vector<Row> rejected_rows() {
  std::vector<Row> out;
  for (auto& r : manifest()) {
    std::string folder = folder_of(r.path);
    if (folder != "damaged" && folder != "misc" && !TRUNCATED.contains(r.path)) continue;
    auto kind = kind_of(r.path, load_head(DATA / r.path));
    if (kind && library_kind(*kind)) out.push_back(r);
  }
  return out;
}

std::string test_name(const testing::TestParamInfo<Row>& info) {
  std::string n = info.param.path;
  for (char& c : n) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return n;
}

std::pair<uint32_t, uint32_t> parse_size(const std::string& s) {
  unsigned w = 0, h = 0;
  if (std::sscanf(s.c_str(), "%ux%u", &w, &h) != 2) return {0, 0};
  return {w, h};
}

// Pixel difference of two images of one size, compared as RGBA 16-bit when both are 16-bit or
// float and as RGBA 8-bit otherwise. Pixels that are fully transparent in both have no colour
// to compare.
struct Diff {
  int max = 0;        // in units of the compared depth
  double mean = 0;    // over all compared samples
  bool size_ok = true;
};

Diff compare(const Image& a, const Image& b, bool opaque_only = false) {
  Diff d;
  if (a.width != b.width || a.height != b.height) {
    d.size_ok = false;
    return d;
  }
  bool wide = bytes_per_sample(a.format) > 1 && bytes_per_sample(b.format) > 1;
  PixelFormat f = wide ? PixelFormat::rgba16 : PixelFormat::rgba8;
  Image x = convert_image(a, f), y = convert_image(b, f);
  uint64_t sum = 0, n = 0;
  for (uint32_t r = 0; r < x.height; ++r) {
    for (uint32_t c = 0; c < x.width; ++c) {
      int px[4], py[4];
      for (int k = 0; k < 4; ++k) {
        if (wide) {
          uint16_t u, v;
          std::memcpy(&u, x.row(r) + (size_t(c) * 4 + k) * 2, 2);
          std::memcpy(&v, y.row(r) + (size_t(c) * 4 + k) * 2, 2);
          px[k] = u;
          py[k] = v;
        } else {
          px[k] = x.row(r)[size_t(c) * 4 + k];
          py[k] = y.row(r)[size_t(c) * 4 + k];
        }
      }
      bool both_clear = px[3] == 0 && py[3] == 0;
      int full = wide ? 65535 : 255;
      if (opaque_only && (px[3] != full || py[3] != full)) continue;
      for (int k = both_clear ? 3 : 0; k < 4; ++k) {
        int diff = std::abs(px[k] - py[k]);
        d.max = std::max(d.max, diff);
        sum += diff;
        ++n;
      }
    }
  }
  d.mean = n ? double(sum) / n : 0;
  return d;
}

// The top `height` rows of an image (first frame of a vertical strip of frames).
Image crop_top(const Image& img, uint32_t height) {
  Image out = img;
  out.height = std::min(height, img.height);
  out.data.resize(out.row_bytes() * out.height);
  return out;
}

// How closely a decode must match its reference: exact for lossless sources; for lossy ones a
// mean error of at most 1.5 levels with no sample off by more than 40 (other decoders round,
// upsample chroma and convert CMYK differently).
struct Tolerance {
  int max;
  double mean;
  bool opaque_only = false;
};

// TIFFs with premultiplied (associated) alpha: we return straight alpha, while the reference
// decoders keep the premultiplied values or round them through 8 bits, so only opaque pixels,
// where both agree by definition, are compared.
const std::set<std::string> ASSOCIATED_ALPHA = {"tiff/image-rs-hpredict.tiff",
                                                "tiff/image-rs-hpredict_packbits.tiff",
                                                "tiff/pillow-tiff_16bit_RGBa.tiff"};

bool contains(const std::vector<uint8_t>& b, std::string_view s) {
  return std::search(b.begin(), b.end(), s.begin(), s.end()) != b.end();
}

Tolerance tolerance_for(const Row& r) {
  if (ASSOCIATED_ALPHA.contains(r.path)) return {0, 0, true};
  std::string folder = folder_of(r.path);
  bool lossy = folder == "jpeg" || folder == "orientation" || folder == "exr" ||
               (folder == "webp" && contains(load(DATA / r.path), "VP8 "));
  return lossy ? Tolerance{40, 1.5} : Tolerance{0, 0};
}

// The system's ImageMagick program `tool` (identify, convert).
std::string magick(const std::string& tool);
std::expected<Image, std::string> read_with_imagemagick(const fs::path& file, const std::vector<test::ToolArg>& options);

// The reference decodes of CMYK JPEGs multiply the ink out; ours go through the file's own
// profile, or the standard CMYK profile when it has none. ImageMagick told the same is the
// reference for those.
std::expected<Image, std::string> colour_managed_cmyk_reference(const fs::path& file) {
  const fs::path standard = test::repo_data_dir() / "../../profiles/CoatedFOGRA39.icc";
  const fs::path srgb = "/usr/share/color/icc/colord/sRGB.icc";
  if (!fs::exists(srgb)) return std::unexpected(srgb.string() + " is missing (colord-data)");
  std::vector<test::ToolArg> options;
  if (!contains(load(file), "ICC_PROFILE")) options = {"-profile", standard};
  for (test::ToolArg a : {test::ToolArg("-intent"), test::ToolArg("Perceptual"),
                          test::ToolArg("-black-point-compensation"), test::ToolArg("-profile"), test::ToolArg(srgb)}) {
    options.push_back(std::move(a));
  }
  return read_with_imagemagick(file, options);
}

class Conformance : public testing::TestWithParam<Row> {};

TEST_P(Conformance, DecodesAtTheExpectedSizeAndMatchesReferences) {
  const Row& r = GetParam();
  auto dec = decode_path(DATA / r.path);
  ASSERT_TRUE(dec) << dec.error();
  int o = dec->orientation;
  ASSERT_GE(o, 1);
  ASSERT_LE(o, 8);
  uint32_t w = dec->image.width, h = dec->image.height;
  if (o >= 5) std::swap(w, h);
  auto [ew, eh] = parse_size(r.expected);
  EXPECT_EQ(w, ew);
  EXPECT_EQ(h, eh);
  EXPECT_EQ(dec->full_width, dec->image.width);
  EXPECT_EQ(dec->full_height, dec->image.height);
  EXPECT_EQ(dec->image.data.size(), dec->image.row_bytes() * dec->image.height);

  auto tag = r.expected.find("EXIF Orientation ");
  if (tag != std::string::npos) {
    int stored = std::atoi(r.expected.c_str() + tag + 17);
    EXPECT_EQ(o, stored == 0 ? 1 : stored);
  }

  std::istringstream refs(r.refs);
  std::string ref;
  while (std::getline(refs, ref, ';')) {
    ref.erase(0, ref.find_first_not_of(' '));
    ref.erase(ref.find_last_not_of(' ') + 1);
    if (!ref.ends_with(".png")) continue;  // md5 lists and upright JPEGs are for other checks
    bool strip = ref.ends_with(".allframes.ref.png");
    // An APNG's first animation frame may differ from the default image it decodes to.
    if (folder_of(r.path) == "apng" && ref.ends_with(".frame1.ref.png")) continue;
    auto want = decode_path(DATA / ref);
    ASSERT_TRUE(want) << ref << ": " << want.error();
    Image expected = strip ? crop_top(want->image, dec->image.height) : want->image;
    if (r.category == "JPEG CMYK/YCCK") {
      PXL_NEEDS_TOOLS(magick("identify"), magick("convert"));
      auto managed = colour_managed_cmyk_reference(DATA / r.path);
      ASSERT_TRUE(managed) << managed.error();
      expected = std::move(*managed);
    }
    Tolerance t = tolerance_for(r);
    Diff d = compare(dec->image, expected, t.opaque_only);
    ASSERT_TRUE(d.size_ok) << ref;
    EXPECT_LE(d.max, t.max) << ref << " mean " << d.mean;
    EXPECT_LE(d.mean, t.mean) << ref << " max " << d.max;
  }
}

// OpenEXR files come without reference decodes; ImageMagick reads them with the same library
// at half precision, which costs up to 2^-11 of a value (32 levels of 16 bits near 1.0).
class OpenExr : public testing::TestWithParam<Row> {};

TEST_P(OpenExr, AgreesWithImageMagick) {
  const Row& r = GetParam();
  auto dec = decode_path(DATA / r.path);
  ASSERT_TRUE(dec) << dec.error();
  PXL_NEEDS_TOOLS(magick("identify"), magick("convert"));
  auto im = read_with_imagemagick(DATA / r.path, {"-set", "colorspace", "sRGB"});
  ASSERT_TRUE(im) << im.error();
  if (im->width != dec->image.width || im->height != dec->image.height) {
    GTEST_SKIP() << "ImageMagick shows the display window, not the data window";
  }
  Diff d = compare(dec->image, *im);
  EXPECT_LE(d.max, 64) << "mean " << d.mean;
  EXPECT_LE(d.mean, 8.0) << "max " << d.max;
}

INSTANTIATE_TEST_SUITE_P(Testdata, Conformance, testing::ValuesIn(readable_rows()), test_name);

std::vector<Row> exr_rows() {
  std::vector<Row> out;
  for (auto& r : readable_rows()) {
    if (folder_of(r.path) == "exr") out.push_back(r);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Testdata, OpenExr, testing::ValuesIn(exr_rows()), test_name);

class Rejection : public testing::TestWithParam<Row> {};

// Damaged files that libtiff and libwebp read without an error: the TIFF's JPEG strip is longer
// than declared (libtiff warns and stops at the declared size), the WebP upset another decoder
// but is a valid stream. They must decode at the size their header states.
const std::set<std::string> READ_DEFENSIVELY = {"damaged/image-rs-clusterfuzz-tiff.tif",
                                                "damaged/image-rs-panic.webp"};

TEST_P(Rejection, FailsWithASentence) {
  auto dec = decode_path(DATA / GetParam().path);
  if (READ_DEFENSIVELY.contains(GetParam().path)) {
    ASSERT_TRUE(dec) << dec.error();
    auto [w, h] = parse_size(GetParam().expected);
    EXPECT_EQ(dec->image.width, w);
    EXPECT_EQ(dec->image.height, h);
    return;
  }
  ASSERT_FALSE(dec) << "decoded " << dec->image.width << "x" << dec->image.height;
  ASSERT_FALSE(dec.error().empty());
  EXPECT_TRUE(std::isupper(static_cast<unsigned char>(dec.error()[0]))) << dec.error();
  EXPECT_EQ(dec.error().back(), '.') << dec.error();
}

INSTANTIATE_TEST_SUITE_P(Testdata, Rejection, testing::ValuesIn(rejected_rows()), test_name);

TEST(Rejection, TruncationsOfAGoodFileFailCleanly) {
  // Every prefix length class of real files: empty, inside the header, inside the pixel data.
  for (const char* name : {"jpeg/pillow-flower.jfif", "png/pngsuite-basn6a16.png"}) {
    auto bytes = load(DATA / name);
    auto kind = sniff_signature(bytes);
    ASSERT_TRUE(kind);
    for (size_t n : {size_t(0), size_t(1), size_t(12), size_t(40), bytes.size() / 2,
                     bytes.size() - 20}) {
      auto dec = decode_image(*kind, std::span(bytes).first(n), {});
      EXPECT_FALSE(dec) << name << " cut to " << n;
      if (!dec) {
        EXPECT_FALSE(dec.error().empty());
      }
    }
  }
}

// --- DCT-scaled decoding for thumbnails ---

struct HintCase {
  uint32_t hint, width, height;
};

TEST(JpegScaling, DecodesAtTheSmallestScaleStillCoveringTheHint) {
  // A wallpaper-sized JPEG (5120 x 2880); only its size matters here.
  auto canvas = make_image(5120, 2880, PixelFormat::rgb8);
  ASSERT_TRUE(canvas);
  MemoryWriter photo;
  ASSERT_TRUE(encode_jpeg(*canvas, 80, photo));
  for (HintCase c : {HintCase{112, 640, 360}, HintCase{361, 1280, 720}, HintCase{1000, 2560, 1440},
                     HintCase{2000, 5120, 2880}, HintCase{0, 5120, 2880}}) {
    auto dec = decode_image(ImageKind::jpeg, photo.bytes, c.hint ? DecodeOptions::at_least(c.hint) : DecodeOptions{});
    ASSERT_TRUE(dec) << dec.error();
    EXPECT_EQ(dec->image.width, c.width) << "hint " << c.hint;
    EXPECT_EQ(dec->image.height, c.height) << "hint " << c.hint;
    EXPECT_EQ(dec->full_width, 5120u);
    EXPECT_EQ(dec->full_height, 2880u);
  }
}

TEST(JpegScaling, SmallImagesStayFullSize) {
  auto dec = decode_path(DATA / "jpeg/mozilla-jpg-size-33x33.jpg", DecodeOptions::at_least(112));
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->image.width, 33u);
  EXPECT_EQ(dec->full_width, 33u);
}

// --- EXIF orientation ---

std::vector<uint8_t> exif_block(bool little, uint16_t type, uint32_t value, bool prefix) {
  std::vector<uint8_t> b;
  if (prefix) b.insert(b.end(), {'E', 'x', 'i', 'f', 0, 0});
  auto u16 = [&](uint32_t v) {
    if (little) b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)});
    else b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)});
  };
  auto u32 = [&](uint32_t v) {
    if (little) { u16(v & 0xFFFF); u16(v >> 16); }
    else { u16(v >> 16); u16(v & 0xFFFF); }
  };
  b.insert(b.end(), little ? std::initializer_list<uint8_t>{'I', 'I'} : std::initializer_list<uint8_t>{'M', 'M'});
  u16(42);
  u32(8);
  u16(2);                      // two entries: ImageDescription-like filler, then Orientation
  u16(0x010E); u16(2); u32(4); u32(0);
  u16(0x0112); u16(type); u32(1);
  if (type == 3) { u16(value); u16(0); } else { u32(value); }
  u32(0);
  return b;
}

TEST(Exif, ReadsTheOrientationTag) {
  struct Case {
    std::vector<uint8_t> block;
    int want;
  };
  auto cut = exif_block(true, 3, 6, false);
  cut.resize(cut.size() - 10);
  std::vector<Case> cases = {
      {exif_block(true, 3, 6, false), 6},
      {exif_block(false, 3, 8, false), 8},
      {exif_block(true, 3, 3, true), 3},
      {exif_block(false, 4, 5, true), 5},   // LONG instead of SHORT
      {exif_block(true, 3, 9, false), 1},   // out of range
      {exif_block(true, 3, 0, false), 1},
      {exif_block(true, 7, 6, false), 1},   // wrong type
      {cut, 1},                              // entry cut off
      {{'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0xFF}, 1},  // IFD offset past the end
      {{'X', 'X', 42, 0, 8, 0, 0, 0}, 1},
      {{}, 1},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(exif_orientation(cases[i].block), cases[i].want) << "case " << i;
  }
}

// --- synthetic images, encoders, round trips ---

// Every sample differs from its neighbours and the whole range is used, so a swapped channel,
// byte order or row shows up; `smooth` gives a gradient that lossy codecs keep close.
Image pattern(uint32_t w, uint32_t h, PixelFormat f, bool smooth = false) {
  Image img = *make_image(w, h, f);
  unsigned ch = channels(f), bs = bytes_per_sample(f);
  uint32_t state = 0x9E3779B9u;
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* p = img.row(y);
    for (uint32_t x = 0; x < w; ++x) {
      for (unsigned c = 0; c < ch; ++c) {
        state ^= state << 13; state ^= state >> 17; state ^= state << 5;
        double v = smooth ? (double(x) / w * (c + 1) + double(y) / h) / (c + 2) : (state >> 8) / double(1 << 24);
        bool alpha = (ch == 2 && c == 1) || (ch == 4 && c == 3);
        if (alpha && smooth) v = 1.0 - double(y) / (2 * h);
        uint8_t* s = p + (size_t(x) * ch + c) * bs;
        if (bs == 1) *s = uint8_t(v * 255 + 0.5);
        else if (bs == 2) { uint16_t u = uint16_t(v * 65535 + 0.5); std::memcpy(s, &u, 2); }
        else { float fv = float(v); std::memcpy(s, &fv, 4); }
      }
    }
  }
  return img;
}

std::string magick(const std::string& tool) {
  std::string sys = "/usr/bin/" + tool;
  return fs::exists(sys) ? sys : tool;
}

// ImageMagick's reading of a file as RGBA 16-bit.
// `options` go between the input and the output (EXR: take the stored linear values as they
// are instead of converting them to sRGB).
std::expected<Image, std::string> read_with_imagemagick(const fs::path& file, const std::vector<test::ToolArg>& options) {
  auto size = test::tool_output(magick("identify"), {"-format", "%w %h", {file, "", "[0]"}}, test::ToolErrors::merge);
  if (!size) return std::unexpected(std::string("identify failed"));
  unsigned w = 0, h = 0;
  if (std::sscanf(size->c_str(), "%u %u", &w, &h) != 2) return std::unexpected("identify said: " + *size);
  std::vector<test::ToolArg> args{{file, "", "[0]"}};
  args.insert(args.end(), options.begin(), options.end());
  for (const char* a : {"-depth", "16", "-endian", "MSB", "rgba:-"}) args.emplace_back(a);
  auto raw = test::tool_output(magick("convert"), args);
  if (!raw) return std::unexpected(std::string("convert failed"));
  if (raw->size() != size_t(w) * h * 8) return std::unexpected(std::string("convert gave a wrong size"));
  Image img = *make_image(w, h, PixelFormat::rgba16);
  for (size_t i = 0; i < size_t(w) * h * 4; ++i) {
    uint16_t v = uint16_t(uint8_t((*raw)[2 * i]) << 8 | uint8_t((*raw)[2 * i + 1]));
    std::memcpy(img.data.data() + 2 * i, &v, 2);
  }
  return img;
}

// The image as the common ground of ImageMagick's RGBA 16-bit reading.
Image as_rgba16(const Image& img) { return convert_image(img, PixelFormat::rgba16); }

// The baseline start-of-frame marker of a JPEG we wrote.
std::vector<uint8_t>::iterator find_sof(std::vector<uint8_t>& b) {
  static const uint8_t marker[] = {0xFF, 0xC0};
  return std::search(b.begin(), b.end(), std::begin(marker), std::end(marker));
}

using Encoder = std::function<EncodeResult(const Image&, Writer&)>;

// At most 200 opaque colours and fully transparent pixels: what a GIF holds without loss.
Image palette_pattern(uint32_t w, uint32_t h) {
  Image img = *make_image(w, h, PixelFormat::rgba8);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t k = (x * 7 + y * 13) % 201;
      uint8_t* p = img.row(y) + size_t(x) * 4;
      if (k == 200) continue;  // transparent
      p[0] = uint8_t(k * 37);
      p[1] = uint8_t(k * 11 + 5);
      p[2] = uint8_t(255 - k);
      p[3] = 255;
    }
  }
  return img;
}

enum class Source { noise, smooth, palette };

struct RoundTrip {
  std::string name;
  std::string ext;
  PixelFormat format;
  Encoder encode;
  ImageKind kind;
  bool lossless;
  Source source = Source::noise;
  int magick_tolerance = 0;  // in 16-bit levels
};

std::vector<RoundTrip> round_trips() {
  std::vector<RoundTrip> v;
  for (PixelFormat f : {PixelFormat::gray8, PixelFormat::gray_alpha8, PixelFormat::rgb8,
                        PixelFormat::rgba8, PixelFormat::gray16, PixelFormat::gray_alpha16,
                        PixelFormat::rgb16, PixelFormat::rgba16}) {
    v.push_back({std::string("png_") + pixel_format_name(f), "png", f, encode_png, ImageKind::png, true});
  }
  for (PixelFormat f : {PixelFormat::gray8, PixelFormat::gray_alpha8, PixelFormat::rgb8,
                        PixelFormat::rgba8, PixelFormat::gray16, PixelFormat::gray_alpha16,
                        PixelFormat::rgb16, PixelFormat::rgba16}) {
    v.push_back({std::string("tiff_") + pixel_format_name(f), "tiff", f, encode_tiff, ImageKind::tiff, true});
  }
  for (int q : {50, 90, 100}) {
    v.push_back({"jpeg_q" + std::to_string(q), "jpg", PixelFormat::rgb8,
                 [q](const Image& i, Writer& w) { return encode_jpeg(i, q, w); }, ImageKind::jpeg,
                 false, Source::smooth, 257});
  }
  for (PixelFormat f : {PixelFormat::rgb8, PixelFormat::rgba8}) {
    auto webp = [](int q) {
      return [q](const Image& i, Writer& w) { return encode_webp(i, q, w); };
    };
    v.push_back({std::string("webp_q100_") + pixel_format_name(f), "webp", f, webp(100), ImageKind::webp, true});
    v.push_back({std::string("webp_q99_") + pixel_format_name(f), "webp", f, webp(99), ImageKind::webp,
                 false, Source::smooth, 257});
  }
  v.push_back({"gif_rgba8", "gif", PixelFormat::rgba8, encode_gif, ImageKind::gif, true, Source::palette});
  // ImageMagick reads OpenEXR at half precision: up to 2^-11 of a value, 32 levels of 16 bits.
  v.push_back({"exr_rgba32f", "exr", PixelFormat::rgba32f, encode_exr, ImageKind::exr, true,
               Source::noise, 32});
  return v;
}

class RoundTripTest : public test::TempDirTest, public testing::WithParamInterface<RoundTrip> {};

TEST_P(RoundTripTest, OurDecoderAndImageMagickReadWhatWeWrite) {
  const RoundTrip& rt = GetParam();
  Image src = rt.source == Source::palette ? palette_pattern(67, 43)
                                           : pattern(67, 43, rt.format, rt.source == Source::smooth);
  MemoryWriter out;
  auto enc = rt.encode(src, out);
  ASSERT_TRUE(enc) << enc.error();
  ASSERT_FALSE(out.bytes.empty());

  EXPECT_EQ(sniff_signature(out.bytes), rt.kind);
  auto dec = decode_image(rt.kind, out.bytes, {});
  ASSERT_TRUE(dec) << dec.error();
  if (rt.lossless) {
    EXPECT_EQ(dec->image.format, src.format);
    Diff d = compare(dec->image, src);
    ASSERT_TRUE(d.size_ok);
    EXPECT_EQ(d.max, 0) << "mean " << d.mean;
  } else {
    Diff d = compare(dec->image, src);
    ASSERT_TRUE(d.size_ok);
    EXPECT_LE(d.mean, 3.0);
  }

  fs::path file = dir / ("out." + rt.ext);
  test::write_file(file, std::string_view(reinterpret_cast<const char*>(out.bytes.data()), out.bytes.size()));
  PXL_NEEDS_TOOLS(magick("identify"), magick("convert"));
  auto im = read_with_imagemagick(file, rt.kind == ImageKind::exr ? std::vector<test::ToolArg>{"-set", "colorspace", "sRGB"}
                                                                  : std::vector<test::ToolArg>{});
  ASSERT_TRUE(im) << im.error();
  Diff d = compare(*im, as_rgba16(rt.lossless ? src : dec->image));
  ASSERT_TRUE(d.size_ok);
  // For lossy formats ImageMagick decodes with the same libraries, so it must agree with our
  // decode to one 8-bit level; lossless files must give back the source.
  EXPECT_LE(d.max, rt.magick_tolerance) << "mean " << d.mean;
}

INSTANTIATE_TEST_SUITE_P(Encoders, RoundTripTest, testing::ValuesIn(round_trips()),
                         [](const testing::TestParamInfo<RoundTrip>& i) { return i.param.name; });

TEST(JpegEncoder, HigherQualityIsCloserAndLarger) {
  Image src = pattern(64, 64, PixelFormat::rgb8, true);
  size_t last_size = 0;
  double last_err = 1e9;
  for (int q : {10, 50, 95}) {
    MemoryWriter out;
    ASSERT_TRUE(encode_jpeg(src, q, out));
    auto dec = decode_jpeg(out.bytes, {});
    ASSERT_TRUE(dec);
    double err = compare(dec->image, src).mean;
    EXPECT_GT(out.bytes.size(), last_size) << q;
    EXPECT_LT(err, last_err) << q;
    last_size = out.bytes.size();
    last_err = err;
  }
}

TEST(JpegEncoder, WritesFullResolutionChroma) {
  MemoryWriter out;
  ASSERT_TRUE(encode_jpeg(pattern(16, 16, PixelFormat::rgb8), 90, out));
  // SOF0: FF C0, length, precision, height, width, 3 components of (id, HxV sampling, table).
  auto& b = out.bytes;
  auto sof = find_sof(b);
  ASSERT_NE(sof, b.end());
  size_t at = size_t(sof - b.begin());
  ASSERT_LT(at + 19, b.size());
  EXPECT_EQ(b[at + 9], 3);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(b[at + 11 + 3 * c], 0x11) << "component " << c;
}

// Accepts `limit` bytes, then refuses every write.
class FailingWriter : public Writer {
 public:
  explicit FailingWriter(size_t limit) : limit_(limit) {}
  bool write(const void*, size_t size) override {
    if (failed_ || size > limit_) {
      failed_ = true;
      return false;
    }
    limit_ -= size;
    return true;
  }

 private:
  size_t limit_;
  bool failed_ = false;
};

TEST(Encoders, AFailedWriteIsReported) {
  struct Case {
    const char* name;
    Encoder encode;
    PixelFormat format;
  };
  std::vector<Case> cases = {
      {"jpeg", [](const Image& i, Writer& w) { return encode_jpeg(i, 90, w); }, PixelFormat::rgb8},
      {"png", encode_png, PixelFormat::rgba8},
      {"gif", encode_gif, PixelFormat::rgba8},
      {"webp", [](const Image& i, Writer& w) { return encode_webp(i, 80, w); }, PixelFormat::rgba8},
      {"tiff", encode_tiff, PixelFormat::rgb16},
      {"exr", encode_exr, PixelFormat::rgba32f},
  };
  for (auto& c : cases) {
    for (size_t limit : {size_t(0), size_t(100)}) {
      FailingWriter w(limit);
      auto r = c.encode(pattern(300, 200, c.format), w);
      ASSERT_FALSE(r) << c.name << " limit " << limit;
      EXPECT_EQ(r.error(), "write failed") << c.name;
    }
  }
}

// --- refusal of images beyond the pixel limit, before allocating ---

using test::crc32_of;

void put_be16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}
void put_be32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  put_be16(b, at, v >> 16);
  put_be16(b, at + 2, v & 0xFFFF);
}

TEST(Limits, HugeDeclaredSizesAreRefusedAsTooLarge) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    ImageKind kind;
  };
  std::vector<Case> cases;
  {
    MemoryWriter out;
    ASSERT_TRUE(encode_png(pattern(1, 1, PixelFormat::rgba8), out));
    auto b = out.bytes;  // IHDR data at 16..28, its CRC at 29
    put_be32(b, 16, 20000);
    put_be32(b, 20, 20000);
    put_be32(b, 29, crc32_of(b.data() + 12, 17));
    cases.push_back({"png", b, ImageKind::png});
  }
  {
    MemoryWriter out;
    ASSERT_TRUE(encode_jpeg(pattern(8, 8, PixelFormat::rgb8), 90, out));
    auto b = out.bytes;
    auto sof = find_sof(b);
    ASSERT_NE(sof, b.end());
    size_t at = size_t(sof - b.begin());
    put_be16(b, at + 5, 30000);
    put_be16(b, at + 7, 30000);
    cases.push_back({"jpeg", b, ImageKind::jpeg});
  }
  {
    MemoryWriter out;
    ASSERT_TRUE(encode_gif(pattern(1, 1, PixelFormat::rgba8), out));
    auto b = out.bytes;  // logical screen width and height, little-endian, at 6
    b[6] = b[7] = b[8] = b[9] = 0xFF;
    cases.push_back({"gif", b, ImageKind::gif});
  }
  {
    MemoryWriter out;
    ASSERT_TRUE(encode_webp(pattern(1, 1, PixelFormat::rgb8), 100, out));
    auto b = out.bytes;  // VP8L: signature at 20, then 14 bits of width-1 and of height-1
    ASSERT_EQ(std::string(b.begin() + 12, b.begin() + 16), "VP8L");
    b[21] = 0xFF;
    b[22] = 0xFF;
    b[23] = 0xFF;
    b[24] = uint8_t((b[24] & 0xF0) | 0x0F);
    cases.push_back({"webp", b, ImageKind::webp});
  }
  {
    MemoryWriter out;
    ASSERT_TRUE(encode_tiff(pattern(1, 1, PixelFormat::gray8), out));
    auto b = out.bytes;  // little-endian: IFD offset at 4; entries of 12 bytes after a count
    ASSERT_EQ(b[0], 'I');
    size_t ifd = b[4] | b[5] << 8 | b[6] << 16 | size_t(b[7]) << 24;
    size_t n = b[ifd] | b[ifd + 1] << 8;
    for (size_t i = 0; i < n; ++i) {
      size_t e = ifd + 2 + i * 12;
      unsigned tag = b[e] | b[e + 1] << 8;
      if (tag == 256 || tag == 257) b[e + 8] = b[e + 9] = 0xFF;  // 65535 (SHORT or LONG)
    }
    cases.push_back({"tiff", b, ImageKind::tiff});
  }
  for (auto& c : cases) {
    for (uint32_t hint : {0u, 112u}) {
      auto dec = decode_image(c.kind, c.bytes, hint ? DecodeOptions::at_least(hint) : DecodeOptions{});
      ASSERT_FALSE(dec) << c.name;
      EXPECT_EQ(dec.error(), TOO_LARGE_TEXT) << c.name;
    }
  }
}

// --- layouts kept from the source ---

TEST(Layouts, DecodersKeepTheSourceDepthAndChannels) {
  struct Case {
    const char* path;
    PixelFormat format;
  };
  const Case cases[] = {
      {"jpeg/mozilla-jpg-gray.jpg", PixelFormat::gray8},
      {"jpeg/mozilla-jpg-cmyk-1.jpg", PixelFormat::rgb8},
      {"jpeg/jpeg-decoder-ycck.jpg", PixelFormat::rgb8},
      {"png/pngsuite-basn0g01.png", PixelFormat::gray8},
      {"png/pngsuite-basn0g16.png", PixelFormat::gray16},
      {"png/pngsuite-basn4a08.png", PixelFormat::gray_alpha8},
      {"png/pngsuite-basn4a16.png", PixelFormat::gray_alpha16},
      {"png/pngsuite-basn3p08.png", PixelFormat::rgb8},
      {"png/pngsuite-tbbn3p08.png", PixelFormat::rgba8},   // palette with tRNS
      {"png/pngsuite-tbrn2c08.png", PixelFormat::rgba8},   // RGB with a tRNS colour
      {"png/pngsuite-basn2c16.png", PixelFormat::rgb16},
      {"png/pngsuite-basn6a16.png", PixelFormat::rgba16},
      {"apng/image-rs-rgba16.png", PixelFormat::rgba16},
      {"gif/libvips-trans-x.gif", PixelFormat::rgba8},
      {"gif/image-gif-interlaced.gif", PixelFormat::rgb8},
      {"webp/image-rs-lossy-simple-rgb.webp", PixelFormat::rgb8},
      {"webp/image-rs-lossy_alpha.webp", PixelFormat::rgba8},
      {"tiff/image-rs-rgb-3c-16b.tiff", PixelFormat::rgb16},
      {"tiff/image-tiff-minisblack-2c-8b-alpha.tiff", PixelFormat::gray_alpha8},
      {"tiff/image-tiff-seq-1c-16b-lzw-68f373a0.tiff", PixelFormat::gray16},
      {"tiff/image-tiff-cmyk-4c-8b.tiff", PixelFormat::rgba8},  // CMYK with an alpha sample
      {"tiff/image-tiff-seq-4c-8b-cmyk-352ac1da.tiff", PixelFormat::rgb8},
      {"tiff/image-tiff-palette-1c-4b.tiff", PixelFormat::rgb8},
      {"tiff/image-rs-fax4.tiff", PixelFormat::gray8},
      {"tiff/image-rs-rgb32f_color.tiff", PixelFormat::rgb32f},
      {"tiff/pillow-tiff_16bit_RGBa.tiff", PixelFormat::rgba16},
  };
  for (const Case& c : cases) {
    auto dec = decode_path(DATA / c.path);
    ASSERT_TRUE(dec) << c.path << ": " << dec.error();
    EXPECT_STREQ(pixel_format_name(dec->image.format), pixel_format_name(c.format)) << c.path;
  }
}

// --- WebP encoder settings ---


TEST(WebpEncoder, QualityHundredIsLosslessAndBelowIsLossyWithCompressedAlpha) {
  Image src = pattern(40, 30, PixelFormat::rgba8, true);
  MemoryWriter lossless, lossy;
  ASSERT_TRUE(encode_webp(src, 100, lossless));
  ASSERT_TRUE(encode_webp(src, 99, lossy));
  EXPECT_TRUE(contains(lossless.bytes, "VP8L"));
  EXPECT_FALSE(contains(lossless.bytes, "ALPH"));
  EXPECT_FALSE(contains(lossy.bytes, "VP8L"));
  EXPECT_TRUE(contains(lossy.bytes, "VP8 "));
  // ALPH chunk: fourcc, size, then a header byte whose low two bits are the compression method
  // (1: lossless-compressed alpha).
  const std::string_view alph = "ALPH";
  auto at = std::search(lossy.bytes.begin(), lossy.bytes.end(), alph.begin(), alph.end());
  ASSERT_NE(at, lossy.bytes.end());
  EXPECT_EQ(*(at + 8) & 3, 1);
}

TEST(WebpEncoder, RefusalIsTheConversionFailed) {
  // libwebp takes at most 16383 pixels a side.
  Image wide = *make_image(16384, 1, PixelFormat::rgb8);
  MemoryWriter out;
  auto r = encode_webp(wide, 80, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The conversion failed.");
  EXPECT_TRUE(out.bytes.empty());
}

// --- orientation carried by PNG and WebP metadata chunks ---

void append_be32(std::vector<uint8_t>& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
void append_le32(std::vector<uint8_t>& b, uint32_t v) {
  for (int s = 0; s <= 24; s += 8) b.push_back(uint8_t(v >> s));
}

TEST(Orientation, PngEXifChunkAfterTheImageData) {
  MemoryWriter out;
  ASSERT_TRUE(encode_png(pattern(3, 2, PixelFormat::rgb8), out));
  auto b = out.bytes;
  auto exif = exif_block(false, 3, 6, false);
  std::vector<uint8_t> chunk;
  append_be32(chunk, uint32_t(exif.size()));
  chunk.insert(chunk.end(), {'e', 'X', 'I', 'f'});
  chunk.insert(chunk.end(), exif.begin(), exif.end());
  append_be32(chunk, crc32_of(chunk.data() + 4, chunk.size() - 4));
  b.insert(b.end() - 12, chunk.begin(), chunk.end());  // before IEND
  auto dec = decode_png(b, {});
  ASSERT_TRUE(dec) << dec.error();
  EXPECT_EQ(dec->orientation, 6);
  EXPECT_EQ(dec->image.width, 3u);
}

TEST(Orientation, WebpExifChunk) {
  MemoryWriter out;
  ASSERT_TRUE(encode_webp(pattern(3, 2, PixelFormat::rgb8), 100, out));
  std::vector<uint8_t> image(out.bytes.begin() + 12, out.bytes.end());  // the VP8L chunk
  auto exif = exif_block(true, 3, 8, false);
  std::vector<uint8_t> body = {'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'};
  append_le32(body, 10);
  body.insert(body.end(), {0x08, 0, 0, 0});  // flags: EXIF present
  body.insert(body.end(), {2, 0, 0, 1, 0, 0});  // canvas 3 x 2, each stored minus one
  body.insert(body.end(), image.begin(), image.end());
  body.insert(body.end(), {'E', 'X', 'I', 'F'});
  append_le32(body, uint32_t(exif.size()));
  body.insert(body.end(), exif.begin(), exif.end());
  if (exif.size() % 2) body.push_back(0);
  std::vector<uint8_t> file = {'R', 'I', 'F', 'F'};
  append_le32(file, uint32_t(body.size()));
  file.insert(file.end(), body.begin(), body.end());
  auto dec = decode_webp(file, {});
  ASSERT_TRUE(dec) << dec.error();
  EXPECT_EQ(dec->orientation, 8);
  EXPECT_EQ(dec->image.width, 3u);
  EXPECT_EQ(dec->image.height, 2u);
}

TEST(TiffDecoder, AssociatedAlphaIsReturnedStraight) {
  Image src = *make_image(3, 1, PixelFormat::rgba8);
  const uint8_t px[] = {100, 50, 20, 128, 7, 7, 7, 0, 30, 60, 90, 255};
  std::memcpy(src.data.data(), px, sizeof px);
  MemoryWriter out;
  ASSERT_TRUE(encode_tiff(src, out));
  // Mark the stored alpha as associated (ExtraSamples, tag 338: 2 -> 1).
  auto b = out.bytes;
  size_t ifd = b[4] | b[5] << 8 | b[6] << 16 | size_t(b[7]) << 24;
  size_t n = b[ifd] | b[ifd + 1] << 8;
  bool patched = false;
  for (size_t i = 0; i < n; ++i) {
    size_t e = ifd + 2 + i * 12;
    if ((b[e] | b[e + 1] << 8) == 338) {
      ASSERT_EQ(b[e + 8], 2);
      b[e + 8] = 1;
      patched = true;
    }
  }
  ASSERT_TRUE(patched);
  auto dec = decode_tiff(b, {});
  ASSERT_TRUE(dec) << dec.error();
  ASSERT_EQ(dec->image.format, PixelFormat::rgba8);
  const uint8_t want[] = {199, 100, 40, 128, 7, 7, 7, 0, 30, 60, 90, 255};
  EXPECT_EQ(std::vector<uint8_t>(dec->image.data.begin(), dec->image.data.end()),
            std::vector<uint8_t>(std::begin(want), std::end(want)));
}

}  // namespace
}  // namespace pxl
