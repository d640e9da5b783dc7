// Conformance and round-trip tests of the own codecs (BMP, ICO, TGA, PNM, QOI, HDR, DDS,
// farbfeld) against the shared test images, their reference decodes and ImageMagick.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "codecs/codec.hpp"
#include "platform/text.hpp"
#include "reference_tools.hpp"
#include "test_support.hpp"

namespace pxl {
namespace {

namespace fs = std::filesystem;

// Manifest paths are relative to this folder, so each test joins them onto it before opening a
// file.
const fs::path TESTDATA = test::data_dir();

// A file that cannot be opened gives an empty vector, not an error. A wrong path therefore shows
// up later, as a failed decode or size check in the caller.
std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  const std::string s = std::move(out).str();
  return {s.begin(), s.end()};
}

// ImageMagick's 8-bit RGBA reading of a file (it keeps a TGA's origin as a tag unless asked
// to apply it); empty when it could not read it.
std::vector<uint8_t> magick_rgba8(const fs::path& p) {
  // The [0] suffix picks the first picture of a file that may hold several, such as an ICO. The
  // raw output then has four bytes per pixel and no header, which lets callers compare its length
  // with width * height * 4.
  auto out = test::tool_output("convert", {{p, "", "[0]"}, "-auto-orient", "-depth", "8", "rgba:-"});
  if (!out) return {};
  return {out->begin(), out->end()};
}

// A reference TIFF (32-bit float or integer samples) read with libtiff, as doubles.
struct TiffRef {
  uint32_t width = 0, height = 0;
  uint16_t channels = 0;
  // Samples are interleaved row by row: channel c of pixel i sits at index i * channels + c.
  std::vector<double> samples;
};
std::optional<TiffRef> read_tiff_ref(const fs::path& p) {
  // This handler is global to the process, so libtiff warnings stay off after this call returns.
  // Errors are still reported.
  TIFFSetWarningHandler(nullptr);
  TIFF* t = TIFFOpen(platform::path_bytes(p).c_str(), "r");
  if (!t) return std::nullopt;
  TiffRef r;
  uint16_t bits = 0, fmt = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &r.width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &r.height);
  // The Defaulted getters fill in the TIFF default when a tag is absent, so a file without a
  // sample format tag counts as unsigned integers.
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &r.channels);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &fmt);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  // The loop below takes four bytes per sample and expects the channels of a pixel side by side.
  // Any other layout would be misread, so it is turned down here.
  if (bits != 32 || planar != PLANARCONFIG_CONTIG) {
    TIFFClose(t);
    return std::nullopt;
  }
  std::vector<uint8_t> line(TIFFScanlineSize(t));
  for (uint32_t y = 0; y < r.height; ++y) {
    // Each way out after a successful open has to close the handle, because nothing owns it
    // automatically.
    if (TIFFReadScanline(t, line.data(), y) < 0) {
      TIFFClose(t);
      return std::nullopt;
    }
    for (uint32_t i = 0; i < r.width * r.channels; ++i) {
      uint32_t raw;
      // libtiff has already put the samples into the machine's byte order, so the four bytes can
      // be copied as they are.
      std::memcpy(&raw, &line[4 * i], 4);
      double v;
      // The same 32 bits mean different numbers by sample format: 0xFFFFFFFF is -1 as INT and
      // 4294967295 as UINT. A double holds all 32-bit integers and floats exactly, so the
      // comparison loses nothing here.
      if (fmt == SAMPLEFORMAT_IEEEFP) { float f; std::memcpy(&f, &raw, 4); v = f; }
      else if (fmt == SAMPLEFORMAT_INT) v = int32_t(raw);
      else v = raw;
      r.samples.push_back(v);
    }
  }
  TIFFClose(t);
  return r;
}

struct ManifestRow {
  std::string path, category, expected, references;
};

// GoogleTest finds this overload through the type's namespace and prints the path instead of a
// dump of the struct's bytes. It must stay in the same namespace as the type.
void PrintTo(const ManifestRow& r, std::ostream* os) { *os << r.path; }

