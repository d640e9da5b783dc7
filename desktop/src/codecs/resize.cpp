// Lanczos3 resampler. Each source row is widened to four float lanes (alpha always in the last
// lane), filtered horizontally once into a small ring of rows, and the vertical pass combines
// the ring's rows for each output row, so memory stays a few rows whatever the image size.
// Shrinks by more than BOX_MIN_SCALE first average whole blocks of pixels (streamed, no table),
// so the kernel's weight table and its work stay bounded by the output, not by the source.
#include "codecs/resize.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <type_traits>
#include <vector>

namespace pxl {
namespace {

// Four float lanes; the compiler maps operations on it to SIMD instructions.
using v4 = float __attribute__((vector_size(16)));

// The resampler's own buffers count against the decode budget like the pixels they come from.
template <class T>
using BudgetVector = std::vector<T, PixelAllocator<T>>;

// Above this shrink the source is first averaged in blocks of whole pixels down to between
// BOX_MIN_SCALE / 4 and BOX_MIN_SCALE / 2 times the output, which the kernel then spans: block
// averages that fine leave the stretched kernel's result within rounding, and a 100,000 : 1
// shrink no longer needs a weight table as large as the source.
constexpr double BOX_MIN_SCALE = 64.0;

uint32_t box_factor(uint32_t in_size, uint32_t out_size) {
  const double scale = double(in_size) / out_size;
  return scale > BOX_MIN_SCALE ? uint32_t(scale / (BOX_MIN_SCALE / 4)) : 1;
}

// For each output index: the first source index, how many source samples contribute, and
// their weights (normalised to sum 1), `stride` floats per output index.
struct WeightTable {
  BudgetVector<uint32_t> start;
  BudgetVector<uint32_t> count;
  BudgetVector<float> weights;
  uint32_t stride = 1;
  uint32_t max_count = 1;
};

// `scale` is input samples per output sample. After block averaging the input is the blocks and
// the last one may be short: `last` is its share of a whole block, so it sits at its own centre
// and weighs what the pixels in it would.
WeightTable make_table(uint32_t in_size, uint32_t out_size, double scale, double last = 1.0) {
  WeightTable t;
  t.start.resize(out_size);
  t.count.resize(out_size);
  if (in_size == out_size && scale == 1.0) {
    // Unchanged axis: the kernel is 1 at 0 and 0 at every other integer, i.e. a plain copy.
    t.weights.assign(out_size, 1.0f);
    for (uint32_t i = 0; i < out_size; ++i) {
      t.start[i] = i;
      t.count[i] = 1;
    }
    return t;
  }
  // When shrinking, the kernel is stretched over `scale` source samples so it also filters out
  // detail the smaller image cannot hold.
  const double filter_scale = std::max(scale, 1.0);
  const double support = 3.0 * filter_scale;
  t.stride = uint32_t(std::ceil(support)) * 2 + 1;
  t.weights.assign(size_t(out_size) * t.stride, 0.0f);
  t.max_count = 0;
  std::vector<double> w(t.stride);  // one row of taps, bounded by the block averaging
  for (uint32_t i = 0; i < out_size; ++i) {
    const double center = (i + 0.5) * scale;
    // Every source sample whose centre lies within the support; samples past the edges are
    // left out and the rest renormalised.
    int64_t lo = std::max<int64_t>(int64_t(std::floor(center - support + 0.5)), 0);
    int64_t hi = std::min<int64_t>(int64_t(std::floor(center + support + 0.5)), in_size);
    if (hi - lo > int64_t(t.stride)) hi = lo + t.stride;
    if (hi <= lo) {  // cannot happen for in_size >= 1, kept as a guard
      lo = std::min<int64_t>(int64_t(center), in_size - 1);
      hi = lo + 1;
    }
    double total = 0;
    for (int64_t j = lo; j < hi; ++j) {
      const bool short_block = j == int64_t(in_size) - 1 && last != 1.0;
      double v = short_block ? last * lanczos3((double(j) + last / 2 - center) / filter_scale)
                             : lanczos3((double(j) + 0.5 - center) / filter_scale);
      w[size_t(j - lo)] = v;
      total += v;
    }
    float* out = t.weights.data() + size_t(i) * t.stride;
    for (int64_t j = lo; j < hi; ++j) {
      out[j - lo] = total != 0 ? float(w[size_t(j - lo)] / total) : 1.0f / float(hi - lo);
    }
    t.start[i] = uint32_t(lo);
    t.count[i] = uint32_t(hi - lo);
    t.max_count = std::max(t.max_count, t.count[i]);
  }
  return t;
}

template <class T>
constexpr float sample_max() {
  if constexpr (std::is_same_v<T, uint8_t>) return 255.0f;
  else if constexpr (std::is_same_v<T, uint16_t>) return 65535.0f;
  else return 1.0f;
}

template <class T>
inline float read_sample(const uint8_t* p) {
  if constexpr (std::is_same_v<T, uint8_t>) {
    return float(*p);
  } else {
    T v;
    std::memcpy(&v, p, sizeof v);
    return float(v);
  }
}

template <class T>
inline void write_sample(uint8_t* p, float v) {
  if constexpr (std::is_same_v<T, float>) {
    std::memcpy(p, &v, sizeof v);
  } else {
    // Round once, here, after all the filtering was done in float.
    v = std::clamp(v, 0.0f, sample_max<T>()) + 0.5f;
    T s = T(v);
    std::memcpy(p, &s, sizeof s);
  }
}

// One source row to premultiplied four-lane pixels (colour in lanes 0-2 or 0, alpha in lane 3).
template <class T, unsigned CH, bool ALPHA>
void load_row(const uint8_t* row, uint32_t width, v4* out) {
  constexpr unsigned S = sizeof(T);
  constexpr float inv_max = 1.0f / sample_max<T>();
  for (uint32_t x = 0; x < width; ++x, row += CH * S) {
    v4 p = {0, 0, 0, 0};
    if constexpr (CH >= 3) {
      p[0] = read_sample<T>(row);
      p[1] = read_sample<T>(row + S);
      p[2] = read_sample<T>(row + 2 * S);
      if constexpr (ALPHA) p[3] = read_sample<T>(row + 3 * S);
    } else {
      p[0] = read_sample<T>(row);
      if constexpr (ALPHA) p[3] = read_sample<T>(row + S);
    }
    if constexpr (ALPHA) {
      float a = p[3] * inv_max;
      p[0] *= a;
      p[1] *= a;
      p[2] *= a;
    }
    out[x] = p;
  }
}

template <class T, unsigned CH, bool ALPHA>
void store_row(const v4* in, uint32_t width, uint8_t* row) {
  constexpr unsigned S = sizeof(T);
  constexpr float max = sample_max<T>();
  for (uint32_t x = 0; x < width; ++x, row += CH * S) {
    v4 p = in[x];
    if constexpr (ALPHA) {
      float a = std::clamp(float(p[3]), 0.0f, max);
      // A pixel that ends up fully transparent has no colour to recover.
      float f = a > 0 ? max / a : 0.0f;
      p[0] *= f;
      p[1] *= f;
      p[2] *= f;
      p[3] = a;
    }
    if constexpr (CH >= 3) {
      write_sample<T>(row, p[0]);
      write_sample<T>(row + S, p[1]);
      write_sample<T>(row + 2 * S, p[2]);
      if constexpr (ALPHA) write_sample<T>(row + 3 * S, p[3]);
    } else {
      write_sample<T>(row, p[0]);
      if constexpr (ALPHA) write_sample<T>(row + S, p[3]);
    }
  }
}

void horizontal_pass(const v4* in, const WeightTable& t, uint32_t out_width, v4* out) {
  const float* weights = t.weights.data();
  for (uint32_t i = 0; i < out_width; ++i, weights += t.stride) {
    const v4* p = in + t.start[i];
    const uint32_t n = t.count[i];
    // Two sums over alternate taps: one chain of dependent additions would wait on each.
    v4 even = {0, 0, 0, 0}, odd = {0, 0, 0, 0};
    uint32_t k = 0;
    for (; k + 1 < n; k += 2) {
      even += p[k] * weights[k];
      odd += p[k + 1] * weights[k + 1];
    }
    if (k < n) even += p[k] * weights[k];
    out[i] = even + odd;
  }
}

// Block-averaged source rows: row r of the averaged picture is the mean of source rows
// [r*fy, (r+1)*fy) and, along the row, of columns [i*fx, (i+1)*fx) (the last blocks may be
// short). The source row is widened in chunks, so a row of millions of pixels costs no more than
// the averaged row. With fx = fy = 1 a row is simply widened.
template <class T, unsigned CH, bool ALPHA>
class SourceRows {
 public:
  SourceRows(const Image& src, uint32_t fx, uint32_t fy)
      : src_(src), fx_(fx), fy_(fy), width_((src.width + fx - 1) / fx),
        chunk_(fx == 1 && fy == 1 ? 0 : CHUNK) {}

