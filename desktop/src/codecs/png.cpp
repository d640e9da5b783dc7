// PNG codec over libpng: decoding to the source's own depth and layout (palette and tRNS
// expanded, 16-bit in native byte order, interlacing undone, APNG's default image, eXIf
// orientation, the colour profile from iCCP, or sRGB, gAMA and cHRM); encoding with libpng's
// filter choice, deflated by zlib or libdeflate, whichever packs the image smallest on a sample.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include "codecs/byte_io.hpp"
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
};

[[noreturn]] void on_error(png_structp png, png_const_charp msg) {
  auto* sink = static_cast<ErrorSink*>(png_get_error_ptr(png));
  if (sink) sink->message = msg ? msg : "";
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// Called after every row of every pass: a cancelled decode stops there.
void on_row(png_structp png, png_uint_32, int) {
  if (work_cancelled()) png_error(png, CANCELLED_TEXT);
}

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
  png_set_read_status_fn(png, on_row);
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

// ---- encoding: our own row filtering and chunk writing; zlib or libdeflate compresses ----

constexpr size_t IDAT_BYTES = 256 * 1024;

void put_u32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

bool write_chunk(Writer& out, const char type[4], const uint8_t* data, size_t size) {
  uint8_t head[8];
  put_u32(head, uint32_t(size));
  std::memcpy(head + 4, type, 4);
  uint32_t crc = libdeflate_crc32(0, head + 4, 4);
  if (size) crc = libdeflate_crc32(crc, data, size);
  uint8_t tail[4];
  put_u32(tail, crc);
  return out.write(head, 8) && (size == 0 || out.write(data, size)) && out.write(tail, 4);
}

// Branch-free forms, so the compiler can vectorise the per-row loops.
inline uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
  const int p = int(b) - int(c), q = int(a) - int(c);
  const int pa = std::abs(p), pb = std::abs(q), pc = std::abs(p + q);
  const int bc = pb <= pc ? b : c;
  return uint8_t(pa <= pb && pa <= pc ? a : bc);
}

// The byte's distance from zero as a signed value: the cost libpng's filter choice minimises.
inline uint8_t cost(uint8_t v) { return std::min(v, uint8_t(-v)); }

// Filters rows: each row is tried with all five PNG filters and the one whose output bytes sum
// smallest (as signed values) is kept, which is libpng's own default choice.
class RowFilter {
 public:
  explicit RowFilter(const Image& img)
      : img_(img), bpp_(bytes_per_pixel(img.format)), n_(img.row_bytes()) {
    // Rows are kept with bpp_ zero bytes in front, so the left neighbour never needs a test.
    cur_.assign(bpp_ + n_, 0);
    prev_.assign(bpp_ + n_, 0);
    for (auto& t : trial_) t.resize(n_ + 1);
  }
  size_t row_size() const { return n_ + 1; }

  // Row y, filtered, with its filter type byte in front (valid until the next call).
  const uint8_t* filter(uint32_t y) {
    if (y != next_) {
      // Only the row above matters: start afresh from there.
      if (y > 0) load(img_.row(y - 1), cur_.data() + bpp_);
      else std::fill(cur_.begin(), cur_.end(), 0);
    }
    std::swap(cur_, prev_);
    load(img_.row(y), cur_.data() + bpp_);
    next_ = y + 1;
    return choose();
  }

 private:
  // PNG stores 16-bit samples big-endian.
  void load(const uint8_t* row, uint8_t* dst) const {
    if (bytes_per_sample(img_.format) == 2 && LITTLE_ENDIAN_HOST) {
      for (size_t i = 0; i < n_; i += 2) {
        dst[i] = row[i + 1];
        dst[i + 1] = row[i];
      }
    } else {
      std::memcpy(dst, row, n_);
    }
  }

  const uint8_t* choose() {
    // A local length: the byte stores below may alias any member, so a member bound would be
    // reloaded on every step and keep the loops from vectorising.
    const size_t n = n_;
    const uint8_t* __restrict x = cur_.data() + bpp_;
    const uint8_t* __restrict a = cur_.data();
    const uint8_t* __restrict b = prev_.data() + bpp_;
    const uint8_t* __restrict c = prev_.data();
    uint8_t* __restrict sub = trial_[1].data() + 1;
    uint8_t* __restrict up = trial_[2].data() + 1;
    uint8_t* __restrict avg = trial_[3].data() + 1;
    uint8_t* __restrict pth = trial_[4].data() + 1;
    // One simple loop per filter, each with its own sum: each vectorises on its own.
    unsigned s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
    for (size_t i = 0; i < n; ++i) s0 += cost(x[i]);
    for (size_t i = 0; i < n; ++i) {
      sub[i] = uint8_t(x[i] - a[i]);
      s1 += cost(sub[i]);
    }
    for (size_t i = 0; i < n; ++i) {
      up[i] = uint8_t(x[i] - b[i]);
      s2 += cost(up[i]);
    }
    for (size_t i = 0; i < n; ++i) {
      avg[i] = uint8_t(x[i] - ((unsigned(a[i]) + b[i]) >> 1));
      s3 += cost(avg[i]);
    }
    for (size_t i = 0; i < n; ++i) {
      pth[i] = uint8_t(x[i] - paeth(a[i], b[i], c[i]));
      s4 += cost(pth[i]);
    }
    // Ties go to the earlier filter, as in libpng.
    const unsigned sums[5] = {s0, s1, s2, s3, s4};
    size_t best = 0;
    for (size_t f = 1; f < 5; ++f) {
      if (sums[f] < sums[best]) best = f;
    }
    if (best == 0) std::memcpy(trial_[0].data() + 1, x, n);
    trial_[best][0] = uint8_t(best);
    return trial_[best].data();
  }

