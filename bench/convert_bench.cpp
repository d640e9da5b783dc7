// Times the built-in converter on real photos against the bare codec work on the same pixels
// (libjpeg-turbo, libpng and libwebp called directly), and the Lanczos3 resize against the
// JPEG decode. Prints a table of median times and ratios; asserts nothing.
#include <cmath>
#include <random>
#include <string>

#include "bare_codecs.hpp"
#include "bench_data.hpp"
#include "codecs/resize.hpp"
#include "convert/convert.hpp"
#include "convert/formats.hpp"

namespace fs = std::filesystem;
using namespace pxl::bench;

namespace {

// Sets the converter's file-to-file time beside the same work done with direct codec calls. The
// photo folder is scanned and sorted, and a large photo is generated if none is present. Each
// image then goes through several conversions, and each comparison prints one row. Both sides read
// the source file inside the timed part, but the built-in side also writes its output, while the
// bare encoders stay in memory. Where the bare side needs resizing it borrows the project's own
// Lanczos3, with pixels copied in and out.
Pixels bare_resize_pixels(const Pixels& px, uint32_t w, uint32_t h) {
  pxl::Image img;
  img.width = px.w;
  img.height = px.h;
  img.format = px.ch == 4 ? pxl::PixelFormat::rgba8 : pxl::PixelFormat::rgb8;
  img.data.assign(px.data.begin(), px.data.end());
  auto r = pxl::resize_lanczos3(img, w, h);
  Pixels out{r->width, r->height, px.ch, {r->data.begin(), r->data.end()}};
  return out;
}

// A failed conversion ends the whole benchmark, so a table never shows the time of work that was
// not done.
void run_builtin(const fs::path& src, const fs::path& out, const char* id, pxl::ResizeRule rule,
                 int quality) {
  pxl::ConvertRequest req;
  req.source = src;
  req.output = out;
  req.format = pxl::find_format(id);
  req.resize = rule;
  req.quality = quality;
  auto r = pxl::convert_builtin(req);
  if (!r) {
    std::fprintf(stderr, "built-in conversion of %s to %s failed: %s\n", src.c_str(), id,
                 r.error().c_str());
    std::exit(1);
  }
}

// A 6000 x 4000 photo-like JPEG (smooth gradients, edges and sensor-like noise), quality 92.
fs::path make_24mp_photo(const fs::path& dir) {
  Pixels px{6000, 4000, 3, {}};
  px.data.resize(size_t(px.w) * px.h * 3);
  // The fixed seed makes the generated photo repeatable between runs.
  std::mt19937 rng(42);
  std::normal_distribution<float> noise(0, 4);
  for (uint32_t y = 0; y < px.h; ++y) {
    for (uint32_t x = 0; x < px.w; ++x) {
      float fx = x / 6000.0f, fy = y / 4000.0f;
      // The last term is a checkerboard of 300-pixel squares that gives red hard edges: x = 350, y
      // = 10 gives 1 + 0, odd, so +20; x = 350, y = 350 gives 2, even, so -20.
      float r = 120 + 80 * std::sin(fx * 9 + fy * 3) + (((x / 300) + (y / 300)) % 2 ? 20 : -20);
      float g = 110 + 70 * std::cos(fy * 7 - fx * 2);
      float b = 140 + 60 * std::sin((fx + fy) * 5);
      uint8_t* p = px.data.data() + (size_t(y) * px.w + x) * 3;
      // Before noise, red stays within 20 to 220 and the others lie inside that, so clamping only
      // catches rare extremes of the noise, whose deviation is 4.
      p[0] = uint8_t(std::clamp(r + noise(rng), 0.0f, 255.0f));
      p[1] = uint8_t(std::clamp(g + noise(rng), 0.0f, 255.0f));
      p[2] = uint8_t(std::clamp(b + noise(rng), 0.0f, 255.0f));
    }
  }
  jpeg_compress_struct cinfo{};
  JpegError err{};
  // The default error handler stays in place here: it prints the message and exits, so no setjmp
  // is needed.
  cinfo.err = jpeg_std_error(&err.mgr);
  fs::path path = dir / "generated-6000x4000.jpg";
  FILE* f = std::fopen(path.c_str(), "wb");
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, f);
  cinfo.image_width = px.w;
  cinfo.image_height = px.h;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  // Sampling keeps the library's default, with chroma halved in both directions, unlike
  // bare_jpeg_encode, which keeps it full size.
  jpeg_set_quality(&cinfo, 92, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = px.data.data() + size_t(cinfo.next_scanline) * px.w * 3;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  // Writes out what is still buffered, so it has to come before the file is closed.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::fclose(f);
  return path;
}

// The ratio is the first time over the second: 150 ms against 100 ms prints 1.50x, so above 1 the
// built-in side is slower.
void row(const std::string& image, const std::string& work, double builtin, double bare) {
  std::printf("%-34s %-26s %10.1f %10.1f %7.2fx\n", image.c_str(), work.c_str(), builtin, bare,
              builtin / bare);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path photos = argc > 1 ? fs::path(argv[1]) : pxl::bench::default_photo_folder();
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  // A random suffix keeps runs at the same time from sharing a folder.
  fs::path tmp = fs::temp_directory_path() / ("pxl-bench-" + std::to_string(std::random_device{}()));
  fs::create_directories(tmp);

  std::vector<fs::path> jpegs, pngs;
  // Looks at this folder only, not below it, and matches extensions by exact case, so a name
  // ending in .JPG is passed over.
  for (const auto& e : fs::directory_iterator(photos)) {
    auto ext = e.path().extension().string();
    if (ext == ".jpg" || ext == ".jpeg") jpegs.push_back(e.path());
    if (ext == ".png") pngs.push_back(e.path());
  }
  // Directory order is unspecified; sorting keeps the rows in the same order from run to run.
  std::sort(jpegs.begin(), jpegs.end());
  std::sort(pngs.begin(), pngs.end());
  bool has_24mp = false;
  for (const auto& j : jpegs) {
    Pixels px = bare_jpeg_decode(read_bytes(j));
    // The generated photo is exactly at this limit: 6000 x 4000 = 24,000,000. The product is taken
    // in 64 bits.
    has_24mp |= uint64_t(px.w) * px.h >= 24'000'000;
  }
  if (!has_24mp) jpegs.push_back(make_24mp_photo(tmp));

  std::printf("median of %d runs, milliseconds; built-in = convert_builtin from file to file\n\n", runs);
  std::printf("%-34s %-26s %10s %10s %8s\n", "image", "work", "built-in", "bare", "ratio");
  // Shared by all conversions, each replacing the result before it.
  const fs::path out = tmp / "out.part";
  pxl::ResizeRule none{};
  pxl::ResizeRule max1920{pxl::ResizeRule::Kind::max, 1920};

  for (const auto& j : jpegs) {
    auto bytes = read_bytes(j);
    Pixels px = bare_jpeg_decode(bytes);
    std::string name = j.filename().string() + " " + std::to_string(px.w) + "x" + std::to_string(px.h);
    // Both sides shrink to the same target, computed once here.
    auto [rw, rh] = pxl::resized_size(px.w, px.h, max1920);
    // Made outside the timers, so the bare re-encode can start from pixels already resized.
    Pixels small = bare_resize_pixels(px, rw, rh);

    // Includes reading the file, as the conversion timings do.
    double decode = median_ms(runs, [&] { bare_jpeg_decode(read_bytes(j)); });
    pxl::Image img{px.w, px.h, pxl::PixelFormat::rgb8, {px.data.begin(), px.data.end()}};
    double resize = median_ms(runs, [&] { (void)pxl::resize_lanczos3(img, rw, rh); });
    // In this row the columns hold resize and decode times, so the ratio tells how the resize
    // compares with a decode.
    row(name, "Lanczos3 resize to 1920", resize, decode);

    double b = median_ms(runs, [&] { run_builtin(j, out, "webp", none, 80); });
    double c = median_ms(runs, [&] { bare_webp_encode(bare_jpeg_decode(read_bytes(j)), 80); });
    row(name, "JPEG -> WebP q80", b, c);

    b = median_ms(runs, [&] { run_builtin(j, out, "jpg", max1920, 90); });
    // The full photo is decoded, but the small copy is encoded: this is the codec work alone,
    // without the resize.
    c = median_ms(runs, [&] { bare_jpeg_decode(read_bytes(j)); bare_jpeg_encode(small, 90); });
    // The same chain with the resize done inside the timer, including the pixel copies around it.
    // The built-in time is printed against both figures.
    double c_resize = median_ms(runs, [&] {
      bare_jpeg_encode(bare_resize_pixels(bare_jpeg_decode(read_bytes(j)), rw, rh), 90);
    });
    row(name, "JPEG -> JPEG q90 max 1920", b, c);
    row(name, "  (bare incl. resize)", b, c_resize);

    b = median_ms(runs, [&] { run_builtin(j, out, "png", none, 90); });
    c = median_ms(runs, [&] { bare_png_encode(bare_jpeg_decode(read_bytes(j))); });
    row(name, "JPEG -> PNG", b, c);
  }
  for (const auto& p : pngs) {
    auto bytes = read_bytes(p);
    Pixels px = bare_png_decode(bytes);
    std::string name = p.filename().string() + " " + std::to_string(px.w) + "x" + std::to_string(px.h);
    double b = median_ms(runs, [&] { run_builtin(p, out, "jpg", none, 90); });
    // Dropping alpha happens inside the timed work, so it counts towards the bare time.
    double c = median_ms(runs, [&] {
      Pixels d = bare_png_decode(read_bytes(p));
      if (d.ch == 4) {  // the converter flattens onto white; the bare side just drops alpha
        Pixels rgb{d.w, d.h, 3, std::vector<uint8_t>(size_t(d.w) * d.h * 3)};
        // Copies three of every four bytes: pixel 5 goes from bytes 20 to 22 to bytes 15 to 17.
        for (size_t i = 0; i < size_t(d.w) * d.h; ++i) std::memcpy(&rgb.data[i * 3], &d.data[i * 4], 3);
        d = std::move(rgb);
      }
      bare_jpeg_encode(d, 90);
    });
    row(name, "PNG -> JPEG q90", b, c);
  }
  std::error_code ec;
  // Passing an error code keeps a failed cleanup from throwing after the results are printed.
  fs::remove_all(tmp, ec);
  return 0;
}
