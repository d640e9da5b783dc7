// TIFF codec over libtiff, in memory: the first page of stripped or tiled files, 8/16-bit
// gray, gray+alpha, RGB, RGBA and 32-bit float decoded at their own depth with their ICC
// profile; 8/16-bit CMYK through its profile to sRGB; palette, bilevel, YCbCr and the rest
// through libtiff's RGBA reader. Encoding is LZW with prediction.
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <tiffio.h>

#include "codecs/codec.hpp"
#include "codecs/byte_io.hpp"
#include "codecs/fax.hpp"
#include "codecs/half.hpp"
#include "codecs/lib_support.hpp"

namespace pxl {
namespace {

// Reads and writes TIFF through libtiff, with a MemFile standing in for the disk file and
// collecting the first error message. decode_tiff reads the tags and then takes one of four paths:
// odd sample depths, CMYK, a direct copy, or libtiff's own RGBA conversion. The first three pull
// rows through helpers that hide whether the file uses strips or tiles. Those helpers return false
// for bad data but throw WorkCancelled on a cancel, so a caller has to let that exception through.
// Each MemFile must outlive the libtiff handle opened on it.
constexpr const char* HANDLE_NAME = "tiff";

// The file in memory: read from `in`, or written to `out` (libtiff seeks back while writing).
struct MemFile {
  // A view only: the bytes belong to the caller and must stay in place while the handle is open.
  std::span<const uint8_t> in;
  // A non-null pointer selects writing; size() and mem_read then work on this vector instead of
  // `in`.
  std::vector<uint8_t>* out = nullptr;
  // May lie beyond the end after a seek: a read there returns 0 bytes, and a write there first
  // grows the vector.
  uint64_t pos = 0;
  std::string error;

  uint64_t size() const { return out ? out->size() : in.size(); }
};

// Gives a short count near the end instead of failing: with 10 bytes, pos 8 and n 4, it copies 2
// and returns 2.
tmsize_t mem_read(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<MemFile*>(h);
  if (n <= 0 || f->pos >= f->size()) return 0;
  uint64_t left = f->size() - f->pos;
  size_t k = size_t(std::min<uint64_t>(left, uint64_t(n)));
  std::memcpy(buf, (f->out ? f->out->data() : f->in.data()) + f->pos, k);
  f->pos += k;
  return tmsize_t(k);
}

// Overwrites in place or grows the vector as needed. With 8 bytes stored, pos 20 and n 4, the
// vector grows to 24 and bytes 8 to 19 become zero. A handle opened on `in` gets -1.
tmsize_t mem_write(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<MemFile*>(h);
  if (!f->out || n < 0) return -1;
  size_t end = size_t(f->pos) + size_t(n);
  if (end > f->out->size()) f->out->resize(end);
  if (n) std::memcpy(f->out->data() + f->pos, buf, size_t(n));
  f->pos = end;
  return n;
}

// The offset is unsigned, so a sum that wraps around is refused, and moving backwards has to be
// done with SEEK_SET. Targets above 2^40 are refused as well, and a refused seek leaves pos
// unchanged.
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemFile*>(h);
  uint64_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? f->size() : 0;
  uint64_t to = base + off;
  if (to < base || to > (uint64_t(1) << 40)) return toff_t(-1);
  f->pos = to;
  return to;
}

// Nothing to release: the MemFile belongs to the function that opened the handle, which still
// reads its error and bytes after closing.
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemFile*>(h)->size(); }
// Returning 0 says that no mapping is available, so libtiff uses mem_read and mem_seek.
int mem_map(thandle_t, void**, toff_t*) { return 0; }
void mem_unmap(thandle_t, void*, toff_t) {}

// libtiff's messages go to the handle's MemFile instead of standard error; the first error is
// the one that explains the failure.
int on_error(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  auto* f = static_cast<MemFile*>(user);
  if (f->error.empty()) {
    char buf[512];
    // Messages longer than 511 characters are cut, not overrun.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    f->error = buf;
    // A message that begins with the handle name, "tiff: ", loses it, since that name means
    // nothing to the user.
    std::string prefix = std::string(HANDLE_NAME) + ": ";
    if (f->error.starts_with(prefix)) f->error.erase(0, prefix.size());
  }
  // A nonzero result tells libtiff the message is dealt with, so its global handler does not print
  // it as well.
  return 1;
}

// Warnings are dropped; returning 1 keeps them from the global handler too.
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// On a handle opened for writing, TIFFClose can still write through the callbacks, so finished
// bytes may be used only after this has run.
struct TiffClose { void operator()(TIFF* t) const { TIFFClose(t); } };
struct OptionsFree { void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); } };

// Returns null when the options or the handle cannot be made; any reason libtiff gave is then in
// f.error. The options can be freed on return because libtiff does not need them once the file is
// open.
std::unique_ptr<TIFF, TiffClose> open_tiff(MemFile& f, const char* mode) {
  std::unique_ptr<TIFFOpenOptions, OptionsFree> opts(TIFFOpenOptionsAlloc());
  if (!opts) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), on_error, &f);
  TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), on_warning, &f);
  // No single buffer of libtiff's may exceed what a whole image is allowed.
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), tmsize_t(MAX_IMAGE_BYTES));
  return std::unique_ptr<TIFF, TiffClose>(TIFFClientOpenExt(HANDLE_NAME, mode, &f, mem_read, mem_write,
                                                            mem_seek, mem_close, mem_size, mem_map,
                                                            mem_unmap, opts.get()));
}

