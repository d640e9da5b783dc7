// Makes phone-like HEIC photos from ordinary ones, as phones write them: 4032 x 3024, coded in
// 512 x 512 HEVC tiles of a grid, a 320 x 240 thumbnail, nclx colour (sRGB), and every other
// photo stored on its side with an irot that turns it upright (a portrait shot). Coding is slow,
// so callers keep the results.
//   heif_photos OUT_FOLDER COUNT PHOTO...   writes photo1.heic ... photoCOUNT.heic
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "codecs/resize.hpp"
#include "convert/convert.hpp"
#include "heif/heif_maker.hpp"

namespace fs = std::filesystem;
namespace hm = pxl::heif_maker;

namespace {

constexpr uint32_t W = 4032, H = 3024;

// Scaled to cover W x H and cropped in the middle.
pxl::Image phone_frame(const pxl::Image& photo) {
  pxl::Image rgb = pxl::convert_image(photo, pxl::PixelFormat::rgb8);
  const double s = std::max(double(W) / rgb.width, double(H) / rgb.height);
  const uint32_t sw = std::max(W, uint32_t(rgb.width * s + 0.5)), sh = std::max(H, uint32_t(rgb.height * s + 0.5));
  pxl::Image scaled = *pxl::resize_lanczos3(rgb, sw, sh);
  return hm::crop_padded(scaled, (sw - W) / 2, (sh - H) / 2, W, H);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: heif_photos OUT_FOLDER COUNT PHOTO...\n");
    return 2;
  }
  if (!hm::can_encode(heif_compression_HEVC)) {
    std::fprintf(stderr, "heif_photos: libheif has no HEVC encoder here\n");
    return 1;
  }
  const fs::path out = argv[1];
  const int count = std::atoi(argv[2]);
  fs::create_directories(out);
  int made = 0;
  for (int i = 0; made < count && i < argc - 3; ++i) {
    auto photo = pxl::open_image(argv[3 + i]);
    if (!photo) {
      std::fprintf(stderr, "heif_photos: %s: %s\n", argv[3 + i], photo.error().c_str());
      continue;
    }
    hm::Picture pic;
    pic.image = phone_frame(*photo);
    pic.coding.quality = 60;
    pic.coding.preset = "fast";
    pic.tile = 512;
    pic.thumbnail = 320;
    pic.colr = hm::colr_nclx(1, 13, 6, true);
    // Portrait shots: the sensor's landscape picture turned a quarter clockwise.
    if (made % 2 == 1) pic.transforms = {hm::irot(3)};
    const hm::Bytes file = hm::assemble(pic);
    const fs::path name = out / ("photo" + std::to_string(made + 1) + ".heic");
    std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), long(file.size()));
    ++made;
    std::fprintf(stderr, "heif_photos: %s (%zu KB)\n", name.c_str(), file.size() / 1024);
  }
  return made == count ? 0 : 1;
}
