// HEIF-family decoder over libheif (HEIC with libde265, AVIF with dav1d or libaom): the primary
// image with grids and overlays assembled and irot, imir and clap applied by the library in the
// order the file lists them; an embedded thumbnail for reduced decodes when it is large enough;
// the ICC profile or the nclx description for the colour step; alpha (premultiplied alpha is
// divided out); 10- and 12-bit samples widened to 16 bits. A grid without alpha or crop is read
// tile by tile straight into the upright output, so a phone photo is held once instead of as
// libheif's planes, a turned copy of them and our copy.
#include <libheif/heif.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "codecs/codec.hpp"
#include "codecs/heif_brand.hpp"
#include "codecs/heif_items.hpp"
#include "codecs/lib_support.hpp"

namespace pxl {
namespace {

// libheif refuses any image item (tiles and thumbnails included) with a side beyond this before
// it allocates anything; the area is held to the decode allowance below. libheif 1.15 has no
// run-time limits for item counts or grid tiles: its compile-time ones hold (20000 items, 256 x
// 256 tiles), and every tile must lie inside a grid the allowance admits.
constexpr int MAX_SIDE = 32768;

// Rows between looks at the cancel flag while samples are copied.
constexpr uint32_t CANCEL_ROWS = 64;

// Threads that decode one grid's tiles, the calling one included. Each holds a tile decoder and
// its planes (about 2-4 MB) beside the picture; two keep a phone photo as fast as libheif's own
// four-thread grid decode was with its copies, and files converting side by side fill the cores.
constexpr unsigned TILE_THREADS = 2;
// libheif finds an image's handle by walking its list of images, once per tile here: grids of more
// tiles than this (far beyond a camera's few hundred) are left to its whole decode.
constexpr size_t MAX_TILE_CELLS = 4096;

struct ContextFree { void operator()(heif_context* c) const { heif_context_free(c); } };
struct HandleRelease { void operator()(heif_image_handle* h) const { heif_image_handle_release(h); } };
struct ImageRelease { void operator()(heif_image* i) const { heif_image_release(i); } };
struct NclxFree { void operator()(heif_color_profile_nclx* n) const { heif_nclx_color_profile_free(n); } };
struct OptionsFree { void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); } };
using Context = std::unique_ptr<heif_context, ContextFree>;
using Handle = std::unique_ptr<heif_image_handle, HandleRelease>;
using HeifImage = std::unique_ptr<heif_image, ImageRelease>;

// libheif's message without the name of its error class, which our sentence already says
// ("Invalid input: Unexpected end of file: ..." becomes "Unexpected end of file: ...").
std::string library_words(const heif_error& e) {
  std::string m = e.message ? e.message : "";
  if (size_t colon = m.find(": "); colon != std::string::npos && colon + 2 < m.size()) m.erase(0, colon + 2);
  return to_sentence(m, "the data is broken");
}

// A library failure as our refusal: broken data is "damaged"; a codec, image type or feature
// libheif lacks leaves the file to another reader, and so does a file of the sequence brands
// without an image item (only a track of frames, which libheif 1.15 does not read). libheif
// takes a picture coded in a way it has no decoder for (JPEG, AVC, ...) for a missing image and
// the file for broken: such a file is a variant too.
DecodeError refusal(const heif_error& e, std::string_view family, std::span<const uint8_t> file,
                    bool sequence_brand = false) {
  if (sequence_brand && (e.subcode == heif_suberror_No_meta_box || e.subcode == heif_suberror_No_pitm_box)) {
    return DecodeError("The " + std::string(family) + " file holds only an image sequence, which this reader lacks.", true);
  }
  switch (e.code) {
    case heif_error_Unsupported_filetype:
    case heif_error_Unsupported_feature:
    case heif_error_Plugin_loading_error:
      return DecodeError("The " + std::string(family) + " file uses a feature this reader lacks: " +
                             library_words(e),
                         true);
    case heif_error_Memory_allocation_error:
      return DecodeError(TOO_LARGE_TEXT, true);
    case heif_error_Usage_error:
      return DecodeError("The " + std::string(family) + " reader failed: " + library_words(e), true);
    default:
      if (auto coding = heif_coding_lacking(file)) {
        return DecodeError("The " + std::string(family) +
                               " file uses a feature this reader lacks: its picture is coded as " +
                               std::string(*coding) + ".",
                           true);
      }
      return DecodeError("The " + std::string(family) + " file is damaged: " + library_words(e));
  }
}