  const Image& img_;
  const unsigned bpp_;
  const size_t n_;
  uint32_t next_ = 0;
  std::vector<uint8_t> cur_, prev_;
  std::vector<uint8_t> trial_[5];
};

// How the filtered rows are deflated. libpng's default (zlib level 6 favouring literals) is the
// yardstick. Photos' filtered rows are mostly noise: zlib's run-length mode (matches at distance
// 1 only) packs them about as small at a tenth of the time, and smaller when its blocks suit the
// picture (4K symbols for some, 32K for others); libdeflate at level 6 or 7 wins on smooth
// pictures at a quarter to a half. Each loses by a few per cent on some images, so every image
// is tried on a sample of its rows first and the default stays where none is clearly smaller.
struct Packer {
  enum Kind : uint8_t { zlib, libdeflate };
  Kind kind;
  int level;
  int strategy = Z_DEFAULT_STRATEGY;  // zlib only
  int mem_level = 8;                  // zlib only: also sets the block size (1 << (n + 6) symbols)
};
constexpr Packer LIBPNG_DEFAULT{Packer::zlib, 6, Z_FILTERED, 8};
constexpr Packer CANDIDATES[] = {
    {Packer::zlib, 6, Z_RLE, 6},  {Packer::zlib, 6, Z_RLE, 8}, {Packer::zlib, 6, Z_RLE, 9},
    {Packer::libdeflate, 6},      {Packer::libdeflate, 7},
};

struct ZlibStream {
  z_stream z{};
  bool ok = false;
  explicit ZlibStream(const Packer& p) {
    ok = deflateInit2(&z, p.level, Z_DEFLATED, 15, p.mem_level, p.strategy) == Z_OK;
  }
  ~ZlibStream() {
    if (ok) deflateEnd(&z);
  }
  ZlibStream(const ZlibStream&) = delete;
  ZlibStream& operator=(const ZlibStream&) = delete;

  // Deflates `n` bytes (finishing the stream when `last`) into `buffer`, handing it to `emit`
  // each time it is full and once at the end, so chunks come whole.
  template <class Emit>
  bool feed(const uint8_t* data, size_t n, bool last, std::vector<uint8_t>& buffer, Emit emit) {
    z.next_in = const_cast<uint8_t*>(data);
    z.avail_in = uInt(n);
    for (;;) {
      if (z.avail_out == 0) {
        if (z.next_out && !emit(buffer.data(), buffer.size())) return false;
        z.next_out = buffer.data();
        z.avail_out = uInt(buffer.size());
      }
      const int status = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      if (status == Z_STREAM_ERROR) return false;
      if (last && status == Z_STREAM_END) {
        const size_t have = buffer.size() - z.avail_out;
        return have == 0 || emit(buffer.data(), have);
      }
      if (!last && z.avail_out != 0) return true;  // all input taken, room left
    }
  }
};