// Reads the tab-separated manifest and keeps four of its columns. A manifest that cannot be opened
// gives no rows, not an error.
std::vector<ManifestRow> manifest_rows() {
  std::vector<ManifestRow> rows;
  std::ifstream in(TESTDATA / "MANIFEST.tsv");
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    std::stringstream ss(line);
    std::string c;
    while (std::getline(ss, c, '\t')) cols.push_back(c);
    // getline yields no field after a final tab, so a row with an empty last column comes out one
    // short. Padding to seven keeps cols[6] valid; a blank line becomes a row with an empty path,
    // which is_own_file rejects.
    cols.resize(7);
    rows.push_back({cols[0], cols[3], cols[5], cols[6]});
  }
  return rows;
}

// A file counts when its extension is in the list and it lies in a codec's folder or in damaged/.
// The extension is tested first because damaged/ is accepted by folder name alone. The match is
// case-sensitive.
bool is_own_file(const std::string& path) {
  static const char* dirs[] = {"bmp/", "ico/", "tga/", "pnm/", "qoi/", "hdr/", "dds/", "farbfeld/"};
  static const char* exts[] = {".bmp", ".dib", ".ico", ".cur", ".tga", ".pbm", ".pgm", ".ppm",
                               ".pnm", ".pam", ".qoi", ".hdr", ".dds", ".ff"};
  // Reference decodes can share an extension with the inputs, as in x.ref.ppm, and must not become
  // test cases themselves.
  if (path.find(".ref.") != std::string::npos) return false;
  std::string ext = fs::path(path).extension().string();
  bool ext_ok = false;
  for (const char* e : exts) ext_ok |= ext == e;
  if (!ext_ok) return false;
  if (path.starts_with("damaged/")) return true;
  for (const char* d : dirs) {
    if (path.starts_with(d)) return true;
  }
  return false;
}

std::vector<ManifestRow> own_rows() {
  std::vector<ManifestRow> out;
  for (auto& r : manifest_rows()) {
    if (is_own_file(r.path)) out.push_back(r);
  }
  return out;
}

// Decodes the way the converter does: signature first, then the extension.
DecodeResult decode_path(const fs::path& p) {
  auto data = read_file(p);
  // The content wins over the name. The extension matters only when the signature is not
  // recognised.
  auto kind = sniff_signature(data);
  if (!kind) {
    std::string ext = p.extension().string();
    // extension() keeps its leading dot, while the lookup is given the bare name, such as tga.
    if (!ext.empty()) ext.erase(0, 1);
    kind = kind_from_extension(ext);
  }
  if (!kind) return std::unexpected(std::string("unknown format"));
  return decode_image(*kind, data, {});
}

bool must_fail(const ManifestRow& r) {
  return r.category == "damaged" || r.category == "BMP known-bad";
}

std::string test_name(const std::string& path) {
  std::string n;
  for (char c : path) n += std::isalnum(uint8_t(c)) ? c : '_';
  return n;
}

class OwnConformance : public ::testing::TestWithParam<ManifestRow> {};