// What libheif holds while it decodes an item of this many stored pixels: the codec's planes
// (4:4:4 at most), the RGB planes converted from them, a turned copy and the alpha plane.
uint64_t working_bytes(uint64_t pixels, int bits) {
  const uint64_t sample = bits > 8 ? 2 : 1;
  return pixels * sample * 10;
}

// The colour of the decoded image: the ICC profile when the file has one, else its nclx (from
// the colr box, or what the AV1 stream says).
ColourProfile colour_of(const heif_image_handle* handle, const heif_image* img) {
  ColourProfile out;
  const heif_color_profile_type type = heif_image_handle_get_color_profile_type(handle);
  if (type == heif_color_profile_type_prof || type == heif_color_profile_type_rICC) {
    const size_t size = heif_image_handle_get_raw_color_profile_size(handle);
    if (size > 0 && size <= MAX_IMAGE_BYTES) {
      out.icc.resize(size);
      if (heif_image_handle_get_raw_color_profile(handle, out.icc.data()).code != heif_error_Ok) {
        out.icc.clear();
      }
    }
    if (!out.icc.empty()) return out;
  }
  // libheif may hand out a profile together with an error (unknown primaries): it is freed
  // either way, and only a clean answer counts.
  auto nclx_of = [](auto get, const auto* from) {
    heif_color_profile_nclx* raw = nullptr;
    const heif_error e = get(from, &raw);
    std::unique_ptr<heif_color_profile_nclx, NclxFree> owned(raw);
    if (e.code != heif_error_Ok) owned.reset();
    return owned;
  };
  auto nclx = nclx_of(heif_image_handle_get_nclx_color_profile, handle);
  if (!nclx && img) nclx = nclx_of(heif_image_get_nclx_color_profile, img);
  if (!nclx) return out;
  return colour_from_cicp(int(nclx->color_primaries), int(nclx->transfer_characteristics));
}

// The embedded thumbnail to decode instead of the primary image: the smallest whose sides are at
// least the reduced size asked for, showing the same picture (same proportions, alpha when the
// primary has it). Its own transforms make it upright like the primary.
Handle pick_thumbnail(const heif_image_handle* primary, uint32_t min_w, uint32_t min_h) {
  const int count = heif_image_handle_get_number_of_thumbnails(primary);
  if (count <= 0) return nullptr;
  std::vector<heif_item_id> ids(static_cast<size_t>(count));
  heif_image_handle_get_list_of_thumbnail_IDs(primary, ids.data(), count);
  const uint64_t w = uint64_t(heif_image_handle_get_width(primary));
  const uint64_t h = uint64_t(heif_image_handle_get_height(primary));
  const bool alpha = heif_image_handle_has_alpha_channel(primary);
  Handle best;
  uint64_t best_area = 0;
  for (heif_item_id id : ids) {
    heif_image_handle* raw = nullptr;
    if (heif_image_handle_get_thumbnail(primary, id, &raw).code != heif_error_Ok || !raw) continue;
    Handle t(raw);
    const uint64_t tw = uint64_t(std::max(heif_image_handle_get_width(t.get()), 0));
    const uint64_t th = uint64_t(std::max(heif_image_handle_get_height(t.get()), 0));
    if (tw < min_w || th < min_h || tw >= w || th >= h) continue;
    if (alpha != bool(heif_image_handle_has_alpha_channel(t.get()))) continue;
    // Same proportions within a pixel of rounding on each side.
    const uint64_t cross_a = tw * h, cross_b = th * w;
    const uint64_t diff = cross_a > cross_b ? cross_a - cross_b : cross_b - cross_a;
    if (diff > std::max(w, h)) continue;
    if (best && tw * th >= best_area) continue;
    best_area = tw * th;
    best = std::move(t);
  }
  return best;
}

struct Plane {
  const uint8_t* data = nullptr;
  int stride = 0;
  int bits = 8;  // significant bits (8, 10, 12, 16)
};

