// Format variants that other readers accept and the first versions of our decoders refused or
// misread: DDS (DXGI formats, BC4-BC7, palettes, odd flags), and the others below. Fixtures are
// built at test time; references come from another reader (Pillow, ImageMagick, libtiff) or are
// worked out by hand from the format's definition.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <tiffio.h>

#include <algorithm>
#include <functional>
#include <map>

#include "codecs/codec.hpp"
#include "convert/convert.hpp"
#include "convert/formats.hpp"
#include "convert/probe.hpp"
#include "platform/text.hpp"
#include "reference_tools.hpp"
#include "test_support.hpp"

namespace pxl {
namespace {

using Bytes = std::vector<uint8_t>;

// Drops whatever lies above the low 16 bits, so callers may pass a wider value. put_le32 relies on
// this and sends the low half first: 0x12345678 is written as 78 56 34 12.
void put_le16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void put_le32(Bytes& b, uint32_t v) {
  put_le16(b, v & 0xFFFF);
  put_le16(b, v >> 16);
}

// The view carries an explicit length, so zero bytes inside the fixture do not end it early.
void save(const fs::path& p, const Bytes& b) {
  test::write_file(p, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// An image read by another program as "W H\n" followed by RGBA 8-bit rows.
std::optional<Image> parse_rgba_dump(const std::optional<std::string>& out) {
  // A tool that gave no output arrives here as an empty optional and is passed on as one, so a
  // test makes a single check on the reference before it compares anything.
  if (!out) return std::nullopt;
  unsigned w = 0, h = 0;
  int used = 0;
  // The %n conversion does not count towards the return value, so success is 2. It may also be
  // left unset when the text ends early, which is why `used` starts at 0 and is checked as well.
  if (std::sscanf(out->c_str(), "%u %u\n%n", &w, &h, &used) != 2 || used == 0) return std::nullopt;
  // The pixel bytes must fill the stated size exactly: 64 x 36 needs 9216 bytes after the header.
  // A truncated or overlong dump is refused here, before the copy below reads from it. The size_t
  // cast keeps the product from wrapping in 32 bits.
  if (out->size() - size_t(used) != size_t(w) * h * 4) return std::nullopt;
  auto img = make_image(w, h, PixelFormat::rgba8);
  if (!img) return std::nullopt;
  std::memcpy(img->data.data(), out->data() + used, img->data.size());
  return std::move(*img);
}

// Pillow's reading, for the texture formats ImageMagick 6 does not know.
std::optional<Image> pillow_rgba8(const fs::path& file) {
  return parse_rgba_dump(test::tool_output("/usr/bin/python3", {test::test_script("rgba_dump.py"), file}));
}

// ImageMagick's reading of the first frame.
std::optional<Image> magick_rgba8(const fs::path& file) {
  // Raw `rgba:` output carries no dimensions, so a second run of `identify` supplies them. The two
  // results are then joined into the header-plus-pixels form that parse_rgba_dump takes. The [0]
  // suffix selects the same first frame in both runs; without it an animation would print several
  // sizes and several frames.
  auto size = test::tool_output("/usr/bin/identify", {"-format", "%w %h", {file, "", "[0]"}});
  auto px = test::tool_output("/usr/bin/convert", {{file, "", "[0]"}, "-depth", "8", "rgba:-"});
  if (!size || !px) return std::nullopt;
  return parse_rgba_dump(*size + "\n" + *px);
}

// The largest difference of any RGBA 8-bit sample.
int max_diff(const Image& a, const Image& b) {
  // Different dimensions return 1048576, far above the 255 that two 8-bit samples can differ by,
  // so a size mismatch fails every tolerance used in these tests.
  if (a.width != b.width || a.height != b.height) return 1 << 20;
  // Both sides are brought to 8-bit RGBA first, which lets a 16-bit or float result be compared
  // with an 8-bit reference. The price is that differences below one 8-bit step go unseen, so
  // tests that care about the full depth compare the samples themselves.
  Image x = convert_image(a, PixelFormat::rgba8), y = convert_image(b, PixelFormat::rgba8);
  int m = 0;
  for (size_t i = 0; i < x.data.size(); ++i) m = std::max(m, std::abs(int(x.data[i]) - int(y.data[i])));
  return m;
}

Bytes bytes_of(const Image& img) { return Bytes(img.data.begin(), img.data.end()); }

// --- DDS ------------------------------------------------------------------------------------

constexpr uint32_t DDPF_ALPHAPIXELS = 0x1, DDPF_ALPHA = 0x2, DDPF_FOURCC = 0x4, DDPF_PAL8 = 0x20,
                   DDPF_RGB = 0x40, DDPF_LUMINANCE = 0x20000, DDPF_BUMPDUDV = 0x80000;

// The pixel format part of a DDS header, with all fields zero by default so that a case names just
// what it needs. dds_file copies a non-empty `fourcc` byte for byte, so any length other than four
// would shift every field after it. `fourcc_number` is written when `fourcc` is empty. The masks
// are in the order red, green, blue, alpha.
struct PixelFormatHeader {
  uint32_t flags = 0;
  std::string fourcc = "";  // four characters, or empty
  uint32_t fourcc_number = 0;
  uint32_t bits = 0;
  uint32_t masks[4] = {0, 0, 0, 0};
};

// Builds a file with one surface and no mipmaps. The payload starts at byte 128 (4 for the magic,
// 124 for the header), or at byte 148 when `dxgi` is given and the 20-byte extension follows. The
// payload is not checked against the dimensions, which lets a test pass one that is too short.
Bytes dds_file(uint32_t w, uint32_t h, const PixelFormatHeader& pf, const Bytes& payload,
               std::optional<uint32_t> dxgi = std::nullopt) {
  Bytes b = {'D', 'D', 'S', ' '};
  put_le32(b, 124);
  put_le32(b, 0x1 | 0x2 | 0x4 | 0x1000);
  // The header stores the height before the width, the reverse of this function's parameters. A
  // swap would go unnoticed in the square fixtures but not in the 64 x 36 or 2 x 1 ones.
  put_le32(b, h);
  put_le32(b, w);
  for (int i = 0; i < 3; ++i) put_le32(b, 0);
  for (int i = 0; i < 11; ++i) put_le32(b, 0);
  put_le32(b, 32);
  // A DXGI number is found through the DX10 code, so the four-character flag is added even if the
  // caller left it out. In that case `pf.fourcc` and `pf.fourcc_number` are ignored.
  put_le32(b, dxgi ? pf.flags | DDPF_FOURCC : pf.flags);
  if (dxgi) {
    b.insert(b.end(), {'D', 'X', '1', '0'});
  } else if (!pf.fourcc.empty()) {
    b.insert(b.end(), pf.fourcc.begin(), pf.fourcc.end());
  } else {
    put_le32(b, pf.fourcc_number);
  }
  put_le32(b, pf.bits);
  for (uint32_t m : pf.masks) put_le32(b, m);
  put_le32(b, 0x1000);
  for (int i = 0; i < 4; ++i) put_le32(b, 0);
  if (dxgi) {
    put_le32(b, *dxgi);
    put_le32(b, 3);  // a 2D texture
    put_le32(b, 0);
    put_le32(b, 1);
    put_le32(b, 0);
  }
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Random blocks with the mode field set so that every mode (and the reserved ones) turns up
// about equally often.
Bytes random_blocks(size_t count, size_t block_size, std::mt19937& rng, const std::function<void(uint8_t*, size_t)>& mode) {
  // All bytes are drawn first and `mode` then overwrites the mode field in place, given the
  // block's start and its index. The random sequence therefore depends on the count and block size
  // alone, not on what `mode` does.
  Bytes b(count * block_size);
  for (auto& v : b) v = uint8_t(rng());
  for (size_t i = 0; i < count; ++i) mode(b.data() + i * block_size, i);
  return b;
}

// One block format for the parameterised test. `block_size` is 8 or 16 bytes per 4 x 4 pixels, and
// `mode` adjusts the leading bits of each random block. `fourcc` may be null when `dxgi` is set.
struct BlockCase {
  const char* name;
  uint32_t dxgi;          // 0: use the four-character code
  const char* fourcc;
  size_t block_size;
  int tolerance;          // Pillow rounds half-floats to 8 bits by truncation
  std::function<void(uint8_t*, size_t)> mode;
};

class DdsBlocks : public test::TempDirTest, public testing::WithParamInterface<BlockCase> {};

TEST_P(DdsBlocks, MatchPillowOnRandomBlocksOfEveryMode) {
  const BlockCase& c = GetParam();
  // The fixed seed makes a failing block come back on the next run. Each parameter seeds its own
  // generator, so the cases do not depend on the order in which they run.
  std::mt19937 rng(12345);
  const uint32_t w = 64, h = 36;  // 16 x 9 blocks
  // 144 blocks divide evenly among the mode lists in block_cases: 18 blocks for each of the 8 BC7
  // modes, 8 for each of the 18 unsigned BC6H codes and 24 for each of the 6 signed ones.
  Bytes payload = random_blocks(16 * 9, c.block_size, rng, c.mode);
  PixelFormatHeader pf{.flags = DDPF_FOURCC, .fourcc = c.fourcc ? c.fourcc : ""};
  // The two calls are not interchangeable. Passing 0 as the last argument would still give an
  // optional that holds a value, and the file would then carry a DX10 extension with format number
  // 0 in place of the four-character code.
  Bytes file = c.dxgi ? dds_file(w, h, pf, payload, c.dxgi) : dds_file(w, h, pf, payload);
  save(dir / "t.dds", file);
  PXL_NEEDS_TOOLS("/usr/bin/python3");
  auto want = pillow_rgba8(dir / "t.dds");
  ASSERT_TRUE(want) << "Pillow could not read the fixture (python3-pil)";
  auto dec = decode_dds(file, {});
  ASSERT_TRUE(dec) << dec.error();
  EXPECT_LE(max_diff(dec->image, *want), c.tolerance);
}

// Pairs each format with the routine that sets its mode field and with the largest difference
// allowed. BC7 is held to an exact match because its output is defined in whole 8-bit values; the
// other formats go through a rounding step in which two readers can differ by one.
std::vector<BlockCase> block_cases() {
  auto bc7_mode = [](uint8_t* b, size_t i) {
    unsigned mode = unsigned(i % 8);
    // A BC7 mode is the number of zero bits below the lowest set bit. For mode 3 the byte is
    // shifted left by 4 and bit 3 is set, so its low bits become 1000 and the rest stays random.
    // For mode 7 the shift pushes out every random bit and leaves 0x80.
    b[0] = uint8_t((b[0] << (mode + 1)) | (1u << mode));
  };
  auto bc6_mode = [](uint8_t* b, size_t i) {
    static const uint8_t codes[] = {0x00, 0x01, 0x02, 0x06, 0x0A, 0x0E, 0x12, 0x16, 0x1A,
                                    0x1E, 0x03, 0x07, 0x0B, 0x0F, 0x13, 0x17, 0x1B, 0x1F};
    uint8_t code = codes[i % std::size(codes)];
    // BC6H mode fields have two lengths: a block whose low two bits are 00 or 01 uses just those
    // two, and every other mode uses five. Writing five bits for codes 0 and 1 would wipe out
    // three bits that belong to the endpoints.
    unsigned bits = code < 2 ? 2 : 5;
    // The mask clears just the mode bits. With code 0x1E the lowest five bits are replaced and the
    // top three stay random; with code 0x01 the top six do.
    b[0] = uint8_t((b[0] & ~((1u << bits) - 1)) | code);
  };
  // Pillow 9 skips the sign extension after the delta transform of signed BC6H, so signed
  // blocks are compared in the modes that store their endpoints whole (and the reserved ones);
  // the transformed signed case is worked by hand below.
  auto bc6_signed_mode = [](uint8_t* b, size_t i) {
    // 0x03 and 0x1E are the modes with whole endpoints; the other four codes are reserved. With 24
    // blocks for each code, two thirds of this payload exercises the reserved path.
    static const uint8_t codes[] = {0x03, 0x1E, 0x13, 0x17, 0x1B, 0x1F};
    b[0] = uint8_t((b[0] & ~0x1Fu) | codes[i % std::size(codes)]);
  };
  // BC4 and BC5 have no mode field. The order of the two endpoints selects between the two ways of
  // filling in the levels, and random bytes produce both orders, so nothing has to be set.
  auto any = [](uint8_t*, size_t) {};
  // BC4/BC5 levels between the endpoints are rounded (the format defines them as fractions);
  // Pillow truncates them, one level lower at most.
  return {
      {"bc4_ati1", 0, "ATI1", 8, 1, any},
      {"bc5_ati2", 0, "ATI2", 16, 1, any},
      {"bc5_dxgi", 83, nullptr, 16, 1, any},
      {"bc7", 98, nullptr, 16, 0, bc7_mode},
      {"bc7_srgb", 99, nullptr, 16, 0, bc7_mode},
      {"bc6h_unsigned", 95, nullptr, 16, 1, bc6_mode},
      {"bc6h_signed", 96, nullptr, 16, 1, bc6_signed_mode},
  };
}

// The name becomes part of the test name, where googletest accepts letters, digits and
// underscores, and it must be unique in the suite. A new entry in block_cases has to keep to both
// rules.
INSTANTIATE_TEST_SUITE_P(Pillow, DdsBlocks, testing::ValuesIn(block_cases()),
                         [](const testing::TestParamInfo<BlockCase>& i) { return std::string(i.param.name); });

TEST(Dds, SignedAndReservedBlocksWorkedByHand) {
  // BC6H signed, mode 12 (11-bit base, 9-bit deltas): base 0 and a delta of -1 give a second
  // endpoint of -1, which unquantises to -48 and finishes as the half -46 x 2^-24.
  Bytes bc6(16, 0);
  // The low five bits, 00111, select the mode. Every field not set below stays zero, so the base
  // is 0 and green and blue have no delta.
  bc6[0] = 0x07;
  for (unsigned bit = 35; bit <= 43; ++bit) bc6[bit / 8] |= uint8_t(1u << (bit % 8));  // rx0-8
  // The indices begin at bit 65. Pixel 0 has a 3-bit index in bits 65 to 67, left at zero, so
  // pixel 1 starts at bit 68 rather than 69. Index 15 has the full weight of 64 and yields the
  // second endpoint unmixed.
  for (unsigned bit = 68; bit <= 71; ++bit) bc6[bit / 8] |= uint8_t(1u << (bit % 8));  // pixel 1: index 15
  auto h = decode_dds(dds_file(4, 4, {.flags = DDPF_FOURCC}, bc6, 96), {});
  ASSERT_TRUE(h) << h.error();
  // Covers the first two pixels, 24 bytes of packed RGB floats: pixel 0 shows the first endpoint
  // and pixel 1 the second.
  float px[2][3];
  std::memcpy(px, h->image.data.data(), sizeof px);
  EXPECT_EQ(px[0][0], 0.0f);
  // The numbers follow from the format's integer steps. The magnitude 1 unquantises to (32768 +
  // 16384) >> 10 = 48, and the final scaling gives 48 x 31 >> 5 = 46, counted in units of the
  // smallest half. Without sign extension the 9-bit delta would be read as 511 and the result
  // would be positive.
  EXPECT_FLOAT_EQ(px[1][0], float(-46 * std::ldexp(1.0, -24)));
  EXPECT_EQ(px[1][1], 0.0f);

  // Signed BC5: -127, 0 and 127 land on 0, 128 and 255; the blue channel stays empty.
  Bytes bc5 = {0x81, 0x7F, 0, 0, 0, 0, 0, 0,    // red: index 0 everywhere, -127
               0x00, 0x7F, 0, 0, 0, 0, 0, 0};  // green: index 0, 0
  auto s5 = decode_dds(dds_file(4, 4, {.flags = DDPF_FOURCC}, bc5, 84), {});
  ASSERT_TRUE(s5) << s5.error();
  // Just the first pixel is checked. All indices are 0, so the whole block has the colour of the
  // first endpoint of each channel.
  EXPECT_EQ(Bytes(s5->image.data.begin(), s5->image.data.begin() + 3), (Bytes{0, 128, 0}));
  // With the endpoints exchanged, index 0 now selects 127, the upper end of the signed range,
  // which has to become 255.
  bc5[0] = 0x7F;
  bc5[1] = 0x81;
  s5 = decode_dds(dds_file(4, 4, {.flags = DDPF_FOURCC}, bc5, 84), {});
  ASSERT_TRUE(s5);
  EXPECT_EQ(s5->image.data[0], 255);

  // BC4 under its DXGI number reads as under its four-character code.
  std::mt19937 rng(3);
  // 8 x 8 pixels make four BC4 blocks of 8 bytes. Equality between the two readings shows that
  // both names lead to the same decoding; whether that decoding is correct is left to the
  // comparison with Pillow.
  Bytes bc4(8 * 4);
  for (auto& v : bc4) v = uint8_t(rng());
  auto by_code = decode_dds(dds_file(8, 8, {.flags = DDPF_FOURCC, .fourcc = "ATI1"}, bc4), {});
  auto by_number = decode_dds(dds_file(8, 8, {.flags = DDPF_FOURCC}, bc4, 80), {});
  ASSERT_TRUE(by_code && by_number);
  EXPECT_EQ(bytes_of(by_code->image), bytes_of(by_number->image));

  // A BC7 block without a mode bit is reserved: transparent black.
  auto reserved = decode_dds(dds_file(4, 4, {.flags = DDPF_FOURCC}, Bytes(16, 0), 98), {});
  ASSERT_TRUE(reserved);
  // 16 pixels of four bytes each: alpha has to be 0 as well, not just the colour.
  EXPECT_EQ(bytes_of(reserved->image), Bytes(64, 0));
}

TEST(Dds, Bc6hKeepsValuesAboveOne) {
  // Mode 11 (single subset, 10-bit endpoints stored raw): both endpoints at the largest value,
  // which unquantises to the largest finite half, 65504.
  Bytes block(16, 0);
  block[0] = 0x03;  // mode bits 00011; the endpoint bits follow from bit 5
  // Bits 5 to 64 are the six 10-bit endpoint values, 60 bits in all, and each becomes 1023. The
  // index bits from 65 on remain zero, so every pixel takes the first endpoint.
  for (unsigned bit = 5; bit < 65; ++bit) block[bit / 8] |= uint8_t(1u << (bit % 8));
  auto dec = decode_dds(dds_file(4, 4, {.flags = DDPF_FOURCC}, block, 95), {});
  ASSERT_TRUE(dec) << dec.error();
  // The format is asserted before the raw bytes are read as a float. An 8-bit result would have
  // clipped the value to 1 and made the copy below meaningless.
  ASSERT_EQ(dec->image.format, PixelFormat::rgb32f);
  float v;
  std::memcpy(&v, dec->image.data.data(), 4);
  // 1023 unquantises to 65535, and 65535 x 31 >> 6 = 31743, which is 0x7BFF as a half: 65504.
  EXPECT_FLOAT_EQ(v, 65504.0f);
}

// Uncompressed layouts, each one pixel or two with values whose decoding is plain from the
// format's definition.
struct PlainCase {
  // Used in the failure messages, since all the layouts run inside a single test and share its
  // name.
  const char* name;
  PixelFormatHeader pf;
  std::optional<uint32_t> dxgi;
  Bytes pixels;   // two pixels
  // The format the decoder is expected to choose for its output, which need not resemble the
  // file's layout: a single 32-bit float channel comes out as three.
  PixelFormat format;
  std::vector<double> want;  // both pixels' channels, 0..1 (or float values)
};

// Exponent 0 gives m x 2^-24, so half_bits(1) is the smallest positive half. Otherwise the hidden
// bit is added: 0x3C00 has exponent 15 and mantissa 0, giving 1024 x 2^-10 = 1. Exponent 31 has no
// special case, so infinities and NaNs must not be passed in.
float half_bits(uint16_t h) {
  // Independent of the decoder's own conversion: the textbook formula.
  int e = (h >> 10) & 31, m = h & 1023;
  double v = e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, e - 25);
  return float(h & 0x8000 ? -v : v);
}

// Flattens an image into one list of samples, so that all formats can be checked by the same loop.
// Integers are divided by their maximum, while floats are passed through unclamped, because values
// such as 65504 and -1 are expected. It walks the data from end to end and so counts on rows
// without padding.
std::vector<double> channels_of(const Image& img) {
  std::vector<double> out;
  const unsigned bs = bytes_per_sample(img.format);
  for (size_t i = 0; i < img.data.size(); i += bs) {
    if (is_float(img.format)) {
      float f;
      std::memcpy(&f, &img.data[i], 4);
      out.push_back(f);
    } else if (bs == 2) {
      uint16_t v;
      std::memcpy(&v, &img.data[i], 2);
      out.push_back(v / 65535.0);
    } else {
      out.push_back(img.data[i] / 255.0);
    }
  }
  return out;
}

TEST(Dds, UncompressedLayoutsDecodeByTheirDefinition) {
  auto le16s = [](std::initializer_list<uint16_t> v) {
    Bytes b;
    for (uint16_t x : v) put_le16(b, x);
    return b;
  };
  auto le32s = [](std::initializer_list<uint32_t> v) {
    Bytes b;
    for (uint32_t x : v) put_le32(b, x);
    return b;
  };
  // In R10G10B10A2, for instance, red sits in the lowest 10 bits and alpha in the top two, so the
  // first pixel reads 1, 512/1023, 0 and 1, and an alpha of 1 in the second pixel means 1/3.
  // Channels the file lacks are part of the expectation too: R8G8 gains a blue of 0, and
  // alpha-only formats gain a grey of 0.
  const std::vector<PlainCase> cases = {
      {"R10G10B10A2", {}, 24, le32s({1023u | 512u << 10 | 0u << 20 | 3u << 30, 0u | 1023u << 20 | 1u << 30}),
       PixelFormat::rgba16, {1, 512 / 1023.0, 0, 1, 0, 0, 1, 1 / 3.0}},
      {"R16G16B16A16_UNORM", {}, 11, le16s({65535, 0, 32768, 65535, 1, 2, 3, 0}), PixelFormat::rgba16,
       {1, 0, 32768 / 65535.0, 1, 1 / 65535.0, 2 / 65535.0, 3 / 65535.0, 0}},
      {"R16G16B16A16_FLOAT", {}, 10, le16s({0x3C00, 0x4000, 0xBC00, 0x3800, 0x7BFF, 0x0001, 0, 0x3C00}),
       PixelFormat::rgba32f, {1, 2, -1, 0.5, 65504, half_bits(1), 0, 1}},
      {"R32G32B32A32_FLOAT", {}, 2,
       le32s({0x3F800000, 0x40400000, 0, 0x3F000000, 0x3E800000, 0x41200000, 0xBF800000, 0x3F800000}),
       PixelFormat::rgba32f, {1, 3, 0, 0.5, 0.25, 10, -1, 1}},
      {"R11G11B10_FLOAT", {}, 26,
       // red 1.0 (exp 15, mantissa 0), green 2.0 (exp 16), blue 0.5 (exp 14); then zeros
       le32s({15u << 6 | (16u << 6) << 11 | (14u << 5) << 22, 0}), PixelFormat::rgb32f, {1, 2, 0.5, 0, 0, 0}},
      {"R9G9B9E5_SHAREDEXP", {}, 67,
       // mantissas 256, 128, 64 with exponent 16: 256 * 2^(16-15-9) = 1.0
       le32s({256u | 128u << 9 | 64u << 18 | 16u << 27, 0}), PixelFormat::rgb32f, {1, 0.5, 0.25, 0, 0, 0}},
      {"R8_UNORM", {}, 61, {0, 255}, PixelFormat::gray8, {0, 1}},
      {"R8G8_UNORM", {}, 49, {255, 0, 51, 102}, PixelFormat::rgb8, {1, 0, 0, 0.2, 0.4, 0}},
      {"R16_UNORM", {}, 56, le16s({65535, 257}), PixelFormat::gray16, {1, 257 / 65535.0}},
      {"R32_FLOAT", {}, 41, le32s({0x3F800000, 0x40000000}), PixelFormat::rgb32f, {1, 1, 1, 2, 2, 2}},
      {"A8_UNORM", {}, 65, {0, 255}, PixelFormat::gray_alpha8, {0, 0, 0, 1}},
      {"D3D9 A16B16G16R16F number", {.flags = DDPF_FOURCC, .fourcc_number = 113}, std::nullopt,
       le16s({0x3C00, 0, 0, 0x3C00, 0, 0x3C00, 0, 0}), PixelFormat::rgba32f, {1, 0, 0, 1, 0, 1, 0, 0}},
      {"no flags, 24-bit masks", {.flags = 0, .bits = 24, .masks = {0xFF0000, 0xFF00, 0xFF, 0}}, std::nullopt,
       {1, 2, 3, 4, 5, 6}, PixelFormat::rgb8, {3 / 255.0, 2 / 255.0, 1 / 255.0, 6 / 255.0, 5 / 255.0, 4 / 255.0}},
      {"alpha flag only (A8)", {.flags = DDPF_ALPHA, .bits = 8, .masks = {0, 0, 0, 0xFF}}, std::nullopt,
       {0, 255}, PixelFormat::gray_alpha8, {0, 0, 0, 1}},
      {"16-bit luminance", {.flags = DDPF_LUMINANCE, .bits = 16, .masks = {0xFFFF, 0, 0, 0}}, std::nullopt,
       le16s({65535, 1}), PixelFormat::gray16, {1, 1 / 65535.0}},
      {"A2R10G10B10 masks", {.flags = DDPF_RGB | DDPF_ALPHAPIXELS, .bits = 32,
                             .masks = {0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000u}}, std::nullopt,
       le32s({0x3FF00000u | 0xC0000000u, 0x3FFu}), PixelFormat::rgba16, {1, 0, 0, 1, 0, 0, 1, 0}},
      {"signed V8U8 bump map", {.flags = DDPF_BUMPDUDV, .bits = 16, .masks = {0xFF, 0xFF00, 0, 0}}, std::nullopt,
       // (0, 0) is the flat normal, mid grey; (127, -128) the extremes
       {0, 0, 127, 128}, PixelFormat::rgb8, {128 / 255.0, 128 / 255.0, 0, 1, 0, 0}},
  };
  for (const PlainCase& c : cases) {
    Bytes file = c.dxgi ? dds_file(2, 1, c.pf, c.pixels, *c.dxgi) : dds_file(2, 1, c.pf, c.pixels);
    auto dec = decode_dds(file, {});
    ASSERT_TRUE(dec) << c.name << ": " << dec.error();
    // Comparing the names rather than the enum values makes a failure print both formats in words.
    EXPECT_STREQ(pixel_format_name(dec->image.format), pixel_format_name(c.format)) << c.name;
    auto got = channels_of(dec->image);
    // A fatal check, because the loop below indexes `want` by the size of `got`.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      // The tolerance is one 16-bit step plus a little for floating point, which absorbs the
      // rounding of values like 512/1023 when they are stored in 16 bits. An 8-bit step is 257
      // times larger, so 8-bit samples still have to be exact.
      EXPECT_NEAR(got[i], c.want[i], 1e-6 + 1.0 / 65535) << c.name << " sample " << i;
    }
  }
}

TEST(Dds, PaletteAndRxgb) {
  // An 8-bit palette of R, G, B, A entries; alpha counts only with the alpha flag.
  Bytes pal(1024, 0);
  const uint8_t entries[3][4] = {{10, 20, 30, 40}, {200, 100, 50, 255}, {1, 2, 3, 0}};
  for (int i = 0; i < 3; ++i) std::memcpy(&pal[4 * i], entries[i], 4);
  Bytes payload = pal;
  // The indices are deliberately not in ascending order, and entry 2 has alpha 0. Its colour 1, 2,
  // 3 must survive in both passes, so neither dropping nor clearing transparent pixels would pass.
  payload.insert(payload.end(), {2, 0, 1, 1});
  for (bool alpha : {false, true}) {
    PixelFormatHeader pf{.flags = DDPF_PAL8 | (alpha ? DDPF_ALPHAPIXELS : 0), .bits = 8};
    auto dec = decode_dds(dds_file(2, 2, pf, payload), {});
    ASSERT_TRUE(dec) << dec.error();
    Bytes want = alpha ? Bytes{1, 2, 3, 0, 10, 20, 30, 40, 200, 100, 50, 255, 200, 100, 50, 255}
                       : Bytes{1, 2, 3, 10, 20, 30, 200, 100, 50, 200, 100, 50};
    EXPECT_EQ(bytes_of(dec->image), want) << alpha;
  }

  // RXGB is DXT5 with red moved to the alpha block: the same block read as DXT5 gives the
  // reference once alpha goes back to red.
  std::mt19937 rng(7);
  Bytes blocks(16 * 4);
  for (auto& v : blocks) v = uint8_t(rng());
  auto dxt5 = decode_dds(dds_file(8, 8, {.flags = DDPF_FOURCC, .fourcc = "DXT5"}, blocks), {});
  auto rxgb = decode_dds(dds_file(8, 8, {.flags = DDPF_FOURCC, .fourcc = "RXGB"}, blocks), {});
  ASSERT_TRUE(dxt5 && rxgb);
  ASSERT_EQ(rxgb->image.format, PixelFormat::rgb8);
  // The pixel strides differ: the DXT5 reading has four bytes per pixel and the RXGB one three.
  // Taking s[3] as the expected red checks the swap on every one of the 64 pixels.
  for (size_t i = 0; i < 64; ++i) {
    const uint8_t* s = dxt5->image.data.data() + 4 * i;
    const uint8_t* o = rxgb->image.data.data() + 3 * i;
    EXPECT_EQ(o[0], s[3]);
    EXPECT_EQ(o[1], s[1]);
    EXPECT_EQ(o[2], s[2]);
  }
}

TEST(Dds, BlockFilesCutShortAndUnknownFormatsAreRefused) {
  // 8 x 8 pixels in BC7 need four blocks of 16 bytes, and this file holds three.
  auto cut = decode_dds(dds_file(8, 8, {.flags = DDPF_FOURCC}, Bytes(16 * 3), 98), {});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "The DDS file is cut short.");
  // The payload is larger than any 4 x 4 block format needs, so the refusal has to come from the
  // format number and not from the length.
  auto unknown = decode_dds(dds_file(4, 4, {.flags = DDPF_FOURCC}, Bytes(64), 200), {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "This DDS texture format is not supported.");
}


// --- BMP ------------------------------------------------------------------------------------

// A BMP file: file header, a 40-byte (or `header_size`) info header, then `rest` (palette and
// pixels). `offset` is where the pixels start.
Bytes bmp_file(int32_t w, int32_t h, uint16_t bpp, uint32_t compression, uint32_t colours, const Bytes& palette,
               const Bytes& pixels, uint32_t header_size = 40, const Bytes& header_tail = {}) {
  // The pixel offset is derived from the parts: with a 40-byte header and no palette it is 14 + 40
  // = 54. `header_tail` holds the header bytes from offset 40 on and has to fit in `header_size` -
  // 40, since the header is later cut or padded to its stated size.
  Bytes b = {'B', 'M'};
  const uint32_t offset = 14 + header_size + uint32_t(palette.size());
  put_le32(b, offset + uint32_t(pixels.size()));
  put_le32(b, 0);
  put_le32(b, offset);
  put_le32(b, header_size);
  put_le32(b, uint32_t(w));
  put_le32(b, uint32_t(h));
  put_le16(b, 1);
  put_le16(b, bpp);
  put_le32(b, compression);
  put_le32(b, uint32_t(pixels.size()));
  put_le32(b, 2835);
  put_le32(b, 2835);
  put_le32(b, colours);
  put_le32(b, 0);
  b.insert(b.end(), header_tail.begin(), header_tail.end());
  // Fills a longer header with zeros up to its stated size. For the 64-byte OS/2 header, which is
  // given no tail, this adds 24 bytes; without them the palette would begin inside the header.
  b.resize(14 + header_size, 0);
  b.insert(b.end(), palette.begin(), palette.end());
  b.insert(b.end(), pixels.begin(), pixels.end());
  return b;
}

// Deterministic content that depends on the size alone, so two calls with the same size give equal
// pictures. The bytes run 0, 37, 74, 112 and so on, wrapping at 256; neighbouring channels and
// pixels differ, so swapped channels or shifted rows show up.
Image small_picture(uint32_t w, uint32_t h) {
  Image img = *make_image(w, h, PixelFormat::rgb8);
  for (size_t i = 0; i < img.data.size(); ++i) img.data[i] = uint8_t(i * 37 + i / 3);
  return img;
}

class BmpVariants : public test::TempDirTest {};

TEST_F(BmpVariants, EmbeddedPngAndJpegDecodeAsTheStreamsThemselves) {
  const Image pic = small_picture(13, 7);
  MemoryWriter png, jpg;
  ASSERT_TRUE(encode_png(pic, png));
  ASSERT_TRUE(encode_jpeg(pic, 90, jpg));
  struct Case {
    uint32_t compression;
    // A reference to the writer's buffer. Both writers outlive the loop that uses it.
    const Bytes& stream;
    const char* ext;
  };
  for (const Case& c : {Case{5, png.bytes, "png"}, Case{4, jpg.bytes, "jpg"}}) {
    // The depth is given as 0 because the embedded stream states its own. The dimensions in the
    // header match those of the stream.
    auto dec = decode_bmp(bmp_file(13, 7, 0, c.compression, 0, {}, c.stream), {});
    ASSERT_TRUE(dec) << c.ext << ": " << dec.error();
    save(dir / (std::string("embedded.") + c.ext), c.stream);
    PXL_NEEDS_TOOLS("/usr/bin/identify", "/usr/bin/convert");
    auto want = magick_rgba8(dir / (std::string("embedded.") + c.ext));
    ASSERT_TRUE(want);
    // PNG has to match to the bit. JPEG gets a tolerance of 2, because two decoders may round the
    // inverse transform and the colour conversion differently.
    EXPECT_LE(max_diff(dec->image, *want), c.compression == 5 ? 0 : 2) << c.ext;
  }
}

// With all 256 entries present, the pixels start at 14 + 40 + 1024 = 1078. A reader that sized the
// palette from the 1-bit depth and took the pixels to follow it would start at byte 62, still
// inside the table.
TEST_F(BmpVariants, PaletteLongerThanTheDepthNeeds) {
  // A 1-bit bitmap whose header counts 256 colours and whose file holds all of them.
  Bytes pal(256 * 4, 0);
  const uint8_t first[2][4] = {{10, 20, 30, 0}, {200, 150, 100, 0}};  // B, G, R, reserved
  std::memcpy(pal.data(), first, sizeof first);
  Bytes pixels = {0xA0, 0, 0, 0, 0x40, 0, 0, 0};  // rows of 3 pixels, bottom-up: 101 then 010
  // (ImageMagick 6 refuses this file; browsers and Pillow read it so.)
  auto dec = decode_bmp(bmp_file(3, 2, 1, 0, 256, pal, pixels), {});
  ASSERT_TRUE(dec) << dec.error();
  // The image's top row is the second one stored, 010. Index 0 is stored as blue 10, green 20, red
  // 30 and so appears here as 30, 20, 10.
  EXPECT_EQ(bytes_of(dec->image), (Bytes{30, 20, 10, 100, 150, 200, 30, 20, 10,  //
                                         100, 150, 200, 30, 20, 10, 100, 150, 200}));
}

// One-dimensional fax rows from libtiff's own encoder, for the OS/2 Huffman bitmap.
std::optional<Bytes> fax_rows(const std::vector<std::vector<uint8_t>>& rows, uint32_t w, const fs::path& tmp) {
  // Gets the coded rows by writing a temporary TIFF and reading its strip back undecoded. Bit 1
  // means black, as in `rows`, because the file is written with white as the minimum.
  TIFF* t = TIFFOpen(platform::path_bytes(tmp).c_str(), "w");
  if (!t) return std::nullopt;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(rows.size()));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
  TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, 0);
  // Putting all rows in one strip makes strip 0 the whole coded picture, which is what the raw
  // read below takes.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(rows.size()));
  for (uint32_t y = 0; y < rows.size(); ++y) {
    // libtiff takes a pointer to non-const data, so each row is copied and the caller's rows stay
    // as they are.
    std::vector<uint8_t> row = rows[y];
    TIFFWriteScanline(t, row.data(), y, 0);
  }
  // Closing writes out the last strip and the directory. Reopening the file before this would find
  // it incomplete.
  TIFFClose(t);
  t = TIFFOpen(platform::path_bytes(tmp).c_str(), "r");
  if (!t) return std::nullopt;
  Bytes raw(size_t(TIFFRawStripSize(t, 0)));
  TIFFReadRawStrip(t, 0, raw.data(), tmsize_t(raw.size()));
  TIFFClose(t);
  return raw;
}

TEST_F(BmpVariants, Os2HuffmanBitmapArrayAndEmbeddedProfile) {
  // OS/2 Huffman 1D: 1-bit rows, stored bottom-up like every bitmap; fax black is index 1.
  const uint32_t w = 21;
  std::vector<std::vector<uint8_t>> rows;  // top to bottom, 1 = black
  for (uint32_t y = 0; y < 5; ++y) {
    std::vector<uint8_t> r(3, 0);
    // At 21 pixels a row takes three bytes, of which the last three bits are unused. The first
    // pixel is the highest bit of its byte, the order both the fax coder and the check further
    // down use.
    for (uint32_t x = 0; x < w; ++x) {
      if ((x * 7 + y * 3) % 5 < 2) r[x / 8] |= uint8_t(0x80 >> (x % 8));
    }
    rows.push_back(r);
  }
  // `rows` stays in top-to-bottom order as the reference, and just the copy handed to the encoder
  // is reversed.
  auto stored = rows;
  std::reverse(stored.begin(), stored.end());
  auto raw = fax_rows(stored, w, dir / "fax.tif");
  ASSERT_TRUE(raw);
  Bytes pal = {255, 255, 255, 0, 0, 0, 0, 0};
  // The header size matters here: compression 3 means Huffman 1D in a 64-byte OS/2 header but bit
  // masks in a 40-byte Windows one.
  auto dec = decode_bmp(bmp_file(int32_t(w), 5, 1, 3, 2, pal, *raw, 64), {});
  ASSERT_TRUE(dec) << dec.error();
  ASSERT_EQ(dec->image.format, PixelFormat::rgb8);
  for (uint32_t y = 0; y < 5; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const bool black = (rows[y][x / 8] >> (7 - x % 8)) & 1;
      EXPECT_EQ(dec->image.row(y)[3 * x], black ? 0 : 255) << x << "," << y;
    }
  }