std::string failure(MemFile& f, const char* fallback) {
  return to_sentence(f.error, fallback);
}

// Calls on_row(y, bytes) for every row of one plane, from strips or from tiles.
bool for_each_row(TIFF* tif, uint32_t w, uint32_t h, uint16_t plane, size_t px_bytes,
                  const std::function<void(uint32_t, const uint8_t*)>& on_row) {
  // One row of the requested plane: for separate planes the caller passes the size of a single
  // sample as px_bytes, for interleaved data that of a whole pixel.
  size_t row_bytes = size_t(w) * px_bytes;
  if (TIFFIsTiled(tif)) {
    uint32_t tw = 0, th = 0;
    if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &th) ||
        tw == 0 || th == 0) {
      return false;
    }
    tmsize_t tile_size = TIFFTileSize(tif);
    // The copies below step through the tile by tw * px_bytes, so a tile with fewer bytes than
    // that layout needs is refused. A 256 x 256 tile of 3-byte pixels needs 196608.
    if (tile_size <= 0 || uint64_t(tile_size) < uint64_t(tw) * th * px_bytes) return false;
    // Tiles may be larger than the picture, but not beyond the allowance.
    if (uint64_t(tile_size) > MAX_IMAGE_BYTES || uint64_t(th) * row_bytes > MAX_IMAGE_BYTES) return false;
    const DecodeMemoryCharge charge(uint64_t(tile_size) + uint64_t(th) * row_bytes);
    std::vector<uint8_t> tile(static_cast<size_t>(tile_size)), band(static_cast<size_t>(th) * row_bytes);
    for (uint32_t ty = 0; ty < h; ty += th) {
      // The last band may reach below the picture; only its rows inside are delivered.
      uint32_t rows = std::min(th, h - ty);
      for (uint32_t tx = 0; tx < w; tx += tw) {
        if (work_cancelled()) throw WorkCancelled();
        if (TIFFReadTile(tif, tile.data(), tx, ty, 0, plane) < 0) return false;
        // Tiles at the right edge are stored at full width, so the copy is clipped but the source
        // still steps by tw. For w = 300 and tw = 256 the second tile supplies 44 columns.
        size_t cols = std::min(tw, w - tx);
        for (uint32_t r = 0; r < rows; ++r) {
          std::memcpy(band.data() + r * row_bytes + tx * px_bytes, tile.data() + size_t(r) * tw * px_bytes,
                      cols * px_bytes);
        }
      }
      // A tile holds only a piece of each row, so rows can be handed on only after all tiles
      // across the band are in.
      for (uint32_t r = 0; r < rows; ++r) on_row(ty + r, band.data() + r * row_bytes);
    }
    return true;
  }
  tmsize_t line = TIFFScanlineSize(tif);
  // on_row may read row_bytes from the buffer, so a shorter scanline is refused here.
  if (line <= 0 || size_t(line) < row_bytes) return false;
  std::vector<uint8_t> buf(static_cast<size_t>(line));
  for (uint32_t y = 0; y < h; ++y) {
    // Thrown, not returned as false, because callers report false as damaged data.
    if (work_cancelled()) throw WorkCancelled();
    if (TIFFReadScanline(tif, buf.data(), y, plane) < 0) return false;
    on_row(y, buf.data());
  }
  return true;
}

// Divides the colour samples by alpha, which must be the last of the ch samples. In 8 bits, colour
// 64 at alpha 128 gives 64 * 255 / 128 = 127.5, stored as 128. A colour larger than its alpha
// would pass the maximum and is clamped for integers.
template <class T>
void unpremultiply(T* p, size_t pixels, unsigned ch, double max) {
  for (size_t i = 0; i < pixels; ++i, p += ch) {
    double a = double(p[ch - 1]);
    // Alpha 0 would divide by zero and holds no colour to recover; full alpha needs no change.
    if (a <= 0 || a >= max) continue;
    for (unsigned c = 0; c + 1 < ch; ++c) {
      double v = double(p[c]) * max / a;
      // Float samples are not clamped, so values above 1 survive.
      if constexpr (std::is_floating_point_v<T>) p[c] = T(double(p[c]) / (a / max));
      else p[c] = T(v > max ? max : v + 0.5);
    }
  }
}

// Call this only on a format with alpha: the last channel is taken as alpha whatever it is, so on
// plain RGB the blue sample would be used. Any sample size other than 1 or 2 bytes is treated as
// float.
void unpremultiply_image(Image& img) {
  size_t n = size_t(img.width) * img.height;
  unsigned ch = channels(img.format);
  switch (bytes_per_sample(img.format)) {
    case 1: unpremultiply(img.data.data(), n, ch, 255.0); break;
    case 2: unpremultiply(reinterpret_cast<uint16_t*>(img.data.data()), n, ch, 65535.0); break;
    default: unpremultiply(reinterpret_cast<float*>(img.data.data()), n, ch, 1.0); break;
  }
}