// One plane of the decoded image, checked to cover the image.
std::optional<Plane> plane(const heif_image* img, heif_channel channel, uint32_t w, uint32_t h) {
  if (!heif_image_has_channel(img, channel)) return std::nullopt;
  if (uint32_t(heif_image_get_width(img, channel)) != w ||
      uint32_t(heif_image_get_height(img, channel)) != h) {
    return std::nullopt;
  }
  Plane p;
  p.data = heif_image_get_plane_readonly(img, channel, &p.stride);
  p.bits = heif_image_get_bits_per_pixel_range(img, channel);
  const int storage = heif_image_get_bits_per_pixel(img, channel);
  if (!p.data || p.stride <= 0 || p.bits < 1 || p.bits > 16 || (p.bits > 8) != (storage > 8)) {
    return std::nullopt;
  }
  return p;
}

// Interleaves planes of one depth into `out` (8-bit layouts from 8-bit planes, 16-bit layouts
// from deeper ones, widened to the full 16-bit range), dividing premultiplied colour by alpha.
template <class In, class Out>
void interleave(const std::vector<Plane>& planes, bool premultiplied, Image& out) {
  const size_t n = planes.size();
  const bool has_alpha = out.has_alpha();
  const uint32_t max = (1u << planes[0].bits) - 1;
  const uint32_t out_max = sizeof(Out) == 1 ? 255u : 65535u;
  for (uint32_t y = 0; y < out.height; ++y) {
    if (y % CANCEL_ROWS == 0 && work_cancelled()) throw WorkCancelled();
    Out* d = reinterpret_cast<Out*>(out.row(y));
    const In* rows[4];
    for (size_t c = 0; c < n; ++c) {
      rows[c] = reinterpret_cast<const In*>(planes[c].data + size_t(y) * planes[c].stride);
    }
    for (uint32_t x = 0; x < out.width; ++x, d += n) {
      const uint32_t a = has_alpha ? std::min<uint32_t>(rows[n - 1][x], max) : max;
      for (size_t c = 0; c < n; ++c) {
        uint32_t v = std::min<uint32_t>(rows[c][x], max);
        if (premultiplied && c + 1 < n) v = a == 0 ? 0 : std::min(max, (v * max + a / 2) / a);
        d[c] = Out(max == out_max ? v : (uint64_t(v) * out_max + max / 2) / max);
      }
    }
  }
}

// Planes of different depths (10-bit colour beside an 8-bit alpha): each sample is taken to the
// output's range on its own.
void interleave_mixed(const std::vector<Plane>& planes, bool premultiplied, Image& out) {
  const size_t n = planes.size();
  const bool wide = bytes_per_sample(out.format) == 2, has_alpha = out.has_alpha();
  const double out_max = wide ? 65535.0 : 255.0;
  std::vector<double> v(n);
  for (uint32_t y = 0; y < out.height; ++y) {
    if (y % CANCEL_ROWS == 0 && work_cancelled()) throw WorkCancelled();
    for (uint32_t x = 0; x < out.width; ++x) {
      for (size_t c = 0; c < n; ++c) {
        const Plane& p = planes[c];
        const uint8_t* row = p.data + size_t(y) * p.stride;
        const double max = double((1u << p.bits) - 1);
        const double raw = p.bits > 8 ? reinterpret_cast<const uint16_t*>(row)[x] : row[x];
        v[c] = std::min(raw, max) / max;
      }
      const double a = has_alpha ? v[n - 1] : 1.0;
      for (size_t c = 0; c < n; ++c) {
        double u = v[c];
        if (premultiplied && c + 1 < n) u = a > 0 ? std::min(1.0, u / a) : 0.0;
        const auto q = std::lround(u * out_max);
        if (wide) reinterpret_cast<uint16_t*>(out.row(y))[size_t(x) * n + c] = uint16_t(q);
        else out.row(y)[size_t(x) * n + c] = uint8_t(q);
      }
    }
  }
}

}  // namespace

// Debian 12's dav1d (1.0, through libheif 1.15) crashes the process on some damaged AV1 streams
// (a 542-byte AVIF is enough) where libaom refuses them with an error; AV1 goes to libaom whenever
// it is installed. libheif takes the named decoder only for its own format, so HEVC is unchanged.
const char* av1_decoder() {
  static const char* const chosen = [] {
    const heif_decoder_descriptor* found[8];
    const int n = heif_get_decoder_descriptors(heif_compression_AV1, found, 8);
    for (int i = 0; i < n; ++i) {
      const char* id = heif_decoder_descriptor_get_id_name(found[i]);
      if (id && std::string_view(id) == "aom") return "aom";
    }
    return static_cast<const char*>(nullptr);
  }();
  return chosen;
}