  // A bitmap array holding a small 1-bit rendition and a larger 24-bit one: the larger is read.
  const Image pic = small_picture(6, 4);
  Bytes px24;
  for (uint32_t y = 0; y < 4; ++y) {
    // Row 3 - y writes the picture from the bottom up. The pixels are stored as blue, green, red,
    // and 18 bytes of pixels plus 2 of padding make a 20-byte row.
    const uint8_t* r = pic.row(3 - y);
    for (uint32_t x = 0; x < 6; ++x) px24.insert(px24.end(), {r[3 * x + 2], r[3 * x + 1], r[3 * x]});
    px24.resize(px24.size() + 2);  // rows padded to 4 bytes
  }
  Bytes large = bmp_file(6, 4, 24, 0, 0, {}, px24);
  // An OS/2 1.x bitmap: a 12-byte header with 16-bit sizes and a palette of 3-byte entries.
  Bytes small = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0, 0, 2, 0, 2, 0, 1, 0, 1, 0,
           255, 255, 255, 0, 0, 0, 0x80, 0, 0, 0, 0x40, 0, 0, 0};
  Bytes array;
  auto entry = [&](const Bytes& bmp, bool last) {
    // The entry's own position, taken before anything is appended, since both the link to the next
    // entry and the pixel offset count from the start of the array. The entries must therefore be
    // added in file order. The small bitmap has 40 bytes, so the first entry links to 0 + 14 + 40
    // = 54.
    const uint32_t at = uint32_t(array.size());
    // A link of 0 ends the list, so the last entry must be marked as such.
    const uint32_t next = last ? 0 : at + 14 + uint32_t(bmp.size());
    array.insert(array.end(), {'B', 'A'});
    put_le32(array, 14 + uint32_t(bmp.size()));
    put_le32(array, next);
    put_le16(array, 0);
    put_le16(array, 0);
    Bytes copy = bmp;
    // The bitmap's pixel offset counts from the start of the array file.
    const uint32_t off = (copy[14] == 12 ? 14 + 12 + 6 : copy[10] | copy[11] << 8) + at + 14;
    // For the large bitmap the offset is 54 within itself, plus 54 for its position, plus 14 for
    // the array header: 122. The small one has no offset of its own, so 14 + 12 + 6 = 32 is worked
    // out from its header and palette. Two bytes are enough for files this short.
    copy[10] = uint8_t(off);
    copy[11] = uint8_t(off >> 8);
    copy[12] = copy[13] = 0;
    array.insert(array.end(), copy.begin(), copy.end());
  };
  entry(small, false);
  entry(large, true);
  // The file begins with BA rather than BM, so recognising the array by its first bytes is checked
  // separately from decoding it.
  EXPECT_EQ(sniff_signature(array), ImageKind::bmp);
  auto arr = decode_bmp(array, {});
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(bytes_of(arr->image), bytes_of(pic));

  // A V5 header with an embedded profile hands the profile on; a linked one is not followed.
  const fs::path icc = "/usr/share/color/icc/colord/AdobeRGB1998.icc";
  ASSERT_TRUE(fs::exists(icc)) << "colord-data is missing";
  const std::string profile = test::read_file(icc);
  for (uint32_t kind : {0x4D424544u /* MBED */, 0x4C494E4Bu /* LINK */}) {
    // Holds bytes 40 to 123 of the header. `set32` takes offsets counted from the start of the
    // info header, as the format gives them, and subtracts the 40 bytes that bmp_file writes
    // itself.
    Bytes tail(124 - 40, 0);
    auto set32 = [&](size_t at, uint32_t v) {
      for (int i = 0; i < 4; ++i) tail[at - 40 + i] = uint8_t(v >> (8 * i));
    };
    set32(56, kind);
    Bytes pixels = px24;
    // The profile offset counts from the info header and not from the file: 124 + 80 bytes of
    // pixels = 204, which is byte 218 of the file.
    const uint32_t profile_at = 124 + uint32_t(pixels.size());  // from the info header
    set32(112, profile_at);
    set32(116, uint32_t(profile.size()));
    Bytes file = bmp_file(6, 4, 24, 0, 0, {}, pixels, 124, tail);
    file.insert(file.end(), profile.begin(), profile.end());
    auto v5 = decode_bmp(file, {});
    ASSERT_TRUE(v5) << v5.error();
    EXPECT_EQ(bytes_of(v5->image), bytes_of(pic));
    // Both files contain the same profile bytes with the same offset and size; the colour space
    // tag alone decides whether they may be handed on.
    EXPECT_EQ(v5->profile.icc.size(), kind == 0x4D424544u ? profile.size() : 0u);

    // Through the pipeline the profile is applied like a PNG's (ImageMagick attaches it).
    save(dir / "v5.bmp", file);
    MemoryWriter plain;
    ASSERT_TRUE(encode_png(pic, plain));
    save(dir / "plain.png", plain.bytes);
    PXL_NEEDS_TOOLS("/usr/bin/convert");
    ASSERT_TRUE(test::tool_output("/usr/bin/convert", {dir / "plain.png", "-profile", icc, dir / "tagged.png"},
                                  test::ToolErrors::show));
    auto ours = open_image(dir / "v5.bmp");
    // The linked file is compared with the untagged PNG, so a reader that applied the bytes anyway
    // would differ here even if it reported no profile.
    auto ref = open_image(kind == 0x4D424544u ? dir / "tagged.png" : dir / "plain.png");
    ASSERT_TRUE(ours && ref);
    EXPECT_EQ(bytes_of(*ours), bytes_of(*ref));
  }
}