// CMYK (InkSet CMYK, 8 or 16 bits, optionally a fifth alpha sample) converted row by row.
DecodeResult decode_cmyk(TIFF* tif, MemFile& f, Decoded result, uint16_t bps, uint16_t spp,
                         uint16_t planar, bool associated) {
  // decode_tiff has already filled in the size and the embedded profile; only the pixels are added
  // here.
  const uint32_t w = result.full_width, h = result.full_height;
  const bool alpha = spp == 5;
  // The converter has to be built before the next step clears the profile it takes.
  const CmykToSrgb to_srgb(result.profile.icc, CmykLayout{.wide = bps == 16, .alpha = alpha});
  result.profile = {};  // the rows come out in sRGB
  auto made = make_image(w, h, to_srgb.output_format());
  if (!made) return std::unexpected(made.error());
  result.image = std::move(*made);
  Image& img = result.image;
  // Bytes per sample and per stored pixel: 16-bit CMYK with alpha has 5 samples, so px is 10.
  const size_t sb = bps / 8, px = spp * sb;
  std::vector<uint8_t> scratch(size_t(w) * px);
  auto convert_row = [&](uint32_t y, const uint8_t* src) {
    // The inks are divided by alpha before the colour conversion, in a scratch copy because src is
    // read-only. The alpha sample is the fifth and so the last, as unpremultiply requires.
    if (associated) {
      std::memcpy(scratch.data(), src, scratch.size());
      if (sb == 1) unpremultiply(scratch.data(), w, spp, 255.0);
      else unpremultiply(reinterpret_cast<uint16_t*>(scratch.data()), w, spp, 65535.0);
      src = scratch.data();
    }
    to_srgb.convert(src, img.row(y), w);
  };
  bool ok = true;
  // Interleaved rows can be converted as they arrive; separate planes cannot, because the
  // converter needs all inks of a pixel together.
  if (planar == PLANARCONFIG_CONTIG) {
    ok = for_each_row(tif, w, h, 0, px, convert_row);
  } else {
    // Planes arrive one after another: gather them into interleaved samples first.
    if (uint64_t(w) * h * px > MAX_IMAGE_BYTES) return std::unexpected(std::string(TOO_LARGE_TEXT));
    PixelData samples(size_t(w) * h * px);
    for (uint16_t s = 0; ok && s < spp; ++s) {
      ok = for_each_row(tif, w, h, s, sb, [&](uint32_t y, const uint8_t* src) {
        // Sample s of pixel x goes to byte x * px + s * sb of its row, so each plane fills the
        // gaps left by the others.
        uint8_t* dst = samples.data() + size_t(y) * w * px + s * sb;
        for (uint32_t x = 0; x < w; ++x) std::memcpy(dst + x * px, src + x * sb, sb);
      });
    }
    // Conversion starts after the last plane, and is skipped when any plane failed.
    for (uint32_t y = 0; ok && y < h; ++y) convert_row(y, samples.data() + size_t(y) * w * px);
  }
  if (!ok) return std::unexpected(failure(f, "The TIFF image data is damaged"));
  return result;
}