// Runs in stages: refusal for the bad categories, then size, then pixels against the first listed
// reference. TIFF references are compared through libtiff, the others through ImageMagick.
TEST_P(OwnConformance, DecodesToManifestSizeAndReference) {
  const ManifestRow& row = GetParam();
  auto d = decode_path(TESTDATA / row.path);
  if (must_fail(row)) {
    // bmpsuite's bad files may also decode defensively; everything else must be refused.
    if (!d || row.category != "BMP known-bad") {
      EXPECT_FALSE(d.has_value()) << "a damaged file decoded";
    }
    if (!d) {
      EXPECT_FALSE(d.error().empty());
    }
    return;
  }
  if (!d && d.error().find("not built yet") != std::string::npos) {
    GTEST_SKIP() << "needs a decoder still to come: " << d.error();
  }
  ASSERT_TRUE(d.has_value()) << d.error();
  const Image& img = d->image;
  unsigned ew = 0, eh = 0;
  // Only the leading WxH of the column is read, so 127x64 gives 127 and 64, and any text after it
  // is ignored.
  ASSERT_EQ(std::sscanf(row.expected.c_str(), "%ux%u", &ew, &eh), 2) << row.expected;
  EXPECT_EQ(img.width, ew);
  EXPECT_EQ(img.height, eh);
  // The pixel buffer must have no padding between rows. The loops below index it directly, so a
  // wrong size has to stop the test here.
  ASSERT_EQ(img.data.size(), size_t(img.width) * img.height * bytes_per_pixel(img.format));

  // The column may list several files separated by spaces and only the first is used. Without a
  // space, find returns npos and substr takes the whole text. An empty column leaves the size
  // checks as the whole test.
  std::string ref = row.references.substr(0, row.references.find(' '));
  if (ref.empty()) return;
  const fs::path ref_path = TESTDATA / ref;

  if (ref.ends_with(".tiff")) {
    auto t = read_tiff_ref(ref_path);
    ASSERT_TRUE(t.has_value()) << "libtiff could not read " << ref;
    ASSERT_EQ(t->width, img.width);
    ASSERT_EQ(t->height, img.height);
    if (is_float(img.format)) {
      // RGBE keeps 8 bits of mantissa per pixel; the reference is its float expansion.
      Image f = convert_image(img, PixelFormat::rgb32f);
      ASSERT_GE(t->channels, 3);
      size_t bad = 0;
      for (size_t i = 0; i < size_t(img.width) * img.height; ++i) {
        for (int c = 0; c < 3; ++c) {
          float ours;
          std::memcpy(&ours, &f.data[(3 * i + c) * 4], 4);
          // The reference is stepped by its own channel count, so a fourth channel is passed over.
          double want = t->samples[i * t->channels + c];
          // The allowance is a small absolute part plus a relative one: for a wanted value of 100
          // it is 0.000001 + 0.001 = 0.001001. The absolute part keeps values near zero from
          // needing an exact match.
          if (std::fabs(ours - want) > 1e-6 + std::fabs(want) * 1e-5) ++bad;
        }
      }
      EXPECT_EQ(bad, 0u) << "float samples differ from " << ref;
    } else {
      // Integer references hold the stored sample values (16-bit here).
      Image g = convert_image(img, PixelFormat::gray16);
      ASSERT_EQ(t->channels, 1);
      size_t bad = 0;
      for (size_t i = 0; i < size_t(img.width) * img.height; ++i) {
        uint16_t ours;
        std::memcpy(&ours, &g.data[2 * i], 2);
        // The 16-bit value is widened to double, which is exact, so this is a strict equality test
        // with no tolerance.
        bad += ours != t->samples[i];
      }
      EXPECT_EQ(bad, 0u) << "samples differ from " << ref;
    }
    return;
  }

  // TIFF references have already returned, so they are compared without ImageMagick.
  PXL_NEEDS_TOOLS("convert");
  auto want = magick_rgba8(ref_path);
  // magick_rgba8 returns an empty vector on failure, so this one check covers both an unreadable
  // reference and one of another size. It also keeps the index into want within bounds below.
  ASSERT_EQ(want.size(), size_t(img.width) * img.height * 4) << "ImageMagick could not read " << ref;
  Image got = convert_image(img, PixelFormat::rgba8);
  // BCn blocks are decoded with different rounding by different decoders.
  const int tolerance = row.path.starts_with("dds/") ? 4 : 0;
  // An alpha field that is zero everywhere is read as opaque (as browsers do); some reference
  // decoders keep it, giving an invisible picture. Then only the colours are compared.
  bool ref_invisible = true;
  // Alpha is the fourth byte of each pixel, so the scan visits indexes 3, 7, 11 and so on. One
  // non-zero value clears the flag.
  for (size_t i = 3; i < want.size(); i += 4) ref_invisible &= want[i] == 0;
  // The reference of this file ignores the 1-bit alpha its header declares; ImageMagick and we
  // keep it. Colours must still match, and the alpha must be the attribute bit (0 or 255).
  const bool colours_only = row.path == "tga/image-rs-b5-attrib.tga";
  if (colours_only) {
    ASSERT_EQ(img.format, PixelFormat::rgba8);
    for (size_t i = 3; i < got.data.size(); i += 4) EXPECT_TRUE(got.data[i] == 0 || got.data[i] == 255);
  }
  if (ref_invisible) {
    EXPECT_FALSE(img.has_alpha()) << "an all-zero alpha field was kept";
  }
  size_t bad = 0, first = SIZE_MAX;
  for (size_t i = 0; i < want.size(); ++i) {
    // Fully transparent pixels may carry any colour.
    size_t px = i / 4 * 4;
    // px is the first byte of the pixel that holds sample i: i = 10 gives px = 8, with its alpha
    // at 11. The pixel is skipped only when both sides are fully transparent, so a disagreement
    // about transparency still counts.
    if (want[px + 3] == 0 && got.data[px + 3] == 0) continue;
    if ((ref_invisible || colours_only) && i % 4 == 3) continue;
    if (std::abs(int(want[i]) - int(got.data[i])) > tolerance) {
      ++bad;
      // Only the earliest mismatch is kept for the message. SIZE_MAX marks that none was found.
      if (first == SIZE_MAX) first = i;
    }
  }
  EXPECT_EQ(bad, 0u) << "first difference at sample " << first << " (pixel " << first / 4
                     << "): ours " << int(got.data[first == SIZE_MAX ? 0 : first]) << " reference "
                     << int(want[first == SIZE_MAX ? 0 : first]);
}