// --- GIF ------------------------------------------------------------------------------------

// GIF LZW data for `pixels` with `min_code` bits; with `defer_clear` a full table is kept as
// it is (no clear code), as some writers do.
Bytes lzw(const std::vector<uint8_t>& pixels, unsigned min_code, bool defer_clear) {
  // Works on a non-empty `pixels`, since the first one becomes the prefix before the loop. The
  // result is the complete image data after the code size byte: length-prefixed blocks and the
  // closing zero block. Each pixel must be below 1 << min_code, or it would collide with the clear
  // and end codes.
  Bytes out;
  uint32_t acc = 0;
  unsigned nbits = 0;
  const unsigned clear = 1u << min_code, eoi = clear + 1;
  unsigned width = min_code + 1, next = eoi + 1;
  std::map<std::pair<unsigned, uint8_t>, unsigned> dict;
  auto emit = [&](unsigned code) {
    // Codes are packed from the lowest bit up, so a code can straddle two or even three bytes.
    // `acc` keeps fewer than 8 bits between calls, and a 12-bit code on top of them fits easily.
    acc |= code << nbits;
    nbits += width;
    while (nbits >= 8) {
      out.push_back(uint8_t(acc));
      acc >>= 8;
      nbits -= 8;
    }
    // The width is tested after a code goes out and before its new entry is added, which keeps it
    // in step with a decoder whose table runs one entry behind. With min_code 2 the entries start
    // at 6: the third pixel code goes out while `next` is 8, still in 3 bits, and the codes after
    // it take 4. Growing any earlier would misalign the whole stream.
    if (next >= (1u << width) && width < 12) ++width;
  };
  emit(clear);
  unsigned prefix = pixels[0];
  for (size_t i = 1; i < pixels.size(); ++i) {
    const uint8_t k = pixels[i];
    auto it = dict.find({prefix, k});
    if (it != dict.end()) {
      // The string seen so far is already in the table, so nothing is written and the match is
      // extended by the next pixel.
      prefix = it->second;
      continue;
    }
    emit(prefix);
    if (next < 4096) {
      // The table stops at 4096 entries, the limit of a 12-bit code. Once it is full with
      // `defer_clear` set, neither branch runs: codes keep going out at 12 bits and the existing
      // entries stay in use.
      dict[{prefix, k}] = next++;
    } else if (!defer_clear) {
      // The clear code has to be written at the old width, before the width is reset, because that
      // is how a decoder will read it.
      emit(clear);
      dict.clear();
      width = min_code + 1;
      next = eoi + 1;
    }
    prefix = k;
  }
  emit(prefix);
  emit(eoi);
  // The last bits form a final byte padded with zeros. Without it the end code could be cut off.
  if (nbits) out.push_back(uint8_t(acc));
  Bytes blocks;
  for (size_t i = 0; i < out.size(); i += 255) {
    // A block length is a single byte, so a block holds 255 bytes at most. 600 bytes become blocks
    // of 255, 255 and 90.
    const size_t n = std::min<size_t>(255, out.size() - i);
    blocks.push_back(uint8_t(n));
    blocks.insert(blocks.end(), out.begin() + long(i), out.begin() + long(i + n));
  }
  blocks.push_back(0);
  return blocks;
}