// Rows of samples of any width from 1 to 16 bits (packed most significant bit first, each row
// starting on a byte; 16-bit samples arrive in native order), from strips or tiles: calls
// on_row(y, samples) with w * per_pixel samples of one plane's row.
bool for_each_sample_row(TIFF* tif, uint32_t w, uint32_t h, uint16_t plane, unsigned per_pixel, unsigned bps,
                         const std::function<void(uint32_t, const uint32_t*)>& on_row) {
  auto unpack = [bps](const uint8_t* src, uint32_t* dst, size_t count) {
    if (bps == 1) {
      // Bilevel pages are by far the most common: a byte at a time.
      size_t i = 0;
      for (; i + 8 <= count; i += 8, ++src) {
        for (unsigned k = 0; k < 8; ++k) dst[i + k] = (*src >> (7 - k)) & 1;
      }
      // The rest of a row that does not end on a byte: for 10 samples the loop above takes 8, and
      // this one takes the top two bits of the next byte.
      for (unsigned k = 0; i < count; ++i, ++k) dst[i] = (*src >> (7 - k)) & 1;
      return;
    }
    if (bps == 16) {
      for (size_t i = 0; i < count; ++i) {
        uint16_t v;
        std::memcpy(&v, src + 2 * i, 2);
        dst[i] = v;
      }
      return;
    }
    // Walks the row bit by bit, since samples may straddle bytes. At 12 bits the bytes AB CD EF
    // become 0xABC and 0xDEF.
    uint64_t bit = 0;
    for (size_t i = 0; i < count; ++i, bit += bps) {
      uint32_t v = 0;
      for (unsigned k = 0; k < bps; ++k) {
        const uint64_t b = bit + k;
        v = (v << 1) | ((src[b / 8] >> (7 - b % 8)) & 1);
      }
      dst[i] = v;
    }
  };
  const size_t row_samples = size_t(w) * per_pixel;
  if (TIFFIsTiled(tif)) {
    uint32_t tw = 0, th = 0;
    if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &th) || tw == 0 || th == 0) {
      return false;
    }
    const tmsize_t tile_size = TIFFTileSize(tif), tile_row = TIFFTileRowSize(tif);
    // Compared in bits because samples are packed: a 100-pixel bilevel tile row needs 100 bits,
    // and 13 bytes supply 104. Without this check unpack could read past the tile.
    if (tile_size <= 0 || tile_row <= 0 || uint64_t(tile_row) * 8 < uint64_t(tw) * per_pixel * bps ||
        uint64_t(tile_size) < uint64_t(tile_row) * th) {
      return false;
    }
    // Tiles may be larger than the picture, but not beyond the allowance.
    if (uint64_t(tile_size) > MAX_IMAGE_BYTES || uint64_t(tw) * per_pixel * 4 > MAX_IMAGE_BYTES ||
        uint64_t(th) * row_samples * 4 > MAX_IMAGE_BYTES) {
      return false;
    }
    const DecodeMemoryCharge charge(uint64_t(tile_size) + uint64_t(th) * row_samples * 4 +
                                    uint64_t(tw) * per_pixel * 4);
    std::vector<uint8_t> tile(static_cast<size_t>(tile_size));
    // Each sample is widened to 32 bits, hence the factor 4 in the size checks. `unpacked` holds a
    // full tile row, including columns that lie outside the picture.
    std::vector<uint32_t> band(size_t(th) * row_samples), unpacked(size_t(tw) * per_pixel);
    for (uint32_t ty = 0; ty < h; ty += th) {
      const uint32_t rows = std::min(th, h - ty);
      for (uint32_t tx = 0; tx < w; tx += tw) {
        if (work_cancelled()) throw WorkCancelled();
        if (TIFFReadTile(tif, tile.data(), tx, ty, 0, plane) < 0) return false;
        const size_t cols = std::min(tw, w - tx);
        for (uint32_t r = 0; r < rows; ++r) {
          // Each tile row starts on a byte boundary of its own, so it is found through tile_row
          // and not by running on from the previous row's last bit.
          unpack(tile.data() + size_t(r) * size_t(tile_row), unpacked.data(), unpacked.size());
          // The destination offset counts samples, while the length counts bytes.
          std::memcpy(band.data() + r * row_samples + size_t(tx) * per_pixel, unpacked.data(),
                      cols * per_pixel * sizeof(uint32_t));
        }
      }
      for (uint32_t r = 0; r < rows; ++r) on_row(ty + r, band.data() + r * row_samples);
    }
    return true;
  }
  const tmsize_t line = TIFFScanlineSize(tif);
  // Also in bits: the line must hold every sample that unpack will take from it.
  if (line <= 0 || uint64_t(line) * 8 < uint64_t(row_samples) * bps) return false;
  std::vector<uint8_t> buf(static_cast<size_t>(line));
  std::vector<uint32_t> row(row_samples);
  for (uint32_t y = 0; y < h; ++y) {
    if (work_cancelled()) throw WorkCancelled();
    if (TIFFReadScanline(tif, buf.data(), y, plane) < 0) return false;
    unpack(buf.data(), row.data(), row_samples);
    on_row(y, row.data());
  }
  return true;
}