// The third argument turns each path into a readable test name, so a single file can be picked
// with a test filter.
INSTANTIATE_TEST_SUITE_P(Testdata, OwnConformance, ::testing::ValuesIn(own_rows()),
                         [](const auto& info) { return test_name(info.param.path); });

// Cut-off copies of every good file must be refused or decoded, never crash or hang.
TEST(OwnCodecs, TruncatedFilesFailCleanly) {
  for (const auto& row : own_rows()) {
    auto data = read_file(TESTDATA / row.path);
    // The kind is taken from the whole file, so that even a cut of a few bytes, too short for a
    // signature, reaches the same decoder.
    auto kind = sniff_signature(data);
    std::string ext = fs::path(row.path).extension().string().substr(1);
    if (!kind) kind = kind_from_extension(ext);
    ASSERT_TRUE(kind.has_value()) << row.path;
    // About a hundred cut points keep large files quick: 1000 bytes give a step of 10 and cuts at
    // 0, 10, up to 990. The lower bound of 1 matters for files under 97 bytes, where a step of 0
    // would never end the loop.
    const size_t step = std::max<size_t>(1, data.size() / 97);
    for (size_t n = 0; n < data.size(); n += step) {
      std::span<const uint8_t> part(data.data(), n);
      auto d = decode_image(*kind, part, {});
      // Decoding a cut copy is allowed, but the picture must then have a buffer of full size for
      // the dimensions it reports.
      if (d) {
        EXPECT_EQ(d->image.data.size(),
                  size_t(d->image.width) * d->image.height * bytes_per_pixel(d->image.format))
            << row.path << " cut at " << n;
      } else {
        EXPECT_FALSE(d.error().empty());
      }
    }
  }
}

// --- hostile headers ------------------------------------------------------------------------

std::vector<uint8_t> bmp_header(int32_t w, int32_t h, uint16_t bpp, uint32_t compression,
                                uint32_t colors_used = 0) {
  // 54 bytes are the 14-byte file header plus the 40-byte info header. No pixel data follows, so a
  // case built from this alone can never be a complete picture.
  std::vector<uint8_t> b(54, 0);
  // BMP fields are little-endian, so 54 is stored as 36 00 00 00 in hex.
  auto put32 = [&](size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i)); };
  b[0] = 'B'; b[1] = 'M';
  put32(2, 54);
  put32(10, 54);
  put32(14, 40);
  // The cast keeps the two's complement bits, so negative sizes and INT32_MIN reach the decoder
  // unchanged.
  put32(18, uint32_t(w));
  put32(22, uint32_t(h));
  b[26] = 1;
  b[28] = uint8_t(bpp);
  put32(30, compression);
  put32(46, colors_used);
  return b;
}