// `pixels` holds palette indices row by row and must have w x h of them, each within the palette,
// or below 4 when `palette_bits` is 0.
struct GifLayout {
  uint16_t w = 0, h = 0;
  unsigned palette_bits = 0;  // 0: no global colour table
  uint8_t background = 0;
  bool loop_zero = false;
  std::vector<uint8_t> pixels = {};
  bool defer_clear = false;
};

Bytes gif_file(const GifLayout& g) {
  Bytes b = {'G', 'I', 'F', '8', '9', 'a'};
  put_le16(b, g.w);
  put_le16(b, g.h);
  // Without a palette the size field still announces four entries, and the LZW code size becomes 2
  // to suit. Just the flag that says the table is present is left out.
  const unsigned bits = g.palette_bits ? g.palette_bits : 2;
  b.push_back(uint8_t((g.palette_bits ? 0x80 : 0) | 0x70 | (bits - 1)));
  b.push_back(g.background);
  b.push_back(0);
  if (g.palette_bits) {
    // Red is i x 40 modulo 256, which repeats only after 32 entries. Red alone therefore
    // identifies the index in a table of up to 16, and the test below uses this to recover the
    // indices.
    for (unsigned i = 0; i < (1u << bits); ++i) b.insert(b.end(), {uint8_t(i * 40), uint8_t(255 - i * 30), uint8_t(i * 7)});
  }
  if (g.loop_zero) {
    const char app[] = "NETSCAPE2.0";
    b.insert(b.end(), {0x21, 0xFF, 11});
    b.insert(b.end(), app, app + 11);
    b.insert(b.end(), {3, 1, 0, 0, 0});
  }
  b.push_back(0x2C);
  put_le16(b, 0);
  put_le16(b, 0);
  put_le16(b, g.w);
  put_le16(b, g.h);
  b.push_back(0);
  const unsigned min_code = std::max(2u, bits);
  b.push_back(uint8_t(min_code));
  Bytes data = lzw(g.pixels, min_code, g.defer_clear);
  b.insert(b.end(), data.begin(), data.end());
  b.push_back(0x3B);
  return b;
}

