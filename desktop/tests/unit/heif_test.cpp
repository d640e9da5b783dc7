// The HEIF-family reader on files made here with libheif's encoder (or assembled around items it
// coded): orientation and crop transforms, grids (read tile by tile, and the file layouts that
// are left to libheif's whole decode), alpha, 10-bit, embedded thumbnails, colour, damaged files,
// recognition by brand and the built-in route with no engine.
#include <gtest/gtest.h>

#include <lcms2.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <thread>

#include "codecs/codec.hpp"
#include "codecs/heif_brand.hpp"
#include "codecs/heif_items.hpp"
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

// libheif's own assembly of the primary grid with its transforms left out, as RGB: 8-bit as
// decoded, deeper samples widened to 16 bits.
Image libheif_untransformed(const hm::Bytes& file) {
  std::unique_ptr<heif_context, void (*)(heif_context*)> ctx(heif_context_alloc(), heif_context_free);
  hm::check(heif_context_read_from_memory_without_copy(ctx.get(), file.data(), file.size(), nullptr), "read");
  heif_image_handle* handle = nullptr;
  hm::check(heif_context_get_primary_image_handle(ctx.get(), &handle), "primary");
  std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> owned(handle,
                                                                               heif_image_handle_release);
  std::unique_ptr<heif_decoding_options, void (*)(heif_decoding_options*)> opts(heif_decoding_options_alloc(),
                                                                                heif_decoding_options_free);
  opts->ignore_transformations = 1;
  heif_image* raw = nullptr;
  hm::check(heif_decode_image(handle, &raw, heif_colorspace_RGB, heif_chroma_444, opts.get()), "decode");
  hm::HeifImagePtr img(raw);
  const int w = heif_image_get_width(raw, heif_channel_R), h = heif_image_get_height(raw, heif_channel_R);
  const int bits = heif_image_get_bits_per_pixel_range(raw, heif_channel_R);
  const uint32_t max = (1u << bits) - 1;
  Image out = *make_image(uint32_t(w), uint32_t(h), bits > 8 ? PixelFormat::rgb16 : PixelFormat::rgb8);
  const heif_channel channels[3] = {heif_channel_R, heif_channel_G, heif_channel_B};
  for (int c = 0; c < 3; ++c) {
    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(raw, channels[c], &stride);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        if (bits <= 8) {
          out.row(uint32_t(y))[x * 3 + c] = plane[y * stride + x];
        } else {
          const uint32_t v = reinterpret_cast<const uint16_t*>(plane + y * stride)[x];
          auto* row = reinterpret_cast<uint16_t*>(out.row(uint32_t(y)));
          row[x * 3 + c] = uint16_t((v * 65535 + max / 2) / max);
        }
      }
    }
  }
  return out;
}

TEST(Heif, GridsReadTileByTileAreLibheifsOwnAssemblyTurnedAndMirrored) {
  need_hevc();
  struct Case {
    int bits;
    std::vector<hm::Bytes> transforms;
  };
  // 200 x 136 in tiles of 64: the right column and the bottom row stick out of the picture.
  const Case cases[] = {
      {8, {}},
      {8, {hm::irot(1)}},
      {8, {hm::irot(2)}},
      {8, {hm::irot(3)}},
      {8, {hm::imir(0)}},
      {8, {hm::imir(1)}},
      {8, {hm::irot(1), hm::imir(0)}},
      {8, {hm::imir(1), hm::irot(3)}},
      // libheif 1.15 mirrors no deeper samples itself; read by tiles they are.
      {10, {hm::irot(3), hm::imir(1)}},
  };
  for (const Case& c : cases) {
    const std::string what =
        std::to_string(c.bits) + " bits, " + std::to_string(c.transforms.size()) + " transforms";
    hm::Picture pic{blocks(200, 136), {}, 64, c.transforms, std::nullopt, 0, std::nullopt};
    if (c.bits > 8) {
      pic.image = convert_image(pic.image, PixelFormat::rgb16);
      pic.coding.bits = c.bits;
    }
    hm::Bytes file;
    try {
      file = hm::assemble(pic);
    } catch (const std::exception& e) {
      ADD_FAILURE() << what << ": libheif's encoder failed: " << e.what();
      continue;
    }
    auto decoded = decode(file);
    ASSERT_TRUE(decoded) << what << ": " << decoded.error();
    Image want = libheif_untransformed(file);
    for (const auto& t : c.transforms) want = reference_transform(want, t);
    EXPECT_EQ(decoded->full_width, want.width) << what;
    EXPECT_EQ(decoded->full_height, want.height) << what;
    ASSERT_EQ(decoded->image.format, want.format) << what;
    ASSERT_EQ(decoded->image.width, want.width) << what;
    EXPECT_TRUE(decoded->image.data == want.data) << what << ": the pixels differ from libheif's";
  }
}