struct HostileCase {
  const char* name;
  std::vector<uint8_t> data;
  ImageKind kind;
  // Where the text is given, the test pins which check refused the input, not just that something
  // did.
  const char* error;  // the exact text, or nullptr for "any"
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<HostileCase> hostile_cases() {
  std::vector<HostileCase> v;
  // 100000 x 100000 pixels of three bytes would need 30 GB, so the refusal has to come from the
  // header, before any allocation.
  v.push_back({"bmp_huge", bmp_header(100000, 100000, 24, 0), ImageKind::bmp, TOO_LARGE_TEXT});
  v.push_back({"bmp_zero_width", bmp_header(0, 10, 24, 0), ImageKind::bmp, nullptr});
  // INT32_MIN has no positive counterpart in 32 bits. A negative BMP height means rows stored top
  // to bottom, and plain negation would overflow here.
  v.push_back({"bmp_min_height", bmp_header(10, INT32_MIN, 24, 0), ImageKind::bmp, nullptr});
  v.push_back({"bmp_no_pixels", bmp_header(10, 10, 24, 0), ImageKind::bmp, "The BMP file is cut short."});
  // An 8-bit picture can address 256 colours at most, while this header claims 100000.
  v.push_back({"bmp_palette_too_big", bmp_header(4, 4, 8, 0, 100000), ImageKind::bmp,
               "The BMP palette size is invalid."});
  // Compression 1 is RLE8, which is defined for 8-bit pixels only.
  v.push_back({"bmp_rle8_as_24bit", bmp_header(4, 4, 24, 1), ImageKind::bmp, nullptr});
  v.push_back({"pnm_huge", bytes_of("P6\n60000 60000\n255\n"), ImageKind::pnm, TOO_LARGE_TEXT});
  // The header promises 16 million samples and the text holds three.
  v.push_back({"pnm_big_plain_short", bytes_of("P2\n4000 4000\n255\n1 2 3"), ImageKind::pnm,
               "The PNM file is cut short."});
  v.push_back({"pnm_maxval_zero", bytes_of("P5\n1 1\n0\n\x01"), ImageKind::pnm, nullptr});
  v.push_back({"pnm_maxval_too_big", bytes_of("P5\n1 1\n70000\n\x01\x01"), ImageKind::pnm, nullptr});
  v.push_back({"pam_five_channels", bytes_of("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\nENDHDR\n12345"),
               ImageKind::pnm, nullptr});
  v.push_back({"pam_no_end", bytes_of("P7\nWIDTH 1\nHEIGHT 1\n"), ImageKind::pnm, nullptr});
  std::string qoi = "qoif";
  // The length is passed explicitly because the bytes include zeros, where a plain literal would
  // end. QOI sizes are big-endian: 00 00 80 00 is 32768, and four bytes per pixel make exactly 4
  // GiB.
  qoi += std::string("\x00\x00\x80\x00\x00\x00\x80\x00\x04\x00", 10);  // 32768 x 32768
  v.push_back({"qoi_huge", bytes_of(qoi + std::string(100, '\0')), ImageKind::qoi, TOO_LARGE_TEXT});
  std::string qoi_small = "qoif" + std::string("\x00\x00\x01\x00\x00\x00\x01\x00\x04\x00", 10);
  // The size of 256 x 256 is fine, but 0xFE starts a chunk of a tag and three colour bytes. Ten
  // such bytes give two whole chunks and then end inside the third.
  v.push_back({"qoi_stream_short", bytes_of(qoi_small + std::string(10, '\xFE')), ImageKind::qoi,
               "The QOI file is cut short."});
  std::string tga(18, '\0');
  // Type 10 is run-length coded true colour. The sizes are little-endian, E8 03 being 1000, so a
  // million 32-bit pixels are declared and no packet follows the header.
  tga[2] = 10; tga[12] = '\xE8'; tga[13] = '\x03'; tga[14] = '\xE8'; tga[15] = '\x03'; tga[16] = 32;
  v.push_back({"tga_rle_no_data", bytes_of(tga), ImageKind::tga, "The TGA file is cut short."});
  std::string tga_type(18, '\0');
  tga_type[2] = 5; tga_type[12] = 1; tga_type[14] = 1; tga_type[16] = 24;
  v.push_back({"tga_unknown_type", bytes_of(tga_type), ImageKind::tga, nullptr});
  return v;
}

class OwnHostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(OwnHostile, IsRefusedWithASentence) {
  const HostileCase& c = GetParam();
  auto d = decode_image(c.kind, c.data, {});
  ASSERT_FALSE(d.has_value());
  if (c.error) {
    EXPECT_EQ(d.error(), c.error);
  }
  // This holds for the cases without a fixed text as well: the message has to read as a finished
  // sentence.
  EXPECT_TRUE(d.error().ends_with(".")) << d.error();
}

INSTANTIATE_TEST_SUITE_P(Headers, OwnHostile, ::testing::ValuesIn(hostile_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- encoders -------------------------------------------------------------------------------

Image pattern(uint32_t w, uint32_t h, PixelFormat f) {
  Image img = *make_image(w, h, f);
  const unsigned ch = channels(f);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.row(y) + size_t(x) * bytes_per_pixel(f);
      // Runs (left third), gradients and noise, so RLE and QOI take every path.
      uint8_t v[4];
      // With w = 37 the run covers x = 0 to 11. With w = 1, w / 3 is 0 and the single pixel takes
      // the other branch, which gives opaque black.
      if (x < w / 3) {
        v[0] = 200; v[1] = 10; v[2] = 30; v[3] = 255;
      } else {
        // Unsigned arithmetic wraps in a defined way, so the noise is the same on each run and a
        // failure can be repeated.
        uint32_t n = (x * 7919u + y * 104729u) ^ (x * y);
        v[0] = uint8_t(x * 5 + y); v[1] = uint8_t(n >> 3); v[2] = uint8_t(y * 9);
        // Diagonals where (x + y) % 3 is 1 are fully transparent: x = 20, y = 2 gives 22 % 3 = 1
        // and alpha 0. The mix with non-zero alpha keeps the channel from being taken for an
        // unused, all-zero one.
        v[3] = uint8_t((x + y) % 3 == 1 ? 0 : 255 - (n >> 5));
      }
      if (is_float(f)) {
        for (unsigned c = 0; c < ch; ++c) {
          float fv = v[c] / 255.0f;
          std::memcpy(p + 4 * c, &fv, 4);
        }
      } else {
        // This writes one byte per channel, so apart from the float formats the pattern suits only
        // 8-bit ones.
        for (unsigned c = 0; c < ch; ++c) p[c] = v[c];
      }
    }
  }
  return img;
}

struct EncoderCase {
  const char* name;
  EncodeResult (*encode)(const Image&, Writer&);
  DecodeResult (*decode)(std::span<const uint8_t>, const DecodeOptions&);
  PixelFormat format;
  uint32_t w, h;
  const char* magick_ext;  // nullptr: ImageMagick cannot read it back
};

// Odd widths exercise row padding: 37 RGB pixels are 111 bytes, which BMP pads to 112. The
// 33-pixel icon does the same for its 1-bit mask rows, and 256 is the side that an ICO directory
// stores as 0.
const EncoderCase encoder_cases[] = {
    {"bmp_rgb", encode_bmp, decode_bmp, PixelFormat::rgb8, 37, 11, "bmp"},
    {"bmp_rgba", encode_bmp, decode_bmp, PixelFormat::rgba8, 37, 11, "bmp"},
    {"bmp_one_pixel", encode_bmp, decode_bmp, PixelFormat::rgb8, 1, 1, "bmp"},
    {"tga_rgb", encode_tga, decode_tga, PixelFormat::rgb8, 300, 7, "tga"},
    {"tga_rgba", encode_tga, decode_tga, PixelFormat::rgba8, 300, 7, "tga"},
    {"tga_one_pixel", encode_tga, decode_tga, PixelFormat::rgba8, 1, 1, "tga"},
    {"qoi_rgb", encode_qoi, decode_qoi, PixelFormat::rgb8, 150, 40, nullptr},
    {"qoi_rgba", encode_qoi, decode_qoi, PixelFormat::rgba8, 150, 40, nullptr},
    {"ppm_rgb", encode_ppm, decode_pnm, PixelFormat::rgb8, 33, 9, "ppm"},
    {"ico_bmp_entry", encode_ico, decode_ico, PixelFormat::rgba8, 48, 48, "ico"},
    {"ico_odd_side", encode_ico, decode_ico, PixelFormat::rgba8, 33, 33, "ico"},
    {"ico_png_entry", encode_ico, decode_ico, PixelFormat::rgba8, 256, 256, "ico"},
};

void PrintTo(const EncoderCase& c, std::ostream* os) { *os << c.name; }

class OwnEncoder : public ::testing::TestWithParam<EncoderCase> {};

TEST_P(OwnEncoder, RoundTripsExactlyThroughOursAndImageMagick) {
  const EncoderCase& c = GetParam();
  Image src = pattern(c.w, c.h, c.format);
  MemoryWriter mem;
  auto enc = c.encode(src, mem);
  if (!enc && enc.error().find("not built yet") != std::string::npos) {
    GTEST_SKIP() << "needs an encoder still to come: " << enc.error();
  }
  ASSERT_TRUE(enc.has_value()) << enc.error();

  // Our own decoder is tried first, so an encoder fault shows up even where ImageMagick is not
  // installed.
  auto back = c.decode(mem.bytes, {});
  ASSERT_TRUE(back.has_value()) << back.error();
  ASSERT_EQ(back->image.width, src.width);
  ASSERT_EQ(back->image.height, src.height);
  // A decoder may drop an alpha channel that is entirely zero; compare as RGBA otherwise.
  EXPECT_EQ(back->image.format, src.format);
  // Equality is exact, including the colours of fully transparent pixels, which an encoder may
  // therefore not discard.
  EXPECT_EQ(convert_image(back->image, PixelFormat::rgba8).data,
            convert_image(src, PixelFormat::rgba8).data);

  if (!c.magick_ext) return;
  PXL_NEEDS_TOOLS("convert");
  // The case name is part of the file name, so different cases do not overwrite each other's file.
  fs::path tmp = fs::temp_directory_path() / ("pxl_own_" + std::string(c.name) + "." + c.magick_ext);
  {
    // The inner scope closes the stream, and so flushes it, before ImageMagick opens the file.
    std::ofstream o(tmp, std::ios::binary);
    o.write(reinterpret_cast<const char*>(mem.bytes.data()), std::streamsize(mem.bytes.size()));
  }
  auto theirs = magick_rgba8(tmp);
  // The file is removed before the comparison, so a mismatch does not leave it behind.
  fs::remove(tmp);
  const auto ours = convert_image(src, PixelFormat::rgba8).data;
  EXPECT_EQ(theirs, std::vector<uint8_t>(ours.begin(), ours.end())) << "ImageMagick reads it differently";
}

INSTANTIATE_TEST_SUITE_P(Encoders, OwnEncoder, ::testing::ValuesIn(encoder_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A writer that accepts `budget` bytes and then fails, like a full disk.
class FailingWriter : public Writer {
 public:
  explicit FailingWriter(size_t budget) : budget_(budget) {}
  bool write(const void*, size_t size) override {
    // A write is all or nothing: one that does not fit uses up none of the budget. The assignment
    // inside the return sets the flag and yields false. Failure is sticky, so a later, smaller
    // write cannot succeed and hide the earlier one.
    if (failed_ || size > budget_) return !(failed_ = true);
    budget_ -= size;
    return true;
  }

 private:
  size_t budget_;
  bool failed_ = false;
};

TEST_P(OwnEncoder, ReportsWriteFailures) {
  const EncoderCase& c = GetParam();
  Image src = pattern(c.w, c.h, c.format);
  // The budgets move the failure from the very first write to later points in the output.
  for (size_t budget : {size_t(0), size_t(20), size_t(200)}) {
    FailingWriter w(budget);
    MemoryWriter full;
    if (!c.encode(src, full)) GTEST_SKIP() << "the encoder is not available";
    // Output that fits the budget would never make the writer fail, so there is nothing to test.
    // Very small pictures can end up here.
    if (full.bytes.size() <= budget) continue;
    auto r = c.encode(src, w);
    ASSERT_FALSE(r.has_value()) << "budget " << budget;
    EXPECT_EQ(r.error(), "write failed");
  }
}

TEST(OwnCodecs, SniffingAcceptsOnlyPlainBitmapsAndRealNetpbmHeaders) {
  auto sniff = [](std::string s) { return sniff_signature({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); };
  // The four bytes at offset 14 are the info header size, 0x28 or 40. The explicit length keeps
  // the zero bytes of the literal.
  std::string bm = "BM" + std::string(12, '\0') + std::string("\x28\0\0\0", 4);
  EXPECT_EQ(sniff(bm), ImageKind::bmp);
  std::string ba = "BA" + std::string(12, '\0') + std::string("\x28\0\0\0", 4);
  EXPECT_EQ(sniff(ba), std::nullopt);
  EXPECT_EQ(sniff("P6\n1 1\n255\n"), ImageKind::pnm);
  // The magic number alone is not enough: what follows P6 has to fit a Netpbm header too, or
  // ordinary text starting with those letters would match.
  EXPECT_EQ(sniff("P6x"), std::nullopt);
  EXPECT_EQ(sniff("Pictrel"), std::nullopt);
}

TEST(OwnCodecs, BareDibDecodesLikeTheBitmapItCameFrom) {
  auto bmp = read_file(TESTDATA / "bmp/image-rs-Info_R8_G8_B8.bmp");
  ASSERT_GT(bmp.size(), 14u);
  auto from_file = decode_bmp(bmp, {});
  // Dropping the 14-byte file header leaves data that starts at the info header. The decoder then
  // has no stored pixel offset and must work out where the pixels begin.
  auto from_dib = decode_bmp(std::span<const uint8_t>(bmp).subspan(14), {});
  ASSERT_TRUE(from_file.has_value()) << from_file.error();
  ASSERT_TRUE(from_dib.has_value()) << from_dib.error();
  EXPECT_EQ(from_file->image.data, from_dib->image.data);
}

TEST(OwnCodecs, SixteenBitNetpbmStaysSixteenBitAndScalesItsMaximum) {
  // maxval 1000: 500 becomes round(500 * 65535 / 1000) = 32768.
  std::string s = "P5\n2 1\n1000\n";
  // Netpbm stores samples above 255 in two bytes, high byte first: 01 F4 is 500 and 03 E8 is 1000.
  s += std::string("\x01\xF4\x03\xE8", 4);
  auto d = decode_pnm({reinterpret_cast<const uint8_t*>(s.data()), s.size()}, {});
  ASSERT_TRUE(d.has_value()) << d.error();
  ASSERT_EQ(d->image.format, PixelFormat::gray16);
  uint16_t v[2];
  // Decoded samples are in the machine's own byte order, so they can be copied straight into
  // uint16_t.
  std::memcpy(v, d->image.data.data(), 4);
  EXPECT_EQ(v[0], 32768);
  EXPECT_EQ(v[1], 65535);
}

}  // namespace
}  // namespace pxl