// Gray or RGB (with or without alpha) whose samples the plain path does not take: integer
// depths other than 8 and 16 (bilevel, 12-bit scans, 2- to 7-bit and 9- to 15-bit data) become
// 8 or 16 bits scaled to the full range; half floats become float. (libtiff's RGBA reader
// refuses uncompressed bilevel tiles.)
DecodeResult decode_samples(TIFF* tif, MemFile& f, Decoded result, uint16_t bps, uint16_t spp, uint16_t planar,
                            bool gray, bool alpha, bool min_is_white, bool half) {
  const uint32_t w = result.full_width, h = result.full_height;
  PixelFormat fmt;
  // Half-float grey uses an RGB float layout too, so `put` writes its value three times.
  if (half) fmt = alpha ? PixelFormat::rgba32f : PixelFormat::rgb32f;
  else if (bps < 8) fmt = gray ? (alpha ? PixelFormat::gray_alpha8 : PixelFormat::gray8) : (alpha ? PixelFormat::rgba8 : PixelFormat::rgb8);
  else fmt = gray ? (alpha ? PixelFormat::gray_alpha16 : PixelFormat::gray16) : (alpha ? PixelFormat::rgba16 : PixelFormat::rgb16);
  auto made = make_image(w, h, fmt);
  if (!made) return std::unexpected(made.error());
  result.image = std::move(*made);
  Image& img = result.image;
  const unsigned out_ch = channels(fmt), px_bytes = bytes_per_pixel(fmt);
  // The largest value a sample can hold, 4095 for 12 bits; bps is at most 16 here, so the shift is
  // in range.
  const uint32_t max = (1u << bps) - 1;
  const uint32_t target = bytes_per_sample(fmt) == 1 ? 255 : 65535;
  // Sample s of the file lands in channel to[s] (half-float grey is spread over R, G and B).
  auto put = [&](uint32_t y, uint32_t x, unsigned s, uint32_t v) {
    uint8_t* px = img.row(y) + size_t(x) * px_bytes;
    if (half) {
      const float value = half_to_float(uint16_t(v));
      if (gray && s == 0) {
        for (unsigned k = 0; k < 3; ++k) std::memcpy(px + 4 * k, &value, 4);
      } else {
        // For grey, the second sample is alpha and belongs in channel 3, after the three copies of
        // the grey value.
        std::memcpy(px + 4 * (gray ? 3 : s), &value, 4);
      }
      return;
    }
    // Inverted before scaling and for the grey sample alone, so alpha keeps its meaning.
    if (min_is_white && s == 0 && gray) v = max - std::min(v, max);
    // Adding max / 2 rounds to the nearest value. A 12-bit 2048 becomes (2048 * 65535 + 2047) /
    // 4095 = 32776, and 4095 becomes exactly 65535.
    const uint32_t scaled = uint32_t((uint64_t(std::min(v, max)) * target + max / 2) / max);
    if (target == 255) {
      px[s] = uint8_t(scaled);
    } else {
      const uint16_t x16 = uint16_t(scaled);
      std::memcpy(px + 2 * s, &x16, 2);
    }
  };
  bool ok = true;
  // With one sample per pixel there is no alpha, and a target of 255 means fewer than 8 bits, so
  // the table has at most 128 entries.
  if (planar == PLANARCONFIG_CONTIG && !half && spp == 1 && target == 255) {
    // One grey sample of at most 7 bits (bilevel pages above all): each value through a table.
    std::vector<uint8_t> level(size_t(max) + 1);
    for (uint32_t v = 0; v <= max; ++v) {
      // For a bilevel page where 0 is white, v = 0 becomes 1 and is stored as 255.
      const uint32_t stored = min_is_white ? max - v : v;
      level[v] = uint8_t((stored * 255 + max / 2) / max);
    }
    ok = for_each_sample_row(tif, w, h, 0, 1, bps, [&](uint32_t y, const uint32_t* row) {
      uint8_t* o = img.row(y);
      // The table needs no range check: unpack builds each value from bps bits, so it cannot
      // exceed max.
      for (uint32_t x = 0; x < w; ++x) o[x] = level[row[x]];
    });
  } else if (planar == PLANARCONFIG_CONTIG) {
    ok = for_each_sample_row(tif, w, h, 0, spp, bps, [&](uint32_t y, const uint32_t* row) {
      for (uint32_t x = 0; x < w; ++x) {
        // The out_ch bound keeps `put` inside the pixel even if the file has more samples than the
        // image has channels.
        for (unsigned s = 0; s < spp && s < out_ch; ++s) put(y, x, s, row[size_t(x) * spp + s]);
      }
    });
  } else {
    // With separate planes the plane number is also the sample number, so the planes fill one
    // channel after another.
    for (uint16_t s = 0; ok && s < spp && s < out_ch; ++s) {
      ok = for_each_sample_row(tif, w, h, s, 1, bps, [&](uint32_t y, const uint32_t* row) {
        for (uint32_t x = 0; x < w; ++x) put(y, x, s, row[x]);
      });
    }
  }
  if (!ok) return std::unexpected(failure(f, "The TIFF image data is damaged"));
  return result;
}

struct RgbaEnd { void operator()(TIFFRGBAImage* img) const { TIFFRGBAImageEnd(img); } };

// libtiff's RGBA reader (premultiplied 8-bit RGBA) in bands of whole strips or tiles, each read
// once, so that a cancel is seen between bands; the rows stay as stored because the file's own
// orientation is asked for.
bool read_rgba(TIFF* tif, char* emsg, int orientation, Image& rgba) {
  TIFFRGBAImage reader{};
  if (!TIFFRGBAImageBegin(&reader, tif, 1, emsg)) return false;
  // Created only after TIFFRGBAImageBegin has succeeded, so that the reader is released on every
  // later exit, including the cancel exception.
  std::unique_ptr<TIFFRGBAImage, RgbaEnd> end(&reader);
  reader.req_orientation = uint16_t(orientation);
  uint32_t band = 0;
  if (TIFFIsTiled(tif)) TIFFGetField(tif, TIFFTAG_TILELENGTH, &band);
  else TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &band);
  // libtiff's default for rows per strip is a huge number meaning one strip for the whole image,
  // which the upper limit cuts to the height. The lower limit keeps a value of 0 from stalling the
  // loop.
  band = std::clamp<uint32_t>(band, 1, rgba.height);
  // A band of one row at a time would read each strip again for every row.
  if (band < 64) band = std::min<uint32_t>(rgba.height, (64 + band - 1) / band * band);
  // The reader writes one 32-bit word per pixel, so `rgba` must be an rgba8 image.
  auto* raster = reinterpret_cast<uint32_t*>(rgba.data.data());
  // Bands start on strip or tile edges: strips of 10 rows give a band of (64 + 9) / 10 * 10 = 70
  // rows, so none is split between two bands.
  for (uint32_t y = 0; y < rgba.height; y += band) {
    if (work_cancelled()) throw WorkCancelled();
    // Tells the reader where in the image this band begins; the raster pointer below moves by the
    // same number of rows.
    reader.row_offset = int(y);
    const uint32_t rows = std::min(band, rgba.height - y);
    if (!TIFFRGBAImageGet(&reader, raster + size_t(y) * rgba.width, rgba.width, rows)) return false;
  }
  return true;
}

}  // namespace

