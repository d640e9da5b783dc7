// Writes the HEIF-family seeds of fuzz_heif into a folder: small HEIC and AVIF files made with
// libheif's encoder and assembled around its items (grids with and without a crop, transforms in
// several orders, alpha, 10-bit, thumbnails, ICC and nclx colour, EXIF beside irot), so the fuzzer
// starts in every path.
//   make_heif_seeds FOLDER
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "heif/heif_maker.hpp"

namespace hm = pxl::heif_maker;

namespace {

pxl::Image pattern(uint32_t w, uint32_t h, pxl::PixelFormat f) {
  pxl::Image img = *pxl::make_image(w, h, f);
  const unsigned bs = pxl::bytes_per_sample(f), n = pxl::channels(f);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      for (unsigned c = 0; c < n; ++c) {
        const uint32_t v = c == 3 ? (x * 255 / w) : ((x * (c + 1) * 9 + y * 7) % 256);
        uint8_t* p = img.row(y) + (size_t(x) * n + c) * bs;
        if (bs == 1) *p = uint8_t(v);
        else *reinterpret_cast<uint16_t*>(p) = uint16_t(v * 257);
      }
    }
  }
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_heif_seeds FOLDER\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  int written = 0;
  auto save = [&](const std::string& name, auto make) {
    try {
      const hm::Bytes b = make();
      std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), long(b.size()));
      ++written;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "make_heif_seeds: %s skipped (%s)\n", name.c_str(), e.what());
    }
  };
  using pxl::PixelFormat;
  const pxl::Image rgb = pattern(48, 32, PixelFormat::rgb8);
  for (auto codec : {heif_compression_HEVC, heif_compression_AV1}) {
    const std::string ext = codec == heif_compression_AV1 ? ".avif" : ".heic";
    if (!hm::can_encode(codec)) continue;
    hm::EncodeOptions o;
    o.codec = codec;
    o.quality = 50;
    save("plain" + ext, [&] { return hm::encode(rgb, o); });
    hm::EncodeOptions t = o;
    t.orientation = heif_orientation_rotate_90_cw_then_flip_horizontally;
    t.thumbnail = 16;
    const hm::Bytes exif = hm::exif_item(6);
    t.exif.assign(exif.begin() + 4, exif.end());
    save("oriented-thumb-exif" + ext, [&] { return hm::encode(rgb, t); });
    hm::EncodeOptions a = o;
    a.premultiplied = true;
    save("alpha-prem" + ext, [&] { return hm::encode(pattern(32, 16, PixelFormat::rgba8), a); });
    hm::EncodeOptions deep = o;
    deep.bits = 10;
    deep.nclx = std::pair(9, 16);
    // Debian 12's libaom aborts on libheif's 10-bit AV1 settings: HEVC only.
    if (codec == heif_compression_HEVC) {
      save("10bit-pq" + ext, [&] { return hm::encode(pattern(32, 16, PixelFormat::rgb16), deep); });
    }
    hm::EncodeOptions icc = o;
    icc.icc = {0, 0, 0, 16, 'l', 'c', 'm', 's'};  // not a real profile: the colour step must shrug
    icc.mac_workaround = true;
    save("icc-odd-grid" + ext, [&] { return hm::encode(pattern(33, 17, PixelFormat::rgb8), icc); });
    hm::Picture grid{rgb, o, 16, {hm::clap(40, 24, -2, 2), hm::irot(1), hm::imir(0)},
                     hm::colr_nclx(12, 13, 6, true), 16, 3};
    save("grid-clap-thumb" + ext, [&] { return hm::assemble(grid); });
    // Without a crop the grid is read tile by tile.
    hm::Picture tiles{rgb, o, 16, {hm::irot(3), hm::imir(1)}, hm::colr_nclx(1, 13, 6, true), 16,
                      std::nullopt};
    save("grid-turned-mirrored" + ext, [&] { return hm::assemble(tiles); });
    if (codec == heif_compression_HEVC) {
      hm::Picture deep_tiles{pattern(40, 24, PixelFormat::rgb16), deep, 16, {hm::imir(0)}, std::nullopt, 0,
                             std::nullopt};
      save("grid-10bit-mirrored" + ext, [&] { return hm::assemble(deep_tiles); });
    }
  }
  std::printf("make_heif_seeds: %d seeds in %s\n", written, dir.c_str());
  return written > 0 ? 0 : 1;
}