struct CompressorDelete {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorDelete>;

Compressor libdeflate_compressor_at(int level) {
  Compressor c(libdeflate_alloc_compressor(level));
  if (!c) throw std::bad_alloc();
  return c;
}

// Smaller images are not worth sampling: they go the default way in milliseconds.
constexpr uint64_t SAMPLED_FROM_BYTES = 256 * 1024;
constexpr uint32_t SAMPLE_BANDS = 8;
// Another packer is taken only when it beats the default by this much on the sample, so the
// whole file still comes out no larger than libpng's.
constexpr double SAMPLE_MARGIN = 0.99;

// The packer for an image, with libdeflate's compressor when it is one (made for the sample
// already, so the encode uses it again).
struct PackerChoice {
  Packer packer;
  Compressor compressor;
};

// The packer whose sample comes out smallest, when that beats the default by the margin.
PackerChoice choose_packer(const Image& img, bool libdeflate_fits) {
  RowFilter filter(img);
  const uint64_t filtered_size = uint64_t(filter.row_size()) * img.height;
  if (filtered_size < SAMPLED_FROM_BYTES) return {LIBPNG_DEFAULT, nullptr};
  // Eight bands spread over the picture, together a thirty-second of its rows.
  const uint32_t rows = std::max<uint32_t>(1, img.height / (SAMPLE_BANDS * 32));
  std::vector<uint8_t> band(size_t(rows) * filter.row_size());
  constexpr size_t N = std::size(CANDIDATES);
  std::array<Compressor, N> ld;
  // A candidate drops out when it cannot run here or fails on a band.
  std::array<bool, N> dropped{};
  for (size_t i = 0; i < N; ++i) {
    if (CANDIDATES[i].kind != Packer::libdeflate) continue;
    if (libdeflate_fits) ld[i] = libdeflate_compressor_at(CANDIDATES[i].level);
    else dropped[i] = true;
  }
  // libdeflate's bound holds for every level; zlib streams through the buffer whatever its size.
  std::vector<uint8_t> scratch(libdeflate_zlib_compress_bound(nullptr, band.size()));
  uint64_t yardstick = 0, size[N] = {};
  auto zlib_size = [&](const Packer& p, uint64_t& total) {
    ZlibStream z(p);
    return z.ok && z.feed(band.data(), band.size(), true, scratch, [&](const uint8_t*, size_t n) {
      total += n;
      return true;
    });
  };
  for (uint32_t k = 0; k < SAMPLE_BANDS; ++k) {
    const uint32_t first =
        std::min(img.height - rows, uint32_t(uint64_t(img.height) * (2 * k + 1) / (2 * SAMPLE_BANDS)));
    for (uint32_t r = 0; r < rows; ++r) {
      std::memcpy(band.data() + size_t(r) * filter.row_size(), filter.filter(first + r),
                  filter.row_size());
    }
    if (!zlib_size(LIBPNG_DEFAULT, yardstick)) return {LIBPNG_DEFAULT, nullptr};
    for (size_t i = 0; i < N; ++i) {
      if (dropped[i]) continue;
      if (CANDIDATES[i].kind == Packer::zlib) {
        dropped[i] = !zlib_size(CANDIDATES[i], size[i]);
      } else {
        const size_t n = libdeflate_zlib_compress(ld[i].get(), band.data(), band.size(),
                                                  scratch.data(), scratch.size());
        dropped[i] = n == 0;
        size[i] += n;
      }
    }
  }
  size_t best = N;
  for (size_t i = 0; i < N; ++i) {
    if (!dropped[i] && (best == N || size[i] < size[best])) best = i;
  }
  if (best == N || double(size[best]) > double(yardstick) * SAMPLE_MARGIN) return {LIBPNG_DEFAULT, nullptr};
  return {CANDIDATES[best], std::move(ld[best])};
}

// The whole image at once: libdeflate compresses only complete buffers.
EncodeResult write_idat_libdeflate(const Image& img, libdeflate_compressor* c, Writer& out) {
  RowFilter filter(img);
  const size_t row = filter.row_size();
  const size_t filtered_size = row * img.height;
  const size_t bound = libdeflate_zlib_compress_bound(c, filtered_size);
  const DecodeMemoryCharge charge(filtered_size + bound);
  // Neither buffer is cleared first: both are written before they are read, and the output's
  // bound is never filled, so untouched pages of it cost nothing.
  auto filtered = std::make_unique_for_overwrite<uint8_t[]>(filtered_size);
  for (uint32_t y = 0; y < img.height; ++y) {
    if (y % 64 == 0 && work_cancelled()) return std::unexpected(std::string(CANCELLED_TEXT));
    std::memcpy(filtered.get() + size_t(y) * row, filter.filter(y), row);
  }
  auto packed = std::make_unique_for_overwrite<uint8_t[]>(bound);
  const size_t n = libdeflate_zlib_compress(c, filtered.get(), filtered_size, packed.get(), bound);
  if (n == 0) return std::unexpected(std::string("The PNG encoder failed."));
  filtered.reset();
  for (size_t at = 0; at < n; at += IDAT_BYTES) {
    if (!write_chunk(out, "IDAT", packed.get() + at, std::min(IDAT_BYTES, n - at))) {
      return std::unexpected(std::string(WRITE_FAILED_TEXT));
    }
  }
  return {};
}

// Row by row through zlib: nothing but a row and the output buffer is held.
EncodeResult write_idat_zlib(const Image& img, const Packer& packer, Writer& out) {
  RowFilter filter(img);
  ZlibStream z(packer);
  if (!z.ok) return std::unexpected(std::string("The PNG encoder could not start."));
  std::vector<uint8_t> buffer(IDAT_BYTES);
  bool write_failed = false;
  auto emit = [&](const uint8_t* data, size_t n) {
    write_failed = !write_chunk(out, "IDAT", data, n);
    return !write_failed;
  };
  for (uint32_t y = 0; y < img.height; ++y) {
    if (work_cancelled()) return std::unexpected(std::string(CANCELLED_TEXT));
    if (!z.feed(filter.filter(y), filter.row_size(), y + 1 == img.height, buffer, emit)) {
      if (write_failed) return std::unexpected(std::string(WRITE_FAILED_TEXT));
      return std::unexpected(std::string("The PNG encoder failed."));
    }
  }
  return {};
}

EncodeResult encode_png_rows(const Image& img, Writer& out) {
  static constexpr uint8_t SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  static constexpr uint8_t COLOR_TYPE[] = {0, 4, 2, 6};  // gray, gray+alpha, RGB, RGBA
  uint8_t ihdr[13];
  put_u32(ihdr, img.width);
  put_u32(ihdr + 4, img.height);
  ihdr[8] = uint8_t(bytes_per_sample(img.format) * 8);
  ihdr[9] = COLOR_TYPE[channels(img.format) - 1];
  ihdr[10] = ihdr[11] = ihdr[12] = 0;  // deflate, adaptive filtering, no interlace
  if (!out.write(SIGNATURE, sizeof SIGNATURE) || !write_chunk(out, "IHDR", ihdr, sizeof ihdr)) {
    return std::unexpected(std::string(WRITE_FAILED_TEXT));
  }
  // libdeflate holds the filtered rows and the compressed stream at once, which must stay
  // within the decode allowance; zlib streams.
  const uint64_t filtered = uint64_t(img.row_bytes() + 1) * img.height;
  const bool libdeflate_fits = img.data.size() + 2 * filtered <= MAX_IMAGE_BYTES;
  const PackerChoice choice = choose_packer(img, libdeflate_fits);
  EncodeResult idat = choice.compressor ? write_idat_libdeflate(img, choice.compressor.get(), out)
                                        : write_idat_zlib(img, choice.packer, out);
  if (!idat) return idat;
  if (!write_chunk(out, "IEND", nullptr, 0)) return std::unexpected(std::string(WRITE_FAILED_TEXT));
  return {};
}

// Where the first chunk other than image data whose declared length runs past the end of the
// file starts (the file's size when there is none), and whether image data came before it.
// libpng allocates such a chunk's declared length before it reads (1.4 GB for a 188-byte file).
struct OverlongChunk {
  size_t at;
  bool after_image_data;
};
OverlongChunk find_overlong_chunk(std::span<const uint8_t> file) {
  size_t pos = 8;
  bool image_data_seen = false;
  while (file.size() - pos >= 12) {
    const uint64_t length = bytes::be32(file.data() + pos);
    const bool image_data = std::memcmp(file.data() + pos + 4, "IDAT", 4) == 0 ||
                            std::memcmp(file.data() + pos + 4, "fdAT", 4) == 0;
    if (length + 12 > file.size() - pos) {
      if (image_data) break;  // libpng reads image data as it comes
      return {pos, image_data_seen};
    }
    image_data_seen = image_data_seen || image_data;
    pos += size_t(length) + 12;
  }
  return {file.size(), image_data_seen};
}

}  // namespace