  uint32_t width() const { return width_; }
  uint32_t height() const { return (src_.height + fy_ - 1) / fy_; }

  void load(uint32_t r, v4* out) {
    if (fx_ == 1 && fy_ == 1) {
      load_row<T, CH, ALPHA>(src_.row(r), src_.width, out);
      return;
    }
    const uint32_t y0 = r * fy_, y1 = std::min<uint64_t>(uint64_t(y0) + fy_, src_.height);
    std::fill(out, out + width_, v4{0, 0, 0, 0});
    constexpr size_t pixel_bytes = CH * sizeof(T);
    for (uint32_t y = y0; y < y1; ++y) {
      if (work_cancelled()) throw WorkCancelled();
      for (uint32_t x0 = 0; x0 < src_.width; x0 += CHUNK) {
        const uint32_t n = std::min<uint32_t>(CHUNK, src_.width - x0);
        load_row<T, CH, ALPHA>(src_.row(y) + size_t(x0) * pixel_bytes, n, chunk_.data());
        for (uint32_t k = 0; k < n; ++k) out[(x0 + k) / fx_] += chunk_[k];
      }
    }
    const uint32_t rows = y1 - y0;
    for (uint32_t i = 0; i < width_; ++i) {
      const uint32_t cols = std::min<uint64_t>(uint64_t(i + 1) * fx_, src_.width) - uint64_t(i) * fx_;
      out[i] *= 1.0f / float(uint64_t(cols) * rows);
    }
  }