// A grid of rows x columns cells that all show one coded tile (a grid may name an item more than
// once): large pictures for the price of coding one tile.
hm::Bytes repeated_tile_grid(const Image& tile, uint32_t rows, uint32_t columns, uint32_t w, uint32_t h,
                             const std::vector<hm::Bytes>& transforms = {}) {
  hm::FileLayout f;
  hm::Bytes descriptor{0, 0, uint8_t(rows - 1), uint8_t(columns - 1)};
  hm::be(descriptor, w, 2);
  hm::be(descriptor, h, 2);
  hm::Item grid{"grid", false, descriptor, {}};
  grid.props.push_back({f.add_property(hm::ispe(w, h)), false});
  for (const auto& t : transforms) grid.props.push_back({f.add_property(t), true});
  f.primary = f.add_item(std::move(grid));
  hm::Coded c = hm::code_item(tile, {});
  hm::Item coded{c.item_type, true, std::move(c.data), {}};
  coded.props.push_back({f.add_property(c.config), true});
  coded.props.push_back({f.add_property(hm::ispe(c.width, c.height)), false});
  const uint16_t id = f.add_item(std::move(coded));
  f.references.push_back({"dimg", f.primary, std::vector<uint16_t>(size_t(rows) * columns, id)});
  return hm::write_file(f);
}

// `tile` repeated over w x h from the top left.
Image repeat_tile(const Image& tile, uint32_t w, uint32_t h) {
  Image out = *make_image(w, h, tile.format);
  const size_t bpp = bytes_per_pixel(tile.format);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      std::memcpy(out.row(y) + x * bpp, tile.row(y % tile.height) + (x % tile.width) * bpp, bpp);
    }
  }
  return out;
}

TEST(Heif, AGridPhotoIsHeldOnceWhileItDecodes) {
  need_hevc();
  // 1024 x 768 (2.25 MB as RGB) in 48 tiles of 128: its picture and two tiles' working room fit
  // 3.5 MB. libheif's whole decode holds its planes and a turned copy besides: the same grid with
  // a crop, which goes that way, does not fit.
  const Image tile = blocks(128, 128);
  const hm::Bytes grid = repeated_tile_grid(tile, 6, 8, 1024, 768, {hm::irot(3)});
  const hm::Bytes cropped =
      repeated_tile_grid(tile, 6, 8, 1024, 768, {hm::irot(3), hm::clap(700, 1000, 0, 0)});
  const uint64_t saved = set_decode_memory_budget(3584ull << 10);
  const uint64_t before = decode_memory_in_use();
  {
    auto decoded = decode(grid);
    EXPECT_TRUE(decoded) << decoded.error();
    if (decoded) {
      EXPECT_EQ(decoded->image.width, 768u);
      EXPECT_EQ(decoded->image.height, 1024u);
      expect_same_blocks(decoded->image, apply_orientation(repeat_tile(tile, 1024, 768), 6), "repeated tile");
    }
    auto refused = decode(cropped);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), TOO_LARGE_TEXT);
  }
  set_decode_memory_budget(saved);
  EXPECT_EQ(decode_memory_in_use(), before) << "a charge was not given back";
}

TEST(Heif, ACancelledGridDecodeStopsBetweenTiles) {
  need_hevc();
  // 4096 x 4096 in 256 tiles: long enough to be cancelled once its picture is allocated.
  const hm::Bytes grid = repeated_tile_grid(blocks(256, 256), 16, 16, 4096, 4096);
  const uint64_t before = decode_memory_in_use();
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  auto decoding = std::async(std::launch::async, [&] {
    WorkScope scope(cancel);
    return decode(grid);
  });
  while (decode_memory_in_use() < before + 4096ull * 4096 * 3 &&
         decoding.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
  }
  cancel->store(true);
  auto r = decoding.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CANCELLED_TEXT);
  EXPECT_EQ(decode_memory_in_use(), before);
}