class GifVariants : public test::TempDirTest {};

TEST_F(GifVariants, ReadLikeImageMagickAndTheBrowsers) {
  // One generator feeds all the cases in the order they are listed, so inserting or reordering a
  // case changes the pixels of those after it.
  std::mt19937 rng(5);
  auto random_pixels = [&](size_t n, unsigned colours) {
    std::vector<uint8_t> p(n);
    for (auto& v : p) v = uint8_t(rng() % colours);
    return p;
  };
  struct Case {
    const char* name;
    GifLayout gif;
  };
  std::vector<Case> cases = {
      {"no colour table", {.w = 9, .h = 5, .palette_bits = 0, .pixels = random_pixels(45, 4)}},
      {"background outside the palette", {.w = 9, .h = 5, .palette_bits = 2, .background = 200, .pixels = random_pixels(45, 4)}},
      {"zero loop count", {.w = 9, .h = 5, .palette_bits = 2, .loop_zero = true, .pixels = random_pixels(45, 4)}},
      // Noise fills the 4096-code table quickly; the rest is coded with it as it stands.
      {"full table without a clear code", {.w = 200, .h = 150, .palette_bits = 4, .pixels = random_pixels(30000, 16), .defer_clear = true}},
  };
  for (const Case& c : cases) {
    Bytes file = gif_file(c.gif);
    auto dec = decode_gif(file, {});
    ASSERT_TRUE(dec) << c.name << ": " << dec.error();
    if (!c.gif.palette_bits) {
      // No table at all: a grey ramp over the four entries the screen descriptor sizes.
      for (size_t i = 0; i < c.gif.pixels.size(); ++i) {
        // A ramp of four greys has steps of 255 / 3 = 85, so index 3 becomes 255. This case is
        // checked against the definition alone and skips the comparison with ImageMagick.
        ASSERT_EQ(dec->image.data[3 * i], uint8_t(c.gif.pixels[i] * 85)) << c.name << " pixel " << i;
      }
      continue;
    }
    save(dir / "t.gif", file);
    PXL_NEEDS_TOOLS("/usr/bin/identify", "/usr/bin/convert");
    auto im = magick_rgba8(dir / "t.gif");
    ASSERT_TRUE(im) << c.name;
    EXPECT_EQ(max_diff(dec->image, *im), 0) << c.name;
    {
      // The indices themselves come back (the palette is known).
      for (size_t i = 0; i < c.gif.pixels.size(); ++i) {
        // Complements the comparison above: two readers that misread the file in the same way
        // would agree with each other but not with the known indices.
        ASSERT_EQ(dec->image.data[3 * i], uint8_t(c.gif.pixels[i] * 40)) << c.name << " pixel " << i;
      }
    }
  }
}

// --- TIFF -----------------------------------------------------------------------------------

struct TiffLayout {
  uint32_t w = 0, h = 0;
  uint16_t bps = 8, spp = 1, photometric = PHOTOMETRIC_MINISBLACK, planar = PLANARCONFIG_CONTIG;
  uint16_t format = SAMPLEFORMAT_UINT;
  uint32_t tile = 0;  // tile side, 0 for strips
  bool cmyk = false;
  uint16_t compression = COMPRESSION_LZW;
};