// Reads the tags, then tries the paths from the most specific to the most general: decode_samples,
// decode_cmyk, the direct copy, and last libtiff's RGBA reader. Each earlier path returns, so the
// later ones may rely on its case being gone. The orientation is reported in the result and not
// applied to the pixels.
DecodeResult decode_tiff(std::span<const uint8_t> file, const DecodeOptions&) {
  // Declared before the handle so that it is destroyed after it; closing still uses the MemFile.
  MemFile f;
  f.in = file;
  // The "m" turns off memory mapping, in line with mem_map.
  auto tif = open_tiff(f, "rm");
  if (!tif) return std::unexpected(failure(f, "The TIFF file could not be read"));

  uint32_t w = 0, h = 0;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h) ||
      w == 0 || h == 0) {
    return std::unexpected(failure(f, "The TIFF file has no valid image size"));
  }
  uint16_t bps = 1, spp = 1, sfmt = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG, orient = 1;
  uint16_t photometric = 0;
  uint16_t extra_count = 0;
  uint16_t* extra = nullptr;
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &sfmt);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &orient);
  // `extra` points into memory owned by the handle, so it is good only while `tif` is open.
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
  // Without the tag, three or more samples are taken as RGB and fewer as grey with 0 as black.
  if (!TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric)) {
    photometric = spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  }
  Decoded result;
  result.full_width = w;
  result.full_height = h;
  result.orientation = orient >= 1 && orient <= 8 ? orient : 1;
  uint32_t icc_size = 0;
  const uint8_t* icc = nullptr;
  if (TIFFGetField(tif.get(), TIFFTAG_ICCPROFILE, &icc_size, &icc) && icc && icc_size) {
    // Copied, because the profile bytes belong to libtiff and go away with the handle.
    result.profile.icc.assign(icc, icc + icc_size);
  }

  bool gray = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
  bool rgb = photometric == PHOTOMETRIC_RGB;
  // Photometrics other than grey also get 3 here; that does no harm because plain_layout asks for
  // grey or RGB as well.
  unsigned base = gray ? 1 : 3;
  // A fourth RGB sample that the file does not declare as alpha leaves this false. plain_layout is
  // then false too, and the image goes to the RGBA reader.
  bool alpha = extra_count >= 1 && spp == base + 1 &&
               (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA);
  bool associated = alpha && extra[0] == EXTRASAMPLE_ASSOCALPHA;
  const bool unsigned_samples = sfmt == SAMPLEFORMAT_UINT || sfmt == SAMPLEFORMAT_VOID;
  const bool known_planar = planar == PLANARCONFIG_CONTIG || planar == PLANARCONFIG_SEPARATE;
  // Gray or RGB, with at most an alpha sample besides: the layouts our own sample paths take.
  const bool plain_layout = (gray || rgb) && (spp == base || alpha) && known_planar;
  bool integer = unsigned_samples && (bps == 8 || bps == 16);
  bool floating = sfmt == SAMPLEFORMAT_IEEEFP && bps == 32;
  bool direct = plain_layout && (integer || floating);

  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_COMPRESSION, &compression);
  // Asked before any pixel is read, so a missing codec is reported as unsupported and not as
  // damaged data.
  if (!TIFFIsCODECConfigured(compression)) return bytes::unsupported("This TIFF compression is not supported.");
  const bool odd_integer = unsigned_samples && bps >= 1 && bps < 16 && bps != 8;
  const bool half = sfmt == SAMPLEFORMAT_IEEEFP && bps == 16;
  if (plain_layout && (odd_integer || half)) {
    return decode_samples(tif.get(), f, std::move(result), bps, spp, planar, gray, alpha,
                          photometric == PHOTOMETRIC_MINISWHITE, half);
  }

  // CMYK is the default when the tag is absent; separated images with other ink sets fall through
  // to the RGBA reader.
  uint16_t inkset = INKSET_CMYK;
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_INKSET, &inkset);
  const bool cmyk_alpha = spp == 5 && extra_count >= 1 &&
                          (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA);
  if (photometric == PHOTOMETRIC_SEPARATED && inkset == INKSET_CMYK && integer && (spp == 4 || cmyk_alpha) &&
      known_planar) {
    return decode_cmyk(tif.get(), f, std::move(result), bps, spp, planar,
                       cmyk_alpha && extra[0] == EXTRASAMPLE_ASSOCALPHA);
  }

  if (direct) {
    PixelFormat fmt;
    // Float grey is widened to RGB, which is why the copy below cannot always be a plain memcpy.
    if (floating) fmt = alpha ? PixelFormat::rgba32f : PixelFormat::rgb32f;
    else if (bps == 8) fmt = gray ? (alpha ? PixelFormat::gray_alpha8 : PixelFormat::gray8)
                                  : (alpha ? PixelFormat::rgba8 : PixelFormat::rgb8);
    else fmt = gray ? (alpha ? PixelFormat::gray_alpha16 : PixelFormat::gray16)
                    : (alpha ? PixelFormat::rgba16 : PixelFormat::rgb16);
    auto made = make_image(w, h, fmt);
    if (!made) return std::unexpected(made.error());
    result.image = std::move(*made);
    Image& img = result.image;
    const size_t sb = bps / 8;
    const unsigned out_ch = channels(fmt);
    // Stored samples land in the image one by one; float gray is spread over R, G and B.
    auto store = [&](uint32_t y, const uint8_t* src, unsigned first, unsigned count, unsigned stride) {
      // Copies `count` samples per pixel into channels starting at `first`, with `stride` samples
      // between source pixels. Interleaved grey and alpha use 0, 2, 2; the blue plane of a
      // separate RGB file uses 2, 1, 1.
      uint8_t* dst = img.row(y);
      for (uint32_t x = 0; x < w; ++x) {
        for (unsigned s = 0; s < count; ++s) {
          unsigned c = first + s;
          const uint8_t* from = src + (size_t(x) * stride + s) * sb;
          if (floating && gray && c == 0) {
            for (unsigned k = 0; k < 3; ++k) std::memcpy(dst + (size_t(x) * out_ch + k) * sb, from, sb);
          } else {
            unsigned to = floating && gray ? 3 : c;  // float gray's second sample is alpha
            std::memcpy(dst + (size_t(x) * out_ch + to) * sb, from, sb);
          }
        }
      }
    };
    bool ok = true;
    if (planar == PLANARCONFIG_CONTIG) {
      ok = for_each_row(tif.get(), w, h, 0, spp * sb, [&](uint32_t y, const uint8_t* src) {
        // The memcpy relies on spp matching the image's channel count, which plain_layout
        // guarantees outside the float grey case.
        if (floating && gray) store(y, src, 0, spp, spp);
        else std::memcpy(img.row(y), src, img.row_bytes());  // same layout as the image
      });
    } else {
      for (uint16_t s = 0; ok && s < spp; ++s) {
        ok = for_each_row(tif.get(), w, h, s, sb,
                          [&](uint32_t y, const uint8_t* src) { store(y, src, s, 1, 1); });
      }
    }
    if (!ok) return std::unexpected(failure(f, "The TIFF image data is damaged"));
    // Files where 0 is white are inverted to the usual sense once all rows are in. The loops step
    // by whole pixels, so only the grey sample changes: 0 becomes 255 and alpha is left alone.
    if (photometric == PHOTOMETRIC_MINISWHITE && !floating) {
      unsigned step = channels(fmt);
      size_t n = size_t(w) * h;
      if (sb == 1) {
        for (size_t i = 0; i < n; ++i) img.data[i * step] = uint8_t(255 - img.data[i * step]);
      } else {
        auto* p = reinterpret_cast<uint16_t*>(img.data.data());
        for (size_t i = 0; i < n; ++i) p[i * step] = uint16_t(65535 - p[i * step]);
      }
    }
    if (associated) unpremultiply_image(img);
    return result;
  }

  // Everything else through libtiff's RGBA reader (premultiplied 8-bit RGBA), asked for the
  // file's own orientation so that the rows stay as stored.
  char emsg[1024] = "";
  // Asks first whether libtiff can convert this layout, which gives a reason to show before the
  // image is allocated.
  if (!TIFFRGBAImageOK(tif.get(), emsg)) {
    return std::unexpected(DecodeError(to_sentence(emsg, "The TIFF image uses an unsupported layout"), true));
  }
  auto made = make_image(w, h, PixelFormat::rgba8);
  if (!made) return std::unexpected(made.error());
  Image rgba = std::move(*made);
  if (!read_rgba(tif.get(), emsg, result.orientation, rgba)) {
    return std::unexpected(failure(f, "The TIFF image data is damaged"));
  }
  // The reader packs red into the low byte of each word, which is R, G, B, A in memory on
  // little-endian machines; big-endian ones need the swap to get the same order.
  if constexpr (std::endian::native == std::endian::big) {
    auto* p = reinterpret_cast<uint32_t*>(rgba.data.data());
    for (size_t i = 0; i < size_t(w) * h; ++i) p[i] = std::byteswap(p[i]);
  }
  bool keep_alpha = extra_count >= 1 && (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA);
  // The reader multiplies colour by alpha for both kinds of alpha, so both are divided out again
  // here.
  if (keep_alpha) {
    unpremultiply_image(rgba);
    result.image = gray ? convert_image(rgba, PixelFormat::gray_alpha8) : std::move(rgba);
  } else {
    // Without a declared alpha sample the reader's alpha channel carries nothing from the file and
    // is dropped.
    result.image = convert_image(rgba, gray ? PixelFormat::gray8 : PixelFormat::rgb8);
  }
  return result;
}

