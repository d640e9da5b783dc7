// BMP/DIB codec: the decoder for Windows and OS/2 bitmaps (1-32 bit, RLE4/8/24, bit fields,
// icon entries) and the encoder (24-bit, or 32-bit with alpha through a V4 header).
#include <algorithm>
#include <bit>
#include <cstring>

#include "codecs/byte_io.hpp"
#include "codecs/codec.hpp"
#include "codecs/dib.hpp"
#include "codecs/fax.hpp"

namespace pxl {
namespace {

using bytes::fail;
using bytes::unsupported;
using bytes::le16;
using bytes::le32;

// Eight times what runs alone can reach (255 pixels per two bytes).
constexpr uint64_t RLE_MAX_PIXELS_PER_BYTE = 1024;

enum Compression : uint32_t {
  BI_RGB = 0,
  BI_RLE8 = 1,
  BI_RLE4 = 2,
  BI_BITFIELDS = 3,
  BI_JPEG = 4,
  BI_PNG = 5,
  BI_ALPHABITFIELDS = 6,
};

// One colour channel of a bit-field pixel, scaled to 0..255.
struct Field {
  uint32_t mask = 0;
  unsigned shift = 0;
  uint32_t max = 0;

  explicit Field(uint32_t m = 0) : mask(m) {
    if (m) {
      shift = unsigned(std::countr_zero(m));
      max = m >> shift;
    }
  }
  uint8_t get(uint32_t px, uint8_t absent = 0) const {
    if (!max) return absent;
    uint64_t v = (px & mask) >> shift;
    // Wider fields keep their top eight bits; narrower ones are scaled to the full range.
    if (max > 255) return uint8_t(v >> (std::bit_width(max) - 8));
    return uint8_t((v * 255 + max / 2) / max);
  }
};

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct Header {
  uint32_t size = 0;
  int64_t width = 0;
  int64_t height = 0;  // positive: bottom-up
  bool top_down = false;
  uint32_t bpp = 0;
  uint32_t compression = BI_RGB;
  uint32_t colors_used = 0;
  bool os2 = false;
  uint32_t masks[4] = {0, 0, 0, 0};  // r, g, b, a
  bool rle24 = false;
  bool huffman = false;  // OS/2: one-dimensional fax coding of 1-bit rows
};

bool valid_header_size(uint32_t hs) {
  return hs == 12 || hs == 40 || hs == 52 || hs == 56 || hs == 108 || hs == 124 ||
         (hs >= 16 && hs <= 64 && hs % 4 == 0);
}

// Lays decoded RLE pixels into an RGBA image; pixels the stream skips stay transparent.
class RleCanvas {
 public:
  RleCanvas(Image& img, bool top_down) : img_(img), top_down_(top_down) {}
  void put(uint64_t x, uint64_t y, Rgba c) {
    if (x >= img_.width || y >= img_.height) return;
    uint32_t row = top_down_ ? uint32_t(y) : img_.height - 1 - uint32_t(y);
    uint8_t* p = img_.row(row) + x * 4;
    p[0] = c.r; p[1] = c.g; p[2] = c.b; p[3] = 255;
  }