// Writes a TIFF whose samples (one vector per plane, or one interleaved) libtiff stores as given.
std::vector<uint8_t> tiff_file(const fs::path& p, const TiffLayout& s, const std::function<uint32_t(uint32_t, uint32_t, unsigned)>& sample) {
  // Describes the picture through `sample`, called with the column, row and channel, so the same
  // function can both write a file and check what was decoded. It returns the bytes of the
  // finished file, which also stays on disk for other readers.
  TIFF* t = TIFFOpen(platform::path_bytes(p).c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.bps);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.spp);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, s.planar);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, s.format);
  TIFFSetField(t, TIFFTAG_COMPRESSION, s.compression);
  if (s.cmyk) TIFFSetField(t, TIFFTAG_INKSET, INKSET_CMYK);
  const unsigned planes = s.planar == PLANARCONFIG_SEPARATE ? s.spp : 1, per_pixel = s.planar == PLANARCONFIG_SEPARATE ? 1 : s.spp;
  // Packs `n` pixels starting at column `x0`. For separate planes a row holds one channel, given
  // by `plane`; otherwise the channels are interleaved. The length is rounded up to whole bytes:
  // 23 samples of 12 bits are 276 bits and take 35 bytes.
  auto pack_row = [&](uint32_t y, uint32_t x0, uint32_t n, unsigned plane) {
    Bytes row((size_t(n) * per_pixel * s.bps + 7) / 8, 0);
    for (uint32_t i = 0; i < n * per_pixel; ++i) {
      const uint32_t x = x0 + i / per_pixel;
      const unsigned c = planes > 1 ? plane : i % per_pixel;
      // Edge tiles reach past the picture and are filled with zeros there. With 16-pixel tiles a
      // width of 23 leaves 7 real columns in the second tile and 9 of filling.
      const uint32_t v = x < s.w && y < s.h ? sample(x, y, c) : 0;
      if (s.bps == 16) {
        // 16-bit samples are passed in the machine's own byte order, which is what libtiff expects
        // from its callers.
        const uint16_t v16 = uint16_t(v);
        std::memcpy(&row[2 * i], &v16, 2);
      } else {
        for (unsigned k = 0; k < s.bps; ++k) {
          const uint64_t bit = uint64_t(i) * s.bps + k;
          // Other depths are a continuous bit string, highest bit first: the 12-bit samples 0xABC
          // and 0xDEF become AB CD EF. Samples may thus share a byte, so bits are added to it and
          // never assigned as a whole.
          if ((v >> (s.bps - 1 - k)) & 1) row[bit / 8] |= uint8_t(0x80 >> (bit % 8));
        }
      }
    }
    return row;
  };
  if (s.tile) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, s.tile);
    TIFFSetField(t, TIFFTAG_TILELENGTH, s.tile);
    for (unsigned plane = 0; plane < planes; ++plane) {
      for (uint32_t ty = 0; ty < s.h; ty += s.tile) {
        for (uint32_t tx = 0; tx < s.w; tx += s.tile) {
          Bytes tile;
          for (uint32_t r = 0; r < s.tile; ++r) {
            Bytes row = pack_row(ty + r, tx, s.tile, plane);
            tile.insert(tile.end(), row.begin(), row.end());
          }
          TIFFWriteTile(t, tile.data(), tx, ty, 0, uint16_t(plane));
        }
      }
    }
  } else {
    // Four rows per strip split even these small pictures into several strips, so a reader has to
    // cross strip boundaries; nine rows give strips of 4, 4 and 1.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 4);
    // The plane is the outer loop, so each plane is written completely before the next one starts,
    // which compressed output needs because strips must be filled in sequence.
    for (unsigned plane = 0; plane < planes; ++plane) {
      for (uint32_t y = 0; y < s.h; ++y) {
        Bytes row = pack_row(y, 0, s.w, plane);
        TIFFWriteScanline(t, row.data(), y, uint16_t(plane));
      }
    }
  }
  // The file is complete only after this call, so it has to come before the read below.
  TIFFClose(t);
  std::string bytes = test::read_file(p);
  return {bytes.begin(), bytes.end()};
}

class TiffVariants : public test::TempDirTest {};

TEST_F(TiffVariants, OddDepthsHalfFloatsAndTiledBilevel) {
  auto value = [](uint32_t x, uint32_t y, unsigned c, uint32_t max) { return (x * 977 + y * 131 + c * 71) % (max + 1); };
  // 12-bit grey and RGB, strips and tiles, scaled to 16 bits; ImageMagick reads them the same.
  for (TiffLayout s : {TiffLayout{.w = 23, .h = 9, .bps = 12}, TiffLayout{.w = 23, .h = 9, .bps = 12, .spp = 3, .photometric = PHOTOMETRIC_RGB, .tile = 16},
                     TiffLayout{.w = 23, .h = 9, .bps = 12, .spp = 3, .photometric = PHOTOMETRIC_RGB, .planar = PLANARCONFIG_SEPARATE},
                     TiffLayout{.w = 17, .h = 5, .bps = 6}}) {
    const uint32_t max = (1u << s.bps) - 1;
    auto file = tiff_file(dir / "t.tif", s, [&](uint32_t x, uint32_t y, unsigned c) { return value(x, y, c, max); });
    auto dec = decode_tiff(file, {});
    ASSERT_TRUE(dec) << s.bps << "-bit: " << dec.error();
    // Depths above 8 are widened to 16 bits and the rest to 8, so the 12-bit and the 6-bit layouts
    // take different paths through the checks.
    const bool wide = s.bps > 8;
    ASSERT_EQ(bytes_per_sample(dec->image.format), wide ? 2u : 1u);
    ASSERT_EQ(channels(dec->image.format), unsigned(s.spp));
    for (uint32_t y = 0; y < s.h; ++y) {
      for (uint32_t x = 0; x < s.w; ++x) {
        for (unsigned c = 0; c < s.spp; ++c) {
          const uint32_t target = wide ? 65535 : 255;
          // Scaling rounds to the nearest value by adding half the divisor. A 12-bit 4095 becomes
          // 65535 and a 1 becomes (65535 + 2047) / 4095 = 16; a 6-bit 1 becomes (255 + 31) / 63 =
          // 4. The largest product, 4095 x 65535, still fits in 32 bits.
          const uint32_t want = (value(x, y, c, max) * target + max / 2) / max;
          uint32_t got;
          if (wide) {
            uint16_t v;
            std::memcpy(&v, dec->image.row(y) + (size_t(x) * s.spp + c) * 2, 2);
            got = v;
          } else {
            got = dec->image.row(y)[size_t(x) * s.spp + c];
          }
          ASSERT_EQ(got, want) << s.bps << "-bit " << x << "," << y << "," << c;
        }
      }
    }
    PXL_NEEDS_TOOLS("/usr/bin/identify", "/usr/bin/convert");
    auto im = magick_rgba8(dir / "t.tif");
    ASSERT_TRUE(im);
    EXPECT_LE(max_diff(dec->image, *im), 1) << s.bps;
  }

  // 16-bit float RGB: the halves' own values.
  const uint16_t halves[3] = {0x3C00, 0x4100, 0x3400};  // 1.0, 2.5, 0.25
  auto f16 = tiff_file(dir / "h.tif", {.w = 3, .h = 2, .bps = 16, .spp = 3, .photometric = PHOTOMETRIC_RGB, .format = SAMPLEFORMAT_IEEEFP},
                       [&](uint32_t, uint32_t, unsigned c) { return uint32_t(halves[c]); });
  auto hd = decode_tiff(f16, {});
  ASSERT_TRUE(hd) << hd.error();
  ASSERT_EQ(hd->image.format, PixelFormat::rgb32f);
  float px[3];
  std::memcpy(px, hd->image.data.data(), sizeof px);
  EXPECT_FLOAT_EQ(px[0], 1.0f);
  EXPECT_FLOAT_EQ(px[1], 2.5f);
  EXPECT_FLOAT_EQ(px[2], 0.25f);

  // Tiled 1-bit grey whose width is not a multiple of the tile or of 8, compressed and not.
  for (uint16_t compression : {COMPRESSION_LZW, COMPRESSION_NONE}) {
    // 37 x 21 pixels in tiles of 16 leave 5 columns in the last tile across and 5 rows in the last
    // one down. A reader that takes the row length from the picture instead of the tile goes wrong
    // from the second tile row on.
    auto bits = tiff_file(dir / "b.tif", {.w = 37, .h = 21, .bps = 1, .tile = 16, .compression = compression},
                          [](uint32_t x, uint32_t y, unsigned) { return (x / 3 + y) % 2; });
    auto bd = decode_tiff(bits, {});
    ASSERT_TRUE(bd) << compression << ": " << bd.error();
    ASSERT_EQ(bd->image.format, PixelFormat::gray8);
    for (uint32_t y = 0; y < 21; ++y) {
      for (uint32_t x = 0; x < 37; ++x) {
        ASSERT_EQ(bd->image.row(y)[x], (x / 3 + y) % 2 ? 255 : 0) << compression << " " << x << "," << y;
      }
    }
  }
}

TEST_F(TiffVariants, SixteenBitCmykMatchesTheEightBitReading) {
  auto ink = [](uint32_t x, uint32_t y, unsigned c) { return uint32_t((x * 40 + y * 25 + c * 60) % 256); };
  auto eight = tiff_file(dir / "c8.tif", {.w = 20, .h = 12, .bps = 8, .spp = 4, .photometric = PHOTOMETRIC_SEPARATED, .cmyk = true}, ink);
  auto ref = decode_tiff(eight, {});
  ASSERT_TRUE(ref) << ref.error();
  for (TiffLayout s : {TiffLayout{.w = 20, .h = 12, .bps = 16, .spp = 4, .photometric = PHOTOMETRIC_SEPARATED, .cmyk = true},
                     TiffLayout{.w = 20, .h = 12, .bps = 16, .spp = 4, .photometric = PHOTOMETRIC_SEPARATED,
                              .planar = PLANARCONFIG_SEPARATE, .cmyk = true},
                     TiffLayout{.w = 20, .h = 12, .bps = 16, .spp = 4, .photometric = PHOTOMETRIC_SEPARATED,
                              .planar = PLANARCONFIG_SEPARATE, .tile = 16, .cmyk = true}}) {
    // Multiplying by 257 repeats the byte, 0x12 becoming 0x1212, so 255 maps to 65535 and each ink
    // keeps exactly the same share of its maximum. The 8-bit reading can then serve as the
    // reference for all three layouts.
    auto file = tiff_file(dir / "c16.tif", s, [&](uint32_t x, uint32_t y, unsigned c) { return ink(x, y, c) * 257; });
    auto dec = decode_tiff(file, {});
    ASSERT_TRUE(dec) << dec.error();
    EXPECT_EQ(bytes_per_sample(dec->image.format), 2u);
    // The comparison is made at 8 bits. The small tolerance leaves room for the CMYK conversion
    // rounding differently when it starts from 16-bit values.
    EXPECT_LE(max_diff(dec->image, ref->image), 2) << "planar " << s.planar << " tile " << s.tile;
  }
}