// Counting ends as soon as the total passes stop_after, so a limit of 1 returns at most 2, enough
// to tell one page from several. A file that cannot be opened counts as one page.
uint64_t count_tiff_pages(std::span<const uint8_t> file, uint64_t stop_after) {
  MemFile f;
  f.in = file;
  auto tif = open_tiff(f, "rm");
  if (!tif) return 1;
  // libtiff refuses a chain of directories that loops back.
  uint64_t pages = 1;
  while (pages <= stop_after && TIFFReadDirectory(tif.get())) ++pages;
  return pages;
}

// Takes gray, gray+alpha, RGB or RGBA at 8 or 16 bits (float images are written as RGBA
// 16-bit); alpha is stored unassociated.
EncodeResult encode_tiff(const Image& src, Writer& out) {
  if (src.width == 0 || src.height == 0) return std::unexpected(std::string("The image has no pixels."));
  Image converted;
  // Points either at src or at `converted`, so `converted` has to live until the last row is
  // written.
  const Image* img = &as_integer_samples(src, converted);
  std::vector<uint8_t> bytes;
  MemFile f;
  f.out = &bytes;
  {
    // The inner scope closes the handle before `bytes` and f.error are looked at, because closing
    // may still write or fail.
    auto tif = open_tiff(f, "w");
    if (!tif) return std::unexpected(failure(f, "The TIFF encoder could not start"));
    TIFF* t = tif.get();
    unsigned ch = channels(img->format);
    bool gray = ch <= 2;
    bool alpha = img->has_alpha();
    uint16_t bps = uint16_t(bytes_per_sample(img->format) * 8);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, img->width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, img->height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bps);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(ch));
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, gray ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    // The predictor tag belongs to the LZW codec, so it can be set only after the compression.
    TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    // Without this tag a reader cannot tell the additional sample is alpha; decode_tiff would not
    // treat it as such either.
    if (alpha) {
      uint16_t kind = EXTRASAMPLE_UNASSALPHA;
      TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    // The default is worked out from the row size, so width, depth and sample count must be set
    // before this call.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
    // The predictor works in place, so each row goes through a scratch copy.
    std::vector<uint8_t> row(img->row_bytes());
    for (uint32_t y = 0; y < img->height; ++y) {
      if (work_cancelled()) return std::unexpected(std::string(CANCELLED_TEXT));
      std::memcpy(row.data(), img->row(y), row.size());
      if (TIFFWriteScanline(t, row.data(), y, 0) < 0) {
        return std::unexpected(failure(f, "The TIFF encoder failed"));
      }
    }
    if (!TIFFWriteDirectory(t)) return std::unexpected(failure(f, "The TIFF encoder failed"));
  }
  if (!f.error.empty()) return std::unexpected(failure(f, "The TIFF encoder failed"));
  // The whole file is built in memory first, so an encoder error or a cancel leaves `out`
  // untouched.
  if (!out.write(bytes.data(), bytes.size())) return std::unexpected(std::string(WRITE_FAILED_TEXT));
  return {};
}

}  // namespace pxl