namespace {

// Where the grid's canvas pixel (x, y) lands in the upright picture, as a byte offset
// origin + x * step_x + y * step_y: the grid's turns and mirrors composed in the file's order,
// each as libheif applies it (irot turns anti-clockwise; imir axis 1 swaps left and right).
struct Placement {
  uint32_t width = 0, height = 0;  // the upright size
  ptrdiff_t origin = 0, step_x = 0, step_y = 0;
};

Placement place(const HeifGridLayout& grid, size_t pixel_bytes) {
  // Output x = a x + b y + c, output y = d x + e y + f.
  int64_t a = 1, b = 0, c = 0, d = 0, e = 1, f = 0;
  int64_t w = grid.width, h = grid.height;
  for (const auto& t : grid.transforms) {
    if (t.mirror) {
      if (t.value) {
        a = -a, b = -b, c = w - 1 - c;
      } else {
        d = -d, e = -e, f = h - 1 - f;
      }
      continue;
    }
    for (int q = 0; q < t.value; ++q) {
      // A quarter turn: (x, y) goes to (y, w - 1 - x), and the sides swap.
      const int64_t na = d, nb = e, nc = f;
      d = -a, e = -b, f = w - 1 - c;
      a = na, b = nb, c = nc;
      std::swap(w, h);
    }
  }
  Placement p;
  p.width = uint32_t(w);
  p.height = uint32_t(h);
  const int64_t px = int64_t(pixel_bytes), row = w * px;
  p.step_x = ptrdiff_t(a * px + d * row);
  p.step_y = ptrdiff_t(b * px + e * row);
  p.origin = ptrdiff_t(c * px + f * row);
  return p;
}

// Copies the tw x th corner of a tile's R, G and B planes to canvas position (x0, y0), widening
// deeper samples to 16 bits as interleave() does.
template <class In, class Out>
void paste_tile(const Plane (&rgb)[3], uint32_t tw, uint32_t th, uint32_t x0, uint32_t y0,
                const Placement& p, uint8_t* out) {
  const uint32_t max = (1u << rgb[0].bits) - 1;
  const uint32_t out_max = sizeof(Out) == 1 ? 255u : 65535u;
  auto widen = [&](uint32_t v) {
    v = std::min(v, max);
    return Out(max == out_max ? v : (uint64_t(v) * out_max + max / 2) / max);
  };
  for (uint32_t y = 0; y < th; ++y) {
    const In* r = reinterpret_cast<const In*>(rgb[0].data + size_t(y) * rgb[0].stride);
    const In* g = reinterpret_cast<const In*>(rgb[1].data + size_t(y) * rgb[1].stride);
    const In* b = reinterpret_cast<const In*>(rgb[2].data + size_t(y) * rgb[2].stride);
    ptrdiff_t at = p.origin + ptrdiff_t(x0) * p.step_x + ptrdiff_t(y0 + y) * p.step_y;
    for (uint32_t x = 0; x < tw; ++x, at += p.step_x) {
      Out* px = reinterpret_cast<Out*>(out + at);
      px[0] = widen(r[x]);
      px[1] = widen(g[x]);
      px[2] = widen(b[x]);
    }
  }
}

// The file as libheif reads it through a reader of its own, with the grid's tiles shown as
// images of their own (their hidden flags cleared as the bytes are handed over, so libheif opens
// a handle on each one) and no copy of the file made.
struct TilesShown {
  std::span<const uint8_t> file;
  const std::vector<size_t>* hidden_flags;  // in order
  uint64_t pos = 0;

