// The PNG encoder against libpng at its defaults (zlib level 6, adaptive filters) on the same
// pixels: median encode time and file size per image, whether libpng reads our file back to the
// same pixels, and the totals. Single thread; prints figures only.
//   png_bench [photo-folder] [runs]   (default: the testdata photos, 3 runs)
#include <cinttypes>
#include <string>

#include "bare_codecs.hpp"
#include "bench_data.hpp"
#include "codecs/codec.hpp"
#include "convert/convert.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;
using namespace pxl::bench;

namespace {

// libpng's own reading of a PNG, as 8- or 16-bit samples in file order.
std::vector<uint8_t> libpng_pixels(const std::vector<uint8_t>& file) {
  // Reads through libpng's simplified API. The format that the header read fills in is left alone,
  // so the samples keep the file's own channels and depth instead of being converted to one common
  // layout. An empty result means that either step failed.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return {};
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows without padding, which is what PNG_IMAGE_SIZE sized the buffer
  // for.
  if (!png_image_finish_read(&image, nullptr, px.data(), 0, nullptr)) return {};
  return px;
}

// One table row: the label to print and the pixels that both encoders get.
struct Case {
  std::string name;
  pxl::Image image;
};

// The same photo in the other layouts the converter hands the encoder.
pxl::Image with_alpha_gradient(const pxl::Image& rgb) {
  // Alpha rises from left to right, so the fourth channel is not constant. With a width of 4 the
  // values are 0, 63, 127 and 191. The ull suffix widens the product before the division.
  pxl::Image out = pxl::convert_image(rgb, pxl::PixelFormat::rgba8);
  for (uint32_t y = 0; y < out.height; ++y) {
    uint8_t* p = out.row(y);
    for (uint32_t x = 0; x < out.width; ++x) p[x * 4 + 3] = uint8_t(x * 255ull / out.width);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path folder = argc > 1 && argv[1][0] ? fs::path(argv[1]) : pxl::bench::default_photo_folder();
  // atoi gives 0 for text that is not a number, so the lower bound of 1 guarantees a median of at
  // least one run.
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string ext = pxl::file_extension_lower(e.path());
    if (ext == "jpg" || ext == "jpeg") files.push_back(e.path());
  }
  // Directory order is unspecified. Sorting fixes the table order and also which photo gets the
  // extra layouts below.
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::printf("no JPEG photos in %s\n", folder.c_str());
    return 1;
  }
  std::vector<Case> cases;
  for (const auto& f : files) {
    auto img = pxl::open_image(f);
    if (!img) continue;
    std::string name = f.filename().string() + " " + std::to_string(img->width) + "x" +
                       std::to_string(img->height);
    // Only the first photo that opens is repeated in the other layouts. These conversions must
    // come before the push below, which moves the pixels out of img.
    if (cases.empty()) {
      cases.push_back({name + " rgba8", with_alpha_gradient(*img)});
      cases.push_back({name + " rgb16", pxl::convert_image(*img, pxl::PixelFormat::rgb16)});
      cases.push_back({name + " gray8", pxl::convert_image(*img, pxl::PixelFormat::gray8)});
    }
    cases.push_back({name + " rgb8", std::move(*img)});
  }

  std::printf("median of %d runs; ours = encode_png, libpng = png_write_row at libpng's defaults\n\n", runs);
  std::printf("%-40s %9s %9s %6s %11s %11s %7s %5s\n", "image", "ours ms", "libpng ms", "speed",
              "ours bytes", "libpng B", "size", "same");
  double t_ours = 0, t_lib = 0;
  uint64_t b_ours = 0, b_lib = 0;
  int bigger = 0, differ = 0;
  for (const auto& c : cases) {
    pxl::MemoryWriter ours;
    double a = median_ms(runs, [&] {
      // The buffer outlives the runs, so each one starts by emptying it. What the last run leaves
      // is measured and read back below.
      ours.bytes.clear();
      if (!pxl::encode_png(c.image, ours)) {
        std::fprintf(stderr, "encode_png failed on %s\n", c.name.c_str());
        std::exit(1);
      }
    });
    std::vector<uint8_t> lib;
    double b = median_ms(runs, [&] {
      // libpng wants the depth in bits per sample: 2 bytes for rgb16 become 16.
      lib = bare_png_encode_rows(c.image.width, c.image.height,
                                 int(pxl::bytes_per_sample(c.image.format)) * 8,
                                 pxl::channels(c.image.format), [&](uint32_t y) { return c.image.row(y); });
    });
    // Two failed reads both give empty vectors and would compare equal, hence the extra test that
    // libpng's own file was readable.
    bool same = libpng_pixels(ours.bytes) == libpng_pixels(lib) && !libpng_pixels(lib).empty();
    // Speed is libpng's time over ours, so 10 ms against 25 ms prints 2.50x. Size is our bytes
    // over libpng's, so below 1 is smaller.
    std::printf("%-40s %9.1f %9.1f %5.2fx %11zu %11zu %6.3fx %5s\n", c.name.c_str(), a, b, b / a,
                ours.bytes.size(), lib.size(), double(ours.bytes.size()) / lib.size(),
                same ? "yes" : "NO");
    t_ours += a;
    t_lib += b;
    b_ours += ours.bytes.size();
    b_lib += lib.size();
    // The comparison adds 0 or 1; files of equal size do not count as bigger.
    bigger += ours.bytes.size() > lib.size();
    differ += !same;
  }
  // The time totals are sums of the medians, so large images weigh more in the overall ratio than
  // small ones.
  std::printf("\ntotal: ours %.0f ms, libpng %.0f ms (%.2fx as fast); ours %" PRIu64 " bytes, "
              "libpng %" PRIu64 " bytes (%.3fx); %d of %zu files bigger than libpng's, %d read "
              "back differently\n",
              t_ours, t_lib, t_lib / t_ours, b_ours, b_lib, double(b_ours) / b_lib, bigger,
              cases.size(), differ);
  return 0;
}
