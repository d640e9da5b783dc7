// PNG codec over libpng: decoding to the source's own depth and layout (palette and tRNS
// expanded, 16-bit in native byte order, interlacing undone, APNG's default image, eXIf
// orientation, the colour profile from iCCP, or sRGB, gAMA and cHRM) and encoding with libpng's
// default settings.
#include <array>
#include <bit>
#include <cmath>
#include <optional>
#include <csetjmp>
#include <vector>

#include <png.h>

#include "codecs/codec.hpp"
#include "codecs/exif.hpp"
#include "codecs/lib_support.hpp"

namespace pxl {
namespace {

constexpr bool LITTLE_ENDIAN_HOST = std::endian::native == std::endian::little;
// The most that deflate can expand its input.
constexpr uint64_t MAX_DEFLATE_RATIO = 1032;

struct ErrorSink {
  std::string message;
  bool write_failed = false;
};

[[noreturn]] void on_error(png_structp png, png_const_charp msg) {
  auto* sink = static_cast<ErrorSink*>(png_get_error_ptr(png));
  if (sink) sink->message = msg ? msg : "";
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void read_from_memory(png_structp png, png_bytep out, size_t n) {
  auto* cur = static_cast<MemoryCursor*>(png_get_io_ptr(png));
  if (cur->read(out, n) != n) png_error(png, "The PNG file is truncated");
}

// Results are kept outside the function that calls setjmp, so a longjmp skips no destructor.
struct DecodeState {
  MemoryCursor cursor;
  Decoded result;
  std::string error;
  std::vector<png_bytep> rows;
  bool image_done = false;
};

int exif_of(png_structp png, png_infop info) {
  png_uint_32 n = 0;
  png_bytep data = nullptr;
  if (png_get_eXIf_1(png, info, &n, &data) && data && n) return exif_orientation({data, n});
  return 0;
}

// gAMA near 1/2.2 with sRGB's primaries (or none given) is how many writers say "sRGB"; such
// files are taken as sRGB so that they come out exactly as untagged ones.
bool chunks_mean_srgb(std::optional<double> gamma, const std::optional<std::array<double, 8>>& chrm) {
  if (gamma && std::fabs(*gamma - 1.0 / 2.2) > 0.005) return false;
  if (!chrm) return true;
  constexpr std::array<double, 8> SRGB = {0.3127, 0.3290, 0.64, 0.33, 0.30, 0.60, 0.15, 0.06};
  for (size_t i = 0; i < SRGB.size(); ++i) {
    if (std::fabs((*chrm)[i] - SRGB[i]) > 0.01) return false;
  }
  return true;
}

// iCCP first; then an sRGB chunk means sRGB; otherwise gAMA and cHRM describe the colours.
// libpng drops an iCCP it finds malformed (a warning only), which leaves the image untagged.
ColourProfile colour_profile_of(png_structp png, png_infop info) {
  ColourProfile out;
  png_charp name = nullptr;
  int compression = 0;
  png_bytep icc = nullptr;
  png_uint_32 icc_size = 0;
  if (png_get_iCCP(png, info, &name, &compression, &icc, &icc_size) && icc && icc_size) {
    out.icc.assign(icc, icc + icc_size);
    return out;
  }
  if (png_get_valid(png, info, PNG_INFO_sRGB)) return out;
  std::optional<double> gamma;
  std::optional<std::array<double, 8>> chrm;
  double g = 0;
  if (png_get_valid(png, info, PNG_INFO_gAMA) && png_get_gAMA(png, info, &g)) gamma = g;
  std::array<double, 8> c{};
  if (png_get_valid(png, info, PNG_INFO_cHRM) &&
      png_get_cHRM(png, info, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7])) {
    chrm = c;
  }
  if (!chunks_mean_srgb(gamma, chrm)) {
    out.gamma = gamma;
    out.chromaticities = chrm;
  }
  return out;
}

bool run_decode(png_structp png, png_infop info, DecodeState& st) {
  if (setjmp(png_jmpbuf(png))) return false;
  // Our own pixel limit applies; libpng's default caps (1,000,000 a side) are lifted.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_read_fn(png, &st.cursor, read_from_memory);
  png_read_info(png, info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, color = 0, interlace = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &color, &interlace, nullptr, nullptr);
  if (int o = exif_of(png, info)) st.result.orientation = o;
  st.result.profile = colour_profile_of(png, info);
  const uint64_t stored_bits = uint64_t(width) * unsigned(depth) * png_get_channels(png, info);

  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (depth == 16 && LITTLE_ENDIAN_HOST) png_set_swap(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);

  int ch = png_get_channels(png, info);
  int out_depth = png_get_bit_depth(png, info);
  PixelFormat fmt;
  bool wide = out_depth == 16;
  switch (ch) {
    case 1: fmt = wide ? PixelFormat::gray16 : PixelFormat::gray8; break;
    case 2: fmt = wide ? PixelFormat::gray_alpha16 : PixelFormat::gray_alpha8; break;
    case 3: fmt = wide ? PixelFormat::rgb16 : PixelFormat::rgb8; break;
    case 4: fmt = wide ? PixelFormat::rgba16 : PixelFormat::rgba8; break;
    default:
      st.error = "The PNG file has an unsupported pixel layout.";
      return false;
  }
  if (out_depth != 8 && out_depth != 16) {
    st.error = "The PNG file has an unsupported bit depth.";
    return false;
  }
  st.result.full_width = width;
  st.result.full_height = height;
  if (!image_size_ok(width, height, fmt)) {
    st.error = TOO_LARGE_TEXT;
    return false;
  }
  // Deflate expands at most 1032 times: a file too small for its stored rows is refused before
  // the picture is allocated.
  const uint64_t stored_rows = uint64_t(height) * (1 + (stored_bits + 7) / 8);
  if (stored_rows / MAX_DEFLATE_RATIO > st.cursor.data.size()) {
    st.error = "The PNG file is too short for the size of its picture.";
    return false;
  }
  auto img = make_image(width, height, fmt);
  if (!img) {
    st.error = img.error();
    return false;
  }
  st.result.image = std::move(*img);
  Image& out = st.result.image;
  if (png_get_rowbytes(png, info) != out.row_bytes()) {
    st.error = "The PNG decoder produced an unexpected row size.";
    return false;
  }
  st.rows.resize(out.height);
  for (uint32_t y = 0; y < out.height; ++y) st.rows[y] = out.row(y);
  png_read_image(png, st.rows.data());
  st.image_done = true;
  // eXIf may follow the image data.
  png_read_end(png, info);
  if (int o = exif_of(png, info)) st.result.orientation = o;
  return true;
}

struct WriteState {
  Writer* out;
  ErrorSink* sink;
};

void write_to_writer(png_structp png, png_bytep data, size_t n) {
  auto* ws = static_cast<WriteState*>(png_get_io_ptr(png));
  if (!ws->out->write(data, n)) {
    ws->sink->write_failed = true;
    png_error(png, WRITE_FAILED_TEXT);
  }
}

void flush_writer(png_structp) {}

bool run_encode(png_structp png, png_infop info, const Image& img, int color, int depth,
                WriteState& ws, std::vector<png_bytep>& rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &ws, write_to_writer, flush_writer);
  png_set_IHDR(png, info, img.width, img.height, depth, color, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  if (depth == 16 && LITTLE_ENDIAN_HOST) png_set_swap(png);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

DecodeResult decode_png(std::span<const uint8_t> file, const DecodeOptions&) {
  if (file.size() < 8 || png_sig_cmp(file.data(), 0, 8) != 0) {
    return std::unexpected(std::string("Not a PNG file."));
  }
  ErrorSink sink;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &sink, on_error, on_warning);
  if (!png) return std::unexpected(std::string("The PNG decoder could not start."));
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return std::unexpected(std::string("The PNG decoder could not start."));
  }
  DecodeState st;
  st.cursor.data = file;
  bool ok;
  try {
    ok = run_decode(png, info, st);
  } catch (...) {
    png_destroy_read_struct(&png, &info, nullptr);
    throw;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  // A damaged trailer after complete image data does not spoil the image.
  if (!ok && !st.image_done) {
    if (!st.error.empty()) return std::unexpected(st.error);
    return std::unexpected(to_sentence(sink.message, "The PNG file could not be read"));
  }
  return std::move(st.result);
}

// Takes gray, gray+alpha, RGB or RGBA at 8 or 16 bits; float images are written as RGBA 16-bit.
EncodeResult encode_png(const Image& src, Writer& out) {
  if (src.width == 0 || src.height == 0) return std::unexpected(std::string("The image has no pixels."));
  Image converted;
  const Image* img = &as_integer_samples(src, converted);
  int color;
  switch (channels(img->format)) {
    case 1: color = PNG_COLOR_TYPE_GRAY; break;
    case 2: color = PNG_COLOR_TYPE_GRAY_ALPHA; break;
    case 3: color = PNG_COLOR_TYPE_RGB; break;
    default: color = PNG_COLOR_TYPE_RGB_ALPHA; break;
  }
  int depth = bytes_per_sample(img->format) == 2 ? 16 : 8;
  std::vector<png_bytep> rows(img->height);
  for (uint32_t y = 0; y < img->height; ++y) rows[y] = const_cast<png_bytep>(img->row(y));

  ErrorSink sink;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, on_error, on_warning);
  if (!png) return std::unexpected(std::string("The PNG encoder could not start."));
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return std::unexpected(std::string("The PNG encoder could not start."));
  }
  WriteState ws{&out, &sink};
  bool ok = run_encode(png, info, *img, color, depth, ws, rows);
  png_destroy_write_struct(&png, &info);
  if (sink.write_failed) return std::unexpected(std::string(WRITE_FAILED_TEXT));
  if (!ok) return std::unexpected(to_sentence(sink.message, "The PNG encoder failed"));
  return {};
}

}  // namespace pxl