  static int64_t position(void* self) { return int64_t(static_cast<TilesShown*>(self)->pos); }
  static int read(void* data, size_t size, void* self) {
    auto& r = *static_cast<TilesShown*>(self);
    if (size == 0) return 0;  // libheif asks for nothing, into nowhere, now and then
    if (r.pos > r.file.size() || size > r.file.size() - r.pos) return 1;
    std::memcpy(data, r.file.data() + r.pos, size);
    const auto& flags = *r.hidden_flags;
    auto at = std::lower_bound(flags.begin(), flags.end(), r.pos);
    for (; at != flags.end() && *at < r.pos + size; ++at) {
      static_cast<uint8_t*>(data)[*at - r.pos] &= uint8_t(~1u);
    }
    r.pos += size;
    return 0;
  }
  static int seek(int64_t to, void* self) {
    auto& r = *static_cast<TilesShown*>(self);
    if (to < 0 || uint64_t(to) > r.file.size()) return 1;
    r.pos = uint64_t(to);
    return 0;
  }
  static heif_reader_grow_status wait_for(int64_t size, void* self) {
    return size >= 0 && uint64_t(size) <= static_cast<TilesShown*>(self)->file.size()
               ? heif_reader_grow_status_size_reached
               : heif_reader_grow_status_size_beyond_eof;
  }
};
constexpr heif_reader TILES_SHOWN_READER{1, TilesShown::position, TilesShown::read, TilesShown::seek,
                                         TilesShown::wait_for};

// One context on the file with its tiles shown; each thread reads through its own.
struct TileView {
  TilesShown reader;
  Context ctx;
  TileView(std::span<const uint8_t> file, const HeifGridLayout& grid)
      : reader{file, &grid.hidden_flags}, ctx(heif_context_alloc()) {
    if (!ctx) return;
    heif_context_set_maximum_image_size_limit(ctx.get(), MAX_SIDE);
    const heif_error e = heif_context_read_from_reader(ctx.get(), &TILES_SHOWN_READER, &reader, nullptr);
    if (e.code != heif_error_Ok) ctx.reset();
  }
  Handle tile(uint32_t id) const {
    heif_image_handle* raw = nullptr;
    if (heif_context_get_image_handle(ctx.get(), id, &raw).code != heif_error_Ok) return nullptr;
    return Handle(raw);
  }
};

// The primary grid read tile by tile into the upright picture (so no whole-grid planes and no
// turned copy exist beside it), or nothing when this file's grid is not for it: then libheif
// decodes the grid whole. The pixels are the ones libheif's own assembly gives: each tile is
// decoded by libheif to RGB as its grid decode does, then placed turned and mirrored.
std::optional<DecodeResult> decode_grid_tiles(std::span<const uint8_t> file, heif_context* ctx,
                                              const heif_image_handle* primary, int bits,
                                              const std::string& family, Decoded& out) {
  auto grid = heif_grid_layout(file);
  heif_item_id primary_id = 0;
  if (!grid || grid->tiles.size() > MAX_TILE_CELLS ||
      heif_context_get_primary_image_ID(ctx, &primary_id).code != heif_error_Ok ||
      primary_id != grid->primary) {
    return std::nullopt;
  }
  const bool deep = bits > 8;
  const PixelFormat format = deep ? PixelFormat::rgb16 : PixelFormat::rgb8;
  const Placement where = place(*grid, bytes_per_pixel(format));
  // libheif's own idea of the upright size must agree with this reading of the file.
  if (int64_t(where.width) != heif_image_handle_get_width(primary) ||
      int64_t(where.height) != heif_image_handle_get_height(primary)) {
    return std::nullopt;
  }
  auto first_view = std::make_unique<TileView>(file, *grid);
  if (!first_view->ctx) return std::nullopt;
  int tile_w = 0, tile_h = 0;
  for (size_t i = 0; i < grid->tiles.size(); ++i) {
    Handle h = first_view->tile(grid->tiles[i]);
    if (!h) return std::nullopt;
    const int w = heif_image_handle_get_width(h.get()), ht = heif_image_handle_get_height(h.get());
    if (i == 0) tile_w = w, tile_h = ht;
    // Tiles of one size, without alpha of their own, as the format has them.
    if (w <= 0 || ht <= 0 || w != tile_w || ht != tile_h || heif_image_handle_has_alpha_channel(h.get())) {
      return std::nullopt;
    }
  }

  auto made = make_image(where.width, where.height, format);
  if (!made) return DecodeResult(std::unexpected(DecodeError(made.error(), made.error() == TOO_LARGE_TEXT)));
  Image canvas = std::move(*made);
  const size_t cells = grid->tiles.size();
  const unsigned threads =
      unsigned(std::min<size_t>({TILE_THREADS, cells, std::max(1u, std::thread::hardware_concurrency())}));
  // Each thread holds one tile's decoder and planes at a time, and its own view of the file.
  const DecodeMemoryCharge working(threads * working_bytes(uint64_t(tile_w) * uint64_t(tile_h), bits));

  const std::string damaged = "The " + family + " file is damaged: ";
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::atomic<int> depth{0};  // the samples' bits, the same in every tile
  std::mutex failure_mu;
  std::optional<DecodeError> failure;
  auto fail = [&](DecodeError e) {
    std::lock_guard lock(failure_mu);
    if (!failure) failure = std::move(e);
    stop = true;
  };
  auto tiles = [&](std::unique_ptr<TileView> view, bool calling_thread) {
    if (!view) view = std::make_unique<TileView>(file, *grid);
    if (!view->ctx) return;  // a helper without its view leaves the tiles to the others
    std::unique_ptr<heif_decoding_options, OptionsFree> options(heif_decoding_options_alloc());
    options->ignore_transformations = 0;
    options->convert_hdr_to_8bit = 0;
    options->decoder_id = av1_decoder();
    while (!stop) {
      // Only the calling thread sees the work's cancel flag.
      if (calling_thread && work_cancelled()) return fail(DecodeError(CANCELLED_TEXT));
      const size_t i = next++;
      if (i >= cells) return;
      const uint32_t x0 = uint32_t(i % grid->columns) * uint32_t(tile_w);
      const uint32_t y0 = uint32_t(i / grid->columns) * uint32_t(tile_h);
      // A tile wholly outside the picture is not decoded, as in libheif's assembly.
      if (x0 >= grid->width || y0 >= grid->height) continue;
      Handle handle = view->tile(grid->tiles[i]);
      if (!handle) return fail(DecodeError(damaged + "a tile could not be opened."));
      heif_image* raw = nullptr;
      // RGB 4:4:4, as libheif decodes the tiles of a grid.
      const heif_error err =
          heif_decode_image(handle.get(), &raw, heif_colorspace_RGB, heif_chroma_444, options.get());
      HeifImage img(raw);
      if (err.code != heif_error_Ok || !img) return fail(refusal(err, family, file));
      Plane rgb[3];
      const heif_channel channels[3] = {heif_channel_R, heif_channel_G, heif_channel_B};
      const uint32_t w = uint32_t(std::max(heif_image_get_width(img.get(), heif_channel_R), 0));
      const uint32_t h = uint32_t(std::max(heif_image_get_height(img.get(), heif_channel_R), 0));
      for (int c = 0; c < 3; ++c) {
        auto p = plane(img.get(), channels[c], w, h);
        if (!p || (c > 0 && p->bits != rgb[0].bits)) {
          return fail(DecodeError(damaged + "a tile's colour planes are missing or do not match."));
        }
        rgb[c] = *p;
      }
      int expected = 0;
      if ((!depth.compare_exchange_strong(expected, rgb[0].bits) && expected != rgb[0].bits) ||
          (rgb[0].bits > 8) != deep) {
        return fail(DecodeError(damaged + "its tiles differ in bit depth."));
      }
      // A tile larger than its cell is cut to it; the right and bottom tiles to the picture.
      const uint32_t tw = std::min({w, uint32_t(tile_w), grid->width - x0});
      const uint32_t th = std::min({h, uint32_t(tile_h), grid->height - y0});
      if (deep) paste_tile<uint16_t, uint16_t>(rgb, tw, th, x0, y0, where, canvas.data.data());
      else paste_tile<uint8_t, uint8_t>(rgb, tw, th, x0, y0, where, canvas.data.data());
    }
  };
  // No exception leaves a helper thread; libheif's own allocations fail as errors.
  auto work = [&](std::unique_ptr<TileView> view, bool calling_thread) noexcept {
    try {
      tiles(std::move(view), calling_thread);
    } catch (const std::bad_alloc&) {
      fail(DecodeError(TOO_LARGE_TEXT, true));
    } catch (const std::exception& e) {
      fail(DecodeError("The " + family + " reader failed: " + to_sentence(e.what()), true));
    }
  };
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(threads);
    for (unsigned t = 1; t < threads; ++t) {
      try {
        helpers.emplace_back(work, nullptr, false);
      } catch (const std::system_error&) {
        break;  // fewer threads then
      }
    }
    work(std::move(first_view), true);
  }
  if (failure) return DecodeResult(std::unexpected(std::move(*failure)));
  out.image = std::move(canvas);
  out.full_width = where.width;
  out.full_height = where.height;
  // The grid's own colour: libheif's assembled grid carries none from the tiles' streams.
  out.profile = colour_of(primary, nullptr);
  return DecodeResult(std::move(out));
}

}  // namespace