// --- lossless JPEG ---------------------------------------------------------------------------

// A lossless JPEG made by DCMTK from raw samples, cut out of the DICOM file it writes. DCMTK's
// exact codec stores 12-bit samples at 16-bit precision; its older codec keeps 12 bits but
// shifts the values (by their minimum) before coding them: then `samples` becomes what DCMTK's
// own decoder reads back, the reference for ours.
std::optional<Bytes> dcmtk_lossless(const fs::path& dir, uint32_t w, uint32_t h, unsigned spp, unsigned bits,
                                    std::vector<uint16_t>& samples, unsigned predictor, unsigned pt) {
  // Runs in three steps: describe the samples to `dump2dcm`, compress the result with `dcmcjpeg`,
  // and cut the JPEG stream out of the DICOM file. Its intermediate files have fixed names in
  // `dir`, so each call overwrites the last one's. Any failing tool gives an empty result.
  Bytes raw;
  for (uint16_t v : samples) {
    if (bits > 8) put_le16(raw, v);
    else raw.push_back(uint8_t(v));
  }
  save(dir / "px.raw", raw);
  const unsigned allocated = bits > 8 ? 16 : 8;
  std::string dump = "(0008,0016) UI =SecondaryCaptureImageStorage\n(0008,0018) UI [1.2.3.4.5]\n(0010,0010) PN [T]\n";
  dump += "(0028,0002) US " + std::to_string(spp) + "\n";
  dump += std::string("(0028,0004) CS [") + (spp == 3 ? "RGB" : "MONOCHROME2") + "]\n";
  // The planar configuration belongs to colour images only; 0 means the samples are interleaved by
  // pixel, as `raw` holds them.
  if (spp == 3) dump += "(0028,0006) US 0\n";
  dump += "(0028,0010) US " + std::to_string(h) + "\n(0028,0011) US " + std::to_string(w) + "\n";
  // For 12-bit samples these become 16 bits allocated, 12 stored and 11 as the highest bit,
  // followed by 0 for unsigned.
  dump += "(0028,0100) US " + std::to_string(allocated) + "\n(0028,0101) US " + std::to_string(bits) +
          "\n(0028,0102) US " + std::to_string(bits - 1) + "\n(0028,0103) US 0\n";
  dump += std::string("(7fe0,0010) ") + (allocated == 16 ? "OW" : "OB") + " =" + test::tool_path(dir / "px.raw") + "\n";
  test::write_file(dir / "d.txt", dump);
  if (!test::tool_output("dump2dcm", {"+te", dir / "d.txt", dir / "in.dcm"}, test::ToolErrors::show)) return std::nullopt;
  std::vector<test::ToolArg> compress{"+el"};
  if (bits == 12) compress.emplace_back("+pl");
  for (const std::string& a : {std::string("+sv"), std::to_string(predictor), std::string("+pt"), std::to_string(pt)}) {
    compress.emplace_back(a);
  }
  compress.emplace_back(dir / "in.dcm");
  compress.emplace_back(dir / "out.dcm");
  if (!test::tool_output("dcmcjpeg", compress)) return std::nullopt;
  if (bits == 12) {
    if (!test::tool_output("dcmdjpeg", {"+te", dir / "out.dcm", dir / "back.dcm"}, test::ToolErrors::show)) {
      return std::nullopt;
    }
    // Explicit little-endian pixel data: tag, "OW", two reserved bytes, a 32-bit length.
    const std::string back = test::read_file(dir / "back.dcm");
    // The length is given explicitly because the tag contains a zero byte that would end an
    // ordinary literal. Searching from the back finds the last occurrence, and the 12 bytes added
    // below skip the element's header.
    const size_t at = back.rfind(std::string("\xE0\x7F\x10\x00OW", 6));
    if (at == std::string::npos || back.size() < at + 12 + 2 * samples.size()) return std::nullopt;
    for (size_t i = 0; i < samples.size(); ++i) {
      // Overwrites the caller's samples, so afterwards `samples` is the reference and no longer
      // the input. The casts to uint8_t prevent sign extension of bytes above 0x7F.
      samples[i] = uint16_t(uint8_t(back[at + 12 + 2 * i]) | uint8_t(back[at + 13 + 2 * i]) << 8);
    }
  }
  std::string d = test::read_file(dir / "out.dcm");
  // The stream runs from the first start marker to the last end marker; the 2 added below keeps
  // the end marker itself.
  const size_t start = d.find("\xFF\xD8\xFF"), end = d.rfind("\xFF\xD9");
  if (start == std::string::npos || end == std::string::npos) return std::nullopt;
  return Bytes(d.begin() + long(start), d.begin() + long(end) + 2);
}

class LosslessJpeg : public test::TempDirTest {};

TEST_F(LosslessJpeg, EveryPredictorDepthAndComponentCountGivesBackTheSamples) {
  PXL_NEEDS_TOOLS("dump2dcm", "dcmcjpeg", "dcmdjpeg");
  struct Case {
    unsigned spp, bits, predictor, pt;
  };
  std::vector<Case> cases;
  // Predictors 1 to 7 are all run at 12 bits; the entries after them cover the other depths, three
  // components and a point transform without repeating every combination.
  for (unsigned p = 1; p <= 7; ++p) cases.push_back({1, 12, p, 0});
  cases.push_back({1, 16, 6, 0});
  cases.push_back({1, 8, 1, 0});
  cases.push_back({3, 8, 4, 0});
  cases.push_back({3, 8, 7, 0});
  cases.push_back({1, 12, 1, 2});
  std::mt19937 rng(9);
  for (const Case& c : cases) {
    const uint32_t w = 19, h = 11;
    std::vector<uint16_t> samples(size_t(w) * h * c.spp);
    // Smooth with some noise, so that the predictors have something to do.
    for (size_t i = 0; i < samples.size(); ++i) {
      const uint32_t max = (1u << c.bits) - 1;
      samples[i] = uint16_t(std::min<uint32_t>(max, uint32_t((i * max) / samples.size() + rng() % 64)));
      // With a point transform of 2 the low two bits are cleared, 13 becoming 12. Left in place,
      // they could not survive the coding and the comparison would fail.
      samples[i] = uint16_t(samples[i] >> c.pt << c.pt);  // the point transform drops these bits
    }
    // `samples` is passed by reference and may be replaced for 12-bit cases, so the expected
    // values below have to be read after this call.
    auto jpeg = dcmtk_lossless(dir, w, h, c.spp, c.bits, samples, c.predictor, c.pt);
    ASSERT_TRUE(jpeg) << "dcmtk could not make the fixture: bits " << c.bits << " predictor " << c.predictor;
    const uint8_t sof3[] = {0xFF, 0xC3};
    auto sof = std::search(jpeg->begin(), jpeg->end(), std::begin(sof3), std::end(sof3));
    ASSERT_TRUE(sof != jpeg->end() && jpeg->end() - sof > 4);
    // The precision byte comes after the two marker bytes and the two length bytes. Checking it
    // confirms that the fixture really has the depth the case is meant to test, and not 16 bits in
    // place of 12.
    ASSERT_EQ(sof[4], c.bits) << "the fixture's sample precision";
    auto dec = decode_jpeg(*jpeg, {});
    ASSERT_TRUE(dec) << "predictor " << c.predictor << ": " << dec.error();
    ASSERT_EQ(dec->image.width, w);
    ASSERT_EQ(channels(dec->image.format), c.spp);
    const uint32_t max = (1u << c.bits) - 1;
    for (size_t i = 0; i < samples.size(); ++i) {
      uint32_t got;
      if (c.bits > 8) {
        uint16_t v;
        std::memcpy(&v, dec->image.data.data() + 2 * i, 2);
        got = v;
      } else {
        got = dec->image.data[i];
      }
      // At 16 bits the scaling leaves the value as it is, and its largest intermediate, 65535 x
      // 65535 + 32767, still just fits in 32 bits. At 12 bits the range is stretched so that 4095
      // becomes 65535.
      const uint32_t want = c.bits > 8 ? (uint32_t(samples[i]) * 65535 + max / 2) / max : samples[i];
      ASSERT_EQ(got, want) << "bits " << c.bits << " predictor " << c.predictor << " sample " << i;
    }
  }
}

TEST(LosslessJpegRestarts, EachIntervalStartsAfreshFromTheDefaultPrediction) {
  // DCMTK writes no restart markers, so this stream is worked by hand: 4 x 2 grey, 8 bits,
  // predictor 1, a restart after each row; codes "0" for a difference of 0 and "10" + one bit
  // for +-1. Row 0: +1 0 -1 0 from 128; row 1 starts again at 128: 0 +1 0 0.
  const Bytes jpeg = {0xFF, 0xD8,
                      0xFF, 0xC4, 0x00, 0x15, 0x00, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                      0xFF, 0xC3, 0x00, 0x0B, 8, 0, 2, 0, 4, 1, 1, 0x11, 0,
                      0xFF, 0xDD, 0x00, 0x04, 0x00, 0x04,
                      0xFF, 0xDA, 0x00, 0x08, 1, 1, 0x00, 1, 0, 0,
                      0xA8, 0xFF, 0xD0, 0x53,
                      0xFF, 0xD9};
  auto dec = decode_jpeg(jpeg, {});
  ASSERT_TRUE(dec) << dec.error();
  // The first row's codes are 101, 0, 100, 0, which make the byte A8. The second row's are 0, 101,
  // 0, 0, padded with ones to 53. If the prediction carried over the restart, the second row would
  // be predicted from the first and not from 128; here that shows only in the rule, as the row
  // above also ends and begins near 128.
  EXPECT_EQ(bytes_of(dec->image), (Bytes{129, 129, 128, 128, 128, 129, 129, 129}));
  // The same stream cut before its second row is damaged, not a variant.
  Bytes cut(jpeg.begin(), jpeg.begin() + 57);
  auto broken = decode_jpeg(cut, {});
  ASSERT_FALSE(broken);
  // The distinction matters to callers: an unsupported file may be passed on to the engine, while
  // a damaged one is refused at once.
  EXPECT_FALSE(broken.error().unsupported);
}

// --- PAM and APNG ---------------------------------------------------------------------------