namespace pxl {

// The rows are wrapped in a one-strip TIFF in memory, which libtiff's fax decoder then reads.
std::expected<std::vector<uint8_t>, std::string> decode_fax_1d(std::span<const uint8_t> data, uint32_t width,
                                                                uint32_t rows) {
  // Rows are packed one bit per pixel and padded to a byte: 1728 pixels take 216 bytes.
  const size_t stride = (size_t(width) + 7) / 8;
  if (uint64_t(stride) * rows > MAX_IMAGE_BYTES) return std::unexpected(std::string(TOO_LARGE_TEXT));
  std::vector<uint8_t> wrapped;
  {
    // This scope ends the write handle, and with it any pending output, before `wrapped` is read
    // back.
    MemFile out;
    out.out = &wrapped;
    auto tif = open_tiff(out, "w");
    if (!tif) return std::unexpected(std::string("The fax-coded image could not be read."));
    TIFF* t = tif.get();
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, rows);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(1));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
    // A 0 bit means white, so set bits in the returned rows are black pixels.
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
    // Zero options select one-dimensional coding.
    TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, uint32_t(0));
    TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
    // The coded bytes go in unchanged as strip 0, which the tag above makes cover all rows. The
    // cast is there because libtiff's parameter is not const.
    if (TIFFWriteRawStrip(t, 0, const_cast<uint8_t*>(data.data()), tmsize_t(data.size())) < 0 ||
        !TIFFWriteDirectory(t)) {
      return std::unexpected(std::string("The fax-coded image could not be read."));
    }
  }
  MemFile in;
  in.in = wrapped;
  auto tif = open_tiff(in, "rm");
  // TIFFReadScanline writes a full scanline at each row's place in `bits`, so a size other than
  // stride would run over the next row or past the end.
  if (!tif || TIFFScanlineSize(tif.get()) != tmsize_t(stride)) {
    return std::unexpected(std::string("The fax-coded image could not be read."));
  }
  const DecodeMemoryCharge charge(uint64_t(stride) * rows);
  std::vector<uint8_t> bits(stride * rows);
  for (uint32_t y = 0; y < rows; ++y) {
    if (work_cancelled()) return std::unexpected(std::string(CANCELLED_TEXT));
    if (TIFFReadScanline(tif.get(), bits.data() + y * stride, y, 0) < 0) {
      return std::unexpected(to_sentence(in.error, "The fax-coded image data is damaged"));
    }
  }
  return bits;
}

}  // namespace pxl