TEST(Heif, ADamagedTileSaysSo) {
  need_hevc();
  hm::Picture pic{blocks(128, 128), {}, 64, {hm::irot(1)}, std::nullopt, 0, std::nullopt};
  hm::Bytes file = hm::assemble(pic);
  file.resize(file.size() - 30);  // into the last tile's data
  auto r = decode(file);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("The HEIC file is damaged: ")) << r.error();
  EXPECT_FALSE(r.error().unsupported) << r.error();
}

// Grid files assembled around stand-in tile data (the layout is read without decoding).
struct GridFile {
  uint32_t rows = 2, columns = 3;
  hm::Bytes descriptor;  // empty: version 0, 16-bit fields, 150 x 100
  std::vector<hm::Bytes> grid_props = {hm::irot(1), hm::imir(0)};
  std::vector<hm::Bytes> first_tile_props;
  std::string tile_type = "hvc1";
  int missing_tiles = 0;
  bool second_dimg = false;
  bool primary_is_tile = false;

  hm::Bytes make() const {
    hm::FileLayout f;
    hm::Bytes d = descriptor;
    if (d.empty()) {
      d = {0, 0, uint8_t(rows - 1), uint8_t(columns - 1)};
      hm::be(d, 150, 2);
      hm::be(d, 100, 2);
    }
    hm::Item grid{"grid", false, d, {}};
    grid.props.push_back({f.add_property(hm::ispe(150, 100)), false});
    for (const auto& p : grid_props) grid.props.push_back({f.add_property(p), true});
    const uint16_t grid_id = f.add_item(std::move(grid));
    hm::Reference dimg{"dimg", grid_id, {}};
    for (uint32_t i = 0; i < rows * columns - uint32_t(missing_tiles); ++i) {
      hm::Item t{tile_type, true, hm::Bytes{1, 2, 3, 4}, {}};
      t.props.push_back({f.add_property(hm::ispe(64, 64)), false});
      if (i == 0) {
        for (const auto& p : first_tile_props) t.props.push_back({f.add_property(p), true});
      }
      dimg.to.push_back(f.add_item(std::move(t)));
    }
    f.references.push_back(dimg);
    if (second_dimg) f.references.push_back({"dimg", grid_id, dimg.to});
    f.primary = primary_is_tile ? dimg.to[0] : grid_id;
    return hm::write_file(f);
  }
};