TEST(PamVariants, TupleTypeNotMatchingTheDepthIsReadByDepth) {
  // The tuple type suggests four channels, but the two pixels have just six bytes. Reading by the
  // name would need eight, so the depth line has to win.
  const std::string head = "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  Bytes file(head.begin(), head.end());
  file.insert(file.end(), {1, 2, 3, 4, 5, 6});
  auto dec = decode_pnm(file, {});
  ASSERT_TRUE(dec) << dec.error();
  EXPECT_EQ(dec->image.format, PixelFormat::rgb8);
  EXPECT_EQ(bytes_of(dec->image), (Bytes{1, 2, 3, 4, 5, 6}));
}

using test::crc32_of;

// PNG stores its numbers with the highest byte first, the reverse of the formats above.
void put_be32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

Bytes chunk(const char* type, const Bytes& data) {
  Bytes c;
  put_be32(c, uint32_t(data.size()));
  c.insert(c.end(), type, type + 4);
  c.insert(c.end(), data.begin(), data.end());
  // The checksum covers the type and the data but not the length, hence the 4 bytes skipped at the
  // start.
  put_be32(c, crc32_of(c.data() + 4, c.size() - 4));
  return c;
}

// The chunks of a PNG from our encoder: (type, data) in order.
std::vector<std::pair<std::string, Bytes>> chunks_of(const Bytes& png) {
  std::vector<std::pair<std::string, Bytes>> out;
  // Starts after the 8-byte signature. Each chunk takes 12 bytes besides its data: length, type
  // and checksum. The checksums are not kept, as `chunk` computes them again when the file is put
  // together.
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t n = uint32_t(png[at]) << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
    out.push_back({std::string(png.begin() + long(at) + 4, png.begin() + long(at) + 8),
                   Bytes(png.begin() + long(at) + 8, png.begin() + long(at) + 8 + n)});
    at += 12 + n;
  }
  return out;
}

Bytes fctl(uint32_t seq, uint32_t w, uint32_t h, uint32_t x, uint32_t y, uint8_t dispose) {
  Bytes d;
  for (uint32_t v : {seq, w, h, x, y}) put_be32(d, v);
  // A delay of 1/10 second, then the disposal and a blend mode of 0, which replaces the region.
  // Together with the five numbers before it the chunk has its required 26 bytes.
  d.insert(d.end(), {0, 1, 0, 10, dispose, 0});
  return d;
}

class ApngVariants : public test::TempDirTest {};

TEST_F(ApngVariants, DefaultImageWhateverTheAnimationSays) {
  const Image base = small_picture(16, 12), patch = small_picture(5, 4);
  MemoryWriter base_png, patch_png;
  ASSERT_TRUE(encode_png(base, base_png));
  ASSERT_TRUE(encode_png(patch, patch_png));
  auto base_chunks = chunks_of(base_png.bytes), patch_chunks = chunks_of(patch_png.bytes);
  // Copies the base picture chunk by chunk and slips the animation chunks in on the way. `build(0,
  // false)` announces an animation of zero frames and has no frame control; `build(2, true)` makes
  // the default image the first frame and adds a second.
  auto build = [&](uint32_t frames, bool with_sub_frame) {
    Bytes f(base_png.bytes.begin(), base_png.bytes.begin() + 8);
    bool announced = false;
    for (auto& [type, data] : base_chunks) {
      // The animation header goes in once, ahead of the first image data. An encoder may split the
      // data into several chunks, and repeating the header before each would break the file.
      if (type == "IDAT" && announced) {
        // further image data of the default image
      } else if (type == "IDAT" && frames) {
        announced = true;
        Bytes actl;
        put_be32(actl, with_sub_frame ? 2 : frames);
        put_be32(actl, 0);
        Bytes a = chunk("acTL", actl), c = chunk("fcTL", fctl(0, 16, 12, 0, 0, 2));
        f.insert(f.end(), a.begin(), a.end());
        f.insert(f.end(), c.begin(), c.end());
      } else if (type == "IDAT" && !with_sub_frame) {
        announced = true;
        Bytes actl;
        put_be32(actl, 0);  // a zero frame count
        put_be32(actl, 0);
        Bytes a = chunk("acTL", actl);
        f.insert(f.end(), a.begin(), a.end());
      }
      if (type == "IEND" && with_sub_frame) {
        // The second frame: a 5 x 4 region at (3, 2), disposed to the previous state.
        Bytes c = chunk("fcTL", fctl(1, 5, 4, 3, 2, 2));
        f.insert(f.end(), c.begin(), c.end());
        for (auto& [ptype, pdata] : patch_chunks) {
          if (ptype != "IDAT") continue;
          Bytes fd;
          put_be32(fd, 2);
          // Frame data is ordinary image data behind a 4-byte sequence number, so the patch's own
          // compressed stream can be used unchanged.
          fd.insert(fd.end(), pdata.begin(), pdata.end());
          Bytes fdat = chunk("fdAT", fd);
          f.insert(f.end(), fdat.begin(), fdat.end());
        }
      }
      Bytes c = chunk(type.c_str(), data);
      f.insert(f.end(), c.begin(), c.end());
    }
    return f;
  };
  for (bool sub : {false, true}) {
    Bytes file = build(sub ? 2 : 0, sub);
    auto dec = decode_png(file, {});
    ASSERT_TRUE(dec) << dec.error();
    // The patch has different pixels at (3, 2), so a reader that drew the second frame over the
    // first would not match the base.
    EXPECT_EQ(bytes_of(dec->image), bytes_of(base)) << sub;
    save(dir / "a.png", file);
    PXL_NEEDS_TOOLS("/usr/bin/identify", "/usr/bin/convert");
    auto im = magick_rgba8(dir / "a.png");
    ASSERT_TRUE(im);
    EXPECT_EQ(max_diff(dec->image, *im), 0) << sub;
  }
}

// --- the engine as a second reader --------------------------------------------------------------

using test::FAKE_ENGINE;

class SecondReader : public test::TempDirTest {
 protected:
  void SetUp() override {
    // The base class goes first, because the paths below are built from its temporary directory.
    TempDirTest::SetUp();
    // A lossless JPEG with subsampled components, which our decoder does not read, and a
    // baseline JPEG cut in half.
    variant = dir / "subsampled-lossless.jpg";
    // The first component samples at 2 x 1 and the second at 1 x 1. There is no scan after the
    // frame header, so the refusal has to come from the header alone.
    save(variant, {0xFF, 0xD8, 0xFF, 0xC3, 0, 14, 8, 0, 2, 0, 2, 2, 1, 0x21, 0, 2, 0x11, 0, 0xFF, 0xD9});
    MemoryWriter jpg;
    EXPECT_TRUE(encode_jpeg(small_picture(64, 64), 90, jpg));
    jpg.bytes.resize(jpg.bytes.size() / 2);
    damaged = dir / "cut.jpg";
    save(damaged, jpg.bytes);
  }
  void engine_ready() {
    env.set("PXL_MAGICK", FAKE_ENGINE.string());
    env.set("FAKE_MAGICK_ARGS", (dir / "args.txt").string());
    env.set("FAKE_MAGICK_WRITE", "1");
    test::write_file(dir / "stdout.txt", "40 30\n");
    env.set("FAKE_MAGICK_STDOUT", (dir / "stdout.txt").string());
  }
  ConvertRequest request(const fs::path& source) {
    ConvertRequest r;
    r.source = source;
    // The output is a partial file in the test's directory, which lets a test check that a failed
    // conversion leaves none behind.
    r.output = dir / "out.png.part";
    r.format = find_format("png");
    r.quality = 90;
    r.cancel = std::make_shared<std::atomic<bool>>(false);
    return r;
  }
  fs::path variant, damaged;
};

TEST_F(SecondReader, UnsupportedVariantsGoToTheEngineWhenItIsReady) {
  auto own = open_image(variant);
  ASSERT_FALSE(own);
  // This flag is what opens the way to the engine in the steps that follow, so it is checked on
  // our own decoder first.
  EXPECT_TRUE(own.error().unsupported) << own.error();

  engine_ready();
  auto converted = convert_file(request(variant));
  ASSERT_TRUE(converted) << converted.error();
  EXPECT_EQ(*converted, "imagemagick");
  env.unset("FAKE_MAGICK_WRITE");  // the thumbnail run writes to standard output
  auto probed = probe_image(variant);
  ASSERT_TRUE(probed) << probed.error();
  // The picture itself is 2 x 2, so 40 x 30 can only have come from the engine's answer.
  EXPECT_EQ((*probed)["w"], 40);
  EXPECT_EQ((*probed)["h"], 30);

  // When the engine cannot read it either, the row shows the engine's verdict.
  test::write_file(dir / "stderr.txt", "magick: no decode delegate for this image format `JPEG'\n");
  env.set("FAKE_MAGICK_STDERR", (dir / "stderr.txt").string());
  // From here on the engine is present but fails. The order of the steps matters, as each one
  // changes the environment left by the one before it.
  env.set("FAKE_MAGICK_EXIT", "1");
  env.unset("FAKE_MAGICK_STDOUT");
  const std::string verdict = "This file can't be read (damaged, or not an image).";
  auto engine_refused = convert_file(request(variant));
  ASSERT_FALSE(engine_refused);
  EXPECT_EQ(engine_refused.error(), verdict);
  auto unread = probe_image(variant);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error(), verdict);

  // Now there is no engine at that path. Conversion falls back to our decoder's own explanation,
  // while probing does not fail but reports the file as pending.
  env.set("PXL_MAGICK", (dir / "no-engine" / "magick").string());
  auto refused = convert_file(request(variant));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "This image can't be read: Subsampled lossless JPEG files are not supported.");
  auto pending = probe_image(variant);
  ASSERT_TRUE(pending);
  EXPECT_EQ((*pending)["pending"], true);
}

TEST_F(SecondReader, DamagedFilesFailAtOnceWithTheDecodersWords) {
  engine_ready();
  env.unset("FAKE_MAGICK_WRITE");
  auto own = open_image(damaged);
  ASSERT_FALSE(own);
  EXPECT_FALSE(own.error().unsupported);
  auto converted = convert_file(request(damaged));
  ASSERT_FALSE(converted);
  EXPECT_EQ(converted.error(), std::string(own.error()));
  auto probed = probe_image(damaged);
  ASSERT_FALSE(probed);
  // The probe is compared with a decode at thumbnail size, which may word its error differently
  // from the full-size decode used for the conversion.
  EXPECT_EQ(probed.error(), std::string(open_image_sized(damaged, thumbnail_size).error()));
  // The engine was ready throughout this test, so the missing file shows that it was not
  // consulted, not merely that its answer was ignored.
  EXPECT_FALSE(fs::exists(dir / "args.txt")) << "the engine was asked";
  EXPECT_FALSE(fs::exists(dir / "out.png.part"));
}

}  // namespace
}  // namespace pxl