DecodeResult decode_png(std::span<const uint8_t> file, const DecodeOptions&) {
  if (file.size() < 8 || png_sig_cmp(file.data(), 0, 8) != 0) {
    return std::unexpected(std::string("Not a PNG file."));
  }
  // Before any image data such a chunk means a damaged file; after it, a damaged trailer, where
  // libpng then meets the end of the file.
  const OverlongChunk overlong = find_overlong_chunk(file);
  if (overlong.at < file.size() && !overlong.after_image_data) {
    return std::unexpected(std::string("The PNG file is damaged: a part of it runs past the end of the file."));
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
  st.cursor.data = file.first(overlong.at);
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
    if (sink.message == CANCELLED_TEXT) return std::unexpected(std::string(CANCELLED_TEXT));
    return std::unexpected(to_sentence(sink.message, "The PNG file could not be read"));
  }
  return std::move(st.result);
}

// Takes gray, gray+alpha, RGB or RGBA at 8 or 16 bits; float images are written as RGBA 16-bit.
EncodeResult encode_png(const Image& src, Writer& out) {
  if (src.width == 0 || src.height == 0) return std::unexpected(std::string("The image has no pixels."));
  if (src.width > PNG_UINT_31_MAX || src.height > PNG_UINT_31_MAX ||
      src.row_bytes() + 1 > PNG_UINT_31_MAX) {
    return std::unexpected(std::string("The image is too large for PNG."));
  }
  Image converted;
  return encode_png_rows(as_integer_samples(src, converted), out);
}

}  // namespace pxl