TEST(HeifGrid, TheLayoutIsReadOnlyFromFilesThatLeaveNoDoubt) {
  const hm::Bytes plain = GridFile{}.make();
  auto layout = heif_grid_layout(plain);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->primary, 1u);
  EXPECT_EQ(layout->rows, 2u);
  EXPECT_EQ(layout->columns, 3u);
  EXPECT_EQ(layout->width, 150u);
  EXPECT_EQ(layout->height, 100u);
  EXPECT_EQ(layout->tiles, (std::vector<uint32_t>{2, 3, 4, 5, 6, 7}));
  ASSERT_EQ(layout->transforms.size(), 2u);
  EXPECT_FALSE(layout->transforms[0].mirror);
  EXPECT_EQ(layout->transforms[0].value, 1);
  EXPECT_TRUE(layout->transforms[1].mirror);
  EXPECT_EQ(layout->transforms[1].value, 0);
  // Each hidden flag is the last byte of its infe's flags, right after the version (2).
  ASSERT_EQ(layout->hidden_flags.size(), 6u);
  for (size_t at : layout->hidden_flags) {
    ASSERT_GE(at, 8u);
    EXPECT_EQ(std::string(plain.begin() + long(at) - 7, plain.begin() + long(at) - 3), "infe");
    EXPECT_EQ(plain[at - 3], 2);
    EXPECT_EQ(plain[at], 1);
  }

  GridFile wide;
  wide.descriptor = {0, 1, 1, 2};
  hm::be(wide.descriptor, 70000, 4);
  hm::be(wide.descriptor, 9, 4);
  layout = heif_grid_layout(wide.make());
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->width, 70000u);
  EXPECT_EQ(layout->height, 9u);

  // Files whose grid libheif decodes whole, or that are no grid at all.
  struct Case {
    const char* what;
    GridFile file;
  };
  std::vector<Case> refused;
  auto with = [&](const char* what, auto change) {
    GridFile f;
    change(f);
    refused.push_back({what, f});
  };
  with("a crop on the grid", [](GridFile& f) { f.grid_props.push_back(hm::clap(100, 80, 0, 0)); });
  with("two turns on the grid", [](GridFile& f) { f.grid_props.push_back(hm::irot(2)); });
  with("a turned tile", [](GridFile& f) { f.first_tile_props = {hm::irot(1)}; });
  with("a tile that is a grid itself", [](GridFile& f) { f.tile_type = "grid"; });
  with("fewer tiles than cells", [](GridFile& f) { f.missing_tiles = 1; });
  with("two lists of tiles", [](GridFile& f) { f.second_dimg = true; });
  with("a primary image that is no grid", [](GridFile& f) { f.primary_is_tile = true; });
  with("a descriptor of another version", [](GridFile& f) {
    f.descriptor = {1, 0, 1, 2, 0, 150, 0, 100};
  });
  with("a descriptor cut short", [](GridFile& f) { f.descriptor = {0, 1, 1, 2, 0, 0, 0, 150}; });
  for (const Case& c : refused) EXPECT_FALSE(heif_grid_layout(c.file.make())) << c.what;
  // Cut anywhere inside the meta box.
  for (size_t keep : {size_t(40), plain.size() / 2}) {
    EXPECT_FALSE(heif_grid_layout(std::span(plain.data(), keep))) << keep;
  }
  // Two meta boxes (libheif would read the last).
  hm::Bytes two_metas = plain;
  const auto top = hm::children(plain, 0, plain.size());
  const hm::BoxRef& meta = hm::find(top, "meta");
  two_metas.insert(two_metas.end(), plain.begin() + long(meta.start), plain.begin() + long(meta.end));
  EXPECT_FALSE(heif_grid_layout(two_metas));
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

// Pictures coded in ways Debian's libheif 1.15 has no decoder for (it reads such an item as a
// missing image): refused as a variant another reader may have, not as a damaged file.
TEST(Heif, CodingsLibheifLacksAreVariantsNotDamage) {
  MemoryWriter jpeg;
  ASSERT_TRUE(encode_jpeg(blocks(32, 32), 90, jpeg));
  struct Case {
    const char* type;
    bool grid;
    std::string_view name;
  };
  const Case cases[] = {
      {"jpeg", false, "JPEG"},      {"avc1", false, "AVC (H.264)"}, {"j2k1", false, "JPEG 2000"},
      {"unci", false, "uncompressed samples"}, {"jpeg", true, "JPEG"},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.type) + (c.grid ? " tiles" : "");
    hm::FileLayout f;
    hm::Item coded{c.type, c.grid, jpeg.bytes, {}};
    coded.props.push_back({f.add_property(hm::ispe(32, 32)), false});
    if (c.grid) {
      hm::Item grid{"grid", false, {0, 0, 0, 1, 0, 64, 0, 32}, {}};
      grid.props.push_back({f.add_property(hm::ispe(64, 32)), false});
      f.primary = f.add_item(std::move(grid));
      const uint16_t a = f.add_item(coded), b = f.add_item(coded);
      f.references.push_back({"dimg", f.primary, {a, b}});
    } else {
      f.primary = f.add_item(std::move(coded));
    }
    const hm::Bytes file = hm::write_file(f);
    EXPECT_EQ(heif_coding_lacking(file), c.name) << what;
    auto r = decode(file);
    ASSERT_FALSE(r) << what;
    EXPECT_TRUE(r.error().unsupported) << what << ": " << r.error();
    EXPECT_EQ(std::string(r.error()),
              "The HEIC file uses a feature this reader lacks: its picture is coded as " + std::string(c.name) + ".")
        << what;
  }
  // What libheif decodes is no such variant, damaged or not.
  if (hm::can_encode(heif_compression_HEVC)) {
    hm::Bytes hevc = hm::encode(blocks(64, 64), {});
    EXPECT_FALSE(heif_coding_lacking(hevc));
    hevc.resize(hevc.size() - 40);
    auto r = decode(hevc);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().unsupported) << r.error();
  }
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
