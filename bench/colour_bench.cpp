// Times the colour step: converting a 20 MP Adobe RGB photo to sRGB in place (8-bit and 16-bit),
// what an untagged or sRGB-tagged image pays for it, and open_image of the same 20 MP JPEG
// untagged, sRGB-tagged and Adobe RGB-tagged. Prints median times; asserts nothing.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <lcms2.h>
#include <unistd.h>

#include "bench_util.hpp"
#include "codecs/codec.hpp"
#include "codecs/colour.hpp"
#include "convert/convert.hpp"

namespace fs = std::filesystem;
using namespace pxl;
using pxl::bench::median_ms;
using pxl::bench::read_bytes;

namespace {

// Measures colour conversion alone, then its share of opening a whole file. Two ICC profiles and
// one synthetic photo are prepared first. The photo stays constant, and since conversion
// overwrites its input, each converting run gets a fresh copy in the untimed prepare step. The
// untagged and sRGB cases repeat the call many times per run. Last, the photo is encoded once to
// JPEG, the profiles are spliced into copies of those bytes, and the resulting files are opened
// from a temporary folder.
constexpr uint32_t WIDTH = 5472, HEIGHT = 3648;  // 20 MP, a common camera size

// Debian's profile file when present (colord-data), else the same primaries and gamma made here.
std::vector<uint8_t> profile_bytes(const fs::path& file, const cmsCIExyYTRIPLE& primaries, double gamma,
                                   bool srgb_curve) {
  // A missing file reads as empty, which leads to the profile built below.
  if (auto b = read_bytes(file); !b.empty()) return b;
  // Order is g, a, b, c, d: (a*x + b)^g from d upwards, c*x below it. For x = 0.5 that is (0.555 /
  // 1.055)^2.4, about 0.214.
  const cmsFloat64Number srgb[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  // With srgb_curve set, gamma is ignored, so that caller passes 0.
  cmsToneCurve* curve = srgb_curve ? cmsBuildParametricToneCurve(nullptr, 4, srgb) : cmsBuildGamma(nullptr, gamma);
  // All three channels share one curve, which is therefore freed just once.
  cmsToneCurve* curves[3] = {curve, curve, curve};
  const cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
  cmsHPROFILE p = cmsCreateRGBProfile(&d65, &primaries, curves);
  cmsUInt32Number size = 0;
  // The first call, with no buffer, only reports the size; the second fills a vector of that size.
  cmsSaveProfileToMem(p, nullptr, &size);
  std::vector<uint8_t> out(size);
  cmsSaveProfileToMem(p, out.data(), &size);
  cmsCloseProfile(p);
  cmsFreeToneCurve(curve);
  return out;
}

// A photo-like picture: smooth colour gradients with a little noise.
Image make_photo() {
  Image img = *make_image(WIDTH, HEIGHT, PixelFormat::rgb8);
  // A fixed seed gives the same noise in each run of the program, so timings compare like with
  // like.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> noise(-6, 6);
  for (uint32_t y = 0; y < HEIGHT; ++y) {
    uint8_t* p = img.row(y);
    for (uint32_t x = 0; x < WIDTH; ++x, p += 3) {
      const double u = double(x) / WIDTH, v = double(y) / HEIGHT;
      const int r = int(255 * (0.5 + 0.5 * std::sin(6 * u + 2 * v))) + noise(rng);
      const int g = int(255 * v * (1 - 0.5 * u)) + noise(rng);
      const int b = int(255 * (0.5 + 0.5 * std::cos(4 * v - 3 * u))) + noise(rng);
      // Noise can leave the byte range: in the top left corner green is 0 and blue 255 before it,
      // so they can reach -6 and 261, and a bare cast would wrap 261 to 5.
      p[0] = uint8_t(std::clamp(r, 0, 255));
      p[1] = uint8_t(std::clamp(g, 0, 255));
      p[2] = uint8_t(std::clamp(b, 0, 255));
    }
  }
  return img;
}

// Works on its own copy of the JPEG and writes the profile as a single segment. The 16-bit length
// also counts 16 bytes besides the profile, so icc can be at most 65,519 bytes.
std::vector<uint8_t> with_app2_profile(std::vector<uint8_t> jpeg, const std::vector<uint8_t>& icc) {
  // FF E2, length, "ICC_PROFILE" and its zero, piece 1 of 1, then the profile.
  const size_t len = 2 + 12 + 2 + icc.size();
  // The length goes high byte first and leaves out the FF E2 marker: a 560-byte profile gives 576,
  // written as 02 40.
  std::vector<uint8_t> seg = {0xFF, 0xE2, uint8_t(len >> 8), uint8_t(len & 0xFF),
                              'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1};
  seg.insert(seg.end(), icc.begin(), icc.end());
  // Two bytes in, right after the start-of-image marker that has to stay first.
  jpeg.insert(jpeg.begin() + 2, seg.begin(), seg.end());
  return jpeg;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1, so there is a time to take the median
  // of.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const cmsCIExyYTRIPLE adobe_primaries = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
  const cmsCIExyYTRIPLE srgb_primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  ColourProfile adobe, srgb;
  adobe.icc = profile_bytes("/usr/share/color/icc/colord/AdobeRGB1998.icc", adobe_primaries, 563.0 / 256, false);
  srgb.icc = profile_bytes("/usr/share/color/icc/colord/sRGB.icc", srgb_primaries, 0, true);

  std::printf("Colour step, %u x %u (%.1f MP), median of %d runs\n\n", WIDTH, HEIGHT, WIDTH * HEIGHT / 1e6, runs);
  const Image photo = make_photo();
  Image work;
  // Builds the prepare step for one pixel format. The inner lambda copies f, a parameter that is
  // gone by the time it runs, while work and photo are shared by reference.
  auto fresh = [&](PixelFormat f) { return [&, f] { work = f == photo.format ? photo : convert_image(photo, f); }; };

  std::printf("| Case | Median (ms) | MP/s |\n|---|---|---|\n");
  auto row = [&](const char* what, double ms) {
    // 19.96 MP in 40 ms prints as 499 MP/s. At 0.5 ms or less a rate would say little, so a dash
    // is printed.
    std::printf("| %s | %.3f | %s |\n", what, ms,
                ms > 0.5 ? std::to_string(int(WIDTH * HEIGHT / 1e6 / (ms / 1000))).c_str() : "-");
  };
  row("Adobe RGB -> sRGB, 8-bit RGB, in place",
      median_ms(runs, fresh(PixelFormat::rgb8), [&] { convert_to_srgb(work, adobe); }));
  row("Adobe RGB -> sRGB, 8-bit RGBA, in place",
      median_ms(runs, fresh(PixelFormat::rgba8), [&] { convert_to_srgb(work, adobe); }));
  row("Adobe RGB -> sRGB, 16-bit RGB, in place",
      median_ms(runs, fresh(PixelFormat::rgb16), [&] { convert_to_srgb(work, adobe); }));
  work = photo;
  const int many = 200;
  // A single call may be too short for the clock, so 200 are timed together and divided: 0.2 ms
  // for the batch prints as 0.001.
  row("untagged (empty profile), per image",
      median_ms(runs, [&] { for (int i = 0; i < many; ++i) convert_to_srgb(work, ColourProfile{}); }) / many);
  row("sRGB-tagged (colord sRGB.icc, judged and skipped), per image",
      median_ms(runs, [&] { for (int i = 0; i < many; ++i) convert_to_srgb(work, srgb); }) / many);

  // The whole open_image of one 20 MP JPEG, tagged three ways: the colour step against decoding.
  MemoryWriter jpeg;
  if (!encode_jpeg(photo, 90, jpeg)) return 1;
  // The process id keeps simultaneous runs out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("pxl-colour-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct File {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const File files[] = {{"untagged", jpeg.bytes},
                        {"sRGB-tagged", with_app2_profile(jpeg.bytes, srgb.icc)},
                        {"Adobe RGB-tagged", with_app2_profile(jpeg.bytes, adobe.icc)}};
  std::printf("\n| open_image of a 20 MP JPEG (q90) | Median (ms) |\n|---|---|\n");
  for (const File& f : files) {
    const fs::path p = dir / (std::string(f.what) + ".jpg");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // open_image is timed.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size());
    std::printf("| %s | %.1f |\n", f.what, median_ms(runs, [&] { (void)open_image(p); }));
  }
  fs::remove_all(dir);
  return 0;
}