DecodeResult decode_heif(std::span<const uint8_t> file, const DecodeOptions& opt) {
  const std::string family(heif_family_name(file));
  const std::string damaged = "The " + family + " file is damaged: ";
  Context ctx(heif_context_alloc());
  if (!ctx) return std::unexpected(DecodeError(TOO_LARGE_TEXT, true));
  // Limits first: reading the file already sizes every item.
  heif_context_set_maximum_image_size_limit(ctx.get(), MAX_SIDE);
  heif_error err = heif_context_read_from_memory_without_copy(ctx.get(), file.data(), file.size(), nullptr);
  if (err.code != heif_error_Ok) {
    return std::unexpected(refusal(err, family, file, heif_sequence_brand(file)));
  }

  heif_image_handle* raw_handle = nullptr;
  err = heif_context_get_primary_image_handle(ctx.get(), &raw_handle);
  if (err.code != heif_error_Ok || !raw_handle) return std::unexpected(refusal(err, family, file));
  Handle primary(raw_handle);

  const int width = heif_image_handle_get_width(primary.get());
  const int height = heif_image_handle_get_height(primary.get());
  if (width <= 0 || height <= 0) return std::unexpected(DecodeError(damaged + "the image has no size."));
  const bool alpha = heif_image_handle_has_alpha_channel(primary.get());
  const int bits = std::max(heif_image_handle_get_luma_bits_per_pixel(primary.get()), 8);
  const PixelFormat widest = bits > 8 ? (alpha ? PixelFormat::rgba16 : PixelFormat::rgb16)
                                      : (alpha ? PixelFormat::rgba8 : PixelFormat::rgb8);
  // The stored picture (before a crop) and the shown one must both fit the allowance.
  const uint32_t stored_w = uint32_t(std::max(heif_image_handle_get_ispe_width(primary.get()), width));
  const uint32_t stored_h = uint32_t(std::max(heif_image_handle_get_ispe_height(primary.get()), height));
  if (!image_size_ok(uint32_t(width), uint32_t(height), widest) ||
      !image_size_ok(std::max(stored_w, stored_h), std::min(stored_w, stored_h), widest)) {
    return std::unexpected(DecodeError(TOO_LARGE_TEXT, true));
  }

  Decoded out;
  out.full_width = uint32_t(width);
  out.full_height = uint32_t(height);
  out.orientation = 1;  // the file's transforms are applied; an EXIF orientation is not

  // A reduced decode may use an embedded thumbnail.
  const heif_image_handle* source = primary.get();
  Handle thumbnail;
  if (opt.min_decoded_size) {
    auto [mw, mh] = opt.min_decoded_size(uint32_t(width), uint32_t(height), 1);
    thumbnail = pick_thumbnail(primary.get(), mw, mh);
    if (thumbnail) source = thumbnail.get();
  }
  const uint64_t source_pixels =
      source == primary.get() ? uint64_t(stored_w) * stored_h
                              : uint64_t(std::max(heif_image_handle_get_ispe_width(source), 1)) *
                                    uint64_t(std::max(heif_image_handle_get_ispe_height(source), 1));

  if (work_cancelled()) return std::unexpected(DecodeError(CANCELLED_TEXT));
  if (source == primary.get() && !alpha) {
    if (auto tiled = decode_grid_tiles(file, ctx.get(), primary.get(), bits, family, out)) return std::move(*tiled);
  }
  HeifImage img;
  DecodeMemoryCharge planes_held;
  {
    // libheif's own buffers count against the budget while it works; the decoded planes stay
    // charged until they are copied out.
    const DecodeMemoryCharge working(working_bytes(source_pixels, bits));
    std::unique_ptr<heif_decoding_options, OptionsFree> options(heif_decoding_options_alloc());
    options->ignore_transformations = 0;
    options->convert_hdr_to_8bit = 0;
    options->decoder_id = av1_decoder();
    heif_image* decoded = nullptr;
    // Native layout: RGB planes (4:4:4) for colour, one plane for monochrome, alpha beside them.
    err = heif_decode_image(source, &decoded, heif_colorspace_undefined, heif_chroma_undefined,
                            options.get());
    img.reset(decoded);
    if (err.code != heif_error_Ok || !img) return std::unexpected(refusal(err, family, file));
    const uint64_t shown = uint64_t(std::max(heif_image_get_primary_width(img.get()), 0)) *
                           uint64_t(std::max(heif_image_get_primary_height(img.get()), 0));
    planes_held = DecodeMemoryCharge(shown * (bits > 8 ? 2 : 1) * 4);
  }
  if (work_cancelled()) return std::unexpected(DecodeError(CANCELLED_TEXT));

  const heif_colorspace space = heif_image_get_colorspace(img.get());
  const heif_chroma chroma = heif_image_get_chroma_format(img.get());
  const uint32_t w = uint32_t(std::max(heif_image_get_primary_width(img.get()), 0));
  const uint32_t h = uint32_t(std::max(heif_image_get_primary_height(img.get()), 0));
  if (w == 0 || h == 0) return std::unexpected(DecodeError(damaged + "the decoded image is empty."));
  if (source == primary.get()) {
    // A coded picture larger or smaller than its declared size (ispe) is shown as coded, as
    // other readers show it.
    out.full_width = w;
    out.full_height = h;
  }
  std::vector<Plane> planes;
  if (space == heif_colorspace_RGB && chroma == heif_chroma_444) {
    for (heif_channel c : {heif_channel_R, heif_channel_G, heif_channel_B}) {
      auto p = plane(img.get(), c, w, h);
      if (!p) return std::unexpected(DecodeError(damaged + "a colour plane is missing or the wrong size."));
      planes.push_back(*p);
    }
  } else if (space == heif_colorspace_monochrome) {
    auto p = plane(img.get(), heif_channel_Y, w, h);
    if (!p) return std::unexpected(DecodeError(damaged + "the gray plane is missing or the wrong size."));
    planes.push_back(*p);
  } else {
    return std::unexpected(DecodeError("The " + family + " file uses a colour layout this reader lacks.", true));
  }
  const bool has_alpha = heif_image_has_channel(img.get(), heif_channel_Alpha);
  if (has_alpha) {
    auto p = plane(img.get(), heif_channel_Alpha, w, h);
    if (!p) return std::unexpected(DecodeError(damaged + "the transparency does not match the picture."));
    planes.push_back(*p);
  }
  const bool deep = std::any_of(planes.begin(), planes.end(), [](const Plane& p) { return p.bits > 8; });
  const bool one_depth = std::all_of(planes.begin(), planes.end(), [&](const Plane& p) { return p.bits == planes[0].bits; });
  const bool gray = planes.size() - (has_alpha ? 1 : 0) == 1;
  PixelFormat format;
  if (gray) format = deep ? (has_alpha ? PixelFormat::gray_alpha16 : PixelFormat::gray16)
                          : (has_alpha ? PixelFormat::gray_alpha8 : PixelFormat::gray8);
  else format = deep ? (has_alpha ? PixelFormat::rgba16 : PixelFormat::rgb16)
                     : (has_alpha ? PixelFormat::rgba8 : PixelFormat::rgb8);
  auto made = make_image(w, h, format);
  if (!made) return std::unexpected(DecodeError(made.error(), made.error() == TOO_LARGE_TEXT));
  out.image = std::move(*made);
  const bool premultiplied = has_alpha && heif_image_is_premultiplied_alpha(img.get());
  if (!one_depth) interleave_mixed(planes, premultiplied, out.image);
  else if (deep) interleave<uint16_t, uint16_t>(planes, premultiplied, out.image);
  else interleave<uint8_t, uint8_t>(planes, premultiplied, out.image);
  out.profile = colour_of(source, img.get());
  if (out.profile.empty() && source != primary.get()) out.profile = colour_of(primary.get(), nullptr);
  return out;
}

}  // namespace pxl