 private:
  Image& img_;
  bool top_down_;
};

std::expected<void, std::string> decode_rle(std::span<const uint8_t> d, uint64_t off,
                                            const Header& h, const std::vector<Rgba>& pal,
                                            Image& img) {
  bytes::Reader r(d);
  r.seek(off);
  RleCanvas canvas(img, h.top_down);
  auto color_of = [&](uint32_t idx) { return idx < pal.size() ? pal[idx] : Rgba{}; };
  uint64_t x = 0, y = 0;
  const uint64_t w = img.width, ht = img.height;
  for (uint32_t ops = 1; y < ht; ++ops) {
    if (ops % 65536 == 1 && work_cancelled()) return fail(CANCELLED_TEXT);
    uint8_t count, value;
    if (!r.u8(count)) break;  // a stream cut short leaves the rest transparent
    if (count > 0) {
      Rgba c[2];
      if (h.rle24) {
        uint8_t bgr[3];
        if (!r.bytes(bgr, 3)) break;
        c[0] = c[1] = Rgba{bgr[2], bgr[1], bgr[0], 255};
      } else {
        if (!r.u8(value)) break;
        if (h.compression == BI_RLE4) {
          c[0] = color_of(value >> 4);
          c[1] = color_of(value & 15);
        } else {
          c[0] = c[1] = color_of(value);
        }
      }
      for (unsigned i = 0; i < count; ++i, ++x) {
        if (x < w) canvas.put(x, y, c[i & 1]);
      }
      continue;
    }
    uint8_t esc;
    if (!r.u8(esc)) break;
    if (esc == 0) {  // end of line
      x = 0;
      ++y;
    } else if (esc == 1) {  // end of bitmap
      break;
    } else if (esc == 2) {  // move right and up
      uint8_t dx, dy;
      if (!r.u8(dx) || !r.u8(dy)) break;
      x += dx;
      y += dy;
    } else {  // literal run of `esc` pixels, padded to a 16-bit boundary
      uint64_t nbytes = h.rle24 ? uint64_t(esc) * 3
                        : h.compression == BI_RLE4 ? (uint64_t(esc) + 1) / 2
                                                   : esc;
      if (!r.has(nbytes)) return fail("The BMP file's compressed data is damaged.");
      const uint8_t* p = r.here();
      for (unsigned i = 0; i < esc; ++i, ++x) {
        Rgba c;
        if (h.rle24) c = Rgba{p[3 * i + 2], p[3 * i + 1], p[3 * i], 255};
        else if (h.compression == BI_RLE4) c = color_of((i & 1) ? (p[i / 2] & 15) : (p[i / 2] >> 4));
        else c = color_of(p[i]);
        if (x < w) canvas.put(x, y, c);
      }
      r.skip(nbytes + (nbytes & 1));
    }
  }
  return {};
}

constexpr uint32_t PROFILE_EMBEDDED = 0x4D424544;  // 'MBED'

// BI_JPEG / BI_PNG: the pixels are a whole JPEG or PNG stream of biSizeImage bytes (the rest of the
// file when that is zero), read by those decoders with everything they find in it.
DecodeResult decode_embedded(std::span<const uint8_t> d, const Header& h, uint64_t pixel_offset) {
  if (pixel_offset == 0) pixel_offset = h.size;
  if (pixel_offset >= d.size()) return fail("The BMP file is cut short.");
  uint64_t size = d.size() >= 24 ? le32(d.data() + 20) : 0;
  if (size == 0 || size > d.size() - pixel_offset) size = d.size() - pixel_offset;
  const auto stream = d.subspan(size_t(pixel_offset), size_t(size));
  return h.compression == BI_JPEG ? decode_jpeg(stream, {}) : decode_png(stream, {});
}

DecodeResult decode_body(std::span<const uint8_t> d, uint64_t pixel_offset, bool icon) {
  if (d.size() < 4) return fail("The BMP header is cut short.");
  Header h;
  h.size = le32(d.data());
  if (!valid_header_size(h.size)) return fail("The BMP header has an unknown size.");
  if (d.size() < h.size) return fail("The BMP header is cut short.");
  const uint8_t* p = d.data();
  if (h.size == 12) {  // OS/2 1.x
    h.width = le16(p + 4);
    h.height = le16(p + 6);
    h.bpp = le16(p + 10);
  } else {
    h.os2 = h.size != 40 && h.size != 52 && h.size != 56 && h.size != 108 && h.size != 124;
    h.width = int32_t(le32(p + 4));
    h.height = int32_t(le32(p + 8));
    h.bpp = le16(p + 14);
    if (h.size >= 20) h.compression = le32(p + 16);
    if (h.size >= 36) h.colors_used = le32(p + 32);
  }
  if (h.height < 0) {
    h.top_down = true;
    h.height = -h.height;
  }
  if (icon) h.height /= 2;
  if (h.width <= 0 || h.height <= 0) return fail("The BMP image has no pixels.");
  if (!h.os2 && !icon && (h.compression == BI_JPEG || h.compression == BI_PNG)) {
    return decode_embedded(d, h, pixel_offset);
  }

  switch (h.bpp) {
    case 1: case 2: case 4: case 8: case 16: case 24: case 32: break;
    case 64: return unsupported("64-bit BMP files are not supported.");
    default: return fail("The BMP file has an invalid number of bits per pixel.");
  }

  uint64_t masks_after_header = 0;
  bool bitfields = false;
  if (h.os2 && h.compression == 3) {
    if (h.bpp != 1) return fail("The BMP file's compression does not match its bit depth.");
    h.huffman = true;
  } else if (h.os2 && h.compression == 4) {
    if (h.bpp != 24) return fail("The BMP file's compression does not match its bit depth.");
    h.rle24 = true;
  } else {
    switch (h.compression) {
      case BI_RGB: break;
      case BI_RLE8:
        if (h.bpp != 8) return fail("The BMP file's compression does not match its bit depth.");
        break;
      case BI_RLE4:
        if (h.bpp != 4) return fail("The BMP file's compression does not match its bit depth.");
        break;
      case BI_BITFIELDS:
      case BI_ALPHABITFIELDS:
        if (h.bpp != 16 && h.bpp != 32) {
          return fail("The BMP file's compression does not match its bit depth.");
        }
        bitfields = true;
        if (h.size < 52) masks_after_header = h.compression == BI_BITFIELDS ? 12 : 16;
        break;
      case BI_JPEG:
      case BI_PNG: return fail("The icon image uses a compression icons can't use.");
      default: return fail("The BMP file uses an unknown compression.");
    }
  }
  bool rle = h.compression == BI_RLE8 || h.compression == BI_RLE4 || h.rle24;
  if (icon && rle) return fail("The icon image uses a compression icons can't use.");

  // Colour masks: in the header from V2 on, else right after it; defaults otherwise.
  if (bitfields) {
    const uint8_t* m = p + h.size;
    if (h.size >= 52) m = p + 40;
    else if (d.size() < h.size + masks_after_header) return fail("The BMP header is cut short.");
    h.masks[0] = le32(m);
    h.masks[1] = le32(m + 4);
    h.masks[2] = le32(m + 8);
    if (h.compression == BI_ALPHABITFIELDS || h.size >= 56) h.masks[3] = le32(m + 12);
  } else if (h.bpp == 32 && h.size >= 56 && le32(p + 52) != 0) {
    // V3+ headers name an alpha mask even for plain 32-bit pixels; writers mean it.
    h.masks[0] = 0xFF0000; h.masks[1] = 0xFF00; h.masks[2] = 0xFF;
    h.masks[3] = le32(p + 52);
  } else if (h.bpp == 16) {
    h.masks[0] = 0x7C00; h.masks[1] = 0x03E0; h.masks[2] = 0x001F;
  } else if (h.bpp == 32) {
    h.masks[0] = 0xFF0000; h.masks[1] = 0xFF00; h.masks[2] = 0xFF;
    if (icon) h.masks[3] = 0xFF000000u;
  }

  // Palette.
  uint64_t pal_start = h.size + masks_after_header;
  uint64_t entry = h.size == 12 ? 3 : 4;
  uint64_t pal_count = 0;
  if (h.bpp <= 8) {
    // A palette longer than the depth can index is allowed; the extra entries go unused.
    pal_count = h.colors_used ? h.colors_used : 1ull << h.bpp;
  } else {
    pal_count = h.colors_used;  // optional, only skipped over
  }
  if (pal_count > (d.size() / entry)) return fail("The BMP palette size is invalid.");
  uint64_t pal_end = pal_start + pal_count * entry;
  if (pixel_offset == 0 || pixel_offset < pal_start) pixel_offset = pal_end;
  std::vector<Rgba> pal;
  if (h.bpp <= 8) {
    // A file whose pixels start inside its palette keeps only the entries before them.
    uint64_t avail_end = std::min<uint64_t>(pixel_offset, d.size());
    uint64_t n = avail_end > pal_start ? std::min(pal_count, (avail_end - pal_start) / entry) : 0;
    n = std::min<uint64_t>(n, 1ull << h.bpp);
    if (n == 0) return fail("The BMP palette is missing.");
    pal.resize(n);
    for (uint64_t i = 0; i < n; ++i) {
      const uint8_t* e = p + pal_start + i * entry;
      pal[i] = Rgba{e[2], e[1], e[0], 255};
    }
  }
  if (pixel_offset > d.size()) return fail("The BMP file is cut short.");

  const bool alpha = icon || h.masks[3] != 0;
  const PixelFormat fmt = (alpha || rle) ? PixelFormat::rgba8 : PixelFormat::rgb8;
  if (!image_size_ok(uint64_t(h.width), uint64_t(h.height), fmt)) return fail(TOO_LARGE_TEXT);
  const uint32_t w = uint32_t(h.width), ht = uint32_t(h.height);

  if (h.huffman) {
    if (pixel_offset >= d.size()) return fail("The BMP file is cut short.");
    auto bits = decode_fax_1d(d.subspan(pixel_offset), w, ht);
    if (!bits) return std::unexpected(bits.error());
    auto img = make_image(w, ht, PixelFormat::rgb8);
    if (!img) return std::unexpected(img.error());
    const size_t stride = (size_t(w) + 7) / 8;
    for (uint32_t r = 0; r < ht; ++r) {
      if (work_cancelled()) return fail(CANCELLED_TEXT);
      const uint8_t* s = bits->data() + r * stride;
      uint8_t* o = img->row(h.top_down ? r : ht - 1 - r);
      for (uint32_t x = 0; x < w; ++x, o += 3) {
        const unsigned idx = (s[x / 8] >> (7 - x % 8)) & 1;  // fax black (1) is the second entry
        const Rgba c = idx < pal.size() ? pal[idx] : Rgba{};
        o[0] = c.r; o[1] = c.g; o[2] = c.b;
      }
    }
    Decoded out;
    out.image = std::move(*img);
    out.full_width = w;
    out.full_height = ht;
    return out;
  }

  if (rle) {
    // The stream must at least exist, and be long enough for the picture: a run codes at most
    // 255 pixels in two bytes. Jumps could skip more, but a stream that relies on them for a
    // picture this much larger than itself is a memory bomb, not a bitmap.
    if (pixel_offset >= d.size()) return fail("The BMP file is cut short.");
    if (uint64_t(w) * ht / RLE_MAX_PIXELS_PER_BYTE > d.size() - pixel_offset) {
      return fail("The BMP file's compressed data is too short for its size.");
    }
    auto img = make_image(w, ht, fmt);
    if (!img) return std::unexpected(img.error());
    if (auto ok = decode_rle(d, pixel_offset, h, pal, *img); !ok) {
      return std::unexpected(ok.error());
    }
    bool complete = true;
    for (size_t i = 3; i < img->data.size() && complete; i += 4) complete = img->data[i] == 255;
    Decoded out;
    out.image = complete ? convert_image(*img, PixelFormat::rgb8) : std::move(*img);
    out.full_width = w;
    out.full_height = ht;
    return out;
  }

  const uint64_t stride = (uint64_t(w) * h.bpp + 31) / 32 * 4;
  const uint64_t last_row = (uint64_t(w) * h.bpp + 7) / 8;
  const uint64_t need = stride * (ht - 1) + last_row;
  if (d.size() - pixel_offset < need) return fail("The BMP file is cut short.");
  auto made = make_image(w, ht, fmt);
  if (!made) return std::unexpected(made.error());
  Image& img = *made;

  const Field fr(h.masks[0]), fg(h.masks[1]), fb(h.masks[2]), fa(h.masks[3]);
  const unsigned ch = alpha ? 4 : 3;
  bool any_alpha = false;
  for (uint32_t r = 0; r < ht; ++r) {
    if (work_cancelled()) return fail(CANCELLED_TEXT);
    const uint8_t* s = p + pixel_offset + r * stride;
    uint8_t* o = img.row(h.top_down ? r : ht - 1 - r);
    for (uint32_t x = 0; x < w; ++x, o += ch) {
      Rgba c;
      switch (h.bpp) {
        case 1: case 2: case 4: case 8: {
          uint64_t bit = uint64_t(x) * h.bpp;
          uint32_t idx = (s[bit / 8] >> (8 - h.bpp - bit % 8)) & ((1u << h.bpp) - 1);
          c = idx < pal.size() ? pal[idx] : Rgba{0, 0, 0, 255};
          break;
        }
        case 16: {
          uint32_t v = le16(s + 2 * size_t(x));
          c = Rgba{fr.get(v), fg.get(v), fb.get(v), fa.get(v, 255)};
          break;
        }
        case 24:
          c = Rgba{s[3 * size_t(x) + 2], s[3 * size_t(x) + 1], s[3 * size_t(x)], 255};
          break;
        default: {
          uint32_t v = le32(s + 4 * size_t(x));
          c = Rgba{fr.get(v), fg.get(v), fb.get(v), fa.get(v, 255)};
          break;
        }
      }
      o[0] = c.r; o[1] = c.g; o[2] = c.b;
      if (alpha) {
        o[3] = fa.max ? c.a : 255;
        any_alpha |= o[3] != 0;
      }
    }
  }

  if (icon) {
    // The AND mask (1 = transparent) rules unless a 32-bit image carries real alpha.
    const uint64_t and_stride = (uint64_t(w) + 31) / 32 * 4;
    const uint64_t and_off = pixel_offset + stride * ht;
    bool use_mask = !(h.bpp == 32 && any_alpha);
    bool have_mask = and_off <= d.size() && d.size() - and_off >= and_stride * ht;
    if (use_mask) {
      for (uint32_t r = 0; r < ht; ++r) {
        uint8_t* o = img.row(h.top_down ? r : ht - 1 - r);
        const uint8_t* m = have_mask ? p + and_off + r * and_stride : nullptr;
        for (uint32_t x = 0; x < w; ++x) o[4 * size_t(x) + 3] = (m && ((m[x / 8] >> (7 - x % 8)) & 1)) ? 0 : 255;
      }
    }
  } else if (alpha && !any_alpha) {
    // Writers often fill an unused alpha field with zeros; a fully transparent picture is
    // never what was meant.
    img = convert_image(img, PixelFormat::rgb8);
  }

  Decoded out;
  out.image = std::move(img);
  out.full_width = w;
  out.full_height = ht;
  return out;
}

}  // namespace

namespace dib {

DecodeResult decode(std::span<const uint8_t> d, uint64_t pixel_offset, bool icon) {
  DecodeResult result = decode_body(d, pixel_offset, icon);
  // A V5 header may carry its colour profile (after the pixels, at an offset from the header).
  // A linked profile names a file on the machine that wrote it; it is not followed, and the
  // pixels are taken as sRGB like those of other untagged files.
  if (result && !icon && d.size() >= 124 && le32(d.data()) >= 124 && le32(d.data() + 56) == PROFILE_EMBEDDED &&
      result->profile.empty()) {
    const uint64_t at = le32(d.data() + 112), size = le32(d.data() + 116);
    if (size && at <= d.size() && size <= d.size() - at) result->profile.icc.assign(d.data() + at, d.data() + at + size);
  }
  return result;
}

}  // namespace dib

namespace {

// An OS/2 bitmap array: a chain of "BA" headers, each followed by a whole bitmap whose offsets
// count from the start of the file. The same picture is usually stored for several devices;
// the largest, then the deepest, plain bitmap is taken.
DecodeResult decode_array(std::span<const uint8_t> file) {
  uint64_t at = 0, best_at = 0, best_score = 0;
  for (int entries = 0; entries < 256; ++entries) {
    if (at > file.size() || file.size() - at < 14 + 14 + 16) return fail("The BMP file is cut short.");
    const uint8_t* e = file.data() + at;
    if (e[0] != 'B' || e[1] != 'A') return fail("The OS/2 bitmap array is damaged.");
    const uint8_t* bm = e + 14;
    if (bm[0] == 'B' && bm[1] == 'M') {
      const uint8_t* info = bm + 14;
      const uint32_t hs = le32(info);
      const uint64_t w = hs == 12 ? le16(info + 4) : le32(info + 4);
      const uint64_t ht = hs == 12 ? le16(info + 6) : le32(info + 8);
      const uint64_t bpp = hs == 12 ? le16(info + 10) : le16(info + 14);
      const uint64_t score = (w * ht) << 8 | std::min<uint64_t>(bpp, 255);
      if (score > best_score) {
        best_score = score;
        best_at = at + 14;
      }
    }
    const uint32_t next = le32(e + 6);
    if (next == 0) break;
    if (next <= at) return fail("The OS/2 bitmap array is damaged.");  // the chain only goes forward
    at = next;
  }
  if (best_score == 0) return unsupported("OS/2 bitmap arrays of icons or pointers are not supported.");
  const uint64_t header = best_at + 14;
  const uint32_t off = le32(file.data() + best_at + 10);
  return dib::decode(file.subspan(size_t(header)), off >= header ? off - header : 0, false);
}

}  // namespace

DecodeResult decode_bmp(std::span<const uint8_t> file, const DecodeOptions&) {
  if (file.size() >= 2 && file[0] == 'B' && file[1] == 'A') return decode_array(file);
  if (file.size() >= 2 && file[0] == 'B' && file[1] == 'M') {
    if (file.size() < 18) return fail("The BMP file is cut short.");
    uint32_t off = le32(file.data() + 10);
    return dib::decode(file.subspan(14), off >= 14 ? off - 14 : 0, false);
  }
  // A bare DIB (.dib, clipboard data) starts right at its info header.
  if (file.size() >= 4 && valid_header_size(le32(file.data()))) return dib::decode(file, 0, false);
  return fail("This is not a BMP file.");
}

// Takes RGB8 (24-bit) or RGBA8 (32-bit with alpha); other layouts are converted first.
EncodeResult encode_bmp(const Image& src, Writer& out) {
  const bool alpha = src.has_alpha();
  Image converted;
  const Image& img = as_rgb8_or_rgba8(src, converted);
  if (img.width == 0 || img.height == 0) return fail("The image has no pixels.");

  const uint32_t bpp = alpha ? 32 : 24;
  const uint32_t header = alpha ? 108 : 40;  // V4 carries the alpha mask readers look for
  const uint64_t stride = (uint64_t(img.width) * bpp + 31) / 32 * 4;
  const uint64_t data_size = stride * img.height;
  const uint64_t file_size = 14 + header + data_size;
  if (file_size > 0xFFFFFFFFull || img.width > 0x7FFFFFFF || img.height > 0x7FFFFFFF) {
    return fail("The image is too large for a BMP file.");
  }

  bytes::OutBuffer b;
  b.u8('B'); b.u8('M');
  b.le32(uint32_t(file_size));
  b.le32(0);
  b.le32(14 + header);
  b.le32(header);
  b.le32(img.width);
  b.le32(img.height);  // bottom-up, what every reader handles
  b.le16(1);
  b.le16(uint16_t(bpp));
  b.le32(alpha ? BI_BITFIELDS : BI_RGB);
  b.le32(uint32_t(data_size));
  b.le32(2835);  // 72 dpi
  b.le32(2835);
  b.le32(0);
  b.le32(0);
  if (alpha) {
    b.le32(0x00FF0000); b.le32(0x0000FF00); b.le32(0x000000FF); b.le32(0xFF000000);
    b.le32(0x73524742);  // 'sRGB'
    for (int i = 0; i < 12; ++i) b.le32(0);  // endpoints and gamma, unused for sRGB
  }
  if (!b.flush(out)) return fail(bytes::WRITE_FAILED);

  std::vector<uint8_t> row(stride, 0);
  for (uint32_t r = 0; r < img.height; ++r) {
    if (work_cancelled()) return fail(CANCELLED_TEXT);
    const uint8_t* s = img.row(img.height - 1 - r);
    if (alpha) {
      for (uint32_t x = 0; x < img.width; ++x, s += 4) {
        uint8_t* o = &row[4 * size_t(x)];
        o[0] = s[2]; o[1] = s[1]; o[2] = s[0]; o[3] = s[3];
      }
    } else {
      for (uint32_t x = 0; x < img.width; ++x, s += 3) {
        uint8_t* o = &row[3 * size_t(x)];
        o[0] = s[2]; o[1] = s[1]; o[2] = s[0];
      }
    }
    if (!out.write(row.data(), row.size())) return fail(bytes::WRITE_FAILED);
  }
  return {};
}

}  // namespace pxl