 private:
  static constexpr uint32_t CHUNK = 4096;
  const Image& src_;
  const uint32_t fx_, fy_, width_;
  BudgetVector<v4> chunk_;
};

template <class T, unsigned CH, bool ALPHA>
void resize_rows(const Image& src, Image& dst) {
  const uint32_t out_w = dst.width;
  const uint32_t fx = box_factor(src.width, dst.width), fy = box_factor(src.height, dst.height);
  SourceRows<T, CH, ALPHA> rows(src, fx, fy);
  auto last_share = [](uint32_t size, uint32_t f) { return size % f ? double(size % f) / f : 1.0; };
  const WeightTable ht = make_table(rows.width(), dst.width, double(src.width) / fx / dst.width,
                                    last_share(src.width, fx));
  const WeightTable vt = make_table(rows.height(), dst.height, double(src.height) / fy / dst.height,
                                    last_share(src.height, fy));
  const uint32_t ring_rows = vt.max_count;

  BudgetVector<v4> source_row(rows.width());
  BudgetVector<v4> ring(size_t(ring_rows) * out_w);
  BudgetVector<v4> acc(out_w);
  auto ring_row = [&](uint32_t y) { return ring.data() + size_t(y % ring_rows) * out_w; };

  uint32_t next = 0;  // the next source row to filter horizontally
  for (uint32_t y = 0; y < dst.height; ++y) {
    if (work_cancelled()) throw WorkCancelled();
    const uint32_t first = vt.start[y];
    const uint32_t n = vt.count[y];
    // Windows only move forward, so each source row is filtered once; a window never holds
    // more rows than the ring.
    next = std::max(next, first);
    for (; next < first + n; ++next) {
      if (next % 64 == 0 && work_cancelled()) throw WorkCancelled();
      rows.load(next, source_row.data());
      horizontal_pass(source_row.data(), ht, out_w, ring_row(next));
    }
    const float* w = vt.weights.data() + size_t(y) * vt.stride;
    {
      const v4* r = ring_row(first);
      const float w0 = w[0];
      for (uint32_t x = 0; x < out_w; ++x) acc[x] = r[x] * w0;
    }
    for (uint32_t k = 1; k < n; ++k) {
      const v4* r = ring_row(first + k);
      const float wk = w[k];
      v4* a = acc.data();
      for (uint32_t x = 0; x < out_w; ++x) a[x] += r[x] * wk;
    }
    store_row<T, CH, ALPHA>(acc.data(), out_w, dst.row(y));
  }
}

// The whole resize is compiled twice on x86-64 Linux: for CPUs with AVX2 and FMA, where the
// float lanes run about twice as fast, and for any x86-64; the loader picks one at start.
// `flatten` pulls every helper into the clone so no baseline code mixes with AVX2 code.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__)
#define PXL_CPU_CLONES __attribute__((target_clones("arch=x86-64-v3", "default"), flatten))
#else
#define PXL_CPU_CLONES
#endif

PXL_CPU_CLONES void resize_into(const Image& src, Image& dst) {
  switch (src.format) {
    case PixelFormat::gray8: resize_rows<uint8_t, 1, false>(src, dst); break;
    case PixelFormat::gray_alpha8: resize_rows<uint8_t, 2, true>(src, dst); break;
    case PixelFormat::rgb8: resize_rows<uint8_t, 3, false>(src, dst); break;
    case PixelFormat::rgba8: resize_rows<uint8_t, 4, true>(src, dst); break;
    case PixelFormat::gray16: resize_rows<uint16_t, 1, false>(src, dst); break;
    case PixelFormat::gray_alpha16: resize_rows<uint16_t, 2, true>(src, dst); break;
    case PixelFormat::rgb16: resize_rows<uint16_t, 3, false>(src, dst); break;
    case PixelFormat::rgba16: resize_rows<uint16_t, 4, true>(src, dst); break;
    case PixelFormat::rgb32f: resize_rows<float, 3, false>(src, dst); break;
    case PixelFormat::rgba32f: resize_rows<float, 4, true>(src, dst); break;
  }
}

}  // namespace

double lanczos3(double x) {
  x = std::abs(x);
  if (x < 1e-12) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

std::expected<Image, std::string> resize_lanczos3(const Image& src, uint32_t width,
                                                  uint32_t height) {
  width = std::max<uint32_t>(width, 1);
  height = std::max<uint32_t>(height, 1);
  if (width == src.width && height == src.height) return src;
  auto made = make_image(width, height, src.format);
  if (!made) return std::unexpected(made.error());
  try {
    resize_into(src, *made);
  } catch (const WorkCancelled&) {
    return std::unexpected(std::string(CANCELLED_TEXT));
  }
  return made;
}

}  // namespace pxl
